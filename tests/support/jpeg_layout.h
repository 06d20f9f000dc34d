// Baseline JPEGs of the layouts cameras and editors write, encoded in
// memory over a grainy gradient: the upload-image tests and the scan
// decoder's fuzz seeds share them.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace upload_test {

struct JpegLayout {
  const char* name;
  uint32_t width, height;
  int colour;          // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK (written with an Adobe marker)
  int h_samp, v_samp;  // the first component's sampling; the others 1x1
  int restart_rows;    // restart interval in MCU rows, 0 for none
  int quality = 90;
  bool optimize = false;  // Huffman tables made for the image, rather than the standard ones
  bool arithmetic = false;  // arithmetic coding instead of Huffman
  bool progressive = false;
};

inline uint8_t grainy_sample(uint32_t x, uint32_t y, int c) {
  const uint32_t grain = (x * 2654435761u ^ y * 40503u ^ static_cast<uint32_t>(c) * 977u) >> 9 & 0x3F;
  return static_cast<uint8_t>((x / 3 + y / 5 + c * 60 + grain) & 0xFF);
}

// The JPEG file's bytes.
inline std::string encode_jpeg_layout(const JpegLayout& t) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = t.width;
  info.image_height = t.height;
  info.input_components = t.colour == JCS_GRAYSCALE ? 1 : t.colour == JCS_CMYK ? 4 : 3;
  info.in_color_space = static_cast<J_COLOR_SPACE>(t.colour);
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, t.quality, TRUE);
  info.optimize_coding = t.optimize ? TRUE : FALSE;
  info.arith_code = t.arithmetic ? TRUE : FALSE;
  if (t.progressive) jpeg_simple_progression(&info);
  info.comp_info[0].h_samp_factor = t.h_samp;
  info.comp_info[0].v_samp_factor = t.v_samp;
  for (int c = 1; c < info.num_components; ++c)
    info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  info.restart_in_rows = t.restart_rows;
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(t.width) * info.input_components);
  for (uint32_t y = 0; y < t.height; ++y) {
    for (uint32_t x = 0; x < t.width; ++x) {
      for (int c = 0; c < info.input_components; ++c)
        row[x * info.input_components + c] = grainy_sample(x, y, c);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

}  // namespace upload_test
