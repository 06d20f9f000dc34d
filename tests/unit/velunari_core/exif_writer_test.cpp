#include <gtest/gtest.h>

#include <random>

#include "image_fixtures.h"
#include "velunari/exif.h"

using namespace velunari;
using fixtures::ascii;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::hex;
using fixtures::to_hex;

namespace {

TextMap map_of(std::initializer_list<std::pair<const char*, std::string>> entries) {
  TextMap map;
  for (const auto& [k, v] : entries) map[k] = v;
  return map;
}

Bytes build(const TextMap& map, ExifByteOrder order) {
  auto block = build_tiff_exif(map, order);
  EXPECT_TRUE(block.ok()) << block.error().describe();
  return block.ok() ? *block : Bytes{};
}

std::map<std::string, std::string> sorted_entries(const TextMap& map) { return {map.begin(), map.end()}; }

TEST(BuildTiffExif, GoldenBlocks) {
  EXPECT_EQ(to_hex(build(map_of({{"Make", "Canon"}}), ExifByteOrder::Big)),
            to_hex(hex("4D 4D 00 2A 00 00 00 08 00 01 01 0F 00 02 00 00 00 06 00 00 00 1A 00 00 00 00"
                       "43 61 6E 6F 6E 00")));
  EXPECT_EQ(to_hex(build(map_of({{"Orientation", "6"}}), ExifByteOrder::Little)),
            to_hex(hex("49 49 2A 00 08 00 00 00 01 00 12 01 03 00 01 00 00 00 06 00 00 00 00 00 00 00")));
  // The resolutions are RATIONALs: "350" gives 350/1 in the data area.
  EXPECT_EQ(to_hex(build(map_of({{"XResolution", "350"}}), ExifByteOrder::Big)),
            to_hex(hex("4D 4D 00 2A 00 00 00 08 00 01 01 1A 00 05 00 00 00 01 00 00 00 1A 00 00 00 00"
                       "00 00 01 5E 00 00 00 01")));
  // UserComment: IFD0 holds only the pointer (value 26); the Exif IFD's
  // entry points at 44, where the data area starts.
  EXPECT_EQ(to_hex(build(map_of({{"UserComment", "{}"}}), ExifByteOrder::Big)),
            to_hex(hex("4D 4D 00 2A 00 00 00 08 00 01 87 69 00 04 00 00 00 01 00 00 00 1A 00 00 00 00"
                       "00 01 92 86 00 07 00 00 00 0B 00 00 00 2C 00 00 00 00"
                       "41 53 43 49 49 00 00 00 7B 7D 00")));
}

TEST(BuildTiffExif, EmptyBlockForMapsWithoutKnownNames) {
  const Bytes empty_big = hex("4D 4D 00 2A 00 00 00 08 00 00 00 00 00 00");
  EXPECT_EQ(build(TextMap{}, ExifByteOrder::Big), empty_big);
  EXPECT_EQ(build(map_of({{"Title", "t"}, {"Description", "d"}, {"Headline", "h"}}), ExifByteOrder::Big),
            empty_big);
  EXPECT_EQ(build(map_of({{"Unknown", "5"}}), ExifByteOrder::Big), empty_big);
  EXPECT_EQ(build(map_of({{"make", "lower case is no name"}}), ExifByteOrder::Little),
            hex("49 49 2A 00 08 00 00 00 00 00 00 00 00 00"));
}

TEST(BuildTiffExif, NumberRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> field;  // nothing: "Invalid number: " + text
  };
  const Case cases[] = {
      {"Orientation", "3", hex("00 03 00 00")},
      {"Orientation", "+3", hex("00 03 00 00")},
      {"Orientation", "0065535", hex("FF FF 00 00")},
      {"Orientation", "x", std::nullopt},
      {"Orientation", "70000", std::nullopt},
      {"Orientation", "65536", std::nullopt},
      {"Orientation", "-1", std::nullopt},
      {"Orientation", "++3", std::nullopt},
      {"Orientation", "+", std::nullopt},
      {"Orientation", "", std::nullopt},
      {"Orientation", "3 ", std::nullopt},
      {"ImageWidth", " 800", std::nullopt},
      {"ImageWidth", "800", hex("00 00 03 20")},
      {"ImageWidth", "4294967295", hex("FF FF FF FF")},
      {"ImageWidth", "4294967296", std::nullopt},
      {"ImageWidth", "99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    auto block = build_tiff_exif(map_of({{c.name, c.text}}), ExifByteOrder::Big);
    if (c.field) {
      ASSERT_TRUE(block.ok());
      EXPECT_EQ(Bytes(block->begin() + 18, block->begin() + 22), *c.field);
    } else {
      ASSERT_FALSE(block.ok());
      EXPECT_EQ(block.error().kind(), MetaErrorKind::Exif);
      EXPECT_EQ(block.error().text(), "Invalid number: " + c.text);
    }
  }
  // A bad number fails the build even among good entries.
  EXPECT_FALSE(build_tiff_exif(map_of({{"Make", "A"}, {"Flash", "on"}}), ExifByteOrder::Big).ok());
}

TEST(BuildTiffExif, RationalsNeverFail) {
  struct Case {
    std::string text;
    std::uint32_t numerator, denominator;
  };
  const Case cases[] = {{"1/250", 1, 250}, {"5", 5, 1},   {"0.004", 0, 1}, {"3/0", 3, 0}, {"2.8", 0, 1},
                        {"1/2/3", 1, 2},   {"x/y", 0, 1}, {"+7/+8", 7, 8}, {"", 0, 1},    {"/9", 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes block = build(map_of({{"FNumber", c.text}}), ExifByteOrder::Big);
    // Exif IFD entry at 28 (N = 0), its value at D = 44.
    ASSERT_EQ(block.size(), 52u);
    EXPECT_EQ(Bytes(block.begin() + 28, block.begin() + 40),
              concat({hex("82 9D 00 05 00 00 00 01"), fixtures::be32(44)}));
    EXPECT_EQ(Bytes(block.begin() + 44, block.end()),
              concat({fixtures::be32(c.numerator), fixtures::be32(c.denominator)}));
  }
}

TEST(BuildTiffExif, ByteGroupsAndTextGroup) {
  // ExifVersion: UNDEFINED, count 4, the characters in the field.
  const Bytes version = build(map_of({{"ExifVersion", "0230"}}), ExifByteOrder::Big);
  EXPECT_EQ(Bytes(version.begin() + 28, version.begin() + 40),
            concat({hex("90 00 00 07 00 00 00 04"), ascii("0230")}));
  // An empty text of the Text group: ASCII count 1 holding one 00.
  const Bytes empty_make = build(map_of({{"Make", ""}}), ExifByteOrder::Little);
  EXPECT_EQ(Bytes(empty_make.begin() + 10, empty_make.begin() + 22),
            hex("0F 01 02 00 01 00 00 00 00 00 00 00"));
  // Names of the Text group stay text even when they look numeric.
  const Bytes pixel = build(map_of({{"PixelXDimension", "4000"}}), ExifByteOrder::Big);
  EXPECT_EQ(Bytes(pixel.begin() + 28, pixel.begin() + 36), hex("A0 02 00 02 00 00 00 05"));
}

TEST(BuildTiffExif, IsoAndIsoSpeedRatingsAreBothWritten) {
  const Bytes block = build(map_of({{"ISO", "100"}, {"ISOSpeedRatings", "200"}}), ExifByteOrder::Big);
  // Exif IFD with two entries of tag 34855 (0x8827).
  EXPECT_EQ(Bytes(block.begin() + 26, block.begin() + 28), hex("00 02"));
  EXPECT_EQ(Bytes(block.begin() + 28, block.begin() + 30), hex("88 27"));
  EXPECT_EQ(Bytes(block.begin() + 40, block.begin() + 42), hex("88 27"));
}

TEST(BuildTiffExif, LayoutWithBothIfds) {
  const TextMap map = map_of({{"Make", "Maker"},
                              {"Model", "M"},
                              {"Orientation", "1"},
                              {"ExposureTime", "1/8"},
                              {"UserComment", "hello"},
                              {"DateTimeOriginal", "2024:01:01 00:00:00"}});
  for (ExifByteOrder order : {ExifByteOrder::Big, ExifByteOrder::Little}) {
    const Bytes block = build(map, order);
    auto u16 = [&](std::size_t at) {
      return order == ExifByteOrder::Big ? (block[at] << 8) | block[at + 1]
                                         : block[at] | (block[at + 1] << 8);
    };
    auto u32 = [&](std::size_t at) {
      return order == ExifByteOrder::Big ? (std::uint32_t(u16(at)) << 16) | u16(at + 2)
                                         : std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16);
    };
    const std::size_t n = 3, m = 3;
    EXPECT_EQ(u16(8), n + 1);  // IFD0's count includes the pointer
    // IFD0 sorted by tag, pointer last.
    EXPECT_EQ(u16(10), 271);
    EXPECT_EQ(u16(22), 272);
    EXPECT_EQ(u16(34), 274);
    EXPECT_EQ(u16(10 + 12 * n), kExifIfdPointerTag);
    EXPECT_EQ(u32(10 + 12 * n + 8), 26 + 12 * n);
    EXPECT_EQ(u32(22 + 12 * n), 0u);  // IFD0 next offset
    EXPECT_EQ(u16(26 + 12 * n), m);
    EXPECT_EQ(u16(28 + 12 * n), 33434);
    EXPECT_EQ(u16(40 + 12 * n), 36867);
    EXPECT_EQ(u16(52 + 12 * n), kUserCommentTag);
    EXPECT_EQ(u32(28 + 12 * n + 12 * m), 0u);
    // Values follow each other from D without padding, in entry order:
    // Make (6 bytes) at D, then ExposureTime (8), DateTimeOriginal (20),
    // UserComment (14).
    const std::uint32_t d = 32 + 12 * n + 12 * m;
    EXPECT_EQ(u32(10 + 8), d);
    EXPECT_EQ(u32(28 + 12 * n + 8), d + 6);
    EXPECT_EQ(u32(40 + 12 * n + 8), d + 14);
    EXPECT_EQ(u32(52 + 12 * n + 8), d + 34);
    EXPECT_EQ(block.size(), d + 48);

    auto parsed = parse_tiff_exif(block);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->order, order);
    EXPECT_EQ(sorted_entries(parsed->map), sorted_entries(map));
  }
}

