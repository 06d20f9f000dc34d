// write_metadata: merge a record over an image's metadata and rewrite the
// file with a fresh XMP packet and a rebuilt Exif block.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "exif_encoding.h"
#include "file_replace.h"
#include "image_read.h"
#include "jpeg_file_offsets.h"
#include "velunari/exif.h"
#include "velunari/format.h"
#include "velunari/iptc_iim.h"
#include "velunari/jpeg.h"
#include "velunari/metadata_io.h"
#include "velunari/png.h"
#include "velunari/text.h"
#include "velunari/write_lock.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Room for the new metadata on top of the old file's size.
constexpr std::size_t kOutputSlack = 65536;

void move_all(TextMap& into, TextMap&& from) {
  for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
}

// `given` over `old`; both are taken apart, so that no value is copied.
ImageMetadata merge(ImageMetadata&& old, ImageMetadata&& given) {
  ImageMetadata merged;
  merged.exif = std::move(old.exif);
  move_all(merged.exif, std::move(given.exif));
  merged.iptc = std::move(old.iptc);
  move_all(merged.iptc, std::move(given.iptc));
  merged.xmp = std::move(old.xmp);
  move_all(merged.xmp, std::move(given.xmp));
  merged.keywords = given.keywords.empty() ? std::move(old.keywords) : std::move(given.keywords);
  return merged;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The old block with the changed Exif values set over it, in the old block's
// byte order; everything else stays where it was (see rebuild_tiff_exif).
// `own_comment` tells the caller's earlier comments, whose space goes back.
// `added`: entries the old block lacks, as stored (rebuild_tiff_exif).
MetaResult<Bytes> rebuild_exif(std::span<const std::uint8_t> old_bytes, const ExifBlock& old, TextMap changes,
                               const OwnCommentTest& own_comment, std::span<const ExifEntry> added = {}) {
  TextMap merged = old.map;
  move_all(merged, std::move(changes));
  return rebuild_tiff_exif(old_bytes, old, merged, own_comment, added);
}

// The given Exif values that differ from what the read found: the values
// this write sets (the merged record's others are the reader's texts, which
// may only summarise what is stored and belong to the block they were read
// from).
TextMap exif_changes(const ImageMetadata& old, const ImageMetadata& given) {
  TextMap changes;
  for (const auto& [name, text] : given.exif) {
    if (const std::string* old_text = find_text(old.exif, name);
        !old_text || !exif_text_unchanged(name, text, *old_text))
      changes.insert_or_assign(name, text);
  }
  return changes;
}

// The values of a new Exif block: what the write sets, and the pixel size the
// read found (from the frame header or IHDR) where it is a number. Texts the
// reader made of another block are summaries and stay out.
TextMap new_block_values(const ImageMetadata& merged, TextMap changes) {
  TextMap values = std::move(changes);
  for (const char* name : {"ImageWidth", "ImageHeight"}) {
    const std::string* text = find_text(merged.exif, name);
    if (!text || text->empty() || values.contains(name)) continue;
    if (std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
      values.emplace(name, *text);
  }
  return values;
}

// The new file: `head` in front of the old file's bytes from `tail_from` to
// its end (nothing more when there is no tail_from).
struct Rewrite {
  Bytes head;
  std::optional<std::uint64_t> tail_from;
};

// The new XMP segments of a JPEG: the standard packet's and, when it
// outgrows one segment, those of its Extended XMP; and the GUID of an old
// Extended XMP whose content moved into the new one (its old segments go).
struct JpegXmpSegments {
  Bytes standard;
  std::vector<Bytes> extension;
  std::optional<std::string> replaced_guid;
};

// `packets`: the old standard packets, the reader's first; `parts`: the old
// Extended XMP segments; `written`: the properties the caller sets.
MetaResult<JpegXmpSegments> jpeg_xmp_segments(const ImageMetadata& record, std::vector<OldXmpPacket> packets,
                                              std::span<const ExtendedXmpPart> parts,
                                              const std::set<std::pair<std::string, std::string>>& written) {
  const auto alternatives = xmp_written_alternatives(written);
  CarriedXmp carried = carry_xmp(packets, written, alternatives);
  auto xmp = build_jpeg_xmp(record, carried, kMaxXmpApp1Packet);
  if (!xmp) return std::move(xmp).error();
  JpegXmpSegments segments;
  if (!xmp->extension.empty()) {
    // The old packet's link to an old Extended XMP is replaced by the new
    // one's, so what the old one held moves into the new one.
    const auto link = std::ranges::find_if(carried.properties, [](const CarriedProperty& p) {
      return p.name.first == kXmpNoteNamespace && p.name.second == "HasExtendedXMP";
    });
    if (link != carried.properties.end()) {
      const std::string guid(trim_white_space(link->value));
      if (auto old = assemble_extended_xmp(parts, guid)) {
        packets.push_back({*old, true});
        carried = carry_xmp(packets, written, alternatives);
        xmp = build_jpeg_xmp(record, carried, kMaxXmpApp1Packet);
        if (!xmp) return std::move(xmp).error();
        segments.replaced_guid = guid;
      }
    }
  }
  auto standard = build_xmp_app1(as_bytes(xmp->standard));
  if (!standard) return std::move(standard).error();
  segments.standard = std::move(*standard);
  if (!xmp->extension.empty()) {
    auto extension = build_extended_xmp_app1s(xmp->guid, xmp->extension);
    if (!extension) return std::move(extension).error();
    segments.extension = std::move(*extension);
  }
  return segments;
}

// Adds to `into` (by tag) the entries of `other`, an Exif block the file
// holds beside `base` (the reader's), that a rebuild of `base` takes over as
// stored: the named tags that neither `base` nor `changes` holds, but the
// maker note, whose offsets count from its own block. Named tags hold no
// offsets, so their bytes read the same in another block.
void take_entries_of_other_block(const ExifBlock& other, const ExifBlock& base, const TextMap& changes,
                                 std::map<std::uint16_t, ExifEntry>& into) {
  for (const auto& [name, entry] : other.stored) {
    if (base.map.contains(name) || changes.contains(name) || entry.tag == kMakerNoteTag ||
        exif_tag_name(entry.tag) == "Unknown")
      continue;
    into.insert_or_assign(entry.tag, convert_order(entry, other.order, base.order));
  }
}

// The Exif segment that replaces every Exif APP1 segment of a JPEG, and the
// segment whose block it was rebuilt from.
struct RebuiltExif {
  Bytes segment;
  std::size_t from_item = 0;
};

// `exif_items`: the Exif APP1 segments among `items`, in file order. The
// block the reader takes (the last that parses) is rebuilt with `changes`
// and with what the others hold besides it, so that every reader finds the
// new values in the one block left. Nothing when the segments stay as they
// are: the write changes no Exif value and gives back no space, or no block
// parses (which fails a write that changes one).
MetaResult<std::optional<RebuiltExif>> rebuild_exif_segments(std::span<const std::uint8_t> bytes,
                                                             std::span<const JpegItem> items,
                                                             std::span<const std::size_t> exif_items,
                                                             const TextMap& changes,
                                                             const OwnCommentTest& own_comment) {
  using Result = std::optional<RebuiltExif>;
  if (exif_items.empty() || (changes.empty() && !own_comment)) return Result();
  auto block_of = [&](std::size_t item) {
    return bytes.subspan(items[item].payload_offset + EXIF_APP1_IDENTIFIER.size(),
                         items[item].payload_size - EXIF_APP1_IDENTIFIER.size());
  };
  std::vector<MetaResult<ExifBlock>> parsed;
  for (std::size_t item : exif_items) parsed.push_back(parse_tiff_exif(block_of(item)));
  const auto base = std::find_if(parsed.rbegin(), parsed.rend(), [](const auto& p) { return p.ok(); });
  if (base == parsed.rend()) {
    if (changes.empty()) return Result();
    return std::move(parsed.front()).error();
  }
  std::map<std::uint16_t, ExifEntry> taken;
  for (const auto& other : parsed) {
    if (other.ok() && &other != &*base) take_entries_of_other_block(*other, **base, changes, taken);
  }
  std::vector<ExifEntry> added;
  for (auto& [tag, entry] : taken) added.push_back(std::move(entry));
  const std::size_t from_item = exif_items[static_cast<std::size_t>(parsed.rend() - base) - 1];
  auto block = rebuild_exif(block_of(from_item), **base, changes, own_comment, added);
  if (!block) return std::move(block).error();
  auto segment = build_exif_app1(*block);
  if (!segment) return std::move(segment).error();
  return Result(RebuiltExif{std::move(*segment), from_item});
}

// The JPEG rewritten from the bytes its read kept: everything from SOS on
// (or from a segment the walk cannot pass) is copied unchanged, in memory as
// far as read and from the file beyond that.
// `written`: the XMP properties the caller sets; `changes`: the Exif values
// the write sets (exif_changes); `iim`: what it sets in an old IIM block.
MetaResult<Rewrite> rewrite_jpeg(const JpegHead& head, const ImageMetadata& record,
                                 const std::set<std::pair<std::string, std::string>>& written,
                                 const TextMap& changes, const OwnCommentTest& own_comment,
                                 const IimTexts& iim) {
  const Bytes& bytes = head.bytes;
  if (bytes.size() < 2) return MetaError::unexpected_eof();
  Rewrite rewrite;
  if (!head.whole_file) rewrite.tail_from = bytes.size();

  // Items before SOS, walked once; the output is assembled afterwards.
  std::vector<JpegItem> items;
  std::vector<std::size_t> exif_items;
  // Every old standard packet is carried from, the reader's (the last) first,
  // so that its properties win over those of earlier ones.
  std::vector<OldXmpPacket> packets;
  std::vector<ExtendedXmpPart> parts;
  for (JpegSegmentCursor cursor(bytes, 2);;) {
    JpegItem item = cursor.next();
    if (item.kind == JpegItem::Kind::End) break;
    const auto payload = std::span(bytes).subspan(item.payload_offset, item.payload_size);
    if (item.kind == JpegItem::Kind::Segment && item.code == kMarkerApp1) {
      if (is_exif_app1_payload(payload)) exif_items.push_back(items.size());
      if (is_xmp_app1_payload(payload)) {
        const auto packet = payload.subspan(XMP_APP1_IDENTIFIER.size());
        packets.insert(packets.begin(), OldXmpPacket{as_text(packet), false});
      }
      if (auto part = extended_xmp_part(payload)) parts.push_back(*part);
    }
    items.push_back(item);
  }
  auto xmp_segments = jpeg_xmp_segments(record, std::move(packets), parts, written);
  if (!xmp_segments) return std::move(xmp_segments).error();
  // Rebuilt also without changes where the caller's earlier comments may
  // have left space to give back.
  auto rebuilt = rebuild_exif_segments(bytes, items, exif_items, changes, own_comment);
  if (!rebuilt) return std::move(rebuilt).error();
  // An old IIM block takes the new words, so that its readers agree.
  auto iim_segment = agree_jpeg_iim(bytes, items, iim);
  if (!iim_segment) return std::move(iim_segment).error();

  Bytes& out = rewrite.head;
  out.reserve(bytes.size() + kOutputSlack);
  out.insert(out.end(), bytes.begin(), bytes.begin() + 2);
  // Where the old bytes went, and where the Exif blocks stand: some maker
  // notes count offsets from the file's start.
  std::vector<MovedBytes> moved{{0, 2, 0}};
  std::vector<std::pair<std::size_t, std::size_t>> exif_blocks;  // at, size in `out`
  const TextMap fresh = exif_items.empty() ? new_block_values(record, changes) : TextMap{};
  if (!fresh.empty()) {
    auto block = build_tiff_exif(fresh, ExifByteOrder::Big);
    if (!block) return std::move(block).error();
    auto segment = build_exif_app1(*block);
    if (!segment) return std::move(segment).error();
    append(out, *segment);
  }
  // The new XMP goes behind the file's (first) Exif segment, so that nothing
  // in front of the Exif block moves, or else right behind SOI and a new
  // Exif segment.
  auto append_xmp = [&] {
    append(out, xmp_segments->standard);
    for (const Bytes& segment : xmp_segments->extension) append(out, segment);
  };
  if (exif_items.empty()) append_xmp();

  for (std::size_t index = 0; index < items.size(); ++index) {
    const JpegItem& item = items[index];
    switch (item.kind) {
      case JpegItem::Kind::Standalone:
        moved.push_back({item.position, item.position + 2, out.size()});
        out.push_back(0xFF);
        out.push_back(item.code);
        break;
      case JpegItem::Kind::StartOfScan:
      case JpegItem::Kind::BadLength:
      case JpegItem::Kind::Truncated:
        // Entropy-coded data and everything after it, unchanged; likewise
        // from a segment the walk cannot pass, rather than lose the image
        // data behind it.
        moved.push_back({item.position, UINT64_MAX, out.size()});
        out.insert(out.end(), bytes.begin() + item.position, bytes.end());
        break;
      case JpegItem::Kind::Segment: {
        if (*iim_segment && index == (*iim_segment)->item) {
          append(out, (*iim_segment)->segment);
          break;
        }
        auto payload = std::span(bytes).subspan(item.payload_offset, item.payload_size);
        if (item.code == kMarkerApp1 && is_xmp_app1_payload(payload)) break;
        if (auto part = item.code == kMarkerApp1 ? extended_xmp_part(payload) : std::nullopt;
            part && part->guid == xmp_segments->replaced_guid)
          break;
        const bool exif = item.code == kMarkerApp1 && is_exif_app1_payload(payload);
        if (exif && *rebuilt) {
          // One segment stands for them all, where the first stood.
          if (index != exif_items.front()) break;
          const JpegItem& source = items[(*rebuilt)->from_item];
          const std::size_t block_at = out.size() + 4 + EXIF_APP1_IDENTIFIER.size();
          moved.push_back({source.payload_offset + EXIF_APP1_IDENTIFIER.size(),
                           source.payload_offset + source.payload_size, block_at, true});
          append(out, (*rebuilt)->segment);
          exif_blocks.emplace_back(block_at, out.size() - block_at);
          append_xmp();
          break;
        }
        moved.push_back({item.position, item.payload_offset + item.payload_size, out.size()});
        out.push_back(0xFF);
        out.push_back(item.code);
        out.insert(out.end(), bytes.begin() + item.payload_offset - 2,
                   bytes.begin() + item.payload_offset + item.payload_size);
        if (exif) {
          const std::size_t block_at = out.size() - item.payload_size + EXIF_APP1_IDENTIFIER.size();
          exif_blocks.emplace_back(block_at, out.size() - block_at);
          if (index == exif_items.front()) append_xmp();
        }
        break;
      }
      case JpegItem::Kind::End:
        break;
    }
  }
  for (const auto& [at, size] : exif_blocks) follow_file_offset_pointer(out, at, size, bytes, moved);
  return rewrite;
}

// Text chunks the new XMP chunk stands in for: the iTXt keyword lists and
// any old XMP packet, whichever text chunk holds it (the reader lets the last
// packet win, so an old one left behind would undo the write).
bool replaces_with_xmp(const PngChunk& chunk) {
  if (!chunk.is("iTXt") && !chunk.is("tEXt") && !chunk.is("zTXt")) return false;
  auto keyword = png_text_keyword(chunk);
  if (!keyword) return false;
  if (*keyword == kPngXmpKeyword) return true;
  return chunk.is("iTXt") && (*keyword == "Subject" || *keyword == "Keywords" || *keyword == "dc:subject");
}

// The byte order of an eXIf block the reader refuses, where its first bytes
// still tell it (a block cut short, or one behind an APP1 "Exif" prefix);
// big-endian otherwise.
ExifByteOrder order_of_unread_block(std::span<const std::uint8_t> block) {
  if (block.size() >= EXIF_APP1_IDENTIFIER.size() &&
      std::equal(EXIF_APP1_IDENTIFIER.begin(), EXIF_APP1_IDENTIFIER.end(), block.begin()))
    block = block.subspan(EXIF_APP1_IDENTIFIER.size());
  if (block.size() >= 2 && block[0] == 'I' && block[1] == 'I') return ExifByteOrder::Little;
  return ExifByteOrder::Big;
}

// Whether the PNG `bytes`, read as the import reads it, presents the packet
// and the eXIf block that the write put in: a chunk beyond the reader's
// limits (text per chunk and per file, the eXIf size) would be passed over,
// and a write that lost its values must fail before it replaces the file.
MetaError unread_metadata_error() {
  return MetaError::with_text(MetaErrorKind::TooLarge, "the new metadata exceeds what the reader takes");
}

// `packet_read_as`: the new packet as the reader decodes it.
MetaResult<void> check_png_reads_back(std::span<const std::uint8_t> bytes, std::string_view packet_read_as,
                                      std::size_t exif_length) {
  const MetaError unread = unread_metadata_error();
  if (exif_length > kMaxPngExifLength) return unread;
  auto packet_read = read_png_packet(bytes);
  if (!packet_read) return std::move(packet_read).error();
  if (packet_read->view() != packet_read_as) return unread;
  return {};
}

// Whether a packet plainly cannot be read back from a PNG: its text chunk
// alone is beyond the reader's limits for one text chunk and for a file's.
// Refused before the new file is built; the read-back stays the final word.
bool png_packet_beyond_reader(const std::string& packet) {
  const std::size_t data_length = xmp_itxt_chunk_size(packet) - 12;
  return data_length > std::min(kMaxInflatedSize, kMaxInflatedPerFile);
}

// The bytes that the changed Exif values may add to the file: their texts
// and an entry each (the block's fixed parts fit in the output's slack).
std::size_t exif_changes_size(const TextMap& changes) {
  std::size_t size = 0;
  for (const auto& [name, text] : changes) size += text.size() + 16;
  return size;
}

// The old packets a PNG's new one carries from: the reader's first, so that
// it wins a property that others hold too, then those of raw profiles, the
// later first.
std::vector<OldXmpPacket> png_old_packets(std::string_view reader_packet, const PngRawProfiles& raw) {
  std::vector<OldXmpPacket> packets;
  if (!reader_packet.empty()) packets.push_back({reader_packet, false});
  for (auto packet = raw.xmp_packets.rbegin(); packet != raw.xmp_packets.rend(); ++packet)
    packets.push_back({*packet, false});
  return packets;
}

// `changes`: the Exif values the write sets (exif_changes). The reader merges
// every eXIf chunk it can read, a later one winning, so the changes go into
// the last one that it reads and parses, wherever it stands; the others are
// copied. Without such a chunk, the last one within the reader's size limit
// is replaced by a new block; a file without one gets a new eXIf chunk in
// front of its first IDAT, built from its raw-profile Exif block where it
// has one (whose chunk goes). The raw-profile XMP packets are old packets
// like any other: their chunks give way to the new one.
MetaResult<Bytes> rewrite_png(const std::string& path, const ImageMetadata& record, std::string packet,
                              TextMap changes, const PngRawProfiles& raw, const OwnCommentTest& own_comment) {
  auto reader = FileReader::open(path);
  if (!reader) return std::move(reader).error();
  std::array<std::uint8_t, 8> signature{};
  if (auto read = read_exact(*reader, signature); !read) return std::move(read).error();
  if (signature != PNG_SIGNATURE)
    return MetaError::with_text(MetaErrorKind::InvalidPng, "Invalid PNG signature");
  auto size = reader->size();
  if (!size) return std::move(size).error();

  Bytes out;
  // Room for the new packet and the changed Exif values besides the old
  // file, so that long values do not make the buffer grow (and be copied)
  // once more.
  out.reserve(*size + xmp_itxt_chunk_size(packet) + exif_changes_size(changes) + kOutputSlack);
  append(out, signature);
  bool xmp_written = false;
  bool seen_image_data = false;
  // Where a new eXIf chunk would go: behind the XMP chunk, in front of the
  // first IDAT.
  std::optional<std::size_t> exif_insert_at;
  // An old eXIf chunk: where it stands in `out`, its length there, its block
  // and, when it parses, what the reader makes of it.
  struct OldExif {
    std::size_t at = 0;
    std::size_t length = 0;
    Bytes block;
    std::optional<ExifBlock> parsed;
  };
  std::optional<OldExif> target_exif;
  // The size of the eXIf chunk placed, for the reader's limit.
  std::size_t placed_exif_length = 0;

  // The packet goes into `out` once; what the read-back must find is then
  // taken from there, so that the packet is not held twice. Where it is not
  // valid UTF-8, the reader's decoded form of it is kept instead.
  std::size_t packet_at = 0;  // where its text stands in `out`
  const std::size_t packet_size = packet.size();
  std::optional<std::string> packet_lossy;
  auto write_packet = [&]() {
    if (!is_valid_utf8(packet)) packet_lossy = utf8_lossy(packet);
    write_xmp_itxt_chunk(out, packet);
    packet_at = out.size() - 4 - packet_size;
    std::string().swap(packet);
  };
  // The eXIf chunk placed in front of the packet's chunk (`at` < packet_at)
  // moves it by the chunk's change in size.
  auto moved_by_exif = [&](std::size_t at, std::size_t old_length, std::size_t new_length) {
    if (xmp_written && at < packet_at) packet_at = packet_at + new_length - old_length;
  };

  // The eXIf chunk the file gets, written over the target or inserted in
  // front of the image data.
  auto place_exif = [&]() -> MetaResult<void> {
    MetaResult<Bytes> block = Bytes{};
    if (target_exif) {
      // An old block that does not parse is replaced by a new one of the
      // values this write sets; one that parses is rebuilt in place (also
      // without changes, where the caller's earlier comments may have left
      // space to give back).
      if (target_exif->parsed && (!changes.empty() || own_comment)) {
        block = rebuild_exif(target_exif->block, *target_exif->parsed, std::move(changes), own_comment);
      } else if (changes.empty()) {
        return {};
      } else {
        block = build_tiff_exif(new_block_values(record, std::move(changes)),
                                order_of_unread_block(target_exif->block));
      }
    } else if (raw.exif) {
      block = rebuild_exif(raw.exif->block, raw.exif->parsed, std::move(changes), own_comment);
    } else if (exif_insert_at) {
      if (const TextMap fresh = new_block_values(record, std::move(changes)); !fresh.empty())
        block = build_tiff_exif(fresh, ExifByteOrder::Big);
    }
    if (!block) return std::move(block).error();
    // A block the reader would pass over fails the read-back check anyway:
    // refused here, before the file's bytes are moved for it.
    if (block->size() > kMaxPngExifLength) return unread_metadata_error();
    placed_exif_length = block->size();
    Bytes chunk;
    if (!block->empty()) {
      // The block moves into its chunk rather than being copied.
      PngChunk exif_chunk;
      exif_chunk.chunk_type = {'e', 'X', 'I', 'f'};
      exif_chunk.data = std::move(*block);
      chunk.reserve(exif_chunk.data.size() + 12);  // length, type, data, CRC: no regrowth
      write_png_chunk(chunk, exif_chunk);
    }
    if (target_exif) {
      // Over the old chunk, moving what follows it (the image data) once.
      const std::size_t kept = std::min(chunk.size(), target_exif->length);
      std::copy_n(chunk.begin(), kept, out.begin() + static_cast<std::ptrdiff_t>(target_exif->at));
      if (chunk.size() > kept) {
        out.reserve(out.size() + chunk.size() - kept);  // exactly, not by doubling
        const auto rest = out.begin() + static_cast<std::ptrdiff_t>(target_exif->at + kept);
        out.insert(rest, chunk.begin() + static_cast<std::ptrdiff_t>(kept), chunk.end());
      } else {
        const auto end = out.begin() + static_cast<std::ptrdiff_t>(target_exif->at + kept);
        out.erase(end, end + static_cast<std::ptrdiff_t>(target_exif->length - kept));
      }
      moved_by_exif(target_exif->at, target_exif->length, chunk.size());
    } else if (exif_insert_at) {
      out.reserve(out.size() + chunk.size());
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*exif_insert_at), chunk.begin(), chunk.end());
      moved_by_exif(*exif_insert_at, 0, chunk.size());
    }
    return {};
  };

  // Once the chunks end: at IEND, or right behind a complete chunk of a file
  // without IEND (where nothing is added at the end).
  auto finish = [&]() -> MetaResult<Bytes> {
    // IEND before any image data, or no image data at all: there is no place
    // for the new metadata that readers look at.
    if (!seen_image_data) return MetaError::unexpected_eof();
    if (auto placed = place_exif(); !placed) return std::move(placed).error();
    const std::string_view packet_read_as =
        packet_lossy ? std::string_view(*packet_lossy)
                     : std::string_view(reinterpret_cast<const char*>(out.data()) + packet_at, packet_size);
    if (auto readable = check_png_reads_back(out, packet_read_as, placed_exif_length); !readable)
      return std::move(readable).error();
    return std::move(out);
  };

  for (std::size_t index = 0;; ++index) {
    auto next = read_png_chunk(*reader);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return finish();
    const PngChunk& chunk = **next;
    if (raw.exif && raw.exif->chunk == index) {
      // Its block comes back as the new eXIf chunk.
    } else if (replaces_with_xmp(chunk) || raw.xmp_chunks.contains(index)) {
      // The packet goes in once; a later old one is dropped, so that no text
      // chunk stands behind the image data (where readers may ignore it).
      if (!xmp_written) write_packet();
      xmp_written = true;
    } else if (chunk.is("eXIf")) {
      const std::size_t at = out.size();
      write_png_chunk(out, chunk);
      // A chunk the reader passes over (too large) is no target; one that
      // does not parse is one only while no later or earlier one parses.
      if (chunk.data.size() <= kMaxPngExifLength) {
        auto parsed = parse_tiff_exif(chunk.data);
        if (parsed || !target_exif || !target_exif->parsed) {
          target_exif = OldExif{at, out.size() - at, chunk.data, std::nullopt};
          if (parsed) target_exif->parsed = std::move(parsed).value();
        }
      }
    } else if (chunk.is("IDAT")) {
      if (!seen_image_data) {
        if (!xmp_written) write_packet();
        exif_insert_at = out.size();
      }
      write_png_chunk(out, chunk);
      xmp_written = true;
      seen_image_data = true;
    } else if (chunk.is("IEND")) {
      auto finished = finish();
      if (!finished) return finished;
      write_png_chunk(*finished, chunk);
      return finished;
    } else {
      write_png_chunk(out, chunk);
    }
  }
}

