/*
 * Reads and writes PNG chunks and the metadata held in their text chunks. Reading is split into
 * header and body, so that a caller can see the length and type first and then load or skip the
 * data; a walk starts at a chunk's length field, with the PNG signature already consumed. Text
 * decoding works on a loaded chunk and inflates compressed text under a size limit, which an
 * allowance shared between calls can tighten. The builders and writers compute the length and CRC
 * from the bytes they are given.
 */
#include "velunari/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "velunari/text.h"

namespace velunari {
namespace {

// PNG integers are big-endian. The casts come before the shifts because a byte of 0x80 or more
// shifted by 24 would not fit a signed int. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

MetaError decompression_error(std::string_view text) {
  return MetaError::with_text(MetaErrorKind::Decompression, "Decompression error: " + std::string(text));
}

// The array reference of five chars accepts a four-letter literal with its NUL and no other
// length. The size is read before `data` is moved from, and the CRC is taken from the chunk's own
// members afterwards.
PngChunk make_chunk(const char (&type)[5], std::vector<std::uint8_t> data) {
  PngChunk chunk;
  std::memcpy(chunk.chunk_type.data(), type, 4);
  chunk.length = static_cast<std::uint32_t>(data.size());
  chunk.data = std::move(data);
  chunk.crc = png_crc32(chunk.chunk_type, chunk.data);
  return chunk;
}

}  // namespace

bool PngChunk::is(std::string_view t) const { return type() == t; }

// The CRC covers the type and the data but not the length field. Feeding the first result into the
// second call gives the same value as one pass over the joined bytes.
std::uint32_t png_crc32(std::span<const char, 4> chunk_type, std::span<const std::uint8_t> data) {
  // zlib's CRC-32 is the PNG one (polynomial EDB88320, pre- and post-inverted).
  uLong crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(chunk_type.data()), 4);
  // (A null buffer would answer the initial value instead.)
  if (!data.empty()) crc = ::crc32_z(crc, data.data(), data.size());
  return static_cast<std::uint32_t>(crc);
}

// Has three outcomes: a header, an empty optional at the end of the chunks, or an error. On
// success the reader stands at the first data byte, which is where read_png_chunk_body and
// skip_png_chunk_body expect it.
MetaResult<std::optional<PngChunkHeader>> read_png_chunk_header(ByteReader& reader) {
  std::uint8_t length_bytes[4];
  auto got = read_up_to(reader, length_bytes);
  if (!got) return std::move(got).error();
  // Up to three stray bytes count as the end, not as a damaged chunk. Once a full length field was
  // read, running out of input is an error.
  if (*got < 4) return std::optional<PngChunkHeader>{};

  PngChunkHeader header;
  header.length = be32(length_bytes);
  if (auto r = read_exact(reader, std::span(reinterpret_cast<std::uint8_t*>(header.chunk_type.data()), 4));
      !r) {
    return std::move(r).error();
  }
  // A length that cannot be there fails before any memory is reserved.
  if (header.length > kMaxPngChunkLength) return MetaError::unexpected_eof();
  // The 4 is the CRC behind the data, so a length of 10 needs 14 bytes left. A reader that does
  // not know its size skips this test, and a shortfall then shows when the body is read.
  if (auto left = reader.remaining(); left && *left < static_cast<std::uint64_t>(header.length) + 4) {
    return MetaError::unexpected_eof();
  }
  return std::optional<PngChunkHeader>(header);
}

// `header` must be the one just read from this reader. The CRC is kept as it was read and is not
// compared with the data here.
MetaResult<PngChunk> read_png_chunk_body(ByteReader& reader, const PngChunkHeader& header) {
  PngChunk chunk;
  chunk.length = header.length;
  chunk.chunk_type = header.chunk_type;
  // Read in bounded steps so a source that does not know its size still
  // allocates only what actually arrives; one that holds the whole chunk
  // gets its buffer at once, without a copy each time it grows.
  constexpr std::size_t kStep = 1u << 20;
  if (const auto left = reader.remaining(); left && *left >= chunk.length) chunk.data.reserve(chunk.length);
  std::size_t have = 0;
  while (have < chunk.length) {
    // A chunk of 2.5 MiB is read as 1, 1 and 0.5 MiB; an empty chunk never enters the loop and
    // goes straight to its CRC.
    const std::size_t want = std::min<std::size_t>(kStep, chunk.length - have);
    chunk.data.resize(have + want);
    if (auto r = read_exact(reader, std::span(chunk.data.data() + have, want)); !r)
      return std::move(r).error();
    have += want;
  }
  std::uint8_t crc_bytes[4];
  if (auto r = read_exact(reader, crc_bytes); !r) return std::move(r).error();
  chunk.crc = be32(crc_bytes);
  return chunk;
}

