// A metadata write keeps everything it does not set: exiftool and exiv2 read
// the same GPS, Interoperability, thumbnail, maker note, unknown tags and
// other XMP properties before and after a write, without warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "../metadata_files/test_images.h"
#include "../velunari_bridge/bridge_calls.h"
#include "command_client.h"
#include "image_fixtures.h"
#include "services/keywords/user_comment_marker.h"
#include "services/velunari_bridge.h"
#include "velunari/metadata_io.h"
#include "velunari/png.h"
#include "velunari/text.h"
#include "velunari/xmp.h"

using fixtures::Bytes;
using fixtures::run_command;
using fixtures::shell_quote;

namespace {

nlohmann::json exiftool_tags(const std::string& path) {
  const auto out = run_command("exiftool -j -a -G1 -n " + shell_quote(path));
  EXPECT_EQ(out.status, 0) << out.output;
  auto parsed = nlohmann::json::parse(out.output, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << out.output;
  return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

std::string exiftool_binary(const std::string& path, const std::string& tag) {
  // Its warnings (which the output would take in) are checked elsewhere.
  return run_command("exiftool -q -q -b -" + tag + " " + shell_quote(path)).output;
}

// exiv2's key/value lines; its warnings and errors come along (stderr).
std::string exiv2_lines(const std::string& path) {
  return run_command("exiv2 -PEkv " + shell_quote(path)).output;
}

std::map<std::string, std::string> exiv2_map(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (line.starts_with("Exif.") && space != std::string::npos)
      lines[line.substr(0, space)] = line.substr(space);
  }
  return lines;
}

// exiftool's warnings with its validation, one a line.
std::set<std::string> exiftool_warnings(const std::string& path) {
  std::set<std::string> lines;
  std::istringstream in(run_command("exiftool -q -a -s -validate -warning " + shell_quote(path)).output);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Validate ")) lines.insert(line);
  }
  return lines;
}

void expect_no_complaints(const nlohmann::json& tags, const std::string& exiv2_out,
                          const std::set<std::string>& allowed = {}) {
  for (const auto& [key, value] : tags.items()) {
    if (value.is_string() && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& line) {
          return line.ends_with(value.get<std::string>());
        }))
      continue;
    EXPECT_EQ(key.find("Warning"), std::string::npos) << key << ": " << value;
    EXPECT_EQ(key.find("Error"), std::string::npos) << key << ": " << value;
  }
  EXPECT_EQ(exiv2_out.find("Warning"), std::string::npos) << exiv2_out;
  EXPECT_EQ(exiv2_out.find("Error"), std::string::npos) << exiv2_out;
}

// What a fixture may show before the write: complaints the write must not
// add to (a text chunk behind the image data, a packet exiv2 cannot decode),
// and whether exiv2 reads the Exif block that the write changes (it reads
// the first of two).
struct KeepsOptions {
  bool old_warnings = false;
  bool exiv2_reads_written_exif = true;
  // exiftool tags the write may change or drop besides those it sets.
  std::set<std::string> may_also_change = {};
};

// What a write through the bridge's record may change: the values it sets,
// the offsets of the rebuilt layout, and the file's own facts.
bool may_change(const std::string& key) {
  static const std::set<std::string> changed = {
      "IFD0:XResolution",    "IFD0:YResolution",     "IFD0:ImageWidth",        "IFD0:ImageHeight",
      "ExifIFD:UserComment", "IFD1:ThumbnailOffset", "XMP-x:XMPToolkit",       "XMP-dc:Title",
      "XMP-dc:Description",  "XMP-dc:Subject",       "XMP-photoshop:Headline", "XMP-photoshop:Caption",
      "XMP-xmp:Keywords",    "XMP-xmp:CreatorTool",  "XMP-xmp:UserComment",    "IFD1:StripOffsets",
      "PNG:ImageWidth",      "PNG:ImageHeight"};
  for (const char* group : {"ExifTool:", "System:", "File:", "Composite:ImageSize", "Composite:Megapixels"}) {
    if (key.starts_with(group)) return true;
  }
  return changed.contains(key);
}

bool exiv2_may_change(const std::string& key) {
  static const std::set<std::string> changed = {
      "Exif.Image.XResolution", "Exif.Image.YResolution",         "Exif.Image.ImageWidth",
      "Exif.Image.ImageLength", "Exif.Photo.UserComment",         "Exif.Image.ExifTag",
      "Exif.Image.GPSTag",      "Exif.Photo.InteroperabilityTag", "Exif.Thumbnail.JPEGInterchangeFormat",
      "Exif.Photo.MakerNote",  // shown by exiv2 only when it cannot decode the note
      "Exif.MakerNote.Offset"};
  return changed.contains(key);
}

velunari::ImageMetadata bridge_record() {
  return build_write_record("New title", "New description", {"harbour", "boats"},
                            "{\"termforgebox\":\"v1\"}");
}

// Writes the bridge's record into `path` and checks that every exiftool tag
// and exiv2 key of the old file reads the same afterwards (apart from what
// the write sets), that neither tool complains, and that the new values are
// there. Answers exiftool's tags after the write.
nlohmann::json expect_write_keeps(const std::string& path, KeepsOptions options = {}) {
  const nlohmann::json before = exiftool_tags(path);
  const std::string exiv2_before = exiv2_lines(path);
  const std::set<std::string> warnings_before = exiftool_warnings(path);
  if (!options.old_warnings) {
    expect_no_complaints(before, exiv2_before);
  }
  const std::string thumbnail_before = exiftool_binary(path, "ThumbnailImage");
  auto read_before = velunari::read_metadata(path);
  EXPECT_TRUE(read_before.ok());

  auto written = velunari::write_metadata(path, bridge_record());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().describe());

  const nlohmann::json after = exiftool_tags(path);
  const std::string exiv2_after = exiv2_lines(path);
  expect_no_complaints(after, exiv2_after, warnings_before);
  for (const std::string& warning : exiftool_warnings(path)) {
    EXPECT_TRUE(warnings_before.contains(warning)) << "the write caused: " << warning;
  }
  for (const auto& [key, value] : before.items()) {
    if (may_change(key) || options.may_also_change.contains(key)) continue;
    EXPECT_TRUE(after.contains(key)) << "lost " << key << " = " << value;
    if (after.contains(key)) {
      EXPECT_EQ(after[key], value) << key;
    }
  }
  const auto exiv2_old = exiv2_map(exiv2_before);
  const auto exiv2_new = exiv2_map(exiv2_after);
  for (const auto& [key, value] : exiv2_old) {
    if (exiv2_may_change(key)) continue;
    auto found = exiv2_new.find(key);
    EXPECT_TRUE(found != exiv2_new.end()) << "exiv2 lost " << key << value;
    if (found != exiv2_new.end()) {
      EXPECT_EQ(found->second, value) << key;
    }
  }
  EXPECT_EQ(exiftool_binary(path, "ThumbnailImage"), thumbnail_before);

  EXPECT_EQ(after.value("XMP-dc:Title", ""), "New title");
  EXPECT_EQ(after.value("XMP-dc:Description", ""), "New description");
  // The marker goes into the Exif IFD, where the reader takes it from.
  EXPECT_EQ(after.value("ExifIFD:UserComment", ""), "{\"termforgebox\":\"v1\"}");
  // RATIONAL 350/1: a number for exiftool and exiv2, the text "350/1" for us.
  EXPECT_EQ(after.value("IFD0:XResolution", 0.0), 350.0);
  EXPECT_EQ(after.value("IFD0:YResolution", 0.0), 350.0);
  if (options.exiv2_reads_written_exif) {
    EXPECT_TRUE(exiv2_new.contains("Exif.Image.XResolution") &&
                exiv2_new.at("Exif.Image.XResolution").ends_with(" 350/1"));
  }
  auto read_after = velunari::read_metadata(path);
  EXPECT_TRUE(read_after.ok());
  if (read_before.ok() && read_after.ok()) {
    EXPECT_EQ(read_after->exif["XResolution"], "350/1");
    EXPECT_EQ(read_after->exif["YResolution"], "350/1");
    for (const auto& [name, text] : read_before->exif) {
      if (name == "XResolution" || name == "YResolution" || name == "UserComment" || name == "Unknown")
        continue;
      EXPECT_EQ(read_after->exif[name], text) << name;
    }
  }
  return after;
}

// --- exiftool-made files ----------------------------------------------------

// Tags written by exiftool: GPS, Interoperability, a thumbnail in IFD1,
// ImageDescription, tags unknown to our reader in IFD0 and the Exif IFD, and
// XMP properties the write does not set (rating, city, contact info, a raw
// converter's setting, rights).
void tag_with_exiftool(const fixtures::ScratchDir& dir, const std::string& path, bool with_thumbnail) {
  const std::string thumbnail = dir.write("thumb.jpg", fixtures::real_jpeg(16, 12));
  std::string command =
      "exiftool -q -overwrite_original"
      " -GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E"
      " -GPSAltitude=35 -InteropIndex=R98 -ImageDescription='Old harbour'"
      " -Make=Cam -Model=X1 -IFD0:HostComputer=Box -ExifIFD:LensModel=Lens50"
      " -ExifIFD:BodySerialNumber=12345 -XMP-xmp:Rating=4 -XMP-photoshop:City=Paris"
      " -XMP-iptcCore:CreatorWorkEmail=ann@example.com -XMP-crs:Exposure2012=+0.50"
      " -XMP-xmpRights:Marked=True -XMP-xmpRights:WebStatement=https://example.com/l"
      " -XMP-dc:Title='Old title' -XMP-dc:Rights='(c) Ann'";
  if (with_thumbnail) command += " '-ThumbnailImage<=" + thumbnail + "'";
  const auto out = run_command(command + " " + shell_quote(path));
  ASSERT_EQ(out.status, 0) << out.output;
}

