// The Exif segments of a JPEG after writes: a junk second Exif segment or a
// second valid block leaves one block that exiftool, exiv2 and our reader
// all read, and a maker note's pointer counted from the file's start (Canon's
// original decision data) still leads to its bytes after 200 writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../velunari_bridge/bridge_calls.h"
#include "image_fixtures.h"
#include "jpeg_layout.h"
#include "services/keywords/user_comment_marker.h"
#include "utils/json.h"
#include "velunari/metadata_io.h"

using fixtures::Bytes;
using fixtures::run_command;
using fixtures::shell_quote;

namespace {
namespace exif_segments {

// exiftool's tags (-n: numbers as stored), each duplicate under its own key.
nlohmann::json exiftool_read(const std::string& path) {
  const auto out = run_command("exiftool -j -a -G1 -n " + shell_quote(path));
  EXPECT_EQ(out.status, 0) << out.output;
  auto parsed = nlohmann::json::parse(out.output, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << out.output;
  return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

// exiftool's warnings, one a line.
std::string exiftool_warnings(const std::string& path) {
  return run_command("exiftool -q -a -s3 -warning " + shell_quote(path)).output;
}

// exiv2's Exif values by key; its warnings and errors under "complaints".
std::map<std::string, std::string> exiv2_read(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(run_command("exiv2 -PEkv " + shell_quote(path) + " 2>&1").output);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (line.starts_with("Exif.") && space != std::string::npos) {
      const std::size_t value = line.find_first_not_of(' ', space);
      values[line.substr(0, space)] = value == std::string::npos ? "" : line.substr(value);
    } else if (line.find("Warning") != std::string::npos || line.find("Error") != std::string::npos) {
      values["complaints"] += line + "\n";
    }
  }
  return values;
}

// The number of Exif APP1 segments before the image data.
std::size_t exif_segment_count(const Bytes& jpeg) {
  std::size_t count = 0;
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xE1 && length >= 8 && std::memcmp(jpeg.data() + at + 4, "Exif\0\0", 6) == 0) ++count;
    at += 2 + length;
  }
  return count;
}

// A TIFF block put together from tables at chosen offsets, numbers in one
// byte order; values longer than four bytes follow their table.
class Tiff {
 public:
  explicit Tiff(bool little) : little_(little) {
    put(0, little ? Bytes{'I', 'I'} : Bytes{'M', 'M'});
    put(2, u16(42));
    put(4, u32(8));
  }
  Bytes u16(std::uint16_t v) const { return little_ ? fixtures::le16(v) : fixtures::be16(v); }
  Bytes u32(std::uint32_t v) const { return little_ ? fixtures::le32(v) : fixtures::be32(v); }
  Bytes rational(std::uint32_t n, std::uint32_t d) const { return fixtures::concat({u32(n), u32(d)}); }
  static Bytes text(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  }
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // the whole value in the block's order (a SHORT as two bytes)
  };
  // The table at `at`; answers where its values end.
  std::size_t table(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
    std::size_t data = at + 2 + 12 * entries.size() + 4;
    put(at, u16(static_cast<std::uint16_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      Bytes field = e.value;
      if (field.size() > 4) {
        put(data, e.value);
        field = u32(static_cast<std::uint32_t>(data));
        data += e.value.size() + e.value.size() % 2;
      }
      field.resize(4, 0);
      put(at + 2 + 12 * i, fixtures::concat({u16(e.tag), u16(e.type), u32(e.count), field}));
    }
    put(at + 2 + 12 * entries.size(), u32(next));
    return data;
  }
  void put(std::size_t at, const Bytes& data) {
    if (bytes_.size() < at + data.size()) bytes_.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  bool little_;
  Bytes bytes_;
};

// The marker a write-back of write `n` makes: its size varies from write
// to write, as generated results do.
std::string marker_of_write(int n) {
  json result = {
      {"title_en", "Title " + std::to_string(n) + std::string(static_cast<std::size_t>(n * 7 % 90), 't')},
      {"description_en", "Description " + std::string(static_cast<std::size_t>(n * 13 % 300), 'd')},
      {"keywords_en", json::array({"harbour", "boats"})}};
  return to_compact_text(build_user_comment_marker(0, take_write_back_values(result)));
}

std::string write_back(const std::string& path, int n) {
  return bridge_calls::write_fields(path, "Title " + std::to_string(n),
                                    "Description " + std::string(static_cast<std::size_t>(n * 11 % 200), 'x'),
                                    {"harbour", "boats"}, marker_of_write(n));
}

// --- a junk second Exif segment ----------------------------------------------

// A camera block: IFD0 (Make, Model, resolutions in centimetres) and an Exif
// IFD (version, date, exposure).
Bytes camera_block(bool little) {
  Tiff t(little);
  constexpr std::uint32_t kExif = 0x80;
  t.table(8, {{271, 2, 8, Tiff::text("Maker A")},
              {272, 2, 8, Tiff::text("Model 7")},
              {282, 5, 1, t.rational(118, 1)},
              {283, 5, 1, t.rational(118, 1)},
              {296, 3, 1, t.u16(3)},
              {34665, 4, 1, t.u32(kExif)}});
  t.table(kExif, {{33434, 5, 1, t.rational(1, 60)},
                  {36864, 7, 4, {'0', '2', '2', '1'}},
                  {36867, 2, 20, Tiff::text("2011:02:03 04:05:06")},
                  {37381, 5, 1, t.rational(30, 10)}});
  return t.bytes();
}

// Files like those that hold a valid Exif segment and behind it a second one
// that begins "Exif" 00 00 but holds no TIFF block: every write goes through,
// leaves the one valid block rebuilt with the new marker, and its other
// values read as before in exiftool, exiv2 and our reader.
TEST(ExifSegmentOracles, JunkSecondExifSegmentIsDroppedAndTheFirstTakesTheWrite) {
  for (const auto& [name, junk] : {std::pair<const char*, Bytes>{"identifier alone", {}},
                                   {"no TIFF header behind it", fixtures::ascii("JUNK 0123456789")}}) {
    SCOPED_TRACE(name);
    fixtures::ScratchDir dir;
    const Bytes jpeg = fixtures::jpeg_with_segments(
        fixtures::real_jpeg(40, 30),
        {fixtures::jpeg_exif_segment(camera_block(false)),
         fixtures::jpeg_segment(0xE1, fixtures::concat({fixtures::ascii("Exif"), {0, 0}, junk}))});
    const std::string path = dir.write("junk.jpg", jpeg);
    const nlohmann::json before = exiftool_read(path);
    ASSERT_EQ(before.value("IFD0:Make", ""), "Maker A");  // the fixture reads
    const auto exiv2_before = exiv2_read(path);
    ASSERT_EQ(exiv2_before.at("Exif.Image.Make"), "Maker A");

    constexpr int kWrites = 200;
    for (int n = 1; n <= kWrites; ++n) ASSERT_EQ(write_back(path, n), "ok") << "write " << n;

    EXPECT_EQ(exif_segment_count(fixtures::read_file_bytes(path)), 1u);
    const std::string marker = marker_of_write(kWrites);
    const nlohmann::json after = exiftool_read(path);
    EXPECT_EQ(after.value("ExifIFD:UserComment", ""), marker);
    for (const char* key : {"IFD0:Make", "IFD0:Model", "IFD0:ResolutionUnit", "ExifIFD:ExposureTime",
                            "ExifIFD:ExifVersion", "ExifIFD:DateTimeOriginal", "ExifIFD:MaxApertureValue"})
      EXPECT_EQ(after[key], before[key]) << key;
    // The multi-segment warning of the junk segment is gone with it.
    EXPECT_EQ(exiftool_warnings(path), "");
    const auto exiv2_after = exiv2_read(path);
    EXPECT_FALSE(exiv2_after.contains("complaints")) << exiv2_after.at("complaints");
    EXPECT_TRUE(exiv2_after.at("Exif.Photo.UserComment").ends_with(marker));
    for (const char* key : {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.DateTimeOriginal",
                            "Exif.Photo.ExifVersion", "Exif.Photo.MaxApertureValue"})
      EXPECT_EQ(exiv2_after.at(key), exiv2_before.at(key)) << key;
    auto read = velunari::read_metadata(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->exif["UserComment"], marker);
    EXPECT_EQ(read->exif["Model"], "Model 7");
    EXPECT_EQ(fixtures::jpeg_scan(fixtures::read_file_bytes(path)), fixtures::jpeg_scan(jpeg));
  }
}

// --- two valid Exif blocks -----------------------------------------------------

// Two blocks of other byte orders, each with tags the other lacks; where both
// hold a tag, the reader's (the second's) value stands, and the write's own
// values (a comment, the resolution) over both. The first's own tags include
// values the reader only summarises (a rational the writer does not know, an
// array of shorts, an undefined byte), which keep their stored form.
TEST(ExifSegmentOracles, TwoExifBlocksBecomeOneThatEveryReaderReads) {
  Tiff first(false);
  first.table(8, {{271, 2, 6, Tiff::text("First")},
                  {282, 5, 1, first.rational(72, 1)},
                  {315, 2, 4, Tiff::text("Ann")},
                  {530, 3, 2, fixtures::concat({first.u16(2), first.u16(1)})},
                  {34665, 4, 1, first.u32(0x80)},
                  {34853, 4, 1, first.u32(0x100)}});
  // Its GPS IFD: the pointer to it means nothing in another block.
  first.table(0x100, {{1, 2, 2, Tiff::text("N")}});
  first.table(0x80, {{36864, 7, 4, {'0', '2', '2', '0'}},
                     {37381, 5, 1, first.rational(34, 10)},
                     {37500, 7, 8, fixtures::ascii("FIRSTNTE")},
                     {37510, 7, 16, fixtures::ascii(std::string_view("ASCII\0\0\0old note", 16))},
                     {41729, 7, 1, {1}}});
  Tiff second(true);
  second.table(8, {{271, 2, 7, Tiff::text("Second")},
                   {305, 2, 9, Tiff::text("Editor 2")},
                   {34665, 4, 1, second.u32(0x60)}});
  second.table(0x60, {{33437, 5, 1, second.rational(28, 10)},
                      {36864, 7, 4, {'0', '2', '3', '0'}},
                      {37380, 10, 1, second.rational(0xFFFFFFFF, 3)}});
  fixtures::ScratchDir dir;
  const Bytes jpeg = fixtures::jpeg_with_segments(
      fixtures::real_jpeg(40, 30),
      {fixtures::jpeg_exif_segment(first.bytes()), fixtures::jpeg_exif_segment(second.bytes())});
  const std::string path = dir.write("two.jpg", jpeg);
  ASSERT_EQ(exiv2_read(path).at("Exif.Image.Make"), "First");  // exiv2 reads the first
  auto read_before = velunari::read_metadata(path);
  ASSERT_TRUE(read_before.ok());
  ASSERT_EQ(read_before->exif["Make"], "Second");  // the reader the second

  ASSERT_EQ(write_back(path, 1), "ok");
  ASSERT_EQ(write_back(path, 2), "ok");
  EXPECT_EQ(exif_segment_count(fixtures::read_file_bytes(path)), 1u);
  const std::string marker = marker_of_write(2);
  const std::map<std::string, nlohmann::json> expected_exiftool = {
      {"IFD0:Make", "Second"},
      {"IFD0:Software", "Editor 2"},
      {"IFD0:Artist", "Ann"},
      {"IFD0:YCbCrSubSampling", "2 1"},
      {"ExifIFD:ExifVersion", "0230"},
      {"ExifIFD:FNumber", 2.8},
      {"ExifIFD:ExposureCompensation", -1.0 / 3},
      // exiftool gives the aperture the APEX value 3.4 stands for.
      {"ExifIFD:MaxApertureValue", std::pow(2.0, 3.4 / 2)},
      {"ExifIFD:SceneType", 1},
      {"ExifIFD:UserComment", marker}};
  const nlohmann::json after = exiftool_read(path);
  for (const auto& [key, value] : expected_exiftool) {
    if (value.is_number_float()) {
      EXPECT_NEAR(after.value(key, 0.0), value.get<double>(), 1e-6) << key;
    } else {
      EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
    }
  }
  EXPECT_EQ(exiftool_warnings(path), "");
  const std::map<std::string, std::string> expected_exiv2 = {{"Exif.Image.Make", "Second"},
                                                             {"Exif.Image.Software", "Editor 2"},
                                                             {"Exif.Image.Artist", "Ann"},
                                                             {"Exif.Image.YCbCrSubSampling", "2 1"},
                                                             {"Exif.Photo.ExifVersion", "48 50 51 48"},
                                                             {"Exif.Photo.FNumber", "28/10"},
                                                             {"Exif.Photo.ExposureBiasValue", "-1/3"},
                                                             {"Exif.Photo.MaxApertureValue", "34/10"},
                                                             {"Exif.Photo.SceneType", "1"}};
  const auto exiv2_after = exiv2_read(path);
  EXPECT_FALSE(exiv2_after.contains("complaints")) << exiv2_after.at("complaints");
  for (const auto& [key, value] : expected_exiv2) {
    EXPECT_EQ(exiv2_after.contains(key) ? exiv2_after.at(key) : "(missing)", value) << key;
  }
  EXPECT_TRUE(exiv2_after.at("Exif.Photo.UserComment").ends_with(marker));
  auto read = velunari::read_metadata(path);
  ASSERT_TRUE(read.ok());
  for (const auto& [name, text] : read_before->exif) {
    if (name != "UserComment" && name != "XResolution" && name != "YResolution") {
      EXPECT_EQ(read->exif[name], text) << name;
    }
  }
  EXPECT_EQ(read->exif["Artist"], "Ann");
  EXPECT_EQ(read->exif["MaxApertureValue"], "34/10");
  EXPECT_EQ(read->exif["UserComment"], marker);
  EXPECT_EQ(read->exif["XResolution"], "350/1");
  // A maker note's offsets count from its own block, and a tag the reader
  // does not name may be an offset (the GPS pointer): the first's stay out.
  EXPECT_FALSE(read->exif.contains("MakerNote"));
  EXPECT_FALSE(read->exif.contains("Unknown"));
  EXPECT_EQ(fixtures::jpeg_scan(fixtures::read_file_bytes(path)), fixtures::jpeg_scan(jpeg));
}

// --- a pointer counted from the file's start ------------------------------------

// Canon's original decision data as the camera keeps it: all-ones, version
// 2, a digest and 15 records of 32 bytes, 512 bytes in all.
Bytes decision_data() {
  Bytes data = fixtures::concat({{0xFF, 0xFF, 0xFF, 0xFF}, fixtures::le32(2)});
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Bytes count = fixtures::le32(15);
  data.insert(data.end(), count.begin(), count.end());
  for (int i = 0; data.size() < 512; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return data;
}

// Where the decision data lies.
enum class DataAt {
  InExifBlock,       // behind the thumbnail in the Exif block, as cameras keep it
  BehindImage,       // behind the image data
  BehindLargeImage,  // the same, behind more image data than the read of the metadata takes
  ExifBehindXmp,     // in the Exif block, which an older writer put behind its XMP segment
};

// A little-endian Canon block (IFD0, Exif IFD with the camera's empty
// UserComment and a maker note, IFD1 with a thumbnail) whose maker note's
// OriginalDecisionDataOffset holds `pointer`; with `data`, the decision data
// behind the thumbnail, at `data_at` in the block.
Bytes canon_block(std::uint32_t pointer, bool data, std::uint32_t* data_at = nullptr) {
  Tiff t(true);
  constexpr std::uint32_t kExif = 0x100, kNote = 0x300, kIfd1 = 0x400, kThumbnail = 0x480;
  t.table(8,
          {{271, 2, 6, Tiff::text("Canon")},
           {272, 2, 20, Tiff::text("Canon EOS 5D Mark I")},
           {274, 3, 1, t.u16(1)},
           {282, 5, 1, t.rational(72, 1)},
           {283, 5, 1, t.rational(72, 1)},
           {296, 3, 1, t.u16(2)},
           {306, 2, 20, Tiff::text("2012:03:04 05:06:07")},
           {34665, 4, 1, t.u32(kExif)}},
          kIfd1);
  // The note's values count from the block's header: its table is laid out
  // at its place in the block.
  Tiff placed(true);
  placed.table(kNote, {{6, 2, 20, Tiff::text("Canon EOS 5D Mark I")},
                       {7, 2, 23, Tiff::text("Firmware Version 2.1.2")},
                       {0x83, 4, 1, t.u32(pointer)}});
  const Bytes note_bytes(placed.bytes().begin() + kNote, placed.bytes().end());
  t.table(kExif, {{33434, 5, 1, t.rational(1, 125)},
                  {33437, 5, 1, t.rational(8, 1)},
                  {36864, 7, 4, {'0', '2', '2', '1'}},
                  {36867, 2, 20, Tiff::text("2012:03:04 05:06:07")},
                  {37500, 7, static_cast<std::uint32_t>(note_bytes.size()), t.u32(kNote)},
                  {37510, 7, 264, Bytes(264, 0)},
                  {40962, 4, 1, t.u32(40)},
                  {40963, 4, 1, t.u32(30)}});
  t.put(kNote, note_bytes);
  const Bytes thumbnail = fixtures::real_jpeg(16, 12);
  t.table(kIfd1, {{259, 3, 1, t.u16(6)},
                  {513, 4, 1, t.u32(kThumbnail)},
                  {514, 4, 1, t.u32(static_cast<std::uint32_t>(thumbnail.size()))}});
  t.put(kThumbnail, thumbnail);
  const std::uint32_t at = static_cast<std::uint32_t>((kThumbnail + thumbnail.size() + 1) & ~1u);
  if (data) t.put(at, decision_data());
  if (data_at) *data_at = at;
  return t.bytes();
}

// A grainy photo of some 200 KB, far more than the metadata read takes in.
Bytes large_image() {
  const std::string bytes = upload_test::encode_jpeg_layout({"large", 800, 600, JCS_RGB, 2, 2, 0});
  return Bytes(bytes.begin(), bytes.end());
}

// The file, its decision data where `where` says, the pointer naming it.
Bytes canon_file(DataAt where) {
  const Bytes image = where == DataAt::BehindLargeImage ? large_image() : fixtures::real_jpeg(40, 30);
  const bool in_block = where != DataAt::BehindImage && where != DataAt::BehindLargeImage;
  std::uint32_t data_at = 0;
  canon_block(0, in_block, &data_at);
  const Bytes old_xmp = fixtures::jpeg_xmp_segment(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/>"
      "</rdf:RDF></x:xmpmeta>");
  // In front of the block: SOI, the old XMP segment where there is one, and
  // the Exif segment's marker, length and identifier.
  const std::size_t in_front = 2 + (where == DataAt::ExifBehindXmp ? old_xmp.size() : 0) + 10;
  const std::size_t block_size = canon_block(0, in_block).size();
  const auto pointer =
      static_cast<std::uint32_t>(in_block ? in_front + data_at : image.size() + 10 + block_size);
  const Bytes exif = fixtures::jpeg_exif_segment(canon_block(pointer, in_block));
  Bytes file = where == DataAt::ExifBehindXmp ? fixtures::jpeg_with_segments(image, {old_xmp, exif})
                                              : fixtures::jpeg_with_segments(image, {exif});
  if (!in_block) {
    const Bytes data = decision_data();
    file.insert(file.end(), data.begin(), data.end());
  }
  return file;
}

// The bytes the file's OriginalDecisionDataOffset names (its entry found by
// its tag, type and count), as many as the data has.
Bytes named_decision_data(const Bytes& file) {
  const Bytes entry = {0x83, 0, 4, 0, 1, 0, 0, 0};
  const auto at = std::search(file.begin(), file.end(), entry.begin(), entry.end());
  if (at == file.end() || file.end() - at < 12) return {};
  const std::size_t pointer = static_cast<std::size_t>(at[8] | at[9] << 8 | at[10] << 16 | at[11] << 24);
  if (pointer > file.size() || file.size() - pointer < 512) return {};
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pointer),
               file.begin() + static_cast<std::ptrdiff_t>(pointer + 512));
}

// exiftool reads the original decision data unchanged, without a warning,
// after each of 200 writes: the new XMP goes behind the Exif segment, so the
// data in the Exif block keeps its offset; where it moves (behind the image
// data, or with an Exif block that an old XMP segment in front of it no
// longer pushes back), the pointer follows it.
TEST(ExifSegmentOracles, CanonDecisionDataStaysFoundThroughTwoHundredWrites) {
  const Bytes data = decision_data();
  const std::string expected(data.begin(), data.end());
  for (const auto& [name, where] : {std::pair{"in the Exif block", DataAt::InExifBlock},
                                    std::pair{"behind the image data", DataAt::BehindImage},
                                    std::pair{"behind a large image's data", DataAt::BehindLargeImage},
                                    std::pair{"exif behind an old xmp segment", DataAt::ExifBehindXmp}}) {
    SCOPED_TRACE(name);
    fixtures::ScratchDir dir;
    const Bytes jpeg = canon_file(where);
    ASSERT_TRUE(where != DataAt::BehindLargeImage || jpeg.size() > 100000);
    const std::string path = dir.write("canon.jpg", jpeg);
    const auto decision_data_read = [&] {
      return run_command("exiftool -q -q -b -OriginalDecisionData " + shell_quote(path)).output;
    };
    ASSERT_EQ(decision_data_read(), expected);  // the fixture reads
    ASSERT_EQ(exiftool_warnings(path), "");
    const auto exiv2_before = exiv2_read(path);
    ASSERT_EQ(exiv2_before.at("Exif.Canon.ImageType"), "Canon EOS 5D Mark I");

    constexpr int kWrites = 200;
    for (int n = 1; n <= kWrites; ++n) {
      ASSERT_EQ(write_back(path, n), "ok") << "write " << n;
      ASSERT_EQ(named_decision_data(fixtures::read_file_bytes(path)), data) << "write " << n;
      if (n <= 2 || n == kWrites) {
        EXPECT_EQ(decision_data_read(), expected) << "write " << n;
        EXPECT_EQ(exiftool_warnings(path), "") << "write " << n;
      }
    }
    const nlohmann::json after = exiftool_read(path);
    EXPECT_EQ(after.value("Canon:CanonImageType", ""), "Canon EOS 5D Mark I");
    EXPECT_EQ(after.value("Canon:CanonFirmwareVersion", ""), "Firmware Version 2.1.2");
    EXPECT_EQ(after.value("ExifIFD:UserComment", ""), marker_of_write(kWrites));
    const auto exiv2_after = exiv2_read(path);
    EXPECT_FALSE(exiv2_after.contains("complaints")) << exiv2_after.at("complaints");
    for (const char* key : {"Exif.Canon.ImageType", "Exif.Canon.FirmwareVersion", "Exif.Image.Model",
                            "Exif.Photo.DateTimeOriginal"})
      EXPECT_EQ(exiv2_after.at(key), exiv2_before.at(key)) << key;
    EXPECT_EQ(fixtures::jpeg_scan(fixtures::read_file_bytes(path)), fixtures::jpeg_scan(jpeg));
  }
}

}  // namespace exif_segments
}  // namespace
