// JPEG and PNG decoding into a row sink, and the upload JPEG encoder
// (libjpeg-turbo, libpng). Error texts are the libraries' own descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/result.h"

// The rows a decoder delivers.
struct DecodedLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;      // colour channels: 1 grey, 3 RGB
  int pixel_stride = 0;  // samples per pixel in a row; the colour comes first
  int bits = 8;          // 8: rows of uint8_t samples; 16: rows of uint16_t in host order
};

// Receives a decoded image row by row, top to bottom.
class DecodedRowSink {
 public:
  virtual ~DecodedRowSink() = default;
  // Called once before the first row.
  virtual void begin(const DecodedLayout& layout) = 0;
  virtual void row(const uint8_t* samples) = 0;
  virtual void row(const uint16_t* samples) = 0;

  // Threads the decoder may use. `post` queues a task to run later on
  // another thread; `count` is how many such tasks may usefully run at once.
  struct Helpers {
    std::function<void(std::function<void()>)> post;
    unsigned count = 0;
  };
  // Asked once after begin(). A sink that offers helpers may be given its
  // rows through rows_at() instead of row(): each row once, in runs of
  // consecutive rows in any order, from several threads at once, all of them
  // before the decoder returns. Rows y .. y + count - 1 are rows[0 .. count-1].
  // A call may wait in the sink until the rows below it are in; the decoder
  // delivers the run that starts at the lowest missing row from a thread
  // that waits on nothing else.
  virtual Helpers helpers() { return {}; }
  virtual void rows_at(uint32_t /*y*/, const uint8_t* const* /*rows*/, uint32_t /*count*/) {}
};

// Decodes a whole JPEG (grey, YCbCr, RGB, CMYK or YCCK; the last two are
// converted to RGB) or PNG (any type; palettes expanded, alpha kept in the
// stride, 16-bit kept) into `sink`. Fails, before anything is allocated for
// the pixels, when the decoded image in its own pixel format (JPEG: 1 or 3
// bytes per pixel; PNG: its channels including alpha, 1 or 2 bytes each)
// would take more than `max_pixel_bytes`. No orientation is applied. A
// single-scan JPEG of any size is decoded on the sink's helpers too, when it
// offers any, with the same rows as on one thread; its coefficients pass
// through a ring of a few strips, so the memory this takes stays flat.
// Failure texts are the decoder's description of the error.
Result<void> decode_jpeg_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink);
Result<void> decode_png_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink);

struct Image8 {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;             // 1 grey or 3 RGB
  std::vector<uint8_t> pixels;  // rows of width * channels bytes
};

// Encodes a baseline JFIF JPEG (1:1 pixel aspect ratio) at `quality` with the
// standard quantisation and Huffman tables and every component sampled 1x1.
// Failure texts are the encoder's description of the error.
Result<std::string> encode_jpeg(const Image8& image, int quality);
