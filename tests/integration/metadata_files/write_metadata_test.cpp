/*
 * Runs velunari::write_metadata on small JPEG and PNG files built in memory and checks the
 * resulting bytes, not only the returned status. A test usually puts an image into its own
 * temporary folder, writes a record into it, then compares the order of segments or chunks, the
 * untouched image data, or the values that read_metadata gives back. Failure tests compare the
 * image with its bytes from before the call. Several tests also list the folder, so a leftover
 * temporary file fails them. Tests that write one file repeatedly depend on the order of those
 * writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "test_images.h"
#include "velunari/exif.h"
#include "velunari/metadata_io.h"

namespace {

using namespace test_images;
using velunari::ImageMetadata;
using velunari::MetaErrorKind;
using Map = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

// Builds the raw TIFF block without any container: callers wrap it with exif_app1 for a JPEG or
// put it into an eXIf chunk for a PNG. Big-endian unless the caller asks otherwise.
Bytes exif_block(const Map& entries, velunari::ExifByteOrder order = velunari::ExifByteOrder::Big) {
  velunari::TextMap map;
  for (const auto& [k, v] : entries) map[k] = v;
  return velunari::build_tiff_exif(map, order).value();
}

// A field left out stays empty in the record, which a write treats as "no change" and not as
// "delete"; the merge test relies on this for keywords.
ImageMetadata record_with(const Map& exif, const Words& keywords = {}, const Map& xmp = {}) {
  ImageMetadata record;
  for (const auto& [k, v] : exif) record.exif[k] = v;
  for (const auto& [k, v] : xmp) record.xmp[k] = v;
  record.keywords = keywords;
  return record;
}

// GoogleTest constructs a new fixture object for each test, so each one starts with its own
// folder_ and file names can repeat between tests.
class WriteMetadata : public ::testing::Test {
 protected:
  // Writes `bytes` as `name`, then `record` into it; the file's new bytes.
  Bytes write_ok(const std::string& name, const Bytes& bytes, const ImageMetadata& record) {
    write_file(folder_ / name, bytes);
    return rewrite(name, record);
  }
  Bytes rewrite(const std::string& name, const ImageMetadata& record) {
    // Writes into the file as it stands, so calls can be chained to test a second write over the
    // first one's result. A failed write is recorded but does not stop the test; the bytes then
    // returned are whatever the file holds.
    auto result = velunari::write_metadata((folder_ / name).string(), record);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().describe());
    return read_file(folder_ / name);
  }
  ImageMetadata read_back(const std::string& name) {
    auto result = velunari::read_metadata((folder_ / name).string());
    EXPECT_TRUE(result.ok());
    // An empty record stands in after a failed read, because value() may only be taken from a
    // successful result; the caller's comparisons then fail as well.
    return result.ok() ? std::move(result).value() : ImageMetadata{};
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted to make them comparable
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempFolder folder_;
};

// Covers where the Exif and XMP segments land for different starting layouts, and that the
// compressed scan never changes.
TEST_F(WriteMetadata, JpegLayouts) {
  const Bytes jpeg = encode_jpeg(40, 30);
  const Bytes scan = jpeg_scan(jpeg);
  const std::string layout = jpeg_layout(jpeg);
  // "SOI APP0 " is 9 characters long. The check must be fatal: the substr(9) below cuts at that
  // position and would throw on a shorter layout.
  ASSERT_EQ(layout.substr(0, 9), "SOI APP0 ");
  const std::string rest = layout.substr(9);  // the encoder's tables, SOF0 and SOS

  struct Case {
    const char* name;
    Bytes input;
    ImageMetadata record;
    std::string layout;
  };
  // The order matters at the end: the last case leaves layout.jpg behind, and the rewrite after
  // the loop starts from it. A case appended here changes the layout expected there.
  const std::vector<Case> cases = {
      // The new XMP goes behind the Exif segment: nothing in front of the
      // Exif block moves.
      {"exif after app0 is rebuilt in place",
       insert_segments(jpeg, {exif_app1(exif_block({{"Make", "Cam"}}))}, true), record_with({{"Model", "M"}}),
       "SOI APP0 EXIF XMP " + rest},
      {"an old xmp in front of exif goes, the new one stands behind it",
       insert_segments(insert_segments(jpeg, {exif_app1(exif_block({{"Make", "Cam"}}))}, true),
                       {xmp_app1("<old/>")}),
       record_with({{"Model", "M"}}), "SOI APP0 EXIF XMP " + rest},
      {"exif unchanged, copied: the xmp still behind it",
       insert_segments(jpeg, {exif_app1(exif_block({{"Make", "Cam"}})), jpeg_segment(0xE2, bytes_of("icc"))},
                       true),
       record_with({}), "SOI APP0 EXIF XMP E2 " + rest},
      {"no exif: a new one in front", jpeg, record_with({{"Model", "M"}}), "SOI EXIF XMP APP0 " + rest},
      // The pixel size read from the frame header is Exif data of the merged record.
      {"no exif, empty record", jpeg, record_with({}), "SOI EXIF XMP APP0 " + rest},
      // Two Exif segments become one, where the first stood.
      {"two exif segments become one",
       insert_segments(jpeg,
                       {exif_app1(exif_block({{"Make", "A"}})), jpeg_segment(0xE2, bytes_of("icc")),
                        exif_app1(exif_block({{"Make", "B"}}))},
                       true),
       record_with({{"Model", "M"}}), "SOI APP0 EXIF XMP E2 " + rest},
      {"old xmp disappears",
       insert_segments(jpeg, {jpeg_segment(0xE2, bytes_of("icc")), xmp_app1("<old/>")}, true),
       record_with({}), "SOI EXIF XMP APP0 E2 " + rest},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so nothing carries over from the case before.
    Bytes out = write_ok("layout.jpg", c.input, c.record);
    EXPECT_EQ(jpeg_layout(out), c.layout) << c.name;
    EXPECT_EQ(jpeg_scan(out), scan) << c.name;
  }

  // Rewriting a file this library wrote rebuilds its Exif in place.
  Bytes again = rewrite("layout.jpg", record_with({{"Model", "N"}}));
  // Same layout as the last case: the Exif segment now stands in front of APP0 and stays there,
  // and there is still one XMP segment, not two.
  EXPECT_EQ(jpeg_layout(again), "SOI EXIF XMP APP0 E2 " + rest);
  EXPECT_EQ(read_back("layout.jpg").exif["Model"], "N");
}

// Three writes in a row on one file show the merge rules: a value the record does not mention
// survives, and a list of keywords that is not empty replaces the old list.
TEST_F(WriteMetadata, JpegMergeKeepsOldValues) {
  const Bytes input =
      insert_segments(encode_jpeg(16, 16), {exif_app1(exif_block({{"Make", "Cam"}, {"Orientation", "6"}}))});
  // Title is given twice with different texts. The Exif one has no tag and is dropped, while the
  // XMP one is stored and read again after the next write.
  write_ok("m.jpg", input, record_with({{"Title", "only title"}}, {"a", "b"}, {{"Title", "T"}}));
  ImageMetadata first = read_back("m.jpg");
  EXPECT_EQ(first.exif["Make"], "Cam");
  EXPECT_EQ(first.exif["Orientation"], "6");
  EXPECT_FALSE(first.exif.contains("Title"));  // no Exif tag for it
  EXPECT_EQ(first.keywords, (Words{"a", "b"}));

  // The keyword list is empty here, so "a" and "b" must survive.
  rewrite("m.jpg", record_with({{"Artist", "Me"}}, {}, {{"Headline", "H"}}));
  ImageMetadata second = read_back("m.jpg");
  EXPECT_EQ(second.keywords, (Words{"a", "b"}));
  EXPECT_EQ(second.xmp["Title"], "T");
  EXPECT_EQ(second.xmp["Headline"], "H");
  EXPECT_EQ(second.exif["Artist"], "Me");

  // Replaced, not appended: the result is "c" alone, not "a", "b", "c".
  rewrite("m.jpg", record_with({}, {"c"}));
  EXPECT_EQ(read_back("m.jpg").keywords, (Words{"c"}));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"m.jpg"}));
}

// Values the reader only summarises keep their stored bytes through a rewrite.
TEST_F(WriteMetadata, UnchangedExifEntriesKeepTheirBytes) {
  // The source image is prepared in a separate folder, so exiftool's own files never mix with
  // those of the tested write.
  TempFolder scratch;
  write_file(scratch / "src.jpg", encode_jpeg(16, 16));
  auto tool = run_command(
      "exiftool -q -overwrite_original -ExifVersion=0230 -FNumber=2.8 -MakerNote= "
      "-ComponentsConfiguration='1 2 3 0' " +
      shell_quote((scratch / "src.jpg").string()));
  // exiftool has to be installed: without it the test fails here and is not skipped.
  ASSERT_EQ(tool.status, 0);
  write_ok("v.jpg", read_file(scratch / "src.jpg"), record_with({{"Model", "M"}}));
  // With -s3 and -n exiftool prints bare, unformatted values, one per line, in the order the tags
  // are asked for. An independent reader is needed since our own only summarises some of these
  // values.
  auto out = run_command("exiftool -s3 -n -ExifVersion -FNumber -ComponentsConfiguration -Model " +
                         shell_quote((folder_ / "v.jpg").string()));
  EXPECT_EQ(out.output, "0230\n2.8\n1 2 3 0\nM\n");
}

// The resolutions read as the rationals they are ("350/1"); the write's
// "350" is the same value, so writing it again changes nothing, also in a
// block with a maker note, where a changed value would go behind the old
// bytes on every write.
TEST_F(WriteMetadata, ResolutionsWrittenAgainAreNoChange) {
  const Bytes input = insert_segments(
      encode_jpeg(16, 16),
      {exif_app1(exif_block({{"Make", "Cam"}, {"MakerNote", "opaque"}, {"XResolution", "72"}}))});
  // Cuts out the Exif payload from "Exif" to the segment's end. The search skips the first four
  // identifier bytes, so `at` points at the 'E' and the two bytes before it are the big-endian
  // length. That length counts its own two bytes: a stored 102 means 100 bytes of payload, hence
  // length - 2.
  const auto exif_segment = [](const Bytes& jpeg) {
    const Bytes identifier = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    const auto at = std::search(jpeg.begin(), jpeg.end(), identifier.begin() + 4, identifier.end());
    // The marker and length need four bytes in front of the match; without them at[-2] could reach
    // before the buffer.
    if (at == jpeg.end() || at - jpeg.begin() < 4) return Bytes{};
    const std::size_t length = static_cast<std::size_t>(at[-2] << 8 | at[-1]);
    return Bytes(at, at + static_cast<std::ptrdiff_t>(length - 2));
  };
  write_file(folder_ / "r.jpg", input);
  ASSERT_EQ(read_back("r.jpg").exif["XResolution"], "72/1");
  const ImageMetadata record =
      record_with({{"XResolution", "350"}, {"YResolution", "350"}, {"UserComment", "M"}});
  // This first write does change the block, from 72 to 350. Only the writes after it must leave
  // the bytes alone.
  const Bytes first = rewrite("r.jpg", record);
  EXPECT_EQ(read_back("r.jpg").exif["XResolution"], "350/1");
  const Bytes second = rewrite("r.jpg", record);
  EXPECT_EQ(exif_segment(second), exif_segment(first));
  // Two empty results would also compare equal, so this makes sure that a segment was really
  // found.
  ASSERT_FALSE(exif_segment(first).empty());
  // The other spelling of the same value, "350/1", must count as unchanged too. YResolution is
  // left out and keeps its stored value.
  const Bytes third = rewrite("r.jpg", record_with({{"XResolution", "350/1"}, {"UserComment", "M"}}));
  EXPECT_EQ(exif_segment(third), exif_segment(first));
}

// A JPEG whose Exif cannot be parsed is refused as a whole, unlike a PNG, where PngLayouts expects
// an unreadable eXIf block to be replaced.
TEST_F(WriteMetadata, JpegWithUnreadableExifIsNotWritten) {
  Bytes bad = insert_segments(encode_jpeg(8, 8), {exif_app1(bytes_of("XXXXXXXXXXXX"))});
  write_file(folder_ / "bad.jpg", bad);
  auto result = velunari::write_metadata((folder_ / "bad.jpg").string(), record_with({{"Model", "M"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), MetaErrorKind::Exif);
  EXPECT_EQ(result.error().text(), "Invalid TIFF header");
  EXPECT_EQ(read_file(folder_ / "bad.jpg"), bad);
}

// A segment cut off before SOS: everything from it on is kept as it was.
TEST_F(WriteMetadata, JpegTruncatedSegmentKeepsItsBytes) {
  Bytes head = insert_segments(encode_jpeg(8, 8), {});
  // Only the two SOI bytes are kept, so the damaged segment follows directly.
  Bytes cut(head.begin(), head.begin() + 2);
  // The length field 0x1000 announces 4096 bytes including itself, so 4094 should follow, but only
  // three do.
  Bytes tail = {0xFF, 0xE2, 0x10, 0x00, 'a', 'b', 'c'};
  cut.insert(cut.end(), tail.begin(), tail.end());
  Bytes out = write_ok("cut.jpg", cut, record_with({}));
  // Fatal, because the next line steps back tail.size() bytes from the end of out.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(Bytes(out.end() - tail.size(), out.end()), tail);
}

TEST_F(WriteMetadata, PngLayouts) {
  auto ihdr = png_ihdr(6, 4);
  auto idat = png_idat(6, 4);
  auto iend = png_chunk("IEND", {});
  auto text = png_text("tEXt", "Comment", "hi");
  auto xmp = png_text("iTXt", "XML:com.adobe.xmp", "<old/>");
  // An iTXt chunk that is neither XMP nor keywords, to show that the writer picks its chunks by
  // their keyword and not by their type.
  auto other_itxt = png_text("iTXt", "Author", "me");
  auto exif = png_chunk("eXIf", exif_block({{"Make", "Cam"}}, velunari::ExifByteOrder::Little));
  const ImageMetadata with_exif = record_with({{"Model", "M"}});

  struct Case {
    const char* name;
    std::vector<velunari::PngChunk> chunks;
    ImageMetadata record;
    std::string layout;
  };
  // As in the JPEG test, the last case's output is read back after the loop, so it has to be one
  // that writes Model.
  const std::vector<Case> cases = {
      {"insert before first IDAT",
       {ihdr, text, idat, idat, iend},
       with_exif,
       "IHDR tEXt:Comment iTXt:XML:com.adobe.xmp eXIf IDAT IDAT IEND"},
      {"xmp replaced in place",
       {ihdr, xmp, other_itxt, idat, iend},
       with_exif,
       "IHDR iTXt:XML:com.adobe.xmp iTXt:Author eXIf IDAT IEND"},
      {"xmp after image data: the new packet stands in front, the old goes",
       {ihdr, idat, xmp, iend},
       with_exif,
       "IHDR iTXt:XML:com.adobe.xmp eXIf IDAT IEND"},
      {"two xmp chunks: one packet",
       {ihdr, xmp, png_text("iTXt", "Keywords", "a"), idat, iend},
       with_exif,
       "IHDR iTXt:XML:com.adobe.xmp eXIf IDAT IEND"},
      {"keyword iTXt becomes the packet",
       {ihdr, png_text("iTXt", "Keywords", "a"), idat, iend},
       record_with({}),
       "IHDR iTXt:XML:com.adobe.xmp eXIf IDAT IEND"},
      {"exif replaced in place, nothing after IEND",
       {ihdr, exif, idat, iend, text},
       with_exif,
       "IHDR eXIf iTXt:XML:com.adobe.xmp IDAT IEND"},

      // A block the reader cannot parse gives way to one of the record's
      // values, longer or shorter than it.
      {"unreadable short exif replaced",
       {ihdr, png_chunk("eXIf", Bytes(8, 'X')), idat, iend},
       with_exif,
       "IHDR eXIf iTXt:XML:com.adobe.xmp IDAT IEND"},
      {"unreadable long exif replaced",
       {ihdr, png_chunk("eXIf", Bytes(4000, 'X')), idat, iend},
       with_exif,
       "IHDR eXIf iTXt:XML:com.adobe.xmp IDAT IEND"},
      {"exif after image data stays there, alone",
       {ihdr, idat, exif, iend},
       with_exif,
       "IHDR iTXt:XML:com.adobe.xmp IDAT eXIf IEND"},
  };
  for (const auto& c : cases) {
    Bytes input = png_file(c.chunks);
    Bytes out = write_ok("layout.png", input, c.record);
    EXPECT_EQ(png_layout(out), c.layout) << c.name;
    EXPECT_EQ(png_image_data(out), png_image_data(input)) << c.name;
  }
  ImageMetadata back = read_back("layout.png");
  EXPECT_EQ(back.exif["Model"], "M");
  // Neither the record nor the old block sets a width; 6 is the width in the image's IHDR.
  EXPECT_EQ(back.exif["ImageWidth"], "6");
}

TEST_F(WriteMetadata, PngCopiedChunksGetCorrectCrc) {
  auto text = png_text("tEXt", "Comment", "hi");
  Bytes input = png_file({png_ihdr(2, 2), text, png_idat(2, 2), png_chunk("IEND", {})});
  Bytes damaged = input;
  // Offset of the text chunk's CRC: 8 bytes of signature, 25 for IHDR (12 of framing and 13 of
  // data), then the whole text chunk less its last four bytes. "Comment", a zero byte and "hi"
  // make 10 bytes of data, so 8 + 25 + 12 + 10 - 4 = 51.
  std::size_t text_crc = 8 + 25 + 12 + text.data.size() - 4;
  damaged[text_crc] ^= 0xFF;
  Bytes out = write_ok("crc.png", damaged, record_with({}));
  std::size_t pos = 8, chunks = 0;
  // Walks the output chunk by chunk; 12 is the size of a chunk without data: length, type and CRC.
  while (pos + 12 <= out.size()) {
    std::uint32_t length = (out[pos] << 24) | (out[pos + 1] << 16) | (out[pos + 2] << 8) | out[pos + 3];
    // Fatal, so that a wrong length cannot send the reads below past the end of the buffer.
    ASSERT_LE(pos + 12 + length, out.size());
    std::uint32_t stored = (out[pos + 8 + length] << 24) | (out[pos + 9 + length] << 16) |
                           (out[pos + 10 + length] << 8) | out[pos + 11 + length];
    // A PNG CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 + length bytes.
    EXPECT_EQ(stored, ::crc32(0, out.data() + pos + 4, 4 + length)) << "chunk " << chunks;
    pos += 12 + length;
    ++chunks;
  }
  EXPECT_EQ(pos, out.size());
  // IHDR, tEXt, the new XMP iTXt, the new eXIf, IDAT and IEND. Both new chunks appear even though
  // the record is empty.
  EXPECT_EQ(chunks, 6u);
}

TEST_F(WriteMetadata, FailuresLeaveTheImageAlone) {
  Bytes png = png_file({png_ihdr(4, 4), png_idat(4, 4), png_chunk("IEND", {})});
  // Keeps the signature, the 25 bytes of IHDR and 20 bytes of the IDAT chunk, so the file ends
  // inside a chunk.
  Bytes cut(png.begin(), png.begin() + 8 + 25 + 20);
  write_file(folder_ / "cut.png", cut);
  write_file(folder_ / "notes.txt", Bytes(100, 'x'));
  for (const char* name : {"cut.png", "notes.txt", "missing.jpg"}) {
    auto result = velunari::write_metadata((folder_ / name).string(), record_with({{"Model", "M"}}));
    EXPECT_FALSE(result.ok()) << name;
  }
  EXPECT_EQ(read_file(folder_ / "cut.png"), cut);
  // Also shows that the failed write to missing.jpg did not create it.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"cut.png", "notes.txt"}));
}

// A read-only image is refused even where the rename could replace it (root).
TEST_F(WriteMetadata, ReadOnlyImageIsPermissionDenied) {
  Bytes jpeg = encode_jpeg(8, 8);
  write_file(folder_ / "ro.jpg", jpeg);
  ::chmod((folder_ / "ro.jpg").c_str(), 0444);
  auto result = velunari::write_metadata((folder_ / "ro.jpg").string(), record_with({{"Model", "M"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), MetaErrorKind::PermissionDenied);
  EXPECT_EQ(result.error().text(), (folder_ / "ro.jpg").string());
  EXPECT_EQ(read_file(folder_ / "ro.jpg"), jpeg);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"ro.jpg"}));
}

// The image is replaced by a new file, so its permissions have to be carried over. 0640 is neither
// the usual 0644 of a new file nor a private 0600, so a default mode would show.
TEST_F(WriteMetadata, KeepsTheImagesMode) {
  write_file(folder_ / "mode.png", png_file({png_ihdr(2, 2), png_idat(2, 2), png_chunk("IEND", {})}));
  ::chmod((folder_ / "mode.png").c_str(), 0640);
  rewrite("mode.png", record_with({}));
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "mode.png").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A link planted at the temporary path is replaced, never written through.
TEST_F(WriteMetadata, SymlinkAtTemporaryPathIsNotFollowed) {
  TempFolder elsewhere;
  write_file(elsewhere / "victim", bytes_of("keep me"));
  // The temporary name is the image's stem with .tmp_b, so this link sits exactly where the write
  // of photo.jpg puts its new version.
  std::filesystem::create_symlink(elsewhere / "victim", folder_ / "photo.tmp_b");
  write_ok("photo.jpg", encode_jpeg(8, 8), record_with({{"Model", "M"}}));
  EXPECT_EQ(read_file(elsewhere / "victim"), bytes_of("keep me"));
  EXPECT_EQ(read_back("photo.jpg").exif["Model"], "M");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"photo.jpg"}));
}

// A full disk: the write fails, the image is byte-identical, no temporary
// file stays, and a later write succeeds once there is room.
TEST_F(WriteMetadata, FullDiskLeavesTheImageUnchanged) {
  // Declared before `unmount`, so it is destroyed after it: the tmpfs is unmounted first and the
  // folder removed then.
  TempFolder mount_point;
  if (run_command("mount -t tmpfs -o size=512k tmpfs " + shell_quote(mount_point.path().string()) + " 2>&1")
          .status != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { run_command("umount " + shell_quote(path)); }
  } unmount{mount_point.path().string()};

  Bytes jpeg = encode_jpeg(200, 150);
  // Each payload stays below the 65535 that a segment's length field can hold; together they make
  // the image large compared with the 512 KiB disk.
  Bytes big =
      insert_segments(jpeg, {jpeg_segment(0xE2, Bytes(60000, 1)), jpeg_segment(0xE2, Bytes(60000, 2))});
  write_file(mount_point / "full.jpg", big);
  // Leaves room for 16 KiB less than a second copy of the image. With an image of 125000 bytes the
  // filler takes 290672 and 108616 stay free, so the temporary file cannot be completed.
  write_file(mount_point / "filler", Bytes(512 * 1024 - 2 * big.size() + 16384, 0));

  auto result = velunari::write_metadata((mount_point / "full.jpg").string(), record_with({{"Model", "M"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), MetaErrorKind::Io);
  EXPECT_EQ(read_file(mount_point / "full.jpg"), big);
  EXPECT_FALSE(std::filesystem::exists(mount_point / "full.tmp_b"));

  // Only the filler goes; the same call on the same image must now succeed, so the failed write
  // left nothing behind that blocks it.
  std::filesystem::remove(mount_point / "filler");
  EXPECT_TRUE(
      velunari::write_metadata((mount_point / "full.jpg").string(), record_with({{"Model", "M"}})).ok());
}

}  // namespace

namespace {

// Two eXIf chunks, the last one unreadable: the new block in its place holds
// what the write sets, not the texts the reader made of the first block
// (which would store the version's hex text as its bytes).
TEST_F(WriteMetadata, PngUnreadableLastExifGetsOnlyWhatTheWriteSets) {
  const Bytes png = png_file({png_ihdr(6, 4), png_chunk("eXIf", exif_block({{"ExifVersion", "0230"}})),
                              png_chunk("eXIf", Bytes(8, 'X')), png_idat(6, 4), png_chunk("IEND", {})});
  write_ok("two.png", png, record_with({{"Model", "M"}}));
  const ImageMetadata back = read_back("two.png");
  // The reader shows the version as the hex of its four bytes: "0230" is 30 32 33 30. Had that
  // text been stored as the value, it would read back as 3330333233333330.
  EXPECT_EQ(back.exif.at("ExifVersion"), "30323330");
  EXPECT_EQ(back.exif.at("Model"), "M");
}

}  // namespace
