// Image fixtures and independent readers for the upload-image tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_layout.h"
#include "unprivileged.h"

namespace upload_test {

// Sample value of channel c at (x, y), full scale of the file's bit depth.
using SampleFn = std::function<uint32_t(uint32_t x, uint32_t y, int c)>;

// Writes a PNG; `color_type` is a libpng PNG_COLOR_TYPE_*, bit_depth 8 or 16.
void write_png(const std::string& path, uint32_t width, uint32_t height, int color_type, int bit_depth,
               const SampleFn& sample, bool interlaced = false);
// Writes a JPEG at quality 95 with 1 (grey) or 3 (RGB) channels, baseline
// or progressive.
void write_jpeg(const std::string& path, uint32_t width, uint32_t height, int channels,
                const SampleFn& sample, bool progressive = false);
// The samplings cameras and editors write, at sizes of a few hundred
// thousand pixels: the multi-threaded JPEG tests start from these.
inline const JpegLayout kSamplingLayouts[] = {
    {"420", 1203, 917, JCS_RGB, 2, 2, 0},        {"422", 997, 601, JCS_RGB, 2, 1, 0},
    {"440", 640, 803, JCS_RGB, 1, 2, 0},         {"444", 701, 519, JCS_RGB, 1, 1, 0},
    {"grey", 1001, 777, JCS_GRAYSCALE, 1, 1, 0},
};

// kSamplingLayouts and then `more`.
inline std::vector<JpegLayout> sampling_layouts_and(std::initializer_list<JpegLayout> more) {
  std::vector<JpegLayout> layouts(std::begin(kSamplingLayouts), std::end(kSamplingLayouts));
  layouts.insert(layouts.end(), more);
  return layouts;
}

// Writes encode_jpeg_layout(layout) to `path`.
void write_jpeg_layout(const std::string& path, const JpegLayout& layout);
// Writes the PNG signature, an IHDR chunk for the given size and type and a
// stub IDAT: enough for a decoder to learn the size.
void write_png_header_only(const std::string& path, uint32_t width, uint32_t height, int color_type,
                           int bit_depth);
// Rewrites the frame size in the SOF0 segment of a JPEG file.
void patch_jpeg_size(const std::string& path, uint16_t width, uint16_t height);

// Runs a shell command; returns its standard output, nullopt on a non-zero exit.
std::optional<std::string> run_command(const std::string& command);

// A binary PGM/PPM as read from `convert ... pnm:-`.
struct Pnm {
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};
std::optional<Pnm> parse_pnm(const std::string& bytes);

double psnr(const Pnm& a, const Pnm& b);

// Marker-level view of a JPEG file.
struct JpegStructure {
  int sof_marker = 0;  // 0xC0 for baseline
  uint32_t width = 0, height = 0;
  std::vector<std::pair<int, int>> sampling;        // per component (h, v)
  std::vector<std::vector<uint16_t>> quant_tables;  // by table id, zigzag order
  std::vector<std::vector<uint8_t>> huffman_bits;   // class*2+id -> 16 counts
  std::vector<int> app_markers;                     // 0xE0.. in file order
  bool jfif = false;
  int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
};
std::optional<JpegStructure> parse_jpeg_structure(const std::string& bytes);

// Runs `work` as an unprivileged user (tests/support/unprivileged.h).
using fixtures::run_unprivileged;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string shell_quote(const std::string& text);

}  // namespace upload_test