TEST(WriteIfdEntry, InlineAndDataAreaValues) {
  std::vector<std::uint8_t> out, data;
  write_ifd_entry(out, ExifByteOrder::Big, {274, kExifShort, 1, hex("00 06")}, data, 100);
  EXPECT_EQ(out, hex("01 12 00 03 00 00 00 01 00 06 00 00"));
  EXPECT_TRUE(data.empty());
  out.clear();
  write_ifd_entry(out, ExifByteOrder::Little, {271, kExifAscii, 5, ascii(std::string_view("abcd\0", 5))},
                  data, 101);
  EXPECT_EQ(out, hex("0F 01 02 00 05 00 00 00 65 00 00 00"));
  write_ifd_entry(out, ExifByteOrder::Little, {272, kExifAscii, 3, ascii(std::string_view("xy\0", 3))}, data,
                  101);
  EXPECT_EQ(data, ascii(std::string_view("abcd\0", 5)));  // the short one stayed inline
}

// For maps of known names and valid values, reading the built block gives
// the map back, in both byte orders.
TEST(ExifRoundTrip, KnownNamesAndValidValuesComeBack) {
  std::mt19937 random(12345);
  const std::vector<std::string> text_names = {
      "Make",        "Model",           "Software",         "DateTime",
      "Artist",      "Copyright",       "DateTimeOriginal", "ImageUniqueID",
      "SubjectArea", "PixelXDimension", "LensMakerNote"};
  const std::vector<std::string> short_names = {"Orientation", "ResolutionUnit",  "Flash",       "ColorSpace",
                                                "Contrast",    "ISOSpeedRatings", "WhiteBalance"};
  auto random_text = [&](bool allow_empty) {
    static const std::string alphabet = "abcXYZ019 :/{}\"'\xC3\xA9\xE2\x82\xAC";
    std::string s;
    const int len = static_cast<int>(random() % 40) + (allow_empty ? 0 : 1);
    for (int i = 0; i < len; ++i) s += alphabet[random() % (alphabet.size() - 5)];
    if (random() % 3 == 0) s += "\xC3\xA9\xE2\x82\xAC";  // multi-byte UTF-8
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    TextMap map;
    for (const std::string& name : text_names) {
      if (random() % 2 && exif_tag_for_name(name)) map[name] = random_text(true);
    }
    for (const std::string& name : short_names) {
      if (random() % 2) map[name] = std::to_string(random() % 65536);
    }
    if (random() % 2) map["ImageWidth"] = std::to_string(random());
    if (random() % 2) map["XResolution"] = std::to_string(random());
    if (random() % 2)
      map["ExposureTime"] = std::to_string(random() % 100 + 1) + "/" + std::to_string(random() % 9000 + 1);
    if (random() % 2) map["UserComment"] = random_text(false);
    if (random() % 2) map["ExifVersion"] = "0231";
    for (ExifByteOrder order : {ExifByteOrder::Big, ExifByteOrder::Little}) {
      auto block = build_tiff_exif(map, order);
      ASSERT_TRUE(block.ok());
      auto parsed = parse_tiff_exif(*block);
      ASSERT_TRUE(parsed.ok());
      TextMap expected = map;
      if (auto it = expected.find("ExifVersion"); it != expected.end())
        it->second = "30323331";  // read as hex
      if (auto it = expected.find("XResolution"); it != expected.end()) it->second = it->second.str() + "/1";
      ASSERT_EQ(sorted_entries(parsed->map), sorted_entries(expected)) << "round " << round;
    }
  }
}

// What the writer makes of a text against what the reader read: a rational
// is the same value when its two numbers are.
TEST(ExifTextUnchanged, SameTextOrSameRational) {
  struct Case {
    const char* name;
    const char* text;
    const char* old_text;
    bool unchanged;
  };
  for (const Case& c :
       {Case{"XResolution", "350", "350/1", true}, Case{"XResolution", "350/1", "350/1", true},
        Case{"FNumber", "2.8", "0/1", true}, Case{"XResolution", "350", "72/1", false},
        Case{"XResolution", "5/1", "5", false},  // read from 5/0
        Case{"XResolution", "5", "5", true}, Case{"XResolution", "350", "", false},
        Case{"Make", "A", "A/1", false}, Case{"Make", "A", "A", true}}) {
    EXPECT_EQ(exif_text_unchanged(c.name, c.text, c.old_text), c.unchanged)
        << c.name << " " << c.text << " / " << c.old_text;
  }
}

