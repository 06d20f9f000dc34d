// Working buffers handed back for the next image instead of mapped afresh.
#include "imaging/reused_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ReusedBufferTest, AGivenBackBufferServesTheNextImageAndAnOversizedOneIsNotKept) {
  constexpr size_t kBytes = (size_t{3} << 20) + 123;
  {
    ReusedBuffer buffer = ReusedBuffer::take(kBytes);
    ASSERT_TRUE(buffer);
    ASSERT_GE(buffer.bytes(), kBytes);
    buffer.as<uint8_t>()[kBytes - 1] = 0x5A;  // touched: a reuse finds it mapped
  }
  // Back among the spares: the same size, or a smaller one, takes a spare
  // (this one, or one of the same size left by earlier work).
  ReusedBuffer again = ReusedBuffer::take(kBytes - 1000);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.fresh());
  EXPECT_GE(again.bytes(), kBytes - 1000);
  // A moved-from buffer gives nothing back: the mapping can't go to two users.
  ReusedBuffer moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_TRUE(moved);

  // Larger than all the spares together may be: mapped for its user (never
  // touched here, so this costs no memory) and not kept afterwards.
  constexpr size_t kHuge = size_t{200} << 20;
  { EXPECT_TRUE(ReusedBuffer::take(kHuge).fresh()); }
  EXPECT_TRUE(ReusedBuffer::take(kHuge).fresh());
}

TEST(ReusedBufferTest, OnlyABufferGivenBackAsZeroedComesBackZeroed) {
  constexpr size_t kBytes = size_t{1} << 20;
  EXPECT_TRUE(ReusedBuffer::take(kBytes * 300).zeroed());  // freshly mapped
  for (const bool zeroed : {true, false}) {
    SCOPED_TRACE(zeroed);
    void* memory = nullptr;
    {
      ReusedBuffer buffer = ReusedBuffer::take(kBytes);
      ASSERT_TRUE(buffer);
      buffer.as<uint8_t>()[0] = zeroed ? 0 : 1;
      memory = buffer.data();
      buffer.give_back_zeroed(zeroed);
    }
    // The same mapping out of the spares (others may be taken first).
    std::vector<ReusedBuffer> taken;
    while (taken.size() < 16 && (taken.empty() || taken.back().data() != memory)) {
      taken.push_back(ReusedBuffer::take(kBytes));
    }
    ASSERT_EQ(taken.back().data(), memory);
    EXPECT_EQ(taken.back().zeroed(), zeroed);
  }
}

}  // namespace
