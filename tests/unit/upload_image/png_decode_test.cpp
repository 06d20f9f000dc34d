// The PNG decoder's rows and pixel limit on files written here with libpng,
// and the CMYK conversion against the rule written out again.
#include "imaging/png_decode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "fixtures.h"
#include "imaging/cmyk_to_rgb.h"

namespace fs = std::filesystem;
using namespace upload_test;

namespace {

// Keeps every 8-bit row it is given.
class PngRows : public DecodedRowSink {
 public:
  void begin(const DecodedLayout& layout) override {
    layout_ = layout;
    began_ = true;
  }
  void row(const uint8_t* samples) override {
    samples_.insert(samples_.end(), samples,
                    samples + static_cast<size_t>(layout_.width) * layout_.pixel_stride);
  }
  void row(const uint16_t*) override { ADD_FAILURE() << "16-bit row"; }
  const DecodedLayout& layout() const { return layout_; }
  const std::vector<uint8_t>& samples() const { return samples_; }
  bool began() const { return began_; }

 private:
  DecodedLayout layout_;
  bool began_ = false;
  std::vector<uint8_t> samples_;
};

// Writes an 8-bit (or, for grey, lower) PNG with one sample per byte given
// by `sample`, and with `transparent` as its tRNS chunk when not empty (the
// grey or red, green and blue samples; for a palette, the alpha entries).
void write_png_file(const std::string& path, uint32_t width, uint32_t height, int color_type, int bit_depth,
                    const std::function<uint8_t(uint32_t x, uint32_t y, int c)>& sample,
                    const std::vector<uint16_t>& transparent = {}) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), 7};
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 256);
  std::vector<png_byte> alphas;
  png_color_16 colour{};
  if (color_type == PNG_COLOR_TYPE_PALETTE && !transparent.empty()) {
    for (uint16_t a : transparent) alphas.push_back(static_cast<png_byte>(a));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  } else if (color_type == PNG_COLOR_TYPE_GRAY && !transparent.empty()) {
    colour.gray = transparent[0];
    png_set_tRNS(png, info, nullptr, 0, &colour);
  } else if (!transparent.empty()) {
    colour.red = transparent[0];
    colour.green = transparent[1];
    colour.blue = transparent[2];
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  if (bit_depth < 8) png_set_packing(png);  // one sample per byte in, packed bits out
  const int channels = png_get_channels(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) row[static_cast<size_t>(x) * channels + c] = sample(x, y, c);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

class PngDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("png_decode_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

constexpr uint64_t kNoPixelLimit = uint64_t{1} << 40;

// Grey of 1, 2 and 4 bits comes out as 8-bit grey, each level scaled to
// the full range (level * 255 / (2^bits - 1)), across rows whose bits do
// not fill their last byte.
TEST_F(PngDecodeTest, LowBitGreyComesOutAsEightBitLevels) {
  for (const int bits : {1, 2, 4}) {
    SCOPED_TRACE(bits);
    const uint32_t width = 13, height = 5;
    const uint32_t levels = (1u << bits) - 1;
    const auto level = [&](uint32_t x, uint32_t y) { return (x * 3 + y) % (levels + 1); };
    const std::string file = path("grey" + std::to_string(bits) + ".png");
    write_png_file(file, width, height, PNG_COLOR_TYPE_GRAY, bits,
                   [&](uint32_t x, uint32_t y, int) { return static_cast<uint8_t>(level(x, y)); });
    PngRows rows;
    Result<void> decoded = decode_png_file(file, kNoPixelLimit, rows);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(rows.layout().channels, 1);
    EXPECT_EQ(rows.layout().pixel_stride, 1);
    EXPECT_EQ(rows.layout().bits, 8);
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x)
        expected.push_back(static_cast<uint8_t>(level(x, y) * 255 / levels));
    }
    EXPECT_EQ(rows.samples(), expected);
  }
}

// A transparency chunk counts as the alpha channel it stands for: the
// limit is the decoded pixels with that channel, to the byte, before any
// row is asked for.
TEST_F(PngDecodeTest, ATransparencyChunkCountsAsAnAlphaChannelInThePixelLimit) {
  const uint32_t width = 40, height = 30;
  const auto sample = [](uint32_t x, uint32_t y, int c) {
    return static_cast<uint8_t>(x * 5 + y * 3 + c * 40);
  };
  const struct {
    const char* name;
    int color_type;
    std::vector<uint16_t> transparent;
    uint64_t channels;  // counted by the limit
  } cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, {17}, 2},
      {"rgb", PNG_COLOR_TYPE_RGB, {5, 6, 7}, 4},
      {"palette", PNG_COLOR_TYPE_PALETTE, {0, 128, 255}, 4},
      {"grey without tRNS", PNG_COLOR_TYPE_GRAY, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".png");
    write_png_file(file, width, height, c.color_type, 8, sample, c.transparent);
    const uint64_t needed = uint64_t{width} * height * c.channels;
    PngRows refused;
    Result<void> over = decode_png_file(file, needed - 1, refused);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), pixel_limit_exceeded(needed, needed - 1));
    EXPECT_FALSE(refused.began());
    PngRows rows;
    Result<void> within = decode_png_file(file, needed, rows);
    ASSERT_TRUE(within.ok()) << within.error();
    EXPECT_EQ(rows.samples().size(), uint64_t{width} * height * rows.layout().pixel_stride);
  }
}

// Without a colour profile each channel is (255 - ink)(255 - black) / 255,
// rounded to the nearest level; an Adobe file stores the inks inverted.
TEST(CmykToRgb, EveryInkAndBlackPairIsRoundedToTheNearestLevel) {
  std::vector<uint8_t> cmyk;
  for (unsigned ink = 0; ink < 256; ++ink) {
    for (unsigned black = 0; black < 256; ++black) {
      cmyk.insert(cmyk.end(), {static_cast<uint8_t>(ink), static_cast<uint8_t>(255 - ink),
                               static_cast<uint8_t>(ink ^ 0x5A), static_cast<uint8_t>(black)});
    }
  }
  const uint32_t pixels = static_cast<uint32_t>(cmyk.size() / 4);
  for (const bool inverted : {false, true}) {
    SCOPED_TRACE(inverted);
    std::vector<uint8_t> rgb(size_t{pixels} * 3);
    cmyk_to_rgb(cmyk.data(), rgb.data(), pixels, inverted);
    size_t wrong = 0;
    for (uint32_t p = 0; p < pixels && wrong < 5; ++p) {
      const auto plain = [&](int c) {
        const double stored = cmyk[p * 4 + c];
        return inverted ? 255.0 - stored : stored;
      };
      for (int c = 0; c < 3; ++c) {
        const long expected = std::lround((255.0 - plain(c)) * (255.0 - plain(3)) / 255.0);
        if (rgb[p * 3 + c] != expected) {
          ++wrong;
          ADD_FAILURE() << "pixel " << p << " channel " << c << ": " << int{rgb[p * 3 + c]} << " for "
                        << expected;
        }
      }
    }
  }
}

}  // namespace