TEST(ExifRebuild, UnchangedEntriesKeepTheirStoredBytes) {
  // An old block with values the reader only summarises.
  const std::uint32_t t = 14 + 12 * 5;
  const Bytes old_block = fixtures::tiff_block(
      true,
      {{271, kExifAscii, 2, hex("41 00 00 00")},
       {282, kExifRational, 1, fixtures::le32(t)},
       {296, kExifShort, 1, hex("02 00 00 00")},
       {305, kExifAscii, 40, fixtures::le32(9999)},  // unreadable: beyond the block
       {kExifIfdPointerTag, kExifLong, 1, fixtures::le32(t + 8)}},
      concat({fixtures::le32(72), fixtures::le32(1),
              // Exif IFD: ExifVersion 0230, MakerNote of 10 bytes, SubjectArea 2 SHORTs
              fixtures::le16(3), fixtures::le16(36864), fixtures::le16(kExifUndefined), fixtures::le32(4),
              ascii("0230"), fixtures::le16(37500), fixtures::le16(kExifUndefined), fixtures::le32(10),
              fixtures::le32(t + 8 + 42), fixtures::le16(37396), fixtures::le16(kExifShort),
              fixtures::le32(2), hex("0A 00 14 00"), fixtures::le32(0),
              hex("00 01 02 03 04 05 06 07 08 09")}));
  auto old = parse_tiff_exif(old_block);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->map.at("ExifVersion"), "30323330");
  EXPECT_EQ(old->map.at("MakerNote"), "10 bytes");
  EXPECT_EQ(old->map.at("XResolution"), "72/1");

  TextMap merged = old->map;
  merged["Make"] = "NewMake";
  merged["UserComment"] = "{\"k\":1}";
  for (ExifByteOrder order : {ExifByteOrder::Little, ExifByteOrder::Big}) {
    SCOPED_TRACE(order == ExifByteOrder::Big ? "MM" : "II");
    auto rebuilt = build_tiff_exif(merged, order, &old.value());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    auto again = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(again.ok());
    // Same texts as before (the changed ones new), the unreadable Software left out.
    TextMap expected = merged;
    expected.erase("Software");
    EXPECT_EQ(sorted_entries(again->map), sorted_entries(expected));
    // The stored values themselves survived: version bytes, maker note,
    // rational type and the SHORT array.
    EXPECT_EQ(again->stored.at("ExifVersion").value, ascii("0230"));
    EXPECT_EQ(again->stored.at("MakerNote").value, hex("00 01 02 03 04 05 06 07 08 09"));
    EXPECT_EQ(again->stored.at("XResolution").type, kExifRational);
    EXPECT_EQ(again->stored.at("SubjectArea").type, kExifShort);
    EXPECT_EQ(again->stored.at("Make").type, kExifAscii);
  }
  // A changed text is written from the text: a caller's XResolution "350".
  merged["XResolution"] = "350";
  auto changed = build_tiff_exif(merged, ExifByteOrder::Big, &old.value());
  ASSERT_TRUE(changed.ok());
  auto reread = parse_tiff_exif(*changed);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->stored.at("XResolution").type, kExifRational);
  EXPECT_EQ(reread->stored.at("XResolution").value, hex("00 00 01 5E 00 00 00 01"));
  EXPECT_EQ(reread->map.at("XResolution"), "350/1");
}

TEST(ExifRebuild, UnchangedUnreadableNumberDoesNotFailTheWrite) {
  // An Orientation stored as SLONG reads as the empty text; rebuilding with
  // that text unchanged keeps the entry instead of failing on "".
  auto old = parse_tiff_exif(fixtures::tiff_block(false, {{274, kExifSLong, 1, fixtures::be32(3)}}));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->map.at("Orientation"), "");
  auto rebuilt = build_tiff_exif(old->map, ExifByteOrder::Big, &old.value());
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(parse_tiff_exif(*rebuilt)->stored.at("Orientation").type, kExifSLong);
  // Without the old block, the same map fails as a bad number.
  EXPECT_EQ(build_tiff_exif(old->map, ExifByteOrder::Big).error().text(), "Invalid number: ");
}

}  // namespace

// The structural rebuild: a maker note stays at its offset even when the
// new tables no longer fit in front of it, unknown tags and IFD1 come along,
// and a block with nothing to change comes back byte for byte.
TEST(ExifRebuild, MakerNoteKeepsItsOffsetWhenTheTablesGrow) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    auto n16 = [&](std::uint16_t v) { return little ? fixtures::le16(v) : fixtures::be16(v); };
    auto n32 = [&](std::uint32_t v) { return little ? fixtures::le32(v) : fixtures::be32(v); };
    const Bytes note = hex("01 02 03 04 05 06 07 08");
    // IFD0 at 8 (two entries, next IFD1 at 64), the Exif IFD at 38 with the
    // note at 56, IFD1 at 64 with an unknown tag.
    Bytes block = concat({little ? ascii("II") : ascii("MM"),
                          n16(42),
                          n32(8),
                          n16(2),
                          n16(271),
                          n16(kExifAscii),
                          n32(2),
                          ascii(std::string_view("A\0\0\0", 4)),
                          n16(kExifIfdPointerTag),
                          n16(kExifLong),
                          n32(1),
                          n32(38),
                          n32(64),
                          n16(1),
                          n16(37500),
                          n16(kExifUndefined),
                          n32(8),
                          n32(56),
                          n32(0),
                          note,
                          n16(1),
                          n16(0xC000),
                          n16(kExifShort),
                          n32(1),
                          n16(7),
                          n16(0),
                          n32(0)});
    ASSERT_EQ(block.size(), 82u);
    auto old = parse_tiff_exif(block);
    ASSERT_TRUE(old.ok());

    auto same = rebuild_tiff_exif(block, *old, old->map);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, block);

    TextMap merged = old->map;
    merged["Model"] = "A model name longer than four bytes";
    merged["XResolution"] = "350";
    merged["UserComment"] = "{}";
    auto rebuilt = rebuild_tiff_exif(block, *old, merged);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    ASSERT_GE(rebuilt->size(), 64u);
    EXPECT_EQ(Bytes(rebuilt->begin() + 56, rebuilt->begin() + 64), note);
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->order, old->order);
    EXPECT_EQ(back->map.at("Make"), "A");
    EXPECT_EQ(back->map.at("Model"), "A model name longer than four bytes");
    EXPECT_EQ(back->map.at("XResolution"), "350/1");
    EXPECT_EQ(back->map.at("UserComment"), "{}");
    EXPECT_EQ(back->stored.at("MakerNote").value, note);
    // IFD1 is found again through IFD0's next-IFD offset, with its tag.
    const Bytes& out = *rebuilt;
    auto u16 = [&](std::size_t at) {
      return little ? static_cast<std::uint16_t>(out[at] | out[at + 1] << 8)
                    : static_cast<std::uint16_t>(out[at] << 8 | out[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
      return little ? static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16)
                    : static_cast<std::uint32_t>(u16(at) << 16 | u16(at + 2));
    };
    const std::uint32_t ifd0 = u32(4);
    const std::uint32_t ifd1 = u32(ifd0 + 2 + 12 * u16(ifd0));
    ASSERT_GT(ifd1, 0u);
    ASSERT_LE(ifd1 + 14, out.size());
    EXPECT_EQ(u16(ifd1), 1);
    EXPECT_EQ(u16(ifd1 + 2), 0xC000);
    EXPECT_EQ(u16(ifd1 + 10), 7);
  }
}

namespace velunari {
namespace {

// IFD0 with XResolution and YResolution sharing one rational at 38.
Bytes shared_value_block() {
  return concat({ascii("MM"), fixtures::be16(42), fixtures::be32(8), fixtures::be16(2), fixtures::be16(282),
                 fixtures::be16(kExifRational), fixtures::be32(1), fixtures::be32(38), fixtures::be16(283),
                 fixtures::be16(kExifRational), fixtures::be32(1), fixtures::be32(38), fixtures::be32(0),
                 fixtures::be32(72), fixtures::be32(1)});
}

TEST(ExifRebuild, ValuesAreWrittenInPlaceOnlyWhereTheyOwnTheirBytes) {
  const Bytes block = shared_value_block();
  auto old = parse_tiff_exif(block);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->map.at("YResolution"), "72/1");

  // The shared rational is not overwritten: the new one goes to the end.
  TextMap merged = old->map;
  merged["XResolution"] = "350";
  auto rebuilt = rebuild_tiff_exif(block, *old, merged);
  ASSERT_TRUE(rebuilt.ok());
  auto back = parse_tiff_exif(*rebuilt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->map.at("XResolution"), "350/1");
  EXPECT_EQ(back->map.at("YResolution"), "72/1");
  EXPECT_EQ(Bytes(rebuilt->begin() + 38, rebuilt->begin() + 46), Bytes(block.begin() + 38, block.end()));

  // A value of its own is overwritten where it stands: rewriting a comment
  // of the same length does not grow the block.
  TextMap commented = back->map;
  commented["UserComment"] = "{\"a\":1}";
  auto first = rebuild_tiff_exif(*rebuilt, *back, commented);
  ASSERT_TRUE(first.ok());
  auto first_back = parse_tiff_exif(*first);
  ASSERT_TRUE(first_back.ok());
  TextMap again = first_back->map;
  again["UserComment"] = "{\"b\":2}";
  auto second = rebuild_tiff_exif(*first, *first_back, again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size(), first->size());
  auto second_back = parse_tiff_exif(*second);
  ASSERT_TRUE(second_back.ok());
  EXPECT_EQ(second_back->map.at("UserComment"), "{\"b\":2}");
  EXPECT_EQ(second_back->map.at("XResolution"), "350/1");
}

}  // namespace
}  // namespace velunari

