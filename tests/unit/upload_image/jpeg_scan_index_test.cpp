// The index of a scan's rows, made in pieces at once, against one decoder
// going through the scan from its start: every row must begin where that
// one's does, with its DC predictions; and where that one refuses an MCU
// (broken data), there must be no index at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_scan_comparison.h"

using namespace upload_test;
using jpeg_scan_comparison::IndexCheck;
using jpeg_scan_comparison::StartedScan;

namespace {

class JpegScanIndexTest : public ::testing::Test {
 protected:
  // The index in 2, 3, 5 and 8 pieces, taken by the caller alone and on a
  // pool, against one decoder.
  IndexCheck check(const std::string& bytes) {
    auto on_pool = [this](std::function<void()> task) { boost::asio::post(pool_, std::move(task)); };
    const IndexCheck result = jpeg_scan_comparison::check_index(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {2, 3, 5, 8}, on_pool);
    EXPECT_TRUE(result.checked);
    return result;
  }

  boost::asio::thread_pool pool_{4};
};

TEST_F(JpegScanIndexTest, PiecesMeetAndGiveEveryRowStartOfOneDecoding) {
  const std::vector<JpegLayout> layouts = sampling_layouts_and({
      {"grey_2x2", 1001, 777, JCS_GRAYSCALE, 2, 2, 0},
      {"420_q100_optimised", 1203, 917, JCS_RGB, 2, 2, 0, 100, true},
      {"444_q30_optimised", 701, 519, JCS_RGB, 1, 1, 0, 30, true},
      {"tall_420", 200, 4000, JCS_RGB, 2, 2, 0},
  });
  for (const JpegLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Every way of making the index gives one, and the right one.
    const std::string bytes = encode_jpeg_layout(layout);
    auto on_pool = [this](std::function<void()> task) { boost::asio::post(pool_, std::move(task)); };
    for (const unsigned pieces : {2u, 3u, 5u, 8u}) {
      SCOPED_TRACE(pieces);
      const IndexCheck result = jpeg_scan_comparison::check_index(
          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {pieces}, on_pool);
      EXPECT_TRUE(result.whole);
      EXPECT_TRUE(result.indexed);
      EXPECT_TRUE(result.right);
    }
  }
}

TEST_F(JpegScanIndexTest, BrokenScansHaveNoIndexAndWholeOnesTheTrueOne) {
  const std::string base = encode_jpeg_layout({"420", 1203, 917, JCS_RGB, 2, 2, 0});
  const size_t sos = base.find("\xFF\xDA");
  const size_t start =
      sos + 2 + (static_cast<uint8_t>(base[sos + 2]) << 8 | static_cast<uint8_t>(base[sos + 3]));
  const size_t end = base.rfind("\xFF\xD9");
  // The scan's first bytes made stuffed 0xFF bytes: ones where no code of
  // the tables is.
  std::string no_code_first = base;
  for (size_t i = 0; i < 8; i += 2) no_code_first.replace(start + i, 2, "\xFF\x00", 2);
  struct Case {
    std::string name;
    std::string bytes;
    int whole;  // 1: one decoder decodes every MCU, 0: it refuses one, -1: either
  };
  std::vector<Case> cases = {
      {"cut", base.substr(0, start + (end - start) * 2 / 3), 0},
      {"cut by two bytes", base.substr(0, end - 2), -1},
      {"marker planted",
       base.substr(0, start + (end - start) / 2) + "\xFF\xD9" + base.substr(start + (end - start) / 2), 0},
      {"bytes after the end", base + std::string(70000, '\x5A'), 1},
      // The first piece can't begin again past it: what it would find are
      // not the scan's MCUs.
      {"no code at the start", no_code_first, 0},
      {"no end marker", base.substr(0, end), 1},
  };
  std::mt19937 random(7);
  for (int i = 0; i < 24; ++i) {
    std::string flipped = base;
    const size_t at = start + random() % (end - start);
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (random() % 8)));
    cases.push_back({"bit flipped at " + std::to_string(at), flipped, -1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexCheck result = check(c.bytes);
    // Any index given is the true one: none where one decoder refuses.
    EXPECT_TRUE(result.right);
    if (!result.whole) {
      EXPECT_FALSE(result.indexed);
    }
    if (c.whole >= 0) {
      EXPECT_EQ(result.whole, c.whole == 1);
    }
    if (c.whole == 1) {
      EXPECT_TRUE(result.indexed);
    }
  }
}

TEST(JpegScanIndexLoading, APieceThatCantBeReadInGivesNoIndex) {
  const std::string bytes = encode_jpeg_layout({"420", 1203, 917, JCS_RGB, 2, 2, 0});
  StartedScan scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), uint64_t{1} << 26);
  ASSERT_TRUE(scan.started);
  const JOCTET* data = scan.info.src->next_input_byte;
  const size_t size = scan.info.src->bytes_in_buffer;
  auto alone = [](std::function<void()>) {};
  std::vector<std::pair<size_t, size_t>> asked;
  auto all_but_the_third = [&](size_t begin, size_t end) {
    asked.emplace_back(begin, end);
    return asked.size() != 3;
  };
  EXPECT_FALSE(index_jpeg_scan(&scan.info, data, size, 4, alone, all_but_the_third).has_value());
  // Every piece was asked for, and together they are the whole scan.
  ASSERT_EQ(asked.size(), 4u);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked.front().first, 0u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i].first, asked[i - 1].second);
  EXPECT_EQ(asked.back().second, size);
}

TEST(JpegScanIndexLayouts, OnlyScansWhereMcuStartsCanBeFoundAreIndexed) {
  const std::pair<JpegLayout, bool> cases[] = {
      {{"420", 64, 48, JCS_RGB, 2, 2, 0}, true},
      {{"grey", 64, 48, JCS_GRAYSCALE, 1, 1, 0}, true},
      // Four components of one table pair, one block each: any shift of
      // the blocks looks the same.
      {{"cmyk", 64, 48, JCS_CMYK, 1, 1, 0}, false},
      {{"restarts", 64, 48, JCS_RGB, 2, 2, 1}, false},
  };
  for (const auto& [layout, indexed] : cases) {
    SCOPED_TRACE(layout.name);
    const std::string bytes = encode_jpeg_layout(layout);
    StartedScan scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), uint64_t{1} << 26);
    ASSERT_TRUE(scan.started);
    EXPECT_EQ(indexes(scan.info), indexed);
  }
}

}  // namespace
