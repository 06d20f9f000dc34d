// Image files for the metadata tests: real encoded JPEG and PNG data, with
// helpers to splice segments and chunks in and to list what a file holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "velunari/png.h"

namespace test_images {

using fixtures::jpeg_scan;
using fixtures::jpeg_segment;
using fixtures::run_command;
using fixtures::shell_quote;

using fixtures::Bytes;

// A baseline JPEG (libjpeg: SOI, APP0 JFIF, DQT, SOF0, DHT, SOS, scan, EOI).
Bytes encode_jpeg(int width, int height);

Bytes exif_app1(const Bytes& block);
Bytes xmp_app1(const std::string& packet);

// `jpeg` with `segments` inserted right behind SOI, or behind the APP0 when
// `after_app0` is set.
Bytes insert_segments(const Bytes& jpeg, const std::vector<Bytes>& segments, bool after_app0 = false);

// Codes and kinds of the segments before SOS, such as "SOI APP0 XMP EXIF DQT SOF0 DHT SOS".
std::string jpeg_layout(const Bytes& jpeg);
velunari::PngChunk png_chunk(const std::string& type, const Bytes& data);
velunari::PngChunk png_text(const std::string& type, const std::string& keyword, const std::string& text);
// IHDR (8-bit RGB) and one IDAT of real pixel data.
velunari::PngChunk png_ihdr(std::uint32_t width, std::uint32_t height);
velunari::PngChunk png_idat(std::uint32_t width, std::uint32_t height);
Bytes png_file(const std::vector<velunari::PngChunk>& chunks);
// Chunk types in order, with the keyword of text chunks: "IHDR tEXt:Keywords IDAT IEND".
std::string png_layout(const Bytes& png);
// The concatenated IDAT chunks (length, type, data, crc).
Bytes png_image_data(const Bytes& png);

Bytes bytes_of(const std::string& text);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_images
