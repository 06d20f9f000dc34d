// rebuild_tiff_exif: an old Exif block with changed entries set over it. The
// old bytes stay where they were, so every offset of the old block (sub-IFDs
// of any pointer type, thumbnails, maker notes and the data they point at
// outside their own bytes) still points at the same data. Space is taken
// back only where nothing the walk cannot follow may point, and never where
// any entry points: the caller's own earlier comments, and in a block whose
// every byte the walk accounts for, given-up values and zero padding. New
// values and tables go into such space, else behind the block's end and
// behind whatever its offsets reach past it.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "exif_encoding.h"
#include "velunari/exif.h"

namespace velunari {
namespace {

// The same bounds as the reader's walk, so both find the same entries.
constexpr int kMaxIfdDepth = 16;
constexpr std::size_t kMaxEntriesRead = 1u << 20;
// How far past a block's end the offsets of a block cut short may reach for
// appended bytes to go behind them.
constexpr std::uint64_t kReachWindow = 1u << 16;

using Field = std::array<std::uint8_t, 12>;
using Span = std::pair<std::uint64_t, std::uint64_t>;  // [begin, end)

// `spans` in order, those that overlap or meet joined into one.
std::vector<Span> joined_spans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> joined;
  for (const Span& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// IFD1's thumbnail: where its JPEG lies, and how long it is.
constexpr std::uint16_t kThumbnailOffsetTag = 513;
constexpr std::uint16_t kThumbnailLengthTag = 514;

// The unit size of a type the reader skips but whose values still take
// room: they are walked around like any other value.
unsigned skipped_type_unit_size(std::uint16_t type) {
  switch (type) {
    case kExifSByte:
      return 1;
    case kExifSShort:
      return 2;
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

struct Reader {
  std::span<const std::uint8_t> block;
  ExifByteOrder order;

  std::uint16_t u16(std::size_t at) const { return get16(block.data() + at, order); }
  std::uint32_t u32(std::size_t at) const { return get32(block.data() + at, order); }
};

// Where the reader took a tag's value from: the entry `index` of the table at
// `table`, and the old value's place when it lay out of line in the block.
struct Location {
  std::uint32_t table = 0;
  std::size_t index = 0;
  int depth = 0;  // 0 for IFD0
  std::optional<std::uint32_t> value_offset;
  std::uint64_t value_size = 0;
};

// Tables that the reader does not read but whose values are plain data:
// the GPS and the Interoperability IFD, with the tags they hold by standard.
constexpr std::uint16_t kGpsIfdPointerTag = 34853;
constexpr std::uint16_t kInteropIfdPointerTag = 40965;
bool gps_tag(std::uint16_t tag) { return tag <= 31; }
bool interop_tag(std::uint16_t tag) { return tag == 1 || tag == 2 || (tag >= 0x1000 && tag <= 0x1002); }

constexpr std::uint16_t kIfdType = 13;

// The room a value of `type` takes a unit, whether the reader reads the type
// or skips it; 0 for a type nobody knows.
unsigned room_unit_size(std::uint16_t type) {
  const unsigned unit = exif_type_unit_size(type);
  return unit != 0 ? unit : skipped_type_unit_size(type);
}

// The offset the entry at `at` holds when it may be one: a single LONG,
// SLONG, IFD or SHORT number.
std::optional<std::uint32_t> offset_in_field(const Reader& r, std::uint64_t at) {
  if (r.u32(at + 4) != 1) return std::nullopt;
  switch (r.u16(at + 2)) {
    case kExifLong:
    case kExifSLong:
    case kIfdType:
      return r.u32(at + 8);
    case kExifShort:
      return r.u16(at + 8);
    default:
      return std::nullopt;
  }
}

// A maker note whose offsets count from a TIFF header of its own, behind a
// fixed header: "Nikon" 00 02 (the third kind of that maker's notes), the
// TIFF header at byte 10. Every table and value of such a note, and the
// preview its tables locate, must lie within the note's own bytes: then
// nothing outside them can be pointed at from it.
constexpr std::array<std::uint8_t, 7> kNikonThirdKindHeader = {'N', 'i', 'k', 'o', 'n', 0, 2};
constexpr std::size_t kNikonThirdKindTiff = 10;
constexpr std::uint16_t kNikonPreviewIfdTag = 0x0011;

struct NoteWalk {
  const Reader& r;
  std::unordered_set<std::uint32_t> visited;
  std::size_t entries_read = 0;

  // Whether the table at `offset`, what it points at and the tables behind
  // it lie within the note.
  bool contained(std::uint32_t offset, int depth) {
    const std::uint64_t size = r.block.size();
    if (depth > kMaxIfdDepth) return false;
    if (!visited.insert(offset).second) return true;  // already found within
    if (std::uint64_t{offset} + 2 > size) return false;
    const std::uint16_t count = r.u16(offset);
    const std::uint64_t link = std::uint64_t{offset} + 2 + 12ull * count;
    if (link + 4 > size) return false;
    std::optional<std::uint32_t> image_at, image_size;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (++entries_read > kMaxEntriesRead) return false;
      const std::uint64_t at = std::uint64_t{offset} + 2 + 12ull * i;
      const std::uint16_t tag = r.u16(at), type = r.u16(at + 2);
      const unsigned unit = room_unit_size(type);
      if (unit == 0) return false;
      const std::uint64_t value_size = std::uint64_t{r.u32(at + 4)} * unit;
      if (value_size > 4 && std::uint64_t{r.u32(at + 8)} + value_size > size) return false;
      if (tag == kNikonPreviewIfdTag || type == kIfdType) {
        const auto target = offset_in_field(r, at);
        if (!target || !contained(*target, depth + 1)) return false;
      } else if (tag == kThumbnailOffsetTag || tag == kThumbnailLengthTag) {
        const auto number = offset_in_field(r, at);
        if (!number) return false;
        (tag == kThumbnailOffsetTag ? image_at : image_size) = *number;
      }
    }
    if (image_at.has_value() != image_size.has_value()) return false;
    if (image_at && std::uint64_t{*image_at} + *image_size > size) return false;
    const std::uint32_t next = r.u32(link);
    return next == 0 || contained(next, depth + 1);
  }
};

bool self_contained_note(std::span<const std::uint8_t> note) {
  if (note.size() < kNikonThirdKindTiff + 8 ||
      !std::equal(kNikonThirdKindHeader.begin(), kNikonThirdKindHeader.end(), note.begin()))
    return false;
  const auto tiff = note.subspan(kNikonThirdKindTiff);
  ExifByteOrder order;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    order = ExifByteOrder::Little;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    order = ExifByteOrder::Big;
  } else {
    return false;
  }
  const Reader inner{tiff, order};
  if (inner.u16(2) != 42) return false;
  return NoteWalk{inner, {}, 0}.contained(inner.u32(4), 0);
}

// The walk of the reader (parse_tiff_exif): the same pointers followed, the
// same entries skipped, the last entry of a tag winning. Besides, it
// accounts for what the reader passes over: the GPS and Interoperability
// IFDs, IFD1 and its thumbnail, maker notes, the values of skipped types,
// and where every entry points.
struct Walk {
  explicit Walk(const Reader& reader) : r(reader) {}
  const Reader& r;
  std::unordered_set<std::uint32_t> visited;
  std::size_t entries_read = 0;
  std::map<std::uint16_t, Location> found;
  // The bytes of every table walked and every value any entry points at, as
  // [begin, end) within the block: a value written over its old place must
  // not touch others, and no such byte is ever given up.
  std::vector<Span> used;
  // Places that entries of unknown extent may point at (an unknown tag's
  // number, a value of an unknown type, a maker note's entries): never
  // given up either.
  std::vector<Span> pointed;
  // What offsets reach beyond the block's end (a block cut short): appended
  // bytes must not come to lie there, where those entries would read them.
  std::vector<Span> beyond;
  // Whether a table the reader reads runs past the block's end (its count
  // would take in whatever is appended).
  bool truncated = false;
  // How many Exif IFD pointers lead to each offset.
  std::map<std::uint32_t, std::size_t> pointers_to;
  // The table the reader entered through IFD0's first Exif IFD pointer.
  bool exif_pointer_seen = false;
  std::optional<std::uint32_t> exif_ifd;
  bool ifd0_read = false;
  // Whether the block holds data whose offsets the walk cannot follow: a
  // maker note of a kind it does not know, a tag it does not know (its
  // value may be one), a value of a type nobody knows.
  bool opaque = false;

  // Whether the reader walks the table at `offset`.
  bool enters(std::uint32_t offset, int depth) const {
    return static_cast<std::uint64_t>(offset) + 2 <= r.block.size() && depth <= kMaxIfdDepth &&
           !visited.contains(offset);
  }

  // [begin, end) is pointed at: its part within the block is used, the part
  // behind the end is kept clear of appended bytes.
  void points_at(std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t size = r.block.size();
    if (begin < size) used.emplace_back(begin, std::min(end, std::uint64_t{size}));
    if (end > size) beyond.emplace_back(std::max(begin, std::uint64_t{size}), end);
  }
  void point(std::uint32_t offset) {
    if (offset < r.block.size()) pointed.emplace_back(offset, std::uint64_t{offset} + 1);
  }
  // A table at `offset` beyond the block's end: read there from zeros, it
  // holds nothing (a count and a next-IFD offset of 0).
  void table_beyond(std::uint32_t offset) { points_at(offset, std::uint64_t{offset} + 6); }

  // Accounts for the value of the entry at `at`; answers its size, or
  // nothing for a type of unknown room, whose value may lie anywhere: where
  // its field points is kept at least.
  std::optional<std::uint64_t> value(std::uint64_t at) {
    const unsigned unit = room_unit_size(r.u16(at + 2));
    if (unit == 0) {
      opaque = true;
      point(r.u32(at + 8));
      return std::nullopt;
    }
    const std::uint64_t size = std::uint64_t{r.u32(at + 4)} * unit;
    if (size > 4) points_at(r.u32(at + 8), r.u32(at + 8) + size);
    return size;
  }

  // An entry of a tag the walk does not know: its value may be an offset.
  void unknown_entry(std::uint64_t at) {
    opaque = true;
    if (auto offset = offset_in_field(r, at)) point(*offset);
  }

  // A maker note at [at, at + size) of a kind the walk does not know: where
  // it starts with a table whose offsets count from the block's header (as
  // most do), the values its entries point at are never given up.
  void note_entries(std::uint64_t at, std::uint64_t size) {
    if (size < 2) return;
    const std::uint16_t count = r.u16(at);
    if (2 + 12ull * count > size) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = at + 2 + 12ull * i;
      const unsigned unit = room_unit_size(r.u16(entry + 2));
      const std::uint64_t value_size = std::uint64_t{r.u32(entry + 4)} * unit;
      const std::uint64_t offset = r.u32(entry + 8);
      if (value_size > 4 && offset + value_size <= r.block.size())
        pointed.emplace_back(offset, offset + value_size);
    }
  }

  // A GPS or Interoperability IFD at `offset`: its bytes and values are
  // accounted for; a tag it does not hold by standard, or a next-IFD link,
  // may point elsewhere.
  void data_ifd(std::uint32_t offset, int depth, bool (*standard_tag)(std::uint16_t)) {
    const std::size_t size = r.block.size();
    if (std::uint64_t{offset} + 2 > size) return table_beyond(offset);
    if (depth > kMaxIfdDepth || !visited.insert(offset).second) {
      opaque = true;
      return;
    }
    const std::uint16_t count = r.u16(offset);
    const std::uint64_t link = std::uint64_t{offset} + 2 + 12ull * count;
    points_at(offset, link + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = std::uint64_t{offset} + 2 + 12ull * i;
      if (at + 12 > size) return;
      if (++entries_read > kMaxEntriesRead) return;
      if (!standard_tag(r.u16(at))) unknown_entry(at);
      value(at);
    }
    if (link + 4 <= size && r.u32(link) != 0) {
      opaque = true;
      point(r.u32(link));
    }
  }

  void ifd(std::uint32_t offset, int depth) {
    if (!enters(offset, depth)) return;
    visited.insert(offset);
    if (depth == 0) ifd0_read = true;
    const std::size_t size = r.block.size();
    const std::uint16_t count = r.u16(offset);
    used.emplace_back(offset, std::min<std::uint64_t>(std::uint64_t{offset} + 2 + 12ull * count + 4, size));
    if (std::uint64_t{offset} + 2 + 12ull * count + 4 > size) truncated = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = std::uint64_t{offset} + 2 + 12ull * i;
      if (at + 12 > size) return;
      if (++entries_read > kMaxEntriesRead) return;
      const std::uint16_t tag = r.u16(at);
      if (tag == kExifIfdPointerTag) {
        const std::uint32_t target = r.u32(at + 8);
        ++pointers_to[target];
        if (depth == 0 && !exif_pointer_seen) {
          exif_pointer_seen = true;
          if (enters(target, depth + 1)) exif_ifd = target;
        }
        if (std::uint64_t{target} + 2 > size) table_beyond(target);
        ifd(target, depth + 1);
        continue;
      }
      if (tag == kGpsIfdPointerTag || tag == kInteropIfdPointerTag) {
        if (auto target = offset_in_field(r, at)) {
          data_ifd(*target, depth + 1, tag == kGpsIfdPointerTag ? gps_tag : interop_tag);
        } else {
          unknown_entry(at);
        }
      } else if (tag != kMakerNoteTag && exif_tag_name(tag) == "Unknown") {
        unknown_entry(at);
      }
      const std::uint16_t type = r.u16(at + 2);
      const auto value_size = value(at);
      if (!value_size) continue;
      Location location{offset, i, depth, std::nullopt, *value_size};
      if (*value_size > 4 && r.u32(at + 8) + *value_size <= size) location.value_offset = r.u32(at + 8);
      if (tag == kMakerNoteTag) {
        const bool contained =
            location.value_offset && self_contained_note(r.block.subspan(
                                         *location.value_offset, static_cast<std::size_t>(*value_size)));
        if (!contained) {
          opaque = true;
          if (location.value_offset) note_entries(*location.value_offset, *value_size);
        }
      }
      if (exif_type_unit_size(type) == 0) continue;
      // As the reader: an Exif IFD tag already taken from the Exif IFD is
      // not replaced by a copy in IFD0.
      if (exif_tag_prefers_exif_ifd(tag) && depth == 0) {
        if (auto taken = found.find(tag); taken != found.end() && taken->second.depth > 0) continue;
      }
      found.insert_or_assign(tag, location);
    }
  }

