#include "imaging/lanczos_resample.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "fixtures.h"

namespace fs = std::filesystem;
using namespace upload_test;

namespace {

// Content up to close below the output's Nyquist frequency, where Lanczos3
// differs clearly from a softer filter (a triangle filter scores under 30 dB
// here, a one-pixel shift under 15 dB); ImageMagick rounds its intermediate to
// 16 bits, so the two agree to about one level, not exactly.
double detail(uint32_t x, uint32_t y, int c) {
  switch (c) {
    case 0:
      return 0.5 + 0.25 * std::sin(x * 2 * M_PI / 11) + 0.2 * std::cos(y * 2 * M_PI / 14);
    case 1:
      return 0.5 + 0.25 * std::sin(x * 2 * M_PI / 40 + 1) + 0.2 * std::cos(y * 2 * M_PI / 9 - 1);
    default:
      return 0.5 + 0.25 * std::sin((x + y) * 2 * M_PI / 25 + 2);
  }
}

struct ResampleCase {
  uint32_t in_w, in_h, out_w, out_h;
  int channels;      // 1 or 3
  int pixel_stride;  // samples per pixel in our rows (4: a padding or alpha sample)
  int bits;          // 8 or 16
};

TEST(LanczosResampleTest, MatchesImageMagicksLanczosFilter) {
  std::random_device random;
  fs::path dir =
      fs::temp_directory_path() / ("lanczos_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
  fs::create_directories(dir);
  const ResampleCase cases[] = {
      {1200, 800, 384, 256, 3, 3, 8},  {1200, 800, 384, 256, 3, 4, 8},  {100, 50, 384, 192, 3, 3, 8},
      {1000, 700, 383, 268, 1, 1, 16}, {700, 1000, 269, 384, 3, 4, 16}, {1000, 3, 333, 1, 1, 2, 8},
      {7, 3000, 1, 1, 3, 3, 8},
  };
  for (const ResampleCase& t : cases) {
    std::string name = std::to_string(t.in_w) + "x" + std::to_string(t.in_h) + "_" +
                       std::to_string(t.channels) + "_" + std::to_string(t.pixel_stride) + "_" +
                       std::to_string(t.bits);
    SCOPED_TRACE(name);
    const uint32_t full = t.bits == 16 ? 65535 : 255;
    auto sample = [&](uint32_t x, uint32_t y, int c) -> uint32_t {
      if (c >= t.channels) return 12345 % (full + 1);  // alpha or padding: must be ignored
      return static_cast<uint32_t>(std::lround(std::clamp(detail(x, y, c), 0.0, 1.0) * full));
    };
    std::string source = (dir / (name + ".png")).string();
    write_png(source, t.in_w, t.in_h, t.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, t.bits,
              sample);

    LanczosResampler resampler(t.in_w, t.in_h, t.out_w, t.out_h, t.channels, t.pixel_stride, full);
    std::vector<uint8_t> row8(static_cast<size_t>(t.in_w) * t.pixel_stride);
    std::vector<uint16_t> row16(row8.size());
    for (uint32_t y = 0; y < t.in_h; ++y) {
      for (uint32_t x = 0; x < t.in_w; ++x) {
        for (int c = 0; c < t.pixel_stride; ++c) {
          row8[x * t.pixel_stride + c] = static_cast<uint8_t>(sample(x, y, c));
          row16[x * t.pixel_stride + c] = static_cast<uint16_t>(sample(x, y, c));
        }
      }
      if (t.bits == 16) {
        resampler.push_row(row16.data());
      } else {
        resampler.push_row(row8.data());
      }
    }
    Pnm ours;
    ours.width = t.out_w;
    ours.height = t.out_h;
    ours.channels = t.channels;
    ours.pixels = resampler.take_output();
    ASSERT_EQ(ours.pixels.size(), static_cast<size_t>(t.out_w) * t.out_h * t.channels);

    std::optional<std::string> output =
        run_command("convert " + shell_quote(source) + " -filter Lanczos -resize " + std::to_string(t.out_w) +
                    "x" + std::to_string(t.out_h) + "! -depth 8 " + (t.channels == 1 ? "pgm:-" : "ppm:-"));
    ASSERT_TRUE(output);
    std::optional<Pnm> theirs = parse_pnm(*output);
    ASSERT_TRUE(theirs);
    std::printf("%s: PSNR %.2f dB\n", name.c_str(), psnr(ours, *theirs));
    EXPECT_GT(psnr(ours, *theirs), 48.0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Feeds the same rows of noise to a resampler and returns its output.
std::vector<uint8_t> resample_noise(const ResampleCase& t,
                                    std::optional<LanczosResampler::Parallel> parallel) {
  const uint32_t full = t.bits == 16 ? 65535 : 255;
  std::unique_ptr<LanczosResampler> resampler =
      parallel ? std::make_unique<LanczosResampler>(t.in_w, t.in_h, t.out_w, t.out_h, t.channels,
                                                    t.pixel_stride, full, *parallel)
               : std::make_unique<LanczosResampler>(t.in_w, t.in_h, t.out_w, t.out_h, t.channels,
                                                    t.pixel_stride, full);
  std::mt19937 noise(t.in_w * 7919 + t.in_h);
  std::vector<uint8_t> row8(static_cast<size_t>(t.in_w) * t.pixel_stride);
  std::vector<uint16_t> row16(row8.size());
  for (uint32_t y = 0; y < t.in_h; ++y) {
    for (size_t i = 0; i < row8.size(); ++i) {
      row16[i] = static_cast<uint16_t>(noise() % (full + 1));
      row8[i] = static_cast<uint8_t>(row16[i]);
    }
    if (t.bits == 16) {
      resampler->push_row(row16.data());
    } else {
      resampler->push_row(row8.data());
    }
  }
  return resampler->take_output();
}

TEST(LanczosResampleTest, HelperThreadsGiveTheSameBytesAsOneThread) {
  boost::asio::thread_pool pool(4);
  auto on_pool = [&](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
  // Helpers that never run: the feeding thread must do all the work itself.
  auto never = [](std::function<void()>) {};
  const ResampleCase cases[] = {
      {6016, 401, 384, 26, 3, 4, 8},
      {1200, 800, 384, 256, 3, 3, 8},
      {100, 50, 384, 192, 3, 3, 8},
      {1000, 700, 383, 268, 1, 1, 16},
      {700, 1000, 269, 384, 3, 4, 16},
      {1000, 3, 333, 1, 1, 2, 8},
      {7, 3000, 1, 1, 3, 3, 8},
      {3000, 7, 384, 1, 1, 1, 8},
      // Taller than the window of filtered rows held: their slots are reused.
      {300, 6000, 20, 400, 3, 4, 8},
      {200, 5000, 30, 384, 1, 1, 16},
  };
  for (const ResampleCase& t : cases) {
    SCOPED_TRACE(std::to_string(t.in_w) + "x" + std::to_string(t.in_h) + " to " + std::to_string(t.out_w) +
                 "x" + std::to_string(t.out_h) + ", " + std::to_string(t.channels) + " of " +
                 std::to_string(t.pixel_stride) + ", " + std::to_string(t.bits) + " bits");
    const std::vector<uint8_t> alone = resample_noise(t, std::nullopt);
    ASSERT_EQ(alone.size(), static_cast<size_t>(t.out_w) * t.out_h * t.channels);
    EXPECT_TRUE(resample_noise(t, LanczosResampler::Parallel{on_pool, 3}) == alone);
    EXPECT_TRUE(resample_noise(t, LanczosResampler::Parallel{on_pool, 1}) == alone);
    EXPECT_TRUE(resample_noise(t, LanczosResampler::Parallel{never, 7}) == alone);
  }
}

TEST(LanczosResampleTest, RowsFedFarAheadWaitForTheirPlacesInTheWindow) {
  // Taller than the window of filtered rows: rows fed far ahead of the
  // lowest missing one must wait for places that no output row still needs.
  constexpr uint32_t kWidth = 300, kHeight = 3000, kOutWidth = 30, kOutHeight = 300, kSplit = 250;
  std::mt19937 noise(11);
  std::vector<std::vector<uint8_t>> rows(kHeight, std::vector<uint8_t>(size_t{kWidth} * 4));
  for (auto& row : rows) {
    for (uint8_t& sample : row) sample = static_cast<uint8_t>(noise());
  }
  LanczosResampler alone(kWidth, kHeight, kOutWidth, kOutHeight, 3, 4, 255);
  for (const auto& row : rows) alone.push_row(row.data());
  const std::vector<uint8_t> expected = alone.take_output();

  boost::asio::thread_pool pool(2);
  auto on_pool = [&](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
  for (int repeat = 0; repeat < 3; ++repeat) {
    SCOPED_TRACE(repeat);
    LanczosResampler resampler(kWidth, kHeight, kOutWidth, kOutHeight, 3, 4, 255, {on_pool, 2});
    ASSERT_TRUE(resampler.takes_rows_in_any_order());
    auto feed = [&](uint32_t from, uint32_t to, uint32_t run_rows) {
      for (uint32_t y = from; y < to; y += run_rows) {
        const uint8_t* run[4];
        const uint32_t count = std::min(run_rows, to - y);
        for (uint32_t r = 0; r < count; ++r) run[r] = rows[y + r].data();
        resampler.push_rows_at(y, run, count);
      }
    };
    // Every row below kSplit but the first; then, from another thread, the
    // rows from kSplit on one at a time, which run into the end of the
    // window while the first output rows wait for row 0; then row 0.
    feed(1, kSplit, 4);
    std::thread ahead(feed, kSplit, kHeight, 1);
    // Only gives the other thread time to reach the window's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    feed(0, 1, 1);
    ahead.join();
    EXPECT_TRUE(resampler.take_output() == expected);
  }
}

TEST(LanczosResampleTest, AResamplerLeftUnfinishedWaitsForItsHelpers) {
  boost::asio::thread_pool pool(4);
  for (int i = 0; i < 20; ++i) {
    LanczosResampler resampler(
        2000, 400, 384, 77, 3, 4, 255,
        {[&](std::function<void()> task) { boost::asio::post(pool, std::move(task)); }, 3});
    std::vector<uint8_t> row(2000 * 4, 100);
    for (int y = 0; y < 200; ++y) resampler.push_row(row.data());
  }
  pool.join();
}

TEST(LanczosResampleTest, WeightsAreNormalisedAndWidenedWhenShrinking) {
  // Shrinking 4x: taps reach 3 * 4 source pixels either side of the centre.
  LanczosResampler::Axis shrink = LanczosResampler::make_axis(400, 100, 1);
  LanczosResampler::Axis grow = LanczosResampler::make_axis(100, 400, 1);
  for (const auto* axis : {&shrink, &grow}) {
    for (size_t o = 0; o < axis->start.size(); ++o) {
      double sum = 0;
      for (uint32_t k = 0; k < axis->count[o]; ++k) sum += axis->weights[axis->offset[o] + k];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
  EXPECT_EQ(shrink.start[50], 202u - 12u);
  EXPECT_EQ(shrink.count[50], 24u);
  EXPECT_EQ(grow.count[200], 7u);
}

}  // namespace
