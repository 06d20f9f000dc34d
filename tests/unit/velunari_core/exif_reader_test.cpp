/*
 * Feeds hand-built TIFF blocks to parse_tiff_exif and checks the names, value texts, byte order
 * and raw entries that come out. tiff_block lays out the header, IFD0 and a tail for values that
 * do not fit an entry's four-byte field, and tail_offset tells what offset such a field must hold.
 * parse_map and single_value reduce a result to plain strings for comparison. In the cases here a
 * bad header is an error, while damage further in only costs entries or leaves their text empty.
 * The lookups between tag numbers and names are checked at the end.
 */
#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "velunari/exif.h"

using namespace velunari;
using fixtures::ascii;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::hex;
using fixtures::RawIfdEntry;
using fixtures::tiff_block;

namespace {

// Offset where tiff_block's tail starts for n IFD0 entries.
std::uint32_t tail_offset(std::size_t n) { return static_cast<std::uint32_t>(14 + 12 * n); }

// Copying into a std::map orders the entries by name, so comparisons do not depend on the order in
// which TextMap yields them.
std::map<std::string, std::string> sorted(const TextMap& map) { return {map.begin(), map.end()}; }

std::map<std::string, std::string> parse_map(const Bytes& block) {
  auto parsed = parse_tiff_exif(block);
  // ASSERT_TRUE would not compile in a function that returns a value, so a failure is recorded
  // here and the caller goes on with an empty map.
  EXPECT_TRUE(parsed.ok()) << parsed.error().describe();
  return parsed.ok() ? sorted(parsed->map) : std::map<std::string, std::string>{};
}

// The text one entry reads as, in both byte orders. `tail` is appended at
// tail_offset(1) and `field` may point into it.
std::string single_value(bool little, std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes field,
                         Bytes tail = {}) {
  const auto map = parse_map(tiff_block(little, {{tag, type, count, std::move(field)}}, tail));
  EXPECT_LE(map.size(), 1u);
  // "<absent>" tells an entry that was skipped from one that is present with an empty text; the
  // cases below rely on this difference.
  return map.empty() ? "<absent>" : map.begin()->second;
}

TEST(ParseTiffExif, HeaderChecks) {
  // Seven bytes, one short of the 8-byte header. The valid byte-order mark makes sure that the
  // length is what gets refused.
  auto short_block = parse_tiff_exif(hex("4D 4D 00 2A 00 00 00"));
  ASSERT_FALSE(short_block.ok());
  EXPECT_EQ(short_block.error().kind(), MetaErrorKind::Exif);
  EXPECT_EQ(short_block.error().text(), "Data too short");
  EXPECT_EQ(parse_tiff_exif({}).error().text(), "Data too short");
  // The length is sufficient here, so the mixed mark 49 4D is what fails.
  EXPECT_EQ(parse_tiff_exif(hex("49 4D 2A 00 08 00 00 00")).error().text(), "Invalid TIFF header");

  // Only the header is present, and its IFD0 offset of 8 is exactly the end of the block. There is
  // no room for an entry count, which gives an empty map rather than an error.
  auto empty = parse_tiff_exif(hex("4D 4D 00 2A 00 00 00 08"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->order, ExifByteOrder::Big);
  EXPECT_TRUE(empty->map.empty());

  // The 42 is not examined.
  auto any_magic = parse_tiff_exif(concat({hex("49 49 FF EE 08 00 00 00 01 00"),
                                           hex("12 01 03 00 01 00 00 00 06 00 00 00"), hex("00 00 00 00")}));
  ASSERT_TRUE(any_magic.ok());
  // The entry also shows the little-endian reading: 12 01 is tag 0x0112 (274, Orientation), and 06
  // 00 is the value 6.
  EXPECT_EQ(any_magic->order, ExifByteOrder::Little);
  EXPECT_EQ(sorted(any_magic->map), (std::map<std::string, std::string>{{"Orientation", "6"}}));

  // IFD0 offset beyond the block: empty map, no error.
  auto far = parse_tiff_exif(hex("4D 4D 00 2A 00 00 FF 00 00 00"));
  // The offset is 0xFF00, or 65280, in a block of ten bytes.
  ASSERT_TRUE(far.ok());
  EXPECT_TRUE(far->map.empty());
}

TEST(ParseTiffExif, FollowsTheExifPointerButNotGpsOrNextIfd) {
  // Everything is built with the helpers of the chosen order, so both passes must end in the same
  // map.
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    auto u16 = little ? fixtures::le16 : fixtures::be16;
    auto u32 = little ? fixtures::le32 : fixtures::be32;
    // IFD0: Make (in field), DateTime (in tail), Exif pointer, GPS pointer.
    const std::uint32_t tail = tail_offset(4);
    const Bytes date = ascii(std::string_view("2024:01:02 03:04:05\0", 20));
    // With four entries the tail starts at 14 + 48 = 62. The date takes 20 bytes including its
    // NUL, so the Exif IFD begins at 82.
    const std::uint32_t exif_ifd = tail + 20;
    // One entry makes this IFD 2 + 12 + 4 = 18 bytes long, so its rational value lies right behind
    // it, at 82 + 18 = 100.
    const Bytes exif_ifd_bytes = concat(
        {u16(1), u16(33434), u16(kExifRational), u32(1), u32(exif_ifd + 18), u32(0), u32(1), u32(250)});
    Bytes block = tiff_block(little,
                             {{271, kExifAscii, 4, ascii(std::string_view("Abc\0", 4))},
                              {306, kExifAscii, 20, u32(tail)},
                              {kExifIfdPointerTag, kExifLong, 1, u32(exif_ifd)},
                              {34853, kExifLong, 1, u32(4242)}},
                             concat({date, exif_ifd_bytes}));
    // Point IFD0's next-IFD offset at a second IFD with a Model: IFD1 is
    // never read.
    const Bytes ifd1 =
        concat({u16(1), u16(272), u16(kExifAscii), u32(2), ascii(std::string_view("M\0\0\0", 4)), u32(0)});
    // Must be taken before ifd1 is appended, because the old size of the block is the offset where
    // ifd1 will start.
    const Bytes next = u32(static_cast<std::uint32_t>(block.size()));
    // IFD0's next-IFD field follows the 8-byte header, the 2-byte count and four 12-byte entries,
    // so it is at 10 + 48 = 58.
    std::copy(next.begin(), next.end(), block.begin() + 10 + 12 * 4);
    block = concat({block, ifd1});
    // The GPS pointer is treated as an ordinary LONG whose tag has no name, hence "Unknown" with
    // 4242. The Exif pointer leaves no entry of its own, and Model is missing because IFD1 was not
    // read.
    EXPECT_EQ(parse_map(block), (std::map<std::string, std::string>{{"Make", "Abc"},
                                                                    {"DateTime", "2024:01:02 03:04:05"},
                                                                    {"ExposureTime", "1/250"},
                                                                    {"Unknown", "4242"}}));
  }
}

TEST(ParseTiffExif, StructuralLimitsNeverFail) {
  // Count 5 with room for 3 entries: 3 entries.
  Bytes three = tiff_block(false, {{274, kExifShort, 1, hex("00 01 00 00")},
                                   {296, kExifShort, 1, hex("00 02 00 00")},
                                   {305, kExifAscii, 2, hex("53 00 00 00")}});
  // What remains is 8 + 2 + 3 * 12 = 46 bytes, ending exactly after the third entry.
  three.resize(three.size() - 4);  // drop the next-IFD offset
  // Byte 9 is the low byte of the big-endian entry count at offset 8, so the count goes from 3 to
  // 5 while the entries stay the same.
  three[9] = 5;
  EXPECT_EQ(parse_map(three).size(), 3u);

  // Exif pointer beyond the block: nothing added.
  EXPECT_TRUE(parse_map(tiff_block(false, {{kExifIfdPointerTag, kExifLong, 1, hex("00 00 FF 00")}})).empty());

  // Pointers that loop back to IFD0 or to themselves end.
  auto looping = parse_tiff_exif(tiff_block(false, {{kExifIfdPointerTag, kExifLong, 1, hex("00 00 00 08")},
                                                    {271, kExifAscii, 2, hex("41 00 00 00")}}));
  ASSERT_TRUE(looping.ok());
  // The pointer back to offset 8 comes before Make in the entry list, so the result also shows
  // that reading goes on after the loop is cut.
  EXPECT_EQ(sorted(looping->map), (std::map<std::string, std::string>{{"Make", "A"}}));

  // A long chain of IFDs each pointing to the next is cut off, not
  // followed into a stack overflow.
  Bytes chain = hex("4D 4D 00 2A 00 00 00 08");
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Each IFD takes 2 + 12 + 4 = 18 bytes and the first starts at 8, so the one for i = 0 points
    // to 26, and so on. The last pointer is 90008, the end of the block.
    const std::uint32_t next = 8 + 18 * (i + 1);
    chain = concat({chain, hex("00 01"), fixtures::be16(kExifIfdPointerTag), fixtures::be16(kExifLong),
                    fixtures::be32(1), fixtures::be32(next), fixtures::be32(0)});
  }
  // Only success is required; how deep the parser goes before it stops is left open.
  EXPECT_TRUE(parse_tiff_exif(chain).ok());
}