void expect_exiftool_extras(const nlohmann::json& after) {
  EXPECT_EQ(after.value("XMP-xmp:Rating", 0), 4);
  EXPECT_EQ(after.value("XMP-photoshop:City", ""), "Paris");
  EXPECT_EQ(after.value("XMP-iptcCore:CreatorWorkEmail", ""), "ann@example.com");
  EXPECT_EQ(after.value("XMP-xmpRights:WebStatement", ""), "https://example.com/l");
  EXPECT_EQ(after.value("IFD0:ImageDescription", ""), "Old harbour");
  EXPECT_EQ(after.value("InteropIFD:InteropIndex", ""), "R98");
  EXPECT_NEAR(after.value("GPS:GPSLatitude", 0.0), 48.8566, 1e-4);
}

TEST(WriteKeepsOracles, JpegTaggedByExiftool) {
  fixtures::ScratchDir dir;
  const Bytes original = fixtures::real_jpeg(64, 48);
  const std::string path = dir.write("tagged.jpg", original);
  tag_with_exiftool(dir, path, true);
  const Bytes tagged = fixtures::read_file_bytes(path);
  const nlohmann::json after = expect_write_keeps(path);
  expect_exiftool_extras(after);
  EXPECT_NE(after.value("IFD1:ThumbnailLength", 0), 0);
  EXPECT_EQ(fixtures::jpeg_scan(fixtures::read_file_bytes(path)), fixtures::jpeg_scan(tagged));

  // A second write changes nothing it did not set.
  expect_write_keeps(path);
}

TEST(WriteKeepsOracles, PngTaggedByExiftool) {
  fixtures::ScratchDir dir;
  const std::string path = dir.write("tagged.png", fixtures::real_png(32, 24));
  tag_with_exiftool(dir, path, false);
  const nlohmann::json after = expect_write_keeps(path);
  expect_exiftool_extras(after);
}

// --- maker notes ------------------------------------------------------------

using fixtures::BlockBuilder;

Bytes text(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes concat_rationals(BlockBuilder& b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
  Bytes out;
  for (const auto& [n, d] : values) {
    const Bytes one = b.rational(n, d);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// A Canon-style block: the maker note is an IFD whose values lie at offsets
// counted from the TIFF header, behind the Exif and GPS IFDs and in front of
// IFD1 with its JPEG thumbnail. With `owner_outside`, the note's owner name
// lies outside the note's own bytes, between the GPS IFD and the note (as
// some makers' preview images do). With `owner_in_comment`, it lies in the
// zero padding of an old UserComment of 44 bytes there instead (as some
// cameras keep maker-note values).
Bytes canon_block(bool little, bool owner_outside = false, bool owner_in_comment = false) {
  BlockBuilder b(little);
  constexpr std::uint32_t kExif = 0x100, kInterop = 0x180, kGps = 0x1A0, kOutside = 0x1E4, kNote = 0x210,
                          kIfd1 = 0x280;
  constexpr std::uint32_t kOwnerInComment = kOutside + 30;
  b.put(0, little ? Bytes{'I', 'I'} : Bytes{'M', 'M'});
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8,
        {{271, 2, 6, text("Canon"), {}},
         {272, 2, 13, text("Canon EOS 5D"), {}},
         {274, 3, 1, {}, 1},
         {282, 5, 1, b.rational(72, 1), {}},
         {283, 5, 1, b.rational(72, 1), {}},
         {296, 3, 1, {}, 2},
         {316, 2, 8, text("HostBox"), {}},
         {34665, 4, 1, {}, kExif},
         {34853, 4, 1, {}, kGps}},
        kIfd1);
  // The maker note: three ASCII values, each at an offset from the header.
  const std::uint32_t note_data = kNote + 2 + 3 * 12 + 4;
  BlockBuilder note(little);
  const Bytes image_type = text("Canon EOS 5D test 123"), firmware = text("Firmware 1.1.1"),
              owner = text("Ann Example");
  note.u16(0, 3);
  const std::pair<std::uint16_t, const Bytes*> note_entries[] = {
      {6, &image_type}, {7, &firmware}, {9, &owner}};
  std::uint32_t value_at = note_data;
  for (int i = 0; i < 3; ++i) {
    note.u16(2 + 12 * i, note_entries[i].first);
    note.u16(4 + 12 * i, 2);
    note.u32(6 + 12 * i, static_cast<std::uint32_t>(note_entries[i].second->size()));
    if (owner_outside && note_entries[i].second == &owner) {
      note.u32(10 + 12 * i, kOutside);
      b.put(kOutside, owner);
      continue;
    }
    if (owner_in_comment && note_entries[i].second == &owner) {
      note.u32(10 + 12 * i, kOwnerInComment);
      Bytes comment = fixtures::ascii(std::string_view("ASCII\0\0\0", 8));
      comment.resize(kOwnerInComment - kOutside, 0);
      comment.insert(comment.end(), owner.begin(), owner.end());
      comment.resize(44, 0);
      b.put(kOutside, comment);
      continue;
    }
    note.u32(10 + 12 * i, value_at);
    note.put(value_at - kNote, *note_entries[i].second);
    value_at += static_cast<std::uint32_t>(note_entries[i].second->size());
  }
  const Bytes note_bytes = note.bytes();
  std::vector<BlockBuilder::Entry> exif = {
      {33434, 5, 1, b.rational(1, 250), {}},
      {36864, 7, 4, {'0', '2', '3', '0'}, {}},
      {36867, 2, 20, text("2024:05:06 07:08:09"), {}},
      {37500, 7, static_cast<std::uint32_t>(note_bytes.size()), {}, kNote},
      {40965, 4, 1, {}, kInterop},
      {42036, 2, 8, text("Lens 50"), {}}};
  if (owner_in_comment) exif.insert(exif.begin() + 4, {37510, 7, 44, {}, kOutside});
  b.ifd(kExif, exif, 0);
  b.put(kNote, note_bytes);
  b.ifd(kInterop, {{1, 2, 4, text("R98"), {}}, {2, 7, 4, {'0', '1', '0', '0'}, {}}}, 0);
  b.ifd(kGps,
        {{0, 1, 4, {2, 3, 0, 0}, {}},
         {1, 2, 2, text("N"), {}},
         {2, 5, 3, concat_rationals(b, {{48, 1}, {51, 1}, {2376, 100}}), {}}},
        0);
  const Bytes thumbnail = fixtures::real_jpeg(16, 12);
  const std::uint32_t thumb_at = kIfd1 + 2 + 12 * 6 + 4 + 16;
  b.ifd(kIfd1,
        {{259, 3, 1, {}, 6},
         {282, 5, 1, b.rational(72, 1), {}},
         {283, 5, 1, b.rational(72, 1), {}},
         {296, 3, 1, {}, 2},
         {513, 4, 1, {}, thumb_at},
         {514, 4, 1, {}, static_cast<std::uint32_t>(thumbnail.size())}},
        0);
  b.put(thumb_at, thumbnail);
  return b.bytes();
}

TEST(WriteKeepsOracles, CanonMakerNoteInJpegAndPngBothByteOrders) {
  enum class Owner { InNote, Outside, InCommentPadding };
  for (const auto& [little, owner_at] :
       {std::pair{false, Owner::InNote}, std::pair{true, Owner::InNote}, std::pair{false, Owner::Outside},
        std::pair{true, Owner::Outside}, std::pair{false, Owner::InCommentPadding},
        std::pair{true, Owner::InCommentPadding}}) {
    SCOPED_TRACE(little ? "II" : "MM");
    SCOPED_TRACE(owner_at == Owner::InNote    ? "note self-contained"
                 : owner_at == Owner::Outside ? "owner name outside the note"
                                              : "owner name in the old comment's padding");
    const Bytes block = canon_block(little, owner_at == Owner::Outside, owner_at == Owner::InCommentPadding);
    fixtures::ScratchDir dir;
    const Bytes jpeg =
        fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)});
    const std::string jpeg_path = dir.write("canon.jpg", jpeg);
    const std::string png_path =
        dir.write("canon.png", fixtures::real_png(40, 30, {fixtures::png_chunk("eXIf", block)}));
    for (const std::string& path : {jpeg_path, png_path}) {
      SCOPED_TRACE(path);
      const nlohmann::json before = exiftool_tags(path);
      ASSERT_EQ(before.value("Canon:CanonImageType", ""), "Canon EOS 5D test 123");  // the fixture reads
      const nlohmann::json after = expect_write_keeps(path);
      EXPECT_EQ(after.value("Canon:CanonImageType", ""), "Canon EOS 5D test 123");
      EXPECT_EQ(after.value("Canon:CanonFirmwareVersion", ""), "Firmware 1.1.1");
      EXPECT_EQ(after.value("Canon:OwnerName", ""), "Ann Example");
      EXPECT_EQ(after.value("GPS:GPSLatitudeRef", ""), "N");
      EXPECT_EQ(after.value("InteropIFD:InteropIndex", ""), "R98");
      EXPECT_EQ(after.value("ExifIFD:LensModel", ""), "Lens 50");
      EXPECT_EQ(after.value("IFD0:HostComputer", ""), "HostBox");
      EXPECT_NE(exiftool_binary(path, "ThumbnailImage"), "");
    }
    EXPECT_EQ(fixtures::jpeg_scan(fixtures::read_file_bytes(jpeg_path)), fixtures::jpeg_scan(jpeg));
  }
}

// --- blocks the reader reads in their own way ------------------------------

// A block with IFD0 (Make, the Exif pointer typed `exif_pointer_type`, the
// GPS pointer typed `gps_pointer_type`), an Exif IFD with a version, a
// rational, a maker note of plain bytes and, when given, SLONG pixel sizes,
// and a GPS IFD of five tags.
struct SmallBlock {
  bool little = false;
  std::string make = "Cam";
  Bytes version = {'0', '2', '2', '0'};
  std::pair<std::uint32_t, std::uint32_t> max_aperture = {34, 10};
  Bytes maker_note = Bytes(24, 0x5A);
  std::uint16_t exif_pointer_type = 4;
  std::uint16_t gps_pointer_type = 4;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> signed_size = std::nullopt;
};

