/*
 * Checks what velunari::read_metadata returns for JPEG and PNG files that the tests assemble from
 * single segments and chunks, so that each case controls which metadata is present and in what
 * order. Most cases pass through the fixture: read_ok writes the bytes into the test's folder and
 * reads them back by path, while read_error reads a file that the test has prepared or left out.
 * The tests on long chunks and on file permissions call read_metadata directly, the first with
 * sparse files and a count of the bytes read, the second under another user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "test_images.h"
#include "unprivileged.h"
#include "velunari/exif.h"
#include "velunari/metadata_io.h"
#include "velunari/xmp.h"

namespace {

using namespace test_images;
using velunari::MetaErrorKind;
using Map = std::map<std::string, std::string>;

// An ordered copy, so that a test can compare the complete map with a literal; an unexpected extra
// key then fails as well as a missing one.
Map sorted(const velunari::TextMap& map) { return Map(map.begin(), map.end()); }

// Builds the bare TIFF block, which the tests then wrap in a JPEG segment or a PNG chunk. The
// entries have to be ones that the builder accepts, since its result is unwrapped without a check.
Bytes big_endian_exif(const Map& entries) {
  velunari::TextMap map;
  for (const auto& [k, v] : entries) map[k] = v;
  auto block = velunari::build_tiff_exif(map, velunari::ExifByteOrder::Big);
  return block.value();
}

class ReadMetadata : public ::testing::Test {
 protected:
  // A failed read is recorded and an empty record returned, so the caller's next expectations fail
  // normally instead of unwrapping an error.
  velunari::ImageMetadata read_ok(const std::string& name, const Bytes& bytes) {
    write_file(folder_ / name, bytes);
    auto result = velunari::read_metadata((folder_ / name).string());
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().describe());
    return result.ok() ? std::move(result).value() : velunari::ImageMetadata{};
  }
  // Writes nothing itself. If the read succeeds against expectation, the failure is already
  // recorded and the returned error just fills the place.
  velunari::MetaError read_error(const std::string& name) {
    auto result = velunari::read_metadata((folder_ / name).string());
    EXPECT_FALSE(result.ok());
    return result.ok() ? velunari::MetaError::with_text(MetaErrorKind::Io, "") : result.error();
  }
  TempFolder folder_;
};

TEST_F(ReadMetadata, JpegSizeFromExifOrFrameHeader) {
  Bytes jpeg = encode_jpeg(64, 48);
  // The Exif size is deliberately far from the real 64 x 48, so the result shows which of the two
  // sources was used.
  auto with_size = read_ok(
      "a.jpg",
      insert_segments(
          jpeg, {exif_app1(big_endian_exif({{"PixelXDimension", "4000"}, {"PixelYDimension", "3000"}}))}));
  EXPECT_EQ(with_size.exif["ImageWidth"], "4000");
  EXPECT_EQ(with_size.exif["ImageHeight"], "3000");

  auto none = read_ok("b.jpg", jpeg);
  EXPECT_EQ(sorted(none.exif), (Map{{"ImageWidth", "64"}, {"ImageHeight", "48"}}));

  auto half =
      read_ok("c.jpg", insert_segments(jpeg, {exif_app1(big_endian_exif({{"PixelXDimension", "4000"}}))}));
  // The size is taken from Exif only as a pair. With the height missing, both values come from the
  // frame header, not 4000 x 48, while the Exif entry itself stays in the map.
  EXPECT_EQ(half.exif["ImageWidth"], "64");
  EXPECT_EQ(half.exif["ImageHeight"], "48");
  EXPECT_EQ(half.exif["PixelXDimension"], "4000");

  // An empty Exif block is ignored: the read succeeds and gives the same map as the file without
  // Exif.
  auto rejected = read_ok("d.jpg", insert_segments(jpeg, {exif_app1({})}));
  EXPECT_EQ(sorted(rejected.exif), (Map{{"ImageWidth", "64"}, {"ImageHeight", "48"}}));
}

// Metadata far behind the start (a large ICC-like segment in front) is found:
// the result never depends on how much of the file is read at first.
TEST_F(ReadMetadata, JpegSegmentsBehindALargeHead) {
  Bytes jpeg = encode_jpeg(32, 16);
  // The length field of a JPEG segment has 16 bits, so one segment holds at most 65533 bytes of
  // data. Two of these put 130000 bytes in front of the XMP.
  Bytes filler(65000, 0x41);
  std::string packet = "<dc:subject><rdf:Bag><rdf:li>far</rdf:li></rdf:Bag></dc:subject>";
  auto record = read_ok("far.jpg", insert_segments(jpeg, {jpeg_segment(0xE2, filler),
                                                          jpeg_segment(0xE2, filler), xmp_app1(packet)}));
  EXPECT_EQ(record.keywords, (std::vector<std::string>{"far"}));
  EXPECT_EQ(record.exif["ImageWidth"], "32");

  // A segment that claims more bytes than the file has ends the walk quietly.
  Bytes cut = insert_segments(jpeg, {xmp_app1(packet), jpeg_segment(0xE2, filler)});
  // Keeps the 2-byte start marker, the complete XMP segment and 1000 bytes of the filler segment,
  // which declares 65000 bytes of data.
  Bytes truncated(cut.begin(), cut.begin() + 2 + xmp_app1(packet).size() + 1000);
  auto partial = read_ok("cut.jpg", truncated);
  EXPECT_EQ(partial.keywords, (std::vector<std::string>{"far"}));
  // The frame header lay behind the cut, so no size is known and the key is absent, not zero.
  EXPECT_FALSE(partial.exif.contains("ImageWidth"));
}

TEST_F(ReadMetadata, JpegXmpGivesKeywordsPropertiesAndIptcCopies) {
  std::string packet =
      "<x:xmpmeta><rdf:RDF><rdf:Description photoshop:City=\"Oslo\" xmp:CreatorTool=\"cam\">"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li></rdf:Alt></dc:title>"
      "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // The first of the two XMP segments holds nothing usable; the values of the second must come
  // through all the same.
  auto record = read_ok("x.jpeg", insert_segments(encode_jpeg(8, 8), {xmp_app1("<old/>"), xmp_app1(packet)}));
  EXPECT_EQ(record.keywords, (std::vector<std::string>{"a", "b"}));
  // The namespace prefix is dropped from the names, and properties are found both as attributes
  // (City) and as elements (Title).
  EXPECT_EQ(sorted(record.xmp), (Map{{"City", "Oslo"}, {"CreatorTool", "cam"}, {"Title", "T"}}));
  // City and Title also appear as IPTC values; CreatorTool does not.
  EXPECT_EQ(sorted(record.iptc), (Map{{"City", "Oslo"}, {"Title", "T"}}));
}

TEST_F(ReadMetadata, PngChunks) {
  auto ihdr = png_ihdr(800, 600);
  auto idat = png_idat(4, 4);
  auto iend = png_chunk("IEND", {});
  auto exif = png_chunk("eXIf", big_endian_exif({{"Make", "Cam"}}));
  // The header says 800 x 600 while the image data is for 4 x 4, so the expected size can come
  // only from IHDR.
  auto record = read_ok("p.png", png_file({ihdr, exif, idat, iend}));
  EXPECT_EQ(sorted(record.exif), (Map{{"ImageWidth", "800"}, {"ImageHeight", "600"}, {"Make", "Cam"}}));

  auto text = png_text("tEXt", "Keywords", " a, ,b,, c ");
  // Entries are trimmed and the ones left empty are dropped, so " a, ,b,, c " becomes three
  // keywords.
  EXPECT_EQ(read_ok("t.png", png_file({ihdr, text, idat, iend})).keywords,
            (std::vector<std::string>{"a", "b", "c"}));

  auto xmp =
      png_text("iTXt", "XML:com.adobe.xmp", "<x:xmpmeta><photoshop:City>Rome</photoshop:City></x:xmpmeta>");
  auto before = read_ok("b.png", png_file({ihdr, text, xmp, idat, iend}));
  // Chunk order decides. An XMP packet sets the keyword list even when it names none, so it clears
  // the list of the text chunk before it; in the next case the text comes after the packet and its
  // list stays.
  EXPECT_TRUE(before.keywords.empty());
  EXPECT_EQ(before.iptc["City"], "Rome");
  EXPECT_EQ(read_ok("c.png", png_file({ihdr, xmp, text, idat, iend})).keywords,
            (std::vector<std::string>{"a", "b", "c"}));

  // A second keyword chunk never replaces the first list.
  auto other = png_text("tEXt", "Subject", "z");
  EXPECT_EQ(read_ok("d.png", png_file({ihdr, text, other, idat, iend})).keywords,
            (std::vector<std::string>{"a", "b", "c"}));

  // Nothing behind IEND is read; a file without IEND reads fine.
  EXPECT_TRUE(read_ok("e.png", png_file({ihdr, idat, iend, text})).keywords.empty());
  EXPECT_EQ(read_ok("f.png", png_file({ihdr, text, idat})).keywords.size(), 3u);
}

// A chunk whose declared length the file really has, but as a hole: the
// bytes after `head` are zeros that take no disk space.
struct SparseChunk {
  std::string type;
  // Written to the file as it stands, whatever the size of `head`, which must not be longer than
  // this.
  std::uint32_t length;
  std::string head;
};

void write_sparse_png(const std::filesystem::path& path, const std::vector<SparseChunk>& chunks) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(velunari::PNG_SIGNATURE.data()), 8);
  for (const auto& c : chunks) {
    // PNG lengths are big-endian: 16 MiB + 1, or 0x01000001, is written as the bytes 01 00 00 01.
    const char length[4] = {static_cast<char>(c.length >> 24), static_cast<char>(c.length >> 16),
                            static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
    out.write(length, 4);
    out.write(c.type.data(), 4);
    const auto data_start = out.tellp();
    out.write(c.head.data(), static_cast<std::streamsize>(c.head.size()));
    // Moves to the end of the declared data, counted from its start so that the length of `head`
    // does not matter. The seek alone would not make the file longer; the four bytes written next
    // do, and they leave the hole behind them.
    out.seekp(data_start + static_cast<std::streamoff>(c.length));
    out.write("\0\0\0\0", 4);  // the CRC, never checked
  }
}

// Bytes this process has read through read(2) so far.
std::uint64_t bytes_read_by_process() {
  // Linux lists the counters here as pairs of a name and a number. rchar also counts reads served
  // from the page cache, so it shows what the reader asked for, not what the disk delivered.
  // Without this file the result is 0.
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// Chunks the reader does not use, however long, are passed without being
// read; an eXIf beyond 16 MiB, text chunks beyond 16 MiB each, or beyond 32 MiB in one file, are
// skipped like a zTXt that inflates too far. Only the chunk after them
// gives the keywords.
TEST_F(ReadMetadata, LongChunksAreSkippedNotLoaded) {
  // Width 0x0320 is 800 and height 0x0258 is 600. The length is given because the text contains
  // zero bytes, at which the string would otherwise end.
  const std::string ihdr("\0\0\x03\x20\0\0\x02\x58\x08\x02\0\0\0", 13);
  const std::string keywords("Keywords\0a,b", 12);
  // A first keyword list is never replaced by a later one, so getting "x" from this chunk shows
  // that the keyword text in front of it was skipped and not read.
  const SparseChunk tail[] = {{"tEXt", 9, std::string("Subject\0x", 9)}, {"IEND", 0, ""}};
  struct Case {
    const char* what;
    std::vector<SparseChunk> before;
  };
  // In the last case no chunk is too long by itself, but 12 + 12 + 9 = 33 MiB passes the limit for
  // the file. The two Comment chunks give no keywords and still count towards it.
  const Case cases[] = {
      {"1 GiB of image data", {{"IDAT", 1u << 30, ""}}},
      {"1 GiB unknown chunk", {{"zzZz", 1u << 30, ""}}},
      {"Exif over 16 MiB", {{"eXIf", 1u << 30, "MM"}}},
      {"keyword text over 16 MiB", {{"tEXt", (16u << 20) + 1, keywords}}},
      {"XMP over 16 MiB", {{"iTXt", 1u << 30, std::string("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 35)}}},
      {"text over 32 MiB in one file",
       {{"tEXt", 12u << 20, std::string("Comment\0", 8)},
        {"tEXt", 12u << 20, std::string("Comment\0", 8)},
        {"tEXt", 9u << 20, keywords}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SparseChunk> chunks = {{"IHDR", 13, ihdr}};
    chunks.insert(chunks.end(), c.before.begin(), c.before.end());
    chunks.insert(chunks.end(), std::begin(tail), std::end(tail));
    const auto path = folder_ / "sparse.png";
    write_sparse_png(path, chunks);
    const std::uint64_t read_before = bytes_read_by_process();
    auto result = velunari::read_metadata(path.string());
    // 64 MiB leaves room for the text chunks that are within the limits, yet is far below the 1
    // GiB that loading one of the long chunks would take.
    EXPECT_LT(bytes_read_by_process() - read_before, 64u << 20);
    ASSERT_TRUE(result.ok()) << result.error().describe();
    // (Not printed: a wrongly read chunk makes a keyword of megabytes.)
    EXPECT_TRUE(result->keywords == std::vector<std::string>{"x"}) << result->keywords.size() << " keywords";
    EXPECT_EQ(result->exif["ImageWidth"], "800");
    EXPECT_EQ(result->exif["ImageHeight"], "600");
    std::filesystem::remove(path);
  }
  // Within both limits a long text chunk is read.
  write_sparse_png(folder_ / "long.png",
                   {{"IHDR", 13, ihdr}, {"tEXt", 16u << 20, keywords}, tail[0], tail[1]});
  // Exactly 16 MiB is still accepted. Just the first keyword is compared, because the zeros that
  // fill the chunk follow the "b" and become part of the second one.
  EXPECT_EQ(velunari::read_metadata((folder_ / "long.png").string())->keywords.at(0), "a");
}

TEST_F(ReadMetadata, Failures) {
  Bytes png = png_file({png_ihdr(4, 4), png_idat(4, 4), png_chunk("IEND", {})});
  Bytes jpeg = encode_jpeg(8, 8);
  // The signature takes 8 bytes and the IHDR chunk 25 (length, type, 13 bytes of data, CRC), so
  // the file ends 20 bytes into the IDAT chunk. That is an error, unlike a file that merely lacks
  // IEND.
  write_file(folder_ / "cut.png", Bytes(png.begin(), png.begin() + 8 + 25 + 20));
  // Here and in the next line the content contradicts the extension. The extension selects the
  // parser, which then rejects the first bytes.
  write_file(folder_ / "jpeg.png", jpeg);
  write_file(folder_ / "png.jpg", png);
  write_file(folder_ / "three.txt", bytes_of("abc"));
  write_file(folder_ / "hundred.txt", Bytes(100, 'x'));
  // A segment length counts its own two bytes, so 1 is impossible. This fails the read, whereas a
  // length that reaches past the end of the file does not.
  write_file(folder_ / "badlength.jpg", insert_segments(jpeg, {Bytes{0xFF, 0xE3, 0x00, 0x01}}));

  struct Case {
    const char* name;
    MetaErrorKind kind;
    std::string text;
  };
  // The cases also fix the order of the checks: a missing .gif is reported as not found, and three
  // bytes of .txt as too short, before the unsupported extension matters. The text carries the
  // path in those cases and the extension for an unsupported format.
  const std::vector<Case> cases = {
      {"cut.png", MetaErrorKind::Io, ""},
      {"jpeg.png", MetaErrorKind::InvalidPng, "Invalid PNG signature"},
      {"png.jpg", MetaErrorKind::InvalidJpeg, "Missing SOI marker"},
      {"badlength.jpg", MetaErrorKind::InvalidJpeg, "Invalid segment length"},
      {"missing.txt", MetaErrorKind::NotFound, (folder_ / "missing.txt").string()},
      {"missing.gif", MetaErrorKind::NotFound, (folder_ / "missing.gif").string()},
      {"three.txt", MetaErrorKind::TooShort, (folder_ / "three.txt").string()},
      {"hundred.txt", MetaErrorKind::UnsupportedFormat, "txt"},
  };
  for (const auto& c : cases) {
    auto error = read_error(c.name);
    EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.describe();
    EXPECT_EQ(error.text(), c.text) << c.name;
  }
}

TEST_F(ReadMetadata, UnreadableFileIsPermissionDenied) {
  // Read as an unprivileged user that reaches the folder: only the file's own
  // mode refuses it, and its readable neighbour reads.
  write_file(folder_ / "secret.jpg", encode_jpeg(8, 8));
  write_file(folder_ / "open.jpg", encode_jpeg(8, 8));
  ::chmod(folder_.path().c_str(), 0755);
  ::chmod((folder_ / "open.jpg").c_str(), 0644);
  ::chmod((folder_ / "secret.jpg").c_str(), 0);
  // Root may read a file whatever its mode, so as root the refusal would never happen. Both
  // results come back as one string, which shows that the neighbour in the same folder was
  // readable in the same run.
  const auto outcome = fixtures::run_unprivileged([&] {
    auto secret = velunari::read_metadata((folder_ / "secret.jpg").string());
    auto open = velunari::read_metadata((folder_ / "open.jpg").string());
    const auto kind = [](const auto& result) -> std::string {
      if (result.ok()) return "read";
      if (result.error().kind() == MetaErrorKind::PermissionDenied) return "permission denied";
      return "other: " + result.error().describe();
    };
    return kind(secret) + " | " + kind(open);
  });
  // No outcome means that the switch to another user was not possible, so nothing was tested and
  // the test is skipped, not failed.
  if (!outcome) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "permission denied | read");
}

}  // namespace