namespace {

using fixtures::be16;
using fixtures::be32;

Bytes corpus_input(const char* name) {
  const std::string path = std::string(TEST_SOURCE_DIR) + "/fuzz/corpus/exif_reader/" + name;
  return fixtures::read_file_bytes(path);
}

// A block of one IFD0 and an Exif IFD holding an old UserComment of 40 bytes
// ("ASCII" code, a text, zero padding); with `maker_note`, a maker note
// whose offsets (as some cameras do) reach into that padding, where an owner
// name lies; with `unknown_pointer`, a tag the reader does not know holding
// that name's offset instead; with `stray`, bytes behind the values that no
// entry the walk reads accounts for.
Bytes comment_block(bool little, bool maker_note, bool stray, bool unknown_pointer = false) {
  auto n16 = [&](std::uint16_t v) { return little ? fixtures::le16(v) : be16(v); };
  auto n32 = [&](std::uint32_t v) { return little ? fixtures::le32(v) : be32(v); };
  const std::uint32_t exif = 8 + 2 + 2 * 12 + 4;
  const std::uint16_t count = maker_note || unknown_pointer ? 2 : 1;
  const std::uint32_t values = exif + 2 + 12 * count + 4;
  Bytes comment = concat({ascii(std::string_view("ASCII\0\0\0", 8)), ascii("an old comment")});
  comment.resize(30, 0);
  comment = concat(
      {comment, maker_note || unknown_pointer ? ascii(std::string_view("Owner Ann\0", 10)) : Bytes(10, 0)});
  Bytes out = concat({little ? ascii("II") : ascii("MM"), n16(42), n32(8), n16(2),
                      // Make "Cam", the Exif IFD pointer
                      n16(271), n16(kExifAscii), n32(4), ascii(std::string_view("Cam\0", 4)),
                      n16(kExifIfdPointerTag), n16(kExifLong), n32(1), n32(exif), n32(0), n16(count)});
  if (maker_note) {
    out = concat({out, n16(kMakerNoteTag), n16(kExifUndefined), n32(14), n32(values + 40)});
  }
  if (unknown_pointer) out = concat({out, n16(0xA500), n16(kExifLong), n32(1), n32(values + 30)});
  out = concat({out, n16(kUserCommentTag), n16(kExifUndefined), n32(40), n32(values), n32(0), comment});
  if (maker_note) out = concat({out, n16(1), n16(9), n16(kExifAscii), n32(10), n32(values + 30)});
  if (stray) out = concat({out, ascii("PREVIEW DATA")});
  return out;
}

// `block` rebuilt with `changes` set over what it reads as.
MetaResult<Bytes> rebuilt_with(const Bytes& block, const TextMap& changes, const OwnCommentTest& own = {}) {
  auto old = parse_tiff_exif(block);
  if (!old) return std::move(old).error();
  TextMap merged = old->map;
  for (const auto& [name, text] : changes) merged[name] = text;
  return rebuild_tiff_exif(block, *old, merged, own);
}

bool contains_bytes(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Where offsets the walk cannot follow may point anywhere (a maker note into
// an old comment's padding), or bytes lie that the walk does not account
// for, no old value is overwritten: the new one goes behind the old bytes,
// which stay as they were. Only in a block whose every byte the walk
// accounts for is a value rewritten in its own place, shortened without a
// trace of the old text and without growing the block.
TEST(ExifRebuild, OldValuesAreOverwrittenOnlyWhereEveryByteIsAccountedFor) {
  struct Case {
    const char* name;
    bool maker_note, stray, in_place, unknown_pointer = false;
  };
  for (const Case& c :
       {Case{"maker note", true, false, false}, Case{"bytes no entry reads", false, true, false},
        Case{"a tag the reader does not know", false, false, false, true},
        Case{"every byte accounted for", false, false, true}}) {
    for (bool little : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (little ? " II" : " MM"));
      const Bytes block = comment_block(little, c.maker_note, c.stray, c.unknown_pointer);
      auto old = parse_tiff_exif(block);
      ASSERT_TRUE(old.ok());
      ASSERT_TRUE(old->map.at("UserComment").starts_with("an old comment"));
      TextMap merged = old->map;
      merged["UserComment"] = "{}";
      auto rebuilt = rebuild_tiff_exif(block, *old, merged);
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
      auto back = parse_tiff_exif(*rebuilt);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->order, old->order);
      EXPECT_EQ(back->map.at("UserComment"), "{}");
      EXPECT_EQ(back->map.at("Make"), "Cam");
      if (c.maker_note) {
        EXPECT_EQ(back->stored.at("MakerNote").value, old->stored.at("MakerNote").value);
      }

      const std::size_t comment_at = 38 + 2 + 12 * (c.maker_note || c.unknown_pointer ? 2 : 1) + 4;
      const Bytes old_comment(block.begin() + static_cast<std::ptrdiff_t>(comment_at),
                              block.begin() + static_cast<std::ptrdiff_t>(comment_at + 40));
      ASSERT_EQ(Bytes(old_comment.begin(), old_comment.begin() + 5), ascii("ASCII"));
      const Bytes now(rebuilt->begin() + static_cast<std::ptrdiff_t>(comment_at),
                      rebuilt->begin() + static_cast<std::ptrdiff_t>(comment_at + 40));
      if (c.in_place) {
        EXPECT_EQ(rebuilt->size(), block.size());
        EXPECT_FALSE(contains_bytes(*rebuilt, "old comment"));
        EXPECT_FALSE(contains_bytes(*rebuilt, "comment"));
        EXPECT_EQ(Bytes(now.begin() + 11, now.end()), Bytes(29, 0));
        // A longer one leaves the old place: cleared, no trace of the text.
        merged["UserComment"] = "{\"k\":\"" + std::string(60, 'x') + "\"}";
        auto longer = rebuild_tiff_exif(block, *old, merged);
        ASSERT_TRUE(longer.ok());
        EXPECT_FALSE(contains_bytes(*longer, "comment"));
        EXPECT_EQ(parse_tiff_exif(*longer)->map.at("UserComment"), merged["UserComment"]);
      } else {
        // The old comment, the note and whatever follows them, as they were.
        EXPECT_EQ(now, old_comment);
        EXPECT_EQ(Bytes(rebuilt->begin() + static_cast<std::ptrdiff_t>(comment_at + 40),
                        rebuilt->begin() + static_cast<std::ptrdiff_t>(block.size())),
                  Bytes(block.begin() + static_cast<std::ptrdiff_t>(comment_at + 40), block.end()));
        EXPECT_GT(rebuilt->size(), block.size());
      }
    }
  }
}

// Blocks that are not sound are built anew from what reads, in their own
// byte order: each case is one the rebuild around the old bytes would get
// wrong (a table whose count takes in what is appended, a table read again
// through a second pointer or a pointer back to IFD0, a header overwritten
// by a value lying on it, an entry that is also another table's count).
TEST(ExifRebuild, BlocksThatAreNotSoundAreBuiltAnewAndReadBack) {
  auto header_value_block = [](bool little) {
    // Model's 8 bytes are the header's.
    auto n32 = [&](std::uint32_t v) { return little ? fixtures::le32(v) : be32(v); };
    auto n16 = [&](std::uint16_t v) { return little ? fixtures::le16(v) : be16(v); };
    return concat({little ? ascii("II") : ascii("MM"), n16(42), n32(8), n16(1), n16(272), n16(kExifAscii),
                   n32(8), n32(0), n32(0)});
  };
  struct Case {
    const char* name;
    Bytes block;
    TextMap changes;
  };
  const std::vector<Case> cases = {
      {"a table cut off by the block's end", corpus_input("1542ca68ada5dd5d00a395d1222c4d2699fd4e6a"),
       map_of({{"Make", "A longer make"}, {"UserComment", "{}"}})},
      {"an Exif IFD reached by two pointers", corpus_input("3fe0c6f98cea9fc8fed0113f7d352fce2e7b4009"),
       map_of({{"ImageUniqueID", "abc"}, {"ExposureTime", "1/8"}})},
      {"a pointer back to IFD0",
       fixtures::tiff_block(false,
                            {{271, kExifAscii, 4, ascii(std::string_view("Old\0", 4))},
                             {kExifIfdPointerTag, kExifLong, 1, be32(8)}},
                            ascii("PREVIEW DATA")),
       map_of({{"Make", "New make"}, {"Artist", "Ann"}})},
      {"a value on the header (MM)", header_value_block(false), map_of({{"Model", "New mod"}})},
      {"a value on the header (II)", header_value_block(true), map_of({{"Model", "New mod"}})},
      {"an entry that is another table's count",
       concat({ascii("MM"), be16(42), be32(8), be16(2),
               // Orientation 1, its field's padding (00 02) the count of the Exif IFD at 20
               be16(274), be16(kExifShort), be32(1), hex("00 01 00 02"),
               // the pointer to 20, which is the Exif IFD's first entry
               be16(kExifIfdPointerTag), be16(kExifLong), be32(1), be32(20),
               // IFD0's next-IFD offset is the Exif IFD's second entry: ExposureTime, SHORT 7
               hex("82 9A 00 03"), be32(1), hex("00 07 00 00"), be32(0)}),
       map_of({{"Orientation", "6"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = parse_tiff_exif(c.block);
    ASSERT_TRUE(old.ok());
    TextMap merged = old->map;
    for (const auto& [name, text] : c.changes) merged[name] = text;
    auto rebuilt = rebuild_tiff_exif(c.block, *old, merged);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(back->order, old->order);
    for (const auto& [name, text] : c.changes) {
      EXPECT_EQ(back->map[name], text) << name;
    }
    // Every other readable value reads as before.
    for (const auto& [name, entry] : old->stored) {
      if (c.changes.contains(name) || name == "Unknown") continue;
      EXPECT_EQ(back->map[name], old->map.at(name)) << name;
    }
  }
}

// UserComment found only in IFD0 (some writers put it there): the new one
// goes into the Exif IFD, where the reader takes it from; IFD0's entry and
// value stay as they were. A block with both reads the Exif IFD's.
TEST(ExifRebuild, UserCommentOfIfd0StaysAndTheNewOneGoesIntoTheExifIfd) {
  const Bytes vendor = concat({ascii(std::string_view("ASCII\0\0\0", 8)), ascii("<vendor/>")});
  for (bool with_exif_ifd : {false, true}) {
    SCOPED_TRACE(with_exif_ifd ? "with an Exif IFD" : "without an Exif IFD");
    std::vector<fixtures::RawIfdEntry> entries = {{271, kExifAscii, 4, ascii(std::string_view("Cam\0", 4))}};
    const std::uint32_t count = with_exif_ifd ? 3 : 2;
    const std::uint32_t data = 8 + 2 + 12 * count + 4;
    Bytes tail = vendor;
    if (with_exif_ifd) {
      entries.push_back({kExifIfdPointerTag, kExifLong, 1, be32(data + 17 + 1)});
      tail = concat(
          {vendor, Bytes(1, 0), be16(1), be16(36864), be16(kExifUndefined), be32(4), ascii("0230"), be32(0)});
    }
    entries.push_back({kUserCommentTag, kExifUndefined, 17, be32(data)});
    const Bytes block = fixtures::tiff_block(false, entries, tail);
    auto old = parse_tiff_exif(block);
    ASSERT_TRUE(old.ok());
    ASSERT_EQ(old->map.at("UserComment"), "<vendor/>");
    TextMap merged = old->map;
    merged["UserComment"] = "{\"k\":1}";
    auto rebuilt = rebuild_tiff_exif(block, *old, merged);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->map.at("UserComment"), "{\"k\":1}");
    EXPECT_EQ(back->map.at("Make"), "Cam");
    if (with_exif_ifd) {
      EXPECT_EQ(back->map.at("ExifVersion"), "30323330");
    }
    // IFD0 (wherever it now stands) still holds its own comment, unchanged.
    const Bytes& out = *rebuilt;
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(out[at] << 8 | out[at + 1]); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) << 16 | u16(at + 2)); };
    const std::uint32_t ifd0 = u32(4);
    bool found = false;
    for (std::uint32_t i = 0; i < u16(ifd0); ++i) {
      const std::size_t at = ifd0 + 2 + 12 * i;
      if (u16(at) != kUserCommentTag) continue;
      found = true;
      EXPECT_EQ(u32(at + 4), 17u);
      EXPECT_EQ(Bytes(out.begin() + u32(at + 8), out.begin() + u32(at + 8) + 17), vendor);
    }
    EXPECT_TRUE(found);
  }
}

// UserComment in both IFDs: the reader takes the Exif IFD's, so the new one
// is written there, into the one entry it has; IFD0's stays as it was.
TEST(ExifRebuild, UserCommentInBothIfdsIsWrittenIntoTheExifIfdsEntry) {
  const Bytes vendor = concat({ascii(std::string_view("ASCII\0\0\0", 8)), ascii("<vendor/>")});
  const Bytes camera = concat({ascii(std::string_view("ASCII\0\0\0", 8)), ascii("camera text")});
  // IFD0 at 8 (3 entries, to 50), its comment at 50, the Exif IFD at 68 (one
  // entry, to 86), its comment at 86.
  const Bytes block =
      fixtures::tiff_block(false,
                           {{271, kExifAscii, 4, ascii(std::string_view("Cam\0", 4))},
                            {kExifIfdPointerTag, kExifLong, 1, be32(68)},
                            {kUserCommentTag, kExifUndefined, 17, be32(50)}},
                           concat({vendor, Bytes(1, 0), be16(1), be16(kUserCommentTag), be16(kExifUndefined),
                                   be32(19), be32(86), be32(0), camera}));
  auto old = parse_tiff_exif(block);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->map.at("UserComment"), "camera text");
  auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"k\":1}"}}));
  ASSERT_TRUE(rebuilt.ok());
  const Bytes& out = *rebuilt;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(out[at] << 8 | out[at + 1]); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) << 16 | u16(at + 2)); };
  // Both tables where they were, each with one comment.
  ASSERT_EQ(u32(4), 8u);
  ASSERT_EQ(u16(8), 3);
  EXPECT_EQ(u32(8 + 2 + 12 + 8), 68u);
  EXPECT_EQ(Bytes(out.begin() + u32(8 + 2 + 24 + 8), out.begin() + u32(8 + 2 + 24 + 8) + 17), vendor);
  ASSERT_EQ(u16(68), 1);
  EXPECT_EQ(u16(70), kUserCommentTag);
  auto back = parse_tiff_exif(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->map.at("UserComment"), "{\"k\":1}");
}