Bytes small_block(const SmallBlock& spec) {
  BlockBuilder b(spec.little);
  constexpr std::uint32_t kExif = 0x60, kGps = 0x100;
  b.put(0, spec.little ? Bytes{'I', 'I'} : Bytes{'M', 'M'});
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8,
        {{271, 2, static_cast<std::uint32_t>(spec.make.size() + 1), text(spec.make), {}},
         {34665, spec.exif_pointer_type, 1, {}, kExif},
         {34853, spec.gps_pointer_type, 1, {}, kGps}},
        0);
  std::vector<BlockBuilder::Entry> exif = {
      {36864, 7, 4, spec.version, {}},
      {37381, 5, 1, b.rational(spec.max_aperture.first, spec.max_aperture.second), {}},
      {37500, 7, static_cast<std::uint32_t>(spec.maker_note.size()), spec.maker_note, {}}};
  if (spec.signed_size) {
    exif.push_back({40962, 9, 1, {}, spec.signed_size->first});
    exif.push_back({40963, 9, 1, {}, spec.signed_size->second});
  }
  b.ifd(kExif, exif, 0);
  b.ifd(kGps,
        {{0, 1, 4, {2, 3, 0, 0}, {}},
         {1, 2, 2, text("S"), {}},
         {2, 5, 3, concat_rationals(b, {{33, 1}, {52, 1}, {1234, 100}}), {}},
         {3, 2, 2, text("W"), {}},
         {4, 5, 3, concat_rationals(b, {{151, 1}, {12, 1}, {4000, 100}}), {}},
         {6, 5, 1, b.rational(58, 1), {}}},
        0);
  return b.bytes();
}

// The payloads of the Exif APP1 segments of `jpeg` in file order.
std::vector<Bytes> exif_payloads(const Bytes& jpeg) {
  std::vector<Bytes> found;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xE1 && length >= 8 && std::memcmp(jpeg.data() + at + 4, "Exif\0\0", 6) == 0)
      found.emplace_back(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return found;
}

// Pointers stored as SLONG or typed IFD lead to their IFDs as LONGs do; the
// write keeps the GPS IFD, the Exif IFD and the maker note behind them.
TEST(WriteKeepsOracles, IfdPointersOfOtherIntegerTypes) {
  for (bool little : {false, true}) {
    for (const auto& [exif_type, gps_type] : {std::pair<std::uint16_t, std::uint16_t>{13, 9}, {9, 13}}) {
      SCOPED_TRACE(little ? "II" : "MM");
      SCOPED_TRACE("exif pointer type " + std::to_string(exif_type) + ", gps " + std::to_string(gps_type));
      const Bytes block =
          small_block({.little = little, .exif_pointer_type = exif_type, .gps_pointer_type = gps_type});
      fixtures::ScratchDir dir;
      const std::string jpeg_path = dir.write(
          "pointers.jpg",
          fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)}));
      const std::string png_path =
          dir.write("pointers.png", fixtures::real_png(40, 30, {fixtures::png_chunk("eXIf", block)}));
      for (const std::string& path : {jpeg_path, png_path}) {
        SCOPED_TRACE(path);
        const nlohmann::json before = exiftool_tags(path);
        ASSERT_EQ(before.value("GPS:GPSLatitudeRef", ""), "S");  // the fixture reads
        const nlohmann::json after = expect_write_keeps(path);
        EXPECT_EQ(after.value("GPS:GPSLongitudeRef", ""), "W");
        EXPECT_NEAR(after.value("GPS:GPSAltitude", 0.0), 58.0, 1e-6);
        EXPECT_EQ(after.value("ExifIFD:ExifVersion", ""), "0220");
      }
    }
  }
}

// A pixel size stored as SLONG reads as its number, and the write goes
// through instead of failing on an empty size.
TEST(WriteKeepsOracles, SignedPixelSize) {
  const Bytes block = small_block({.signed_size = std::pair<std::uint32_t, std::uint32_t>{40, 30}});
  fixtures::ScratchDir dir;
  const std::string path = dir.write(
      "signed.jpg",
      fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)}));
  auto read = velunari::read_metadata(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->exif["ImageWidth"], "40");
  EXPECT_EQ(read->exif["ImageHeight"], "30");
  const nlohmann::json after = expect_write_keeps(path);
  EXPECT_EQ(after.value("ExifIFD:ExifImageWidth", 0), 40);
}

// A comment stored in IFD0 (a vendor's XML) stays in IFD0 as it was; the
// marker goes into the Exif IFD, where exiv2 finds it and our reader takes it.
TEST(WriteKeepsOracles, UserCommentInIfd0) {
  BlockBuilder b(true);
  b.put(0, Bytes{'I', 'I'});
  b.u16(2, 42);
  b.u32(4, 8);
  const Bytes comment =
      fixtures::concat({fixtures::ascii(std::string_view("ASCII\0\0\0", 8)), fixtures::ascii("old note")});
  b.ifd(8,
        {{271, 2, 4, text("Cam"), {}},
         {34665, 4, 1, {}, 0x80},
         {37510, 7, static_cast<std::uint32_t>(comment.size()), comment, {}}},
        0);
  b.ifd(0x80, {{36864, 7, 4, {'0', '2', '3', '0'}, {}}}, 0);
  fixtures::ScratchDir dir;
  const std::string path = dir.write(
      "ifd0.jpg",
      fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(b.bytes())}));
  const nlohmann::json before = exiftool_tags(path);
  const nlohmann::json after = expect_write_keeps(path);
  EXPECT_EQ(after.value("IFD0:UserComment", ""), "old note");
  EXPECT_EQ(after["IFD0:UserComment"], before["IFD0:UserComment"]);
  EXPECT_EQ(after.value("ExifIFD:UserComment", ""), "{\"termforgebox\":\"v1\"}");
  const auto exiv2 = exiv2_map(exiv2_lines(path));
  ASSERT_TRUE(exiv2.contains("Exif.Photo.UserComment"));
  EXPECT_NE(exiv2.at("Exif.Photo.UserComment").find("termforgebox"), std::string::npos);
  auto read = velunari::read_metadata(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->exif["UserComment"], "{\"termforgebox\":\"v1\"}");
}

// A PNG whose eXIf stands behind the image data: the result holds that one
// chunk, rebuilt, and no second one in front of IDAT.
TEST(WriteKeepsOracles, PngWithExifAfterImageData) {
  const Bytes raw(30 * (1 + 3 * 40), 0);
  BlockBuilder b(false);
  b.put(0, Bytes{'M', 'M'});
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8, {{270, 2, 12, text("Old harbour"), {}}, {531, 3, 1, {}, 2}}, 0);
  const Bytes png = fixtures::png_file(
      {fixtures::png_ihdr(40, 30), fixtures::png_chunk("IDAT", fixtures::zlib_compress(raw)),
       fixtures::png_chunk("eXIf", b.bytes()), fixtures::png_chunk("IEND", {})});
  fixtures::ScratchDir dir;
  const std::string path = dir.write("late.png", png);
  const nlohmann::json after = expect_write_keeps(path, {.old_warnings = true});
  EXPECT_EQ(after.value("IFD0:ImageDescription", ""), "Old harbour");
  EXPECT_EQ(after.value("IFD0:YCbCrPositioning", 0), 2);
  const Bytes written = fixtures::read_file_bytes(path);
  std::size_t exif_chunks = 0;
  for (std::size_t at = 8; at + 12 <= written.size();) {
    const std::size_t length = static_cast<std::size_t>(written[at] << 24 | written[at + 1] << 16 |
                                                        written[at + 2] << 8 | written[at + 3]);
    if (std::memcmp(written.data() + at + 4, "eXIf", 4) == 0) ++exif_chunks;
    at += 12 + length;
  }
  EXPECT_EQ(exif_chunks, 1u);
}

// A PNG that ends right behind its image data and a text chunk, without
// IEND: the write keeps every tag the tools read, adds no IEND and leaves the
// bytes behind the image data where they were.
TEST(WriteKeepsOracles, PngWithoutIend) {
  const Bytes raw(30 * (1 + 3 * 40), 0);
  BlockBuilder b(true);
  b.put(0, Bytes{'I', 'I'});
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8, {{270, 2, 12, text("Old harbour"), {}}, {531, 3, 1, {}, 2}}, 0);
  const Bytes comment = fixtures::png_chunk(
      "tEXt", fixtures::concat({fixtures::ascii("Comment"), Bytes{0}, fixtures::ascii("behind the image")}));
  const Bytes png = fixtures::png_file({fixtures::png_ihdr(40, 30), fixtures::png_chunk("eXIf", b.bytes()),
                                        fixtures::png_chunk("IDAT", fixtures::zlib_compress(raw)), comment});
  fixtures::ScratchDir dir;
  const std::string path = dir.write("open.png", png);
  // exiv2 refuses a PNG without IEND, before the write as after it.
  const nlohmann::json after =
      expect_write_keeps(path, {.old_warnings = true, .exiv2_reads_written_exif = false});
  EXPECT_EQ(after.value("IFD0:ImageDescription", ""), "Old harbour");
  const Bytes written = fixtures::read_file_bytes(path);
  ASSERT_GE(written.size(), comment.size());
  EXPECT_TRUE(std::equal(comment.begin(), comment.end(),
                         written.end() - static_cast<std::ptrdiff_t>(comment.size())));
  EXPECT_EQ(std::search(written.begin(), written.end(), std::begin("IEND"), std::end("IEND") - 1),
            written.end());
  auto exif = exiftool_tags(path);
  EXPECT_EQ(exif.value("ExifIFD:UserComment", ""), "{\"termforgebox\":\"v1\"}");
}

// --- old XMP packets ---------------------------------------------------------

// exiv2's XMP properties (its XMP toolkit's decoding), one "key type count
// value" a line, with its complaints; the status says whether it decoded.
fixtures::CommandOutput exiv2_xmp(const std::string& path) {
  return run_command("exiv2 -px " + shell_quote(path) + " 2>&1");
}