// The file a write of `path` replaces: `path` itself, or the file its
// symbolic links lead to.
MetaResult<std::string> written_file_path(const std::string& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) return MetaError::from_errno(errno);
  if (!S_ISLNK(link_info.st_mode)) return path;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return MetaError::from_errno(errno);
  return std::string(resolved.get());
}

// An image that a write may replace, found before its lock is taken.
struct WriteSubject {
  std::string path;
  std::string path_text;
  // The file replaced: `path`, or where its links lead.
  std::string target;
};

// The checks of a write that need no lock: the image opens, and it may be
// written.
MetaResult<WriteSubject> check_write_subject(std::string_view path_view) {
  WriteSubject subject{std::string(path_view), utf8_lossy(path_view), {}};
  struct stat info {};
  {
    auto probe = FileReader::open(subject.path);
    if (!probe) return map_open_error(probe.error().io_error(), subject.path_text);
    if (::stat(subject.path.c_str(), &info) != 0) return MetaError::from_errno(errno);
  }
  // Through a symbolic link the link's target is rewritten, beside itself,
  // and the link stays a link.
  auto target = written_file_path(subject.path);
  if (!target) return std::move(target).error();
  subject.target = std::move(*target);
  // A rename would replace a read-only image as easily as any other: refuse.
  if ((info.st_mode & 0222) == 0 || (::access(subject.target.c_str(), W_OK) != 0 && errno == EACCES)) {
    return MetaError::with_text(MetaErrorKind::PermissionDenied, subject.path_text);
  }
  return subject;
}

