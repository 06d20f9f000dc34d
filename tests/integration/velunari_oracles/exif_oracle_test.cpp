// exiftool and exiv2 read the Exif blocks and chunks this library builds,
// wrapped in real JPEG and PNG files, without errors or warnings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "image_fixtures.h"
#include "velunari/exif.h"
#include "velunari/jpeg.h"
#include "velunari/png.h"

using namespace velunari;
using fixtures::Bytes;
using fixtures::run_command;
using fixtures::shell_quote;

namespace {

// These entries are the single source for both builds; expect_sample_values and expect_exiv2_reads
// repeat many of them as literals, so a changed value has to change there too.
TextMap sample_map() {
  TextMap map;
  map["Make"] = "Velunari Camera";
  map["Model"] = "Model \xC3\xA9 1";
  map["Orientation"] = "6";
  map["XResolution"] = "350";
  map["ImageWidth"] = "8";
  map["ImageHeight"] = "8";
  // Rationals are given as fractions: exiv2 is expected to print this one back as 1/250, exiftool
  // as the quotient 0.004.
  map["ExposureTime"] = "1/250";
  map["FNumber"] = "28/10";
  map["ISO"] = "400";
  map["ExifVersion"] = "0230";
  map["DateTimeOriginal"] = "2024:05:06 07:08:09";
  map["UserComment"] = "{\"termforgebox\":\"v1\"}";
  map["Copyright"] = "(c) Someone";
  map["Title"] = "not stored in Exif";
  return map;
}

// A gtest ASSERT needs a void function, so a failed build is recorded with EXPECT and an empty
// block returned, which keeps the error result from being dereferenced.
Bytes exif_block(ExifByteOrder order) {
  auto block = build_tiff_exif(sample_map(), order);
  EXPECT_TRUE(block.ok());
  return block.ok() ? *block : Bytes{};
}

// exiftool -j prints an array with one object per file, hence the first element. Parsing with
// exceptions off turns broken output into a non-array; the empty object returned then makes
// lookups with a default fail as ordinary mismatches.
nlohmann::json exiftool_json(const std::string& path) {
  const auto out = run_command("exiftool -j -a -G1 -n " + shell_quote(path));
  EXPECT_EQ(out.status, 0) << out.output;
  auto parsed = nlohmann::json::parse(out.output, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << out.output;
  return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

// With -G1 each key carries a group prefix, so the words are searched for anywhere in the key
// rather than compared with the whole of it.
void expect_no_exiftool_complaints(const nlohmann::json& tags) {
  for (const auto& [key, value] : tags.items()) {
    EXPECT_EQ(key.find("Warning"), std::string::npos) << key << ": " << value;
    EXPECT_EQ(key.find("Error"), std::string::npos) << key << ": " << value;
  }
}

// Tag values as exiftool reports them (-n: numbers unformatted).
void expect_sample_values(const nlohmann::json& tags, const std::string& ifd0, const std::string& exif_ifd) {
  EXPECT_EQ(tags.value(ifd0 + ":Make", ""), "Velunari Camera");
  EXPECT_EQ(tags.value(ifd0 + ":Model", ""), "Model \xC3\xA9 1");
  EXPECT_EQ(tags.value(ifd0 + ":Orientation", 0), 6);
  EXPECT_EQ(tags.value(ifd0 + ":Copyright", ""), "(c) Someone");
  // Exact comparison of doubles holds here because exiftool prints short decimals: 1/250 arrives
  // as 0.004 and 28/10 as 2.8, which parse to the same doubles as the literals.
  EXPECT_EQ(tags.value(exif_ifd + ":ExposureTime", 0.0), 0.004);
  EXPECT_EQ(tags.value(exif_ifd + ":FNumber", 0.0), 2.8);
  EXPECT_EQ(tags.value(exif_ifd + ":ISO", 0), 400);
  // The dump keeps the JSON quotes, so a version read back as the number 230 would not match the
  // string 0230.
  EXPECT_EQ(tags[exif_ifd + ":ExifVersion"].dump(), "\"0230\"");
  EXPECT_EQ(tags.value(exif_ifd + ":DateTimeOriginal", ""), "2024:05:06 07:08:09");
  EXPECT_EQ(tags.value(exif_ifd + ":UserComment", ""), "{\"termforgebox\":\"v1\"}");
}

std::string exiv2_print(const std::string& path, int& status) {
  // Without -q exiv2 prints its warnings and errors on stderr, which
  // run_command merges into the output.
  const auto out = run_command("exiv2 -PEkv " + shell_quote(path));
  status = out.status;
  return out.output;
}

// Keys and values are searched for separately because exiv2 pads the gap between them with spaces.
void expect_exiv2_reads(const std::string& path) {
  int status = -1;
  const std::string out = exiv2_print(path, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_NE(out.find("Exif.Image.Make"), std::string::npos) << out;
  EXPECT_NE(out.find("Velunari Camera"), std::string::npos) << out;
  EXPECT_NE(out.find("Exif.Photo.ExposureTime"), std::string::npos) << out;
  EXPECT_NE(out.find("1/250"), std::string::npos) << out;
  EXPECT_NE(out.find("Exif.Photo.UserComment"), std::string::npos) << out;
  // A substring search also accepts output that puts a character set note in front of the comment
  // text.
  EXPECT_NE(out.find("{\"termforgebox\":\"v1\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("Exif.Image.Orientation"), std::string::npos) << out;
}

class ExifOracles : public ::testing::TestWithParam<ExifByteOrder> {};

TEST_P(ExifOracles, JpegWithOurExifAndXmpSegments) {
  fixtures::ScratchDir dir;
  auto exif = build_exif_app1(exif_block(GetParam()));
  const std::string packet =
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></"
      "dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  auto xmp = build_xmp_app1(Bytes(packet.begin(), packet.end()));
  // Both results must hold a segment before they are dereferenced below.
  ASSERT_TRUE(exif.ok() && xmp.ok());
  const std::string path =
      dir.write("a.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(), {*exif, *xmp}));

  const auto tags = exiftool_json(path);
  expect_no_exiftool_complaints(tags);
  expect_sample_values(tags, "IFD0", "ExifIFD");
  // exiftool writes a list of one item as a plain string; a second keyword in the packet would
  // make this a JSON array, and the lookup with a string default would throw.
  EXPECT_EQ(tags.value("XMP-dc:Subject", ""), "a");
  expect_exiv2_reads(path);
}

TEST_P(ExifOracles, PngWithOurExifAndXmpChunks) {
  fixtures::ScratchDir dir;
  Bytes exif_chunk, xmp_chunk;
  // The same TIFF block serves both formats: the PNG chunk holds it bare, while a JPEG segment
  // puts the Exif identifier in front. Each chunk is serialised into its own buffer because
  // real_png takes finished chunks.
  write_png_chunk(exif_chunk, build_exif_chunk(exif_block(GetParam())));
  write_png_chunk(xmp_chunk, build_xmp_itxt_chunk(
                                 "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
                                 "xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                 "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                                 "rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"
                                 "<photoshop:Headline>H</photoshop:Headline></rdf:Description></rdf:RDF>"
                                 "</x:xmpmeta><?xpacket end=\"w\"?>"));
  const std::string path = dir.write("a.png", fixtures::real_png(8, 8, {xmp_chunk, exif_chunk}));

  const auto tags = exiftool_json(path);
  expect_no_exiftool_complaints(tags);
  expect_sample_values(tags, "IFD0", "ExifIFD");
  EXPECT_EQ(tags.value("XMP-photoshop:Headline", ""), "H");
  expect_exiv2_reads(path);
}

// The suffixes are the byte order marks that open a TIFF block, so a failing test's name shows
// which order broke.
INSTANTIATE_TEST_SUITE_P(BothByteOrders, ExifOracles,
                         ::testing::Values(ExifByteOrder::Big, ExifByteOrder::Little),
                         [](const auto& info) { return info.param == ExifByteOrder::Big ? "MM" : "II"; });

TEST(PngOracles, CopiedChunksGetCorrectCrcs) {
  // A source chunk with a wrong CRC is written back with a correct one;
  // exiftool then reads the file without a CRC complaint.
  fixtures::ScratchDir dir;
  // The explicit length keeps the text behind the NUL: 8 bytes of keyword, the separator and 4
  // bytes of value make 13.
  Bytes text = fixtures::png_chunk("tEXt", fixtures::ascii(std::string_view("Keywords\0a, b", 13)));
  // A chunk ends with its CRC, so flipping one bit of the last byte spoils the checksum and leaves
  // length, type and data intact.
  text.back() ^= 0x01;
  const Bytes source = fixtures::real_png(4, 4, {text});
  MemoryReader reader(source);
  Bytes signature(8);
  // The 8 signature bytes come before the first chunk and must be consumed first, or the chunk
  // reader would take them for a length and type.
  ASSERT_TRUE(read_exact(reader, signature).ok());
  Bytes copy = signature;
  while (true) {
    auto chunk = read_png_chunk(reader);
    ASSERT_TRUE(chunk.ok());
    // A successful read without a chunk marks the end of the file; a read error has already failed
    // the test above.
    if (!chunk->has_value()) break;
    write_png_chunk(copy, **chunk);
  }
  const std::string path = dir.write("copy.png", copy);
  const auto out = run_command("exiftool -validate -warning -a " + shell_quote(path));
  // Only CRC messages count here, so other remarks from -validate about this tiny image do not
  // fail the test.
  EXPECT_EQ(out.output.find("CRC"), std::string::npos) << out.output;
  const auto bad = run_command("exiftool -validate -warning -a " + shell_quote(dir.write("bad.png", source)));
  EXPECT_NE(bad.output.find("CRC"), std::string::npos) << bad.output;  // the oracle does notice bad CRCs
}

}  // namespace
