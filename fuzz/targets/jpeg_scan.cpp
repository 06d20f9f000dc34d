// Our entropy decoder against libjpeg's over any file libjpeg starts: every
// MCU ours decodes must be libjpeg's, and one it refuses must be left zeros.
#include <cstdlib>

#include "jpeg_scan_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small images only, so that each input runs quickly.
  const jpeg_scan_comparison::Comparison result =
      jpeg_scan_comparison::compare(data, size, uint64_t{1} << 20);
  if (result.mismatch >= 0 || result.dirty) std::abort();
  return 0;
}