// A comment is the caller's only in the writer's own form: the camera's
// comment whose text the test would take, but with padding behind it (where
// a maker note keeps data), and a copy of an own comment inside the maker
// note's bytes, stay as they were.
TEST(ExifRebuild, OnlyCommentsInTheWritersOwnFormAreTheCallers) {
  const OwnCommentTest own = [](std::string_view text) {
    return text.starts_with("an old") || text.starts_with("{");
  };
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    Bytes block = comment_block(little, true, false);
    // The maker note's 14 bytes (at 108) become a copy of an own comment.
    ASSERT_EQ(block.size(), 122u);
    const Bytes copy = ascii(std::string_view("ASCII\0\0\0{abc}\0", 14));
    std::copy(copy.begin(), copy.end(), block.begin() + 108);
    auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":\"new\"}"}}), own);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(Bytes(rebuilt->begin() + 68, rebuilt->begin() + 122), Bytes(block.begin() + 68, block.end()));
  }
}

// Values of types the reader skips still take their room: one of a known
// size is walked around (nothing new goes on it), one of a type nobody knows
// may lie anywhere, so no old value is given up in its block.
TEST(ExifRebuild, ValuesOfTypesTheReaderSkipsKeepTheirBytes) {
  const Bytes artist = ascii(std::string_view("an old artist name\0\0", 20));
  for (std::uint16_t type : {std::uint16_t{8}, std::uint16_t{0x20}}) {
    SCOPED_TRACE(type);
    // IFD0 at 8: Artist (20 bytes at 38) and Orientation as 4 values of
    // `type` at 58, eight zero bytes.
    const Bytes block = fixtures::tiff_block(
        false, {{274, type, 4, be32(58)}, {315, kExifAscii, 20, be32(38)}}, concat({artist, Bytes(8, 0)}));
    ASSERT_EQ(block.size(), 66u);
    auto rebuilt = rebuilt_with(block, map_of({{"Artist", std::string(25, 'n')}}));
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(parse_tiff_exif(*rebuilt)->map.at("Artist"), std::string(25, 'n'));
    EXPECT_EQ(Bytes(rebuilt->begin() + 58, rebuilt->begin() + 66), Bytes(8, 0));
    EXPECT_EQ(Bytes(rebuilt->begin() + 10, rebuilt->begin() + 22),
              Bytes(block.begin() + 10, block.begin() + 22));
    if (type == 0x20) {
      EXPECT_EQ(Bytes(rebuilt->begin() + 38, rebuilt->begin() + 58), artist);
    }
  }
}

