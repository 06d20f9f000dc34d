// rebuild_tiff_exif: an old Exif block with changed entries set over it,
// every IFD and tag the write does not set carried over with valid offsets.
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "exif_encoding.h"
#include "velunari/exif.h"

namespace velunari {
namespace {

constexpr std::uint16_t kGpsIfdPointerTag = 34853;
constexpr std::uint16_t kInteropIfdPointerTag = 40965;
constexpr std::uint16_t kMakerNoteTag = 37500;
constexpr std::uint16_t kSubIfdsTag = 330;
constexpr std::uint16_t kTypeIfd = 13;

// Bounds for hostile blocks: far above what any camera writes.
constexpr std::size_t kMaxEntriesPerIfd = 1024;

// Tags whose values are offsets of data elsewhere in the block, with the tag
// holding the byte counts of that data.
struct OffsetGroup {
  std::uint16_t offsets;
  std::uint16_t counts;
};
constexpr OffsetGroup kOffsetGroups[] = {{273, 279}, {513, 514}, {324, 325}};

// Unit sizes of every TIFF 6.0 field type (FLOAT and DOUBLE included, which
// the reader skips but a rebuild must carry); 0 for unknown types.
unsigned tiff_unit_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case kTypeIfd:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

struct Reader {
  std::span<const std::uint8_t> block;
  ExifByteOrder order;

