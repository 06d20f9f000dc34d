/*
 * Tests the text helpers and the metadata maps: lossy decoding of UTF-8 and UTF-16BE, trimming and
 * splitting, case mapping, and lookup by key. Expected strings are written as UTF-8 bytes, where
 * EF BF BD is the replacement character U+FFFD.
 */
#include "velunari/text.h"

#include <gtest/gtest.h>

#include "velunari/metadata.h"

using namespace velunari;

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy(std::string_view("abc")), "abc");
  EXPECT_EQ(utf8_lossy(std::string_view("a\xFF"
                                        "b")),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement.
  EXPECT_EQ(utf8_lossy(std::string_view("\xE2\x82"
                                        "x")),
            "\xEF\xBF\xBDx");
  // Surrogates encoded in UTF-8 and overlong forms are invalid.
  EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C0 cannot start a sequence and AF is a continuation byte without a start, so each is replaced
  // on its own.
  EXPECT_EQ(utf8_lossy(std::string_view("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A genuine U+FFFD passes unchanged.
  EXPECT_EQ(utf8_lossy(std::string_view("\xEF\xBF\xBD")), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // These bytes would be U+110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

TEST(Utf16BeLossy, PairsSurrogatesAndReplacesUnpairedOnes) {
  const std::uint8_t ab[] = {0x00, 0x41, 0x00, 0x42};
  EXPECT_EQ(utf16be_lossy(ab), "AB");
  const std::uint8_t emoji[] = {0xD8, 0x3D, 0xDE, 0x00};
  EXPECT_EQ(utf16be_lossy(emoji), "\xF0\x9F\x98\x80");
  // The high surrogate D83D is followed by 0041, which is no low surrogate. It alone is replaced,
  // and the A must not be swallowed with it.
  const std::uint8_t lone[] = {0xD8, 0x3D, 0x00, 0x41, 0xDC, 0x00};
  EXPECT_EQ(utf16be_lossy(lone),
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAndSplitsKeywordLists) {
  EXPECT_EQ(trim_white_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(split_keyword_list(" a, b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_keyword_list(" , ").empty());
}

TEST(CaseMapping, FullUnicodeUpperAndLower) {
  EXPECT_EQ(unicode_upper("JpEg"), "JPEG");
  // The sharp s becomes two letters, so mapping character by character would not do.
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e"),
            "STRASSE");
  EXPECT_EQ(unicode_lower("\xC3\x84PNG"), "\xC3\xA4png");
  EXPECT_EQ(unicode_lower("JPG"), "jpg");
}

TEST(ImageMetadataMaps, HoldOneValuePerKeyWithIndependentSeeds) {
  ImageMetadata record;
  EXPECT_TRUE(record.keywords.empty());
  EXPECT_TRUE(record.exif.empty() && record.iptc.empty() && record.xmp.empty());
  record.exif["Make"] = "A";
  record.exif["Make"] = "B";
  EXPECT_EQ(record.exif.size(), 1u);
  // find_text returns null for a missing key, so this has to be fatal before the pointer is read.
  ASSERT_NE(find_text(record.exif, "Make"), nullptr);
  EXPECT_EQ(*find_text(record.exif, "Make"), "B");
  EXPECT_EQ(find_text(record.exif, "Model"), nullptr);
  // Two hashers hash the same key differently (their seeds differ).
  SeededTextHash first, second;
  EXPECT_NE(first("ImageWidth"), second("ImageWidth"));
}

}  // namespace