// Moves past the data and the 4 CRC bytes, so the reader stands at the next chunk's length field.
MetaResult<void> skip_png_chunk_body(ByteReader& reader, const PngChunkHeader& header) {
  return reader.skip(static_cast<std::uint64_t>(header.length) + 4);
}

// Walks the headers without loading data or checking CRCs. It succeeds if an IDAT chunk came
// before IEND or before the end of the input; whatever follows IEND is not looked at.
MetaResult<void> check_png_chunk_sequence(ByteReader& reader) {
  const MetaError cut_short = MetaError::with_text(MetaErrorKind::InvalidPng, "the PNG ends inside a chunk");
  const MetaError no_image_data =
      MetaError::with_text(MetaErrorKind::InvalidPng, "the PNG has no image data before its IEND chunk");
  bool image_data = false;
  while (true) {
    auto header = read_png_chunk_header(reader);
    // Running out of input is reported as an invalid PNG, while other errors, such as a failed
    // read, reach the caller unchanged.
    if (!header) return header.error() == MetaError::unexpected_eof() ? cut_short : std::move(header).error();
    // Ending right behind a complete chunk, without IEND, is the end of the
    // chunks as much as IEND is.
    if (!header->has_value()) return image_data ? MetaResult<void>{} : no_image_data;
    const PngChunkHeader& h = **header;
    if (h.type() == "IEND") return image_data ? MetaResult<void>{} : no_image_data;
    image_data = image_data || h.type() == "IDAT";
    if (auto skipped = skip_png_chunk_body(reader, h); !skipped) {
      return skipped.error() == MetaError::unexpected_eof() ? cut_short : std::move(skipped).error();
    }
  }
}

// An empty optional means there are no more chunks; a chunk that is cut short is an error, so a
// loop over this call can tell the two apart.
MetaResult<std::optional<PngChunk>> read_png_chunk(ByteReader& reader) {
  auto header = read_png_chunk_header(reader);
  if (!header) return std::move(header).error();
  if (!header->has_value()) return std::optional<PngChunk>{};
  auto chunk = read_png_chunk_body(reader, **header);
  if (!chunk) return std::move(chunk).error();
  return std::optional<PngChunk>(std::move(chunk).value());
}

// The length and CRC are computed afresh and chunk.length and chunk.crc are ignored, so a chunk
// whose data was changed after reading is still written consistently.
void write_png_chunk(std::vector<std::uint8_t>& out, const PngChunk& chunk) {
  put_be32(out, static_cast<std::uint32_t>(chunk.data.size()));
  out.insert(out.end(), chunk.chunk_type.begin(), chunk.chunk_type.end());
  out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  put_be32(out, png_crc32(chunk.chunk_type, chunk.data));
}

// Does not look at the chunk type, so the caller has to know that this is a text chunk. Data
// without a NUL has no keyword, while a NUL in first place gives an empty one.
std::optional<std::string> png_text_keyword(const PngChunk& chunk) {
  const auto nul = std::find(chunk.data.begin(), chunk.data.end(), 0);
  if (nul == chunk.data.end()) return std::nullopt;
  return utf8_lossy(std::span(chunk.data.data(), static_cast<std::size_t>(nul - chunk.data.begin())));
}

namespace {

// Inflates within the allowance, if any, and charges it.
MetaResult<std::vector<std::uint8_t>> inflate_text(std::span<const std::uint8_t> bytes,
                                                   std::size_t* allowance) {
  if (!allowance) return inflate_zlib(bytes);
  std::size_t produced = 0;
  // `produced` is set even when inflating fails, so failed streams are charged too. It can pass
  // the limit by part of a window, hence the second min, which keeps the subtraction from
  // wrapping: with 100 left and 300 bytes produced, the call fails and the allowance drops to 0.
  auto inflated = inflate_zlib(bytes, std::min(kMaxInflatedSize, *allowance), &produced);
  *allowance -= std::min(produced, *allowance);
  return inflated;
}

// The parts of an iTXt chunk's data behind its keyword's NUL (`rest`): the
// compression flag and method and the text's bytes; nothing where the text
// is empty by its structure (too short, a NUL missing).
struct ItxtParts {
  std::uint8_t flag;
  std::uint8_t method;
  std::span<const std::uint8_t> body;
};

std::optional<ItxtParts> itxt_parts(std::span<const std::uint8_t> rest) {
  // Flag, method, language tag NUL, translated keyword NUL, text.
  if (rest.size() <= 4) return std::nullopt;
  // The search starts at index 2 because flag and method are often zero themselves and would be
  // taken for the language tag's NUL. For 00 00 00 00 48 69 the NULs are found at 2 and 3, and the
  // body is the last two bytes.
  const auto language_end = std::find(rest.begin() + 2, rest.end(), 0);
  if (language_end == rest.end() || language_end + 1 == rest.end()) return std::nullopt;
  const auto translated_end = std::find(language_end + 1, rest.end(), 0);
  if (translated_end == rest.end()) return std::nullopt;
  return ItxtParts{rest[0], rest[1],
                   rest.subspan(static_cast<std::size_t>(translated_end - rest.begin()) + 1)};
}

}  // namespace

