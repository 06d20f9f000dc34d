// Runs our entropy decoder and libjpeg's over the same scan, MCU by MCU,
// and says where they part: the unit tests and the fuzz target share it.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jerror.h>
#include <jpeglib.h>
#include <jpegint.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "services/jpeg_scan_decoder.h"

namespace jpeg_scan_comparison {

struct ErrorExit {
  jpeg_error_mgr base;
  jmp_buf jump;
};

inline void jump_out(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->jump, 1); }
inline void ignore_message(j_common_ptr, int) {}

// A decompressor started in raw-data mode over `bytes`, up to its scan's
// data; `started` false if libjpeg failed first, the image has more than
// `most_pixels` or more than one scan.
struct StartedScan {
  StartedScan(const uint8_t* bytes, size_t size, uint64_t most_pixels) {
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jump_out;
    error.base.emit_message = ignore_message;
    jpeg_create_decompress(&info);
    if (setjmp(error.jump)) return;
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));  // refuses no bytes
    jpeg_read_header(&info, TRUE);
    if (uint64_t{info.image_width} * info.image_height > most_pixels) return;
    // A file of several scans is read whole when decompression starts.
    if (jpeg_has_multiple_scans(&info)) return;
    info.raw_data_out = TRUE;
    jpeg_start_decompress(&info);
    started = true;
  }
  ~StartedScan() { jpeg_destroy_decompress(&info); }
  StartedScan(const StartedScan&) = delete;
  StartedScan& operator=(const StartedScan&) = delete;

  ErrorExit error{};
  jpeg_decompress_struct info{};
  bool started = false;
};

struct Comparison {
  bool compared = false;  // both started, and ours takes the scan on
  long mcus = 0;          // in the scan
  long decoded = 0;       // by ours, the same as libjpeg's, before ours refused (or all)
  long mismatch = -1;     // the first MCU ours decoded otherwise (or libjpeg failed on)
  bool dirty = false;     // ours refused and left coefficients behind
};

inline bool libjpeg_mcu(StartedScan& scan, JBLOCKROW* blocks) {
  if (setjmp(scan.error.jump)) return false;
  return (*scan.info.entropy->decode_mcu)(&scan.info, blocks) != FALSE;
}

inline Comparison compare(const uint8_t* bytes, size_t size, uint64_t most_pixels = uint64_t{1} << 26) {
  Comparison result;
  StartedScan theirs(bytes, size, most_pixels);
  StartedScan ours_scan(bytes, size, most_pixels);
  if (!theirs.started || !ours_scan.started || !JpegScanDecoder::takes(ours_scan.info)) return result;
  result.compared = true;
  JpegScanDecoder ours(&ours_scan.info);
  const int blocks = theirs.info.blocks_in_MCU;
  std::vector<JBLOCK> mine(blocks), libjpeg(blocks);
  std::vector<JBLOCKROW> mine_rows(blocks), libjpeg_rows(blocks);
  for (int b = 0; b < blocks; ++b) {
    mine_rows[b] = &mine[b];
    libjpeg_rows[b] = &libjpeg[b];
  }
  const size_t bytes_of_mcu = blocks * sizeof(JBLOCK);
  result.mcus = static_cast<long>(theirs.info.MCUs_per_row) * theirs.info.MCU_rows_in_scan;
  for (long m = 0; m < result.mcus; ++m) {
    std::memset(mine.data(), 0, bytes_of_mcu);
    std::memset(libjpeg.data(), 0, bytes_of_mcu);
    if (!ours.decode_mcu(mine_rows.data())) {
      const std::vector<JBLOCK> zeros(blocks);
      result.dirty = std::memcmp(mine.data(), zeros.data(), bytes_of_mcu) != 0;
      break;
    }
    if (!libjpeg_mcu(theirs, libjpeg_rows.data()) ||
        std::memcmp(mine.data(), libjpeg.data(), bytes_of_mcu) != 0) {
      result.mismatch = m;
      break;
    }
    ++result.decoded;
  }
  return result;
}

}  // namespace jpeg_scan_comparison