// Changed values of four bytes or less stand in their entry's field, where
// readers take them from; nothing goes out of line for them.
TEST(ExifRebuild, ChangedValuesOfFourBytesOrLessStayInTheirField) {
  struct Case {
    const char* name;
    std::string text, read_as;
  };
  for (const Case& c : {Case{"Make", "Abc", "Abc"}, Case{"ImageWidth", "800", "800"},
                        Case{"ExifVersion", "0231", "30323331"}, Case{"Orientation", "6", "6"}}) {
    for (ExifByteOrder order : {ExifByteOrder::Big, ExifByteOrder::Little}) {
      SCOPED_TRACE(std::string(c.name) + (order == ExifByteOrder::Big ? " MM" : " II"));
      const Bytes block = build(map_of({{"Make", "Old make"},
                                        {"ImageWidth", "1"},
                                        {"ExifVersion", "0230"},
                                        {"Orientation", "1"},
                                        {"Model", "M"}}),
                                order);
      auto rebuilt = rebuilt_with(block, map_of({{c.name, c.text}}));
      ASSERT_TRUE(rebuilt.ok());
      EXPECT_LE(rebuilt->size(), block.size());
      auto back = parse_tiff_exif(*rebuilt);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->map.at(c.name), c.read_as);
      EXPECT_EQ(back->map.at("Model"), "M");
    }
  }
}

// A value lying on the Exif IFD's table (never in a sound block, but
// accounted for): the table moves when it grows, and its old place keeps
// the value's bytes.
TEST(ExifRebuild, MovedTableKeepsTheValueLyingOnItsOldPlace) {
  // IFD0 at 8: Make, the Exif IFD pointer, Software over the Exif IFD at 50
  // (18 bytes: one inline ExifVersion).
  const Bytes block = concat({ascii("MM"),
                              be16(42),
                              be32(8),
                              be16(3),
                              be16(271),
                              be16(kExifAscii),
                              be32(4),
                              ascii(std::string_view("Cam\0", 4)),
                              be16(305),
                              be16(kExifAscii),
                              be32(18),
                              be32(50),
                              be16(kExifIfdPointerTag),
                              be16(kExifLong),
                              be32(1),
                              be32(50),
                              be32(0),
                              be16(1),
                              be16(36864),
                              be16(kExifUndefined),
                              be32(4),
                              ascii("0230"),
                              be32(0)});
  ASSERT_EQ(block.size(), 68u);
  auto old = parse_tiff_exif(block);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->stored.at("Software").value.size(), 18u);
  auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"k\":1}"}}));
  ASSERT_TRUE(rebuilt.ok());
  auto back = parse_tiff_exif(*rebuilt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->map.at("UserComment"), "{\"k\":1}");
  EXPECT_EQ(back->map.at("ExifVersion"), "30323330");
  EXPECT_EQ(back->stored.at("Software").value, old->stored.at("Software").value);
}

// The caller's own earlier comments, recognised by their text: the one a
// changed entry held and those left behind the old bytes give their space
// back (cleared, reused, cut off the end), in a block with a maker note
// too; the camera's own comment and the maker note stay as they were.
TEST(ExifRebuild, OwnEarlierCommentsGiveTheirSpaceBack) {
  const OwnCommentTest own = [](std::string_view text) { return text.starts_with("{\"mine\":"); };
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    const Bytes camera = comment_block(little, true, false);
    auto parsed = parse_tiff_exif(camera);
    ASSERT_TRUE(parsed.ok());
    // Writes without the test leave every earlier comment behind.
    Bytes block = camera;
    for (int n = 0; n < 5; ++n) {
      const std::string text = "{\"mine\":\"old text " + std::string(10 + 7 * n, 'a' + n) + "\"}";
      block = *rebuilt_with(block, map_of({{"UserComment", text}}));
    }
    ASSERT_TRUE(contains_bytes(block, "old text"));
    auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":\"new\"}"}}), own);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_FALSE(contains_bytes(*rebuilt, "old text"));
    EXPECT_LT(rebuilt->size(), camera.size() + 32);
    // The camera's comment with the owner name in its padding, and the maker
    // note, as they were (from 68 on).
    EXPECT_EQ(Bytes(rebuilt->begin() + 68, rebuilt->begin() + static_cast<std::ptrdiff_t>(camera.size())),
              Bytes(camera.begin() + 68, camera.end()));
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->map.at("UserComment"), "{\"mine\":\"new\"}");
    // One among bytes that no entry accounts for may be another writer's
    // (a preview holding a copy): it and what lies before it stay.
    const Bytes kept = concat(
        {block, ascii(std::string_view("ASCII\0\0\0{\"mine\":\"kept\"}\0", 24)), ascii("PREVIEW DATA")});
    auto behind_preview = rebuilt_with(kept, map_of({{"UserComment", "{\"mine\":\"new\"}"}}), own);
    ASSERT_TRUE(behind_preview.ok());
    EXPECT_TRUE(contains_bytes(*behind_preview, "{\"mine\":\"kept\"}"));
    EXPECT_TRUE(contains_bytes(*behind_preview, "old text"));
    // Nothing else to give back: written again, the block keeps its size.
    auto again = rebuilt_with(*rebuilt, map_of({{"UserComment", "{\"mine\":\"two\"}"}}), own);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), rebuilt->size());
  }
}

}  // namespace

namespace {

using fixtures::BlockBuilder;

const OwnCommentTest kMine = [](std::string_view text) { return text.starts_with("{\"mine\":"); };

Bytes text_bytes(std::string_view s) { return concat({ascii(s), Bytes(1, 0)}); }

// The big-endian number at `at`.
std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}

// Bytes shaped exactly like one of the caller's own earlier comments, lying
// behind everything else in the block, where an earlier write would have
// appended it; each case has one entry of another kind point at them. No
// such entry lets them go; with none, they go (the control).
TEST(ExifRebuild, BytesThatAnyEntryPointsAtAreNeverGivenUp) {
  const Bytes comment = ascii(std::string_view("ASCII\0\0\0{\"mine\":\"kept\"}\0", 24));
  constexpr std::uint32_t kExif = 0x40, kAux = 0x80, kComment = 0x100;
  const auto length = static_cast<std::uint32_t>(comment.size());
  enum class Kind {
    Nothing,
    GpsProcessingMethod,
    UnknownTagInIfd1,
    UnknownType,
    MakerNoteEntry,
    UnknownTagOffset
  };
  for (Kind kind : {Kind::Nothing, Kind::GpsProcessingMethod, Kind::UnknownTagInIfd1, Kind::UnknownType,
                    Kind::MakerNoteEntry, Kind::UnknownTagOffset}) {
    SCOPED_TRACE(static_cast<int>(kind));
    BlockBuilder b(false);
    b.put(0, ascii("MM"));
    b.u16(2, 42);
    b.u32(4, 8);
    std::vector<BlockBuilder::Entry> ifd0 = {{271, 2, 4, text_bytes("Cam"), {}}, {34665, 4, 1, {}, kExif}};
    std::vector<BlockBuilder::Entry> exif = {{36864, 7, 4, ascii("0230"), {}}};
    if (kind == Kind::GpsProcessingMethod) ifd0.push_back({34853, 4, 1, {}, kAux});
    if (kind == Kind::UnknownType) ifd0.insert(ifd0.begin() + 1, {305, 0x20, length, {}, kComment});
    if (kind == Kind::UnknownTagOffset) ifd0.push_back({0xC300, 4, 1, {}, kComment});
    if (kind == Kind::MakerNoteEntry) exif.push_back({37500, 7, 14, {}, kAux});
    b.ifd(8, ifd0, kind == Kind::UnknownTagInIfd1 ? kAux : 0);
    b.ifd(kExif, exif, 0);
    if (kind == Kind::GpsProcessingMethod)
      b.ifd(kAux, {{0, 1, 4, {2, 2, 0, 0}, {}}, {27, 7, length, {}, kComment}}, 0);
    if (kind == Kind::UnknownTagInIfd1) b.ifd(kAux, {{0xC123, 7, length, {}, kComment}}, 0);
    if (kind == Kind::MakerNoteEntry) {
      // A table at the note's start, its offset counted from the block's header.
      b.u16(kAux, 1);
      b.u16(kAux + 2, 1);
      b.u16(kAux + 4, 7);
      b.u32(kAux + 6, length);
      b.u32(kAux + 10, kComment);
    }
    b.put(kComment, comment);
    const Bytes block = b.bytes();
    auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":\"new\"}"}}), kMine);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    EXPECT_EQ(parse_tiff_exif(*rebuilt)->map.at("UserComment"), "{\"mine\":\"new\"}");
    if (kind == Kind::Nothing) {
      EXPECT_FALSE(contains_bytes(*rebuilt, "kept"));
    } else {
      ASSERT_GE(rebuilt->size(), kComment + length);
      EXPECT_EQ(Bytes(rebuilt->begin() + kComment, rebuilt->begin() + kComment + length), comment);
    }
  }
}

