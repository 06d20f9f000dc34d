// read_metadata: one JPEG or PNG file into a new ImageMetadata.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image_read.h"
#include "velunari/exif.h"
#include "velunari/format.h"
#include "velunari/jpeg.h"
#include "velunari/metadata_io.h"
#include "velunari/png.h"
#include "velunari/text.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

// XMP properties whose values also go into the iptc map.
constexpr std::string_view kIptcCopyKeys[] = {"City",    "Title",     "Byline",     "Rights",
                                              "Credit",  "Source",    "Caption",    "Creator",
                                              "Country", "Copyright", "Description"};

// Most files have their metadata segments in the first few KiB; the first
// read takes this much and later ones grow fourfold while the walk needs more.
constexpr std::size_t kJpegFirstRead = 16 * 1024;

void copy_iptc_fields(const TextMap& xmp, ImageMetadata& record) {
  for (std::string_view key : kIptcCopyKeys) {
    if (const std::string* value = find_text(xmp, key))
      record.iptc.insert_or_assign(std::string(key), *value);
  }
}

void apply_xmp_packet(std::string_view packet, ImageMetadata& record) {
  XmpContent content = parse_xmp(packet);
  record.xmp = std::move(content.properties);
  record.keywords = std::move(content.keywords);
  copy_iptc_fields(record.xmp, record);
}

void apply_png_text(PngText&& text, ImageMetadata& record, std::string* xmp_packet) {
  if (text.keyword == "Subject" || text.keyword == "Keywords" || text.keyword == "dc:subject") {
    if (record.keywords.empty()) record.keywords = split_keyword_list(text.text);
  } else if (text.keyword == kPngXmpKeyword) {
    apply_xmp_packet(text.text, record);
    if (xmp_packet) *xmp_packet = std::move(text.text);
  }
}

std::uint32_t big_endian_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes the text of chunk `index` into `profiles` when it is a raw profile
// that decodes.
void take_raw_profile(const PngText& text, std::size_t index, PngRawProfiles& profiles) {
  const bool xmp = text.keyword == kPngRawXmpKeyword;
  if (!xmp && text.keyword != kPngRawExifKeyword) return;
  auto bytes = decode_png_raw_profile(text.text);
  if (!bytes) return;
  if (xmp) {
    profiles.xmp_packets.emplace_back(as_text(*bytes));
    profiles.xmp_chunks.insert(index);
    return;
  }
  if (bytes->size() >= EXIF_APP1_IDENTIFIER.size() &&
      std::equal(EXIF_APP1_IDENTIFIER.begin(), EXIF_APP1_IDENTIFIER.end(), bytes->begin()))
    bytes->erase(bytes->begin(), bytes->begin() + EXIF_APP1_IDENTIFIER.size());
  auto parsed = parse_tiff_exif(*bytes);
  if (!parsed) return;
  profiles.exif = PngRawProfiles::Exif{index, std::move(*bytes), std::move(parsed).value()};
}