TEST(ParseTiffExif, ValueTexts) {
  struct Case {
    const char* name;
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes field;  // big-endian; converted below for II where numbers are involved
    Bytes tail;
    std::string expected;
  };
  // For one entry this is 8 + 2 + 12 + 4 = 26: header, count, entry and next-IFD offset.
  const std::uint32_t t = tail_offset(1);
  const Bytes json = ascii("{\"a\":1}");
  // A few rules run through the cases. The final NUL of a text is dropped, inner ones stay. A
  // UserComment whose prefix or length does not give a text falls back to its byte count, as the
  // 2000-byte MakerNote does. A rational uses just its first pair, and 5 over 0 becomes "5". The
  // huge count needs 64-bit arithmetic: in 32 bits, 2 * 4294967295 + 26 would wrap to 24, which
  // looks as if it lay inside the 26-byte block.
  const Case cases[] = {
      {"ASCII Make with NUL", 271, kExifAscii, 6, fixtures::be32(t), ascii(std::string_view("Canon\0", 6)),
       "Canon"},
      {"ASCII one letter padded", 271, kExifAscii, 2, hex("41 00 00 00"), {}, "A"},
      {"ASCII inner NUL kept", 271, kExifAscii, 4, hex("41 00 42 00"), {}, std::string("A\0B", 3)},
      {"ASCII invalid UTF-8", 271, kExifAscii, 2, hex("FF 00 00 00"), {}, "\xEF\xBF\xBD"},
      {"UserComment ASCII", kUserCommentTag, kExifUndefined, static_cast<std::uint32_t>(8 + json.size() + 1),
       fixtures::be32(t), concat({ascii(std::string_view("ASCII\0\0\0", 8)), json, {0}}), "{\"a\":1}"},
      {"UserComment of 8 bytes", kUserCommentTag, kExifUndefined, 8, fixtures::be32(t),
       ascii(std::string_view("ASCII\0\0\0", 8)), "8 bytes"},
      {"UserComment UNICODE", kUserCommentTag, kExifUndefined, 12, fixtures::be32(t),
       concat({ascii(std::string_view("UNICODE\0", 8)), hex("00 41 00 42")}), "AB"},
      {"UserComment UNICODE odd count", kUserCommentTag, kExifUndefined, 11, fixtures::be32(t),
       concat({ascii(std::string_view("UNICODE\0", 8)), hex("00 41 00")}), "11 bytes"},
      {"UserComment JIS", kUserCommentTag, kExifUndefined, 10, fixtures::be32(t),
       concat({ascii(std::string_view("JIS\0\0\0\0\0", 8)), hex("41 42")}), "10 bytes"},
      {"UserComment as BYTE", kUserCommentTag, kExifByte, 10, fixtures::be32(t),
       concat({ascii(std::string_view("ASCII\0\0\0", 8)), ascii("hi")}), "hi"},
      {"ExifVersion", 36864, kExifUndefined, 4, ascii("0230"), {}, "30323330"},
      {"ComponentsConfiguration", 37121, kExifUndefined, 4, hex("01 02 03 00"), {}, "01020300"},
      {"BYTE count 0", 41728, kExifByte, 0, hex("01 02 03 04"), {}, ""},
      {"BYTE count 3", 41728, kExifByte, 3, hex("0A 0B 0C 0D"), {}, "0a0b0c"},
      {"MakerNote 2000 bytes", 37500, kExifUndefined, 2000, fixtures::be32(t), Bytes(2000, 1), "2000 bytes"},
      {"RATIONAL", 33434, kExifRational, 1, fixtures::be32(t),
       concat({fixtures::be32(1), fixtures::be32(250)}), "1/250"},
      {"RATIONAL not reduced", 33437, kExifRational, 1, fixtures::be32(t),
       concat({fixtures::be32(28), fixtures::be32(10)}), "28/10"},
      {"RATIONAL over 0", 33437, kExifRational, 2, fixtures::be32(t),
       concat({fixtures::be32(5), fixtures::be32(0), fixtures::be32(7), fixtures::be32(1)}), "5"},
      {"RATIONAL count 0", 33437, kExifRational, 0, hex("00 00 00 00"), {}, ""},
      {"SHORT count 1", 34855, kExifShort, 1, hex("00 64 00 00"), {}, "100"},
      {"SHORT count 4", 37396, kExifShort, 4, fixtures::be32(t), hex("00 0A 00 14 00 1E 00 28"),
       "10, 20, 30, 40"},
      {"SHORT count 2 in the field", 258, kExifShort, 2, hex("00 08 00 08"), {}, "8, 8"},
      {"SHORT count 0", 258, kExifShort, 0, hex("00 00 00 00"), {}, "0 values"},
      {"LONG count 1", 256, kExifLong, 1, fixtures::be32(4000), {}, "4000"},
      {"LONG count 2", 256, kExifLong, 2, fixtures::be32(t), Bytes(8, 0), "2 values"},
      {"LONG count 0", 256, kExifLong, 0, hex("00 00 00 00"), {}, "0 values"},
      {"SLONG", 37380, kExifSLong, 1, fixtures::be32(5), {}, ""},
      {"SRATIONAL", 37380, kExifSRational, 1, fixtures::be32(t), Bytes(8, 0), ""},
      {"SBYTE skipped", 271, kExifSByte, 1, hex("01 00 00 00"), {}, "<absent>"},
      {"SSHORT skipped", 271, kExifSShort, 1, hex("00 01 00 00"), {}, "<absent>"},
      {"type 0 skipped", 271, 0, 1, hex("00 01 00 00"), {}, "<absent>"},
      {"type 11 skipped", 271, 11, 1, hex("00 01 00 00"), {}, "<absent>"},
      {"value beyond the block", 271, kExifAscii, 50, fixtures::be32(t), ascii("short"), ""},
      {"huge count does not overflow", 258, kExifShort, 0xFFFFFFFF, fixtures::be32(t), {}, ""},
  };
  // All of these are read as big-endian; the test after this one covers little-endian numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(single_value(false, c.tag, c.type, c.count, c.field, c.tail), c.expected);
  }
}

