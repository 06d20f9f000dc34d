/*
 * Keeps a file-relative pointer in a Canon maker note valid when a rewrite moves the bytes it
 * names. file_offset_pointer_field goes from the TIFF header through the first table and the Exif
 * table into the maker note, and answers where the pointer's value lies in the block.
 * follow_file_offset_pointer reads that value, maps it through the moved runs and patches it in
 * place, leaving the file untouched if a step fails. Both read through Tiff, whose u16 and u32
 * check no bounds, so has or entry must come first.
 */
#include "jpeg_file_offsets.h"

#include <algorithm>
#include <string_view>

#include "exif_encoding.h"

namespace velunari {
namespace {

constexpr std::uint16_t kMakeTag = 271;
constexpr std::uint16_t kExifPointerTag = 34665;
constexpr std::uint16_t kDecisionDataTag = 0x0083;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kLong = 4;

// A bounds-checked view of a TIFF block in its byte order.
struct Tiff {
  std::span<const std::uint8_t> bytes;
  bool little = false;

  bool has(std::uint64_t at, std::uint64_t size) const {
    // Written without at + size, which could wrap around for large values.
    return at <= bytes.size() && size <= bytes.size() - at;
  }
  std::uint16_t u16(std::size_t at) const { return get16(bytes.data() + at, order()); }
  std::uint32_t u32(std::size_t at) const { return get32(bytes.data() + at, order()); }
  ExifByteOrder order() const { return little ? ExifByteOrder::Little : ExifByteOrder::Big; }

  // The offset of the first entry of `tag` in the table at `table`, whose
  // entries must lie within [table, limit); nothing when there is none.
  std::optional<std::size_t> entry(std::uint64_t table, std::uint64_t limit, std::uint16_t tag) const {
    if (!has(table, 2)) return std::nullopt;
    const std::uint16_t count = u16(table);
    // Entries are 12 bytes: tag at 0, type at 2, count at 4, value or offset at 8. A table at 8
    // with 3 entries ends at 8 + 2 + 36 = 46.
    const std::uint64_t end = table + 2 + 12ull * count;
    if (end > limit || !has(table, end - table)) return std::nullopt;
    for (std::uint64_t at = table + 2; at < end; at += 12) {
      if (u16(at) == tag) return static_cast<std::size_t>(at);
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::size_t> file_offset_pointer_field(std::span<const std::uint8_t> block) {
  if (block.size() < 8 || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return std::nullopt;
  const Tiff t{block, block[0] == 'I'};
  const std::uint64_t ifd0 = t.u32(4);
  // Only Canon's notes give tag 0x0083 this meaning.
  const auto make = t.entry(ifd0, block.size(), kMakeTag);
  if (!make || t.u16(*make + 2) != kAscii) return std::nullopt;
  const std::uint32_t make_size = t.u32(*make + 4);
  // Up to four bytes are stored in the entry itself, longer text at the offset held there. "Canon"
  // with its terminator counts 6, so the offset is followed.
  const std::uint64_t make_at = make_size <= 4 ? *make + 8 : t.u32(*make + 8);
  constexpr std::string_view kCanon = "Canon";
  if (make_size < kCanon.size() || !t.has(make_at, kCanon.size()) ||
      !std::equal(kCanon.begin(), kCanon.end(), block.begin() + static_cast<std::ptrdiff_t>(make_at)))
    return std::nullopt;
  const auto exif_pointer = t.entry(ifd0, block.size(), kExifPointerTag);
  if (!exif_pointer) return std::nullopt;
  const auto note = t.entry(t.u32(*exif_pointer + 8), block.size(), kMakerNoteTag);
  if (!note) return std::nullopt;
  const std::uint64_t note_at = t.u32(*note + 8), note_size = t.u32(*note + 4);
  if (!t.has(note_at, note_size)) return std::nullopt;
  // The note starts directly with its table, which must also end inside the note.
  const auto pointer = t.entry(note_at, note_at + note_size, kDecisionDataTag);
  // A single LONG fits in the entry, so the value field is the pointer itself, and entry has
  // already checked its four bytes.
  if (!pointer || t.u16(*pointer + 2) != kLong || t.u32(*pointer + 4) != 1) return std::nullopt;
  return *pointer + 8;
}

void follow_file_offset_pointer(std::vector<std::uint8_t>& file, std::size_t block_at, std::size_t block_size,
                                std::span<const std::uint8_t> old_file, std::span<const MovedBytes> moved) {
  if (block_at > file.size() || block_size > file.size() - block_at) return;
  const std::span<const std::uint8_t> block(file.data() + block_at, block_size);
  const auto field = file_offset_pointer_field(block);
  if (!field) return;
  const Tiff t{block, block[0] == 'I'};
  const std::uint64_t old_offset = t.u32(*field);
  if (old_offset == 0) return;
  const auto run = std::ranges::find_if(
      moved, [&](const MovedBytes& m) { return m.from <= old_offset && old_offset < m.to; });
  if (run == moved.end()) return;
  // For a run from 5000 to 9000 now at 5200, an old offset of 6000 becomes 6200.
  const std::uint64_t new_offset = run->at + (old_offset - run->from);
  if (new_offset == old_offset || new_offset > 0xFFFFFFFFu) return;
  if (run->rebuilt) {
    // A rebuild may have put new values over unreferenced old bytes: the
    // pointer follows only bytes that are still there.
    const std::uint64_t window = std::min<std::uint64_t>(16, run->to - old_offset);
    // Compares up to 16 bytes, fewer at the run's end. If either file is too short for the
    // comparison, the pointer stays as it is.
    if (old_offset + window > old_file.size() || new_offset + window > file.size() ||
        !std::equal(old_file.begin() + static_cast<std::ptrdiff_t>(old_offset),
                    old_file.begin() + static_cast<std::ptrdiff_t>(old_offset + window),
                    file.begin() + static_cast<std::ptrdiff_t>(new_offset)))
      return;
  }
  const auto value = static_cast<std::uint32_t>(new_offset);
  std::uint8_t* p = file.data() + block_at + *field;
  for (int i = 0; i < 4; ++i) {
    // Keeps the block's byte order: shifts of 0, 8, 16, 24 for little-endian and the reverse for
    // big-endian.
    const int shift = t.little ? 8 * i : 24 - 8 * i;
    p[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

}  // namespace velunari
