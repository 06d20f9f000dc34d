// What the image decoders deliver: the layout of the decoded rows, and the
// sink that takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
  // that waits on nothing else. A task the decoder posts may start after
  // it has returned; such a task touches nothing of the decode, and the
  // decoder holds nothing the sink lent it once it has returned.
  virtual Helpers helpers() { return {}; }
  virtual void rows_at(uint32_t /*y*/, const uint8_t* const* /*rows*/, uint32_t /*count*/) {}
};

// The decoders' failure text for an image whose decoded pixels would take
// `needed` bytes, more than `limit`.
std::string pixel_limit_exceeded(uint64_t needed, uint64_t limit);
