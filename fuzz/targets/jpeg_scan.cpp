// Our entropy decoder against libjpeg's over any file libjpeg starts: every
// MCU ours decodes must be libjpeg's, and one it refuses must be left zeros.
// And the index of the scan's rows, made in pieces: any it gives must have
// the rows of one decoder going through the scan, and there must be none
// where that decoder refuses an MCU.
#include <cstdlib>

#include "jpeg_scan_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small images only, so that each input runs quickly.
  const jpeg_scan_comparison::Comparison result =
      jpeg_scan_comparison::compare(data, size, uint64_t{1} << 20);
  if (result.mismatch >= 0 || result.dirty) std::abort();
  // The pieces are taken in turn on this thread.
  const auto inline_post = [](std::function<void()> task) { task(); };
  const jpeg_scan_comparison::IndexCheck index =
      jpeg_scan_comparison::check_index(data, size, {2, 3, 7}, inline_post, uint64_t{1} << 20);
  if (!index.right) std::abort();
  return 0;
}