  // The tables that IFD0's next-IFD offset leads to (IFD1, the thumbnail's,
  // and any behind it), which the reader does not read: their bytes, their
  // values and the thumbnail are accounted for, so that nothing is put on
  // them. A table holding a tag that may point elsewhere makes the block
  // opaque, and so does one cut off by the block's end.
  void following_ifds(std::uint32_t ifd0) {
    const std::size_t size = r.block.size();
    std::uint64_t link = std::uint64_t{ifd0} + 2 + 12ull * r.u16(ifd0);
    for (int depth = 1; link + 4 <= size; ++depth) {
      const std::uint32_t offset = r.u32(link);
      if (offset == 0) return;
      if (!enters(offset, depth)) {
        if (std::uint64_t{offset} + 2 > size) table_beyond(offset);
        opaque = true;
        return;
      }
      visited.insert(offset);
      const std::uint16_t count = r.u16(offset);
      link = std::uint64_t{offset} + 2 + 12ull * count;
      points_at(offset, link + 4);
      if (link + 4 > size) {
        opaque = true;
        return;
      }
      std::optional<std::uint32_t> thumbnail_at, thumbnail_size;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t{offset} + 2 + 12ull * i;
        const std::uint16_t tag = r.u16(at), type = r.u16(at + 2);
        const std::uint32_t n = r.u32(at + 4);
        if ((tag == kThumbnailOffsetTag || tag == kThumbnailLengthTag) && n == 1 &&
            (type == kExifLong || type == kExifShort)) {
          const std::uint32_t value = type == kExifLong ? r.u32(at + 8) : r.u16(at + 8);
          (tag == kThumbnailOffsetTag ? thumbnail_at : thumbnail_size) = value;
          continue;
        }
        if (tag == kExifIfdPointerTag || exif_tag_name(tag) == "Unknown") unknown_entry(at);
        value(at);
      }
      if (thumbnail_at.has_value() != thumbnail_size.has_value()) {
        opaque = true;
        if (thumbnail_at) point(*thumbnail_at);
      } else if (thumbnail_at) {
        const std::uint64_t end = std::uint64_t{*thumbnail_at} + *thumbnail_size;
        if (end > size) opaque = true;
        points_at(*thumbnail_at, end);
      }
    }
  }