std::string to_utf16(std::string_view utf8, bool big) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t code = c;
    std::size_t length = 1;
    if (c >= 0xE0) {
      code = (c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      length = 3;
    } else if (c >= 0xC0) {
      code = (c & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
      length = 2;
    }
    i += length;
    const char high = static_cast<char>(code >> 8), low = static_cast<char>(code & 0xFF);
    out += big ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

// Old packets of other writers: the XMP basic namespace under xap:, in
// UTF-16, with a damaged wrapper, and with co-authors, translations and an
// rdf:about. After a write, exiftool reads every old property the write
// does not set as before, exiv2's XMP toolkit still decodes the packet, and
// the untouched properties keep every creator and language.
TEST(WriteKeepsOracles, OldXmpPacketsOfOtherWriters) {
  const std::string body =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='uuid:faf5bdd5-ba3d-11da-ad31-d33d75182f1b'"
      " xmlns:xap='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xap:Rating='3'>"
      "<xap:CreateDate>2004-05-06T07:08:09</xap:CreateDate>"
      "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old title</rdf:li>"
      "<rdf:li xml:lang='de-DE'>Alter Titel</rdf:li></rdf:Alt></dc:title>"
      "<dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>(c) Ann</rdf:li>"
      "<rdf:li xml:lang='fr-FR'>\xC2\xA9 Ann</rdf:li></rdf:Alt></dc:rights>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string wrapped = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>" + body +
                              std::string(200, ' ') + "<?xpacket end='w'?>";
  struct Case {
    const char* name;
    std::string packet;
    bool exiv2_decodes_before;
  };
  const std::vector<Case> cases = {
      {"xap prefix", wrapped, true},
      {"UTF-16BE", to_utf16(wrapped, true), true},
      {"UTF-16LE", to_utf16(wrapped, false), false},
      {"control character in the wrapper",
       "<?xpacket begin='\x01' id='W5M0MpCehiHzreSzNTczkc9d'?>" + body + "<?xpacket end='w'?>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScratchDir dir;
    // With an Exif block, so that the write rebuilds it rather than adding one.
    const std::string path = dir.write(
        "old.jpg", fixtures::jpeg_with_segments(
                       fixtures::real_jpeg(40, 30),
                       {fixtures::jpeg_exif_segment(small_block({})), fixtures::jpeg_xmp_segment(c.packet)}));
    const nlohmann::json before = exiftool_tags(path);
    ASSERT_EQ(before.value("XMP-xmp:Rating", 0), 3);  // the fixture reads
    const auto xmp_before = exiv2_xmp(path);
    EXPECT_EQ(xmp_before.output.find("Failed to decode") == std::string::npos, c.exiv2_decodes_before)
        << xmp_before.output;

    const nlohmann::json after = expect_write_keeps(path, {.old_warnings = !c.exiv2_decodes_before});
    EXPECT_EQ(after.value("XMP-xmp:Rating", 0), 3);
    EXPECT_EQ(after.value("XMP-xmp:CreateDate", ""), "2004:05:06 07:08:09");
    EXPECT_EQ(after.value("XMP-dc:Creator", nlohmann::json()), nlohmann::json::array({"Ann", "Bob"}));
    EXPECT_EQ(after.value("XMP-dc:Title-de-DE", ""), "Alter Titel");
    EXPECT_EQ(after.value("XMP-dc:Rights", ""), "(c) Ann");
    EXPECT_EQ(after.value("XMP-dc:Rights-fr-FR", ""), "\xC2\xA9 Ann");
    EXPECT_EQ(after.value("XMP-rdf:About", ""), "uuid:faf5bdd5-ba3d-11da-ad31-d33d75182f1b");

    const auto xmp_after = exiv2_xmp(path);
    EXPECT_EQ(xmp_after.status, 0) << xmp_after.output;
    EXPECT_EQ(xmp_after.output.find("Error"), std::string::npos) << xmp_after.output;
    EXPECT_EQ(xmp_after.output.find("Failed to decode"), std::string::npos) << xmp_after.output;
    EXPECT_NE(xmp_after.output.find("Xmp.dc.title"), std::string::npos) << xmp_after.output;
    EXPECT_NE(xmp_after.output.find("New title"), std::string::npos) << xmp_after.output;
    EXPECT_NE(xmp_after.output.find("Alter Titel"), std::string::npos) << xmp_after.output;
    EXPECT_NE(xmp_after.output.find("Xmp.xmp.Rating"), std::string::npos) << xmp_after.output;
    const std::string packet = exiftool_binary(path, "XMP");
    EXPECT_EQ(std::count(packet.begin(), packet.end(), '\0'), 0);
  }
}

// --- packets that outgrow one segment, and old packet forms ------------------

const std::string kXmpHead =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
const std::string kXmpTail = "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// A packet of exactly `size` bytes: photoshop:City, xmpRights:Marked and a
// dc:source that fills it (`extra` goes into the Description too).
std::string filled_packet(std::size_t size, std::string& source, const std::string& extra = {}) {
  const std::string open =
      kXmpHead +
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
      "xmlns:xmpRights='http://ns.adobe.com/xap/1.0/rights/'"
      " xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'>"
      "<photoshop:City>Bergen</photoshop:City><xmpRights:Marked>True</xmpRights:Marked>" +
      extra + "<dc:source>";
  const std::string close = "</dc:source></rdf:Description>" + kXmpTail;
  source.clear();
  for (int i = 0; open.size() + source.size() + close.size() < size; ++i)
    source += "part " + std::to_string(i) + ", ";
  source.resize(size - open.size() - close.size());
  return open + source + close;
}

// Extended XMP segments of `extension` under `guid`, made by hand.
std::vector<Bytes> extension_segments(const std::string& guid, const std::string& extension) {
  std::vector<Bytes> segments;
  for (std::size_t offset = 0; offset < extension.size(); offset += 60000) {
    const std::string part = extension.substr(offset, 60000);
    segments.push_back(fixtures::jpeg_segment(
        0xE1, fixtures::concat({fixtures::ascii("http://ns.adobe.com/xmp/extension/"),
                                {0},
                                fixtures::ascii(guid),
                                fixtures::be32(static_cast<std::uint32_t>(extension.size())),
                                fixtures::be32(static_cast<std::uint32_t>(offset)),
                                fixtures::ascii(part)})));
  }
  return segments;
}

// The GUIDs of the Extended XMP segments of `jpeg`, one per segment.
std::vector<std::string> extension_guids(const Bytes& jpeg) {
  std::vector<std::string> guids;
  const std::string id("http://ns.adobe.com/xmp/extension/\0", 35);
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    const std::string payload(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                              jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    if (jpeg[at + 1] == 0xE1 && payload.starts_with(id)) guids.push_back(payload.substr(35, 32));
    at += 2 + length;
  }
  return guids;
}

Bytes jpeg_with(const std::vector<Bytes>& segments) {
  Bytes jpeg = fixtures::real_jpeg(40, 30);
  Bytes head(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& segment : segments) head.insert(head.end(), segment.begin(), segment.end());
  head.insert(head.end(), jpeg.begin() + 2, jpeg.end());
  return head;
}

// exiv2's XMP properties in `out` (exiv2 -px): key to the rest of its line.
std::map<std::string, std::string> exiv2_xmp_map(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (line.starts_with("Xmp.") && space != std::string::npos)
      lines[line.substr(0, space)] = line.substr(space);
  }
  return lines;
}

// Every XMP property exiv2 showed `before` (its -px output) it shows the same
// in `path`, but those the bridge's record sets and `may_change`.
void expect_exiv2_xmp_kept(const std::string& before, const std::string& path,
                           const std::set<std::string>& may_change = {}) {
  static const std::set<std::string> written = {
      "Xmp.dc.title",          "Xmp.dc.description", "Xmp.dc.subject",      "Xmp.photoshop.Headline",
      "Xmp.photoshop.Caption", "Xmp.xmp.Keywords",   "Xmp.xmp.CreatorTool", "Xmp.xmp.UserComment"};
  const auto after = exiv2_xmp_map(exiv2_xmp(path).output);
  for (const auto& [key, value] : exiv2_xmp_map(before)) {
    if (written.contains(key) || may_change.contains(key)) continue;
    const auto found = after.find(key);
    EXPECT_TRUE(found != after.end()) << "exiv2 lost " << key;
    if (found != after.end()) {
      EXPECT_TRUE(found->second == value) << "exiv2 reads another " << key;
    }
  }
}

// exiv2's XMP toolkit decodes the packet of `path` without complaint and
// shows each of `shown`.
void expect_exiv2_decodes(const std::string& path, const std::vector<std::string>& shown) {
  const auto xmp = exiv2_xmp(path);
  const std::string excerpt = xmp.output.substr(0, 4000);  // values may be long
  EXPECT_EQ(xmp.status, 0) << excerpt;
  EXPECT_EQ(xmp.output.find("Error"), std::string::npos) << excerpt;
  EXPECT_EQ(xmp.output.find("Warning"), std::string::npos) << excerpt;
  for (const std::string& text : shown)
    EXPECT_NE(xmp.output.find(text), std::string::npos) << text << "\n" << excerpt;
}

// An old packet that (nearly) fills its segment: with the new values it no
// longer fits, so the largest old property goes into an Extended XMP and every old
// property still reads, through the library's own write and through the
// bridge that the generation write-back uses. A second write keeps the
// extension linked and adds no second one.
TEST(WriteKeepsOracles, PacketThatOutgrowsItsSegmentGetsExtendedXmp) {
  std::string source;
  const std::string packet = filled_packet(65300, source);
  for (bool through_bridge : {false, true}) {
    SCOPED_TRACE(through_bridge ? "bridge" : "library");
    fixtures::ScratchDir dir;
    const std::string path = dir.write("large.jpg", jpeg_with({fixtures::jpeg_exif_segment(small_block({})),
                                                               fixtures::jpeg_xmp_segment(packet)}));
    ASSERT_TRUE(exiftool_tags(path).value("XMP-dc:Source", "") == source);  // the fixture reads
    const std::string exiv2_before = exiv2_xmp(path).output;
    nlohmann::json after;
    if (through_bridge) {
      const nlohmann::json before = exiftool_tags(path);
      ASSERT_EQ(bridge_calls::write_fields(path, "New title", "New description", {"harbour"}, "{\"m\":1}"),
                "ok");
      after = exiftool_tags(path);
      for (const auto& [key, value] : before.items()) {
        if (key.starts_with("XMP-") && !may_change(key)) {
          EXPECT_TRUE(after.value(key, nlohmann::json()) == value) << key;
        }
      }
    } else {
      after = expect_write_keeps(path);
    }
    EXPECT_TRUE(after.value("XMP-dc:Source", "") == source);  // long: not printed
    EXPECT_EQ(after.value("XMP-photoshop:City", ""), "Bergen");
    EXPECT_EQ(after.value("XMP-xmpRights:Marked", nlohmann::json()), true);
    EXPECT_EQ(after.value("XMP-dc:Title", ""), "New title");
    const std::string guid = after.value("XMP-xmpNote:HasExtendedXMP", "");
    EXPECT_EQ(guid.size(), 32u);
    const Bytes written = fixtures::read_file_bytes(path);
    EXPECT_EQ(extension_guids(written), std::vector<std::string>(1, guid));
    EXPECT_EQ(fixtures::jpeg_scan(written), fixtures::jpeg_scan(fixtures::real_jpeg(40, 30)));
    // exiv2 (which reads no Extended XMP) decodes the standard packet and
    // finds there all but the property that moved.
    expect_exiv2_decodes(path, {"Xmp.photoshop.City", "Bergen", "Xmp.xmpRights.Marked",
                                "Xmp.xmpNote.HasExtendedXMP", "New title"});
    expect_exiv2_xmp_kept(exiv2_before, path, {"Xmp.dc.source"});
    auto read = velunari::read_metadata(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->xmp["City"], "Bergen");
    EXPECT_EQ(read->xmp["Title"], "New title");

    const nlohmann::json again = expect_write_keeps(path);
    EXPECT_TRUE(again.value("XMP-dc:Source", "") == source);
    EXPECT_EQ(again.value("XMP-xmpNote:HasExtendedXMP", ""), guid);
    EXPECT_EQ(extension_guids(fixtures::read_file_bytes(path)), std::vector<std::string>(1, guid));
  }
}

// Only values of the write's own that cannot fit one segment fail it, and
// then the file stays as it was.
TEST(WriteKeepsOracles, OwnValuesTooLargeForOneSegmentFailTheWrite) {
  std::string source;
  const Bytes jpeg = jpeg_with({fixtures::jpeg_exif_segment(small_block({})),
                                fixtures::jpeg_xmp_segment(filled_packet(65300, source))});
  fixtures::ScratchDir dir;
  const std::string path = dir.write("own.jpg", jpeg);
  const auto record = build_write_record(std::string(70000, 't'), "New description", {"harbour"}, "{}");
  EXPECT_FALSE(velunari::write_metadata(path, record).ok());
  EXPECT_TRUE(fixtures::read_file_bytes(path) == jpeg);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// An old Extended XMP stays linked when the new packet fits; when the new
// packet does not fit, what the old extension held moves into the new one
// and the old segments go.
TEST(WriteKeepsOracles, OldExtendedXmpStaysLinkedOrMovesIntoTheNewOne) {
  std::string ancestors;
  // Fewer than 1000 items: exiftool lists no more of a list by default.
  for (int i = 0; ancestors.size() < 100000; ++i)
    ancestors += "<rdf:li>xmp.did:" + std::to_string(i) + std::string(120, 'f') + "</rdf:li>";
  const std::string extension =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'>"
      "<photoshop:DocumentAncestors><rdf:Bag>" +
      ancestors + "</rdf:Bag></photoshop:DocumentAncestors></rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string old_guid = velunari::extended_xmp_guid(extension);
  // The link as other writers lay it out: the GUID alone, or on a line of
  // its own (where exiftool finds no extension before the write, and the
  // write still moves the old one's content).
  const std::pair<std::size_t, std::string> cases[] = {{4000, ""}, {65000, ""}, {65000, "\n    "}};
  nlohmann::json old_ancestors;  // as exiftool reads them from the bare GUID's fixture
  for (const auto& [standard_size, space] : cases) {
    const bool fits = standard_size < 60000;
    SCOPED_TRACE(fits ? "new packet fits" : "new packet outgrows its segment");
    SCOPED_TRACE(space.empty() ? "bare GUID" : "GUID between white space");
    const std::string link =
        "<xmpNote:HasExtendedXMP>" + space + old_guid + space + "</xmpNote:HasExtendedXMP>";
    std::string source;
    const std::string standard = filled_packet(standard_size, source, link);
    std::vector<Bytes> segments = {fixtures::jpeg_exif_segment(small_block({})),
                                   fixtures::jpeg_xmp_segment(standard)};
    for (const Bytes& segment : extension_segments(old_guid, extension)) segments.push_back(segment);
    fixtures::ScratchDir dir;
    const std::string path = dir.write("extended.jpg", jpeg_with(segments));
    const nlohmann::json before = exiftool_tags(path);
    ASSERT_EQ(velunari::trim_white_space(before.value("XMP-xmpNote:HasExtendedXMP", "")),
              old_guid);  // the fixture reads
    if (space.empty()) {
      ASSERT_TRUE(before.contains("XMP-photoshop:DocumentAncestors"));
      old_ancestors = before["XMP-photoshop:DocumentAncestors"];
    }
    const std::string exiv2_before = exiv2_xmp(path).output;

    const nlohmann::json after = expect_write_keeps(
        path, {.old_warnings = !space.empty(), .may_also_change = {"XMP-xmpNote:HasExtendedXMP"}});
    EXPECT_TRUE(after["XMP-photoshop:DocumentAncestors"] == old_ancestors);
    EXPECT_TRUE(after.value("XMP-dc:Source", "") == source);  // long: not printed
    const std::string guid = after.value("XMP-xmpNote:HasExtendedXMP", "");
    const auto guids = extension_guids(fixtures::read_file_bytes(path));
    if (fits) {
      EXPECT_EQ(guid, old_guid);
    } else {
      EXPECT_NE(guid, old_guid);
    }
    EXPECT_FALSE(guids.empty());
    EXPECT_TRUE(std::all_of(guids.begin(), guids.end(), [&](const std::string& g) { return g == guid; }));
    expect_exiv2_decodes(path, {"Xmp.photoshop.City", "Bergen", "New title"});
    expect_exiv2_xmp_kept(exiv2_before, path,
                          fits ? std::set<std::string>{}
                               : std::set<std::string>{"Xmp.xmpNote.HasExtendedXMP", "Xmp.dc.source"});
  }
}

// Old packet forms: an unprefixed about of older writers, two standard XMP
// segments (the reader takes the second; the other's properties are carried
// too), and a packet with one element that does not parse (exiftool reads
// what follows it). Everything exiftool read before it reads after, but the
// broken element itself.
TEST(WriteKeepsOracles, OldPacketFormsAreCarried) {
  const std::string ns =
      " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'"
      " xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:aux='http://ns.adobe.com/exif/1.0/aux/'";
  std::string after_fault;
  std::vector<std::string> after_fault_lines;
  for (int i = 0; i < 12; ++i) {
    after_fault +=
        "<aux:Prop" + std::to_string(i) + ">v" + std::to_string(i) + "</aux:Prop" + std::to_string(i) + ">";
    after_fault_lines.push_back("Xmp.aux.Prop" + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::set<std::string> may_also_change;
    bool exiv2_decodes_before;
    std::vector<std::string> exiv2_after;
    // exiv2 takes the first of two packets, the reader the last.
    std::set<std::string> exiv2_may_change = {};
  };
  const std::vector<Case> cases = {
      {"unprefixed about",
       {kXmpHead + "<rdf:Description about='uuid:7f1e2d3c-0001'" + ns +
        "><xmpMM:DocumentID>xmp.did:1</xmpMM:DocumentID></rdf:Description>" + kXmpTail},
       {},
       true,
       {"Xmp.xmpMM.InstanceID", "uuid:7f1e2d3c-0001", "Xmp.xmpMM.DocumentID"}},
      {"two standard segments",
       {kXmpHead + "<rdf:Description rdf:about=''" + ns +
            "><photoshop:City>First</photoshop:City><photoshop:State>Only first</photoshop:State>"
            "</rdf:Description>" +
            kXmpTail,
        kXmpHead + "<rdf:Description rdf:about=''" + ns +
            "><photoshop:City>Second</photoshop:City><photoshop:Country>Only second</photoshop:Country>"
            "</rdf:Description>" +
            kXmpTail},
       {},
       true,
       {"Second", "Only first", "Only second"},
       {"Xmp.photoshop.City"}},
      {"one element that does not parse",
       {kXmpHead + "<rdf:Description rdf:about=''" + ns +
        "><photoshop:City>Before</photoshop:City><exif:TIFF/EPStandardID><rdf:Seq><rdf:li>1</rdf:li>"
        "<rdf:li>0</rdf:li></rdf:Seq></exif:TIFF/EPStandardID>" +
        after_fault + "</rdf:Description>" + kXmpTail},
       {"XMP-exif:Tiff"},
       false,
       after_fault_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> segments = {fixtures::jpeg_exif_segment(small_block({}))};
    for (const std::string& packet : c.packets) segments.push_back(fixtures::jpeg_xmp_segment(packet));
    fixtures::ScratchDir dir;
    const std::string path = dir.write("old.jpg", jpeg_with(segments));
    const auto xmp_before = exiv2_xmp(path);
    EXPECT_EQ(xmp_before.output.find("Failed to decode") == std::string::npos, c.exiv2_decodes_before)
        << xmp_before.output;
    const nlohmann::json before = exiftool_tags(path);
    const nlohmann::json after = expect_write_keeps(
        path, {.old_warnings = !c.exiv2_decodes_before, .may_also_change = c.may_also_change});
    expect_exiv2_decodes(path, c.exiv2_after);
    expect_exiv2_xmp_kept(xmp_before.output, path, c.exiv2_may_change);
    if (before.contains("XMP-rdf:About")) {
      EXPECT_EQ(after.value("XMP-rdf:About", ""), before.value("XMP-rdf:About", ""));
    }
    // The reader takes the last packet; so does the carry-over, and what it
    // read stays the same.
    auto read = velunari::read_metadata(path);
    ASSERT_TRUE(read.ok());
    if (c.packets.size() == 2) {
      EXPECT_EQ(read->xmp["City"], "Second");
    }
  }
}

// A PNG whose old packet and Exif block are ImageMagick's raw profiles (hex
// in a tEXt or zTXt chunk, before or after the image data, the Exif block
// with or without "Exif" 00 00 in front): the write carries the packet's
// properties and rebuilds the block, in its byte order, as an eXIf chunk;
// the profiles' chunks go. exiv2 reads the new title, exiftool the marker and
// the resolution without a warning, and both every old tag and property, the
// thumbnail included.
TEST(WriteKeepsOracles, PngRawProfilesAreTheOldPacketAndExifBlock) {
  const std::string packet =
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
      " xmp:Rating='4'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old "
      "title</rdf:li></rdf:Alt></dc:title>"
      "<photoshop:City>Paris</photoshop:City></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  struct Case {
    const char* chunk_type;
    bool after_image_data;
    bool little;
    bool app1_prefix;
  };
  for (const Case& c : {Case{"tEXt", false, false, false}, Case{"zTXt", true, true, true},
                        Case{"zTXt", false, false, true}, Case{"tEXt", true, true, false}}) {
    SCOPED_TRACE(std::string(c.chunk_type) + (c.after_image_data ? " after" : " before") +
                 " the image data, " + (c.little ? "II" : "MM") + (c.app1_prefix ? ", with Exif 00 00" : ""));
    const Bytes block = canon_block(c.little);
    const Bytes profiles = fixtures::concat(
        {fixtures::png_raw_profile(c.chunk_type, "xmp", fixtures::ascii(packet)),
         fixtures::png_raw_profile(
             c.chunk_type, "exif",
             c.app1_prefix ? fixtures::concat({fixtures::ascii(std::string_view("Exif\0\0", 6)), block})
                           : block)});
    const Bytes raw(30 * (1 + 3 * 40), 0);
    const Bytes image_data = fixtures::png_chunk("IDAT", fixtures::zlib_compress(raw));
    const Bytes png =
        fixtures::png_file({fixtures::png_ihdr(40, 30), c.after_image_data ? image_data : profiles,
                            c.after_image_data ? profiles : image_data, fixtures::png_chunk("IEND", {})});
    fixtures::ScratchDir dir;
    const std::string path = dir.write("profiles.png", png);
    const nlohmann::json before = exiftool_tags(path);
    ASSERT_EQ(before.value("IFD0:Make", ""), "Canon");  // the fixture reads
    ASSERT_EQ(before.value("XMP-photoshop:City", ""), "Paris");
    // Our reader passes the profiles over, as it always has.
    auto read_before = velunari::read_metadata(path);
    ASSERT_TRUE(read_before.ok());
    EXPECT_FALSE(read_before->exif.contains("Make"));
    EXPECT_TRUE(read_before->xmp.empty());

    // Before the write exiftool finds text behind the image data, and exiv2
    // no Exif block in a profile without "Exif" 00 00.
    const nlohmann::json after =
        expect_write_keeps(path, {.old_warnings = c.after_image_data || !c.app1_prefix});
    expect_no_complaints(after, exiv2_lines(path));  // none left, whatever there was before
    EXPECT_EQ(after.value("IFD0:Make", ""), "Canon");
    EXPECT_EQ(after.value("XMP-xmp:Rating", 0), 4);
    const Bytes written = fixtures::read_file_bytes(path);
    EXPECT_EQ(test_images::png_layout(written), "IHDR iTXt:XML:com.adobe.xmp eXIf IDAT IEND");
    EXPECT_EQ(test_images::png_image_data(written), image_data);
    const auto exif_at =
        std::search(written.begin(), written.end(), std::begin("eXIf"), std::end("eXIf") - 1);
    ASSERT_NE(exif_at, written.end());
    EXPECT_EQ(std::string(exif_at + 4, exif_at + 6), c.little ? "II" : "MM");
    const auto exiv2 = exiv2_xmp(path);
    EXPECT_NE(exiv2.output.find(
                  "Xmp.dc.title                                 LangAlt     1  lang=\"x-default\" New title"),
              std::string::npos)
        << exiv2.output;
    EXPECT_NE(exiv2.output.find("Paris"), std::string::npos) << exiv2.output;
  }
}

// --- a file written again and again ----------------------------------------

// Every text of write `n` carries the token "Zq<n>x" (n in three digits), so
// that what is left of each write can be found in the file's bytes.
std::string write_token(int n) {
  char token[16];
  std::snprintf(token, sizeof token, "Zq%03dx", n);
  return token;
}

// The writes whose token stands anywhere in `bytes`.
std::set<int> tokens_in(const Bytes& bytes) {
  std::set<int> found;
  for (std::size_t at = 0; at + 6 <= bytes.size(); ++at) {
    if (bytes[at] != 'Z' || bytes[at + 1] != 'q' || bytes[at + 5] != 'x') continue;
    if (!std::isdigit(bytes[at + 2]) || !std::isdigit(bytes[at + 3]) || !std::isdigit(bytes[at + 4]))
      continue;
    found.insert((bytes[at + 2] - '0') * 100 + (bytes[at + 3] - '0') * 10 + (bytes[at + 4] - '0'));
  }
  return found;
}

// A generated result of realistic, varying size for write `n`: a title of
// 50-180 characters, 10-49 keywords, and a description that makes the
// marker 450-1,100 bytes long.
nlohmann::json generated_result(int n) {
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(n + 7);
  auto next = [&](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  auto filled = [&](std::string text, std::size_t size) {
    static const char* words[] = {"harbour", "boats", "morning", "light", "calm", "water", "pier"};
    while (text.size() < size) text += std::string(" ") + words[next(7)];
    text.resize(size);
    return text;
  };
  const std::string token = write_token(n);
  const std::string title = filled("Title " + token, 50 + next(131));
  nlohmann::json keywords = nlohmann::json::array();
  const std::uint32_t keyword_count = 10 + next(40);
  std::size_t keyword_bytes = 0;
  for (std::uint32_t i = 0; i < keyword_count; ++i) {
    keywords.push_back(token + static_cast<char>('a' + i % 26) + std::to_string(i));
    keyword_bytes += keywords.back().get<std::string>().size() + 3;
  }
  const std::size_t marker_size = 450 + next(651);
  const std::size_t fixed = 150 + title.size() + keyword_bytes;
  const std::size_t description_size = marker_size > fixed + 20 ? marker_size - fixed : 20;
  return {{"title_en", title},
          {"description_en", filled("Description " + token, description_size)},
          {"keywords_en", keywords}};
}

// The Exif block of a JPEG's (last) Exif segment or a PNG's eXIf chunk.
Bytes exif_block_of(const Bytes& file, bool png) {
  if (!png) {
    const auto payloads = exif_payloads(file);
    return payloads.empty() ? Bytes{} : Bytes(payloads.back().begin() + 6, payloads.back().end());
  }
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length =
        static_cast<std::size_t>(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (std::memcmp(file.data() + at + 4, "eXIf", 4) == 0)
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 12 + length;
  }
  return {};
}

// The maker note as the tools read it: exiftool's Canon group and exiv2's
// Canon keys.
std::map<std::string, std::string> maker_note_tags(const std::string& path) {
  std::map<std::string, std::string> tags;
  const nlohmann::json exiftool = exiftool_tags(path);
  for (const auto& [key, value] : exiftool.items()) {
    if (key.starts_with("Canon:")) tags[key] = value.dump();
  }
  for (const auto& [key, value] : exiv2_map(exiv2_lines(path))) {
    if (key.starts_with("Exif.Canon.")) tags[key] = value;
  }
  return tags;
}

// The marker the write-back makes of `result` (method 0).
std::string save_marker_text(const nlohmann::json& result) {
  return to_compact_text(build_user_comment_marker(0, take_write_back_values(result)));
}

std::string save_result(const std::string& path, const nlohmann::json& result) {
  const CommandReply reply =
      call_command("save_single_image", {{"method", 0}, {"filePath", path}, {"jsonData", result}});
  if (!reply.ok()) return *reply.error;
  return reply.value->dump();
}

std::string reset(const std::string& path) {
  const CommandReply reply = call_command("remove_metadata", {{"filePath", path}, {"json", ""}});
  return reply.ok() ? reply.value->dump() : *reply.error;
}

// Somewhat more than the largest marker that the generated results make.
constexpr std::size_t kOneMarker = 1200;

// A Canon-like JPEG (its maker note keeping the owner name in the padding of
// the camera's UserComment), one without a UserComment, a plain JPEG and a
// plain PNG, each written 200
// times with generated results and then reset: no write is refused, the
// Exif block stays within one marker of its size after the first write,
// after each write no text of an earlier one is left anywhere in the file,
// and after the reset no write's text is left in the Exif block and none but
// the last write's (whose title, description and keywords the reset keeps)
// in the file. The maker note reads the same in exiftool and exiv2, and the
// bytes it points at are unchanged.
TEST(WriteKeepsOracles, FileWrittenTwoHundredTimesAndReset) {
  fixtures::ScratchDir dir;
  const Bytes canon = canon_block(true, false, true);
  const std::string owner_in_padding = "Ann Example";
  const std::size_t owner_at =
      std::search(canon.begin(), canon.end(), owner_in_padding.begin(), owner_in_padding.end()) -
      canon.begin();
  struct File {
    std::string path;
    bool png;
    bool maker_note;
  };
  const std::vector<File> files = {
      {dir.write("canon.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30),
                                                           {fixtures::jpeg_exif_segment(canon)})),
       false, true},
      // No UserComment: the Exif IFD gains one on the first write.
      {dir.write("canon_without_comment.jpg",
                 fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30),
                                              {fixtures::jpeg_exif_segment(canon_block(false))})),
       false, false},
      {dir.write("plain.jpg", fixtures::real_jpeg(40, 30)), false, false},
      {dir.write("plain.png", fixtures::real_png(40, 30)), true, false},
  };
  constexpr int kWrites = 200;
  for (const File& file : files) {
    SCOPED_TRACE(file.path);
    const auto maker_note_before =
        file.maker_note ? maker_note_tags(file.path) : decltype(maker_note_tags("")){};
    if (file.maker_note) {
      ASSERT_EQ(maker_note_before.at("Canon:OwnerName"), "\"Ann Example\"");
    }
    std::size_t first_size = 0;
    std::vector<std::size_t> sizes;
    for (int n = 1; n <= kWrites; ++n) {
      ASSERT_EQ(save_result(file.path, generated_result(n)), R"({"writefile":"success"})") << "write " << n;
      const Bytes bytes = fixtures::read_file_bytes(file.path);
      const Bytes block = exif_block_of(bytes, file.png);
      if (n == 1) first_size = block.size();
      sizes.push_back(block.size());
      ASSERT_LE(block.size(), first_size + kOneMarker) << "write " << n;
      ASSERT_EQ(tokens_in(bytes), std::set<int>{n}) << "write " << n;
      if (file.maker_note) {
        ASSERT_EQ(
            std::string(block.begin() + static_cast<std::ptrdiff_t>(owner_at),
                        block.begin() + static_cast<std::ptrdiff_t>(owner_at + owner_in_padding.size())),
            owner_in_padding)
            << "write " << n;
      }
    }
    std::printf("[ exif size ] %s after writes 1, 10, 100, 200: %zu %zu %zu %zu\n", file.path.c_str(),
                sizes[0], sizes[9], sizes[99], sizes[199]);
    ASSERT_EQ(reset(file.path), "\"success\"");
    const Bytes bytes = fixtures::read_file_bytes(file.path);
    EXPECT_EQ(tokens_in(exif_block_of(bytes, file.png)), std::set<int>{});
    EXPECT_EQ(tokens_in(bytes), std::set<int>{kWrites});
    EXPECT_LE(exif_block_of(bytes, file.png).size(), first_size);

    const nlohmann::json tags = exiftool_tags(file.path);
    expect_no_complaints(tags, exiv2_lines(file.path));
    EXPECT_EQ(tags.value("XMP-dc:Title", "").substr(0, 12), "Title " + write_token(kWrites));
    EXPECT_EQ(tags.value("ExifIFD:UserComment", ""), reset_marker_text());
    if (file.maker_note) {
      EXPECT_EQ(maker_note_tags(file.path), maker_note_before);
    }
  }
}

// Files that earlier versions of the program filled, write after write,
// with markers behind the old bytes, up to near the segment's limit: the
// next write (here the reset) takes them all back, leaves none of their
// text, and keeps the maker note and what it points at.
TEST(WriteKeepsOracles, OldMarkersLeftBehindByEarlierWritesAreTakenBack) {
  for (bool maker_note : {true, false}) {
    SCOPED_TRACE(maker_note ? "maker note" : "plain");
    // Without a maker note: bytes that no entry the walk reads accounts for
    // (as an unread preview).
    const Bytes camera =
        maker_note ? canon_block(false, false, true)
                   : fixtures::tiff_block(false, {{271, 2, 4, fixtures::ascii(std::string_view("Cam\0", 4))}},
                                          fixtures::ascii("PREVIEW DATA"));
    auto parsed = velunari::parse_tiff_exif(camera);
    ASSERT_TRUE(parsed.ok());
    // What the old writes made: marker after marker appended, the Exif IFD
    // (copied behind them once) pointing at the last.
    Bytes block = camera;
    velunari::TextMap map = parsed->map;
    int n = 0;
    // Filled until the next marker would no longer fit the segment.
    while (true) {
      map["UserComment"] = save_marker_text(generated_result(++n));
      if (block.size() + map["UserComment"].size() + 32 > 65527) break;
      auto old = velunari::parse_tiff_exif(block);
      ASSERT_TRUE(old.ok());
      auto appended = velunari::rebuild_tiff_exif(block, *old, map);
      ASSERT_TRUE(appended.ok());
      block = std::move(*appended);
    }
    ASSERT_GT(tokens_in(block).size(), 30u);
    ASSERT_GT(block.size(), 64000u);
    fixtures::ScratchDir dir;
    const std::string path = dir.write(
        "old.jpg",
        fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)}));
    const auto maker_note_before = maker_note_tags(path);

    ASSERT_EQ(reset(path), "\"success\"");
    const Bytes after = exif_block_of(fixtures::read_file_bytes(path), false);
    EXPECT_EQ(tokens_in(fixtures::read_file_bytes(path)), std::set<int>{});
    EXPECT_LT(after.size(), camera.size() + kOneMarker);
    EXPECT_EQ(maker_note_tags(path), maker_note_before);
    expect_no_complaints(exiftool_tags(path), exiv2_lines(path));
    if (maker_note) {
      EXPECT_EQ(exiftool_tags(path).value("Canon:OwnerName", ""), "Ann Example");
    }
    // The file takes results again.
    EXPECT_EQ(save_result(path, generated_result(n)), R"({"writefile":"success"})");
    EXPECT_EQ(tokens_in(fixtures::read_file_bytes(path)), std::set<int>{n});
  }
}

