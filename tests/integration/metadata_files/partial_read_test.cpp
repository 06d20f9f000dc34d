// read_metadata reads a JPEG only as far as it needs; every answer must be
// the one a read of the whole file gives (read_jpeg_metadata over all the
// bytes), and a write over such a read must keep the scan data intact.
#include <gtest/gtest.h>

#include <map>

#include "test_images.h"
#include "velunari/exif.h"
#include "velunari/metadata_io.h"

namespace {

using namespace test_images;
using Map = std::map<std::string, std::string>;

Map sorted_entries(const velunari::TextMap& map) { return Map(map.begin(), map.end()); }

std::string describe(const velunari::MetaResult<velunari::ImageMetadata>& result) {
  if (!result.ok()) return "error " + result.error().describe();
  std::string text = "keywords:";
  for (const auto& word : result->keywords) text += " " + word;
  for (const auto& [name, map] : {std::pair{"exif", &result->exif}, std::pair{"iptc", &result->iptc},
                                  std::pair{"xmp", &result->xmp}}) {
    text += std::string("\n") + name + ":";
    for (const auto& [key, value] : sorted_entries(*map)) text += " " + key + "=" + value;
  }
  return text;
}

Bytes little_endian_exif(const Map& entries) {
  velunari::TextMap map;
  for (const auto& [k, v] : entries) map[k] = v;
  return velunari::build_tiff_exif(map, velunari::ExifByteOrder::Little).value();
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const std::string kPacket =
    "<x:xmpmeta><rdf:RDF><rdf:Description>"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Far title</rdf:li></rdf:Alt></dc:title>"
    "<dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag></dc:subject>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// An APP2 segment whose whole length (marker included) is `total` bytes.
Bytes filler_segment(std::size_t total) { return jpeg_segment(0xE2, Bytes(total - 4, 0x5A)); }

struct Case {
  std::string name;
  Bytes bytes;
};

std::vector<Case> cases() {
  const Bytes small = encode_jpeg(64, 48);
  const Bytes large = encode_jpeg(900, 700);  // scan data far beyond the first read
  const Bytes xmp = xmp_app1(kPacket);
  const Bytes exif = exif_app1(
      little_endian_exif({{"Make", "Cam"}, {"PixelXDimension", "4000"}, {"PixelYDimension", "3000"}}));
  std::vector<Case> out = {
      {"small.jpg", small},
      {"large.jpg", large},
      {"large_meta.jpg", insert_segments(large, {exif, xmp}, true)},
      {"exif_without_size.jpg",
       insert_segments(large, {exif_app1(little_endian_exif({{"Make", "Cam"}})), xmp})},
      // Fill bytes in front of markers.
      {"fill_bytes.jpg", concat({{0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, Bytes(large.begin() + 3, large.end())})},
      // No frame header before SOS: the frame-size pass runs to the scan and fails.
      {"no_sof.jpg", concat({{0xFF, 0xD8}, xmp, jpeg_scan(large)})},
      // A frame header only behind the scan data.
      {"sof_after_scan.jpg", concat({{0xFF, 0xD8}, xmp, jpeg_segment(0xDA, {0x00}), Bytes(100000, 0x11),
                                     jpeg_segment(0xC0, {8, 0, 16, 0, 32, 1, 1, 0x11, 0}), {0xFF, 0xD9}})},
      // Segments only: the file ends before any SOS.
      {"no_sos.jpg", concat({{0xFF, 0xD8}, filler_segment(40000), xmp})},
      // A segment that claims more bytes than the file has, far in.
      {"truncated_far.jpg", [&] {
         Bytes all = insert_segments(large, {filler_segment(30000), xmp, filler_segment(60000)});
         return Bytes(all.begin(), all.begin() + 2 + 30000 + xmp.size() + 1000);
       }()},
      {"bad_length_far.jpg", insert_segments(large, {filler_segment(20000), Bytes{0xFF, 0xE3, 0x00, 0x01}})},
  };
  // The XMP segment, the frame header and SOS straddling each step of the
  // reads (16 KiB, then 64 KiB, then 256 KiB): the XMP segment ends `end`
  // bytes after the step, behind filler segments; with the pixel size in the
  // Exif block in front (no frame-size pass) and without.
  for (bool sized : {true, false}) {
    for (long boundary : {16384L, 65536L, 262144L}) {
      for (long end : {-600L, -3L, -2L, -1L, 0L, 1L, 2L, 3L, static_cast<long>(xmp.size() / 2)}) {
        std::vector<Bytes> segments;
        if (sized) segments.push_back(exif);
        long left = boundary + end - 2 - static_cast<long>(xmp.size()) - (sized ? static_cast<long>(exif.size()) : 0);
        while (left > 0) {
          long piece = std::min(left, 60000L);
          if (left - piece > 0 && left - piece < 4) piece -= 4;
          segments.push_back(filler_segment(static_cast<std::size_t>(piece)));
          left -= piece;
        }
        segments.push_back(xmp);
        out.push_back({std::string(sized ? "sized_" : "step_") + std::to_string(boundary) + "_" +
                           std::to_string(end) + ".jpg",
                       insert_segments(large, segments)});
      }
    }
  }
  return out;
}

TEST(PartialJpegRead, EveryResultEqualsAWholeFileRead) {
  TempFolder folder;
  for (const auto& c : cases()) {
    write_file(folder / c.name, c.bytes);
    const auto partial = velunari::read_metadata((folder / c.name).string());
    const auto whole = velunari::read_jpeg_metadata(c.bytes);
    EXPECT_EQ(describe(partial), describe(whole)) << c.name;
  }
}

TEST(PartialJpegRead, WriteKeepsEverythingFromTheScanOn) {
  TempFolder folder;
  velunari::ImageMetadata record;
  record.keywords = {"new", "words"};
  record.exif["UserComment"] = "marker";
  for (const auto& c : cases()) {
    const auto before = velunari::read_jpeg_metadata(c.bytes);
    write_file(folder / c.name, c.bytes);
    const auto written = velunari::write_metadata((folder / c.name).string(), record);
    // A write fails exactly where the read fails, and leaves the file alone.
    ASSERT_EQ(written.ok(), before.ok()) << c.name;
    const Bytes after = read_file(folder / c.name);
    if (!written.ok()) {
      EXPECT_EQ(after, c.bytes) << c.name;
      continue;
    }
    EXPECT_EQ(jpeg_scan(after), jpeg_scan(c.bytes)) << c.name;
    const auto reread = velunari::read_jpeg_metadata(after);
    ASSERT_TRUE(reread.ok()) << c.name;
    EXPECT_EQ(reread->keywords, record.keywords) << c.name;
    EXPECT_EQ(describe(velunari::read_metadata((folder / c.name).string())), describe(reread)) << c.name;
  }
}

}  // namespace
