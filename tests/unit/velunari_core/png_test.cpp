/*
 * Tests the PNG chunk layer: reading chunks from a byte source, writing them, decoding their text,
 * inflating zlib data and building metadata chunks. The input is spelled out as bytes or made by
 * the fixtures, and chunk_of turns a type and data into a PngChunk for the functions that take
 * one. The reading tests tell three outcomes apart: a chunk, an empty optional for the end of the
 * sequence, and an Io error for a chunk that is cut short or too long. The decoding tests likewise
 * separate a skipped chunk (nullopt) from one whose text is empty.
 */
#include "velunari/png.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"

using namespace velunari;
using fixtures::ascii;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::hex;

namespace {

// The type must not be longer than chunk_type, since the copy does not check; the callers pass
// four characters. The crc is not computed here, so a chunk made this way is good for decoding and
// for writing, not for checks of its crc field.
PngChunk chunk_of(std::string_view type, Bytes data) {
  PngChunk chunk;
  std::copy(type.begin(), type.end(), chunk.chunk_type.begin());
  // The size has to be read before the move on the next line, which leaves data in an unspecified
  // state.
  chunk.length = static_cast<std::uint32_t>(data.size());
  chunk.data = std::move(data);
  return chunk;
}

std::optional<PngText> text_of(std::string_view type, const Bytes& data) {
  return decode_png_text(chunk_of(type, data));
}

TEST(PngChunkWrite, IendGoldenBytesAndFreshCrc) {
  Bytes out;
  PngChunk iend = chunk_of("IEND", {});
  iend.crc = 0x12345678;  // ignored
  write_png_chunk(out, iend);
  // A chunk without data is still twelve bytes: four of length, four of type, four of CRC. The CRC
  // covers the type as well, so it is not zero here.
  EXPECT_EQ(out, hex("00 00 00 00 49 45 4E 44 AE 42 60 82"));
  EXPECT_EQ(png_crc32(iend.chunk_type, iend.data), 0xAE426082u);
}

TEST(PngChunkRead, ReadsChunksIgnoringTheirCrcAndCopiesThemWithACorrectOne) {
  Bytes bad_crc = fixtures::png_chunk("tEXt", ascii(std::string_view("a\0b", 3)));
  // The last byte of a chunk belongs to its CRC. Flipping all its bits is sure to make the CRC
  // wrong while type and data stay intact.
  bad_crc.back() ^= 0xFF;
  const Bytes stream = concat({bad_crc, fixtures::png_chunk("IEND", {})});
  MemoryReader reader(stream);
  auto first = read_png_chunk(reader);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->is("tEXt"));
  EXPECT_EQ((*first)->length, 3u);
  EXPECT_EQ((*first)->data, ascii(std::string_view("a\0b", 3)));
  Bytes copied;
  write_png_chunk(copied, **first);
  EXPECT_EQ(copied, fixtures::png_chunk("tEXt", ascii(std::string_view("a\0b", 3))));

  auto second = read_png_chunk(reader);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_TRUE((*second)->is("IEND"));
  auto end = read_png_chunk(reader);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(PngChunkRead, EndOfStreamRules) {
  struct Case {
    const char* name;
    Bytes stream;
    bool end;  // true: the chunk sequence is over; false: Io
  };
  // An IHDR chunk has 25 bytes: 4 of length, 4 of type, 13 of data and 4 of CRC. Its first 12
  // therefore stop after four data bytes, and leaving out the last one cuts the CRC.
  const Bytes ihdr = fixtures::png_ihdr(1, 1);
  // A source that runs dry inside the length field counts as the end, even after two bytes; once
  // the length is complete, a missing byte is an error. 7F FF FF FF is the largest length PNG
  // allows, so that case fails on the missing bytes, while FF FF FF FF is above the limit.
  const Case cases[] = {
      {"empty stream", {}, true},
      {"two bytes of a length field", hex("00 00"), true},
      {"cut inside the type", hex("00 00 00 00 49 45"), false},
      {"cut inside the data", Bytes(ihdr.begin(), ihdr.begin() + 12), false},
      {"cut inside the CRC", Bytes(ihdr.begin(), ihdr.end() - 1), false},
      {"length beyond what remains", hex("7F FF FF FF 49 44 41 54 00 00"), false},
      {"length beyond the format's limit", hex("FF FF FF FF 49 44 41 54"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.stream);
    auto r = read_png_chunk(reader);
    if (c.end) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), MetaErrorKind::Io);
    }
  }
}