// A segment that the camera padded with zeros up to the limit, about 10 KB
// of it tables, values and a thumbnail, no maker note: the zeros give way to
// the new values, so every write goes through, the segment keeps its size,
// and the thumbnail and the other values stay as they were.
TEST(WriteKeepsOracles, SegmentZeroPaddedToTheLimitTakesTheWrites) {
  BlockBuilder b(false);
  constexpr std::uint32_t kExif = 0x2000, kIfd1 = 0x2100, kThumbnail = 0x2200;
  const std::string copyright(8000, 'c');
  const Bytes thumbnail = fixtures::real_jpeg(64, 48);
  b.put(0, Bytes{'M', 'M'});
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8,
        {{271, 2, 6, text("Nokia"), {}},
         {272, 2, 4, text("N96"), {}},
         {274, 3, 1, {}, 1},
         {282, 5, 1, b.rational(72, 1), {}},
         {283, 5, 1, b.rational(72, 1), {}},
         {296, 3, 1, {}, 2},
         {33432, 2, static_cast<std::uint32_t>(copyright.size() + 1), text(copyright), {}},
         {34665, 4, 1, {}, kExif}},
        kIfd1);
  b.ifd(kExif,
        {{36864, 7, 4, {'0', '2', '2', '0'}, {}},
         {36867, 2, 20, text("2009:05:06 07:08:09"), {}},
         {40961, 3, 1, {}, 1}},
        0);
  b.ifd(kIfd1,
        {{259, 3, 1, {}, 6},
         {282, 5, 1, b.rational(72, 1), {}},
         {283, 5, 1, b.rational(72, 1), {}},
         {296, 3, 1, {}, 2},
         {513, 4, 1, {}, kThumbnail},
         {514, 4, 1, {}, static_cast<std::uint32_t>(thumbnail.size())}},
        0);
  b.put(kThumbnail, thumbnail);
  Bytes block = b.bytes();
  ASSERT_LT(block.size(), 12000u);
  block.resize(65533 - 8, 0);  // the segment's payload at the limit, behind "Exif" 00 00
  fixtures::ScratchDir dir;
  const std::string path = dir.write(
      "n96.jpg",
      fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)}));
  const nlohmann::json before = exiftool_tags(path);
  ASSERT_EQ(before.value("IFD0:Copyright", ""), copyright);
  const std::string thumbnail_before = exiftool_binary(path, "ThumbnailImage");
  ASSERT_EQ(thumbnail_before, std::string(thumbnail.begin(), thumbnail.end()));

  for (int n = 1; n <= 20; ++n) {
    ASSERT_EQ(save_result(path, generated_result(n)), R"({"writefile":"success"})") << "write " << n;
    const Bytes bytes = fixtures::read_file_bytes(path);
    EXPECT_EQ(exif_block_of(bytes, false).size(), block.size()) << "write " << n;
    EXPECT_EQ(tokens_in(bytes), std::set<int>{n}) << "write " << n;
  }
  const nlohmann::json after = exiftool_tags(path);
  expect_no_complaints(after, exiv2_lines(path));
  EXPECT_EQ(after.value("IFD0:Copyright", ""), copyright);
  EXPECT_EQ(after.value("ExifIFD:DateTimeOriginal", ""), "2009:05:06 07:08:09");
  EXPECT_EQ(after.value("IFD0:XResolution", 0.0), 350.0);
  EXPECT_EQ(exiftool_binary(path, "ThumbnailImage"), thumbnail_before);
  EXPECT_EQ(after.value("ExifIFD:UserComment", ""), save_marker_text(generated_result(20)));
}

