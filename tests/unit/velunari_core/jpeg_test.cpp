/*
 * Checks the JPEG code that finds XMP and Exif payloads, reads the size of an image and builds
 * APP1 segments. There are two ways through a file: walk_jpeg_segments works on bytes in memory
 * that begin behind SOI, whereas read_jpeg_frame_size takes a whole file, SOI included, through a
 * reader or from a path. They treat broken lengths differently: a length of 0 fails the walk but
 * makes the frame search jump ahead. The last test feeds the output of the builders back to the
 * walk.
 */
#include "velunari/jpeg.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"

using namespace velunari;
using fixtures::ascii;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::hex;
using fixtures::jpeg_segment;

namespace {

// The walk is given the bytes behind SOI.
MetaResult<JpegMetadataSegments> walk(const Bytes& after_soi) { return walk_jpeg_segments(after_soi); }

Bytes xmp_payload(std::string_view packet) {
  return concat({Bytes(XMP_APP1_IDENTIFIER.begin(), XMP_APP1_IDENTIFIER.end()), ascii(packet)});
}
Bytes exif_payload(const Bytes& block) {
  return concat({Bytes(EXIF_APP1_IDENTIFIER.begin(), EXIF_APP1_IDENTIFIER.end()), block});
}

// The payload helpers above use these same constants, so they would not notice a changed
// identifier; this comparison with literal bytes does. The XMP identifier has 29 bytes with its
// closing NUL, the Exif one 6.
TEST(JpegIdentifiers, AreTheXmpNamespaceWithNulAndExifWithTwoZeros) {
  EXPECT_EQ(Bytes(XMP_APP1_IDENTIFIER.begin(), XMP_APP1_IDENTIFIER.end()),
            concat({ascii("http://ns.adobe.com/xap/1.0/"), {0}}));
  EXPECT_EQ(Bytes(EXIF_APP1_IDENTIFIER.begin(), EXIF_APP1_IDENTIFIER.end()), hex("45 78 69 66 00 00"));
}

TEST(JpegMarkerScan, SkipsFillBytesAndStuffedZeros) {
  // The scan has to pass the stuffed FF 00 at index 1 and then the run of FF bytes at 4 to 6. It
  // reports the last FF of that run, so the code E1 is at position + 1 = 7.
  const Bytes bytes = hex("12 FF 00 34 FF FF FF E1 00 02");
  auto marker = find_next_jpeg_marker(bytes, 0);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->code, 0xE1);
  EXPECT_EQ(marker->position, 6u);  // the last 0xFF before the code
  EXPECT_FALSE(find_next_jpeg_marker(hex("12 34"), 0));
  EXPECT_FALSE(find_next_jpeg_marker(hex("12 FF FF"), 0));  // ends inside the fill
  EXPECT_FALSE(find_next_jpeg_marker(hex("FF 00"), 0));
}

TEST(JpegMarkerCodes, SofListAndStandaloneMarkers) {
  // C4, C8 and CC lie within the SOF range but are DHT, a reserved code and DAC. Taking C0 to CF
  // as one range would read an image size out of a Huffman table.
  for (int code = 0xC0; code <= 0xCF; ++code) {
    EXPECT_EQ(is_sof_marker(static_cast<std::uint8_t>(code)), code != 0xC4 && code != 0xC8 && code != 0xCC)
        << code;
  }
  for (int code = 0xD0; code <= 0xD7; ++code)
    EXPECT_TRUE(is_standalone_marker(static_cast<std::uint8_t>(code)));
  EXPECT_TRUE(is_standalone_marker(0xD9));
  // Markers outside this set are read as segments with a length field. The mixed case below
  // depends on that: FF 01 00 02 and FF D8 00 02 are stepped over as empty segments.
  EXPECT_FALSE(is_standalone_marker(0xD8));
  EXPECT_FALSE(is_standalone_marker(0x01));
}

