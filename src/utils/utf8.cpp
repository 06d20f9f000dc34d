/*
 * Leaves UTF-8 checking and repair to the velunari library and shortens text to a byte limit.
 */
#include "utils/utf8.h"

#include "velunari/text.h"

std::string to_valid_utf8(std::string_view bytes) { return velunari::utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) { return velunari::is_valid_utf8(bytes); }

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped; while it is a continuation byte the cut moves left, so
  // "a" plus a two-byte character cut at 2 gives "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