// What a Nikon-style block holds besides the values the write sets: the
// maker note, its preview, GPS, Interoperability and IFD1 as exiftool and
// exiv2 read them, with the preview and the thumbnail themselves. exiftool
// gives their places as file offsets, which move with the segments in front
// of the Exif segment: their bytes are compared instead.
const std::set<std::string> kFileOffsets = {"PreviewIFD:PreviewImageStart", "IFD1:ThumbnailOffset"};

std::map<std::string, std::string> nikon_carried(const std::string& path) {
  std::map<std::string, std::string> carried;
  const nlohmann::json tags = exiftool_tags(path);
  for (const auto& [key, value] : tags.items()) {
    for (const char* group : {"Nikon:", "PreviewIFD:", "GPS:", "InteropIFD:", "IFD1:"}) {
      if (key.starts_with(group) && !kFileOffsets.contains(key)) carried[key] = value.dump();
    }
  }
  for (const auto& [key, value] : exiv2_map(exiv2_lines(path))) {
    for (const char* group : {"Exif.Nikon3.", "Exif.NikonPreview.", "Exif.GPSInfo.", "Exif.Iop.",
                              "Exif.Thumbnail.", "Exif.MakerNote."}) {
      if (key.starts_with(group)) carried[key] = value;
    }
  }
  carried["preview"] = exiftool_binary(path, "PreviewImage");
  carried["thumbnail"] = exiftool_binary(path, "ThumbnailImage");
  return carried;
}

