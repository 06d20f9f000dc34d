// The Exif block (a TIFF structure): the reader that turns it into tag names
// and display texts, and the writer that builds a block from such a map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velunari/error.h"
#include "velunari/metadata.h"

namespace velunari {

enum class ExifByteOrder { Little, Big };  // "II" / "MM"

// TIFF field types used here.
enum ExifType : std::uint16_t {
  kExifByte = 1,
  kExifAscii = 2,
  kExifShort = 3,
  kExifLong = 4,
  kExifRational = 5,
  kExifSByte = 6,
  kExifUndefined = 7,
  kExifSShort = 8,
  kExifSLong = 9,
  kExifSRational = 10,
};

inline constexpr std::uint16_t kExifIfdPointerTag = 34665;
inline constexpr std::uint16_t kMakerNoteTag = 37500;
inline constexpr std::uint16_t kUserCommentTag = 37510;
inline constexpr std::uint16_t kPixelXDimensionTag = 40962;
inline constexpr std::uint16_t kPixelYDimensionTag = 40963;

// Unit size of a type the reader understands (1, 2, 4 or 8); 0 for the
// types it skips (SBYTE, SSHORT, 0 and above 10).
unsigned exif_type_unit_size(std::uint16_t type);

// Name of a tag in the tag-name table, or "Unknown".
std::string_view exif_tag_name(std::uint16_t tag);
// Tag of a name the writer knows (the table's names plus "ISO"); nothing
// for any other name. Exact, case-sensitive.
std::optional<std::uint16_t> exif_tag_for_name(std::string_view name);

// Whether `tag` is a named tag of the Exif IFD's range (33434..42016): the
// reader takes such a tag from the Exif IFD when it holds one, over a copy
// in IFD0, and the rebuild writes it there.
bool exif_tag_prefers_exif_ifd(std::uint16_t tag);

// One IFD entry: value bytes are count x unit size long, numbers in the byte
// order of the block they belong to.
struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;
};

struct ExifBlock {
  ExifByteOrder order = ExifByteOrder::Big;
  // Tag names to display texts.
  TextMap map;
  // For each name of `map` whose value bytes lay within the block: the entry
  // as stored (value bytes in `order`). A rebuild copies these unchanged
  // while the text is unchanged, so values the reader only summarises
  // (versions, maker notes, arrays, rationals) survive a rewrite.
  std::unordered_map<std::string, ExifEntry> stored;
};

// Reads IFD0 and the Exif IFD it points to. Exif "Data too short" for fewer
// than 8 bytes, "Invalid TIFF header" without "II"/"MM"; nothing else fails.
MetaResult<ExifBlock> parse_tiff_exif(std::span<const std::uint8_t> block);

// Walks the IFD at `offset` into `out` (map and stored entries), following
// Exif IFD pointers. Loops and very deep or wide pointer chains are cut off.
void read_ifd(std::span<const std::uint8_t> block, ExifByteOrder order, std::uint32_t offset, ExifBlock& out);

// Whether writing `text` under `name` stores the value that the reader read
// as `old_text`: the same text, or for a rational the same two numbers (the
// writer's "350" is the reader's "350/1").
bool exif_text_unchanged(std::string_view name, const std::string& text, const std::string& old_text);

// Builds a block from tag names and texts (unknown names skipped). Exif
// "Invalid number: {text}" for a bad Long/Short number. When `previous` is
// given (the parsed old block), an entry whose text equals previous->map's
// text for that name is written from previous->stored unchanged (converted
// to `order`); such an entry without stored bytes is left out.
MetaResult<std::vector<std::uint8_t>> build_tiff_exif(const TextMap& map, ExifByteOrder order,
                                                      const ExifBlock* previous = nullptr);

// Whether a UserComment text is one of the caller's own earlier values (the
// marker it writes there); an empty test owns none.
using OwnCommentTest = std::function<bool(std::string_view text)>;

// The old block `old_bytes` (parsed as `old`) with the texts of `map` set
// over it, in the old block's byte order. A name whose text equals old.map's
// is left as stored; any other name the writer knows is written into the
// entry the reader took its old value from (the last of its tag in the
// reader's walk), or added to IFD0 or the Exif IFD when the block has none;
// a tag of the Exif IFD that only IFD0 holds gets a new entry in the Exif
// IFD (which the reader prefers) and IFD0's entry stays as it was.
// The old bytes stay where they were, so every offset in the block still
// points at its data (sub-IFDs behind pointers of any type, thumbnails,
// maker notes and what they point at), with two kinds of exception:
// - Space the caller owns: a UserComment value in the writer's own form
//   ("ASCII" code, a text, one NUL) whose text `own_comment` recognises,
//   that no other table or value the walk reads lies on, and that is either
//   the old value of a changed entry or, unreferenced, lies among the bytes
//   behind the last one the walk does not account for (where the caller's
//   earlier writes appended it). It is cleared, new values and tables may
//   take it, and where it ends the block the block is cut back.
// - A block whose every byte the walk accounts for (the tables it reads
//   and their values, the GPS and Interoperability IFDs, IFD1 with its
//   values and thumbnail, and maker notes whose offsets count from a header
//   of their own and stay within their bytes; no other maker note, no tag
//   the walk does not know, nothing else but zeros and such own values):
//   there a changed value's old place is given up and cleared too, and every
//   zero byte outside the tables and values is free for new values and
//   tables.
// Bytes that any entry of any IFD the walk meets points at are never given
// up, whatever they hold.
// New values and grown tables take the first free place they fit (at an even
// offset) and otherwise go behind the block's end, and behind the furthest
// point past the end that an offset of a block cut short reaches (the gap
// zero); a table that gains entries is written anew, its place taken before
// the values', with its pointer redirected. With nothing to change and no
// own space to give up, the old bytes come back as they are.
// A block that is not sound (a table cut off by its end, tables or values
// lying on one another, several pointers to a table that moves, offsets
// reaching more than 64 KiB past its end) is built
// anew, as build_tiff_exif(map, order, &old). Exif "Invalid number: {text}"
// as build_tiff_exif.
// `taken_over`: entries the block lacks, taken over as stored (their numbers in
// the block's byte order) and placed like new values; a block built anew
// goes without them.
MetaResult<std::vector<std::uint8_t>> rebuild_tiff_exif(std::span<const std::uint8_t> old_bytes,
                                                        const ExifBlock& old, const TextMap& map,
                                                        const OwnCommentTest& own_comment = {},
                                                        std::span<const ExifEntry> taken_over = {});

// Appends the 12-byte entry to `out`; a value longer than 4 bytes goes to
// `data_area` and the entry holds its offset, data_start + data_area.size().
void write_ifd_entry(std::vector<std::uint8_t>& out, ExifByteOrder order, const ExifEntry& entry,
                     std::vector<std::uint8_t>& data_area, std::uint32_t data_start);

}  // namespace velunari
