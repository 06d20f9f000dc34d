/*
 * Turns a TIFF-structured Exif block into two maps keyed by tag name: a readable text and the raw
 * entry behind it. The byte order comes from the first two bytes, the first table's offset from
 * byte 4; from there the walk takes entries in stored order and recurses into Exif IFD pointers as
 * it meets them. One WalkState serves all levels of a walk, so loops, the entry limit and
 * precedence between tables are judged across the whole block. Damaged tables or values are no
 * error: the walk keeps what it could read.
 */
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "exif_encoding.h"
#include "velunari/exif.h"
#include "velunari/text.h"

namespace velunari {
namespace {

// Bounds of the pointer walk: a block without loops or absurd chains never
// comes near them.
constexpr int kMaxIfdDepth = 16;
constexpr std::size_t kMaxEntriesRead = 1u << 20;

// These reads do no bounds checks: the caller must have tested the position against the block's
// size first.
struct Reader {
  std::span<const std::uint8_t> block;
  ExifByteOrder order;

  std::uint16_t u16(std::size_t at) const { return get16(block.data() + at, order); }
  std::uint32_t u32(std::size_t at) const { return get32(block.data() + at, order); }
  std::uint16_t u16_of(const std::uint8_t* p) const { return get16(p, order); }
  std::uint32_t u32_of(const std::uint8_t* p) const { return get32(p, order); }
};

struct WalkState {
  std::unordered_set<std::uint32_t> visited;
  std::size_t entries_read = 0;
  // Tags of the Exif IFD's kind taken from the Exif IFD: a stray copy in
  // IFD0 (some writers put UserComment there) does not replace them.
  std::unordered_set<std::uint16_t> from_exif_ifd;
};

const char kHexDigits[] = "0123456789abcdef";

// For a value of up to four bytes `value` is the whole 4-byte field, so `count`, not the span's
// size, says how many numbers are real.
std::string value_text(const Reader& r, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                       std::span<const std::uint8_t> value) {
  switch (type) {
    case kExifByte:
    case kExifUndefined: {
      if (count <= 4) {
        std::string hex;
        for (std::uint32_t i = 0; i < count; ++i) {
          hex += kHexDigits[value[i] >> 4];
          hex += kHexDigits[value[i] & 0xF];
        }
        return hex;
      }
      static constexpr std::uint8_t kAscii[] = {'A', 'S', 'C', 'I', 'I'};
      static constexpr std::uint8_t kUnicode[] = {'U', 'N', 'I', 'C', 'O', 'D', 'E'};
      // At least 9 bytes: the 8-byte character code and one byte of text.
      if (tag == kUserCommentTag && count >= 9 && std::memcmp(value.data(), kAscii, 5) == 0) {
        return std::string(trim_trailing_nuls(utf8_lossy(value.subspan(8))));
      }
      // An even count of 10 or more leaves whole 16-bit units behind the code. They are decoded as
      // big-endian whatever the block's order.
      if (tag == kUserCommentTag && count >= 10 && count % 2 == 0 &&
          std::memcmp(value.data(), kUnicode, 7) == 0) {
        return std::string(trim_trailing_nuls(utf16be_lossy(value.subspan(8))));
      }
      return std::to_string(count) + " bytes";
    }
    case kExifAscii:
      return std::string(trim_trailing_nuls(utf8_lossy(value)));
    case kExifShort: {
      if (count == 0) return "0 values";
      std::string out;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(r.u16_of(value.data() + 2 * static_cast<std::size_t>(i)));
      }
      return out;
    }
    case kExifLong:
      if (count == 1) return std::to_string(r.u32_of(value.data()));
      return std::to_string(count) + " values";
    case kExifRational: {
      // Needed before the reads: with no values the span is just the 4-byte field, and the
      // denominator would lie behind it.
      if (count == 0) return {};
      const std::uint32_t numerator = r.u32_of(value.data());
      const std::uint32_t denominator = r.u32_of(value.data() + 4);
      if (denominator == 0) return std::to_string(numerator);
      return std::to_string(numerator) + "/" + std::to_string(denominator);
    }
    case kExifSLong:
      // The pixel size, which some writers store signed; other SLONG values
      // stay unread.
      if ((tag == kPixelXDimensionTag || tag == kPixelYDimensionTag) && count == 1) {
        const auto number = static_cast<std::int32_t>(r.u32_of(value.data()));
        if (number >= 0) return std::to_string(number);
      }
      return {};
    default:  // SRATIONAL
      return {};
  }
}

void walk_ifd(const Reader& r, std::uint32_t offset, ExifBlock& out, WalkState& state, int depth) {
  const std::size_t size = r.block.size();
  // Widened to 64 bits so that an offset near 2^32 cannot wrap round and pass the test.
  if (static_cast<std::uint64_t>(offset) + 2 > size) return;
  if (depth > kMaxIfdDepth || !state.visited.insert(offset).second) return;
  const std::uint16_t count = r.u16(offset);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(offset) + 2 + 12ull * i;
    if (at + 12 > size) return;
    // Counts over all tables of the walk; once passed, the calling levels stop at their next entry
    // too.
    if (++state.entries_read > kMaxEntriesRead) return;
    const std::uint16_t tag = r.u16(at);
    if (tag == kExifIfdPointerTag) {
      walk_ifd(r, r.u32(at + 8), out, state, depth + 1);
      continue;
    }
    const std::uint16_t type = r.u16(at + 2);
    const unsigned unit = exif_type_unit_size(type);
    if (unit == 0) continue;
    // An entry from the Exif IFD claims its tag even when its value turns out to lie outside the
    // block. Copies that IFD0 lists before the pointer are overwritten, those behind it skipped.
    if (exif_tag_prefers_exif_ifd(tag)) {
      if (depth > 0) {
        state.from_exif_ifd.insert(tag);
      } else if (state.from_exif_ifd.contains(tag)) {
        continue;
      }
    }
    const std::uint32_t value_count = r.u32(at + 4);
    // Three SHORTs take 6 bytes, so the field holds an offset from the block's start; two take 4
    // and stand in the field itself.
    const std::uint64_t value_size = static_cast<std::uint64_t>(value_count) * unit;

    std::span<const std::uint8_t> value;
    bool in_block = true;
    if (value_size > 4) {
      const std::uint64_t value_offset = r.u32(at + 8);
      if (value_offset + value_size > size) {
        in_block = false;
      } else {
        value = r.block.subspan(static_cast<std::size_t>(value_offset), static_cast<std::size_t>(value_size));
      }
    } else {
      value = r.block.subspan(static_cast<std::size_t>(at + 8), 4);
    }

    std::string name(exif_tag_name(tag));
    if (!in_block) {
      // The tag stays known with an empty text, and bytes stored by an earlier entry of that name
      // go, so both maps describe the same entry.
      out.map.insert_or_assign(name, std::string());
      out.stored.erase(name);
      continue;
    }
    out.map.insert_or_assign(name, value_text(r, tag, type, value_count, value));
    // Keeps just the value's own bytes, in the block's order, without the field's unused rest.
    ExifEntry stored{
        tag, type, value_count,
        std::vector<std::uint8_t>(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(value_size))};
    out.stored.insert_or_assign(std::move(name), std::move(stored));
  }
}

}  // namespace

// Adds to `out` without clearing it or setting its order. The table at `offset` counts as IFD0
// (depth 0), so its copies yield to the Exif IFD's.
void read_ifd(std::span<const std::uint8_t> block, ExifByteOrder order, std::uint32_t offset,
              ExifBlock& out) {
  WalkState state;
  walk_ifd(Reader{block, order}, offset, out, state, 0);
}

MetaResult<ExifBlock> parse_tiff_exif(std::span<const std::uint8_t> block) {
  if (block.size() < 8) return MetaError::with_text(MetaErrorKind::Exif, "Data too short");
  ExifBlock out;
  if (block[0] == 'I' && block[1] == 'I') {
    out.order = ExifByteOrder::Little;
  } else if (block[0] == 'M' && block[1] == 'M') {
    out.order = ExifByteOrder::Big;
  } else {
    return MetaError::with_text(MetaErrorKind::Exif, "Invalid TIFF header");
  }
  const Reader r{block, out.order};
  read_ifd(block, out.order, r.u32(4), out);
  return out;
}

}  // namespace velunari
