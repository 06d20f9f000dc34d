/*
 * Checks that the IPTC-IIM datasets inside a JPEG's Photoshop APP13 payload are brought in line
 * with the texts of a metadata write, while the rest of the payload keeps its bytes. Small
 * builders assemble payloads from the inside out: dataset, then resource, then photoshop.
 * agree_photoshop_app13 takes such a payload and an IimTexts, and its result is compared either
 * byte by byte with a second built payload or, through datasets_of and resource_data, by its
 * parsed content. The last tests wrap the payload in a JPEG segment for agree_jpeg_iim and check
 * which texts iim_texts_of collects.
 */
#include "velunari/iptc_iim.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <tuple>

#include "image_fixtures.h"

using namespace velunari;
using fixtures::ascii;
using fixtures::be16;
using fixtures::be32;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::hex;

namespace {

// The standard form of a dataset: tag byte, record, number and a 2-byte big-endian length, so 5
// bytes of header. Values must stay under 32768 bytes, because a set top bit in the length marks
// the extended form that datasets_of decodes; tests that need that form spell it out in hex.
// Example: dataset(2, 5, "Old") is 1C 02 05 00 03 4F 6C 64, 8 bytes.
Bytes dataset(std::uint8_t record, std::uint8_t number, const Bytes& value) {
  return concat({{0x1C, record, number}, be16(static_cast<std::uint16_t>(value.size())), value});
}
Bytes dataset(std::uint8_t record, std::uint8_t number, std::string_view value) {
  return dataset(record, number, ascii(value));
}

// Without a name the header takes 12 bytes: 4 of signature, 2 of id, 2 for the empty name and 4 of
// data size. Signatures other than the default give resources whose payloads are expected to be
// left alone.
Bytes resource(std::uint16_t id, const Bytes& data, std::string_view name = "",
               std::string_view signature = "8BIM") {
  Bytes out = concat({ascii(signature), be16(id), {static_cast<std::uint8_t>(name.size())}, ascii(name)});
  // The length byte and the name together take an even number of bytes, so it is an even name
  // length that needs the pad: "" gives 1 + 0 + 1 = 2 bytes, "tag" gives 1 + 3 = 4 without one.
  if (name.size() % 2 == 0) out.push_back(0);
  out = concat({out, be32(static_cast<std::uint32_t>(data.size())), data});
  // The size field written above does not count this pad byte, so a reader has to step over it by
  // the parity of the size.
  if (data.size() % 2) out.push_back(0);
  return out;
}

// Elements are joined without a separator, so one that is not a resource, such as the junk text in
// a later test, lands exactly where the next resource header is looked for.
Bytes photoshop(std::initializer_list<Bytes> resources) {
  Bytes out(PHOTOSHOP_APP13_IDENTIFIER.begin(), PHOTOSHOP_APP13_IDENTIFIER.end());
  for (const Bytes& r : resources) out = concat({out, r});
  return out;
}

// An MD5 digest has 16 bytes, and EVP_Digest is given no buffer size, so the buffer must have its
// full length before the call.
Bytes md5(const Bytes& bytes) {
  Bytes digest(16);
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// ESC % G, the ISO 2022 sequence that switches to UTF-8. As the value of dataset 1:90 it declares
// the character set of the block.
const Bytes kUtf8 = hex("1B 25 47");

// Sets title, description and keywords even when the arguments are empty. That matters, because a
// text set to empty removes its datasets while an unset one keeps them. The headline stays unset,
// so a headline already in the block takes the new title.
IimTexts written(std::string title, std::string description, std::vector<std::string> keywords) {
  IimTexts texts;
  texts.title = std::move(title);
  texts.description = std::move(description);
  texts.keywords = std::move(keywords);
  return texts;
}

const IimTexts kNew = written("New title", "New caption", {"alpha", "beta", "gamma"});

// The block a result's payload holds: its datasets as (record, number,
// value), read from its one IIM resource.
using Datasets = std::vector<std::tuple<int, int, std::string>>;
// Takes the sizes in the payload as they stand and checks only that a header fits, so it needs a
// well-formed payload; the tests pass it results only after asserting that there is one. The
// signature is not looked at, and the datasets of several IIM resources would run together in one
// list.
Datasets datasets_of(const Bytes& payload) {
  Datasets out;
  std::size_t at = PHOTOSHOP_APP13_IDENTIFIER.size();
  // 12 bytes is the smallest possible resource. A shorter rest, such as 3 bytes of padding, ends
  // the walk.
  while (at + 12 <= payload.size()) {
    const std::uint16_t id = payload[at + 4] << 8 | payload[at + 5];
    // Rounds the length byte plus the name up to an even number: "tag" gives 1 + 3 + (4 & 1) = 4,
    // an empty name 1 + 0 + (1 & 1) = 2.
    const std::size_t name = 1 + payload[at + 6] + ((1 + payload[at + 6]) & 1);
    const std::size_t size_at = at + 6 + name;
    const std::size_t size = std::size_t{payload[size_at]} << 24 | payload[size_at + 1] << 16 |
                             payload[size_at + 2] << 8 | payload[size_at + 3];
    const std::size_t data_at = size_at + 4;
    if (id == kIptcIimResource) {
      // Stops at the first byte that is not the 0x1C tag, so zero padding behind the datasets does
      // not show up in the list. A test that is about padding has to compare bytes instead.
      for (std::size_t d = data_at; d + 5 <= data_at + size && payload[d] == 0x1C;) {
        std::size_t length = payload[d + 3] << 8 | payload[d + 4];
        std::size_t header = 5;
        // With the top bit set, the low 15 bits count the bytes of the real length, which follows.
        // For 80 02 00 03 length_bytes is 2, the length becomes 3, and the header grows from 5 to
        // 7 bytes.
        if (length & 0x8000) {
          const std::size_t length_bytes = length & 0x7FFF;
          length = 0;
          for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | payload[d + 5 + i];
          header += length_bytes;
        }
        out.emplace_back(payload[d + 1], payload[d + 2],
                         std::string(payload.begin() + d + header, payload.begin() + d + header + length));
        d += header + length;
      }
    }
    at = data_at + size + (size & 1);
  }
  return out;
}

// The data of resource `id` in a payload.
Bytes resource_data(const Bytes& payload, std::uint16_t id) {
  std::size_t at = PHOTOSHOP_APP13_IDENTIFIER.size();
  while (at + 12 <= payload.size()) {
    const std::size_t name = 1 + payload[at + 6] + ((1 + payload[at + 6]) & 1);
    const std::size_t size_at = at + 6 + name;
    const std::size_t size = std::size_t{payload[size_at]} << 24 | payload[size_at + 1] << 16 |
                             payload[size_at + 2] << 8 | payload[size_at + 3];
    // The first match wins, and its pad byte is not returned. An absent resource gives an empty
    // result below, the same as a present one without data, so a comparison with Bytes{} cannot
    // tell the two apart.
    if ((payload[at + 4] << 8 | payload[at + 5]) == id)
      return Bytes(payload.begin() + size_at + 4, payload.begin() + size_at + 4 + size);
    at = size_at + 4 + size + (size & 1);
  }
  return {};
}

// A realistic block: envelope, the written fields between others, a byline,
// a city and a copyright, with a resolution resource in front, a digest and
// a named odd-sized resource behind, and padding at the end.
TEST(IptcIimAgreement, SetsTheWrittenFieldsWhereTheyStoodAndKeepsEveryOtherByte) {
  const Bytes resolution = hex("00 48 00 00 00 01 00 01 00 48 00 00 00 01 00 01");
  const Bytes named = ascii("odd");
  // The old keywords stand in two places, old1 and old2 before the byline and old3 behind the
  // city. The two zero bytes at the end are padding inside the block and count towards the
  // resource's size.
  const Bytes old_iim =
      concat({dataset(1, 90, kUtf8), dataset(1, 0, hex("00 04")), dataset(2, 0, hex("00 04")),
              dataset(2, 5, "Old title"), dataset(2, 25, "old1"), dataset(2, 25, "old2"),
              dataset(2, 80, "Ann Example"), dataset(2, 90, "Z\xC3\xBCrich"), dataset(2, 25, "old3"),
              dataset(2, 105, "Old headline"), dataset(2, 116, "\xC2\xA9 Ann"),
              dataset(2, 120, "Old caption"), hex("00 00")});
  const Bytes payload =
      concat({photoshop({resource(0x03ED, resolution), resource(0x0404, old_iim),
                         resource(0x0425, Bytes(16, 0xAA)), resource(0x0BB7, named, "tag")}),
              hex("00 00 00")});
  auto result = agree_photoshop_app13(payload, kNew);
  ASSERT_TRUE(result);

  // All three new keywords go where the first old one stood, and the place of old3 closes up. The
  // headline 2:105 takes the new title, since kNew sets no headline of its own. The old block has
  // 137 bytes and a pad byte, the new one 136 and none, so the resources behind it move 2 bytes
  // towards the front.
  const Bytes new_iim = concat(
      {dataset(1, 90, kUtf8), dataset(1, 0, hex("00 04")), dataset(2, 0, hex("00 04")),
       dataset(2, 5, "New title"), dataset(2, 25, "alpha"), dataset(2, 25, "beta"), dataset(2, 25, "gamma"),
       dataset(2, 80, "Ann Example"), dataset(2, 90, "Z\xC3\xBCrich"), dataset(2, 105, "New title"),
       dataset(2, 116, "\xC2\xA9 Ann"), dataset(2, 120, "New caption"), hex("00 00")});
  // The digest covers the whole data of the IIM resource, including its two padding zeros. The
  // trailing bytes behind the last resource are expected back as they were.
  const Bytes expected = concat({photoshop({resource(0x03ED, resolution), resource(0x0404, new_iim),
                                            resource(0x0425, md5(new_iim)), resource(0x0BB7, named, "tag")}),
                                 hex("00 00 00")});
  EXPECT_EQ(fixtures::to_hex(*result), fixtures::to_hex(expected));

  // Written again with the same texts: the same bytes.
  auto again = agree_photoshop_app13(*result, kNew);
  ASSERT_TRUE(again);
  // This would differ if new keywords were added to the old ones instead of replacing them.
  EXPECT_EQ(*again, *result);
}

// Fields a block lacks go in at their place in dataset order; the headline
// only where the block has one; a record version where a record is new.
TEST(IptcIimAgreement, AddsMissingFieldsInDatasetOrder) {
  struct Case {
    const char* name;
    Bytes old_iim;
    Datasets expected;
  };
  // The first block has no record 1, so 1:0 and 1:90 are both created in front. The second has no
  // record 2, so 2:0 comes along with the texts. In the third, 1:90 goes between 1:0 and 1:100,
  // and the 2:0 it already has is not doubled. None of them has a 2:105, so none is expected. The
  // "\0\4" strings are given their length of 2, since they would otherwise end at the first zero
  // byte.
  const std::vector<Case> cases = {
      {"application record without the written fields",
       concat({dataset(2, 0, hex("00 04")), dataset(2, 80, "Ann"), dataset(2, 116, "(c) Ann")}),
       {{1, 0, std::string("\0\4", 2)},
        {1, 90, "\x1B%G"},
        {2, 0, std::string("\0\4", 2)},
        {2, 5, "New title"},
        {2, 25, "alpha"},
        {2, 25, "beta"},
        {2, 25, "gamma"},
        {2, 80, "Ann"},
        {2, 116, "(c) Ann"},
        {2, 120, "New caption"}}},
      {"envelope only",
       concat({dataset(1, 0, hex("00 04")), dataset(1, 90, kUtf8), dataset(1, 100, "UNO")}),
       {{1, 0, std::string("\0\4", 2)},
        {1, 90, "\x1B%G"},
        {1, 100, "UNO"},
        {2, 0, std::string("\0\4", 2)},
        {2, 5, "New title"},
        {2, 25, "alpha"},
        {2, 25, "beta"},
        {2, 25, "gamma"},
        {2, 120, "New caption"}}},
      {"envelope without a declaration, a later record kept behind",
       concat({dataset(1, 0, hex("00 04")), dataset(1, 100, "UNO"), dataset(2, 0, hex("00 04")),
               dataset(2, 120, "Old"), dataset(7, 10, hex("00"))}),
       {{1, 0, std::string("\0\4", 2)},
        {1, 90, "\x1B%G"},
        {1, 100, "UNO"},
        {2, 0, std::string("\0\4", 2)},
        {2, 5, "New title"},
        {2, 25, "alpha"},
        {2, 25, "beta"},
        {2, 25, "gamma"},
        {2, 120, "New caption"},
        {7, 10, std::string("\0", 1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = agree_photoshop_app13(photoshop({resource(0x0404, c.old_iim)}), kNew);
    ASSERT_TRUE(result);
    EXPECT_EQ(datasets_of(*result), c.expected);
  }
}

// Only what the write sets changes: no title leaves ObjectName and Headline,
// no keywords leave the old ones; an empty text removes its datasets.
TEST(IptcIimAgreement, TextsNotSetStayAndEmptyOnesGo) {
  const Bytes old_iim = concat({dataset(1, 90, kUtf8), dataset(2, 5, "Old title"), dataset(2, 25, "old1"),
                                dataset(2, 105, "Old headline"), dataset(2, 120, "Old caption")});
  IimTexts description_only;
  description_only.description = "New caption";
  // With the title unset, neither 2:5 nor the headline that would follow it changes. No 1:0 or 2:0
  // appears either, because both records already exist in this block.
  auto result = agree_photoshop_app13(photoshop({resource(0x0404, old_iim)}), description_only);
  ASSERT_TRUE(result);
  EXPECT_EQ(datasets_of(*result), (Datasets{{1, 90, "\x1B%G"},
                                            {2, 5, "Old title"},
                                            {2, 25, "old1"},
                                            {2, 105, "Old headline"},
                                            {2, 120, "New caption"}}));

  // The second keyword is a single control character, which is dropped, so it ends up as empty as
  // the first one. With no keyword left, old1 goes too. The headline set on the next line takes
  // precedence over the title: the empty title removes 2:5 but not 2:105.
  IimTexts own_headline = written("", "", {"", "\x01"});
  own_headline.headline = "Own headline";
  result = agree_photoshop_app13(photoshop({resource(0x0404, old_iim)}), own_headline);
  ASSERT_TRUE(result);
  EXPECT_EQ(datasets_of(*result), (Datasets{{1, 90, "\x1B%G"}, {2, 105, "Own headline"}}));
}

// Values keep within IIM's lengths, cut where a character begins; the
// characters the XMP packet drops are dropped here too.
TEST(IptcIimAgreement, ValuesAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";                             // 2 bytes
  const std::string euro = "\xE2\x82\xAC";                            // 3 bytes
  const std::string title = std::string(63, 't') + e_acute + "tail";  // é spans bytes 63-64
  const std::string keyword = std::string(62, 'k') + e_acute + "k";   // é ends at byte 64: kept
  const std::string headline = std::string(254, 'h') + euro;          // € spans bytes 254-256
  const std::string caption = std::string(1999, 'c') + euro;
  // The second keyword is split in front of its b, which would otherwise be read as a further hex
  // digit of \x1F. EF BF BE encodes U+FFFE, which is dropped like the two control characters, so
  // "ab" remains.
  IimTexts texts = written(title, caption,
                           {keyword,
                            "a\x01\x1F"
                            "b\xEF\xBF\xBE",
                            std::string(80, 'x')});
  texts.headline = headline;
  const Bytes old_iim = concat({dataset(1, 90, kUtf8), dataset(2, 105, "Old headline")});
  auto result = agree_photoshop_app13(photoshop({resource(0x0404, old_iim)}), texts);
  ASSERT_TRUE(result);
  // IIM allows 64 bytes for title and keyword, 256 for the headline and 2000 for the caption. The
  // title has 63 + 2 bytes before its tail, so a cut at 64 would split the é and 63 remain. The
  // headline comes to 254 + 3 = 257 and the caption to 1999 + 3 = 2002, so both lose the whole
  // euro sign.
  EXPECT_EQ(datasets_of(*result), (Datasets{{1, 90, "\x1B%G"},
                                            {2, 5, std::string(63, 't')},
                                            {2, 25, std::string(62, 'k') + e_acute},
                                            {2, 25, "ab"},
                                            {2, 25, std::string(64, 'x')},
                                            {2, 105, std::string(254, 'h')},
                                            {2, 120, std::string(1999, 'c')}}));
}

// Kept texts of a Latin-1 block (declared, or undeclared and not UTF-8) are
// converted, so they read the same once the block declares UTF-8; binary
// datasets and the envelope's other datasets stay as they were.
TEST(IptcIimAgreement, KeptTextsOfLatin1BlocksBecomeUtf8) {
  struct Case {
    const char* name;
    Bytes declaration;  // empty: none
    Bytes city;
    std::string city_after;
  };
  // FC is ü in Latin-1 and becomes C3 BC. The byte 80 is expected to become E2 82 AC, the euro
  // sign it stands for in Windows-1252; in strict ISO 8859-1 it would be a control character.
  const Bytes zurich_latin1 = ascii("Z\xFCrich \x80 5");
  const std::string zurich_utf8 = "Z\xC3\xBCrich \xE2\x82\xAC 5";
  // ESC . A designates the upper half of Latin-1 as G2, ESC - A as G1, here after ESC ( B for
  // ASCII in G0; both forms must be recognised. Without a declaration the bytes decide, and a city
  // that is UTF-8 already must not be converted a second time.
  const std::vector<Case> cases = {
      {"declared ESC . A", hex("1B 2E 41"), zurich_latin1, zurich_utf8},
      {"declared ESC ( B ESC - A", hex("1B 28 42 1B 2D 41"), zurich_latin1, zurich_utf8},
      {"undeclared, not UTF-8", {}, zurich_latin1, zurich_utf8},
      {"undeclared, UTF-8", {}, ascii(zurich_utf8), zurich_utf8},
      {"declared UTF-8", kUtf8, ascii(zurich_utf8), zurich_utf8},
  };
  // These bytes are not valid UTF-8, and neither is the E9 in dataset 1:30. In the undeclared
  // UTF-8 case the city must still come out unconverted, so neither of the two may count when the
  // encoding of the block is judged.
  const Bytes preview = hex("FF D8 FF E0 C3 28");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old_iim = concat({dataset(1, 0, hex("00 04")), dataset(1, 30, ascii("SVC\xE9"))});
    // An empty declaration in a case means that 1:90 is left out. A 1:90 that is present but has
    // no bytes is a different input, which the next test expects to be refused.
    if (!c.declaration.empty()) old_iim = concat({old_iim, dataset(1, 90, c.declaration)});
    old_iim =
        concat({old_iim, dataset(2, 0, hex("00 04")), dataset(2, 90, c.city), dataset(2, 202, preview)});
    auto result = agree_photoshop_app13(photoshop({resource(0x0404, old_iim)}), kNew);
    ASSERT_TRUE(result);
    EXPECT_EQ(datasets_of(*result), (Datasets{{1, 0, std::string("\0\4", 2)},
                                              {1, 30, "SVC\xE9"},
                                              {1, 90, "\x1B%G"},
                                              {2, 0, std::string("\0\4", 2)},
                                              {2, 5, "New title"},
                                              {2, 25, "alpha"},
                                              {2, 25, "beta"},
                                              {2, 25, "gamma"},
                                              {2, 90, c.city_after},
                                              {2, 120, "New caption"},
                                              {2, 202, std::string(preview.begin(), preview.end())}}))
        << fixtures::to_hex(*result);
  }
}

// Blocks that are left exactly as they are: whatever does not parse, more
// than one IIM block, and character sets whose kept texts cannot be made
// UTF-8.
TEST(IptcIimAgreement, PayloadsThatDoNotParseOrConvertAreLeft) {
  const Bytes good = concat({dataset(1, 90, kUtf8), dataset(2, 5, "Old")});
  const Bytes latin1 = dataset(1, 90, hex("1B 2E 41"));
  struct Case {
    const char* name;
    Bytes payload;
  };
  // The good block has 16 bytes, so its resource has no pad byte, and dropping the last byte cuts
  // the data itself: 16 declared, 15 present. A missing pad byte alone is accepted, as
  // ExtendedLengthsAndUnpaddedEndsAreRead shows.
  const auto without_last_byte = [](Bytes bytes) {
    bytes.pop_back();
    return bytes;
  };
  // Several cases sit right beside an accepted one. 00 07 behind the datasets is refused while 00
  // 00 is kept as padding. 14 bytes of junk behind the resources are enough for a 12-byte header
  // and are refused, while 3 stray bytes stay. Five length bytes are refused although they spell 1
  // and that one byte is there. A name length of FF asks for 255 bytes where 9 follow, and a
  // dataset length of 9 finds 3.
  const std::vector<Case> cases = {
      {"no Photoshop identifier", concat({ascii("Photoshop 2.5"), resource(0x0404, good)})},
      {"no IIM resource", photoshop({resource(0x03ED, hex("00 01"))})},
      {"IIM resource of another signature", photoshop({resource(0x0404, good, "", "MeSa")})},
      {"two IIM resources", photoshop({resource(0x0404, good), resource(0x0404, good)})},
      {"resource size past the end", without_last_byte(photoshop({resource(0x0404, good)}))},
      {"resource name past the end", concat({photoshop({}), ascii("8BIM"), hex("04 04 FF"), Bytes(9, 'n')})},
      {"junk behind the resources", photoshop({resource(0x0404, good), ascii("junk-junk-junk")})},
      {"a resource of an unknown signature",
       photoshop({resource(0x0404, good), resource(0x03ED, hex("00 01"), "", "8BIX")})},
      {"dataset past the end", photoshop({resource(0x0404, hex("1C 02 05 00 09 4F 6C 64"))})},
      {"dataset header cut short", photoshop({resource(0x0404, concat({good, hex("1C 02 05 00")}))})},
      {"extended length of no bytes", photoshop({resource(0x0404, hex("1C 02 05 80 00"))})},
      {"extended length cut short", photoshop({resource(0x0404, hex("1C 02 05 80 04 00 00"))})},
      {"extended length of 5 bytes", photoshop({resource(0x0404, hex("1C 02 05 80 05 00 00 00 00 01 41"))})},
      {"junk behind the datasets", photoshop({resource(0x0404, concat({good, hex("00 07")}))})},
      {"declared ISO 2022 Japanese", photoshop({resource(0x0404, dataset(1, 90, hex("1B 24 42")))})},
      {"declared UTF-8 level 1", photoshop({resource(0x0404, dataset(1, 90, hex("1B 25 2F 49")))})},
      {"declaration not an escape", photoshop({resource(0x0404, dataset(1, 90, hex("58 2E 41")))})},
      {"declaration cut inside an escape", photoshop({resource(0x0404, dataset(1, 90, hex("1B 2E 41 1B")))})},
      {"empty declaration", photoshop({resource(0x0404, dataset(1, 90, Bytes{}))})},
      {"two declarations",
       photoshop({resource(0x0404, concat({dataset(1, 90, kUtf8), dataset(1, 90, kUtf8)}))})},
      {"escape in a Latin-1 text",
       photoshop({resource(0x0404, concat({latin1, dataset(2, 90, "a\x1B(Jb")}))})},
      {"escape in an undeclared text", photoshop({resource(0x0404, dataset(2, 90, "a\x1B(Jb"))})},
      {"news photo text in Latin-1", photoshop({resource(0x0404, concat({latin1, dataset(3, 10, "\xE9")}))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(agree_photoshop_app13(c.payload, kNew));
  }
  // The same blocks parse when well-formed.
  EXPECT_TRUE(agree_photoshop_app13(photoshop({resource(0x0404, good)}), kNew));
  // Counterparts of the last case above: E9 is converted in record 2, and in record 3 a Latin-1
  // block is accepted as long as the value is plain ASCII, as the check after this one shows.
  EXPECT_TRUE(
      agree_photoshop_app13(photoshop({resource(0x0404, concat({latin1, dataset(2, 90, "\xE9")}))}), kNew));
  EXPECT_TRUE(
      agree_photoshop_app13(photoshop({resource(0x0404, concat({latin1, dataset(3, 10, "1")}))}), kNew));
}

// Lengths of the extended form, resources without a pad byte at the end,
// and a few bytes of padding: read, and kept as they are.
TEST(IptcIimAgreement, ExtendedLengthsAndUnpaddedEndsAreRead) {
  const Bytes extended = concat({hex("1C 02 5A 80 02 00 03"), ascii("Rom")});  // City, length in 2 bytes
  const Bytes old_iim = concat({dataset(1, 90, kUtf8), extended, dataset(2, 116, "odds")});
  Bytes payload = photoshop({resource(0x0404, old_iim)});
  // The block has 8 + 10 + 9 = 27 bytes. With an even size there would be no pad byte, and the
  // pop_back below would cut into the data.
  ASSERT_EQ(old_iim.size() % 2, 1u);
  payload.pop_back();  // the pad byte: the resource ends with the payload
  auto result = agree_photoshop_app13(payload, kNew);
  ASSERT_TRUE(result);
  const Bytes data = resource_data(*result, kIptcIimResource);
  // The City dataset must be found with its 80 02 length form intact and not shortened to 00 03; a
  // kept dataset is not to be encoded anew.
  EXPECT_NE(std::search(data.begin(), data.end(), extended.begin(), extended.end()), data.end());
  // 2:120 belongs behind 2:116, so the caption added to this block is its last dataset.
  EXPECT_EQ(std::get<2>(datasets_of(*result).back()), "New caption");

  // Fewer bytes than a resource behind the last one stay.
  payload = concat({photoshop({resource(0x0404, old_iim)}), hex("01 02 03")});
  result = agree_photoshop_app13(payload, kNew);
  ASSERT_TRUE(result);
  // These bytes are not zero, so they are kept for being too few to form a resource and not for
  // looking like padding.
  EXPECT_EQ(Bytes(result->end() - 3, result->end()), hex("01 02 03"));
}

// The digest resource, where one of 16 bytes exists, holds the new block's
// MD5 digest; none is added, and one of another size stays.
TEST(IptcIimAgreement, DigestFollowsTheNewBlock) {
  const Bytes old_iim = concat({dataset(1, 90, kUtf8), dataset(2, 5, "Old")});
  // The digest resource stands in front of the block it describes, so its value has to come from
  // the new block before that block is reached in the payload. The 15-byte resource with the same
  // id is too short for an MD5 digest; resource_data returns the first match, which is the 16-byte
  // one.
  auto with_digest = agree_photoshop_app13(
      photoshop({resource(0x0425, Bytes(16, 0)), resource(0x0404, old_iim), resource(0x0425, Bytes(15, 7))}),
      kNew);
  ASSERT_TRUE(with_digest);
  const Bytes data = resource_data(*with_digest, kIptcIimResource);
  EXPECT_EQ(resource_data(*with_digest, kIptcDigestResource), md5(data));
  EXPECT_NE(std::search_n(with_digest->begin(), with_digest->end(), 15, 7), with_digest->end());

  auto without = agree_photoshop_app13(photoshop({resource(0x0404, old_iim)}), kNew);
  ASSERT_TRUE(without);
  EXPECT_EQ(resource_data(*without, kIptcDigestResource), Bytes{});
  // A payload built from the new IIM data alone has the same bytes, so nothing was added beside
  // the block.
  EXPECT_EQ(*without, photoshop({resource(0x0404, data)}));
}

// The JPEG's one Photoshop segment is replaced; with two, or with nothing to
// set, none is; a block that outgrows its segment fails the write.
TEST(IptcIimAgreement, JpegSegmentIsReplacedOnlyWhenItIsTheOne) {
  const Bytes app13 =
      fixtures::jpeg_segment(kMarkerApp13, photoshop({resource(0x0404, dataset(2, 5, "Old"))}));
  const Bytes other = fixtures::jpeg_segment(0xE0, ascii("JFIF"));
  // Collects the items from offset 2, right behind SOI, up to but without End. The item field of a
  // replacement is an index into this list: 0 is the APP0 segment, 1 the Photoshop one.
  auto walk = [](const Bytes& file) {
    std::vector<JpegItem> items;
    for (JpegSegmentCursor cursor(file, 2);;) {
      JpegItem item = cursor.next();
      if (item.kind == JpegItem::Kind::End) return items;
      items.push_back(item);
    }
  };
  const Bytes one = fixtures::jpeg_file({other, app13});
  auto replaced = agree_jpeg_iim(one, walk(one), kNew);
  ASSERT_TRUE(replaced);
  // The result has two layers: the outer one fails when the write has to fail, the inner one is
  // empty when there is no segment to replace. The outer one has to be checked first.
  ASSERT_TRUE(replaced->has_value());
  EXPECT_EQ((*replaced)->item, 1u);
  const Bytes& segment = (*replaced)->segment;
  ASSERT_GE(segment.size(), 4u);
  EXPECT_EQ(Bytes(segment.begin(), segment.begin() + 2), hex("FF ED"));
  // The length field counts itself and the payload but not the two marker bytes.
  EXPECT_EQ(std::size_t(segment[2] << 8 | segment[3]), segment.size() - 2);
  // The old block held only 2:5, so 1:0 and 1:90 are added in front of it and the title is found
  // at index 2. Marker and length take the first 4 bytes of the segment.
  EXPECT_EQ(std::get<2>(datasets_of(Bytes(segment.begin() + 4, segment.end()))[2]), "New title");

  EXPECT_FALSE(agree_jpeg_iim(one, walk(one), IimTexts{}).value());
  const Bytes two = fixtures::jpeg_file({app13, other, app13});
  EXPECT_FALSE(agree_jpeg_iim(two, walk(two), kNew).value());

  // Another resource fills the segment to its last byte but for the room
  // the new values would need.
  const Bytes iim =
      resource(0x0404, concat({dataset(1, 0, hex("00 04")), dataset(1, 90, kUtf8), dataset(2, 5, "Old")}));
  // 65533 is the largest payload, 65535 less the 2 bytes of the length field. The identifier with
  // the IIM resource and the 12 header bytes of the filler come off it. Rounding down to even
  // spares the filler a pad byte and leaves at most 1 byte of the segment unused.
  std::size_t filling = 65533 - photoshop({iim}).size() - 12;
  filling -= filling % 2;
  const Bytes filler = resource(0x0409, Bytes(filling, 1));
  const Bytes full = fixtures::jpeg_file({fixtures::jpeg_segment(kMarkerApp13, photoshop({filler, iim}))});
  // The title alone grows from 3 to 9 bytes, which is more than the spare byte, and the keywords
  // and the caption come on top.
  auto too_large = agree_jpeg_iim(full, walk(full), kNew);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), MetaErrorKind::TooLarge);
  // This title is as long as the old one, and the block already has 1:0 and 1:90, so nothing has
  // to be added and the segment keeps its size. A nearly full segment is no reason to fail by
  // itself.
  IimTexts same;
  same.title = "Old";
  EXPECT_TRUE(agree_jpeg_iim(full, walk(full), same));
}

// The texts come from several places: here the title from iptc, headline and description from xmp,
// and the keywords from their own list.
TEST(IptcIimAgreement, TextsOfAWriteRecordAreThoseThePacketTakes) {
  ImageMetadata given;
  given.iptc.insert_or_assign("Title", "T");
  given.xmp.insert_or_assign("Headline", "H");
  given.xmp.insert_or_assign("Caption-Abstract", "D");
  given.keywords = {"a", "b"};
  const IimTexts texts = iim_texts_of(given);
  EXPECT_EQ(texts.title, "T");
  EXPECT_EQ(texts.headline, "H");
  EXPECT_EQ(texts.description, "D");
  EXPECT_EQ(texts.keywords, (std::vector<std::string>{"a", "b"}));

  // UserComment feeds none of the IIM texts, although two maps hold it. The texts stay empty, and
  // for empty texts agree_jpeg_iim replaces nothing.
  ImageMetadata marker_only;
  marker_only.exif.insert_or_assign("UserComment", "{}");
  marker_only.xmp.insert_or_assign("UserComment", "{}");
  EXPECT_TRUE(iim_texts_of(marker_only).empty());
}

}  // namespace