// Returns a view into chunk.data without copying, valid only while the chunk lives and its data is
// unchanged. Compressed or malformed text gives nothing here; decode_png_text handles those cases
// at the cost of a copy.
std::optional<std::span<const std::uint8_t>> png_plain_xmp_text(const PngChunk& chunk) {
  if (!chunk.is("iTXt")) return std::nullopt;
  const std::span<const std::uint8_t> data(chunk.data);
  const auto nul = std::find(data.begin(), data.end(), 0);
  if (nul == data.end()) return std::nullopt;
  const std::size_t keyword_end = static_cast<std::size_t>(nul - data.begin());
  if (as_chars(data.first(keyword_end)) != kPngXmpKeyword) return std::nullopt;
  auto parts = itxt_parts(data.subspan(keyword_end + 1));
  if (!parts || parts->flag != 0 || !is_valid_utf8(as_chars(parts->body))) return std::nullopt;
  return parts->body;
}

// Returns nothing for other chunk types, a missing keyword end, or a zTXt that cannot be inflated.
// An iTXt whose text cannot be obtained still returns its keyword with empty text. Only compressed
// text is charged to the allowance, which may be null.
std::optional<PngText> decode_png_text(const PngChunk& chunk, std::size_t* inflate_allowance) {
  const bool text = chunk.is("tEXt"), ztext = chunk.is("zTXt"), itext = chunk.is("iTXt");
  if (!text && !ztext && !itext) return std::nullopt;
  const std::span<const std::uint8_t> data(chunk.data);
  const auto nul = std::find(data.begin(), data.end(), 0);
  if (nul == data.end()) return std::nullopt;
  const std::size_t keyword_end = static_cast<std::size_t>(nul - data.begin());
  PngText out{utf8_lossy(data.first(keyword_end)), {}};
  const auto rest = data.subspan(keyword_end + 1);

  if (text) {
    out.text = utf8_lossy(rest);
    return out;
  }
  if (ztext) {
    // The byte behind the keyword is the compression method, and 0 (deflate) is the only one
    // handled.
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    auto inflated = inflate_text(rest.subspan(1), inflate_allowance);
    if (!inflated) return std::nullopt;
    out.text = utf8_lossy(*inflated);
    return out;
  }
  auto parts = itxt_parts(rest);
  if (!parts) return out;
  if (parts->flag == 0) {
    out.text = utf8_lossy(parts->body);
  } else if (parts->flag == 1 && parts->method == 0) {
    if (auto inflated = inflate_text(parts->body, inflate_allowance)) out.text = utf8_lossy(*inflated);
  }
  return out;
}

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects a newline, a type name, a newline, a space-padded decimal length, a newline, then hex
// digits. A length line of 3 followed by 457869 gives the bytes 45 78 69. The type name is not
// checked.
std::optional<std::vector<std::uint8_t>> decode_png_raw_profile(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  if (!text.starts_with('\n')) return std::nullopt;
  const std::size_t type_end = text.find('\n', 1);
  if (type_end == npos) return std::nullopt;
  std::size_t at = text.find_first_not_of(' ', type_end + 1);
  if (at == npos) return std::nullopt;
  const std::size_t digits = at;
  std::uint64_t length = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    length = length * 10 + static_cast<unsigned>(text[at] - '0');
    // Testing after each digit also keeps a long run of digits from overflowing `length`.
    if (length > text.size()) return std::nullopt;  // more than the hex can hold
  }
  if (at == digits || at == text.size() || text[at] != '\n') return std::nullopt;
  const std::string_view hex = text.substr(at + 1);
  // Each byte takes two hex characters, so this bounds the reservation below by the size of the
  // text itself.
  if (length > hex.size() / 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(length));
  // Holds the first digit of a pair, or -1 between pairs. It survives skipped white space, so a
  // line break may split a pair.
  int high = -1;
  for (const char c : hex) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const int value = hex_digit_value(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
      continue;
    }
    if (bytes.size() == length) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>((high << 4) | value));
    high = -1;
  }
  // A leftover single digit or fewer bytes than declared fails; a surplus pair has already failed
  // in the loop.
  if (high >= 0 || bytes.size() != length) return std::nullopt;
  return bytes;
}

