// The upload image's JPEG encoder (libjpeg-turbo).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

// An 8-bit image to encode.
struct Image8 {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;             // 1 grey or 3 RGB
  std::vector<uint8_t> pixels;  // rows of width * channels bytes
};

// The JPEG file of `image`: baseline, JFIF (1:1 pixel aspect ratio), at
// `quality` with the standard quantisation and Huffman tables, every
// component sampled 1x1, one component for grey and three (YCbCr) for
// colour; nothing else is written. Failure texts are the encoder's
// description of the error.
Result<std::string> encode_jpeg(const Image8& image, int quality);
