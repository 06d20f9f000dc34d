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
// "Exif" 00 00.
inline constexpr std::array<std::uint8_t, 6> EXIF_APP1_IDENTIFIER = {'E', 'x', 'i', 'f', 0, 0};

inline constexpr std::uint8_t kMarkerSoi = 0xD8;
inline constexpr std::uint8_t kMarkerEoi = 0xD9;
inline constexpr std::uint8_t kMarkerSos = 0xDA;
inline constexpr std::uint8_t kMarkerApp1 = 0xE1;

// Largest packet / block one APP1 segment can carry.
inline constexpr std::size_t kMaxXmpApp1Packet = 65535 - 2 - 29;
inline constexpr std::size_t kMaxExifApp1Block = 65535 - 2 - 6;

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