  // How many tables and values lie on [begin, end).
  std::size_t touching(std::uint64_t begin, std::uint64_t end) const {
    std::size_t count = 0;
    for (const auto& [first, last] : used) {
      if (first < end && begin < last) ++count;
    }
    return count;
  }
  // Whether the old value at `location` has its bytes to itself: no table
  // and no other value (two tags may share one value) lies on them.
  bool owns_value(const Location& location) const {
    const std::uint64_t begin = *location.value_offset, end = begin + location.value_size;
    return touching(begin, end) == 1 && std::none_of(pointed.begin(), pointed.end(), [&](const Span& span) {
             return span.first < end && begin < span.second;
           });
  }
  // Whether every byte behind the header belongs to a table or a value the
  // walk reads, or to one of `own` (the caller's unreferenced comments), or
  // is zero (padding, cleared space), and nothing opaque may point into
  // them: only then is an old value's place free to overwrite.
  bool accounted(const std::vector<Span>& own) const {
    if (opaque) return false;
    auto spans = used;
    spans.insert(spans.end(), own.begin(), own.end());
    std::sort(spans.begin(), spans.end());
    auto zero = [&](std::uint64_t begin, std::uint64_t end) {
      return std::all_of(r.block.begin() + static_cast<std::ptrdiff_t>(begin),
                         r.block.begin() + static_cast<std::ptrdiff_t>(end),
                         [](std::uint8_t b) { return b == 0; });
    };
    std::uint64_t at = 8;
    for (const auto& [first, last] : spans) {
      if (first > at && !zero(at, std::min<std::uint64_t>(first, r.block.size()))) return false;
      at = std::max(at, last);
    }
    return at >= r.block.size() || zero(at, r.block.size());
  }
  // Whether entry `index` of the table at `table` lies in that table alone
  // (in a sound block, tables and values never overlap).
  bool owns_field(std::uint32_t table, std::size_t index) const {
    const std::uint64_t at = std::uint64_t{table} + 2 + 12 * index;
    return touching(at, at + 12) == 1;
  }
};

