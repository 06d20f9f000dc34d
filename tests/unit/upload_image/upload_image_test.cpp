/*
 * Runs read_image_base64 on image files written for each case and checks the base64 JPEG, or the
 * error text, that comes back. The fixture gives a test its own directory, and prepare() turns the
 * base64 text back into a JPEG file that a marker parser, exiftool or ImageMagick can examine
 * independently. Expected sizes and quantisation tables are computed here from their rules, and
 * the scaled pixels are compared with ImageMagick's by PSNR. Failure tests compare against one
 * prefix and suffix that enclose the decoder's description. The last pair of tests runs this same
 * executable again as a child, to see that it exits cleanly while worker threads are still busy.
 */
#include "services/upload_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "runtime/executors.h"

namespace fs = std::filesystem;
using namespace upload_test;

namespace {

// Begins with the full stop because it follows the decoder's description directly; is_open_failure
// and the exact comparisons rely on this text ending the message.
constexpr const char* kCorrupted = ". The file may be corrupted or in an unsupported format.";

// A test writes its files only through path(), so names such as "photo.png" can be reused between
// tests without clashing.
class UploadImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("upload_image_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot fail a test that has passed.
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Prepares `source` and writes the decoded upload JPEG (via coreutils'
  // strict base64 decoder) next to it; returns its path.
  std::string prepare(const std::string& source) {
    // ASSERT macros need a function returning void, so failures here are recorded with EXPECT and
    // signalled by an empty path. Callers must assert that the path is not empty before they parse
    // the file.
    Result<UploadImage> result = read_image_base64(source);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    if (!result.ok()) return "";
    EXPECT_EQ(result->media_type, "image/jpeg");
    // base64 -d accepts line breaks, so decoding alone would not notice wrapped text; this check
    // does, as a newline is outside the alphabet.
    EXPECT_EQ(
        result->base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    EXPECT_EQ(result->base64.size() % 4, 0u);
    std::string text_path = source + ".b64";
    std::string jpeg_path = source + ".upload.jpg";
    write_file(text_path, result->base64);
    EXPECT_TRUE(run_command("base64 -d " + shell_quote(text_path) + " > " + shell_quote(jpeg_path)));
    return jpeg_path;
  }

  JpegStructure structure_of(const std::string& jpeg_path) {
    // A parse failure is recorded, and the caller then goes on with a default structure instead of
    // dereferencing an empty optional.
    std::optional<JpegStructure> s = parse_jpeg_structure(read_file(jpeg_path));
    EXPECT_TRUE(s.has_value());
    return s.value_or(JpegStructure{});
  }

  fs::path dir_;
};

// The fitting rule, written out again: box in single precision, then the
// final size in double precision.
std::pair<uint32_t, uint32_t> expected_upload_size(uint32_t w, uint32_t h) {
  // Converting a double outside the range of uint32_t is undefined in C++, so NaN and negative
  // values become 0 and large ones the maximum; the rest is truncated, not rounded.
  auto to_u32 = [](double v) -> uint32_t {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::trunc(v));
  };
  float rw = 384.0f / static_cast<float>(w), rh = 384.0f / static_cast<float>(h);
  // The smaller ratio makes both sides fit the 384 box. It may be above 1, so small images are
  // enlarged: 100 x 50 has ratios 3.84 and 7.68 and becomes 384 x 192.
  float ratio = std::isnan(rw) ? rh : std::fmin(rw, rh);
  uint32_t box_w = to_u32(static_cast<float>(w) * ratio);
  // The product has to be rounded to single precision before it is truncated. For 800 x 600 the
  // ratio 0.48f lies slightly below 0.48 and the exact product is about 287.99999; as a float it
  // becomes 288, while a double product would truncate to 287.
  uint32_t box_h = to_u32(ratio * static_cast<float>(h));
  if (box_w == w && box_h == h) return {w, h};
  // The truncated box can ask for a smaller scale than the first ratio. For 1000 x 3 the box is
  // 384 x 1, so r is the smaller of 0.384 and 1/3, and the result is 333 x 1 rather than 384 x 1.
  double r = std::fmin(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  // The lower bound of 1 matters for extreme shapes. For 7 x 3000 the box width 0.896 truncates to
  // 0, which makes r 0 and both rounded sides 0; the result is then 1 x 1.
  return {std::max<uint32_t>(1, to_u32(std::round(w * r))), std::max<uint32_t>(1, to_u32(std::round(h * r)))};
}

// A sawtooth that wraps at 256, the same on every run. It serves the tests that look at sizes,
// headers and errors rather than at pixel values.
uint32_t gradient(uint32_t x, uint32_t y, int c) { return (x * 7 + y * 3 + c * 50) & 0xFF; }

TEST_F(UploadImageTest, FitsEverySizeOfTheTable) {
  struct Row {
    uint32_t w, h, expected_w, expected_h;  // 0: computed by the rule only
  };
  const Row rows[] = {
      {100, 50, 384, 192},  {1920, 1080, 384, 216}, {1080, 1920, 216, 384}, {4000, 3000, 384, 288},
      {384, 256, 384, 256}, {1000, 3, 333, 1},      {7, 3000, 1, 1},        {37, 37, 0, 0},
      {385, 192, 0, 0},     {49, 1000, 0, 0},       {6016, 4016, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    auto expected = expected_upload_size(row.w, row.h);
    // Sizes given as literals check expected_upload_size itself first, so the rows that hold 0 can
    // then rely on it.
    if (row.expected_w != 0) {
      ASSERT_EQ(expected, std::make_pair(row.expected_w, row.expected_h));
    }
    std::string source = path("size_" + std::to_string(row.w) + "x" + std::to_string(row.h) + ".png");
    write_png(source, row.w, row.h, PNG_COLOR_TYPE_GRAY, 8, gradient);
    std::string upload = prepare(source);
    ASSERT_FALSE(upload.empty());
    JpegStructure s = structure_of(upload);
    EXPECT_EQ(std::make_pair(s.width, s.height), expected);
  }
}

// Annex K tables in natural order, and the zigzag order they are stored in.
constexpr uint16_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint16_t kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                       24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry k is the natural, row-by-row index of the k-th stored coefficient: kZigzag[2] is 8, the
// first entry of the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quality 75 in libjpeg's scaling is 200 - 2 * 75 = 50 percent, and adding 50 before the division
// rounds to nearest: 16 gives 850 / 100 = 8, and 99 gives 5000 / 100 = 50. A divisor of 0 is not
// valid in a JPEG table, hence the lower bound of 1. The result is in zigzag order, to match the
// parsed tables.
std::vector<uint16_t> quality_75(const uint16_t* natural) {
  std::vector<uint16_t> zigzag;
  for (int k = 0; k < 64; ++k) zigzag.push_back(std::max(1, (natural[kZigzag[k]] * 50 + 50) / 100));
  return zigzag;
}

TEST_F(UploadImageTest, ColourOutputIsBaselineJfif444AtQuality75WithTheStandardTables) {
  // A source with Exif and XMP: none of it may reach the upload image.
  std::string source = path("colour.jpg");
  write_jpeg(source, 800, 600, 3, gradient);
  // Asserted, because the checks for absent tags below would pass without proving anything if the
  // source had never received its metadata.
  ASSERT_TRUE(run_command("exiftool -q -overwrite_original -Artist=someone -XMP-dc:Title=title " +
                          shell_quote(source)));
  std::string upload = prepare(source);
  ASSERT_FALSE(upload.empty());

  JpegStructure s = structure_of(upload);
  EXPECT_EQ(s.sof_marker, 0xC0);
  // Equal 1 x 1 factors for all three components mean that the chroma planes keep full resolution,
  // which is 4:4:4.
  EXPECT_EQ(s.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  // Exif and XMP travel in APP1 segments (0xE1), so a list holding nothing but APP0 excludes both.
  EXPECT_EQ(s.app_markers, std::vector<int>{0xE0});
  EXPECT_TRUE(s.jfif);
  // Version 1.01 with unit 0 and densities 1 and 1 states only a square pixel aspect, not a
  // physical resolution.
  EXPECT_EQ(std::make_tuple(s.jfif_major, s.jfif_minor, s.density_unit, s.x_density, s.y_density),
            std::make_tuple(1, 1, 0, 1, 1));
  EXPECT_EQ(s.quant_tables[0], quality_75(kLuminance));
  EXPECT_EQ(s.quant_tables[1], quality_75(kChrominance));
  // Annex K Huffman code-length counts: DC luminance, DC chrominance, AC ...
  const std::vector<uint8_t> dc_luma = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  // Entry i counts the codes of length i + 1 bits, so both DC lists add up to 12 codes and both AC
  // lists to 162. Tables optimised for one image would normally have other counts, so equality
  // shows that the standard ones are in use.
  const std::vector<uint8_t> dc_chroma = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> ac_luma = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  const std::vector<uint8_t> ac_chroma = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
  EXPECT_EQ(s.huffman_bits[0], dc_luma);
  EXPECT_EQ(s.huffman_bits[1], dc_chroma);
  EXPECT_EQ(s.huffman_bits[2], ac_luma);
  EXPECT_EQ(s.huffman_bits[3], ac_chroma);

  // A second reader, independent of parse_jpeg_structure. The strings below are searched verbatim,
  // so their column padding must be exactly what exiftool prints with these options.
  std::optional<std::string> tags = run_command("exiftool -a -G1 -s " + shell_quote(upload));
  ASSERT_TRUE(tags);
  for (const char* expected :
       {"[JFIF]          JFIFVersion                     : 1.01",
        "[JFIF]          ResolutionUnit                  : None",
        "[JFIF]          XResolution                     : 1",
        "[JFIF]          YResolution                     : 1",
        "[File]          EncodingProcess                 : Baseline DCT, Huffman coding",
        "[File]          BitsPerSample                   : 8",
        "[File]          ColorComponents                 : 3",
        "[File]          YCbCrSubSampling                : YCbCr4:4:4 (1 1)",
        "[File]          ImageWidth                      : 384",
        "[File]          ImageHeight                     : 288"}) {
    EXPECT_NE(tags->find(expected), std::string::npos) << expected << "\nin\n" << *tags;
  }
  // "[XMP" is left unclosed so that it matches groups such as [XMP-dc], where the title was
  // written.
  for (const char* absent : {"[IFD0]", "[ExifIFD]", "[XMP", "Artist", "Title"}) {
    EXPECT_EQ(tags->find(absent), std::string::npos) << absent;
  }
}

// One source picture for the comparison with ImageMagick. The source size must match what make()
// writes, because the expected upload size is computed from it, and channels counts the components
// of the upload, not of the source: an RGBA source has 3.
struct PeerCase {
  std::string name;
  std::function<void(const std::string&)> make;
  std::string convert_options;  // applied by ImageMagick before the resize
  uint32_t source_width, source_height;
  int channels;
};

// A band-limited picture: smooth enough that JPEG at quality 75 keeps it
// well, detailed enough that a shifted or wrongly weighted filter shows.
uint32_t waves(uint32_t x, uint32_t y, int c, double period, uint32_t full_scale) {
  // The terms keep v between 0.05 and 0.95, clear of both ends of the range. The channel number
  // shifts the phase, so swapped channels do not compare equal, and the vertical period is 1.3
  // times the horizontal one, so swapped axes show too.
  double v =
      0.5 + 0.25 * std::sin(x * 2 * M_PI / period + c) + 0.2 * std::cos(y * 2 * M_PI / (period * 1.3) - c);
  return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * full_scale));
}

TEST_F(UploadImageTest, PixelsMatchImageMagicksLanczosResize) {
  const std::vector<PeerCase> cases = {
      {"rgb.png",
       [](const std::string& p) {
         write_png(p, 1200, 800, PNG_COLOR_TYPE_RGB, 8,
                   [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 40, 255); });
       },
       "", 1200, 800, 3},
      // Over a megapixel: resampled on the worker pool as well.
      {"large.jpg",
       [](const std::string& p) {
         write_jpeg(p, 1600, 1000, 3, [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 40, 255); });
       },
       "", 1600, 1000, 3},
      {"enlarged.jpg",
       [](const std::string& p) {
         write_jpeg(p, 100, 50, 3, [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 12, 255); });
       },
       "", 100, 50, 3},
      // Alpha dropped, not blended: transparent pixels keep their colour.
      {"rgba16.png",
       [](const std::string& p) {
         write_png(p, 900, 1500, PNG_COLOR_TYPE_RGB_ALPHA, 16, [](uint32_t x, uint32_t y, int c) {
           // Alpha alternates between transparent and opaque in squares of 50 pixels. Blending or
           // weighting by alpha would change the colour in or around the transparent squares and
           // lower the PSNR.
           return c == 3 ? ((x / 50 + y / 50) % 2 ? 0u : 65535u) : waves(x, y, c, 45, 65535);
         });
       },
       "-alpha off", 900, 1500, 3},
      {"grey16.png",
       [](const std::string& p) {
         write_png(p, 1000, 700, PNG_COLOR_TYPE_GRAY, 16,
                   [](uint32_t x, uint32_t y, int) { return waves(x, y, 0, 30, 65535); });
       },
       "", 1000, 700, 1},
      {"interlaced.png",
       [](const std::string& p) {
         write_png(
             p, 640, 480, PNG_COLOR_TYPE_RGB, 8,
             [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 32, 255); }, true);
       },
       "", 640, 480, 3},
      {"palette.png",
       [this](const std::string& p) {
         std::string rgb = path("palette_source.png");
         write_png(rgb, 800, 500, PNG_COLOR_TYPE_RGB, 8,
                   [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 40, 255); });
         // ImageMagick reduces the colours, and both sides then start from this palette file, so
         // the loss from having 200 colours does not count as a difference. A failed ASSERT leaves
         // only this lambda; the test itself then stops at the check on the upload path, as there
         // is no source to read.
         ASSERT_TRUE(run_command("convert " + shell_quote(rgb) + " -colors 200 PNG8:" + shell_quote(p)));
       },
       "", 800, 500, 3},
      // Already the size of its box: only alpha dropped and samples reduced.
      {"rgba16_unscaled.png",
       [](const std::string& p) {
         write_png(p, 384, 256, PNG_COLOR_TYPE_RGB_ALPHA, 16, [](uint32_t x, uint32_t y, int c) {
           // Every odd column is transparent. At 384 x 256 the ratio is 1 and no scaling takes
           // place, so this covers the path that only converts samples.
           return c == 3 ? (x % 2 ? 0u : 65535u) : waves(x, y, c, 30, 65535);
         });
       },
       "-alpha off", 384, 256, 3},
      {"grey.jpg",
       [](const std::string& p) {
         write_jpeg(p, 1600, 1200, 1, [](uint32_t x, uint32_t y, int) { return waves(x, y, 0, 50, 255); });
       },
       "", 1600, 1200, 1},
      {"cmyk.jpg",
       [this](const std::string& p) {
         std::string rgb = path("cmyk_source.png");
         write_png(rgb, 1000, 1000, PNG_COLOR_TYPE_RGB, 8,
                   [](uint32_t x, uint32_t y, int c) { return waves(x, y, c, 40, 255); });
         ASSERT_TRUE(
             run_command("convert " + shell_quote(rgb) + " -colorspace CMYK -quality 95 " + shell_quote(p)));
       },
       "-colorspace sRGB", 1000, 1000, 3},
  };
  for (const PeerCase& peer : cases) {
    SCOPED_TRACE(peer.name);
    std::string source = path(peer.name);
    peer.make(source);
    std::string upload = prepare(source);
    ASSERT_FALSE(upload.empty());
    JpegStructure s = structure_of(upload);
    EXPECT_EQ(s.sampling.size(), static_cast<size_t>(peer.channels));
    // PGM holds one sample per pixel and PPM three, so both pictures are brought to the same
    // layout before they are compared.
    const std::string format = peer.channels == 1 ? "pgm:-" : "ppm:-";
    std::optional<std::string> ours = run_command("convert " + shell_quote(upload) + " " + format);
    auto [width, height] = expected_upload_size(peer.source_width, peer.source_height);
    // The "!" makes ImageMagick use exactly this size; without it the size would be a bounding
    // box, and ImageMagick's own rounding of the aspect ratio could differ by a pixel.
    std::string size = std::to_string(width) + "x" + std::to_string(height) + "!";
    std::optional<std::string> theirs =
        run_command("convert " + shell_quote(source) + " " + peer.convert_options +
                    " -filter Lanczos -resize " + size + " -depth 8 " + format);
    ASSERT_TRUE(ours && theirs);
    std::optional<Pnm> a = parse_pnm(*ours), b = parse_pnm(*theirs);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::make_pair(a->width, a->height), std::make_pair(width, height));
    double quality = psnr(*a, *b);
    std::printf("%s: PSNR %.2f dB\n", peer.name.c_str(), quality);
    // With a peak of 255, 36 dB is a root mean square error of about 4 levels. Some difference is
    // expected, since our picture has been through JPEG at quality 75 and ImageMagick's has not.
    EXPECT_GT(quality, 36.0);
  }
}

}  // namespace

