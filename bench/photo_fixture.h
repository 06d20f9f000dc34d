// Photograph-like JPEG fixtures for the benchmarks.
#pragma once

#include <jpeglib.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A photograph stand-in: smooth shading and edges plus fine grain, so that
// the entropy coder has about as much work as with a camera picture.
inline uint8_t photo_sample(uint32_t x, uint32_t y, int c, uint32_t noise) {
  double v =
      0.45 + 0.2 * std::sin(x / 97.0 + c) * std::cos(y / 131.0 - c) + 0.15 * std::sin((x + 2 * y) / 13.0 + c);
  if (((x / 301) + (y / 257)) % 3 == 0) v += 0.15;
  int value = static_cast<int>(v * 255) + static_cast<int>(noise % 25) - 12;
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// `tile_width` repeats the picture across: 0 draws one picture the whole width;
// the 100 MP fixture is the 50 MP one (8688 wide) laid twice side by side.
inline void write_photo_jpeg(const std::string& path, uint32_t width, uint32_t height, int quality = 92,
                             uint32_t tile_width = 0) {
  FILE* file = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);  // 4:2:0; 92 is camera-like
  jpeg_start_compress(&info, TRUE);
  std::minstd_rand noise(7);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t n = noise();
      const uint32_t px = tile_width == 0 ? x : x % tile_width;
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = photo_sample(px, y, c, n >> (c * 5));
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}