// The chunks behind the signature `signature` (the file's first 8 bytes).
// `packet_only`: only the XMP packet that the read takes is wanted, and goes
// there; the record stays empty. `raw_profiles`: as read_opened_image.
MetaResult<ImageMetadata> read_png(ByteReader& reader, std::span<const std::uint8_t, 8> signature,
                                   std::string* xmp_packet, PngPacket* packet_only = nullptr,
                                   PngRawProfiles* raw_profiles = nullptr) {
  if (!std::equal(signature.begin(), signature.end(), PNG_SIGNATURE.begin()))
    return MetaError::with_text(MetaErrorKind::InvalidPng, "Invalid PNG signature");

  ImageMetadata record;
  // Inflated text, and text chunks loaded, per file; each text chunk is
  // loaded only within both limits and otherwise skipped like one that does
  // not inflate.
  std::size_t inflate_allowance = kMaxInflatedPerFile;
  std::size_t text_allowance = kMaxInflatedPerFile;
  bool has_exif_chunk = false;
  for (std::size_t index = 0;; ++index) {
    auto header = read_png_chunk_header(reader);
    if (!header) return std::move(header).error();
    if (!header->has_value()) break;
    const PngChunkHeader& h = **header;
    if (h.type() == "IEND") break;
    has_exif_chunk = has_exif_chunk || h.type() == "eXIf";
    const bool text = h.type() == "tEXt" || h.type() == "zTXt" || h.type() == "iTXt";
    if (h.type() == "IHDR") {
      // Only the width and the height are read.
      std::array<std::uint8_t, 8> size{};
      const std::uint32_t have = std::min<std::uint32_t>(h.length, size.size());
      if (auto r = read_exact(reader, std::span(size).first(have)); !r) return std::move(r).error();
      if (have == size.size()) {
        record.exif.insert_or_assign("ImageWidth", std::to_string(big_endian_u32(size.data())));
        record.exif.insert_or_assign("ImageHeight", std::to_string(big_endian_u32(size.data() + 4)));
      }
      PngChunkHeader rest = h;
      rest.length -= have;
      if (auto skipped = skip_png_chunk_body(reader, rest); !skipped) return std::move(skipped).error();
      continue;
    }
    const bool used = (h.type() == "eXIf" && h.length <= kMaxPngExifLength) ||
                      (text && h.length <= std::min(kMaxInflatedSize, text_allowance));
    if (!used) {
      // Image data and every chunk not read here are passed with a seek.
      if (auto skipped = skip_png_chunk_body(reader, h); !skipped) return std::move(skipped).error();
      continue;
    }
    if (text) text_allowance -= h.length;
    auto chunk = read_png_chunk_body(reader, h);
    if (!chunk) return std::move(chunk).error();
    if (chunk->is("eXIf")) {
      if (packet_only) continue;
      if (auto block = parse_tiff_exif(chunk->data)) {
        for (auto& [name, text] : block->map) record.exif.insert_or_assign(name, std::move(text));
      }
    } else if (chunk->is("tEXt") || chunk->is("zTXt") || chunk->is("iTXt")) {
      if (packet_only && png_plain_xmp_text(*chunk)) {
        // Its text is the chunk's own bytes: kept as they are, not decoded
        // into a copy.
        packet_only->text.clear();
        packet_only->chunk = std::move(*chunk);
        continue;
      }
      auto text = decode_png_text(*chunk, &inflate_allowance);
      // The chunk's bytes go before its text is read, so that a long packet
      // is not held three times.
      std::vector<std::uint8_t>().swap(chunk->data);
      if (!text) continue;
      if (raw_profiles && !chunk->is("iTXt")) take_raw_profile(*text, index, *raw_profiles);
      if (!packet_only) {
        apply_png_text(std::move(*text), record, xmp_packet);
      } else if (text->keyword == kPngXmpKeyword) {
        packet_only->text = std::move(text->text);
        packet_only->chunk.reset();
      }
    }
  }
  // Beside an eXIf chunk a raw profile is not the file's Exif block.
  if (raw_profiles && has_exif_chunk) raw_profiles->exif.reset();
  return record;
}

// Whether the segment walk over `bytes` (behind SOI) ends the same way as a
// walk over the whole file: at SOS or at a bad length. A walk that runs out
// of bytes may only have run out of the part read so far.
bool walk_is_conclusive(std::span<const std::uint8_t> after_soi) {
  JpegSegmentCursor cursor(after_soi, 0);
  while (true) {
    JpegItem item = cursor.next();
    switch (item.kind) {
      case JpegItem::Kind::StartOfScan:
      case JpegItem::Kind::BadLength:
        return true;
      case JpegItem::Kind::Truncated:
      case JpegItem::Kind::End:
        return false;
      default:
        break;
    }
  }
}

// Appends up to `want` bytes of the reader to `bytes`; answers whether the
// file ended first.
// The bytes land in a scratch block first: growing `bytes` by `want` would
// zero them all before the read.
MetaResult<bool> read_more(FileReader& reader, std::vector<std::uint8_t>& bytes, std::size_t want) {
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[want]);
  auto got = read_up_to(reader, std::span(scratch.get(), want));
  if (!got) return std::move(got).error();
  bytes.insert(bytes.end(), scratch.get(), scratch.get() + *got);
  return *got < want;
}

MetaResult<void> read_rest(FileReader& reader, JpegHead& head) {
  while (!head.whole_file) {
    auto ended = read_more(reader, head.bytes, std::max<std::size_t>(head.bytes.size(), kJpegFirstRead));
    if (!ended) return std::move(ended).error();
    head.whole_file = *ended;
  }
  return {};
}

// The record of the JPEG whose first bytes are `bytes` (behind SOI), all of
// the file when `whole_file`. Sets `needs_more` instead of a pixel size when
// the frame-size pass ran out of the bytes given.
MetaResult<ImageMetadata> jpeg_record(std::span<const std::uint8_t> bytes, bool whole_file, bool& needs_more,
                                      std::string* xmp_packet = nullptr) {
  needs_more = false;
  auto segments = walk_jpeg_segments(bytes.subspan(2));
  if (!segments) return std::move(segments).error();

  ImageMetadata record;
  if (segments->exif_block) {
    if (auto block = parse_tiff_exif(*segments->exif_block)) {
      record.exif = std::move(block->map);
      const std::string* x = find_text(record.exif, "PixelXDimension");
      const std::string* y = find_text(record.exif, "PixelYDimension");
      if (x && y) {
        std::string width = *x, height = *y;
        record.exif.insert_or_assign("ImageWidth", std::move(width));
        record.exif.insert_or_assign("ImageHeight", std::move(height));
      }
    }
  }
  if (!record.exif.contains("ImageWidth") || !record.exif.contains("ImageHeight")) {
    // The frame-size pass depends only on the bytes it reads, so a success on
    // the head is the file's answer; a failure may be the head's end.
    MemoryReader head(bytes);
    auto frame = read_jpeg_frame_size(head);
    if (!frame && !whole_file) {
      needs_more = true;
      return record;
    }
    if (frame) {
      record.exif.insert_or_assign("ImageWidth", std::to_string(frame->width));
      record.exif.insert_or_assign("ImageHeight", std::to_string(frame->height));
    }
  }
  if (segments->xmp_packet) {
    apply_xmp_packet(as_text(*segments->xmp_packet), record);
    if (xmp_packet) *xmp_packet = as_text(*segments->xmp_packet);
  }
  return record;
}