namespace {

std::string open_failure_prefix(const std::string& path) { return "Failed to open image '" + path + "': "; }

bool is_open_failure(const Result<UploadImage>& result, const std::string& path) {
  if (result.ok()) return false;
  const std::string& text = result.error();
  const std::string prefix = open_failure_prefix(path);
  const std::string suffix = kCorrupted;
  // The strict length test requires a description between prefix and suffix. It also comes first
  // because the subtraction in the second comparison would wrap around for a text shorter than the
  // suffix.
  return text.size() > prefix.size() + suffix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST_F(UploadImageTest, MissingAndEmptyFilesAreReportedBeforeDecoding) {
  std::string missing = path("missing.jpg");
  Result<UploadImage> result = read_image_base64(missing);
  ASSERT_FALSE(result.ok());
  // The whole text is compared, so the open failure's prefix and suffix must not be wrapped around
  // it.
  EXPECT_EQ(result.error(), "Image file not found: " + missing);

  // An empty file with an extension no decoder takes: still the empty text.
  for (std::string name : {"empty.jpg", "empty.bmp"}) {
    std::string empty = path(name);
    write_file(empty, "");
    result = read_image_base64(empty);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Image file is empty: " + empty);
  }
}

TEST_F(UploadImageTest, DecoderIsChosenByTheExtensionAlone) {
  std::string jpeg = path("photo.JPG");
  write_jpeg(jpeg, 64, 48, 3, gradient);
  EXPECT_TRUE(read_image_base64(jpeg).ok());
  std::string jpeg_long = path("photo.Jpeg");
  // The bytes stay the same through all these copies, so a different outcome can come only from
  // the name.
  fs::copy_file(jpeg, jpeg_long);
  EXPECT_TRUE(read_image_base64(jpeg_long).ok());

  // These names stand for a wrong decoder, no extension, an empty one, an unsupported one, and a
  // leading dot, which std::filesystem treats as part of the stem and not as the start of an
  // extension.
  for (std::string name : {"photo.png", "photo", "photo.", "photo.gif", ".jpg"}) {
    SCOPED_TRACE(name);
    std::string target = path(name);
    fs::copy_file(jpeg, target);
    Result<UploadImage> result = read_image_base64(target);
    EXPECT_TRUE(is_open_failure(result, target)) << (result.ok() ? "ok" : result.error());
  }
  // The decoder's own description is passed on.
  Result<UploadImage> result = read_image_base64(path("photo.png"));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("Not a PNG file"), std::string::npos) << result.error();
}

TEST_F(UploadImageTest, CorruptDataFailsWithTheOpenText) {
  std::string junk = path("junk.jpg");
  write_file(junk, "this is not a picture at all");
  EXPECT_TRUE(is_open_failure(read_image_base64(junk), junk));
  std::string truncated = path("truncated.png");
  write_png(truncated, 50, 50, PNG_COLOR_TYPE_RGB, 8, gradient);
  // 60 bytes keep the 8-byte signature, the 25-byte IHDR chunk and 27 bytes more, so the header is
  // valid and the failure comes from what follows it.
  fs::resize_file(truncated, 60);
  EXPECT_TRUE(is_open_failure(read_image_base64(truncated), truncated));
}

// Where each scan of a JPEG begins (its SOS marker): entropy-coded data never
// holds 0xFF 0xDA, since a 0xFF byte there is followed by 0x00 or a marker.
std::vector<size_t> scan_starts(const std::string& bytes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (static_cast<uint8_t>(bytes[i]) == 0xFF && static_cast<uint8_t>(bytes[i + 1]) == 0xDA)
      starts.push_back(i);
  }
  return starts;
}