// A maker note whose offsets count from a TIFF header of its own (Nikon's
// third kind) holds its tables, values and preview within its bytes: the
// zeros behind everything walked take the new values, and the note stays
// byte for byte. A note of a kind the walk does not know, or one whose
// preview lies outside its bytes, leaves the zeros alone: new values go
// behind the old bytes.
TEST(ExifRebuild, SelfContainedMakerNotesLeaveTheZerosBehindThemFree) {
  struct Case {
    const char* name;
    fixtures::NikonBlockOptions options;
    bool zeros_free;
  };
  const std::vector<Case> cases = {
      {"third kind, MM", {.size = 6000}, true},
      {"third kind, II", {.little = true, .size = 6000}, true},
      {"second kind", {.size = 6000, .note_header = std::string("Nikon\0\x01\0\0\0", 10)}, false},
      {"preview outside the note", {.size = 6000, .preview_outside_note = true}, false},
  };
  const std::string long_comment = "{\"mine\":\"" + std::string(1500, 'x') + "\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = fixtures::nikon_style_block(c.options);
    auto old = parse_tiff_exif(block);
    ASSERT_TRUE(old.ok());
    ASSERT_EQ(old->map.at("Make"), "NIKON CORPORATION");
    const Bytes note = old->stored.at("MakerNote").value;
    auto rebuilt =
        rebuilt_with(block, map_of({{"UserComment", long_comment}, {"XResolution", "350"}}), kMine);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->map.at("UserComment"), long_comment);
    EXPECT_EQ(back->map.at("XResolution"), "350/1");
    EXPECT_EQ(back->stored.at("MakerNote").value, note);
    EXPECT_EQ(
        Bytes(rebuilt->begin() + 0x200, rebuilt->begin() + 0x200 + static_cast<std::ptrdiff_t>(note.size())),
        note);  // where it stood
    if (c.zeros_free) {
      EXPECT_EQ(rebuilt->size(), block.size());
    } else {
      EXPECT_GT(rebuilt->size(), block.size());
    }
  }
}

}  // namespace

namespace {

// A big-endian block in which the walk accounts for every byte: IFD0 at 8
// (Make, the Exif IFD pointer, `ifd0_extra`), the Exif IFD at 0x50 with the
// camera's UserComment of 40 bytes at 0x62, IFD1 at 0x8A (compression, the
// thumbnail's offset and length, `ifd1_extra`) with a thumbnail of 16 bytes
// at 0xC0, then `padding` zeros.
struct AccountedBlock {
  std::uint32_t ifd1_link = 0x8A;  // IFD0's next-IFD offset
  std::uint32_t ifd1_next = 0;
  std::vector<BlockBuilder::Entry> ifd0_extra = {}, ifd1_extra = {};
  bool thumbnail_length = true;
  std::size_t padding = 64;
  std::uint32_t thumbnail_at = 0xC0;  // where IFD1 says it is
  bool thumbnail = true;              // its bytes at 0xC0
};
constexpr std::size_t kCameraCommentAt = 0x62, kThumbnailAt = 0xC0;

Bytes accounted_block(const AccountedBlock& o) {
  BlockBuilder b(false);
  b.put(0, ascii("MM"));
  b.u16(2, 42);
  b.u32(4, 8);
  std::vector<BlockBuilder::Entry> ifd0 = {{271, 2, 4, text_bytes("Cam"), {}}, {34665, 4, 1, {}, 0x50}};
  ifd0.insert(ifd0.end(), o.ifd0_extra.begin(), o.ifd0_extra.end());
  std::sort(ifd0.begin(), ifd0.end(), [](const auto& a, const auto& c) { return a.tag < c.tag; });
  b.ifd(8, ifd0, o.ifd1_link);
  Bytes camera = ascii(std::string_view("ASCII\0\0\0an old comment", 22));
  camera.resize(40, 0);
  b.ifd(0x50, {{kUserCommentTag, 7, 40, {}, kCameraCommentAt}}, 0);
  b.put(kCameraCommentAt, camera);
  std::vector<BlockBuilder::Entry> ifd1 = {{259, 3, 1, {}, 6}, {513, 4, 1, {}, o.thumbnail_at}};
  if (o.thumbnail_length) ifd1.push_back({514, 4, 1, {}, 16});
  ifd1.insert(ifd1.end(), o.ifd1_extra.begin(), o.ifd1_extra.end());
  b.ifd(0x8A, ifd1, o.ifd1_next);
  if (o.thumbnail) b.put(kThumbnailAt, hex("FF D8 FF DB 01 02 03 04 05 06 07 08 09 0A FF D9"));
  b.u16(kThumbnailAt + 16, 0);
  Bytes block = b.bytes();
  block.resize(block.size() + o.padding, 0);
  return block;
}

bool camera_comment_kept(const Bytes& rebuilt) { return contains_bytes(rebuilt, "an old comment"); }

// IFD1 and what it points at are accounted for, and anything that may point
// elsewhere makes the block one where no old value is given up: a loop, a
// link out of the block, a tag the walk does not know, a thumbnail offset
// without its length. A thumbnail ending right at the block's end is
// accounted for like any other.
TEST(ExifRebuild, Ifd1IsAccountedForOrMakesTheBlockOpaque) {
  struct Case {
    const char* name;
    AccountedBlock block;
    bool given_up;
  };
  const std::vector<Case> cases = {
      {"all accounted for", {}, true},
      {"thumbnail ending at the block's end", {.padding = 0}, true},
      {"IFD1 linking back to IFD0", {.ifd1_next = 8}, false},
      {"IFD0 linking out of the block", {.ifd1_link = 0x4000}, false},
      {"a tag the walk does not know in IFD1", {.ifd1_extra = {{0xC001, 3, 1, {}, 1}}}, false},
      {"a thumbnail offset without its length",
       {.thumbnail_length = false, .thumbnail_at = 0xE0, .thumbnail = false},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = accounted_block(c.block);
    ASSERT_TRUE(camera_comment_kept(block));
    auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":1}"}}));
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    EXPECT_EQ(parse_tiff_exif(*rebuilt)->map.at("UserComment"), "{\"mine\":1}");
    EXPECT_EQ(camera_comment_kept(*rebuilt), !c.given_up);
    EXPECT_EQ(Bytes(rebuilt->begin() + kThumbnailAt, rebuilt->begin() + kThumbnailAt + 16),
              Bytes(block.begin() + kThumbnailAt, block.begin() + kThumbnailAt + 16));
    if (c.given_up) {
      EXPECT_EQ(rebuilt->size(), block.size());
    }
  }
}