// Reads the JPEG behind its first 8 bytes: only as far as the segment walk
// and the frame-size pass need; the scan data is never read unless a walk
// runs into the end of what was read.
MetaResult<ImageMetadata> read_jpeg(FileReader& reader, std::span<const std::uint8_t, 8> first,
                                    JpegHead& head, std::string* xmp_packet) {
  head.bytes.reserve(kJpegFirstRead);
  head.bytes.assign(first.begin(), first.end());
  head.whole_file = false;
  if (head.bytes[0] != 0xFF || head.bytes[1] != kMarkerSoi) {
    return MetaError::with_text(MetaErrorKind::InvalidJpeg, "Missing SOI marker");
  }
  auto ended = read_more(reader, head.bytes, kJpegFirstRead - first.size());
  if (!ended) return std::move(ended).error();
  head.whole_file = *ended;
  while (!head.whole_file && !walk_is_conclusive(std::span(head.bytes).subspan(2))) {
    ended = read_more(reader, head.bytes, head.bytes.size() * 3);
    if (!ended) return std::move(ended).error();
    head.whole_file = *ended;
  }

  bool needs_more = false;
  auto record = jpeg_record(head.bytes, head.whole_file, needs_more, xmp_packet);
  if (!record || !needs_more) return record;
  if (auto rest = read_rest(reader, head); !rest) return std::move(rest).error();
  return jpeg_record(head.bytes, true, needs_more, xmp_packet);
}

bool is_permission_error(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

}  // namespace

MetaResult<ImageMetadata> read_opened_image(FileReader& reader, const std::string& path,
                                            const std::string& path_text, JpegHead* head,
                                            std::string* xmp_packet, PngRawProfiles* raw_profiles) {
  std::array<std::uint8_t, 8> first{};
  auto got = read_up_to(reader, first);
  if (!got) {
    if (is_permission_error(got.error().io_error())) {
      return MetaError::with_text(MetaErrorKind::PermissionDenied, path_text);
    }
    return std::move(got).error();
  }
  if (*got < first.size()) return MetaError::with_text(MetaErrorKind::TooShort, path_text);

  auto format = format_from_extension(path);
  if (!format) return std::move(format).error();
  if (xmp_packet) xmp_packet->clear();
  if (*format == ImageFormat::Png) return read_png(reader, first, xmp_packet, nullptr, raw_profiles);
  JpegHead own;
  return read_jpeg(reader, first, head ? *head : own, xmp_packet);
}

MetaResult<ImageMetadata> read_png_bytes(std::span<const std::uint8_t> file, std::string* xmp_packet) {
  if (file.size() < PNG_SIGNATURE.size()) return MetaError::unexpected_eof();
  MemoryReader reader(file.subspan(PNG_SIGNATURE.size()));
  if (xmp_packet) xmp_packet->clear();
  return read_png(reader, file.first<8>(), xmp_packet);
}

std::string_view PngPacket::view() const {
  if (!chunk) return text;
  const auto plain = png_plain_xmp_text(*chunk);
  return {reinterpret_cast<const char*>(plain->data()), plain->size()};
}

MetaResult<PngPacket> read_png_packet(std::span<const std::uint8_t> file) {
  if (file.size() < PNG_SIGNATURE.size()) return MetaError::unexpected_eof();
  MemoryReader reader(file.subspan(PNG_SIGNATURE.size()));
  PngPacket packet;
  auto read = read_png(reader, file.first<8>(), nullptr, &packet);
  if (!read) return std::move(read).error();
  return packet;
}

MetaResult<ImageMetadata> read_jpeg_metadata(std::span<const std::uint8_t> file) {
  if (file.size() < 2) return MetaError::unexpected_eof();
  if (file[0] != 0xFF || file[1] != kMarkerSoi) {
    return MetaError::with_text(MetaErrorKind::InvalidJpeg, "Missing SOI marker");
  }
  bool needs_more = false;
  return jpeg_record(file, true, needs_more);
}

MetaResult<ImageMetadata> read_metadata(std::string_view path_view) {
  const std::string path(path_view);
  const std::string path_text = utf8_lossy(path_view);
  auto reader = FileReader::open(path);
  if (!reader) return map_open_error(reader.error().io_error(), path_text);
  return read_opened_image(*reader, path, path_text, nullptr);
}

}  // namespace velunari
