// Whole-file read and write on a temporary copy: a read never crashes; a
// write either fails and leaves the file as it was, or leaves a file that
// reads back with what was written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velunari/metadata_io.h"
#include "velunari/png.h"

namespace {

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string& folder() {
  static const std::string path = [] {
    // Memory-backed where there is one: every write ends in an fsync.
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto p = base / ("velunari_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool png = size >= 8 && std::memcmp(data, velunari::PNG_SIGNATURE.data(), 8) == 0;
  const std::string path = folder() + (png ? "/image.png" : "/image.jpg");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)velunari::read_metadata(path);

  velunari::ImageMetadata record;
  record.keywords = {"fuzz", "a & b"};
  record.iptc["Title"] = "T <x>";  // the iptc title wins the packet over an old xmp one
  record.exif["UserComment"] = "{\"termforgebox\":\"Vornak\"}";
  record.exif["XResolution"] = "350";
  auto written = velunari::write_metadata(path, record);
  if (!written.ok()) {
    if (read_all(path) != std::vector<std::uint8_t>(data, data + size)) abort();
  } else {
    auto back = velunari::read_metadata(path);
    if (!back.ok()) abort();
    // Every successful write holds the new packet (a PNG without image data,
    // or cut off inside a chunk, fails instead).
    if (!velunari::find_text(back->xmp, "CreatorTool")) abort();
    if (back->keywords != record.keywords) abort();
    const std::string* title = velunari::find_text(back->xmp, "Title");
    if (!title || *title != "T <x>") abort();
  }
  std::filesystem::remove(path);
  return 0;
}