// A reader that does not know its size, to check that a huge declared
// length fails on the missing bytes without reserving them up front.
class UnsizedReader final : public ByteReader {
 public:
  // inner_ is built on the member, not on the parameter, which has been moved from by then.
  // Members are initialised in order of declaration, so inner_bytes_ must stay declared before
  // inner_.
  explicit UnsizedReader(Bytes bytes) : inner_bytes_(std::move(bytes)), inner_(inner_bytes_) {}
  MetaResult<std::size_t> read_some(std::span<std::uint8_t> dst) override { return inner_.read_some(dst); }

 private:
  Bytes inner_bytes_;
  MemoryReader inner_;
};

TEST(PngChunkRead, HugeLengthFromAnUnsizedSourceFailsWithIo) {
  // Declares 0x7F000000 bytes, about 2.1 billion, and supplies 100. The number is below the
  // format's limit of 0x7FFFFFFF, so it is the missing data that makes the read fail, not the
  // limit.
  UnsizedReader reader(concat({hex("7F 00 00 00"), ascii("IDAT"), Bytes(100, 0)}));
  auto r = read_png_chunk(reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), MetaErrorKind::Io);
}

TEST(DecodePngText, TextChunkKinds) {
  const Bytes zipped = fixtures::zlib_compress(ascii("x, y"));
  Bytes damaged = zipped;
  // Byte 3 lies behind the two-byte zlib header, in the deflate data; the two bytes cut off next
  // belong to the four-byte checksum at the end.
  damaged[3] ^= 0x55;
  damaged.resize(damaged.size() - 2);
  struct Case {
    const char* name;
    const char* type;
    Bytes data;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using KT = std::pair<std::string, std::string>;
  // Damage is treated differently by type: a zTXt that cannot be inflated is skipped, an iTXt
  // keeps its keyword with empty text. Behind the keyword's NUL an iTXt has a compression flag, a
  // method, a language tag and a translated keyword, the last two ended by a NUL, so five zero
  // bytes are the NUL and four empty fields. In 4B FF 00 C3 the FF and the unfinished C3 each
  // become one U+FFFD.
  const Case cases[] = {
      {"tEXt", "tEXt", ascii(std::string_view("Keywords\0a, b", 13)), KT{"Keywords", "a, b"}},
      {"tEXt without NUL is skipped", "tEXt", ascii("Keywords"), std::nullopt},
      {"empty keyword", "tEXt", hex("00 41"), KT{"", "A"}},
      {"invalid UTF-8 replaced", "tEXt", hex("4B FF 00 C3"), KT{"K\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"zTXt", "zTXt", concat({ascii("Subject"), {0, 0}, zipped}), KT{"Subject", "x, y"}},
      {"zTXt method 1 is skipped", "zTXt", concat({ascii("Subject"), {0, 1}, zipped}), std::nullopt},
      {"zTXt without method byte is skipped", "zTXt", concat({ascii("Subject"), {0}}), std::nullopt},
      {"zTXt damaged is skipped", "zTXt", concat({ascii("Subject"), {0, 0}, damaged}), std::nullopt},
      {"iTXt with 4 bytes behind the keyword", "iTXt", concat({ascii("XML:com.adobe.xmp"), {0, 0, 0, 0, 0}}),
       KT{"XML:com.adobe.xmp", ""}},
      {"iTXt plain", "iTXt",
       concat({ascii("Keywords"), {0, 0, 0}, ascii("en"), {0}, ascii("Stichw"), {0}, ascii("a,b")}),
       KT{"Keywords", "a,b"}},
      {"iTXt compressed", "iTXt", concat({ascii("Keywords"), {0, 1, 0, 0, 0}, zipped}),
       KT{"Keywords", "x, y"}},
      {"iTXt compressed but damaged", "iTXt", concat({ascii("Keywords"), {0, 1, 0, 0, 0}, damaged}),
       KT{"Keywords", ""}},
      {"iTXt flag 2", "iTXt", concat({ascii("Keywords"), {0, 2, 0, 0, 0}, ascii("abc")}), KT{"Keywords", ""}},
      {"iTXt flag 1 method 1", "iTXt", concat({ascii("Keywords"), {0, 1, 1, 0, 0}, zipped}),
       KT{"Keywords", ""}},
      {"iTXt language tag NUL is the last byte", "iTXt", concat({ascii("K"), {0, 0, 0, 'e', 'n', 0}}),
       KT{"K", ""}},
      {"iTXt without translated keyword end", "iTXt", concat({ascii("K"), {0, 0, 0, 0, 'a', 'b'}}),
       KT{"K", ""}},
      {"iTXt without NUL is skipped", "iTXt", ascii("Keywords"), std::nullopt},
      {"other chunk types are skipped", "IHDR", ascii(std::string_view("a\0b", 3)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = text_of(c.type, c.data);
    // Fatal on a mismatch, because the lines below read c.expected whenever there is a text.
    ASSERT_EQ(text.has_value(), c.expected.has_value());
    if (text) {
      EXPECT_EQ(text->keyword, c.expected->first);
      EXPECT_EQ(text->text, c.expected->second);
    }
  }
}

TEST(InflateZlib, InflatesAndReportsDamageAndBombs) {
  const Bytes big(200000, 'q');
  auto inflated = inflate_zlib(fixtures::zlib_compress(big));
  ASSERT_TRUE(inflated.ok());
  EXPECT_EQ(*inflated, big);

  // 78 9C is a valid zlib header. The low three bits of the following FF announce a last block of
  // type 3, which deflate reserves, so inflating fails at the first block.
  auto damaged = inflate_zlib(hex("78 9C FF FF FF FF"));
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), MetaErrorKind::Decompression);
  EXPECT_EQ(damaged.error().text(), "Decompression error: corrupt deflate stream");

  Bytes cut = fixtures::zlib_compress(ascii("hello hello hello"));
  // Five bytes are the four of the checksum and one of the deflate data. A stream that merely ends
  // too early gets the same message as a corrupt one.
  cut.resize(cut.size() - 5);
  EXPECT_EQ(inflate_zlib(cut).error().text(), "Decompression error: corrupt deflate stream");
  EXPECT_EQ(inflate_zlib({}).error().kind(), MetaErrorKind::Decompression);

  // A small stream that would inflate beyond the limit fails instead of
  // eating memory.
  auto bomb = inflate_zlib(fixtures::zlib_compress(Bytes(kMaxInflatedSize + 1, 0)));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().kind(), MetaErrorKind::Decompression);
}

// The chunks of one file share one allowance of inflated bytes: once it is
// spent, compressed texts are skipped, plain ones still read.
TEST(DecodePngText, CompressedTextsShareOneAllowancePerFile) {
  const auto ztxt = [](std::size_t inflated_size) {
    // Seven bytes precede the zlib data: the five of the keyword, its NUL and compression method
    // 0.
    return concat(
        {ascii(std::string_view("Title\0\0", 7)), fixtures::zlib_compress(Bytes(inflated_size, 'z'))});
  };
  // The allowance is 20 MiB and a text takes 12 MiB, so the first one leaves 8 MiB and the second
  // no longer fits.
  const std::size_t big = 12u << 20;
  std::size_t allowance = 20u << 20;
  auto first = decode_png_text(chunk_of("zTXt", ztxt(big)), &allowance);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text.size(), big);
  EXPECT_EQ(allowance, (20u << 20) - big);

  EXPECT_FALSE(decode_png_text(chunk_of("zTXt", ztxt(big)), &allowance).has_value());
  // A text that does not fit uses up what was left, here 8 MiB, instead of leaving it to later
  // chunks. That is why the ten bytes of the next zTXt are refused too.
  EXPECT_EQ(allowance, 0u);
  EXPECT_FALSE(decode_png_text(chunk_of("zTXt", ztxt(10)), &allowance).has_value());
  const Bytes compressed_itxt =
      concat({ascii(std::string_view("Title\0\1\0\0\0", 9)), fixtures::zlib_compress(ascii("small"))});
  auto itxt = decode_png_text(chunk_of("iTXt", compressed_itxt), &allowance);
  ASSERT_TRUE(itxt.has_value());
  EXPECT_EQ(itxt->text, "");
  auto plain = decode_png_text(chunk_of("tEXt", ascii(std::string_view("Title\0plain", 11))), &allowance);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "plain");
  // One text of the largest permitted size must not exhaust the allowance of a whole file.
  EXPECT_GT(kMaxInflatedPerFile, kMaxInflatedSize);
}

