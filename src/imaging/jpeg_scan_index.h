#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Where each iMCU row of a scan begins, and the DC predictions there: from
// any of them, a JpegScanDecoder decodes the rest of the scan as one
// decoding from its start does, so that rows can be entropy-decoded on
// several threads at once.
struct JpegRowStart {
  // Where an MCU at most a few before the row's first begins, as
  // JpegScanDecoder::position() gives it, and the DC predictions there.
  uint64_t position = 0;
  int dc[MAX_COMPS_IN_SCAN] = {};
  unsigned skip = 0;  // MCUs from there to the row's first
};

// True for a scan whose rows an index may give, as far as a decompressor
// that has read the header can tell: one JpegScanDecoder takes on, without
// restart markers.
bool may_index(const jpeg_decompress_struct& info);

// True for a scan whose rows an index can give: may_index(), and its MCUs'
// blocks do not repeat the same tables in a way that hides where MCUs
// begin. REQUIRES: `info` has started decompression.
bool indexes(const jpeg_decompress_struct& info);

// Puts bytes `begin` to `end` of the scan's data in place, false if it
// can't; called for each piece of an index, on the threads that make it.
using JpegScanLoad = std::function<bool(size_t begin, size_t end)>;

// Finds where the rows of the scan in `data` (`size` bytes from the scan's
// first one, each piece's put in place by `load` first) begin, by decoding
// it in `pieces` pieces at once. Every piece
// but the first begins at a byte of its own, where a code may not begin;
// each piece's decoder reads on into the next piece until the two meet at
// the start of the same MCU, from where the next piece's decoding is the
// true one. The caller decodes the first piece and whatever piece `post`
// has not started by then.
//
// Nothing when this can't vouch for every row: our decoder refuses an MCU
// of the scan (broken data is left to the one-thread decode), the pieces do
// not meet, or the data ends before the last MCU.
// REQUIRES: indexes(*info); `info` has started decompression.
std::optional<std::vector<JpegRowStart>> index_jpeg_scan(
    j_decompress_ptr info, const JOCTET* data, size_t size, unsigned pieces,
    const std::function<void(std::function<void()>)>& post, const JpegScanLoad& load);
