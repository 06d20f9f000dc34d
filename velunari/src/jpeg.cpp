/*
 * Walks the marker structure of a JPEG held in memory, picks the Exif and XMP payloads out of its
 * APP1 segments, and builds such segments for writing. find_next_jpeg_marker locates a marker,
 * JpegSegmentCursor turns it into an item with a bounds-checked payload, and walk_jpeg_segments
 * hands complete segments to classify_jpeg_segment until the scan starts or the bytes run out.
 * That walk starts behind SOI, whereas read_jpeg_frame_size is a separate pass over a ByteReader
 * that expects SOI first. XMP split over several segments is handled by its own functions, which
 * cut it into parts and join them again by GUID and offset.
 */
#include "velunari/jpeg.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velunari {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

MetaError invalid_jpeg(const char* message) {
  return MetaError::with_text(MetaErrorKind::InvalidJpeg, message);
}

// The length field counts its own two bytes but not the marker, so a 6-byte identifier with a
// 10-byte body gives 18, written as 00 12, in a vector of 20 bytes. Only the low 16 bits are
// written, so callers have to bound the body first.
std::vector<std::uint8_t> build_app1(std::span<const std::uint8_t> identifier,
                                     std::span<const std::uint8_t> body) {
  const std::size_t length = 2 + identifier.size() + body.size();
  std::vector<std::uint8_t> out;
  out.reserve(2 + length);
  out.push_back(0xFF);
  out.push_back(kMarkerApp1);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), identifier.begin(), identifier.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before the shift because a plain uint8_t would promote to a signed int,
  // and a top byte of 0x80 or more would reach its sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

constexpr std::size_t kGuidSize = 32;

}  // namespace

// These markers have no length field; reading one would take the following bytes for a segment
// size.
bool is_standalone_marker(std::uint8_t code) { return (code >= 0xD0 && code <= 0xD7) || code == kMarkerEoi; }

bool is_sof_marker(std::uint8_t code) {
  // The three codes left out lie in the range but are no frame headers: DHT, JPG and DAC.
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Bytes before the next 0xFF are passed over, so the search also recovers from stray data between
// segments. The position returned is that of the last 0xFF of a run: FF FF FF E1 gives position 2
// and code E1, so the code is always at position + 1. A lone 0xFF at the end counts as no marker.
std::optional<JpegMarker> find_next_jpeg_marker(std::span<const std::uint8_t> bytes, std::size_t from) {
  std::size_t p = from;
  while (p < bytes.size()) {
    const auto ff = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.end(), 0xFF);
    if (ff == bytes.end()) return std::nullopt;
    std::size_t q = static_cast<std::size_t>(ff - bytes.begin());
    while (q + 1 < bytes.size() && bytes[q + 1] == 0xFF) ++q;  // fill bytes
    if (q + 1 >= bytes.size()) return std::nullopt;
    const std::uint8_t code = bytes[q + 1];
    if (code == 0x00) {  // stuffed zero, no marker
      p = q + 2;
      continue;
    }
    return JpegMarker{q, code};
  }
  return std::nullopt;
}

std::size_t JpegItem::next() const {
  return kind == Kind::Segment ? payload_offset + payload_size : position + 2;
}

// Every outcome but a standalone marker or a complete segment sets done_, and later calls then
// return a default item. The position moves only past items that were read whole.
JpegItem JpegSegmentCursor::next() {
  JpegItem item;
  if (done_) return item;
  const auto marker = find_next_jpeg_marker(bytes_, pos_);
  if (!marker) {
    done_ = true;
    return item;
  }
  item.code = marker->code;
  item.position = marker->position;
  if (is_standalone_marker(marker->code)) {
    item.kind = JpegItem::Kind::Standalone;
    pos_ = item.next();
    return item;
  }
  done_ = true;  // unless a complete segment follows
  if (marker->code == kMarkerSos) {
    item.kind = JpegItem::Kind::StartOfScan;
    return item;
  }
  const std::size_t length_at = marker->position + 2;
  // The subtraction cannot wrap: the marker's code byte lies inside the bytes, so length_at is at
  // most their size.
  if (bytes_.size() - length_at < 2) {
    item.kind = JpegItem::Kind::Truncated;
    return item;
  }
  const std::uint16_t length = be16(bytes_.data() + length_at);
  // The length includes its own two bytes; a smaller value would make the payload size below wrap
  // around.
  if (length < 2) {
    item.kind = JpegItem::Kind::BadLength;
    return item;
  }
  item.payload_offset = length_at + 2;
  item.payload_size = length - 2u;
  if (bytes_.size() - item.payload_offset < item.payload_size) {
    item.kind = JpegItem::Kind::Truncated;
    // Cleared so that the item does not describe a payload reaching past the end of the bytes.
    item.payload_offset = item.payload_size = 0;
    return item;
  }
  item.kind = JpegItem::Kind::Segment;
  // With a marker at 0 and a length of 16, the payload is 14 bytes at offset 4 and the next search
  // starts at 18.
  pos_ = item.next();
  done_ = false;
  return item;
}

