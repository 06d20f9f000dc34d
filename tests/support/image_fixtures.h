// Byte-level builders for JPEG, PNG and Exif test files, plus a scratch
// folder. Tests state their inputs as hex and small structures instead of
// binary files in the repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// "FF D8 ff e1" -> bytes; blanks and line breaks are ignored.
Bytes hex(std::string_view text);
// Bytes -> "ff d8 ff e1" (for readable failures).
std::string to_hex(const Bytes& bytes);
Bytes ascii(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes be16(std::uint16_t v);
Bytes be32(std::uint32_t v);
Bytes le16(std::uint16_t v);
Bytes le32(std::uint32_t v);

// JPEG: one segment 0xFF code, length (payload + 2), payload.
Bytes jpeg_segment(std::uint8_t code, const Bytes& payload);
Bytes jpeg_xmp_segment(std::string_view packet);
Bytes jpeg_exif_segment(const Bytes& block);
// A baseline frame header (SOF0) of the given size with one component.
Bytes jpeg_sof0(std::uint16_t width, std::uint16_t height);
// SOI, the segments, then SOS with a few scan bytes and EOI.
Bytes jpeg_file(std::initializer_list<Bytes> segments);
// A real, decodable 8x8 grey baseline JPEG (libjpeg), SOI first.
Bytes real_jpeg(int width = 8, int height = 8);
// The image data of `jpeg` from its start of scan to the end; empty when it
// has none.
Bytes jpeg_scan(const Bytes& jpeg);
// Inserts `segments` right behind SOI of `jpeg`.
Bytes jpeg_with_segments(const Bytes& jpeg, std::initializer_list<Bytes> segments);

// PNG: one chunk with a correct CRC.
Bytes png_chunk(std::string_view type, const Bytes& data);
Bytes png_ihdr(std::uint32_t width, std::uint32_t height);
Bytes zlib_compress(const Bytes& data);
// A tEXt or zTXt chunk (`chunk_type`) holding `profile` as ImageMagick
// keeps one: keyword "Raw profile type <type>", text a line break, the type,
// its length in 8 columns and the bytes in lines of 72 hex digits.
Bytes png_raw_profile(std::string_view chunk_type, std::string_view type, const Bytes& profile);
// Signature followed by the chunks.
Bytes png_file(std::initializer_list<Bytes> chunks);
// A real, decodable PNG: IHDR (8-bit RGB), one IDAT of zeros, IEND; the
// `extra` chunks stand between IHDR and IDAT.
Bytes real_png(std::uint32_t width, std::uint32_t height, std::initializer_list<Bytes> extra = {});

// One IFD entry for hand-made Exif blocks (value field given as 4 bytes).
struct RawIfdEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes field;  // exactly 4 bytes, already in the block's byte order
};
// A TIFF block: header with IFD0 at 8, IFD0 with `entries` (count first,
// then entries, then a zero next-IFD offset), then `tail` appended.
Bytes tiff_block(bool little_endian, const std::vector<RawIfdEntry>& entries, const Bytes& tail = {});

// A fresh folder under the system's temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to path()/name and returns the full path.
  std::string write(const std::string& name, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

Bytes read_file_bytes(const std::string& path);

// Runs a command line through the shell; returns exit status and output
// (stdout and stderr together).
struct CommandOutput {
  int status;
  std::string output;
};
CommandOutput run_command(const std::string& command_line);
// Single-quotes a text for the shell.
std::string shell_quote(std::string_view text);

}  // namespace fixtures
