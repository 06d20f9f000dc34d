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
#include <functional>
#include <optional>
#include <vector>

#include "imaging/jpeg_scan_decoder.h"
#include "imaging/jpeg_scan_index.h"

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

// Where each row of the scan begins, found by one decoder from the scan's
// first bit in `data` (`size` bytes from the scan's first), or nothing if
// it refuses an MCU.
inline std::optional<std::vector<JpegRowStart>> rows_in_order(StartedScan& scan, const JOCTET* data,
                                                              size_t size) {
  jpeg_decompress_struct& info = scan.info;
  const int zero[MAX_COMPS_IN_SCAN] = {};
  JpegScanDecoder decoder(&info, data, size, 0, zero);
  JBLOCK blocks[D_MAX_BLOCKS_IN_MCU];
  JBLOCKROW rows[D_MAX_BLOCKS_IN_MCU];
  for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) rows[b] = &blocks[b];
  const uint64_t per_row = info.comps_in_scan == 1
                               ? uint64_t{info.MCUs_per_row} * info.cur_comp_info[0]->v_samp_factor
                               : info.MCUs_per_row;
  const uint64_t total = uint64_t{info.MCUs_per_row} * info.MCU_rows_in_scan;
  std::vector<JpegRowStart> starts;
  for (uint64_t m = 0; m < total; ++m) {
    if (m % per_row == 0) {
      JpegRowStart start;
      start.position = decoder.position();
      std::copy_n(decoder.dc(), MAX_COMPS_IN_SCAN, start.dc);
      starts.push_back(start);
    }
    if (!decoder.decode_mcu(rows)) return std::nullopt;
  }
  return starts;
}

// Each row start of `index` (a few MCUs before the row, as an index gives
// it) decoded on to the row's first MCU, against `in_order`.
inline bool same_rows(StartedScan& scan, const JOCTET* data, size_t size,
                      const std::vector<JpegRowStart>& index, const std::vector<JpegRowStart>& in_order) {
  if (index.size() != in_order.size()) return false;
  JBLOCK blocks[D_MAX_BLOCKS_IN_MCU];
  JBLOCKROW rows[D_MAX_BLOCKS_IN_MCU];
  for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) rows[b] = &blocks[b];
  for (size_t r = 0; r < index.size(); ++r) {
    JpegScanDecoder decoder(&scan.info, data, size, index[r].position, index[r].dc);
    for (unsigned m = 0; m < index[r].skip; ++m) {
      if (!decoder.decode_mcu(rows)) return false;
    }
    if (decoder.position() != in_order[r].position ||
        !std::equal(decoder.dc(), decoder.dc() + MAX_COMPS_IN_SCAN, in_order[r].dc)) {
      return false;
    }
  }
  return true;
}

struct IndexCheck {
  bool checked = false;  // the scan is one an index is made of
  bool whole = false;    // one decoder decodes every MCU
  bool indexed = false;  // some way of making the index gave one
  bool right = true;     // every index given has the rows of one decoder
};

// Makes the index of the scan in each of `piece_counts` pieces, the pieces
// taken by the caller alone and by `post`, and checks each against one
// decoder going through the scan.
inline IndexCheck check_index(const uint8_t* bytes, size_t size, const std::vector<unsigned>& piece_counts,
                              const std::function<void(std::function<void()>)>& post,
                              uint64_t most_pixels = uint64_t{1} << 26) {
  IndexCheck check;
  StartedScan scan(bytes, size, most_pixels);
  if (!scan.started || !indexes(scan.info)) return check;
  check.checked = true;
  // The source stands at the scan's first byte.
  const JOCTET* data = scan.info.src->next_input_byte;
  const size_t bytes_left = scan.info.src->bytes_in_buffer;
  const auto in_order = rows_in_order(scan, data, bytes_left);
  check.whole = in_order.has_value();
  const std::function<void(std::function<void()>)> alone = [](std::function<void()>) {};
  for (const unsigned pieces : piece_counts) {
    for (const auto* way : {&alone, &post}) {
      const auto index =
          index_jpeg_scan(&scan.info, data, bytes_left, pieces, *way, [](size_t, size_t) { return true; });
      if (!index) continue;
      check.indexed = true;
      if (!in_order || !same_rows(scan, data, bytes_left, *index, *in_order)) check.right = false;
    }
  }
  return check;
}

}  // namespace jpeg_scan_comparison