TEST(ParseTiffExif, LittleEndianNumbersAndBigEndianUnicode) {
  const std::uint32_t t = tail_offset(1);
  // Read in the wrong order, 64 00 would give 25600 instead of 100.
  EXPECT_EQ(single_value(true, 34855, kExifShort, 1, hex("64 00 00 00")), "100");
  EXPECT_EQ(single_value(true, 256, kExifLong, 1, fixtures::le32(4000)), "4000");
  EXPECT_EQ(single_value(true, 33434, kExifRational, 1, fixtures::le32(t),
                         concat({fixtures::le32(1), fixtures::le32(250)})),
            "1/250");
  // Two SHORTs take four bytes, so they sit in the field itself and no offset is followed.
  EXPECT_EQ(single_value(true, 37396, kExifShort, 2, hex("0A 00 14 00")), "10, 20");
  // UNICODE comments are big-endian whatever the block's order.
  EXPECT_EQ(single_value(true, kUserCommentTag, kExifUndefined, 12, fixtures::le32(t),
                         concat({ascii(std::string_view("UNICODE\0", 8)), hex("00 41 00 42")})),
            "AB");
}

TEST(ParseTiffExif, LaterEntriesOfTheSameNameReplaceEarlierOnes) {
  // Tags 40000 and 40001 have no name and share the key "Unknown", so the value 2 overwrites 1
  // even though Make stands between them.
  const auto map = parse_map(tiff_block(false, {{40000, kExifShort, 1, hex("00 01 00 00")},
                                                {271, kExifAscii, 2, hex("41 00 00 00")},
                                                {40001, kExifShort, 1, hex("00 02 00 00")}}));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"Make", "A"}, {"Unknown", "2"}}));
}