// Sorted, joined spans: whether anything lies on a range, in log time.
class SpanIndex {
 public:
  explicit SpanIndex(std::vector<Span> spans) : spans_(joined_spans(std::move(spans))) {}
  bool overlaps(std::uint64_t begin, std::uint64_t end) const {
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), begin,
                                        [](std::uint64_t at, const Span& span) { return at < span.second; });
    return after != spans_.end() && after->first < end;
  }

 private:
  std::vector<Span> spans_;
};

// Whether [begin, end) holds a UserComment in the form the writer gives it
// (the "ASCII" code, a text without NUL, one NUL) whose text is the caller's.
bool own_comment_value(std::span<const std::uint8_t> block, Span span, const OwnCommentTest& own) {
  const auto [begin, end] = span;
  if (!own || end > block.size() || end < begin + kUserCommentAsciiCode.size() + 2) return false;
  const auto at = block.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = block.begin() + static_cast<std::ptrdiff_t>(end) - 1;
  if (!std::equal(kUserCommentAsciiCode.begin(), kUserCommentAsciiCode.end(), at) || *last != 0) return false;
  const auto text = at + static_cast<std::ptrdiff_t>(kUserCommentAsciiCode.size());
  if (std::find(text, last, 0) != last) return false;
  return own(std::string_view(reinterpret_cast<const char*>(&*text), static_cast<std::size_t>(last - text)));
}

