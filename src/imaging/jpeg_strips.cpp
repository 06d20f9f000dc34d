#include "imaging/jpeg_strips.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

// After jpeglib.h (jpeg_strips.h); jpegint.h gives the method tables of the
// decoder's modules, which the strips replace.
#include <jerror.h>
// clang-format off
#include <jpegint.h>
// clang-format on

#include "imaging/cmyk_to_rgb.h"
#include "imaging/jpeg_error.h"
#include "imaging/jpeg_scan_decoder.h"

unsigned index_fillers(unsigned threads) { return std::max(1u, (threads * 3 + 4) / 8); }

namespace {

// A row entropy-decoded from an index failed where the index was made.
constexpr const char* kIndexMismatch = "Corrupt JPEG data: the scan does not decode as it did";

// A single-scan JPEG whose rows a sink takes in any order is decoded on
// several threads. The calling thread entropy-decodes the scan, the one part
// that has to run in order, and nothing else: its decoder runs in raw-data
// mode, and its coefficient controller is replaced by one that has libjpeg's
// entropy decoder write every MCU straight into a ring of iMCU rows; each
// completed iMCU row is published. Strips of output rows go to decoders of
// their own (one per strip, on the helpers or on the caller), whose
// coefficient controller is replaced by one that runs libjpeg's own inverse
// DCT on the blocks in the ring; their upsampling and colour conversion are
// libjpeg's too, so every row comes out as the one-thread decode makes it. A
// strip decoder skips to its strip's first row, which costs no entropy
// decoding.
//
// The entropy decoder writes only the nonzero coefficients of a block, so a
// row's place in the ring must be all zeros before the scan decodes into it.
// The threads that make strips clear each place once no strip reads its row
// any more, so the scan neither clears nor copies a block.
//
// The ring holds a few strips' worth of rows, so memory stays flat whatever
// the image's size: before the scan overwrites a row, every strip that may
// still read it must be done with it, and its place cleared. While the scan
// has to wait, its thread decodes the next strip whose rows are all in, if no
// helper has taken it.
//
// On one thread, that entropy decoding bounds the whole with four threads or
// more. There, when our entropy decoder takes the scan on, the scan is read
// whole and indexed first (imaging/jpeg_scan_index.h: where each iMCU row
// begins, found by decoding the scan in pieces on all the threads at once);
// then several threads entropy-decode rows into the ring at once, each from
// its start in the index, while the others make strips as above. Whatever
// the index can't vouch for (broken data, pieces that do not meet) is decoded
// by the one scan, as before.

// A strip's coefficients: small enough that strips stay short and many
// (the last ones after the scan are quick, and the ring small), large enough
// that each strip's set-up stays a small part of its work.
constexpr size_t kStripCoefficientBytes = size_t{512} << 10;
// At least this many iMCU rows per strip: a decoder that moves on to a strip
// further down decodes the row before it again (the upsampler's context),
// which should stay a small part of the strip.
constexpr JDIMENSION kMinStripRows = 4;
// Strips the ring makes room for: the scan outruns the strip decoders, so
// a few in flight keep up with it, and each one more is fresh memory to
// fault in.
constexpr unsigned kMostStripsInFlight = 3;
// At least this many strips per thread, so that uneven threads finish together.
constexpr unsigned kStripsPerThread = 4;
// Places in the ring beside those for each thread that entropy-decodes rows
// from an index (measured: fewer leave the threads waiting on one another).
constexpr JDIMENSION kIndexRingRowsPerFiller = 2;
// iMCU rows a strip decoder may read before its first one: the upsampler's
// context (libjpeg reads one; one more is kept as margin).
constexpr JDIMENSION kContextRowsBefore = 2;

class JpegStripsImpl;

// One strip's decoder. Everything its error exit may jump over lives here.
struct StripDecoder {
  JpegErrorManager error{};
  jpeg_decompress_struct info{};
  bool created = false;
  JpegStripsImpl* strips = nullptr;
  unsigned index = 0;            // which strip
  JDIMENSION known_rows = 0;     // iMCU rows known to be published
  JDIMENSION wanted_row = 0;     // the row it waits for
  std::condition_variable wake;  // that row is in, or the strips stopped
  // A batch of decoded rows, and its CMYK rows converted to RGB: left
  // uninitialised, as every byte read is written first.
  std::unique_ptr<uint8_t[]> rows;
  std::unique_ptr<uint8_t[]> rgb_rows;
  ~StripDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

class JpegStripsImpl final : public JpegStrips {
 public:
  // Null when the image does not qualify or its ring can't be had. `scan`
  // has read `header`, the file's bytes up to its scan's data.
  // `from_index`: the rows may be decoded from an index.
  static std::unique_ptr<JpegStripsImpl> make(const jpeg_decompress_struct& scan,
                                              const std::vector<uint8_t>& header, DecodedRowSink& sink,
                                              const DecodedLayout& layout, bool cmyk, unsigned threads,
                                              bool from_index) {
    const uint8_t* bytes = header.data();
    const size_t size = header.size();
    if (size == 0 || jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&scan)) ||
        scan.comps_in_scan != scan.num_components || scan.total_iMCU_rows == 0) {
      return nullptr;
    }
    auto strips = std::unique_ptr<JpegStripsImpl>(
        new JpegStripsImpl(scan, bytes, size, sink, layout, cmyk, threads, from_index));
    strips->ring_ = ReusedBuffer::take(strips->ring_rows_ * strips->row_capacity_ * sizeof(JBLOCK));
    if (!strips->ring_) return nullptr;
    // Places left as a previous user left them are cleared before use,
    // and freshly mapped ones faulted in.
    strips->ring_was_zeroed_ = strips->ring_.zeroed();
    const JDIMENSION state = strips->ring_.fresh() ? kFresh : strips->ring_was_zeroed_ ? kClear : kUnknown;
    for (JDIMENSION s = 0; s < strips->ring_rows_; ++s) {
      strips->slot_row_[s].store(state, std::memory_order_relaxed);
    }
    return strips;
  }