TEST(PngBuilders, ExifAndXmpChunks) {
  const Bytes block = hex("4D 4D 00 2A 00 00 00 08 00 00 00 00 00 00");
  PngChunk exif = build_exif_chunk(block);
  EXPECT_TRUE(exif.is("eXIf"));
  EXPECT_EQ(exif.length, block.size());
  EXPECT_EQ(exif.data, block);
  EXPECT_EQ(exif.crc, png_crc32(exif.chunk_type, block));

  const std::string packet(100, 'p');
  PngChunk xmp = build_xmp_itxt_chunk(packet);
  EXPECT_TRUE(xmp.is("iTXt"));
  // 17 bytes of keyword, its NUL, four empty or zero iTXt fields and 100 bytes of packet: 17 + 5 +
  // 100 = 122.
  EXPECT_EQ(xmp.length, 122u);
  EXPECT_EQ(Bytes(xmp.data.begin(), xmp.data.begin() + 22),
            concat({ascii("XML:com.adobe.xmp"), Bytes(5, 0)}));
  EXPECT_EQ(xmp.crc, png_crc32(xmp.chunk_type, xmp.data));
  auto text = decode_png_text(xmp);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->keyword, "XML:com.adobe.xmp");
  EXPECT_EQ(text->text, packet);

  Bytes written;
  write_png_chunk(written, xmp);
  EXPECT_EQ(written, fixtures::png_chunk("iTXt", xmp.data));
  // Written straight into a buffer that already holds bytes: the same chunk
  // (its CRC over the data alone), and the size it announces.
  Bytes direct{0xAA};
  write_xmp_itxt_chunk(direct, packet);
  EXPECT_EQ(direct, concat({Bytes{0xAA}, written}));
  // The size covers the whole chunk, not the data alone: 122 bytes plus 12 for length, type and
  // CRC, which is 134.
  EXPECT_EQ(xmp_itxt_chunk_size(packet), written.size());
}