  std::uint16_t u16(std::size_t at) const {
    const std::uint8_t* p = block.data() + at;
    return order == ExifByteOrder::Little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                                          : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(std::size_t at) const {
    const std::uint8_t* p = block.data() + at;
    return order == ExifByteOrder::Little
               ? (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]
               : (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                     p[3];
  }
  // The i-th number of a SHORT or LONG value.
  std::optional<std::uint32_t> number(const ExifEntry& entry, std::size_t i) const {
    Reader value{entry.value, order};
    if (entry.type == kExifShort && 2 * i + 2 <= entry.value.size()) return value.u16(2 * i);
    if (entry.type == kExifLong && 4 * i + 4 <= entry.value.size()) return value.u32(4 * i);
    return std::nullopt;
  }
};

// One entry of the old block: its value bytes, and where they stood when
// they lay outside the entry.
struct OldEntry {
  ExifEntry entry;
  std::optional<std::uint32_t> offset;
};

struct OldIfd {
  std::vector<OldEntry> entries;
  std::uint32_t next = 0;  // next-IFD offset, 0 for none
  bool present = false;
};

struct OldTree {
  OldIfd ifd0, exif, gps, interop, ifd1;
};

// Reads the IFD at `offset` (once: `visited` cuts loops). Pointer entries of
// the sub-IFDs are taken out by the caller.
OldIfd read_old_ifd(const Reader& r, std::uint32_t offset, std::unordered_set<std::uint32_t>& visited) {
  OldIfd ifd;
  const std::size_t size = r.block.size();
  if (offset < 8 || static_cast<std::uint64_t>(offset) + 2 > size || !visited.insert(offset).second)
    return ifd;
  ifd.present = true;
  const std::uint16_t count = r.u16(offset);
  std::uint64_t at = offset + 2ull;
  for (std::uint32_t i = 0; i < count && i < kMaxEntriesPerIfd; ++i, at += 12) {
    if (at + 12 > size) return ifd;
    OldEntry old;
    old.entry.tag = r.u16(at);
    old.entry.type = r.u16(at + 2);
    old.entry.count = r.u32(at + 4);
    const unsigned unit = tiff_unit_size(old.entry.type);
    // Unknown types have no known size, so their bytes cannot be moved.
    if (unit == 0) continue;
    const std::uint64_t value_size = std::uint64_t{old.entry.count} * unit;
    const std::uint8_t* value = r.block.data() + at + 8;
    if (value_size > 4) {
      const std::uint32_t value_offset = r.u32(at + 8);
      if (value_offset + value_size > size) continue;
      old.offset = value_offset;
      value = r.block.data() + value_offset;
    }
    old.entry.value.assign(value, value + value_size);
    ifd.entries.push_back(std::move(old));
  }
  if (at + 4 <= size && count <= kMaxEntriesPerIfd) ifd.next = r.u32(at);
  return ifd;
}

// Takes the pointer entry `tag` out of `ifd`; answers the offset it held.
std::optional<std::uint32_t> take_pointer(const Reader& r, OldIfd& ifd, std::uint16_t tag) {
  std::optional<std::uint32_t> target;
  std::erase_if(ifd.entries, [&](const OldEntry& old) {
    if (old.entry.tag != tag) return false;
    if (!target) target = r.number(old.entry, 0);
    return true;
  });
  return target;
}

OldTree read_old_tree(const Reader& r) {
  OldTree tree;
  std::unordered_set<std::uint32_t> visited;
  tree.ifd0 = read_old_ifd(r, r.u32(4), visited);
  auto exif_at = take_pointer(r, tree.ifd0, kExifIfdPointerTag);
  auto gps_at = take_pointer(r, tree.ifd0, kGpsIfdPointerTag);
  if (exif_at) {
    tree.exif = read_old_ifd(r, *exif_at, visited);
    take_pointer(r, tree.exif, kExifIfdPointerTag);
    auto interop_at = take_pointer(r, tree.exif, kInteropIfdPointerTag);
    if (interop_at) tree.interop = read_old_ifd(r, *interop_at, visited);
  }
  if (gps_at) tree.gps = read_old_ifd(r, *gps_at, visited);
  if (tree.ifd0.next != 0) tree.ifd1 = read_old_ifd(r, tree.ifd0.next, visited);
  return tree;
}

// One IFD of the new block: entries sorted by tag, plus the data blocks that
// offset groups point at (thumbnail, strips).
struct NewIfd {
  std::vector<ExifEntry> entries;
  // For each offset group: the index of its offsets entry and its blocks.
  struct Referenced {
    std::size_t entry_index;
    std::vector<std::span<const std::uint8_t>> blocks;
  };
  std::vector<Referenced> referenced;
  // Index of the maker note entry pinned at its old offset.
  std::optional<std::size_t> pinned;
  // Pointer entries added at layout time, each to one of the sub-IFDs.
  std::vector<std::pair<std::uint16_t, const NewIfd*>> pointers;
  const NewIfd* next = nullptr;
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> value_offsets;  // per entry, for values over 4 bytes
  std::vector<std::vector<std::uint32_t>> block_offsets;

  std::size_t entry_count() const { return entries.size() + pointers.size(); }
  std::size_t table_size() const { return 2 + 12 * entry_count() + 4; }
  bool empty() const { return entry_count() == 0; }
};

// The entries of `old` that survive as they are: offset groups whose data
// lies in the block become referenced blocks; entries that hold offsets we
// cannot follow are left out.
NewIfd carry_over(const Reader& r, const OldIfd& old, const std::unordered_set<std::uint16_t>& replaced) {
  NewIfd ifd;
  for (const OldEntry& entry : old.entries) {
    if (replaced.contains(entry.entry.tag)) continue;
    // Offsets of IFDs: the layout writes its own pointers, and sub-IFD arrays
    // are not followed.
    if (entry.entry.tag == kSubIfdsTag || entry.entry.type == kTypeIfd ||
        entry.entry.tag == kExifIfdPointerTag || entry.entry.tag == kGpsIfdPointerTag ||
        entry.entry.tag == kInteropIfdPointerTag) {
      continue;
    }
    ifd.entries.push_back(entry.entry);
  }
  std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                   [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });

  for (const OffsetGroup& group : kOffsetGroups) {
    auto find = [&](std::uint16_t tag) {
      return std::find_if(ifd.entries.begin(), ifd.entries.end(),
                          [tag](const ExifEntry& e) { return e.tag == tag; });
    };
    auto offsets = find(group.offsets);
    auto counts = find(group.counts);
    if (offsets == ifd.entries.end()) continue;
    std::vector<std::span<const std::uint8_t>> blocks;
    bool valid = counts != ifd.entries.end() && offsets->count == counts->count && offsets->count > 0 &&
                 offsets->count <= kMaxEntriesPerIfd;
    for (std::size_t i = 0; valid && i < offsets->count; ++i) {
      const auto at = r.number(*offsets, i);
      const auto length = r.number(*counts, i);
      if (!at || !length || std::uint64_t{*at} + *length > r.block.size()) {
        valid = false;
        break;
      }
      blocks.push_back(r.block.subspan(*at, *length));
    }
    if (!valid) {
      // Offsets that lead nowhere would only mislead a reader.
      const std::uint16_t tags[] = {group.offsets, group.counts};
      std::erase_if(ifd.entries, [&](const ExifEntry& e) { return e.tag == tags[0] || e.tag == tags[1]; });
      continue;
    }
    // Rewritten as LONGs at layout time, whatever they were.
    offsets->type = kExifLong;
    offsets->value.assign(4 * offsets->count, 0);
    ifd.referenced.push_back({static_cast<std::size_t>(offsets - ifd.entries.begin()), std::move(blocks)});
  }
  return ifd;
}

void insert_sorted(NewIfd& ifd, ExifEntry entry) {
  auto at = std::upper_bound(ifd.entries.begin(), ifd.entries.end(), entry.tag,
                             [](std::uint16_t tag, const ExifEntry& e) { return tag < e.tag; });
  const std::size_t index = static_cast<std::size_t>(at - ifd.entries.begin());
  ifd.entries.insert(at, std::move(entry));
  for (auto& referenced : ifd.referenced) {
    if (referenced.entry_index >= index) ++referenced.entry_index;
  }
}

void set32(std::vector<std::uint8_t>& bytes, std::size_t at, ExifByteOrder order, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ExifByteOrder::Little ? 8 * i : 8 * (3 - i);
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Places pieces in the block: before a pinned range where they fit, behind it
// otherwise. Offsets stay even, as TIFF asks.
class Allocator {
 public:
  explicit Allocator(std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned) : pinned_(pinned) {
    if (pinned_) behind_ = pinned_->first + pinned_->second;
  }
  std::uint64_t place(std::size_t size) {
    auto even = [](std::uint64_t at) { return (at + 1) & ~std::uint64_t{1}; };
    if (!pinned_) {
      const std::uint64_t at = even(front_);
      front_ = at + size;
      return at;
    }
    const std::uint64_t at = even(front_);
    if (at + size <= pinned_->first) {
      front_ = at + size;
      return at;
    }
    const std::uint64_t later = even(behind_);
    behind_ = later + size;
    return later;
  }
  std::uint64_t end() const { return pinned_ ? std::max(front_, behind_) : front_; }

 private:
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned_;
  std::uint64_t front_ = 8;
  std::uint64_t behind_ = 0;
};

// Copies `bytes` to `out` at `at` (nothing for no bytes).
void copy_into(std::vector<std::uint8_t>& out, std::size_t at, std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

std::uint64_t value_size(const ExifEntry& entry) {
  return std::uint64_t{entry.count} * tiff_unit_size(entry.type);
}

}  // namespace

MetaResult<std::vector<std::uint8_t>> rebuild_tiff_exif(std::span<const std::uint8_t> old_bytes,
                                                        const ExifBlock& old, const TextMap& map) {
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
  if (changed.empty()) return std::vector<std::uint8_t>(old_bytes.begin(), old_bytes.end());

  std::unordered_set<std::uint16_t> replaced;
  for (const ExifEntry& entry : changed) replaced.insert(entry.tag);
  const Reader r{old_bytes, order};
  const OldTree tree = read_old_tree(r);
  NewIfd ifd0 = carry_over(r, tree.ifd0, replaced);
  NewIfd exif = carry_over(r, tree.exif, replaced);
  const std::unordered_set<std::uint16_t> none;
  NewIfd interop = carry_over(r, tree.interop, none);
  NewIfd gps = carry_over(r, tree.gps, none);
  NewIfd ifd1 = carry_over(r, tree.ifd1, none);
  std::stable_sort(changed.begin(), changed.end(),
                   [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
  for (ExifEntry& entry : changed) {
    insert_sorted(exif_tag_in_exif_ifd(entry.tag) ? exif : ifd0, std::move(entry));
  }

  // The maker note stays where it was when its bytes are unchanged.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned;
  if (!replaced.contains(kMakerNoteTag)) {
    for (const OldEntry& entry : tree.exif.entries) {
      if (entry.entry.tag != kMakerNoteTag || !entry.offset || *entry.offset < 8) continue;
      pinned = {*entry.offset, static_cast<std::uint32_t>(entry.entry.value.size())};
      for (std::size_t i = 0; i < exif.entries.size(); ++i) {
        if (exif.entries[i].tag == kMakerNoteTag) exif.pinned = i;
      }
      break;
    }
  }

  // Pointers, in tag order behind the IFD's other entries of lower tags.
  if (!interop.empty()) exif.pointers.push_back({kInteropIfdPointerTag, &interop});
  if (!exif.empty()) ifd0.pointers.push_back({kExifIfdPointerTag, &exif});
  if (!gps.empty()) ifd0.pointers.push_back({kGpsIfdPointerTag, &gps});
  if (!ifd1.empty()) ifd0.next = &ifd1;

  // Layout: the IFD tables first, then values, then referenced blocks.
  Allocator allocator(pinned);
  NewIfd* ifds[] = {&ifd0, &exif, &interop, &gps, &ifd1};
  for (NewIfd* ifd : ifds) {
    if (ifd->empty() && ifd != &ifd0) continue;
    ifd->offset = static_cast<std::uint32_t>(allocator.place(ifd->table_size()));
  }
  for (NewIfd* ifd : ifds) {
    ifd->value_offsets.assign(ifd->entries.size(), 0);
    for (std::size_t i = 0; i < ifd->entries.size(); ++i) {
      if (value_size(ifd->entries[i]) <= 4) continue;
      ifd->value_offsets[i] = ifd->pinned == i
                                  ? pinned->first
                                  : static_cast<std::uint32_t>(allocator.place(ifd->entries[i].value.size()));
    }
  }
  for (NewIfd* ifd : ifds) {
    for (const auto& referenced : ifd->referenced) {
      std::vector<std::uint32_t> offsets;
      for (const auto& block : referenced.blocks)
        offsets.push_back(static_cast<std::uint32_t>(allocator.place(block.size())));
      ExifEntry& entry = ifd->entries[referenced.entry_index];
      for (std::size_t i = 0; i < offsets.size(); ++i) set32(entry.value, 4 * i, order, offsets[i]);
      ifd->block_offsets.push_back(std::move(offsets));
    }
  }
  const std::uint64_t total = allocator.end();
  if (total > 0xFFFFFFFFu) return MetaError::with_text(MetaErrorKind::Exif, "Data too long");

  std::vector<std::uint8_t> out(static_cast<std::size_t>(total), 0);
  out[0] = out[1] = order == ExifByteOrder::Little ? 'I' : 'M';
  {
    std::vector<std::uint8_t> header;
    put16(header, order, 42);
    put32(header, order, ifd0.offset);
    copy_into(out, 2, header);
  }
  for (NewIfd* ifd : ifds) {
    if (ifd->empty() && ifd != &ifd0) continue;
    // Entries and pointers merged in tag order.
    std::vector<ExifEntry> pointers;
    pointers.reserve(ifd->pointers.size());
    for (const auto& [tag, target] : ifd->pointers) {
      ExifEntry pointer{tag, kExifLong, 1, {}};
      put32(pointer.value, order, target->offset);
      pointers.push_back(std::move(pointer));
    }
    std::vector<std::pair<const ExifEntry*, std::uint32_t>> table;  // entry, value offset
    table.reserve(ifd->entries.size() + pointers.size());
    for (std::size_t i = 0; i < ifd->entries.size(); ++i)
      table.emplace_back(&ifd->entries[i], ifd->value_offsets[i]);
    for (const ExifEntry& pointer : pointers) table.emplace_back(&pointer, 0);
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& a, const auto& b) { return a.first->tag < b.first->tag; });

    std::vector<std::uint8_t> bytes;
    bytes.reserve(ifd->table_size());
    put16(bytes, order, static_cast<std::uint16_t>(table.size()));
    for (const auto& [entry, value_offset] : table) {
      put16(bytes, order, entry->tag);
      put16(bytes, order, entry->type);
      put32(bytes, order, entry->count);
      if (value_size(*entry) > 4) {
        put32(bytes, order, value_offset);
        copy_into(out, value_offset, entry->value);
      } else {
        const std::size_t used = std::min<std::size_t>(entry->value.size(), 4);
        bytes.insert(bytes.end(), entry->value.begin(),
                     entry->value.begin() + static_cast<std::ptrdiff_t>(used));
        bytes.insert(bytes.end(), 4 - used, 0);
      }
    }
    put32(bytes, order, ifd->next ? ifd->next->offset : 0);
    copy_into(out, ifd->offset, bytes);
    for (std::size_t g = 0; g < ifd->referenced.size(); ++g) {
      const auto& blocks = ifd->referenced[g].blocks;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        copy_into(out, ifd->block_offsets[g][i], blocks[i]);
      }
    }
  }
  return out;
}

}  // namespace velunari