TEST(WalkJpegSegments, LastXmpAndLastExifWin) {
  // The two kinds are interleaved and tracked separately. A later segment replaces the earlier one
  // and is not appended to it, so the Exif block is 02 03 and not 01 02 03.
  auto found = walk(
      concat({jpeg_segment(0xE1, xmp_payload("first")), jpeg_segment(0xE1, exif_payload(hex("01"))),
              jpeg_segment(0xE1, xmp_payload("second")), jpeg_segment(0xE1, exif_payload(hex("02 03")))}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->xmp_packet, ascii("second"));
  EXPECT_EQ(found->exif_block, hex("02 03"));
}

TEST(WalkJpegSegments, ClassifiesByPayload) {
  struct Case {
    const char* name;
    Bytes segment;
    std::optional<Bytes> xmp;
    std::optional<Bytes> exif;
  };
  // Bytes{} and nullopt are different answers: the first is a segment found with nothing behind
  // its identifier, the second is no segment found. The 20-byte payload is 6 bytes of identifier
  // and 14 of block. The 28 bytes in the XMP case lack only the closing NUL, and that is enough
  // for no match.
  const Case cases[] = {
      {"identifier only gives an empty packet", jpeg_segment(0xE1, xmp_payload("")), Bytes{}, std::nullopt},
      {"Exif identifier only gives an empty block", jpeg_segment(0xE1, exif_payload({})), std::nullopt,
       Bytes{}},
      {"5-byte payload is ignored", jpeg_segment(0xE1, ascii("Exif\0")), std::nullopt, std::nullopt},
      {"20-byte Exif payload gives 14 bytes", jpeg_segment(0xE1, exif_payload(Bytes(14, 7))), std::nullopt,
       Bytes(14, 7)},
      {"28 identifier bytes are no XMP", jpeg_segment(0xE1, ascii("http://ns.adobe.com/xap/1.0/")),
       std::nullopt, std::nullopt},
      {"XMP identifier in APP0 is ignored", jpeg_segment(0xE0, xmp_payload("x")), std::nullopt, std::nullopt},
      {"Exif identifier in APP2 is ignored", jpeg_segment(0xE2, exif_payload(hex("01"))), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = walk(c.segment);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->xmp_packet, c.xmp);
    EXPECT_EQ(found->exif_block, c.exif);
  }
}

TEST(WalkJpegSegments, LengthRulesAndWhereTheWalkEnds) {
  const Bytes exif = jpeg_segment(0xE1, exif_payload(hex("AA")));
  // Length 1 before SOS fails the read.
  auto bad = walk(concat({exif, hex("FF E1 00 01")}));
  // A length counts its own two bytes, so 2 is the smallest valid one. The Exif block in front
  // does not save the read; one such length fails the whole walk.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), MetaErrorKind::InvalidJpeg);
  EXPECT_EQ(bad.error().text(), "Invalid segment length");
  EXPECT_EQ(walk(hex("FF C4 00 00")).error().text(), "Invalid segment length");

  // Behind SOS the same bytes are never seen.
  auto after_sos = walk(concat({exif, hex("FF DA 00 02 FF E1 00 01")}));
  // The walk ends at FF DA, so the length 1 behind it is not reached and the Exif block found
  // before it is kept.
  ASSERT_TRUE(after_sos.ok());
  EXPECT_EQ(after_sos->exif_block, hex("AA"));

  // A last segment that claims more than remains ends the walk quietly.
  auto cut = walk(concat({exif, hex("FF E1 01 00 45 78")}));
  // 01 00 declares 256 bytes, 254 of them payload, but only 2 are there. Unlike a length under 2,
  // this counts as the end of the data and not as an error.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->exif_block, hex("AA"));
  // One length byte only.
  EXPECT_TRUE(walk(concat({exif, hex("FF E1 00")})).ok());

  // RST, EOI and fill bytes are stepped over; TEM (0x01) has a length;
  // stuffed zeros and stray bytes between segments mean nothing.
  auto mixed = walk(concat({hex("FF D0 FF D9 FF 01 00 02 12 FF 00 FF FF FF"), exif, hex("FF D8 00 02")}));
  // If a length were read behind FF D0, the following FF D9 would be taken as 65497 bytes, the
  // walk would end there and the Exif block would be missed.
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->exif_block, hex("AA"));
  // No marker at all.
  auto none = walk(hex("00 11 22"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->xmp_packet || none->exif_block);
}

TEST(JpegSegmentCursor, ReportsEachItemKind) {
  // FF D0 fills bytes 0 and 1, so next() of the first item is 2, where the APP0 marker begins. The
  // length 4 at offsets 4 and 5 leaves 4 - 2 = 2 payload bytes from offset 6.
  const Bytes bytes = hex("FF D0 FF E0 00 04 01 02 FF DA");
  JpegSegmentCursor cursor(bytes, 0);
  JpegItem a = cursor.next();
  EXPECT_EQ(a.kind, JpegItem::Kind::Standalone);
  EXPECT_EQ(a.next(), 2u);
  JpegItem b = cursor.next();
  EXPECT_EQ(b.kind, JpegItem::Kind::Segment);
  EXPECT_EQ(b.code, 0xE0);
  EXPECT_EQ(b.position, 2u);
  EXPECT_EQ(b.payload_offset, 6u);
  EXPECT_EQ(b.payload_size, 2u);
  // FF DA is reported although no length follows it here. The item after it is End, since
  // compressed data is not searched for markers.
  EXPECT_EQ(cursor.next().kind, JpegItem::Kind::StartOfScan);
  EXPECT_EQ(cursor.next().kind, JpegItem::Kind::End);
}

class JpegFrameSizeTest : public ::testing::Test {
 protected:
  MetaResult<JpegFrameSize> frame_size(const Bytes& file) {
    MemoryReader reader(file);
    return read_jpeg_frame_size(reader);
  }
};

TEST_F(JpegFrameSizeTest, ReadsTheFirstUsableFrameHeader) {
  // DAC (0xCC) is not a frame header and is passed over.
  const Bytes file = concat({hex("FF D8"), jpeg_segment(0xCC, hex("00 11")),
                             hex("FF C0 00 11 08 04 38 07 80 03 01 22 00 02 11 01 03 11 01")});
  auto size = frame_size(file);
  ASSERT_TRUE(size.ok()) << size.error().describe();
  // A frame header has the height before the width: behind the length 00 11 and the precision 08
  // come 04 38 = 1080 and then 07 80 = 1920.
  EXPECT_EQ(size->width, 1920);
  EXPECT_EQ(size->height, 1080);

  // A frame header with length 5 is passed over; the search goes on from
  // behind its length field.
  auto after_short = frame_size(concat({hex("FF D8 FF C1 00 05 AA BB CC"), fixtures::jpeg_sof0(640, 480)}));
  // Length 5 leaves 3 bytes behind the field, too few for precision, height and width, which take
  // 1 + 2 + 2 = 5.
  ASSERT_TRUE(after_short.ok());
  EXPECT_EQ(after_short->width, 640);
  EXPECT_EQ(after_short->height, 480);

  // Fill bytes, RST, EOI and stuffed zeros between segments.
  auto noisy = frame_size(concat({hex("FF D8 00 FF 00 FF D3 FF D9 FF FF"), fixtures::jpeg_sof0(3, 2)}));
  ASSERT_TRUE(noisy.ok());
  EXPECT_EQ(noisy->width, 3);
}

TEST_F(JpegFrameSizeTest, Failures) {
  // On an unexpected success this records the failure and returns a default pair, so error() is
  // not called on a result that has none.
  auto kind_and_text = [&](const Bytes& file) {
    auto r = frame_size(file);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::pair<MetaErrorKind, std::string>{} : std::pair{r.error().kind(), r.error().text()};
  };
  using P = std::pair<MetaErrorKind, std::string>;
  EXPECT_EQ(kind_and_text(hex("FF")), (P{MetaErrorKind::Io, ""}));
  EXPECT_EQ(kind_and_text(hex("FF D9 FF C0")), (P{MetaErrorKind::InvalidJpeg, "Missing SOI marker"}));
  // The search stops at SOS, so the frame header behind it does not count. Running out of bytes
  // between markers, as in the next check, gives the same text, while a file that ends inside a
  // marker is an Io error.
  EXPECT_EQ(kind_and_text(hex("FF D8 FF DA 00 02 FF C0 00 11")),
            (P{MetaErrorKind::InvalidJpeg, "No SOF segment found"}));
  EXPECT_EQ(kind_and_text(hex("FF D8 12 34")), (P{MetaErrorKind::InvalidJpeg, "No SOF segment found"}));
  // The file ends inside a marker or a length field: Io.
  EXPECT_EQ(kind_and_text(hex("FF D8 FF FF")), (P{MetaErrorKind::Io, ""}));
  EXPECT_EQ(kind_and_text(hex("FF D8 FF E0 00")), (P{MetaErrorKind::Io, ""}));
  // A jump past the end leads to "No SOF segment found"; length 0 jumps
  // 65534 bytes forward.
  EXPECT_EQ(kind_and_text(hex("FF D8 FF E0 00 40 00")),
            (P{MetaErrorKind::InvalidJpeg, "No SOF segment found"}));
  // A decoy frame header inside the jumped-over bytes must not be seen.
  const Bytes decoy = fixtures::jpeg_sof0(1, 1);
  // The jump is the length less 2, and 0 - 2 in 16 bits is 65534. The filler has exactly that many
  // bytes, so the search lands on the 9 by 7 header and must not report the 1 by 1 decoy at index
  // 100.
  Bytes skipped(65534, 0);
  std::copy(decoy.begin(), decoy.end(), skipped.begin() + 100);
  const Bytes wrap = concat({hex("FF D8 FF E0 00 00"), skipped, fixtures::jpeg_sof0(9, 7)});
  auto wrapped = frame_size(wrap);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().describe();
  EXPECT_EQ(wrapped->width, 9);
}

TEST(ReadJpegFrameSizeFile, SeeksOverSegmentsOfARealFile) {
  fixtures::ScratchDir dir;
  const Bytes big_app = jpeg_segment(0xE2, Bytes(60000, 0));
  const std::string path =
      dir.write("a.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(24, 16), {big_app}));
  auto size = read_jpeg_frame_size(path);
  ASSERT_TRUE(size.ok()) << size.error().describe();
  EXPECT_EQ(size->width, 24);
  EXPECT_EQ(size->height, 16);
}

TEST(ReadJpegFrameSizeFile, MissingFileIsIo) {
  // A missing file gives the same error kind as a file that ends inside a marker in the test
  // above.
  auto r = read_jpeg_frame_size(std::string("/nonexistent/velunari/x.jpg"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), MetaErrorKind::Io);
}

TEST(JpegBuilders, GoldenLengthsAndLimits) {
  const Bytes packet(1000, 'x');
  auto xmp = build_xmp_app1(packet);
  ASSERT_TRUE(xmp.ok());
  // 2 marker bytes, 2 length bytes, 29 of identifier and 1000 of packet make 1033. The length
  // field leaves out the marker and holds 1031 = 0x0407.
  EXPECT_EQ(xmp->size(), 1033u);
  EXPECT_EQ(Bytes(xmp->begin(), xmp->begin() + 4), hex("FF E1 04 07"));
  EXPECT_EQ(Bytes(xmp->begin() + 4, xmp->begin() + 33),
            Bytes(XMP_APP1_IDENTIFIER.begin(), XMP_APP1_IDENTIFIER.end()));
  EXPECT_EQ(Bytes(xmp->begin() + 33, xmp->end()), packet);

  auto exif = build_exif_app1(Bytes(100, 1));
  ASSERT_TRUE(exif.ok());
  // 2 + 2 + 6 + 100 = 110, with 108 = 0x6C in the length field.
  EXPECT_EQ(exif->size(), 110u);
  EXPECT_EQ(Bytes(exif->begin(), exif->begin() + 10), hex("FF E1 00 6C 45 78 69 66 00 00"));

  // The largest payloads fit exactly; one byte more is refused.
  auto biggest_xmp = build_xmp_app1(Bytes(kMaxXmpApp1Packet, 'x'));
  ASSERT_TRUE(biggest_xmp.ok());
  // FF FF is the highest value the length field can hold, so the limit is 65535 - 2 - 29 = 65504
  // packet bytes. One more would no longer fit in 16 bits.
  EXPECT_EQ(Bytes(biggest_xmp->begin(), biggest_xmp->begin() + 4), hex("FF E1 FF FF"));
  EXPECT_TRUE(build_exif_app1(Bytes(kMaxExifApp1Block, 0)).ok());
  auto too_big = build_xmp_app1(Bytes(kMaxXmpApp1Packet + 1, 'x'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), MetaErrorKind::TooLarge);
  EXPECT_FALSE(build_exif_app1(Bytes(kMaxExifApp1Block + 1, 0)).ok());

  // What the builders make, the walk finds again.
  auto found = walk_jpeg_segments(concat({*xmp, *exif}));
  // Each builder returns a whole segment with its marker, so the two joined are already what the
  // walk expects behind SOI.
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->xmp_packet, packet);
  EXPECT_EQ(found->exif_block, Bytes(100, 1));
}

}  // namespace