// Returns the whole inflated stream or an error, never partial output. `produced_total`, if given,
// is reset at the start and counts output even on failure. Input behind the end of the stream is
// ignored.
MetaResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> bytes, std::size_t limit,
                                                   std::size_t* produced_total) {
  std::size_t ignored = 0;
  std::size_t& total = produced_total ? *produced_total : ignored;
  total = 0;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return decompression_error("insufficient memory");
  // Frees zlib's state on each return path below; it is set up only after inflateInit succeeded.
  struct Closer {
    z_stream* s;
    ~Closer() { inflateEnd(s); }
  } closer{&stream};

  constexpr std::size_t kInputStep = 32 * 1024;
  std::vector<std::uint8_t> out;
  std::uint8_t window[64 * 1024];
  std::size_t consumed = 0;
  while (true) {
    // Input is refilled only when zlib has used up the last piece. The pieces also keep avail_in,
    // a uInt, from truncating a larger size.
    if (stream.avail_in == 0 && consumed < bytes.size()) {
      const std::size_t step = std::min(kInputStep, bytes.size() - consumed);
      stream.next_in = const_cast<Bytef*>(bytes.data() + consumed);
      stream.avail_in = static_cast<uInt>(step);
      consumed += step;
    }
    stream.next_out = window;
    stream.avail_out = sizeof window;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof window - stream.avail_out;
    // Counted before the limit test, so that the caller can charge output that was produced and
    // then rejected. At most one window beyond the limit is ever inflated.
    total += produced;
    if (out.size() + produced > limit) return decompression_error("output exceeds the size limit");
    out.insert(out.end(), window, window + produced);
    switch (rc) {
      case Z_STREAM_END:
        return out;
      case Z_OK:
        continue;
      case Z_BUF_ERROR:
        // No progress: only a stream cut off before its end gets here.
        if (stream.avail_in == 0 && consumed == bytes.size())
          return decompression_error("corrupt deflate stream");
        continue;
      case Z_MEM_ERROR:
        return decompression_error("insufficient memory");
      // Includes Z_DATA_ERROR and Z_NEED_DICT, as no preset dictionary is supplied.
      default:
        return decompression_error("corrupt deflate stream");
    }
  }
}

PngChunk build_exif_chunk(std::span<const std::uint8_t> block) {
  return make_chunk("eXIf", std::vector<std::uint8_t>(block.begin(), block.end()));
}

// The zero flag marks the packet as uncompressed, so png_plain_xmp_text can later return it in
// place if it is valid UTF-8 and not empty.
PngChunk build_xmp_itxt_chunk(std::string_view packet) {
  std::vector<std::uint8_t> data;
  data.reserve(kPngXmpKeyword.size() + 5 + packet.size());
  data.insert(data.end(), kPngXmpKeyword.begin(), kPngXmpKeyword.end());
  data.insert(data.end(), 5, 0);  // keyword end, flag, method, language, translated keyword
  data.insert(data.end(), packet.begin(), packet.end());
  return make_chunk("iTXt", std::move(data));
}

namespace {

// Keyword end, compression flag, method, empty language and translated keyword.
constexpr std::size_t kXmpItxtHeaderZeros = 5;

}  // namespace

// The 12 bytes are length, type and CRC. A packet of 100 bytes takes 117 plus the keyword. This
// must stay in step with what write_xmp_itxt_chunk appends.
std::size_t xmp_itxt_chunk_size(std::string_view packet) {
  return 12 + kPngXmpKeyword.size() + kXmpItxtHeaderZeros + packet.size();
}

// Appends the same bytes as build_xmp_itxt_chunk followed by write_png_chunk, without a second
// copy of the packet. `packet` must not point into `out`, which may reallocate as it grows.
void write_xmp_itxt_chunk(std::vector<std::uint8_t>& out, std::string_view packet) {
  static constexpr char kType[4] = {'i', 'T', 'X', 't'};
  const std::size_t length = kPngXmpKeyword.size() + kXmpItxtHeaderZeros + packet.size();
  put_be32(out, static_cast<std::uint32_t>(length));
  // The data starts behind the four type bytes. An offset is kept because a pointer would not
  // survive the inserts below.
  const std::size_t data_at = out.size() + 4;
  out.insert(out.end(), std::begin(kType), std::end(kType));
  out.insert(out.end(), kPngXmpKeyword.begin(), kPngXmpKeyword.end());
  out.insert(out.end(), kXmpItxtHeaderZeros, 0);
  out.insert(out.end(), packet.begin(), packet.end());
  put_be32(out, png_crc32(kType, std::span(out).subspan(data_at, length)));
}

}  // namespace velunari
