// Our entropy decoder against libjpeg's own, MCU by MCU over the same scan:
// every MCU it decodes must hold libjpeg's coefficients, on well-formed
// streams it must decode them all, and on damaged ones it may stop anywhere
// but never differ.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_scan_comparison.h"

using namespace upload_test;
using jpeg_scan_comparison::Comparison;

namespace {

// Encodes JPEGs in memory, runs our scan decoder and libjpeg's over the same bytes, and checks the
// tallies that come back: MCUs in the scan, MCUs ours decoded, and the first mismatch, -1 for
// none. Both comparing tests go through this helper, which fails the test if no comparison took
// place yet still returns the result. The well-formed test demands a full decode; the damage test
// edits only bytes after the scan header, so libjpeg can still start the scan. A separate test
// drives libjpeg directly to see which coding modes our decoder accepts.
Comparison compare(const std::string& bytes) {
  const Comparison result =
      jpeg_scan_comparison::compare(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(result.compared);
  return result;
}

// No size here is a multiple of its MCU, so the right and bottom edges hold partly filled ones:
// 701x517 at 2x2 sampling has 16x16 MCUs, giving 44 x 33 = 1452.
const JpegLayout kLayouts[] = {
    {"420", 701, 517, JCS_RGB, 2, 2, 0},
    {"422", 397, 301, JCS_RGB, 2, 1, 0},
    {"444", 301, 219, JCS_RGB, 1, 1, 0},
    {"grey", 401, 377, JCS_GRAYSCALE, 1, 1, 0},
    {"cmyk", 213, 111, JCS_CMYK, 1, 1, 0},
    {"420_restart_every_row", 701, 517, JCS_RGB, 2, 2, 1},
    // Every coefficient large, and tables made for the image: codes longer
    // than one look-up, values whose bits don't fit it.
    {"420_q100", 701, 517, JCS_RGB, 2, 2, 0, 100},
    {"444_q100_optimised_restarts", 301, 219, JCS_RGB, 1, 1, 3, 100, true},
    {"grey_q40_optimised", 401, 377, JCS_GRAYSCALE, 1, 1, 0, 40, true},
};

TEST(JpegScanDecoderTest, DecodesWellFormedScansAsLibjpegDoes) {
  for (const JpegLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const Comparison result = compare(encode_jpeg_layout(layout));
    // Without this, a scan of no MCUs would pass the equality below as 0 == 0.
    EXPECT_GT(result.mcus, 0);
    EXPECT_EQ(result.mismatch, -1);
    EXPECT_EQ(result.decoded, result.mcus);
  }
}

TEST(JpegScanDecoderTest, TakesOnlySequentialHuffmanCodedScans) {
  const std::pair<JpegLayout, bool> cases[] = {
      {{"baseline", 64, 48, JCS_RGB, 2, 2, 0}, true},
      {{"arithmetic", 64, 48, JCS_RGB, 2, 2, 0, 90, false, true}, false},
      {{"progressive", 64, 48, JCS_RGB, 2, 2, 0, 90, false, false, true}, false},
  };
  for (const auto& [layout, taken] : cases) {
    SCOPED_TRACE(layout.name);
    const std::string bytes = encode_jpeg_layout(layout);
    jpeg_decompress_struct info{};
    jpeg_scan_comparison::ErrorExit error{};
    // jpeg_std_error fills in every handler, so the two overrides must come after it. libjpeg's
    // default error_exit would end the whole test process.
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpeg_scan_comparison::jump_out;
    error.base.emit_message = jpeg_scan_comparison::ignore_message;
    jpeg_create_decompress(&info);
    if (setjmp(error.jump)) {
      ADD_FAILURE() << "libjpeg failed on the layout";
    } else {
      jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      jpeg_read_header(&info, TRUE);
      // jpeg_read_header resets the decompression parameters to defaults, so this has to be set
      // after it and before jpeg_start_decompress.
      info.raw_data_out = TRUE;
      jpeg_start_decompress(&info);
      EXPECT_EQ(JpegScanDecoder::takes(info), taken);
    }
    // Reached after a libjpeg error too, so the decompressor is released on both paths.
    jpeg_destroy_decompress(&info);
  }
}

// Where the scan's data starts and ends (the SOS segment's end, the EOI).
std::pair<size_t, size_t> scan_span(const std::string& bytes) {
  const size_t sos = bytes.find("\xFF\xDA");
  // The big-endian segment length counts its own two bytes but not the marker: a length of 00 0C
  // puts the data 14 bytes after the marker's start. The casts keep bytes above 0x7F from turning
  // negative where char is signed.
  const size_t start =
      sos + 2 + (static_cast<uint8_t>(bytes[sos + 2]) << 8 | static_cast<uint8_t>(bytes[sos + 3]));
  return {start, bytes.rfind("\xFF\xD9")};
}

TEST(JpegScanDecoderTest, DamagedScansDecodeAsLibjpegsUpToWhereOursStops) {
  struct Damage {
    std::string name;
    std::string bytes;
    bool ours_stops;  // ours must refuse somewhere (libjpeg warns or mends)
  };
  std::vector<Damage> damages;
  const JpegLayout bases[] = {{"420", 701, 517, JCS_RGB, 2, 2, 0},
                              {"420 with restarts", 701, 517, JCS_RGB, 2, 2, 2},
                              {"444 q100 optimised", 301, 219, JCS_RGB, 1, 1, 0, 100, true}};
  for (const JpegLayout& layout : bases) {
    const bool restarts = layout.restart_rows != 0;
    const std::string base = encode_jpeg_layout(layout);
    const auto [start, end] = scan_span(base);
    const std::string tag = std::string(" (") + layout.name + ")";
    damages.push_back({"cut" + tag, base.substr(0, start + (end - start) / 3), true});
    damages.push_back(
        {"marker planted" + tag,
         base.substr(0, start + (end - start) / 2) + "\xFF\xD9" + base.substr(start + (end - start) / 2),
         true});
    // A fill byte before a stuffed zero, which libjpeg does not read as
    // the data byte 0xFF.
    const size_t stuffed = base.find(std::string("\xFF\x00", 2), start);
    damages.push_back({"fill byte before a stuffed zero" + tag,
                       base.substr(0, stuffed) + "\xFF" + base.substr(stuffed), true});
    // Seeded from the file's size, so the same encoding gets the same flips on every run.
    std::mt19937 random(static_cast<unsigned>(base.size()));
    for (int i = 0; i < 16; ++i) {
      std::string flipped = base;
      const size_t at = start + random() % (end - start);
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (random() % 8)));
      // A flipped bit may still leave valid codes, so stopping is not required here, only
      // agreement up to that point.
      damages.push_back({"bit flipped at " + std::to_string(at) + tag, flipped, false});
    }
    if (restarts) {
      // RST1, the second marker in the 0 to 7 cycle; RST5 takes its place below.
      const size_t rst = base.find("\xFF\xD1", start);
      std::string renumbered = base;
      renumbered[rst + 1] = '\xD5';
      damages.push_back({"restart marker out of turn", renumbered, true});
      damages.push_back(
          {"bytes before a restart marker", base.substr(0, rst) + "\x12\x34" + base.substr(rst), true});
      damages.push_back(
          {"fill bytes before a restart marker", base.substr(0, rst) + "\xFF\xFF" + base.substr(rst), false});
    }
  }
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const Comparison result = compare(damage.bytes);
    EXPECT_EQ(result.mismatch, -1);
    EXPECT_FALSE(result.dirty);
    if (damage.ours_stops) {
      EXPECT_LT(result.decoded, result.mcus);
    }
    // Selected by the start of the name, so renaming that case would silently drop this check.
    // Fill bytes before a marker are legal JPEG, hence the full decode.
    if (damage.name.starts_with("fill bytes before a restart")) {
      EXPECT_EQ(result.decoded, result.mcus);
    }
  }
}

}  // namespace