// Where the bytes behind the last one the walk does not account for begin:
// from there to the end lie only tables and values it reads, the spans of
// `own` and zeros. The caller's earlier writes appended what they put
// behind everything else, so only there can an unreferenced comment be
// theirs alone.
std::uint64_t accounted_tail(const Walk& walk, const std::vector<Span>& own) {
  std::vector<Span> spans = walk.used;
  spans.insert(spans.end(), own.begin(), own.end());
  const std::vector<Span> merged = joined_spans(std::move(spans));
  const auto block = walk.r.block;
  std::uint64_t at = block.size();
  auto next = merged.rbegin();
  while (at > 8) {
    while (next != merged.rend() && next->first >= at) ++next;
    if (next != merged.rend() && next->second >= at) {
      at = next->first;
    } else if (block[at - 1] == 0) {
      --at;
    } else {
      break;
    }
  }
  return at;
}

// The caller's earlier comments that no entry refers to any more: own
// comment values (own_comment_value) on which no table or value the walk
// reads lies, in the accounted tail.
std::vector<Span> unreferenced_own_comments(const Walk& walk, const OwnCommentTest& own) {
  std::vector<Span> found;
  if (!own) return found;
  const auto block = walk.r.block;
  std::vector<Span> referenced = walk.used;
  referenced.insert(referenced.end(), walk.pointed.begin(), walk.pointed.end());
  const SpanIndex used(std::move(referenced));
  for (auto at = block.begin() + 8;;) {
    at = std::search(at, block.end(), kUserCommentAsciiCode.begin(), kUserCommentAsciiCode.end());
    if (at == block.end()) break;
    const auto nul =
        std::find(at + static_cast<std::ptrdiff_t>(kUserCommentAsciiCode.size()), block.end(), 0);
    if (nul == block.end()) break;
    const Span span{static_cast<std::uint64_t>(at - block.begin()),
                    static_cast<std::uint64_t>(nul + 1 - block.begin())};
    if (!used.overlaps(span.first, span.second) && own_comment_value(block, span, own)) {
      found.push_back(span);
      at = nul + 1;
    } else {
      ++at;
    }
  }
  const std::uint64_t tail = accounted_tail(walk, found);
  std::erase_if(found, [&](const Span& span) { return span.first < tail; });
  return found;
}

// The places new values and tables may take: sorted, disjoint spans.
class FreeSpace {
 public:
  void add(Span span) {
    if (span.first < span.second) spans_.push_back(span);
  }
  void sort() { spans_ = joined_spans(std::move(spans_)); }
  // The first place of `size` bytes at an even offset, taken out.
  std::optional<std::uint64_t> take(std::uint64_t size) {
    for (auto it = spans_.begin(); it != spans_.end(); ++it) {
      const std::uint64_t at = it->first + (it->first % 2);
      if (at + size > it->second) continue;
      const Span rest{at + size, it->second};
      if (rest.first < rest.second) {
        *it = rest;
      } else {
        spans_.erase(it);
      }
      return at;
    }
    return std::nullopt;
  }
  // Drops whatever lies at or behind `end`.
  void cut(std::uint64_t end) {
    std::erase_if(spans_, [&](const Span& span) { return span.first >= end; });
    for (Span& span : spans_) span.second = std::min(span.second, end);
  }

 private:
  std::vector<Span> spans_;
};

// One IFD table as it will be written: its complete entries as stored, and
// the next-IFD offset's bytes.
struct Table {
  std::optional<std::uint32_t> offset;  // where it stands; none for a new table
  std::vector<Field> fields;
  std::array<std::uint8_t, 4> next{};
  bool grown = false;            // written anew at the block's end
  std::set<std::size_t> edited;  // entries to write over the old ones
};

Table load_table(const Reader& r, std::uint32_t offset) {
  Table table;
  table.offset = offset;
  const std::size_t size = r.block.size();
  const std::uint16_t count = r.u16(offset);
  std::uint64_t at = std::uint64_t{offset} + 2;
  for (std::uint32_t i = 0; i < count && at + 12 <= size; ++i, at += 12) {
    Field field{};
    std::memcpy(field.data(), r.block.data() + at, 12);
    table.fields.push_back(field);
  }
  if (table.fields.size() == count && at + 4 <= size) std::memcpy(table.next.data(), r.block.data() + at, 4);
  return table;
}