MetaResult<WriteLock> write_locked(const WriteSubject& subject, ImageMetadata&& record, WriteLock lock,
                                   const OwnCommentTest& own_comment) {
  const std::string& path = subject.path;
  const std::string& path_text = subject.path_text;
  const std::string& target = subject.target;
  const std::string temp_path = temp_path_for(target);

  // Opened again under the lock: a writer that held it may have renamed a new
  // version over the image meanwhile, or the hash rename moved it away.
  auto reader = FileReader::open(target);
  if (!reader) return map_open_error(reader.error().io_error(), path_text);
  struct stat read_info {};
  if (::fstat(reader->fd(), &read_info) != 0) return MetaError::from_errno(errno);
  const FileIdentity read{read_info.st_dev, read_info.st_ino};
  JpegHead head;
  std::string old_packet;
  PngRawProfiles raw_profiles;
  auto old = read_opened_image(*reader, path, path_text, &head, &old_packet, &raw_profiles);
  if (!old) return std::move(old).error();
  TextMap changes = exif_changes(*old, record);
  // The old packet's properties that the caller does not set keep their old
  // form (co-authors, other languages, old prefixes); the packet writes only
  // what the caller sets and what the old packet cannot give back.
  const auto set_by_caller = xmp_written_properties(record);
  const IimTexts iim = iim_texts_of(record);
  const ImageMetadata merged = merge(std::move(*old), std::move(record));

  auto format = format_from_extension(path);
  if (!format) return std::move(format).error();
  if (*format == ImageFormat::Png) {
    const CarriedXmp carried = carry_xmp(png_old_packets(old_packet, raw_profiles), set_by_caller,
                                         xmp_written_alternatives(set_by_caller));
    std::string packet = build_xmp_packet(merged, carried);
    if (png_packet_beyond_reader(packet)) return unread_metadata_error();
    auto bytes =
        rewrite_png(target, merged, std::move(packet), std::move(changes), raw_profiles, own_comment);
    if (!bytes) return std::move(bytes).error();
    auto replaced =
        replace_file(target, temp_path, *bytes, read_info.st_mode, read_info.st_uid, read_info.st_gid, read);
    if (!replaced) return std::move(replaced).error();
    return lock;
  }
  auto rewrite = rewrite_jpeg(head, merged, set_by_caller, changes, own_comment, iim);
  if (!rewrite) return std::move(rewrite).error();
  std::optional<FileTail> tail;
  if (rewrite->tail_from) tail = FileTail{reader->fd(), *rewrite->tail_from};
  auto replaced = replace_file(target, temp_path, rewrite->head, read_info.st_mode, read_info.st_uid,
                               read_info.st_gid, read, tail);
  if (!replaced) return std::move(replaced).error();
  return lock;
}

}  // namespace

