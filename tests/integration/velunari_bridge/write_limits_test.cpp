// Both paths into the write (the save command and the generation write-back
// run the bridge's write): a title beyond what the reader takes fails, saying
// so, before the file is replaced, and the file keeps every byte; a large
// title within the reader's limits is written and reads back.
#include <gtest/gtest.h>

#include "async_test.h"
#include "bridge_calls.h"
#include "image_fixtures.h"
#include "services/velunari_bridge.h"

namespace {

using namespace fixtures;

TEST(BridgeWriteLimits, TooLargeTitleFailsAndLeavesTheFileLargeOneReadsBack) {
  ScratchDir dir;
  const Bytes png = real_png(8, 8);
  const Bytes jpeg = real_jpeg(8, 8);
  const std::string png_path = dir.write("big.png", png);
  const std::string jpeg_path = dir.write("big.jpg", jpeg);

  const std::string too_large(9u << 20, 't');
  for (const std::string& path : {png_path, jpeg_path}) {
    SCOPED_TRACE(path);
    const Bytes before = read_file_bytes(path);
    EXPECT_EQ(bridge_calls::write_fields(path, too_large, "", {}, ""), kValueTooLargeFailure);
    EXPECT_EQ(read_file_bytes(path), before);
  }

  const std::string large(1u << 20, 'l');
  EXPECT_EQ(bridge_calls::write_fields(png_path, large, "", {"k"}, ""), "ok");
  const json fields = bridge_calls::read_fields(png_path);
  ASSERT_TRUE(fields.is_object()) << fields;
  EXPECT_EQ(fields.value("Title", ""), large);
  EXPECT_EQ(fields["Keywords"], json({"k"}));
}

}  // namespace