// IFD1 as the last table before the zeros: its next-IFD offset is its own,
// so a value placed behind it leaves the offset 0 (readers would follow a
// bogus IFD2 otherwise).
TEST(ExifRebuild, NothingIsPlacedOnIfd1sNextIfdOffset) {
  BlockBuilder b(false);
  b.put(0, ascii("MM"));
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8, {{271, 2, 4, text_bytes("Cam"), {}}, {34665, 4, 1, {}, 0x26}}, 0x38);
  b.ifd(0x26, {{36864, 7, 4, ascii("0230"), {}}}, 0);
  const std::size_t link = b.ifd(0x38, {{259, 3, 1, {}, 6}}, 0) - 4;
  Bytes block = b.bytes();
  block.resize(block.size() + 200, 0);
  auto rebuilt =
      rebuilt_with(block, map_of({{"UserComment", "{\"mine\":\"" + std::string(60, 'x') + "\"}"}}));
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->size(), block.size());
  EXPECT_EQ(be32_at(*rebuilt, link), 0u);
}

// Where new values and tables go in a block whose every byte is accounted
// for: at even offsets, into a place of exactly their size, and a grown IFD0
// too; the block keeps its size.
TEST(ExifRebuild, FreeSpaceTakesValuesAndTablesAtEvenOffsets) {
  struct Case {
    const char* name;
    AccountedBlock block;
    TextMap changes;
  };
  const std::string exact = "{\"mine\":\"" + std::string(20, 'e') + "\"}";  // 31 bytes: a value of 40
  const std::vector<Case> cases = {
      {"a place of exactly the size",
       {.ifd0_extra = {{274, 3, 1, {}, 1}}, .padding = 0},
       map_of({{"UserComment", exact}})},
      {"a grown IFD0", {}, map_of({{"Artist", "An artist"}})},
      {"an odd place",
       {.ifd0_extra = {{305, 2, 5, text_bytes("Soft"), {}}}, .padding = 40},
       map_of({{"UserComment", "{\"mine\":2}"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = accounted_block(c.block);
    auto rebuilt = rebuilt_with(block, c.changes);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().describe();
    EXPECT_EQ(rebuilt->size(), block.size());
    auto back = parse_tiff_exif(*rebuilt);
    ASSERT_TRUE(back.ok());
    for (const auto& [name, text] : c.changes) EXPECT_EQ(back->map.at(name), text) << name;
    EXPECT_EQ(back->map.at("Make"), "Cam");
    // Every table and every value out of line at an even offset.
    const std::uint32_t ifd0 = be32_at(*rebuilt, 4);
    EXPECT_EQ(ifd0 % 2, 0u);
    const std::uint32_t count = static_cast<std::uint32_t>((*rebuilt)[ifd0] << 8 | (*rebuilt)[ifd0 + 1]);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = ifd0 + 2 + 12 * i;
      const std::uint16_t tag = static_cast<std::uint16_t>((*rebuilt)[at] << 8 | (*rebuilt)[at + 1]);
      if (tag == 315 || tag == kExifIfdPointerTag) {
        EXPECT_EQ(be32_at(*rebuilt, at + 8) % 2, 0u) << tag;
      }
    }
    const std::uint32_t comment_at = be32_at(*rebuilt, 0x50 + 2 + 8);
    EXPECT_EQ(comment_at % 2, 0u);
  }
}

}  // namespace

namespace {

// The caller's earlier comments in a block with a maker note: `texts`
// written one after another without the test that tells them (each appended
// behind the old bytes), then `last`, another writer's, which stays
// referenced.
Bytes with_earlier_comments(const std::vector<std::string>& texts, const std::string& last) {
  Bytes block = comment_block(false, true, false);
  for (const std::string& text : texts) block = *rebuilt_with(block, map_of({{"UserComment", text}}));
  return *rebuilt_with(block, map_of({{"UserComment", last}}));
}

// In a block with a maker note, the caller's unreferenced earlier comments
// are cleared wherever they lie, and two that meet make one place.
TEST(ExifRebuild, EarlierCommentsAreClearedAndThoseThatMeetMakeOnePlace) {
  // Values of 8 + 23 + 1 = 32 bytes each, at even offsets: they meet.
  const std::string first = "{\"mine\":\"first-------\"}", second = "{\"mine\":\"second------\"}";
  ASSERT_EQ(first.size(), 23u);
  const Bytes block = with_earlier_comments({first, second}, "camera's own");
  ASSERT_TRUE(contains_bytes(block, "first"));
  // Longer than either place, as long as both.
  const std::string both = "{\"mine\":\"" + std::string(53 - 11, 'b') + "\"}";
  auto rebuilt = rebuilt_with(block, map_of({{"UserComment", both}}), kMine);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_FALSE(contains_bytes(*rebuilt, "first"));
  EXPECT_FALSE(contains_bytes(*rebuilt, "second"));
  EXPECT_TRUE(contains_bytes(*rebuilt, "camera's own"));  // another writer's, not given up here
  EXPECT_EQ(rebuilt->size(), block.size());
  EXPECT_EQ(parse_tiff_exif(*rebuilt)->map.at("UserComment"), both);
}

// A write that changes no Exif value still gives the caller's earlier
// comments back: the same text written again over a block holding them.
TEST(ExifRebuild, WriteWithoutChangesGivesEarlierCommentsBack) {
  const std::string current = "{\"mine\":\"current\"}";
  const Bytes block = with_earlier_comments({"{\"mine\":\"one\"}", "{\"mine\":\"two\"}"}, current);
  auto old = parse_tiff_exif(block);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->map.at("UserComment"), current);
  auto rebuilt = rebuild_tiff_exif(block, *old, old->map, kMine);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_FALSE(contains_bytes(*rebuilt, "\"one\""));
  EXPECT_FALSE(contains_bytes(*rebuilt, "\"two\""));
  EXPECT_EQ(parse_tiff_exif(*rebuilt)->map.at("UserComment"), current);
  // Without the test, nothing is the caller's: the block comes back as it was.
  EXPECT_EQ(*rebuild_tiff_exif(block, *old, old->map), block);
}

// In a block whose only bytes the walk does not account for are the caller's
// unreferenced earlier comments, old values are given up as in any block
// accounted for: the camera's comment goes, and the block does not grow.
TEST(ExifRebuild, EarlierCommentsAloneDoNotStopWorkInPlace) {
  Bytes block = accounted_block({.padding = 0});
  const Bytes stale = ascii(std::string_view("ASCII\0\0\0{\"mine\":\"stale\"}\0", 25));
  block = concat({block, stale});
  auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":3}"}}), kMine);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_FALSE(camera_comment_kept(*rebuilt));
  EXPECT_FALSE(contains_bytes(*rebuilt, "stale"));
  EXPECT_LE(rebuilt->size(), block.size());
}

// Values of types the reader skips take their whole room (a DOUBLE eight
// bytes a unit), and an entry of such a type is never the one the reader
// took a tag from: a change is written into the reader's entry.
TEST(ExifRebuild, SkippedTypesTakeTheirRoomAndAreNotTheReadersEntries) {
  // A DOUBLE of count 1 out of line (8 bytes, all accounted for): the block
  // stays one worked in place.
  const Bytes dbl = hex("40 09 21 FB 54 44 2D 18");
  Bytes block = accounted_block({.ifd0_extra = {{305, 12, 1, {}, 0xD0}}, .padding = 80});
  std::copy(dbl.begin(), dbl.end(), block.begin() + 0xD0);
  auto rebuilt = rebuilt_with(block, map_of({{"UserComment", "{\"mine\":4}"}}));
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(Bytes(rebuilt->begin() + 0xD0, rebuilt->begin() + 0xD8), dbl);
  EXPECT_FALSE(camera_comment_kept(*rebuilt));
  EXPECT_EQ(rebuilt->size(), block.size());

  // Artist as ASCII (read) and again as SSHORT (skipped by the reader).
  const Bytes twice = fixtures::tiff_block(
      false, {{315, kExifAscii, 4, ascii(std::string_view("Ann\0", 4))}, {315, 8, 2, hex("00 01 00 02")}});
  auto changed = rebuilt_with(twice, map_of({{"Artist", "Bob"}}));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(parse_tiff_exif(*changed)->map.at("Artist"), "Bob");
  EXPECT_EQ(Bytes(changed->begin() + 22, changed->begin() + 34),
            Bytes(twice.begin() + 22, twice.begin() + 34));
}

}  // namespace