bool is_xmp_app1_payload(std::span<const std::uint8_t> payload) {
  return starts_with(payload, XMP_APP1_IDENTIFIER);
}

bool is_exif_app1_payload(std::span<const std::uint8_t> payload) {
  return starts_with(payload, EXIF_APP1_IDENTIFIER);
}

// Payloads are stored without their identifier. When several segments of one kind occur, the last
// one replaces the earlier ones.
void classify_jpeg_segment(std::uint8_t code, std::span<const std::uint8_t> payload,
                           JpegMetadataSegments& found) {
  if (code != kMarkerApp1) return;
  if (is_xmp_app1_payload(payload)) {
    const auto packet = payload.subspan(XMP_APP1_IDENTIFIER.size());
    found.xmp_packet.emplace(packet.begin(), packet.end());
  } else if (is_exif_app1_payload(payload)) {
    const auto block = payload.subspan(EXIF_APP1_IDENTIFIER.size());
    found.exif_block.emplace(block.begin(), block.end());
  }
}

MetaResult<JpegMetadataSegments> walk_jpeg_segments(std::span<const std::uint8_t> after_soi) {
  JpegMetadataSegments found;
  JpegSegmentCursor cursor(after_soi, 0);
  while (true) {
    const JpegItem item = cursor.next();
    switch (item.kind) {
      case JpegItem::Kind::Standalone:
        continue;
      case JpegItem::Kind::Segment:
        classify_jpeg_segment(item.code, after_soi.subspan(item.payload_offset, item.payload_size), found);
        continue;
      case JpegItem::Kind::BadLength:
        return invalid_jpeg("Invalid segment length");
      // A file cut short is no error here: the segments found before the cut are still returned.
      case JpegItem::Kind::StartOfScan:
      case JpegItem::Kind::Truncated:
      case JpegItem::Kind::End:
        return found;
    }
  }
}

MetaResult<JpegFrameSize> read_jpeg_frame_size(ByteReader& reader) {
  std::uint8_t soi[2];
  if (auto r = read_exact(reader, soi); !r) return std::move(r).error();
  if (soi[0] != 0xFF || soi[1] != kMarkerSoi) return invalid_jpeg("Missing SOI marker");

  // Answers false at the end of the data, which keeps that case apart from a read error.
  auto read_byte = [&reader](std::uint8_t& byte) -> MetaResult<bool> {
    auto got = reader.read_some(std::span(&byte, 1));
    if (!got) return std::move(got).error();
    return *got == 1;
  };
  auto read_u16 = [&reader](std::uint16_t& value) -> MetaResult<void> {
    std::uint8_t b[2];
    if (auto r = read_exact(reader, b); !r) return std::move(r).error();
    value = be16(b);
    return {};
  };

  while (true) {
    // Marker scan, byte by byte.
    std::uint8_t byte = 0;
    do {
      auto more = read_byte(byte);
      if (!more) return std::move(more).error();
      if (!*more) return invalid_jpeg("No SOF segment found");
    } while (byte != 0xFF);
    // Skips fill bytes up to the marker code. The data ending here is an unexpected end, since a
    // marker has begun; ending before any 0xFF only means that there was no SOF.
    do {
      auto more = read_byte(byte);
      if (!more) return std::move(more).error();
      if (!*more) return MetaError::unexpected_eof();
    } while (byte == 0xFF);
    const std::uint8_t code = byte;
    if (code == 0x00 || is_standalone_marker(code)) continue;
    if (code == kMarkerSos) return invalid_jpeg("No SOF segment found");

    std::uint16_t length = 0;
    if (auto r = read_u16(length); !r) return std::move(r).error();
    if (is_sof_marker(code)) {
      // Two length bytes and five header bytes make 7; a shorter segment cannot hold the size, and
      // the scan resumes right behind its length field.
      if (length < 7) continue;
      std::uint8_t header[5];
      if (auto r = read_exact(reader, header); !r) return std::move(r).error();
      // The header is one precision byte, then height, then width: 08 04 38 07 80 is 1080 high and
      // 1920 wide.
      return JpegFrameSize{be16(header + 3), be16(header + 1)};
    }
    // The length counts itself; 0 and 1 wrap around in 16 bits.
    const auto forward = static_cast<std::uint16_t>(length - 2);
    if (auto r = reader.skip(forward); !r) return std::move(r).error();
  }
}