  // Waits for the helper tasks under way; those that start later find
  // nothing to do.
  ~JpegStripsImpl() override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->strips = nullptr;
      gate_->idle.wait(lock, [&] { return gate_->running == 0; });
    }
    give_back_ring();
  }

  // Makes `scan`, started in raw-data mode, decode each MCU straight into
  // the ring, with no inverse DCT: with our own entropy decoder where it
  // takes the scan on, else with libjpeg's. `rewind_source` puts the scan's
  // source back at the scan's first byte (false if it can't).
  void capture(j_decompress_ptr scan, std::function<bool()> rewind_source) override {
    lay_out_row(scan);
    if (JpegScanDecoder::takes(*scan)) {
      scan_decoder_ = std::make_unique<JpegScanDecoder>(scan);
      rewind_source_ = std::move(rewind_source);
    }
    scan->client_data = this;
    scan->coef->decompress_data = capture_row;
  }

  // Instead of capture() and the scan: the rows are entropy-decoded into
  // the ring by several threads at once, each row from where `index` says
  // it begins in the scan's bytes `data` (`size` of them). `scan` is
  // started and outlives the work (finish() or abandon()).
  void use_index(j_decompress_ptr scan, ReusedBuffer data, size_t size,
                 std::vector<JpegRowStart> index) override {
    lay_out_row(scan);
    scan_ = scan;
    scan_data_ = std::move(data);
    const int no_dc[MAX_COMPS_IN_SCAN] = {};
    like_ = std::make_unique<JpegScanDecoder>(scan, scan_data_.as<JOCTET>(), size, 0, no_dc);
    index_ = std::move(index);
    row_in_.assign(imcu_rows_, 0);
  }

  // With an index: starts helper tasks, of which `fillers` less one (the
  // caller is one) entropy-decode rows as the caller does in
  // finish_from_index(), and the others take strips.
  void start_row_workers(const DecodedRowSink::Helpers& helpers, unsigned fillers) override {
    helpers_ = helpers;
    for (unsigned t = 0; t < helpers.count; ++t) {
      post_task([fills = t + 1 < fillers, first = t + 1 == fillers](JpegStripsImpl& self) {
        std::unique_ptr<StripDecoder> decoder;
        if (fills) {
          self.fill_rows_from_index(decoder);
        } else {
          // The first makes the ring ready ahead of the rows, in their order.
          if (first) self.clear_unneeded_slots(true);
          self.take_strips(decoder);
        }
      });
    }
  }

  // The caller's thread, with an index: entropy-decodes rows with the
  // helpers until none is left, then as finish().
  Result<void> finish_from_index() override {
    fill_rows_from_index(caller_decoder_);
    return finish();
  }

  // Starts up to `helpers.count` helper tasks that take strips, the first
  // of them making the ring's places ready ahead of the scan (faulting in a
  // freshly mapped ring, clearing one left dirty), so that the scan finds
  // them ready.
  void start_helpers(const DecodedRowSink::Helpers& helpers) override {
    helpers_ = helpers;
    const unsigned tasks = std::min<unsigned>(helpers.count, strip_count());
    for (unsigned t = 0; t < tasks; ++t) {
      post_task([first = t == 0](JpegStripsImpl& self) {
        // The first one makes the ring ready ahead of the scan, in its order.
        if (first) self.clear_unneeded_slots(true);
        std::unique_ptr<StripDecoder> decoder;
        self.take_strips(decoder);
      });
    }
  }

  // The caller's thread, before the scan decodes iMCU row `row`: waits until
  // the row's place in the ring is cleared, decoding strips itself
  // meanwhile. False once the strips are stopped.
  bool make_room_for(JDIMENSION row) override {
    std::atomic<JDIMENSION>& slot = slot_row_[row % ring_rows_];
    auto ready = [&] { return stopped() || slot.load(std::memory_order_acquire) == kClear; };
    while (!ready()) {
      if (take_ready_strip(caller_decoder_)) continue;
      // Clearing is the strips' work, but a place no strip needs any more
      // is cleared here rather than waited for.
      if (clear_slot(row % ring_rows_, lowest_needed_row(), true)) continue;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, ready);
    }
    if (stopped()) return false;
    slot.store(row, std::memory_order_relaxed);
    return true;
  }

  // The caller's thread: the scan has completed `done` iMCU rows.
  void publish(JDIMENSION done) override {
    std::lock_guard lock(mutex_);
    publish_locked(done);
  }

  // REQUIRES: mutex_ held.
  void publish_locked(JDIMENSION done) {
    rows_done_.store(done, std::memory_order_release);
    // Only the strips whose row is now in are woken.
    std::erase_if(waiting_, [&](StripDecoder* strip) {
      if (strip->wanted_row >= done) return false;
      strip->wake.notify_one();
      return true;
    });
  }

  // The caller's thread, once the scan is in: decodes the strips no helper
  // took, waits for the others, and gives the first failure of any.
  Result<void> finish() override {
    take_strips(caller_decoder_);
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [&] { return finished_ == strip_count() && workers_ == 0; });
    if (!failure_.empty()) return fail(failure_);
    lock.unlock();
    // The places no later row took are cleared once the strips are gone.
    tail_clearing_.store(true, std::memory_order_release);
    return {};
  }

  // Stops every strip and waits for the ones under way.
  void abandon() override {
    {
      std::lock_guard lock(mutex_);
      stop_locked();
      closed_ = true;
    }
    take_strips(caller_decoder_);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ == strip_count() && workers_ == 0; });
  }

 private:
  // What the helper tasks reach the strips through, so that none keeps
  // them, their ring and the sink's rows alive after the decode: a task
  // that starts once they are gone (the pool was busy) does nothing.
  struct TaskGate {
    std::mutex mutex;
    std::condition_variable idle;      // no task is inside the strips
    JpegStripsImpl* strips = nullptr;  // null once they are gone (guarded by mutex)
    unsigned running = 0;              // tasks inside the strips (guarded by mutex)
  };

  // Runs `task` on the strips on a helper, unless they are gone by then.
  void post_task(std::function<void(JpegStripsImpl&)> task) {
    helpers_.post([gate = gate_, task = std::move(task)] {
      JpegStripsImpl* strips = nullptr;
      {
        std::lock_guard lock(gate->mutex);
        if (gate->strips == nullptr) return;
        strips = gate->strips;
        ++gate->running;
      }
      task(*strips);
      {
        std::lock_guard lock(gate->mutex);
        --gate->running;
      }
      gate->idle.notify_all();
    });
  }

  // Hands the ring back to the reused buffers, saying whether it is all
  // zeros. Every place is cleared once the last strip is done, but for
  // those no later row of the image took: after a success those are
  // cleared off the caller's way, by a task that owns the ring from then on
  // and reaches nothing else; after a failure some places may hold rows.
  void give_back_ring() {
    std::vector<std::pair<size_t, size_t>> dirty;  // offset and bytes of each such place
    bool clear = ring_was_zeroed_;
    for (JDIMENSION s = 0; s < ring_rows_ && clear; ++s) {
      const JDIMENSION held = slot_row_[s].load(std::memory_order_acquire);
      if (held == kClear || held == kFresh) continue;
      if (held >= kClearing || !tail_clearing_.load(std::memory_order_acquire) || !helpers_.post) {
        clear = false;
        continue;
      }
      dirty.emplace_back(size_t{s} * row_capacity_ * sizeof(JBLOCK), row_blocks_ * sizeof(JBLOCK));
    }
    if (!clear || dirty.empty()) {
      ring_.give_back_zeroed(clear);
      return;
    }
    struct Clearing {
      ReusedBuffer ring;
      std::vector<std::pair<size_t, size_t>> places;
    };
    auto clearing = std::make_shared<Clearing>(Clearing{std::move(ring_), std::move(dirty)});
    helpers_.post([clearing] {
      for (const auto& [offset, bytes] : clearing->places)
        std::memset(clearing->ring.as<uint8_t>() + offset, 0, bytes);
      clearing->ring.give_back_zeroed(true);
      clearing->ring = ReusedBuffer();
    });
  }

  JpegStripsImpl(const jpeg_decompress_struct& scan, const uint8_t* bytes, size_t size, DecodedRowSink& sink,
                 const DecodedLayout& layout, bool cmyk, unsigned threads, bool from_index)
      : bytes_(bytes), size_(size), sink_(sink), cmyk_(cmyk), out_color_space_(scan.out_color_space) {
    gate_->strips = this;
    // Room for every component's block rows of one iMCU row, each at least
    // as wide as the scan's MCUs make it (laid out in capture()).
    for (int c = 0; c < scan.num_components; ++c) {
      const jpeg_component_info& comp = scan.comp_info[c];
      row_capacity_ += (size_t{comp.width_in_blocks} + comp.h_samp_factor) * comp.v_samp_factor;
    }
    imcu_rows_ = scan.total_iMCU_rows;
    imcu_lines_ = static_cast<JDIMENSION>(scan.max_v_samp_factor * DCTSIZE);
    threads = std::max(1u, threads);
    const size_t row_bytes = row_capacity_ * sizeof(JBLOCK);
    const JDIMENSION balanced =
        std::max<JDIMENSION>(1, (imcu_rows_ + threads * kStripsPerThread - 1) / (threads * kStripsPerThread));
    const JDIMENSION strip_rows = std::min<JDIMENSION>(
        balanced,
        std::max<JDIMENSION>(kMinStripRows, static_cast<JDIMENSION>(kStripCoefficientBytes / row_bytes)));
    // The scan keeps a few strip decoders busy at most; more would only
    // hold more of the ring. Rows decoded from an index come several at
    // once, and out of order: their strips need more room to keep up.
    const unsigned in_flight = std::min(threads, kMostStripsInFlight);
    ring_rows_ = in_flight * strip_rows + kContextRowsBefore + 1 +
                 (from_index ? kIndexRingRowsPerFiller * index_fillers(threads) : 0);
    ring_rows_ = std::min(ring_rows_, imcu_rows_);
    slot_row_ = std::make_unique<std::atomic<JDIMENSION>[]>(ring_rows_);
    const unsigned strips = (imcu_rows_ + strip_rows - 1) / strip_rows;
    lowest_read_ = std::make_unique<std::atomic<JDIMENSION>[]>(strips);
    for (unsigned k = 0; k <= strips; ++k) {
      const JDIMENSION first_row = std::min<JDIMENSION>(imcu_rows_, k * strip_rows);
      strip_first_.push_back(std::min(first_row * imcu_lines_, layout.height));
      if (k < strips) {
        lowest_read_[k].store(first_row > kContextRowsBefore ? first_row - kContextRowsBefore : 0,
                              std::memory_order_relaxed);
      }
    }
  }

  // Block rows and columns of each component in an iMCU row, as the scan's
  // MCUs cover them (the MCU geometry is known once decompression has
  // started).
  void lay_out_row(j_decompress_ptr scan) {
    size_t blocks = 0;
    for (int ci = 0; ci < scan->comps_in_scan; ++ci) {
      const jpeg_component_info* comp = scan->cur_comp_info[ci];
      const int c = comp->component_index;
      columns_[c] = size_t{scan->MCUs_per_row} * comp->MCU_width;
      offset_[c] = blocks;
      blocks += columns_[c] * comp->v_samp_factor;
    }
    if (blocks > row_capacity_) ERREXIT(scan, JERR_BAD_MCU_SIZE);
    row_blocks_ = blocks;
  }

  // Stops the strips and wakes the ones waiting for a row. REQUIRES: mutex_ held.
  void stop_locked() {
    stop_.store(true, std::memory_order_release);
    for (StripDecoder* strip : waiting_) strip->wake.notify_one();
    waiting_.clear();
  }

  static constexpr JDIMENSION kNoRow = ~JDIMENSION{0};
  // The lowest read of a finished strip: past every row.
  static constexpr JDIMENSION kDone = kNoRow / 2;
  // A place's state when it holds no row: all zeros; freshly mapped (zeros,
  // not yet faulted in); bytes of unknown worth (the ring's previous
  // user's); being cleared by some thread.
  static constexpr JDIMENSION kClear = kNoRow;
  static constexpr JDIMENSION kFresh = kNoRow - 1;
  static constexpr JDIMENSION kUnknown = kNoRow - 2;
  static constexpr JDIMENSION kClearing = kNoRow - 3;

  // The lowest iMCU row that a strip not yet finished may still read.
  JDIMENSION lowest_needed_row() const {
    JDIMENSION lowest = kDone;
    for (unsigned k = 0; k < strip_count(); ++k) {
      lowest = std::min(lowest, lowest_read_[k].load(std::memory_order_acquire));
    }
    return lowest;
  }

  JBLOCKROW slot_blocks(JDIMENSION row) const {
    return ring_.as<JBLOCK>() + size_t{row % ring_rows_} * row_capacity_;
  }

  // Clears place s if it holds a row below `lowest` (the lowest one a strip
  // may still read) or bytes of unknown worth, and faults it in if it is
  // fresh and `fresh_too`. A thread claims the place first, so any number
  // may clear at once. True if this thread cleared it.
  bool clear_slot(JDIMENSION s, JDIMENSION lowest, bool fresh_too) {
    JDIMENSION held = slot_row_[s].load(std::memory_order_acquire);
    if (held == kClear || held == kClearing || (held == kFresh && !fresh_too)) return false;
    if (held < kClearing) {
      if (held >= lowest) return false;
      // A place no later row of the image takes is cleared once all are
      // made, off the scan's way, only so that the ring goes back zeroed.
      if (held + ring_rows_ >= imcu_rows_ && !tail_clearing_.load(std::memory_order_acquire)) return false;
    }
    if (stopped() || !slot_row_[s].compare_exchange_strong(held, kClearing, std::memory_order_acq_rel)) {
      return false;
    }
    auto* place = reinterpret_cast<uint8_t*>(ring_.as<JBLOCK>() + size_t{s} * row_capacity_);
    if (held == kFresh) {
      // Zeros already: only faulted in.
      prefault_mapping(place, row_capacity_ * sizeof(JBLOCK));
    } else {
      // The scan wrote only the row's blocks; a previous user, anywhere.
      std::memset(place, 0, (held == kUnknown ? row_capacity_ : row_blocks_) * sizeof(JBLOCK));
    }
    {
      std::lock_guard lock(mutex_);
      slot_row_[s].store(kClear, std::memory_order_release);
    }
    changed_.notify_all();
    return true;
  }

  // Clears every place that clear_slot() would.
  void clear_unneeded_slots(bool fresh_too) {
    const JDIMENSION lowest = lowest_needed_row();
    for (JDIMENSION s = 0; s < ring_rows_; ++s) clear_slot(s, lowest, fresh_too);
  }

  // The scan decoder's coefficient controller: entropy-decodes one iMCU
  // row, every MCU straight into the row's (cleared) place in the ring.
  static int capture_row(j_decompress_ptr info, JSAMPIMAGE) {
    auto* strips = static_cast<JpegStripsImpl*>(info->client_data);
    const JDIMENSION row = info->input_iMCU_row;
    const JBLOCKROW slot = strips->slot_blocks(row);
    const int mcu_rows = mcu_rows_in(info, row);
    JBLOCKROW mcu[D_MAX_BLOCKS_IN_MCU];
    for (int y = 0; y < mcu_rows; ++y) {
      for (JDIMENSION column = 0; column < info->MCUs_per_row; ++column) {
        strips->place_mcu(info, slot, y, column, mcu);
        if (strips->scan_decoder_) {
          if (strips->scan_decoder_->decode_mcu(mcu)) {
            ++strips->mcus_decoded_;
            continue;
          }
          strips->hand_scan_to_libjpeg(info);
        }
        // Our source never suspends: FALSE would be a broken scan.
        if (!(*info->entropy->decode_mcu)(info, mcu)) return JPEG_SUSPENDED;
      }
    }
    return finish_imcu_row(info);
  }

  // Where MCU `column` of MCU row `y` of an iMCU row goes in its place
  // `slot`: a pointer to each of its blocks.
  void place_mcu(j_decompress_ptr info, JBLOCKROW slot, int y, JDIMENSION column, JBLOCKROW* mcu) const {
    int b = 0;
    for (int ci = 0; ci < info->comps_in_scan; ++ci) {
      const jpeg_component_info* comp = info->cur_comp_info[ci];
      const int c = comp->component_index;
      for (int by = 0; by < comp->MCU_height; ++by) {
        JBLOCKROW stored = slot + offset_[c] + static_cast<size_t>(y + by) * columns_[c] +
                           size_t{column} * static_cast<size_t>(comp->MCU_width);
        for (int bx = 0; bx < comp->MCU_width; ++bx) mcu[b++] = stored + bx;
      }
    }
  }

  // MCU rows in iMCU row `row`: one in an interleaved scan; in a
  // one-component scan, a row of single blocks per block row (fewer in the
  // last).
  static int mcu_rows_in(j_decompress_ptr info, JDIMENSION row) {
    if (info->comps_in_scan != 1) return 1;
    const jpeg_component_info* comp = info->cur_comp_info[0];
    return row + 1 < info->total_iMCU_rows ? comp->v_samp_factor : comp->last_row_height;
  }

  // Our entropy decoder refused an MCU: libjpeg's, untouched so far,
  // decodes the scan from its first byte, the MCUs before that one into
  // scratch blocks (the ring has them already), so that it goes on from
  // there in its own state and treats the rest as it would have all along.
  void hand_scan_to_libjpeg(j_decompress_ptr info) {
    scan_decoder_.reset();
    if (!rewind_source_()) ERREXIT(info, JERR_FILE_READ);
    JBLOCK scratch[D_MAX_BLOCKS_IN_MCU];
    JBLOCKROW blocks[D_MAX_BLOCKS_IN_MCU];
    for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) blocks[b] = &scratch[b];
    for (uint64_t m = 0; m < mcus_decoded_; ++m) {
      if (!(*info->entropy->decode_mcu)(info, blocks)) ERREXIT(info, JERR_CANT_SUSPEND);
    }
  }

  // What libjpeg's coefficient controller does after an iMCU row.
  static int finish_imcu_row(j_decompress_ptr info) {
    info->output_iMCU_row++;
    if (++info->input_iMCU_row < info->total_iMCU_rows) return JPEG_ROW_COMPLETED;
    (*info->inputctl->finish_input_pass)(info);
    return JPEG_SCAN_COMPLETED;
  }

  // A strip decoder's coefficient controller: libjpeg's inverse DCT of the
  // iMCU row's blocks in the ring, into the decoder's own sample rows, block
  // by block as libjpeg's own controller does it. Returns JPEG_SUSPENDED
  // only once the strips are stopped.
  static int strip_row(j_decompress_ptr info, JSAMPIMAGE output) {
    auto* strip = static_cast<StripDecoder*>(info->client_data);
    JpegStripsImpl& strips = *strip->strips;
    const JDIMENSION row = info->input_iMCU_row;
    if (!strips.wait_for_row(*strip, row)) return JPEG_SUSPENDED;
    if (strips.slot_row_[row % strips.ring_rows_].load(std::memory_order_acquire) != row) {
      ERREXIT(info, JERR_BAD_BUFFER_MODE);  // the ring no longer holds the row
    }
    // Rows are read in order: the ones below this are free for the scan.
    if (strips.lowest_read_[strip->index].exchange(row, std::memory_order_acq_rel) < row) {
      strips.clear_unneeded_slots(false);
    }
    const JBLOCKROW slot = strips.slot_blocks(row);
    const bool last = row + 1 == info->total_iMCU_rows;
    for (int c = 0; c < info->num_components; ++c) {
      jpeg_component_info* comp = &info->comp_info[c];
      if (!comp->component_needed) continue;
      // Block rows of the component in this iMCU row: the last one may have
      // fewer (the rest is the MCUs' padding).
      int block_rows = comp->v_samp_factor;
      if (last) {
        const int remainder = static_cast<int>(comp->height_in_blocks % comp->v_samp_factor);
        if (remainder != 0) block_rows = remainder;
      }
      const inverse_DCT_method_ptr inverse_dct = info->idct->inverse_DCT[c];
      JSAMPARRAY out = output[c];
      for (int by = 0; by < block_rows; ++by) {
        JBLOCKROW blocks = slot + strips.offset_[c] + static_cast<size_t>(by) * strips.columns_[c];
        JDIMENSION column = 0;
        for (JDIMENSION bx = 0; bx < comp->width_in_blocks; ++bx) {
          (*inverse_dct)(info, comp, reinterpret_cast<JCOEFPTR>(blocks + bx), out, column);
          column += static_cast<JDIMENSION>(comp->DCT_scaled_size);
        }
        out += comp->DCT_scaled_size;
      }
    }
    return finish_imcu_row(info);
  }

  // A strip decoder's entropy decoder, which only libjpeg's skipping calls
  // (its coefficient controller is strip_row), to pass over the MCUs above
  // the strip: nothing to decode.
  static boolean skip_mcu(j_decompress_ptr, JBLOCKROW*) { return TRUE; }

  unsigned strip_count() const { return static_cast<unsigned>(strip_first_.size() - 1); }

  bool stopped() const { return stop_.load(std::memory_order_acquire); }

  // The last iMCU row strip k reads: the one after its own, which the
  // upsampler reads ahead.
  JDIMENSION last_needed_row(unsigned k) const {
    const JDIMENSION end = strip_first_[k + 1];
    return std::min<JDIMENSION>(imcu_rows_ - 1, (end + imcu_lines_ - 1) / imcu_lines_);
  }

  // True once iMCU row `row` is published; false if the strips are stopped.
  bool wait_for_row(StripDecoder& strip, JDIMENSION row) {
    if (row < strip.known_rows) return true;
    strip.known_rows = rows_done_.load(std::memory_order_acquire);
    if (row < strip.known_rows) return !stopped();
    std::unique_lock lock(mutex_);
    strip.wanted_row = row;
    while (!stopped() && row >= rows_done_.load(std::memory_order_acquire)) {
      if (std::find(waiting_.begin(), waiting_.end(), &strip) == waiting_.end()) waiting_.push_back(&strip);
      strip.wake.wait(lock);
    }
    std::erase(waiting_, &strip);
    strip.known_rows = rows_done_.load(std::memory_order_acquire);
    return !stopped();
  }

  // Takes strips in turn, decoding them with `decoder` (kept from one
  // strip to the next).
  void take_strips(std::unique_ptr<StripDecoder>& decoder) {
    for (;;) {
      const unsigned k = next_strip_.fetch_add(1);
      if (k >= strip_count()) return;
      run_strip(k, decoder);
    }
  }

  // The caller's thread: takes and decodes the next strip if every row it
  // reads is in. False when there is none such.
  bool take_ready_strip(std::unique_ptr<StripDecoder>& decoder) {
    unsigned k = next_strip_.load();
    if (k >= strip_count() || last_needed_row(k) >= rows_done_.load(std::memory_order_acquire)) return false;
    if (next_strip_.compare_exchange_strong(k, k + 1)) run_strip(k, decoder);
    return true;
  }

  // A thread's work with an index: entropy-decodes the next row not yet
  // taken into its place, as the scan would, until none is left; then
  // makes strips.
  void fill_rows_from_index(std::unique_ptr<StripDecoder>& decoder) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // started after the work was over
      ++workers_;
    }
    std::unique_ptr<JpegScanDecoder> entropy;
    JDIMENSION entropy_row = kNoRow;  // the row `entropy` is at
    for (;;) {
      JDIMENSION row = kNoRow;
      {
        // A row is taken together with its place, so that no later row
        // can take the place first.
        std::lock_guard lock(mutex_);
        if (stopped() || next_row_ >= imcu_rows_) break;
        row = next_row_;
        if (slot_row_[row % ring_rows_].load(std::memory_order_acquire) == kClear) {
          slot_row_[row % ring_rows_].store(row, std::memory_order_relaxed);
          ++next_row_;
        } else {
          row = kNoRow;
        }
      }
      if (row != kNoRow) {
        changed_.notify_all();  // the next row's place may be ready for another thread
        decode_row_from_index(row, entropy, entropy_row);
        continue;
      }
      // Its place is held: strips meanwhile, or the place cleared here.
      if (take_ready_strip(decoder)) continue;
      std::unique_lock lock(mutex_);
      const JDIMENSION next = next_row_;
      lock.unlock();
      if (next < imcu_rows_ && clear_slot(next % ring_rows_, lowest_needed_row(), true)) continue;
      lock.lock();
      changed_.wait(lock, [&] {
        return stopped() || next_row_ != next || next_row_ >= imcu_rows_ ||
               slot_row_[next_row_ % ring_rows_].load(std::memory_order_acquire) == kClear;
      });
    }
    {
      std::lock_guard lock(mutex_);
      --workers_;
    }
    changed_.notify_all();
    take_strips(decoder);
  }

  // Entropy-decodes iMCU row `row` into its place with `entropy`, made here
  // from the row's start in the index unless it is at the row already, and
  // publishes the rows now all in.
  void decode_row_from_index(JDIMENSION row, std::unique_ptr<JpegScanDecoder>& entropy,
                             JDIMENSION& entropy_row) {
    JBLOCK scratch[D_MAX_BLOCKS_IN_MCU];
    JBLOCKROW mcu[D_MAX_BLOCKS_IN_MCU];
    bool decoded = true;
    if (!entropy || entropy_row != row) {
      const JpegRowStart& start = index_[row];
      entropy = std::make_unique<JpegScanDecoder>(*like_, start.position, start.dc);
      for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) mcu[b] = &scratch[b];
      for (unsigned m = 0; m < start.skip && decoded; ++m) decoded = entropy->decode_mcu(mcu);
    }
    const JBLOCKROW slot = slot_blocks(row);
    const int mcu_rows = mcu_rows_in(scan_, row);
    for (int y = 0; y < mcu_rows && decoded; ++y) {
      for (JDIMENSION column = 0; column < scan_->MCUs_per_row && decoded; ++column) {
        place_mcu(scan_, slot, y, column, mcu);
        decoded = entropy->decode_mcu(mcu);
      }
    }
    entropy_row = row + 1;
    {
      std::lock_guard lock(mutex_);
      if (!decoded) {
        // The index was made by decoding these very bits.
        if (failure_.empty()) failure_ = kIndexMismatch;
        stop_locked();
      }
      row_in_[row] = 1;
      JDIMENSION done = rows_done_.load(std::memory_order_relaxed);
      while (done < imcu_rows_ && row_in_[done]) ++done;
      publish_locked(done);
    }
    if (!decoded) changed_.notify_all();
  }

  void run_strip(unsigned k, std::unique_ptr<StripDecoder>& decoder) {
    std::string failure = stopped() ? std::string() : decode_strip(k, decoder);
    if (!failure.empty()) decoder.reset();
    {
      std::lock_guard lock(mutex_);
      lowest_read_[k].store(kDone, std::memory_order_release);
      if (!failure.empty() && failure_.empty()) failure_ = std::move(failure);
      // The scan stops too, so strips waiting for rows it won't publish are woken.
      if (!failure_.empty()) stop_locked();
      ++finished_;
    }
    changed_.notify_all();
    clear_unneeded_slots(false);
  }

  // Decodes strip k into the sink with `decoder`, made here or kept from
  // a strip above, which goes on from where that one ended: a thread's
  // strips then cost one decoder's set-up and skipping, not one each. The
  // decoder's message on failure.
  std::string decode_strip(unsigned k, std::unique_ptr<StripDecoder>& decoder) {
    const JDIMENSION first = strip_first_[k];
    const JDIMENSION end = strip_first_[k + 1];
    if (decoder && decoder->info.output_scanline > first) decoder.reset();  // it can't go back
    if (!decoder) {
      decoder = std::make_unique<StripDecoder>();
      decoder->strips = this;
    }
    StripDecoder* strip = decoder.get();
    strip->index = k;
    // The strip starts once the scan has passed every row it reads, so that
    // it runs through without waiting: one wake-up per strip rather than one
    // per row.
    if (!wait_for_row(*strip, last_needed_row(k))) return {};
    jpeg_decompress_struct* info = &strip->info;
    if (setjmp(strip->error.jump)) return strip->error.message;
    // Rows per batch: a few, so that each thread's batch stays small (it is
    // fresh memory in every decoder) while the sink's per-call cost stays low.
    constexpr JDIMENSION kBatch = 4;
    if (!strip->created) {
      info->err = jpeg_std_error(&strip->error.base);
      strip->error.base.error_exit = jpeg_error_exit;
      strip->error.base.emit_message = jpeg_quiet_message;
      jpeg_create_decompress(info);
      strip->created = true;
      info->client_data = strip;
      jpeg_mem_src(info, bytes_, static_cast<unsigned long>(size_));
      jpeg_read_header(info, TRUE);
      info->out_color_space = out_color_space_;
      jpeg_start_decompress(info);
      info->coef->decompress_data = strip_row;
      info->entropy->decode_mcu = skip_mcu;
      strip->rows.reset(
          new uint8_t[static_cast<size_t>(info->output_width) * info->output_components * kBatch]);
      if (cmyk_) strip->rgb_rows.reset(new uint8_t[static_cast<size_t>(info->output_width) * 3 * kBatch]);
    }

    // libjpeg-turbo's skipping keeps the upsampler's context rows right.
    if (first > info->output_scanline) jpeg_skip_scanlines(info, first - info->output_scanline);
    const size_t row_bytes = static_cast<size_t>(info->output_width) * info->output_components;
    JSAMPROW pointers[kBatch];
    const uint8_t* delivered[kBatch];
    for (JDIMENSION r = 0; r < kBatch; ++r) {
      pointers[r] = strip->rows.get() + row_bytes * r;
      delivered[r] =
          cmyk_ ? strip->rgb_rows.get() + static_cast<size_t>(info->output_width) * 3 * r : pointers[r];
    }
    const bool inverted = info->saw_Adobe_marker;
    while (info->output_scanline < end) {
      const JDIMENSION y = info->output_scanline;
      const JDIMENSION read = jpeg_read_scanlines(info, pointers, std::min(kBatch, end - y));
      if (read == 0) break;  // stopped
      if (cmyk_) {
        for (JDIMENSION r = 0; r < read; ++r) {
          cmyk_to_rgb(pointers[r], strip->rgb_rows.get() + static_cast<size_t>(info->output_width) * 3 * r,
                      info->output_width, inverted);
        }
      }
      sink_.rows_at(y, delivered, read);
    }
    return {};
  }

  const uint8_t* const bytes_;
  const size_t size_;
  DecodedRowSink& sink_;
  const bool cmyk_;
  const J_COLOR_SPACE out_color_space_;
  JDIMENSION imcu_rows_ = 0;
  JDIMENSION imcu_lines_ = 0;
  std::vector<JDIMENSION> strip_first_;  // strip k: output rows strip_first_[k] .. strip_first_[k+1]-1

  // The ring: iMCU row r in slot r % ring_rows_, of row_capacity_ blocks
  // of which the first row_blocks_ are used: component c's block rows of
  // columns_[c] blocks from offset_[c].
  ReusedBuffer ring_;
  bool ring_was_zeroed_ = false;
  JDIMENSION ring_rows_ = 0;
  size_t row_capacity_ = 0;  // blocks a slot has room for
  size_t row_blocks_ = 0;    // blocks a slot holds
  size_t columns_[MAX_COMPONENTS] = {};
  size_t offset_[MAX_COMPONENTS] = {};
  // Our scan decoder until it refuses an MCU, the MCUs it decoded, and
  // how to read the scan afresh for libjpeg's.
  std::unique_ptr<JpegScanDecoder> scan_decoder_;
  uint64_t mcus_decoded_ = 0;
  std::function<bool()> rewind_source_;
  // Decoding from an index instead: the scan's data, and where each iMCU
  // row of it begins.
  j_decompress_ptr scan_ = nullptr;
  ReusedBuffer scan_data_;
  std::unique_ptr<JpegScanDecoder> like_;  // whose tables the rows' decoders share
  std::vector<JpegRowStart> index_;
  JDIMENSION next_row_ = 0;   // the next row to entropy-decode (guarded by mutex_)
  std::vector<char> row_in_;  // per row: decoded (guarded by mutex_)
  // Per slot: the row it holds, or kClear, kFresh, kUnknown, kClearing.
  std::unique_ptr<std::atomic<JDIMENSION>[]> slot_row_;
  std::unique_ptr<std::atomic<JDIMENSION>[]> lowest_read_;  // per strip: the lowest row it may still read
  std::atomic<bool> tail_clearing_{false};                  // every strip is made
  DecodedRowSink::Helpers helpers_;
  std::shared_ptr<TaskGate> gate_ = std::make_shared<TaskGate>();

  std::mutex mutex_;
  std::condition_variable changed_;     // a strip finished, or a slot was cleared
  std::vector<StripDecoder*> waiting_;  // strips waiting for a row
  std::atomic<JDIMENSION> rows_done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> next_strip_{0};
  std::unique_ptr<StripDecoder> caller_decoder_;  // the caller's thread's
  unsigned finished_ = 0;
  std::string failure_;
  unsigned workers_ = 0;  // threads decoding rows from the index
  bool closed_ = false;   // the work is over: no thread starts on it
};
}  // namespace

std::unique_ptr<JpegStrips> JpegStrips::make(const jpeg_decompress_struct& scan,
                                             const std::vector<uint8_t>& header, DecodedRowSink& sink,
                                             const DecodedLayout& layout, bool cmyk, unsigned threads,
                                             bool from_index) {
  return JpegStripsImpl::make(scan, header, sink, layout, cmyk, threads, from_index);
}
