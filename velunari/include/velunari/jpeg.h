// The JPEG container layer: the marker scan shared by every walk, the segment
// walk that finds the XMP packet and the Exif block, the frame-size pass and
// the builders of the two APP1 segments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velunari/byte_reader.h"
#include "velunari/error.h"

namespace velunari {

// "http://ns.adobe.com/xap/1.0/" and its NUL.
inline constexpr std::array<std::uint8_t, 29> XMP_APP1_IDENTIFIER = {
    'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e',
    '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0};
// "http://ns.adobe.com/xmp/extension/" and its NUL: an APP1 payload that
// begins with it carries a part of an Extended XMP, behind a 32-digit GUID,
// the full length and the part's offset (each 4 bytes, big-endian).
inline constexpr std::array<std::uint8_t, 35> EXTENDED_XMP_APP1_IDENTIFIER = {
    'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o',
    'm', '/', 'x', 'm', 'p', '/', 'e', 'x', 't', 'e', 'n', 's', 'i', 'o', 'n', '/', 0};
// "Exif" 00 00.
inline constexpr std::array<std::uint8_t, 6> EXIF_APP1_IDENTIFIER = {'E', 'x', 'i', 'f', 0, 0};

inline constexpr std::uint8_t kMarkerSoi = 0xD8;
inline constexpr std::uint8_t kMarkerEoi = 0xD9;
inline constexpr std::uint8_t kMarkerSos = 0xDA;
inline constexpr std::uint8_t kMarkerApp1 = 0xE1;

// Largest packet / block one APP1 segment can carry.
inline constexpr std::size_t kMaxXmpApp1Packet = 65535 - 2 - 29;
inline constexpr std::size_t kMaxExifApp1Block = 65535 - 2 - 6;

// Bytes of an Extended XMP each of its segments carries (the last one the
// rest); the segment then stays below its 64 KiB limit.
inline constexpr std::size_t kExtendedXmpPartSize = 65400;

// RST0-RST7 and EOI: markers without a length.
bool is_standalone_marker(std::uint8_t code);
// SOF0-SOF15 frame headers (C0-C3, C5-C7, C9-CB, CD-CF).
bool is_sof_marker(std::uint8_t code);

struct JpegMarker {
  std::size_t position;  // of the last 0xFF before the code
  std::uint8_t code;
};

// The marker scan: the first marker at or after `from` (fill bytes skipped,
// stuffed zeros passed over), or nothing when the bytes end first.
std::optional<JpegMarker> find_next_jpeg_marker(std::span<const std::uint8_t> bytes, std::size_t from);

// One step of a walk over JPEG bytes.
struct JpegItem {
  enum class Kind {
    Standalone,   // RST0-RST7 or EOI; next walk position is position + 2
    StartOfScan,  // SOS at position; the walk ends
    Segment,      // a marker with length L >= 2 whose payload lies in the bytes
    BadLength,    // length field below 2
    Truncated,    // fewer than 2 length bytes, or the payload runs past the end
    End,          // no further marker
  };
  Kind kind = Kind::End;
  std::uint8_t code = 0;
  std::size_t position = 0;        // of the marker's 0xFF (not for End)
  std::size_t payload_offset = 0;  // Segment: first payload byte
  std::size_t payload_size = 0;    // Segment: L - 2
  // Where the walk goes on (Standalone and Segment).
  std::size_t next() const;
};

// Walks markers and segments over borrowed bytes (which must outlive it).
class JpegSegmentCursor {
 public:
  JpegSegmentCursor(std::span<const std::uint8_t> bytes, std::size_t start) : bytes_(bytes), pos_(start) {}
  // The next item; after StartOfScan, BadLength, Truncated or End it keeps
  // returning End.
  JpegItem next();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  bool done_ = false;
};

struct JpegMetadataSegments {
  std::optional<std::vector<std::uint8_t>> xmp_packet;
  std::optional<std::vector<std::uint8_t>> exif_block;
};

// Walks the bytes behind SOI up to SOS or the end; the last XMP APP1 and the
// last Exif APP1 win. InvalidJpeg "Invalid segment length" for a length
// field below 2; a truncated segment ends the walk quietly.
MetaResult<JpegMetadataSegments> walk_jpeg_segments(std::span<const std::uint8_t> after_soi);

// Files an APP1 payload as XMP packet or Exif block; ignores anything else.
void classify_jpeg_segment(std::uint8_t code, std::span<const std::uint8_t> payload,
                           JpegMetadataSegments& found);

// True when an APP1 payload carries XMP / Exif by its identifier.
bool is_xmp_app1_payload(std::span<const std::uint8_t> payload);
bool is_exif_app1_payload(std::span<const std::uint8_t> payload);

// One part of an Extended XMP, as its APP1 payload holds it.
struct ExtendedXmpPart {
  std::string guid;  // 32 hexadecimal digits, as stored
  std::uint32_t full_length = 0;
  std::uint32_t offset = 0;
  std::span<const std::uint8_t> data;  // borrowed from the payload
};

// The part an APP1 payload carries, or nothing when it is none.
std::optional<ExtendedXmpPart> extended_xmp_part(std::span<const std::uint8_t> payload);

// The Extended XMP `guid` names, put together from `parts`; nothing when the
// parts of that GUID disagree on the full length, run past it or leave a
// byte of it uncovered.
std::optional<std::string> assemble_extended_xmp(std::span<const ExtendedXmpPart> parts,
                                                 std::string_view guid);

// The APP1 segments that carry `extension` under `guid` (32 digits), in
// parts of kExtendedXmpPartSize bytes. InvalidJpeg when it is longer than a
// 32-bit length can say.
MetaResult<std::vector<std::vector<std::uint8_t>>> build_extended_xmp_app1s(std::string_view guid,
                                                                            std::string_view extension);

struct JpegFrameSize {
  std::uint16_t width;
  std::uint16_t height;
};

// Streams the file from its first byte to the first usable frame header.
// Io; InvalidJpeg "Missing SOI marker" or "No SOF segment found".
MetaResult<JpegFrameSize> read_jpeg_frame_size(const std::string& path);
// The same pass over a byte source positioned at the file's first byte.
MetaResult<JpegFrameSize> read_jpeg_frame_size(ByteReader& reader);

// The complete APP1 segment for an XMP packet / Exif block. InvalidJpeg when
// the payload does not fit one segment (more than kMaxXmpApp1Packet /
// kMaxExifApp1Block bytes), so a length field never lies.
MetaResult<std::vector<std::uint8_t>> build_xmp_app1(std::span<const std::uint8_t> packet);
MetaResult<std::vector<std::uint8_t>> build_exif_app1(std::span<const std::uint8_t> block);

}  // namespace velunari