// Nikon's bodies pad their Exif segment with zeros up to the limit, behind
// IFD0, the Exif IFD with a maker note whose offsets count from its own
// header, the GPS and Interoperability IFDs and IFD1 with the thumbnail. The
// zeros behind all of them give way to the new values: 200 writes and the
// reset go through, the block keeps its size, no earlier write's text stays,
// and the maker note, its preview, the thumbnail, GPS and Interoperability
// read as before in exiftool and exiv2.
TEST(WriteKeepsOracles, NikonSegmentPaddedToTheLimitTakesTwoHundredWritesAndTheReset) {
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    const Bytes block = fixtures::nikon_style_block({.little = little});
    const Bytes segment = fixtures::jpeg_exif_segment(block);
    ASSERT_EQ(segment.size(), 2u + 65535u);
    fixtures::ScratchDir dir;
    const std::string path =
        dir.write("nikon.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {segment}));
    const auto carried = nikon_carried(path);
    ASSERT_EQ(carried.at("Nikon:Quality"), "\"NORMAL \"");  // the fixture reads
    ASSERT_NE(carried.at("Exif.NikonPreview.JPEGInterchangeFormatLength").find("339"), std::string::npos);
    ASSERT_GT(carried.at("preview").size(), 300u);
    ASSERT_GT(carried.at("thumbnail").size(), 300u);

    expect_write_keeps(path, {.may_also_change = kFileOffsets});
    EXPECT_EQ(exif_block_of(fixtures::read_file_bytes(path), false).size(), block.size());
    for (int n = 1; n <= 200; ++n) {
      ASSERT_EQ(save_result(path, generated_result(n)), R"({"writefile":"success"})") << "write " << n;
      const Bytes bytes = fixtures::read_file_bytes(path);
      ASSERT_EQ(exif_block_of(bytes, false).size(), block.size()) << "write " << n;
      ASSERT_EQ(tokens_in(bytes), std::set<int>{n}) << "write " << n;
    }
    ASSERT_EQ(reset(path), "\"success\"");
    const Bytes bytes = fixtures::read_file_bytes(path);
    EXPECT_EQ(exif_block_of(bytes, false).size(), block.size());
    EXPECT_EQ(tokens_in(exif_block_of(bytes, false)), std::set<int>{});
    const nlohmann::json tags = exiftool_tags(path);
    expect_no_complaints(tags, exiv2_lines(path));
    EXPECT_EQ(tags.value("ExifIFD:UserComment", ""), reset_marker_text());
    EXPECT_EQ(tags.value("IFD0:XResolution", 0.0), 350.0);
    const auto after = nikon_carried(path);
    for (const auto& [key, value] : carried) {
      EXPECT_EQ(after.contains(key) ? after.at(key) : "(missing)", value) << key;
    }
    EXPECT_EQ(after.size(), carried.size());
  }
}

}  // namespace

