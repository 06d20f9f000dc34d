// The Exif reader over any bytes, then the writer: rebuilding a parsed block
// with its own map never fails and reads back with the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velunari/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = velunari::parse_tiff_exif(std::span<const std::uint8_t>(data, size));
  if (!parsed.ok()) return 0;
  for (auto order : {velunari::ExifByteOrder::Big, velunari::ExifByteOrder::Little}) {
    auto rebuilt = velunari::build_tiff_exif(parsed->map, order, &parsed.value());
    if (!rebuilt.ok()) abort();
    auto again = velunari::parse_tiff_exif(*rebuilt);
    if (!again.ok()) abort();
    // Every name the rebuilt block holds was in the source map.
    for (const auto& [name, text] : again->map) {
      if (!parsed->map.count(name)) abort();
    }
    // And the plain writer on the same map either fails on a number or
    // builds a block the reader accepts.
    auto plain = velunari::build_tiff_exif(parsed->map, order);
    if (plain.ok() && !velunari::parse_tiff_exif(*plain).ok()) abort();
  }
  return 0;
}
