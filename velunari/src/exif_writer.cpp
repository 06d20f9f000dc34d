/*
 * Serializes a map of tag names and texts into a TIFF-structured EXIF block in either byte order.
 * Each name is resolved to a tag, and its entry is either copied from a previous block, when the
 * text is the same, or encoded from the text by a type chosen from the name. Entries are then
 * split between IFD0 and the Exif IFD and sorted by tag. All offsets are computed from the two
 * entry counts before any byte is written, so the writing steps must produce exactly the layout
 * those formulas assume.
 */
#include <algorithm>
#include <array>

#include "exif_encoding.h"
#include "velunari/exif.h"

namespace velunari {
namespace {

// Selects the encoding of a text: the stored type, the byte layout and whether a terminator is
// added. It follows from the name, not the tag, and a name in none of the lists below becomes
// Text.
enum class ValueGroup { Long, Short, Rational, RawBytes, UserComment, Text };

constexpr std::array<std::string_view, 2> kLongNames = {"ImageWidth", "ImageHeight"};
// "ISO" needs its own place here although it shares a tag with "ISOSpeedRatings", because grouping
// looks at the name; without it the value would be written as ASCII.
constexpr std::array<std::string_view, 19> kShortNames = {"Orientation",
                                                          "ResolutionUnit",
                                                          "ExposureProgram",
                                                          "ISOSpeedRatings",
                                                          "ISO",
                                                          "MeteringMode",
                                                          "LightSource",
                                                          "Flash",
                                                          "ColorSpace",
                                                          "CustomRendered",
                                                          "ExposureMode",
                                                          "WhiteBalance",
                                                          "FocalLengthIn35mmFilm",
                                                          "SceneCaptureType",
                                                          "GainControl",
                                                          "Contrast",
                                                          "Saturation",
                                                          "Sharpness",
                                                          "SubjectDistanceRange"};
// The resolutions are rationals in every reader; the text "350" gives 350/1.
constexpr std::array<std::string_view, 5> kRationalNames = {"ExposureTime", "FNumber", "FocalLength",
                                                            "XResolution", "YResolution"};
constexpr std::array<std::string_view, 2> kRawNames = {"ExifVersion", "FlashpixVersion"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ValueGroup group_of(std::string_view name) {
  if (contains(kLongNames, name)) return ValueGroup::Long;
  if (contains(kShortNames, name)) return ValueGroup::Short;
  if (contains(kRationalNames, name)) return ValueGroup::Rational;
  if (contains(kRawNames, name)) return ValueGroup::RawBytes;
  if (name == "UserComment") return ValueGroup::UserComment;
  return ValueGroup::Text;
}

// Decimal digits after at most one leading "+", at least one digit, within
// 0..max.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max) {
  // A lone "+" becomes empty here and is rejected by the next test, and a second "+" fails the
  // digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is.
    // With a max of 65535, "65536" is refused at its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void put16(std::vector<std::uint8_t>& out, ExifByteOrder order, std::uint16_t v) {
  if (order == ExifByteOrder::Little) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

void put32(std::vector<std::uint8_t>& out, ExifByteOrder order, std::uint32_t v) {
  if (order == ExifByteOrder::Little) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  } else {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// Takes the entry by value, so the caller's copy keeps its bytes. Types made of single bytes, and
// unrecognised ones, come back as they were.
ExifEntry convert_order(ExifEntry entry, ExifByteOrder from, ExifByteOrder to) {
  if (from == to) return entry;
  std::size_t unit = 0;
  switch (entry.type) {
    case kExifShort:
      unit = 2;
      break;
    case kExifLong:
    case kExifSLong:
    case kExifRational:
    case kExifSRational:
      // Reversing all 8 bytes at once would also swap numerator and denominator.
      unit = 4;  // a rational is two 32-bit numbers
      break;
    default:
      return entry;
  }
  // The unit is never 0 here, so the loop advances. Bytes left over after the last whole unit are
  // not touched.
  for (std::size_t i = 0; i + unit <= entry.value.size(); i += unit) {
    std::reverse(entry.value.begin() + static_cast<std::ptrdiff_t>(i),
                 entry.value.begin() + static_cast<std::ptrdiff_t>(i + unit));
  }
  return entry;
}

// The tag is only copied into the entry; the name decides how the text is encoded. The byte order
// matters for the numeric groups alone, since the others store bytes as given. An error comes back
// only for a Long or Short text that is not a number in range.
MetaResult<ExifEntry> exif_entry_from_text(std::uint16_t tag, std::string_view name, const std::string& text,
                                           ExifByteOrder order) {
  ExifEntry entry;
  entry.tag = tag;
  switch (group_of(name)) {
    case ValueGroup::Long:
    case ValueGroup::Short: {
      const bool is_long = group_of(name) == ValueGroup::Long;
      const auto number = parse_unsigned(text, is_long ? 0xFFFFFFFFu : 0xFFFFu);
      if (!number) return MetaError::with_text(MetaErrorKind::Exif, "Invalid number: " + text);
      entry.type = is_long ? kExifLong : kExifShort;
      entry.count = 1;
      if (is_long) {
        put32(entry.value, order, *number);
      } else {
        put16(entry.value, order, static_cast<std::uint16_t>(*number));
      }
      // Returns before the shared count at the end, which is in bytes: a short has 2 value bytes
      // but a count of 1.
      return entry;
    }
    case ValueGroup::Rational: {
      const std::size_t slash = text.find('/');
      const std::string_view all(text);
      // Without a slash the position is npos, so this takes the whole text.
      const std::string_view first = all.substr(0, slash);
      std::uint32_t denominator = 1;
      if (slash != std::string_view::npos) {
        const std::string_view rest = all.substr(slash + 1);
        // Stops at a second slash, so "1/2/3" is stored as 1/2. An unreadable denominator becomes
        // 1 and an unreadable numerator 0, so this group never reports an error.
        denominator = parse_unsigned(rest.substr(0, rest.find('/')), 0xFFFFFFFFu).value_or(1);
      }
      entry.type = kExifRational;
      entry.count = 1;
      put32(entry.value, order, parse_unsigned(first, 0xFFFFFFFFu).value_or(0));
      put32(entry.value, order, denominator);
      return entry;
    }
    case ValueGroup::RawBytes:
      entry.type = kExifUndefined;
      // No terminator is added, so a four-character version text has a count of 4 and fits inside
      // the directory entry.
      entry.value.assign(text.begin(), text.end());
      break;
    case ValueGroup::UserComment: {
      entry.type = kExifUndefined;
      // The value is the character code prefix, then the text, then a zero byte; the count covers
      // all three.
      entry.value.assign(kUserCommentAsciiCode.begin(), kUserCommentAsciiCode.end());
      entry.value.insert(entry.value.end(), text.begin(), text.end());
      entry.value.push_back(0);
      break;
    }
    case ValueGroup::Text:
      entry.type = kExifAscii;
      entry.value.assign(text.begin(), text.end());
      // The terminator is part of the count: "abc" gives 4, and an empty text gives 1.
      entry.value.push_back(0);
      break;
  }
  // Valid for the groups that reach this point because their types have one-byte units.
  entry.count = static_cast<std::uint32_t>(entry.value.size());
  return entry;
}

// For rationals, different spellings of the same stored bytes count as unchanged: "350" equals an
// old "350/1". Fractions are not reduced, so "10/2" and "5/1" differ.
bool exif_text_unchanged(std::string_view name, const std::string& text, const std::string& old_text) {
  if (text == old_text) return true;
  if (group_of(name) != ValueGroup::Rational) return false;
  // The reader gives a rational as "{numerator}/{denominator}"; any other
  // text it gave is another value (a denominator of 0, one not in the block).
  const std::size_t slash = old_text.find('/');
  const std::string_view old_view(old_text);
  if (slash == std::string::npos || !parse_unsigned(old_view.substr(0, slash), 0xFFFFFFFFu) ||
      !parse_unsigned(old_view.substr(slash + 1), 0xFFFFFFFFu))
    return false;
  // Tag 0 is a placeholder, and the byte order is arbitrary as long as both sides use the same
  // one, since just the value bytes are compared.
  const auto stored = exif_entry_from_text(0, name, old_text, ExifByteOrder::Big);
  const auto written = exif_entry_from_text(0, name, text, ExifByteOrder::Big);
  return stored && written && stored->value == written->value;
}

bool exif_tag_in_exif_ifd(std::uint16_t tag) { return tag >= 33434 && tag <= 42016; }

// Appends exactly 12 bytes to the directory, which the offset formulas in build_tiff_exif depend
// on. Larger values go to the data area, and data_start must be the position where that area will
// finally begin.
void write_ifd_entry(std::vector<std::uint8_t>& out, ExifByteOrder order, const ExifEntry& entry,
                     std::vector<std::uint8_t>& data_area, std::uint32_t data_start) {
  put16(out, order, entry.tag);
  put16(out, order, entry.type);
  put32(out, order, entry.count);
  // Widened to 64 bits so that a large count times 8 cannot wrap to a small size and be taken for
  // an inline value.
  const std::uint64_t size = static_cast<std::uint64_t>(entry.count) * exif_type_unit_size(entry.type);
  if (size > 4) {
    // The offset must be taken before the value is appended, while the area's size still marks
    // where the value starts.
    put32(out, order, data_start + static_cast<std::uint32_t>(data_area.size()));
    data_area.insert(data_area.end(), entry.value.begin(), entry.value.end());
  } else {
    const std::size_t n = std::min<std::size_t>(entry.value.size(), 4);
    out.insert(out.end(), entry.value.begin(), entry.value.begin() + static_cast<std::ptrdiff_t>(n));
    // Short values sit at the start of the 4-byte field in both byte orders, with zeros after
    // them.
    out.insert(out.end(), 4 - n, 0);
  }
}

// Names without a tag are skipped, while one text that cannot be encoded abandons the whole block
// with its error. The previous block may be null, in which case every entry is encoded from text.
MetaResult<std::vector<std::uint8_t>> build_tiff_exif(const TextMap& map, ExifByteOrder order,
                                                      const ExifBlock* previous) {
  std::vector<ExifEntry> ifd0, exif_ifd;
  for (const auto& [name, text] : map) {
    const auto tag = exif_tag_for_name(name);
    if (!tag) continue;
    std::optional<ExifEntry> entry;
    if (previous) {
      if (const std::string* old_text = find_text(previous->map, name); old_text && *old_text == text) {
        // Unchanged: keep the stored bytes, or leave out a value that was
        // unreadable in the old block rather than invent one.
        const auto stored = previous->stored.find(name);
        if (stored == previous->stored.end()) continue;
        // The old block may use the other byte order, so its numbers are converted before reuse.
        entry = convert_order(stored->second, previous->order, order);
      }
    }
    if (!entry) {
      auto built = exif_entry_from_text(*tag, name, text, order);
      if (!built) return std::move(built).error();
      entry = std::move(*built);
    }
    (exif_tag_in_exif_ifd(entry->tag) ? exif_ifd : ifd0).push_back(std::move(*entry));
  }
  const auto by_tag = [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; };
  // TIFF requires ascending tags within a directory. Entries with equal tags keep the order in
  // which the map gave them.
  std::stable_sort(ifd0.begin(), ifd0.end(), by_tag);
  std::stable_sort(exif_ifd.begin(), exif_ifd.end(), by_tag);

  const std::uint32_t n = static_cast<std::uint32_t>(ifd0.size());
  const std::uint32_t m = static_cast<std::uint32_t>(exif_ifd.size());
  // The fixed parts are the 8-byte header and, per directory, a 2-byte count and a 4-byte link;
  // the pointer to the Exif IFD adds 12 more. With n = 2 and m = 3 the data starts at 32 + 24 + 36
  // = 92; with both 0 the block is 14 bytes.
  const std::uint32_t data_start = m == 0 ? 14 + 12 * n : 32 + 12 * n + 12 * m;

  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> data_area;
  out.reserve(data_start);
  if (order == ExifByteOrder::Little) {
    out.insert(out.end(), {'I', 'I'});
  } else {
    out.insert(out.end(), {'M', 'M'});
  }
  // 42 is the TIFF signature number, and the 8 after it is the offset of IFD0, directly behind
  // this header.
  put16(out, order, 42);
  put32(out, order, 8);
  // The pointer entry is counted too, although it is not in ifd0.
  put16(out, order, static_cast<std::uint16_t>(n + (m != 0 ? 1 : 0)));
  for (const ExifEntry& entry : ifd0) write_ifd_entry(out, order, entry, data_area, data_start);
  if (m != 0) {
    ExifEntry pointer{kExifIfdPointerTag, kExifLong, 1, {}};
    // The Exif IFD begins right after IFD0 and its link: for n = 2 at 26 + 24 = 50. The value is 4
    // bytes, so it is stored inline and adds nothing to the data area.
    put32(pointer.value, order, 26 + 12 * n);
    write_ifd_entry(out, order, pointer, data_area, data_start);
  }
  // A zero link ends the chain, so no further directory follows IFD0.
  put32(out, order, 0);
  if (m != 0) {
    put16(out, order, static_cast<std::uint16_t>(m));
    for (const ExifEntry& entry : exif_ifd) write_ifd_entry(out, order, entry, data_area, data_start);
    put32(out, order, 0);
  }
  // Has to come last: the output is now exactly data_start bytes long, which makes the offsets
  // already written point at their values.
  out.insert(out.end(), data_area.begin(), data_area.end());
  return out;
}

}  // namespace velunari