MetaResult<JpegFrameSize> read_jpeg_frame_size(const std::string& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::move(reader).error();
  return read_jpeg_frame_size(*reader);
}

MetaResult<std::vector<std::uint8_t>> build_xmp_app1(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxXmpApp1Packet)
    return MetaError::with_text(MetaErrorKind::TooLarge, "XMP packet too large for a JPEG segment");
  return build_app1(XMP_APP1_IDENTIFIER, packet);
}

// Behind the identifier come 32 GUID characters, the full length, this part's offset, and the
// data. The size check covers all fixed fields before they are read. The data is a view into the
// payload, which must outlive the part.
std::optional<ExtendedXmpPart> extended_xmp_part(std::span<const std::uint8_t> payload) {
  constexpr std::size_t header = EXTENDED_XMP_APP1_IDENTIFIER.size() + kGuidSize + 8;
  if (payload.size() < header || !starts_with(payload, EXTENDED_XMP_APP1_IDENTIFIER)) return std::nullopt;
  const std::uint8_t* p = payload.data() + EXTENDED_XMP_APP1_IDENTIFIER.size();
  ExtendedXmpPart part;
  part.guid.assign(reinterpret_cast<const char*>(p), kGuidSize);
  part.full_length = be32(p + kGuidSize);
  part.offset = be32(p + kGuidSize + 4);
  part.data = payload.subspan(header);
  return part;
}

// Joins the parts of one GUID in any order, and returns nothing if they disagree on the full
// length, reach past it or leave a gap. Overlaps are accepted.
std::optional<std::string> assemble_extended_xmp(std::span<const ExtendedXmpPart> parts,
                                                 std::string_view guid) {
  std::vector<const ExtendedXmpPart*> mine;
  std::size_t carried = 0;
  for (const ExtendedXmpPart& part : parts) {
    if (part.guid != guid) continue;
    if (!mine.empty() && part.full_length != mine.front()->full_length) return std::nullopt;
    // Comparing with the room left behind the offset avoids a sum that could overflow 32 bits.
    if (part.offset > part.full_length || part.data.size() > part.full_length - part.offset)
      return std::nullopt;
    mine.push_back(&part);
    carried += part.data.size();
  }
  // The parts must cover the full length: only then is it allocated.
  if (mine.empty() || carried < mine.front()->full_length) return std::nullopt;
  std::ranges::sort(mine, {}, &ExtendedXmpPart::offset);
  std::string out(mine.front()->full_length, '\0');
  std::size_t covered = 0;
  for (const ExtendedXmpPart* part : mine) {
    // The byte total alone does not rule out a gap. For a length of 100, two copies of a part at 0
    // with 60 bytes and one at 70 with 30 carry 150 bytes, yet 70 > 60 shows that bytes 60 to 69
    // are missing.
    if (part->offset > covered) return std::nullopt;
    std::memcpy(out.data() + part->offset, part->data.data(), part->data.size());
    covered = std::max<std::size_t>(covered, part->offset + part->data.size());
  }
  if (covered != out.size()) return std::nullopt;
  return out;
}

// Each segment repeats the GUID and the full length and adds its own offset, so extended_xmp_part
// can read it alone. Both numbers are 32-bit fields, hence the size limit. An empty extension
// gives no segments.
MetaResult<std::vector<std::vector<std::uint8_t>>> build_extended_xmp_app1s(std::string_view guid,
                                                                            std::string_view extension) {
  if (guid.size() != kGuidSize || extension.size() > std::numeric_limits<std::uint32_t>::max())
    return MetaError::with_text(MetaErrorKind::TooLarge, "Extended XMP too large for a JPEG file");
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::size_t offset = 0; offset < extension.size(); offset += kExtendedXmpPartSize) {
    const std::size_t size = std::min(kExtendedXmpPartSize, extension.size() - offset);
    std::vector<std::uint8_t> body(guid.begin(), guid.end());
    put_be32(body, static_cast<std::uint32_t>(extension.size()));
    put_be32(body, static_cast<std::uint32_t>(offset));
    const auto* data = reinterpret_cast<const std::uint8_t*>(extension.data()) + offset;
    body.insert(body.end(), data, data + size);
    segments.push_back(build_app1(EXTENDED_XMP_APP1_IDENTIFIER, body));
  }
  return segments;
}

MetaResult<std::vector<std::uint8_t>> build_exif_app1(std::span<const std::uint8_t> block) {
  if (block.size() > kMaxExifApp1Block)
    return MetaError::with_text(MetaErrorKind::TooLarge, "Exif block too large for a JPEG segment");
  return build_app1(EXIF_APP1_IDENTIFIER, block);
}

}  // namespace velunari
