// The read of one image, shared by read_metadata and write_metadata: the
// write rewrites the bytes the read already holds instead of reading them again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "velunari/byte_reader.h"
#include "velunari/error.h"
#include "velunari/exif.h"
#include "velunari/metadata.h"
#include "velunari/png.h"

namespace velunari {

// What a JPEG read kept of the file: its first bytes, up to past the point
// where the segment walk ends (SOS or a bad length), or all of it.
struct JpegHead {
  std::vector<std::uint8_t> bytes;
  bool whole_file = false;
};

// read_metadata after its open: `reader` is the image at `path` opened
// read-only, at its first byte; `path_text` is the path as UTF-8 text. For a
// JPEG, `head` (when given) receives the bytes read; the reader then stands
// right behind them. `xmp_packet` (when given) receives the text of the XMP
// packet the record was read from (empty when there is none).
// read_metadata of a PNG held in memory: `file` from its signature on.
// `xmp_packet` as for read_opened_image.
MetaResult<ImageMetadata> read_png_bytes(std::span<const std::uint8_t> file,
                                         std::string* xmp_packet = nullptr);
// The XMP packet that a PNG read takes: its decoded text, or the chunk that
// holds it as plain valid UTF-8 (read without a copy of its text).
struct PngPacket {
  std::string text;
  std::optional<PngChunk> chunk;
  // The packet's text (empty when the file has none).
  std::string_view view() const;
};

// The XMP packet read_png_bytes takes from `file`, with its failures, and
// nothing else of the record.
MetaResult<PngPacket> read_png_packet(std::span<const std::uint8_t> file);

// Old metadata of a PNG that the reader passes over and a write takes on:
// the raw-profile text chunks (tEXt, zTXt) that decode. Chunks are counted
// in the file's order, IHDR as 0, up to IEND.
struct PngRawProfiles {
  // The XMP packets, in the file's order, and the chunks that hold them.
  std::vector<std::string> xmp_packets;
  std::set<std::size_t> xmp_chunks;
  // The last Exif block that parses ("Exif" 00 00 in front removed), in a
  // PNG without eXIf.
  struct Exif {
    std::size_t chunk = 0;
    std::vector<std::uint8_t> block;
    ExifBlock parsed;
  };
  std::optional<Exif> exif;
};

// `raw_profiles` (when given, PNG only) receives the file's raw profiles;
// the record is the same as without.
MetaResult<ImageMetadata> read_opened_image(FileReader& reader, const std::string& path,
                                            const std::string& path_text, JpegHead* head,
                                            std::string* xmp_packet = nullptr,
                                            PngRawProfiles* raw_profiles = nullptr);

}  // namespace velunari