class Block {
 public:
  Block(std::span<const std::uint8_t> old, ExifByteOrder order)
      : bytes_(old.begin(), old.end()), order_(order) {}

  // Appends `data` at the block's end, at an even offset as TIFF asks, and
  // not in front of the floor (zeros fill the gap).
  std::uint64_t append(std::span<const std::uint8_t> data) {
    if (bytes_.size() < floor_) bytes_.resize(static_cast<std::size_t>(floor_), 0);
    if (bytes_.size() % 2 != 0) bytes_.push_back(0);
    const std::uint64_t at = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }
  // Puts `data` into the first free place it fits, else appends it.
  std::uint64_t place(std::span<const std::uint8_t> data, FreeSpace& free) {
    if (auto at = free.take(data.size())) {
      put(static_cast<std::size_t>(*at), data);
      return *at;
    }
    return append(data);
  }
  void cut(std::size_t size) { bytes_.resize(size); }
  // Where appended bytes may begin at the earliest.
  void set_floor(std::uint64_t floor) { floor_ = floor; }
  std::uint8_t at(std::size_t offset) const { return bytes_[offset]; }
  void put(std::size_t at, std::span<const std::uint8_t> data) {
    if (!data.empty()) std::memcpy(bytes_.data() + at, data.data(), data.size());
  }
  void fill_zero(std::size_t at, std::size_t size) {
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), size, 0);
  }
  std::size_t size() const { return bytes_.size(); }
  ExifByteOrder order() const { return order_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

  std::vector<std::uint8_t> table_bytes(const Table& table) const {
    std::vector<std::uint8_t> out;
    put16(out, order_, static_cast<std::uint16_t>(table.fields.size()));
    for (const Field& field : table.fields) out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), table.next.begin(), table.next.end());
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  ExifByteOrder order_;
  std::uint64_t floor_ = 0;
};

std::uint16_t field_tag(const Field& field, ExifByteOrder order) {
  return order == ExifByteOrder::Little ? static_cast<std::uint16_t>(field[0] | (field[1] << 8))
                                        : static_cast<std::uint16_t>((field[0] << 8) | field[1]);
}

// The 12 bytes of `entry` with `value_field` (the value itself when it fits
// in four bytes, else its offset).
Field make_field(const ExifEntry& entry, std::span<const std::uint8_t> value_field, ExifByteOrder order) {
  std::vector<std::uint8_t> bytes;
  put16(bytes, order, entry.tag);
  put16(bytes, order, entry.type);
  put32(bytes, order, entry.count);
  bytes.insert(bytes.end(), value_field.begin(), value_field.end());
  bytes.resize(12, 0);
  Field field{};
  std::copy(bytes.begin(), bytes.end(), field.begin());
  return field;
}

// Inserts `field` in tag order (behind entries of the same tag).
void insert_sorted(Table& table, const Field& field, ExifByteOrder order) {
  const std::uint16_t tag = field_tag(field, order);
  auto at = std::find_if(table.fields.begin(), table.fields.end(),
                         [&](const Field& f) { return field_tag(f, order) > tag; });
  table.fields.insert(at, field);
  table.grown = true;
}

}  // namespace