MetaResult<void> write_metadata(std::string_view path, const ImageMetadata& record) {
  auto held = write_metadata_and_hold(path, record);
  if (!held) return std::move(held).error();
  return {};
}

MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, const ImageMetadata& record) {
  return write_metadata_and_hold(path, ImageMetadata(record));
}

MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, ImageMetadata&& record) {
  auto subject = check_write_subject(path);
  if (!subject) return std::move(subject).error();
  // Held from the read to the rename, against writers of this image (or of
  // its sibling of the same stem) in every process, and the hash rename.
  auto lock = WriteLock::acquire(subject->target);
  if (!lock) return std::move(lock).error();
  return write_locked(*subject, std::move(record), std::move(lock).value(), OwnCommentTest{});
}

MetaResult<std::optional<WriteLock>> try_lock_for_write(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return MetaError::from_errno(EINVAL);
  auto target = written_file_path(std::string(path));
  if (!target) return std::move(target).error();
  return WriteLock::try_acquire(*target);
}

MetaResult<WriteLockWaiter> join_line_for_write(std::string_view path,
                                                std::chrono::system_clock::time_point since,
                                                std::function<void()> wake) {
  if (path.find('\0') != std::string_view::npos) return MetaError::from_errno(EINVAL);
  auto target = written_file_path(std::string(path));
  if (!target) return std::move(target).error();
  return WriteLockWaiter::join(*target, since, std::move(wake));
}

MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, ImageMetadata&& record, WriteLock lock,
                                              const OwnCommentTest& own_comment) {
  auto subject = check_write_subject(path);
  if (!subject) return std::move(subject).error();
  // The links may lead elsewhere now than when the lock was taken.
  if (lock.temp_path() != temp_path_for(subject->target)) {
    auto other = WriteLock::try_acquire(subject->target);
    if (!other) return std::move(other).error();
    if (!*other) return MetaError::with_text(MetaErrorKind::Locked, subject->path_text);
    lock = std::move(**other);
  }
  return write_locked(*subject, std::move(record), std::move(lock), own_comment);
}

}  // namespace velunari