TEST(ParseTiffExif, KeepsStoredEntriesOfReadableValues) {
  const std::uint32_t t = tail_offset(2);
  // Both entries point to the same six bytes at offset 14 + 24 = 38. MakerNote needs exactly six,
  // while Make claims 50 and runs past the end.
  auto parsed = parse_tiff_exif(tiff_block(
      false, {{37500, kExifUndefined, 6, fixtures::be32(t)}, {271, kExifAscii, 50, fixtures::be32(t)}},
      hex("01 02 03 04 05 06")));
  ASSERT_TRUE(parsed.ok());
  // Asserted first because at() on the next line would throw if the key were missing.
  ASSERT_TRUE(parsed->stored.count("MakerNote"));
  // `stored` keeps the raw bytes of the value, whereas `map` holds its text form.
  EXPECT_EQ(parsed->stored.at("MakerNote").value, hex("01 02 03 04 05 06"));
  EXPECT_EQ(parsed->map.at("Make"), "");
  EXPECT_FALSE(parsed->stored.count("Make"));  // its bytes lay beyond the block
}

TEST(ExifTagNames, TableLookups) {
  EXPECT_EQ(exif_tag_name(271), "Make");
  EXPECT_EQ(exif_tag_name(42016), "ImageUniqueID");
  EXPECT_EQ(exif_tag_name(270), "Unknown");  // ImageDescription is not in the table
  // This is the GPS pointer tag, which is why its offset shows up as an "Unknown" value in the
  // pointer test above.
  EXPECT_EQ(exif_tag_name(34853), "Unknown");
  EXPECT_EQ(exif_tag_for_name("ISO"), 34855);
  // Two names lead to the same tag number, so going from name to number and back need not return
  // the name one began with.
  EXPECT_EQ(exif_tag_for_name("ISOSpeedRatings"), 34855);
  // Lookup by name is case-sensitive.
  EXPECT_EQ(exif_tag_for_name("make"), std::nullopt);
  EXPECT_EQ(exif_tag_for_name("Title"), std::nullopt);
  // "Unknown" stands for many tags at once, so it has no single number to return.
  EXPECT_EQ(exif_tag_for_name("Unknown"), std::nullopt);
}

}  // namespace
