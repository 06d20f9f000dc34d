// Byte-level builders for JPEG, PNG and Exif test files, plus a scratch
// folder. Tests state their inputs as hex and small structures instead of
// binary files in the repository.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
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

// A byte buffer that numbers are put into at given offsets, for hand-made
// Exif blocks and maker notes.
class BlockBuilder {
 public:
  explicit BlockBuilder(bool little) : little_(little) {}
  void u16(std::size_t at, std::uint16_t v) {
    grow(at + 2);
    for (int i = 0; i < 2; ++i)
      bytes_[at + i] = static_cast<std::uint8_t>(v >> (little_ ? 8 * i : 8 * (1 - i)));
  }
  void u32(std::size_t at, std::uint32_t v) {
    grow(at + 4);
    for (int i = 0; i < 4; ++i)
      bytes_[at + i] = static_cast<std::uint8_t>(v >> (little_ ? 8 * i : 8 * (3 - i)));
  }
  void put(std::size_t at, const Bytes& data) {
    grow(at + data.size());
    std::memcpy(bytes_.data() + at, data.data(), data.size());
  }
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;                                 // the whole value; out of line when over 4 bytes
    std::optional<std::uint32_t> inline_number;  // a SHORT or LONG held in the field
  };
  // An IFD at `at` with its long values right behind it; answers the end.
  std::size_t ifd(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next) {
    u16(at, static_cast<std::uint16_t>(entries.size()));
    std::size_t data = at + 2 + 12 * entries.size() + 4;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const std::size_t field = at + 2 + 12 * i;
      u16(field, e.tag);
      u16(field + 2, e.type);
      u32(field + 4, e.count);
      if (e.inline_number) {
        if (e.type == 3) {
          u16(field + 8, static_cast<std::uint16_t>(*e.inline_number));
          u16(field + 10, 0);
        } else {
          u32(field + 8, *e.inline_number);
        }
      } else if (e.value.size() <= 4) {
        Bytes padded = e.value;
        padded.resize(4, 0);
        put(field + 8, padded);
      } else {
        u32(field + 8, static_cast<std::uint32_t>(data));
        put(data, e.value);
        data += e.value.size();
      }
    }
    u32(at + 2 + 12 * entries.size(), next);
    return data;
  }
  Bytes rational(std::uint32_t n, std::uint32_t d) {
    BlockBuilder b(little_);
    b.u32(0, n);
    b.u32(4, d);
    return b.bytes_;
  }
  Bytes bytes() const { return bytes_; }

 private:
  void grow(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0);
  }
  bool little_;
  Bytes bytes_;
};

// A block laid out as Nikon's cameras write theirs: IFD0, the Exif IFD with
// a maker note of that maker's third kind (`note_header`, then a big-endian
// TIFF header whose offsets count from it, a preview IFD and a JPEG preview
// within the note), the Interoperability and GPS IFDs, IFD1 with a JPEG
// thumbnail, then zeros up to `size` bytes.
struct NikonBlockOptions {
  bool little = false;  // the block's own byte order
  std::size_t size = 65527;
  std::string note_header = std::string("Nikon\0\x02\x10\0\0", 10);
  bool preview_outside_note = false;  // the preview's offset past the note's end
  bool user_comment = true;           // the camera's blank UserComment
  Bytes gps_processing_method = {};   // GPSProcessingMethod, when given
};
Bytes nikon_style_block(const NikonBlockOptions& options = {});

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
