// Pieces of the Exif writer shared with the block rebuild, and the byte-order
// reads that every walk of a TIFF block uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velunari/exif.h"

namespace velunari {

// The character code in front of the text of a UserComment the writer makes.
inline constexpr std::array<std::uint8_t, 8> kUserCommentAsciiCode = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};

// The number at `p` in `order`. REQUIRES: 2 (get16) or 4 (get32) bytes at `p`.
inline std::uint16_t get16(const std::uint8_t* p, ExifByteOrder order) {
  return order == ExifByteOrder::Little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                                        : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p, ExifByteOrder order) {
  return order == ExifByteOrder::Little
             ? (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]
             : (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put16(std::vector<std::uint8_t>& out, ExifByteOrder order, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, ExifByteOrder order, std::uint32_t v);

// The entry the writer's table makes of `text` under `name` (tag `tag`), its
// numbers in `order`. Exif "Invalid number: {text}" for a bad Long/Short.
MetaResult<ExifEntry> exif_entry_from_text(std::uint16_t tag, std::string_view name, const std::string& text,
                                           ExifByteOrder order);

// A stored entry with each of its numbers in byte order `to` (it was in
// `from`).
ExifEntry convert_order(ExifEntry entry, ExifByteOrder from, ExifByteOrder to);

// Whether the writer puts `tag` into the Exif IFD (33434..42016) rather
// than IFD0.
bool exif_tag_in_exif_ifd(std::uint16_t tag);

}  // namespace velunari
