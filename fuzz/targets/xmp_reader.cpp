// The XMP reader on any bytes; the keywords it finds survive a packet
// written from them and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velunari/text.h"
#include "velunari/xmp.h"

namespace {

// What a keyword becomes in a packet: forbidden characters dropped (the
// writer's escape), then trimmed by the reader; empty ones vanish.
std::vector<std::string> as_written(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const std::string& keyword : keywords) {
    std::string kept;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(keyword[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
      if (c == 0xEF && i + 2 < keyword.size() && static_cast<unsigned char>(keyword[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(keyword[i + 2]) & 0xFE) == 0xBE) {
        i += 2;
        continue;
      }
      kept += keyword[i];
    }
    std::string_view trimmed = velunari::trim_white_space(kept);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view packet(reinterpret_cast<const char*>(data), size);
  velunari::XmpContent content = velunari::parse_xmp(packet);
  for (const auto& [key, value] : content.properties) {
    if (value.empty() || !velunari::is_valid_utf8(value)) abort();
  }

  velunari::ImageMetadata record;
  record.keywords = content.keywords;
  record.xmp = content.properties;
  velunari::XmpContent again = velunari::parse_xmp(velunari::build_xmp_packet(record));
  if (again.keywords != as_written(content.keywords)) abort();
  return 0;
}
