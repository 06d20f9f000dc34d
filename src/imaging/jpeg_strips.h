// The JPEG strip decoder: a single-scan JPEG decoded on several threads, the
// scan entropy-decoded into a ring of coefficient rows and strips of output
// rows made from it by decoders of their own (libjpeg-turbo).
#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/decoded_rows.h"
#include "imaging/jpeg_scan_index.h"
#include "imaging/reused_buffer.h"
#include "utils/result.h"

// Of `threads` threads, those that entropy-decode rows from an index, the
// others making strips of them: about as the two kinds of work share the
// processor time (entropy decoding about two fifths).
unsigned index_fillers(unsigned threads);

// The rows of one scan, made on the sink's helpers and the caller's thread.
// The caller's decompressor (the scan) either entropy-decodes every MCU
// straight into the ring, one iMCU row at a time (capture(), then
// make_room_for() and publish() around each row, then finish()), or leaves
// that to several threads working from an index of the scan (use_index(),
// start_row_workers(), finish_from_index()). Each strip's decoder runs
// libjpeg's own inverse DCT, upsampling and colour conversion on the ring's
// blocks, so every row comes out as the one-thread decode makes it, and
// hands its rows to the sink's rows_at(). The ring holds a few strips'
// worth of rows, so memory stays flat whatever the image's size.
//
// No copying. All calls come from the caller's thread.
class JpegStrips {
 public:
  // Null when the image does not qualify (several scans, or a scan that
  // lacks components) or its ring can't be had. `scan` has read `header`,
  // the file's bytes up to its scan's data; `from_index`: the rows may be
  // decoded from an index. REQUIRES: `header` and `sink` outlive the result.
  static std::unique_ptr<JpegStrips> make(const jpeg_decompress_struct& scan,
                                          const std::vector<uint8_t>& header, DecodedRowSink& sink,
                                          const DecodedLayout& layout, bool cmyk, unsigned threads,
                                          bool from_index);
  // Waits for the helper tasks still inside the strips (after finish() or
  // abandon(), only their last steps). A task that starts later does
  // nothing: once this returns, no helper reaches the strips, the sink or
  // the scan.
  virtual ~JpegStrips() = default;

  // Makes `scan`, started in raw-data mode, decode each MCU straight into
  // the ring, with no inverse DCT: with our own entropy decoder where it
  // takes the scan on, else with libjpeg's. `rewind_source` puts the scan's
  // source back at the scan's first byte (false if it can't).
  // REQUIRES: `scan` outlives the work (finish() or abandon()).
  virtual void capture(j_decompress_ptr scan, std::function<bool()> rewind_source) = 0;

  // Instead of capture() and the scan: the rows are entropy-decoded into
  // the ring by several threads at once, each row from where `index` says
  // it begins in the scan's bytes `data` (`size` of them). REQUIRES: `scan`
  // is started and outlives the work (finish() or abandon()).
  virtual void use_index(j_decompress_ptr scan, ReusedBuffer data, size_t size,
                         std::vector<JpegRowStart> index) = 0;

  // With an index: starts helper tasks, of which `fillers` less one (the
  // caller is one) entropy-decode rows as the caller does in
  // finish_from_index(), and the others take strips.
  virtual void start_row_workers(const DecodedRowSink::Helpers& helpers, unsigned fillers) = 0;

  // With an index: entropy-decodes rows with the helpers until none is
  // left, then as finish().
  virtual Result<void> finish_from_index() = 0;

  // Starts up to `helpers.count` helper tasks that take strips, the first
  // of them making the ring's places ready ahead of the scan.
  virtual void start_helpers(const DecodedRowSink::Helpers& helpers) = 0;

  // Before the scan decodes iMCU row `row`: waits until the row's place in
  // the ring is cleared, decoding strips meanwhile. False once the strips
  // are stopped (one failed).
  virtual bool make_room_for(JDIMENSION row) = 0;

  // The scan has completed `done` iMCU rows.
  virtual void publish(JDIMENSION done) = 0;

  // Once the scan is in: decodes the strips no helper took, waits for the
  // others, and gives the first failure of any.
  virtual Result<void> finish() = 0;

  // Stops every strip and waits for the ones under way.
  virtual void abandon() = 0;
};