namespace {

// A block cut short: Artist, DateTimeOriginal, the GPS IFD and IFD1 lie past
// its end. Appended values go behind the furthest of them, so after the write
// each reads as it did (nothing, or zeros), never a piece of the new values.
TEST(WriteKeepsOracles, OffsetsPastACutShortBlocksEndReadNoNewValues) {
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    BlockBuilder b(little);
    constexpr std::uint32_t kExif = 0x60, kEnd = 0x90;
    b.put(0, little ? Bytes{'I', 'I'} : Bytes{'M', 'M'});
    b.u16(2, 42);
    b.u32(4, 8);
    b.ifd(8,
          {{271, 2, 4, text("Cam"), {}},
           {315, 2, 24, {}, kEnd + 0x40},
           {34665, 4, 1, {}, kExif},
           {34853, 4, 1, {}, kEnd + 0x200}},
          kEnd + 0x300);
    b.ifd(kExif, {{36864, 7, 4, {'0', '2', '3', '0'}, {}}, {36867, 2, 20, {}, kEnd + 0x100}}, 0);
    Bytes block = b.bytes();
    ASSERT_LE(block.size(), kEnd);
    block.resize(kEnd, 0);
    fixtures::ScratchDir dir;
    const std::string path = dir.write(
        "cut.jpg",
        fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30), {fixtures::jpeg_exif_segment(block)}));
    auto read_before = velunari::read_metadata(path);
    ASSERT_TRUE(read_before.ok());
    const nlohmann::json before = exiftool_tags(path);
    const auto exiv2_before = exiv2_map(exiv2_lines(path));
    for (int n = 1; n <= 3; ++n)
      ASSERT_EQ(save_result(path, generated_result(n)), R"({"writefile":"success"})") << "write " << n;
    auto read_after = velunari::read_metadata(path);
    ASSERT_TRUE(read_after.ok());
    for (const char* name : {"Artist", "DateTimeOriginal", "Make", "ExifVersion"}) {
      EXPECT_EQ(
          velunari::find_text(read_after->exif, name) ? *velunari::find_text(read_after->exif, name) : "-",
          velunari::find_text(read_before->exif, name) ? *velunari::find_text(read_before->exif, name) : "-")
          << name;
    }
    const nlohmann::json after = exiftool_tags(path);
    for (const auto& [key, value] : after.items()) {
      if (key.starts_with("IFD0:") || key.starts_with("ExifIFD:") || key.starts_with("GPS:") ||
          key.starts_with("IFD1:")) {
        if (key == "ExifIFD:UserComment" || may_change(key)) continue;
        EXPECT_EQ(value, before.contains(key) ? before[key] : nlohmann::json("")) << key;
      }
    }
    for (const auto& [key, value] : exiv2_map(exiv2_lines(path))) {
      if (exiv2_may_change(key)) continue;
      EXPECT_EQ(value.find("Zq"), std::string::npos) << key << value;
      if (exiv2_before.contains(key)) {
        EXPECT_EQ(velunari::trim_white_space(value), velunari::trim_white_space(exiv2_before.at(key))) << key;
      }
    }
  }
}

}  // namespace

namespace {

// A write that changes no Exif value (the reset of a file that holds the
// reset's marker and the resolutions already) still takes back the earlier
// markers that older versions left behind the old bytes, in a JPEG and in a
// PNG.
TEST(WriteKeepsOracles, WriteThatChangesNoExifValueTakesEarlierMarkersBack) {
  // IFD0 of four entries (to 62), the rationals at 62 and 70; the unknown tag
  // keeps old values from being given up, so the markers pile up.
  const Bytes camera = fixtures::tiff_block(
      false,
      {{271, 2, 4, fixtures::ascii(std::string_view("Cam\0", 4))},
       {282, 5, 1, fixtures::be32(62)},
       {283, 5, 1, fixtures::be32(70)},
       {0xC000, 3, 1, fixtures::hex("00 07 00 00")}},
      fixtures::concat({fixtures::be32(350), fixtures::be32(1), fixtures::be32(350), fixtures::be32(1)}));
  auto parsed = velunari::parse_tiff_exif(camera);
  ASSERT_TRUE(parsed.ok());
  velunari::TextMap map = parsed->map;
  map["UserComment"] = reset_marker_text();
  const Bytes written = *velunari::rebuild_tiff_exif(camera, *parsed, map);
  // Earlier markers behind it, in the writer's form, that no entry refers to.
  Bytes block = written;
  for (int n = 1; n <= 4; ++n) {
    if (block.size() % 2 != 0) block.push_back(0);
    block = fixtures::concat({block, fixtures::ascii(std::string_view("ASCII\0\0\0", 8)),
                              fixtures::ascii(save_marker_text(generated_result(n))), Bytes(1, 0)});
  }
  ASSERT_EQ(tokens_in(block), (std::set<int>{1, 2, 3, 4}));
  fixtures::ScratchDir dir;
  for (const std::string& path :
       {dir.write("same.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30),
                                                           {fixtures::jpeg_exif_segment(block)})),
        dir.write("same.png", fixtures::real_png(40, 30, {fixtures::png_chunk("eXIf", block)}))}) {
    SCOPED_TRACE(path);
    const bool png = path.ends_with(".png");
    ASSERT_EQ(reset(path), "\"success\"");
    const Bytes bytes = fixtures::read_file_bytes(path);
    const Bytes after = exif_block_of(bytes, png);
    EXPECT_LE(after.size(), written.size() + 1);
    EXPECT_EQ(tokens_in(bytes), std::set<int>{});
    const nlohmann::json tags = exiftool_tags(path);
    expect_no_complaints(tags, exiv2_lines(path));
    EXPECT_EQ(tags.value("ExifIFD:UserComment", ""), reset_marker_text());
    EXPECT_EQ(tags.value("IFD0:Make", ""), "Cam");
  }
}

// Raw profiles in a PNG: beside an eXIf chunk a raw Exif profile is not the
// file's block and stays as it is; of two raw XMP packets the later one's
// properties win, as the reader's packet would.
TEST(WriteKeepsOracles, PngRawProfilesBesideOtherMetadata) {
  auto packet = [](const std::string& city) {
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''"
           " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' photoshop:City='" +
           city + "'/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  };
  const Bytes chunk_block =
      fixtures::tiff_block(false, {{271, 2, 4, fixtures::ascii(std::string_view("Chk\0", 4))}});
  const Bytes profile_block =
      fixtures::tiff_block(false, {{271, 2, 4, fixtures::ascii(std::string_view("Pro\0", 4))}});
  const Bytes raw(30 * (1 + 3 * 40), 0);
  const Bytes profile = fixtures::png_raw_profile("tEXt", "exif", profile_block);
  const Bytes profile_text(profile.begin() + 8, profile.end() - 4);
  const Bytes png = fixtures::png_file(
      {fixtures::png_ihdr(40, 30), fixtures::png_chunk("eXIf", chunk_block), profile,
       fixtures::png_raw_profile("tEXt", "xmp", fixtures::ascii(packet("Earlier"))),
       fixtures::png_raw_profile("tEXt", "xmp", fixtures::ascii(packet("Later"))),
       fixtures::png_chunk("IDAT", fixtures::zlib_compress(raw)), fixtures::png_chunk("IEND", {})});
  fixtures::ScratchDir dir;
  const std::string path = dir.write("profiles.png", png);
  ASSERT_EQ(save_result(path, generated_result(1)), R"({"writefile":"success"})");
  const Bytes written = fixtures::read_file_bytes(path);
  EXPECT_EQ(test_images::png_layout(written),
            "IHDR eXIf tEXt:Raw profile type exif iTXt:XML:com.adobe.xmp IDAT IEND");
  auto block = velunari::parse_tiff_exif(exif_block_of(written, true));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->map.at("Make"), "Chk");
  EXPECT_NE(std::search(written.begin(), written.end(), profile_text.begin(), profile_text.end()),
            written.end());
  EXPECT_EQ(exiftool_tags(path).value("XMP-photoshop:City", ""), "Later");
}

}  // namespace