// A photograph's worth of detail: noise, so that the scan data is large.
uint32_t noise(uint32_t x, uint32_t y, int c) {
  // The products wrap modulo 2^32, which is well defined for unsigned values. The shift binds
  // tighter than the mask, so the sample is bits 7 to 14 of the mixed value.
  return (x * 2654435761u ^ y * 40503u ^ c * 977u) >> 7 & 0xFF;
}

TEST_F(UploadImageTest, TruncatedJpegFailsWithTheOpenText) {
  const std::string baseline = path("baseline_source.jpg");
  write_jpeg(baseline, 4000, 3000, 3, noise);
  const std::string progressive = path("progressive_source.jpg");
  write_jpeg(progressive, 1200, 900, 3, noise, true);
  const std::string baseline_bytes = read_file(baseline);
  const std::string progressive_bytes = read_file(progressive);
  const std::vector<size_t> scans = scan_starts(progressive_bytes);
  // The last case below cuts at scans[2], which needs a third scan to exist; the bytes before it
  // hold the first two scans complete.
  ASSERT_GE(scans.size(), 3u);

  struct Case {
    std::string name;
    std::string bytes;
    std::string description;  // the decoder's text inside the open failure
  };
  const Case cases[] = {
      {"first_3k.jpg", baseline_bytes.substr(0, 3 * 1024),
       "Corrupt JPEG data: premature end of data segment"},
      {"half.jpg", baseline_bytes.substr(0, baseline_bytes.size() / 2),
       "Corrupt JPEG data: premature end of data segment"},
      {"progressive_half.jpg", progressive_bytes.substr(0, progressive_bytes.size() / 2), "premature end"},
      // Whole scans missing: no scan runs out of data, the file just ends.
      {"progressive_two_scans.jpg", progressive_bytes.substr(0, scans[2]), "Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = path(c.name);
    write_file(image, c.bytes);
    Result<UploadImage> result = read_image_base64(image);
    EXPECT_TRUE(is_open_failure(result, image)) << (result.ok() ? "prepared" : result.error());
    if (!result.ok()) {
      // The description is checked as well, so a file refused for some other reason does not count
      // as a detected truncation.
      EXPECT_NE(result.error().find(c.description), std::string::npos) << result.error();
    }
  }

  // A single-scan file that lacks only its end marker still has every pixel.
  const std::string no_end_marker = path("no_end_marker.jpg");
  // The end marker is the last two bytes, 0xFF 0xD9.
  write_file(no_end_marker, baseline_bytes.substr(0, baseline_bytes.size() - 2));
  Result<UploadImage> whole = read_image_base64(no_end_marker);
  EXPECT_TRUE(whole.ok()) << whole.error();
  // The uncut progressive file is accepted, so the progressive cases above fail because of the cut
  // and not because of the format.
  EXPECT_TRUE(read_image_base64(progressive).ok());
}

// A PNG that the metadata write-back would refuse is refused before it is
// sent, as a truncated JPEG is; one that only carries bytes after IEND, or
// ends right behind a complete chunk without IEND (which the write accepts),
// is sent.
TEST_F(UploadImageTest, PngWithoutImageDataOrEndIsRefused) {
  const std::string source = path("whole_source.png");
  write_png(source, 64, 48, PNG_COLOR_TYPE_RGB, 8, gradient);
  const std::string bytes = read_file(source);
  // An IEND chunk is 12 bytes: a length of 0, the type and the CRC. The type therefore sits at
  // offset 4, as the next line confirms.
  const std::string iend = bytes.substr(bytes.size() - 12);
  ASSERT_EQ(iend.substr(4, 4), "IEND");
  // The search finds the chunk type; the chunk itself begins 4 bytes earlier, at its length field.
  const size_t first_idat = bytes.find("IDAT") - 4;

  struct Case {
    std::string name;
    std::string bytes;
    std::string description;
  };
  // Cutting 2 bytes leaves the CRC of IEND incomplete. Cutting 20 removes the 12 bytes of IEND and
  // 8 from the end of the chunk before it, so its CRC is gone as well. The other two cases put
  // IEND in front of the image data, once with that data still following.
  const Case cases[] = {
      {"cut_iend.png", bytes.substr(0, bytes.size() - 2), "the PNG ends inside a chunk"},
      {"cut_idat.png", bytes.substr(0, bytes.size() - 20), "the PNG ends inside a chunk"},
      {"iend_first.png", bytes.substr(0, first_idat) + iend + bytes.substr(first_idat),
       "the PNG has no image data before its IEND chunk"},
      {"no_idat.png", bytes.substr(0, first_idat) + iend, "the PNG has no image data before its IEND chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = path(c.name);
    write_file(image, c.bytes);
    Result<UploadImage> result = read_image_base64(image);
    ASSERT_TRUE(is_open_failure(result, image)) << (result.ok() ? "prepared" : result.error());
    EXPECT_EQ(result.error(), open_failure_prefix(image) + c.description + kCorrupted);
  }
  const std::string trailing = path("trailing.png");
  write_file(trailing, bytes + "after the end");
  EXPECT_TRUE(read_image_base64(trailing).ok());
  const std::string no_iend = path("no_iend.png");
  // Drops exactly the IEND chunk, so the file ends on a chunk boundary, unlike the two cut files
  // above.
  write_file(no_iend, bytes.substr(0, bytes.size() - 12));
  Result<UploadImage> open_end = read_image_base64(no_iend);
  EXPECT_TRUE(open_end.ok()) << open_end.error();
}

TEST_F(UploadImageTest, ImagesOverThePixelBufferLimitAreRefused) {
  // 16384 x 16384 RGBA at 8 bits: 1 GiB of pixels; a grey PNG of the same
  // size (256 MiB) would be within the limit.
  std::string rgba = path("huge.png");
  write_png_header_only(rgba, 16384, 16384, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  Result<UploadImage> result = read_image_base64(rgba);
  EXPECT_TRUE(is_open_failure(result, rgba));
  // A file with no pixel data would fail to decode in any case, so the word "limit" is what shows
  // that the size was the reason.
  EXPECT_NE(result.error().find("limit"), std::string::npos) << result.error();

  // A colour JPEG counts 3 bytes per pixel: 16384 x 10923 x 3 is just over.
  std::string jpeg = path("huge.jpg");
  write_jpeg(jpeg, 16, 16, 3, gradient);
  // Changing the size in the header avoids writing a huge picture. 16384 * 10923 * 3 is
  // 536,887,296 bytes, 16,384 more than 512 MiB.
  patch_jpeg_size(jpeg, 16384, 10923);
  result = read_image_base64(jpeg);
  EXPECT_TRUE(is_open_failure(result, jpeg));
  EXPECT_NE(result.error().find("limit"), std::string::npos) << result.error();
}

TEST_F(UploadImageTest, UnreadableFileGivesTheOsTextInTheOpenFailure) {
  std::string image = path("locked.jpg");
  write_jpeg(image, 16, 16, 3, gradient);
  fs::permissions(image, fs::perms::owner_write);  // everything but reading
  // The other user must be able to pass through the directory; otherwise the failure would come
  // from the directory and not from the file's own permissions.
  fs::permissions(dir_, fs::perms::all);
  // Root can read a file whatever its permission bits say, so the read has to happen under an
  // ordinary user for the failure to occur.
  std::optional<std::string> outcome = run_unprivileged([&] {
    Result<UploadImage> result = read_image_base64(image);
    return result.ok() ? std::string("ok") : result.error();
  });
  if (!outcome) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
  EXPECT_EQ(*outcome, open_failure_prefix(image) + "Permission denied (os error 13)" + kCorrupted);
}

TEST_F(UploadImageTest, OrientationTagIsNotApplied) {
  std::string image = path("rotated.jpg");
  write_jpeg(image, 400, 200, 3, gradient);
  // The "#" makes exiftool take 6 as the raw tag value, which stands for a quarter turn. If it
  // were applied, the upload would be 192 x 384 instead of 384 x 192.
  ASSERT_TRUE(run_command("exiftool -q -overwrite_original -Orientation#=6 " + shell_quote(image)));
  std::string upload = prepare(image);
  ASSERT_FALSE(upload.empty());
  JpegStructure s = structure_of(upload);
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(384u, 192u));
}

// A process that exits right after failed multi-threaded preparations: the
// worker pool's threads, never joined, must find nothing destroyed that
// they still reach.
constexpr const char* kFixtureVariable = "UPLOAD_EXIT_TEST_JPEG";

// Run only by the test below, in processes of their own: preparations of a
// truncated JPEG as commands on the worker pool; the process exits as soon
// as the first has answered, the others still under way, as the program
// does when its window closes.
TEST(UploadExitTest, DISABLED_FailedPreparationsThenExit) {
  const char* path = std::getenv(kFixtureVariable);
  ASSERT_NE(path, nullptr);
  struct Answer {
    std::promise<std::string> error;
    // A promise accepts one value and throws on a second, so the exchange lets only the first
    // command to finish set it.
    std::atomic<bool> given{false};
  };
  // Shared with the commands, which outlive this test.
  auto answer = std::make_shared<Answer>();
  for (int command = 0; command < 4; ++command) {
    // The pointer and the path are captured by value: a command may still be running after this
    // function has returned and its locals are gone.
    asio::post(worker_pool(), [answer, file = std::string(path)] {
      Result<UploadImage> result = read_image_base64(file);
      if (!answer->given.exchange(true)) answer->error.set_value(result.ok() ? "" : result.error());
    });
  }
  // Waits for one answer out of four. Returning from here lets the process exit while the other
  // commands may still be decoding.
  const std::string error = answer->error.get_future().get();
  EXPECT_NE(error.find("premature end of data segment"), std::string::npos) << error;
}

// The whole output of `command` with its standard error, and its status.
std::pair<int, std::string> run_with_output(const std::string& command) {
  std::string output;
  // Standard error is merged in because sanitizers write their reports there.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // A status of -1 does not satisfy WIFEXITED on Linux, so a pipe that could not be opened counts
  // as a failed run.
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  // Reads until the child closes its output. This has to come before pclose, which waits for the
  // child: a child blocked on a full pipe would not end normally.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  return {::pclose(pipe), output};
}

TEST(UploadExitTest, AProcessExitingRightAfterFailedPreparationsExitsCleanly) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() /
                       ("upload_exit_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
  fs::create_directories(dir);
  const std::string whole = (dir / "whole.jpg").string();
  const std::string truncated = (dir / "truncated.jpg").string();
  // Over a million pixels, so that the preparation runs on the worker pool.
  write_jpeg(whole, 2400, 1600, 3,
             [](uint32_t x, uint32_t y, int c) { return (x * 7 + y * 13 + c * 101) * 2654435761u >> 24; });
  const std::string bytes = read_file(whole);
  write_file(truncated, bytes.substr(0, bytes.size() / 2));

  // The child runs its one test whatever shard of the suite this process is.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " +
                              std::string(kFixtureVariable) + "=" + shell_quote(truncated) + " " +
                              shell_quote(fs::read_symlink("/proc/self/exe").string()) +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=UploadExitTest.DISABLED_FailedPreparationsThenExit";
  // Commands still under way meet the exit at a different point each time.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const auto [status, output] = run_with_output(command);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter that matches nothing also exits with status 0, so the output must show that the one
    // test really ran.
    ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // A sanitizer may print a report without changing the exit status, so the output is searched
    // for one separately.
    ASSERT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
