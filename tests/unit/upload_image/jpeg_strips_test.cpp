// The JPEG decoder with helper threads (the scan entropy-decoded on the
// caller, strips of rows made on the helpers) against the same decoder on one
// thread, over the layouts a camera or an editor writes.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "fixtures.h"
#include "imaging/jpeg_decode.h"
#include "imaging/reused_buffer.h"

namespace fs = std::filesystem;
using namespace upload_test;

namespace {

// Keeps every row; with helpers it takes rows in any order and notes rows
// that come twice.
class KeepRows : public DecodedRowSink {
 public:
  explicit KeepRows(Helpers helpers = {}) : helpers_(std::move(helpers)) {}
  void begin(const DecodedLayout& layout) override {
    layout_ = layout;
    row_bytes_ = static_cast<size_t>(layout.width) * layout.pixel_stride;
    pixels_.assign(row_bytes_ * layout.height, 0);
    seen_ = std::make_unique<std::atomic<int>[]>(layout.height);
  }
  void row(const uint8_t* samples) override { row_at(next_++, samples); }
  void rows_at(uint32_t y, const uint8_t* const* rows, uint32_t count) override {
    from_strips_ += count;
    for (uint32_t r = 0; r < count; ++r) row_at(y + r, rows[r]);
  }
  void row(const uint16_t*) override { ADD_FAILURE() << "16-bit row from a JPEG"; }
  Helpers helpers() override { return helpers_; }
  void row_at(uint32_t y, const uint8_t* samples) {
    if (y >= layout_.height || seen_[y]++ != 0) {
      std::lock_guard lock(mutex_);
      bad_rows_.insert(y);
      return;
    }
    std::copy(samples, samples + row_bytes_, pixels_.begin() + static_cast<ptrdiff_t>(row_bytes_ * y));
  }
  bool complete() const {
    for (uint32_t y = 0; y < layout_.height; ++y) {
      if (seen_[y] != 1) return false;
    }
    return bad_rows_.empty();
  }
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  // Whether every row came from the strip decoders (rows_at), none from
  // the one-thread decode.
  bool all_from_strips() const { return from_strips_ == layout_.height && next_ == 0; }