TEST(DecodePngRawProfile, TheLayoutOfImageMagickAndNothingElse) {
  // The number counts decoded bytes, not hex digits, and has to match exactly: 0a0b is 2 bytes, so
  // both 3 and 1 are refused. White space may even split a pair, as in 6, tab, 1 for 61. A profile
  // of 0 bytes is valid and gives an empty vector, not nullopt.
  const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
      {"\nexif\n       4\n4d4d002a\n", hex("4D 4D 00 2A")},
      {"\nxmp\n5\n3C3F78\r\n 70 6\t1\n", hex("3C 3F 78 70 61")},  // upper case, white space anywhere
      {"\nexif\n       0\n", Bytes{}},
      {"\nany\n       2\n0a0b", hex("0A 0B")},   // no last line break
      {"exif\n       2\n0a0b\n", std::nullopt},  // no first line break
      {"\nexif       2 0a0b", std::nullopt},     // no line of its own for the type
      {"\nexif\n\n0a0b\n", std::nullopt},        // no length
      {"\nexif\n  -2\n0a0b\n", std::nullopt},
      {"\nexif\n   2 \n0a0b\n", std::nullopt},  // anything but a line break behind the length
      {"\nexif\n       2\n0a0g\n", std::nullopt},
      {"\nexif\n       2\n0a0b0\n", std::nullopt},  // an odd digit
      {"\nexif\n       3\n0a0b\n", std::nullopt},
      {"\nexif\n       1\n0a0b\n", std::nullopt},
      {"\nexif\n99999999999999999999999\n0a0b\n", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_png_raw_profile(text), bytes) << text;
}

TEST(PngTextKeyword, DataBeforeTheFirstNul) {
  // Two bytes behind the keyword do not make a complete iTXt; the keyword is still found, since
  // all it needs is the NUL.
  EXPECT_EQ(png_text_keyword(chunk_of("iTXt", concat({ascii("dc:subject"), {0, 1}}))), "dc:subject");
  EXPECT_EQ(png_text_keyword(chunk_of("iTXt", ascii("nonul"))), std::nullopt);
}

TEST(PngFileReader, StreamsChunksFromAFile) {
  fixtures::ScratchDir dir;
  const std::string path = dir.write("a.png", fixtures::real_png(2, 3));
  auto reader = FileReader::open(path);
  ASSERT_TRUE(reader.ok());
  Bytes signature(8);
  // The signature has to be consumed first. read_png_chunk would otherwise take its first four
  // bytes, 89 50 4E 47, for a length, which is above the format's limit.
  ASSERT_TRUE(read_exact(*reader, signature).ok());
  EXPECT_EQ(signature, Bytes(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end()));
  std::vector<std::string> types;
  while (true) {
    auto chunk = read_png_chunk(*reader);
    ASSERT_TRUE(chunk.ok());
    // The empty optional is the normal way out of the loop; an error has already ended the test
    // above.
    if (!chunk->has_value()) break;
    types.emplace_back((*chunk)->type());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

}  // namespace
