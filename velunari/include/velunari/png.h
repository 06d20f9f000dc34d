// The PNG container layer: signature, chunk read and write with CRC-32, the
// text chunks (tEXt, zTXt, iTXt) and the two chunks a write inserts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velunari/byte_reader.h"
#include "velunari/error.h"

namespace velunari {

inline constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Keyword of an iTXt chunk holding an XMP packet.
inline constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

// Keywords of the text chunks in which ImageMagick and programs built on it
// keep a binary profile as hex (decode_png_raw_profile).
inline constexpr std::string_view kPngRawXmpKeyword = "Raw profile type xmp";
inline constexpr std::string_view kPngRawExifKeyword = "Raw profile type exif";

// Largest chunk length the PNG format allows.
inline constexpr std::uint32_t kMaxPngChunkLength = 0x7FFFFFFF;
// Inflated text beyond this size is refused (a decompression bomb).
inline constexpr std::size_t kMaxInflatedSize = 16u << 20;
// Inflated text of one file, over all its chunks, beyond this is not read.
inline constexpr std::size_t kMaxInflatedPerFile = 32u << 20;
// An eXIf chunk longer than this is not read (camera Exif fits in 64 KiB).
inline constexpr std::uint32_t kMaxPngExifLength = 16u << 20;

struct PngChunk {
  std::uint32_t length = 0;          // number of data bytes
  std::array<char, 4> chunk_type{};  // "IHDR", "iTXt", ...
  std::vector<std::uint8_t> data;    // `length` bytes
  std::uint32_t crc = 0;             // as read or built; never used by the writer

  bool is(std::string_view type) const;
  std::string_view type() const { return {chunk_type.data(), chunk_type.size()}; }
};

// CRC-32 of the PNG format over the 4 type bytes followed by the data.
std::uint32_t png_crc32(std::span<const char, 4> chunk_type, std::span<const std::uint8_t> data);

// Reads one chunk. Nothing when the stream ends within the 4 length bytes
// (cleanly or in the middle of them); Io when it ends inside the chunk or a
// read fails. The CRC is not checked. A declared length above the format's
// limit or beyond what the source has left fails with Io before any
// allocation.
MetaResult<std::optional<PngChunk>> read_png_chunk(ByteReader& reader);

// A chunk's length and type, read without its data.
struct PngChunkHeader {
  std::uint32_t length = 0;
  std::array<char, 4> chunk_type{};

  std::string_view type() const { return {chunk_type.data(), chunk_type.size()}; }
};

// Reads a chunk's length and type and leaves the reader at its data, with
// read_png_chunk's outcomes and checks: nothing at the end of the chunk
// sequence, Io for a stream ending inside the chunk header or a declared
// length that cannot be there (data and CRC included).
MetaResult<std::optional<PngChunkHeader>> read_png_chunk_header(ByteReader& reader);
// Reads the data and CRC behind `header`, in bounded steps.
MetaResult<PngChunk> read_png_chunk_body(ByteReader& reader, const PngChunkHeader& header);
// Moves past the data and CRC behind `header` without loading them (a file
// seeks).
MetaResult<void> skip_png_chunk_body(ByteReader& reader, const PngChunkHeader& header);

// Walks the chunks behind the signature with seeks, loading none, and fails
// for a PNG that write_metadata refuses to rewrite: InvalidPng "the PNG ends
// inside a chunk" (a chunk header cut off, or a declared length running past
// the end) or "the PNG has no image data before its IEND chunk" (also when
// the chunks end without IEND and without IDAT); Io when a read fails. A PNG
// that ends right behind a complete chunk, without IEND, passes.
MetaResult<void> check_png_chunk_sequence(ByteReader& reader);

// Appends length, type, data and a freshly computed CRC (chunk.crc ignored).
// Writes chunk.data.size() as the length.
void write_png_chunk(std::vector<std::uint8_t>& out, const PngChunk& chunk);

// The keyword of a text chunk: the data before the first NUL, decoded as
// UTF-8 with replacement; nothing when the data has no NUL.
std::optional<std::string> png_text_keyword(const PngChunk& chunk);

struct PngText {
  std::string keyword;
  std::string text;
};

// Keyword and text of a tEXt, zTXt or iTXt chunk; nothing when the chunk is
// skipped (no NUL; zTXt with another method or a stream that does not
// inflate; any other chunk type). An iTXt chunk with a NUL always yields its
// keyword, its text possibly empty. With `inflate_allowance`, the bytes an
// inflate may produce are also bounded by it and it shrinks by those
// produced (a failed inflate included), so a file's chunks together inflate
// no more than the allowance it started with.
std::optional<PngText> decode_png_text(const PngChunk& chunk, std::size_t* inflate_allowance = nullptr);

// The text of an uncompressed iTXt chunk with the XMP keyword whose text is
// valid UTF-8, as a view of its data (decode_png_text's text, without a
// copy); nothing for any other chunk.
std::optional<std::span<const std::uint8_t>> png_plain_xmp_text(const PngChunk& chunk);

// The bytes of a raw profile's text: a line break, the profile's type and a
// line break, its length in decimal (blanks may lead) and a line break, then
// exactly that many bytes as pairs of hex digits, white space anywhere
// between the digits. Nothing for any other text (a missing line, another
// character, more or fewer bytes than the length says).
std::optional<std::vector<std::uint8_t>> decode_png_raw_profile(std::string_view text);

// Inflates one zlib stream. Decompression "Decompression error: " followed
// by the inflater's text ("corrupt deflate stream" for a damaged stream);
// output beyond `limit` fails the same way. `produced`, when given, receives
// the bytes inflated, also when it fails.
MetaResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> bytes,
                                                   std::size_t limit = kMaxInflatedSize,
                                                   std::size_t* produced = nullptr);

// An "eXIf" chunk holding a copy of the block.
PngChunk build_exif_chunk(std::span<const std::uint8_t> block);
// An uncompressed "iTXt" chunk, keyword "XML:com.adobe.xmp", holding the packet.
PngChunk build_xmp_itxt_chunk(std::string_view packet);
// That chunk, written to `out` without a copy of the packet of its own.
void write_xmp_itxt_chunk(std::vector<std::uint8_t>& out, std::string_view packet);
// Its size in the file: length, type, data and CRC.
std::size_t xmp_itxt_chunk_size(std::string_view packet);

}  // namespace velunari