 private:
  Helpers helpers_;
  DecodedLayout layout_;
  size_t row_bytes_ = 0;
  uint32_t next_ = 0;
  std::atomic<uint32_t> from_strips_{0};
  std::vector<uint8_t> pixels_;
  std::unique_ptr<std::atomic<int>[]> seen_;
  std::mutex mutex_;
  std::set<uint32_t> bad_rows_;
};

class JpegStripsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("jpeg_strips_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Helper arrangements: a real pool, one helper, and helpers that never run
  // (the caller must make every strip itself).
  std::vector<std::pair<std::string, DecodedRowSink::Helpers>> arrangements() {
    auto on_pool = [this](std::function<void()> task) { boost::asio::post(pool_, std::move(task)); };
    return {{"3 helpers", {on_pool, 3}},
            {"1 helper", {on_pool, 1}},
            {"helpers that never run", {[](std::function<void()>) {}, 7}}};
  }

  fs::path dir_;
  boost::asio::thread_pool pool_{4};
};

constexpr uint64_t kNoLimit = uint64_t{1} << 40;

TEST_F(JpegStripsTest, HelperThreadsGiveTheSameRowsAsOneThread) {
  const std::vector<JpegLayout> layouts = sampling_layouts_and({
      {"cmyk", 613, 411, JCS_CMYK, 1, 1, 0},
      {"420_restarts", 1203, 917, JCS_RGB, 2, 2, 2},
      {"one_imcu_row", 900, 9, JCS_RGB, 2, 2, 0},
      {"three_rows", 50, 3, JCS_RGB, 2, 2, 0},
      // 250 iMCU rows: the coefficient ring holds far fewer whatever the
      // helpers, so the scan reuses each row's place many times over.
      {"tall_420", 200, 4000, JCS_RGB, 2, 2, 0},
      {"tall_grey", 120, 3001, JCS_GRAYSCALE, 1, 1, 0},
  });
  for (const JpegLayout& t : layouts) {
    SCOPED_TRACE(t.name);
    const std::string file = path(std::string(t.name) + ".jpg");
    write_jpeg_layout(file, t);
    KeepRows alone;
    Result<void> decoded = decode_jpeg_file(file, kNoLimit, alone);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(alone.complete());
    for (auto& [name, helpers] : arrangements()) {
      SCOPED_TRACE(name);
      KeepRows strips(helpers);
      decoded = decode_jpeg_file(file, kNoLimit, strips);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_TRUE(strips.complete());
      EXPECT_TRUE(strips.all_from_strips());
      EXPECT_TRUE(strips.pixels() == alone.pixels());
    }
  }
}

// Fills the spare working buffers with junk, as a user that wrote them and
// did not clear them would give them back.
void leave_dirty_spares() {
  std::vector<ReusedBuffer> taken;
  for (int i = 0; i < 6; ++i) {
    taken.push_back(ReusedBuffer::take(1));
    std::fill_n(taken.back().as<uint8_t>(), taken.back().bytes(), uint8_t{0xA5});
  }
}

TEST_F(JpegStripsTest, ACoefficientRingLeftDirtyIsClearedBeforeUse) {
  // Helpers that never run leave the last places of the ring uncleared, so
  // it goes back dirty after the first image too; the second image has other
  // coefficients on the same geometry, so it takes the same ring.
  leave_dirty_spares();
  for (const int quality : {90, 40}) {
    SCOPED_TRACE(quality);
    const std::string file = path("dirty_" + std::to_string(quality) + ".jpg");
    write_jpeg_layout(file, {"420", 1203, 917, JCS_RGB, 2, 2, 0, quality});
    KeepRows alone;
    ASSERT_TRUE(decode_jpeg_file(file, kNoLimit, alone).ok());
    KeepRows strips(arrangements().back().second);
    Result<void> decoded = decode_jpeg_file(file, kNoLimit, strips);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_TRUE(strips.complete());
    EXPECT_TRUE(strips.all_from_strips());
    EXPECT_TRUE(strips.pixels() == alone.pixels());
  }
}

// Damage the fast scan decoder leaves to libjpeg's, which then decodes the
// scan afresh up to where it stopped: the outcome (rows, or the failure)
// must be the one-thread decode's, with no strip running afterwards.
TEST_F(JpegStripsTest, DamagedScanDecodesOrFailsAsOnOneThreadAndLeavesNoStripRunning) {
  std::vector<std::pair<std::string, std::string>> cases;
  // Tall, so that the ring has gone round many times before the damage.
  for (const JpegLayout& layout : {JpegLayout{"tall", 200, 4000, JCS_RGB, 2, 2, 0},
                                   JpegLayout{"tall_restarts", 200, 4000, JCS_RGB, 2, 2, 3}}) {
    const std::string bytes = encode_jpeg_layout(layout);
    const std::string name = layout.name;
    const size_t middle = bytes.size() / 2, late = bytes.size() * 3 / 4;
    cases.emplace_back(name + " cut", bytes.substr(0, bytes.size() / 3));
    cases.emplace_back(name + " marker planted", bytes.substr(0, middle) + "\xFF\xD9" + bytes.substr(middle));
    for (const size_t at : {middle, late, late + 101}) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
      cases.emplace_back(name + " bit flipped at " + std::to_string(at), flipped);
    }
    const size_t stuffed = bytes.find(std::string("\xFF\x00", 2), late);
    cases.emplace_back(name + " fill byte before a stuffed zero",
                       bytes.substr(0, stuffed) + "\xFF" + bytes.substr(stuffed));
    if (layout.restart_rows != 0) {
      const size_t rst = bytes.find("\xFF\xD2", late);
      std::string renumbered = bytes;
      renumbered[rst + 1] = '\xD6';
      cases.emplace_back(name + " restart marker out of turn", renumbered);
      cases.emplace_back(name + " bytes before a restart marker",
                         bytes.substr(0, rst) + "\x12\x34" + bytes.substr(rst));
    }
  }
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string file = path("damaged.jpg");
    write_file(file, content);
    KeepRows alone;
    Result<void> expected = decode_jpeg_file(file, kNoLimit, alone);
    for (auto& [arrangement, helpers] : arrangements()) {
      SCOPED_TRACE(arrangement);
      auto strips = std::make_unique<KeepRows>(helpers);
      Result<void> decoded = decode_jpeg_file(file, kNoLimit, *strips);
      ASSERT_EQ(decoded.ok(), expected.ok());
      if (expected.ok()) {
        EXPECT_TRUE(strips->complete());
        EXPECT_TRUE(strips->pixels() == alone.pixels());
      } else {
        EXPECT_EQ(decoded.error(), expected.error());
      }
      // No strip touches the sink once the decoder has returned.
      strips.reset();
    }
  }
  pool_.join();
}

}  // namespace