MetaResult<std::vector<std::uint8_t>> rebuild_tiff_exif(std::span<const std::uint8_t> old_bytes,
                                                        const ExifBlock& old, const TextMap& map,
                                                        const OwnCommentTest& own_comment,
                                                        std::span<const ExifEntry> taken_over) {
  const ExifByteOrder order = old.order;
  // The entries this write changes: names the writer knows whose text differs
  // from what the old block reads as.
  std::vector<ExifEntry> changed;
  for (const auto& [name, text] : map) {
    const auto tag = exif_tag_for_name(name);
    if (!tag) continue;
    if (const std::string* old_text = find_text(old.map, name); old_text && *old_text == text) continue;
    auto entry = exif_entry_from_text(*tag, name, text, order);
    if (!entry) return std::move(entry).error();
    changed.push_back(std::move(*entry));
  }
  changed.insert(changed.end(), taken_over.begin(), taken_over.end());
  auto unchanged = [&] { return std::vector<std::uint8_t>(old_bytes.begin(), old_bytes.end()); };
  if (old_bytes.size() < 8 || (changed.empty() && !own_comment)) return unchanged();
  // Two names of one tag (ISO, ISOSpeedRatings): the last in tag order holds.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });

  const Reader r{old_bytes, order};
  Walk walk{r};
  const std::uint32_t ifd0_offset = r.u32(4);
  walk.ifd(ifd0_offset, 0);
  if (walk.ifd0_read && !walk.truncated) walk.following_ifds(ifd0_offset);

  // Blocks that are not sound (a table cut off by the end, tables or values
  // lying on one another, loops) are not changed in place, where the change
  // could be read as something else: they are built anew from what reads.
  if (walk.truncated) return changed.empty() ? unchanged() : build_tiff_exif(map, order, &old);
  const std::vector<Span> stale = unreferenced_own_comments(walk, own_comment);
  if (changed.empty() && stale.empty()) return unchanged();
  // Opaque offsets (a maker note's) may point into any old value, even into
  // the unused tail of one: in such a block no old value but the caller's
  // own comments is given up.
  const bool in_place = walk.accounted(stale);
  // A block cut short has offsets that reach past its end: what is appended
  // goes behind the furthest of those it could meet (the gap zero, as if the
  // block ended there), so that none of them comes to point at new bytes.
  // One that reaches too far for that makes the block unsound.
  const std::uint64_t window_end = old_bytes.size() + kReachWindow;
  std::uint64_t floor = 0;
  for (const auto& [begin, last] : walk.beyond) {
    if (begin < window_end) floor = std::max(floor, last);
  }
  if (floor > window_end) return changed.empty() ? unchanged() : build_tiff_exif(map, order, &old);
  Block block(old_bytes, order);
  block.set_floor(floor);
  std::map<std::uint32_t, Table> tables;  // the old tables touched, by offset
  auto table_at = [&](std::uint32_t offset) -> Table& {
    auto found = tables.find(offset);
    if (found == tables.end()) found = tables.emplace(offset, load_table(r, offset)).first;
    return found->second;
  };
  std::optional<Table> new_ifd0, new_exif_ifd;
  auto ifd0 = [&]() -> Table& {
    if (walk.ifd0_read) return table_at(ifd0_offset);
    if (!new_ifd0) new_ifd0.emplace();
    return *new_ifd0;
  };
  auto exif_ifd = [&]() -> Table& {
    if (walk.exif_ifd) return table_at(*walk.exif_ifd);
    if (!new_exif_ifd) new_exif_ifd.emplace();
    return *new_exif_ifd;
  };

  // Where each change is written: the entry the reader took the old value
  // from, or none (a new entry). An Exif IFD tag that only IFD0 holds gets
  // its own entry in the Exif IFD, which the reader then takes; IFD0's copy
  // stays as it was.
  std::vector<const Location*> locations;
  // The old places this write gives up: cleared, and free for new values;
  // those of the caller's own comments among them.
  std::vector<Span> given_up = stale;
  std::vector<Span> own_given_up = stale;
  for (const ExifEntry& entry : changed) {
    auto where = walk.found.find(entry.tag);
    const Location* location = where == walk.found.end() ? nullptr : &where->second;
    if (location && location->depth == 0 && exif_tag_prefers_exif_ifd(entry.tag)) location = nullptr;
    locations.push_back(location);
    if (!location || !location->value_offset || !walk.owns_value(*location)) continue;
    const Span place{*location->value_offset, *location->value_offset + location->value_size};
    const bool own = own_comment_value(old_bytes, place, own_comment);
    if (own) own_given_up.push_back(place);
    if (in_place || own) given_up.push_back(place);
  }
  for (const auto& [begin, end] : given_up)
    block.fill_zero(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));

  FreeSpace free;
  if (in_place) {
    // Every byte outside the tables and values that stay is zero now.
    const std::set<Span> released(given_up.begin(), given_up.end());
    std::vector<Span> kept;
    for (const Span& span : walk.used) {
      if (!released.contains(span)) kept.push_back(span);
    }
    std::sort(kept.begin(), kept.end());
    std::uint64_t at = 8;
    for (const auto& [begin, end] : kept) {
      if (begin > at) free.add({at, begin});
      at = std::max(at, end);
    }
    free.add({at, block.size()});
  } else {
    for (const Span& span : given_up) free.add(span);
  }
  free.sort();
  // The caller's own given-up comments at the block's end (with the
  // alignment byte an append put in front of one) go: the block shrinks back
  // by them. They do not overlap: from the last one on, each that ends where
  // the block now ends goes.
  std::sort(own_given_up.begin(), own_given_up.end(),
            [](const Span& a, const Span& b) { return a.second > b.second; });
  std::uint64_t end = block.size();
  for (const auto& [begin, last] : own_given_up) {
    const bool at_end = last == end || (last + 1 == end && last % 2 == 1 && block.at(last) == 0);
    if (begin < end && at_end) end = begin;
  }
  free.cut(end);
  block.cut(static_cast<std::size_t>(end));

  // A table that gains entries is written anew, and what pointed at it is
  // pointed at the copy; the old table's bytes stay as they were. A table
  // that more pointers lead to (a loop, never in a sound block) would be read
  // again at its old place: such a block is built anew.
  std::size_t exif_added = 0, ifd0_added = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (!locations[i]) ++(exif_tag_in_exif_ifd(changed[i].tag) ? exif_added : ifd0_added);
  }
  const bool exif_moves = exif_added > 0;
  const bool ifd0_gains_pointer =
      exif_moves && std::none_of(ifd0().fields.begin(), ifd0().fields.end(),
                                 [&](const Field& f) { return field_tag(f, order) == kExifIfdPointerTag; });
  const bool ifd0_moves = ifd0_added > 0 || ifd0_gains_pointer;
  auto pointers_to = [&](std::uint32_t offset) {
    auto found = walk.pointers_to.find(offset);
    return found == walk.pointers_to.end() ? std::size_t{0} : found->second;
  };
  if ((walk.exif_ifd && exif_moves && pointers_to(*walk.exif_ifd) > 1) ||
      (walk.ifd0_read && ifd0_moves && pointers_to(ifd0_offset) > 0))
    return build_tiff_exif(map, order, &old);
  // Their places are taken before any value's: the values change from write
  // to write, and where they end the block they go back with it.
  auto reserve = [&](std::size_t entries) {
    return static_cast<std::uint32_t>(block.place(std::vector<std::uint8_t>(2 + 12 * entries + 4, 0), free));
  };
  std::optional<std::uint32_t> exif_at, ifd0_at;
  if (exif_moves) exif_at = reserve(exif_ifd().fields.size() + exif_added);
  if (ifd0_moves) ifd0_at = reserve(ifd0().fields.size() + ifd0_added + (ifd0_gains_pointer ? 1 : 0));

  // Entries the old block lacks go in after every entry written in place, so
  // that no insertion shifts the index of an entry still to be written.
  std::vector<std::pair<bool, Field>> added;  // in the Exif IFD, field
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const ExifEntry& entry = changed[i];
    const Location* location = locations[i];
    std::vector<std::uint8_t> value_field;
    if (entry.value.size() <= 4) {
      value_field = entry.value;
    } else {
      put32(value_field, order, static_cast<std::uint32_t>(block.place(entry.value, free)));
    }
    const Field field = make_field(entry, value_field, order);
    if (location) {
      // Written where the reader took the old value from.
      Table& table = table_at(location->table);
      table.fields[location->index] = field;
      table.edited.insert(location->index);
    } else {
      added.emplace_back(exif_tag_in_exif_ifd(entry.tag), field);
    }
  }
  for (const auto& [in_exif_ifd, field] : added)
    insert_sorted(in_exif_ifd ? exif_ifd() : ifd0(), field, order);

  // The old place of a table written anew, cleared where it is the table's
  // alone in an accounted block.
  auto clear_old_table = [&](std::uint32_t offset) {
    if (!in_place) return;
    const std::uint64_t table_end = std::uint64_t{offset} + 2 + 12ull * r.u16(offset) + 4;
    if (walk.touching(offset, table_end) == 1)
      block.fill_zero(offset, static_cast<std::size_t>(table_end - offset));
  };
  if (exif_at) {
    Table& table = exif_ifd();
    const std::uint32_t at = *exif_at;
    block.put(at, block.table_bytes(table));
    table.grown = false;
    table.offset = at;
    std::vector<std::uint8_t> value;
    put32(value, order, at);
    const Field pointer = make_field({kExifIfdPointerTag, kExifLong, 1, {}}, value, order);
    Table& parent = ifd0();
    // The first pointer of IFD0 is the one the reader followed.
    auto old_pointer = std::find_if(parent.fields.begin(), parent.fields.end(), [&](const Field& f) {
      return field_tag(f, order) == kExifIfdPointerTag;
    });
    if (old_pointer != parent.fields.end()) {
      *old_pointer = pointer;
      parent.edited.insert(static_cast<std::size_t>(old_pointer - parent.fields.begin()));
    } else {
      insert_sorted(parent, pointer, order);
    }
    if (walk.exif_ifd) {
      tables.erase(*walk.exif_ifd);  // written above, at its new place
      clear_old_table(*walk.exif_ifd);
    }
  }
  if (ifd0_at) {
    block.put(*ifd0_at, block.table_bytes(ifd0()));
    std::vector<std::uint8_t> header;
    put32(header, order, *ifd0_at);
    block.put(4, header);
    if (walk.ifd0_read) {
      tables.erase(ifd0_offset);
      clear_old_table(ifd0_offset);
    }
  }
  // Tables that keep their place get their changed entries only. Tables or
  // values lying on one another (never in a sound block) are not changed in
  // place: such a block is built anew from its readable entries.
  if (walk.touching(4, 8) != 0) return build_tiff_exif(map, order, &old);
  for (const auto& [offset, table] : tables) {
    for (std::size_t index : table.edited) {
      if (!walk.owns_field(offset, index)) return build_tiff_exif(map, order, &old);
      block.put(offset + 2 + 12 * index, table.fields[index]);
    }
  }
  for (const auto& [begin, last] : walk.beyond) {
    if (begin >= window_end && begin < block.size()) return build_tiff_exif(map, order, &old);
  }
  if (block.size() > 0xFFFFFFFFu) return MetaError::with_text(MetaErrorKind::Exif, "Data too long");
  return block.take();
}

}  // namespace velunari
