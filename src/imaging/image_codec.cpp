#include "imaging/image_codec.h"

#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// jpeglib.h needs size_t and FILE declared first; jpegint.h, after it, gives
// the method tables of the decoder's modules (the strip decoder below).
#include <jerror.h>
#include <jpeglib.h>
// clang-format off
#include <jpegint.h>
// clang-format on

#include "imaging/jpeg_scan_decoder.h"
#include "imaging/jpeg_scan_index.h"
#include "imaging/reused_buffer.h"
#include "utils/os_error.h"
#include "velunari/byte_reader.h"

// Errors inside libjpeg and libpng end in longjmp back to the setjmp of the
// function that called them. Everything those functions use after the jump
// lives in a heap-allocated state object created before setjmp, so no
// automatic variable changed after setjmp is read afterwards.

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Only a regular file is read, and opening never waits on a FIFO or device.
Result<FilePtr> open_for_reading(const std::string& path) {
  auto fd = velunari::open_regular_file(path, O_RDONLY);
  if (!fd) return fail(os_error_text(fd.error().io_error().value()));
  FILE* file = ::fdopen(*fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(*fd);
    return fail(os_error_text(error));
  }
  return FilePtr(file);
}

// The scan's source: the file read a chunk at a time into one buffer, which
// is large enough that the decoder's fast Huffman path (it wants a few hundred
// bytes at hand) runs on nearly every block, without holding the whole file.
// Until told to stop, it also keeps every byte it has passed on (at most
// kMostHeaderBytes), so that the header can be handed to the strip decoders.
// Once given helpers, it reads the next chunk on one of them while the
// decoder works through the current one, so that the thread entropy-decoding
// the scan spends no time reading.
constexpr size_t kChunkBytes = size_t{256} << 10;
constexpr size_t kMostHeaderBytes = size_t{16} << 20;
const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

// One chunk read ahead: by a helper, or by the decoder's thread itself if it
// needs the chunk before any helper has begun the read.
struct ReadAhead {
  ReadAhead(FILE* file, JOCTET* into) : file(file), into(into) {}
  enum class State { kQueued, kReading, kDone, kCancelled };

  // Reads the chunk unless someone else has begun, or it was cancelled.
  void run() {
    {
      std::lock_guard lock(mutex);
      if (state != State::kQueued) return;
      state = State::kReading;
    }
    const size_t read = std::fread(into, 1, kChunkBytes, file);
    {
      std::lock_guard lock(mutex);
      got = read;
      state = State::kDone;
    }
    done.notify_all();
  }
  // The chunk's size, once read.
  size_t take() {
    run();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return state == State::kDone; });
    return got;
  }
  // After this, the file and the buffer are not touched.
  void cancel() {
    std::unique_lock lock(mutex);
    if (state == State::kQueued) state = State::kCancelled;
    done.wait(lock, [&] { return state != State::kReading; });
  }

  FILE* const file;
  JOCTET* const into;
  std::mutex mutex;
  std::condition_variable done;
  State state = State::kQueued;  // guarded by mutex
  size_t got = 0;                // guarded by mutex
};

struct ChunkSource {
  jpeg_source_mgr base{};  // first, so that the decoder's pointer is this
  FILE* file = nullptr;
  std::unique_ptr<JOCTET[]> buffer;                 // the chunk the decoder reads
  std::unique_ptr<JOCTET[]> spare;                  // the one read ahead into
  std::function<void(std::function<void()>)> post;  // to the helpers, once reading ahead
  std::shared_ptr<ReadAhead> ahead;                 // the read under way
  size_t filled = 0;                                // bytes of the file in `buffer`
  bool started = false;
  bool keeping = true;
  bool kept_all = true;  // nothing was dropped for the bound
  std::vector<uint8_t> kept;

  void keep(const JOCTET* bytes, size_t count) {
    if (!keeping || !kept_all) return;
    if (kept.size() + count > kMostHeaderBytes) {
      kept_all = false;
      kept.clear();
      kept.shrink_to_fit();
      return;
    }
    kept.insert(kept.end(), bytes, bytes + count);
  }

  static void init(j_decompress_ptr) {}
  static void term(j_decompress_ptr) {}

  ~ChunkSource() {
    if (ahead) ahead->cancel();
  }

  // From now on, reads the next chunk on a helper while the decoder reads
  // this one.
  void read_ahead_on(std::function<void(std::function<void()>)> helpers) {
    post = std::move(helpers);
    read_ahead();
  }

  void read_ahead() {
    if (!post) return;
    ahead = std::make_shared<ReadAhead>(file, spare.get());
    post([ahead = ahead] { ahead->run(); });
  }

  // The next chunk into `buffer`: the one read ahead, or read now.
  size_t next_chunk() {
    if (!ahead) return std::fread(buffer.get(), 1, kChunkBytes, file);
    const size_t got = ahead->take();
    ahead.reset();
    std::swap(buffer, spare);  // the decoder is done with the old one
    return got;
  }

  static boolean fill(j_decompress_ptr info) {
    auto* source = reinterpret_cast<ChunkSource*>(info->src);
    if (source->filled > 0) source->keep(source->buffer.get(), source->filled);
    source->filled = source->next_chunk();
    if (source->filled == 0) {
      if (!source->started) ERREXIT(info, JERR_INPUT_EMPTY);
      // As libjpeg's own sources do: a warning, and a made-up end marker.
      WARNMS(info, JWRN_JPEG_EOF);
      source->base.next_input_byte = kFakeEnd;
      source->base.bytes_in_buffer = sizeof kFakeEnd;
      return TRUE;
    }
    source->started = true;
    source->base.next_input_byte = source->buffer.get();
    source->base.bytes_in_buffer = source->filled;
    source->read_ahead();
    return TRUE;
  }

  static void skip(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* base = info->src;
    while (static_cast<size_t>(count) > base->bytes_in_buffer) {
      count -= static_cast<long>(base->bytes_in_buffer);
      fill(info);
    }
    base->next_input_byte += count;
    base->bytes_in_buffer -= static_cast<size_t>(count);
  }

  // Reads from `file` from its current position into `info`. The buffer is
  // left uninitialised: only what is read into it is ever read.
  void attach(j_decompress_ptr info, FILE* from) {
    buffer.reset(new JOCTET[kChunkBytes]);
    // Mapped now, before any helper faults memory in (which holds the
    // memory map that a mapping waits for); untouched until read into.
    spare.reset(new JOCTET[kChunkBytes]);
    file = from;
    base.init_source = init;
    base.fill_input_buffer = fill;
    base.skip_input_data = skip;
    base.resync_to_restart = jpeg_resync_to_restart;
    base.term_source = term;
    info->src = &base;
  }

  // Reads on from `offset` in the file, as if nothing after it had been
  // read. False if the file can't be repositioned.
  bool rewind_to(size_t offset) {
    if (ahead) {
      ahead->cancel();
      ahead.reset();
    }
    filled = 0;
    base.next_input_byte = nullptr;
    base.bytes_in_buffer = 0;
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
  }

  // The bytes passed on so far (the header, once it is read), or none when
  // there were more than the bound; keeping stops.
  std::vector<uint8_t> take_kept() {
    if (kept_all && base.next_input_byte != kFakeEnd) {
      keep(buffer.get(), static_cast<size_t>(base.next_input_byte - buffer.get()));
    }
    keeping = false;
    if (!kept_all) return {};
    return std::move(kept);
  }
};

std::string limit_exceeded(uint64_t needed, uint64_t limit) {
  return "Memory limit exceeded: the decoded image needs " + std::to_string(needed) +
         " bytes, more than the limit of " + std::to_string(limit) + " bytes";
}

// Caps on the ancillary chunks of an upload PNG: how many are kept and how
// large one may grow in memory (libpng's own defaults).
constexpr png_uint_32 kPngChunkCacheMax = 1000;
constexpr png_alloc_size_t kPngChunkMallocMax = 8'000'000;

// ---- JPEG ------------------------------------------------------------------

struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool reached_end_of_file = false;  // the decoder made up an end marker
};

void jpeg_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// The encoder's warnings are not fatal and nothing is printed.
void jpeg_quiet_message(j_common_ptr, int) {}

class JpegStrips;

struct JpegDecodeState {
  JpegErrorManager error{};
  jpeg_decompress_struct info{};
  bool created = false;
  ChunkSource source;
  std::vector<uint8_t> header;      // the file up to the scan's data
  std::vector<uint8_t> rgb_row;     // CMYK rows converted to RGB
  DecodedRowSink::Helpers helpers;  // the sink's, kept here out of the error exit's way
  std::shared_ptr<JpegStrips> strips;
  ~JpegDecodeState();
};

// Most corrupt-data warnings stay warnings (the decoder fills in what is
// wrong, as viewers do) and nothing is printed. But image data that ends
// early would come out as flat grey pixels, so a scan that runs out of data
// fails the decode. The file's end alone is noted: a single-scan file that
// lacks only its end marker has every pixel, a multi-scan one may lack scans.
void jpeg_decode_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  if (info->err->msg_code == JWRN_JPEG_EOF) manager->reached_end_of_file = true;
  if (info->err->msg_code == JWRN_HIT_MARKER) jpeg_error_exit(info);
}

// CMYK and YCCK JPEGs come out of libjpeg as CMYK samples. Files with an Adobe
// marker (practically all of them) store inverted inks, 255 meaning no ink;
// others store plain inks. Without a colour profile the conversion is the
// simple one: each RGB channel is the product of its complementary ink and
// black, R = (255 - C)(255 - K) / 255 in plain inks.
void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    rgb[0] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

// Threads from which the scan's rows are entropy-decoded on several of them
// from an index of the scan, made on all of them, rather than by one thread
// in order: the index costs a decoding of its own, which fewer threads
// don't win back.
constexpr unsigned kIndexedScanThreads = 4;
// Of `threads` threads, those that entropy-decode rows from an index, the
// others making strips of them: about as the two kinds of work share the
// processor time (entropy decoding about two fifths).
unsigned index_fillers(unsigned threads) { return std::max(1u, (threads * 3 + 4) / 8); }
// Bytes of the scan each thread's piece of the index has at least.
constexpr size_t kLeastPieceBytes = size_t{32} << 10;
// A row entropy-decoded from an index failed where the index was made.
constexpr const char* kIndexMismatch = "Corrupt JPEG data: the scan does not decode as it did";
// Scans larger than this are not read whole for an index.
constexpr uint64_t kMostIndexedScanBytes = uint64_t{256} << 20;

// The scan's bytes, from its first to the file's end, for an index of it.
struct ScanBytes {
  ReusedBuffer data;
  size_t size = 0;
  JpegScanLoad load;
};

// Room for the scan's bytes, from its first (at `offset` in `file`) to the
// file's end, and what reads them in, piece by piece, on the threads that
// index it: nothing if the bytes are more than an index is worth making
// for. Every byte is read into; a file no longer as large fails the reading,
// and so the index.
std::optional<ScanBytes> room_for_scan(FILE* file, size_t offset) {
  const int fd = ::fileno(file);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) <= offset ||
      static_cast<uint64_t>(info.st_size) - offset > kMostIndexedScanBytes) {
    return std::nullopt;
  }
  ScanBytes scan;
  scan.size = static_cast<size_t>(info.st_size) - offset;
  scan.data = ReusedBuffer::take(scan.size);
  if (!scan.data) return std::nullopt;
  scan.load = [fd, offset, into = scan.data.as<JOCTET>()](size_t begin, size_t end) {
    for (size_t at = begin; at < end;) {
      const ssize_t read = ::pread(fd, into + at, end - at, static_cast<off_t>(offset + at));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) return false;
      at += static_cast<size_t>(read);
    }
    return true;
  };
  return scan;
}

// ---- JPEG in strips ----------------------------------------------------------
//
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

// One strip's decoder. Everything its error exit may jump over lives here.
struct StripDecoder {
  JpegErrorManager error{};
  jpeg_decompress_struct info{};
  bool created = false;
  JpegStrips* strips = nullptr;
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

class JpegStrips : public std::enable_shared_from_this<JpegStrips> {
 public:
  // Null when the image does not qualify or its ring can't be had. `scan`
  // has read `header`, the file's bytes up to its scan's data.
  // `from_index`: the rows may be decoded from an index.
  static std::shared_ptr<JpegStrips> make(const jpeg_decompress_struct& scan,
                                          const std::vector<uint8_t>& header, DecodedRowSink& sink,
                                          const DecodedLayout& layout, bool cmyk, unsigned threads,
                                          bool from_index) {
    const uint8_t* bytes = header.data();
    const size_t size = header.size();
    if (size == 0 || jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&scan)) ||
        scan.comps_in_scan != scan.num_components || scan.total_iMCU_rows == 0) {
      return nullptr;
    }
    auto strips = std::shared_ptr<JpegStrips>(
        new JpegStrips(scan, bytes, size, sink, layout, cmyk, threads, from_index));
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

  ~JpegStrips() {
    // Every place is cleared once the last strip is done; after a failure
    // some may not be.
    bool clear = ring_was_zeroed_;
    for (JDIMENSION s = 0; s < ring_rows_ && clear; ++s) {
      const JDIMENSION held = slot_row_[s].load(std::memory_order_acquire);
      clear = held == kClear || held == kFresh;
    }
    ring_.give_back_zeroed(clear);
  }

  // Makes `scan`, started in raw-data mode, decode each MCU straight into
  // the ring, with no inverse DCT: with our own entropy decoder where it
  // takes the scan on, else with libjpeg's. `rewind_source` puts the scan's
  // source back at the scan's first byte (false if it can't).
  void capture(j_decompress_ptr scan, std::function<bool()> rewind_source) {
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
  void use_index(j_decompress_ptr scan, ReusedBuffer data, size_t size, std::vector<JpegRowStart> index) {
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
  void start_row_workers(const DecodedRowSink::Helpers& helpers, unsigned fillers) {
    helpers_ = helpers;
    for (unsigned t = 0; t < helpers.count; ++t) {
      helpers.post([self = shared_from_this(), fills = t + 1 < fillers, first = t + 1 == fillers] {
        std::unique_ptr<StripDecoder> decoder;
        if (fills) {
          self->fill_rows_from_index(decoder);
        } else {
          // The first makes the ring ready ahead of the rows, in their order.
          if (first) self->clear_unneeded_slots(true);
          self->take_strips(decoder);
        }
      });
    }
  }

  // The caller's thread, with an index: entropy-decodes rows with the
  // helpers until none is left, then as finish().
  Result<void> finish_from_index() {
    fill_rows_from_index(caller_decoder_);
    return finish();
  }

  // Starts up to `helpers.count` helper tasks that take strips, the first
  // of them making the ring's places ready ahead of the scan (faulting in a
  // freshly mapped ring, clearing one left dirty), so that the scan finds
  // them ready.
  void start_helpers(const DecodedRowSink::Helpers& helpers) {
    helpers_ = helpers;
    const unsigned tasks = std::min<unsigned>(helpers.count, strip_count());
    for (unsigned t = 0; t < tasks; ++t) {
      helpers.post([self = shared_from_this(), first = t == 0] {
        // The first one makes the ring ready ahead of the scan, in its order.
        if (first) self->clear_unneeded_slots(true);
        std::unique_ptr<StripDecoder> decoder;
        self->take_strips(decoder);
      });
    }
  }

  // The caller's thread, before the scan decodes iMCU row `row`: waits until
  // the row's place in the ring is cleared, decoding strips itself
  // meanwhile. False once the strips are stopped.
  bool make_room_for(JDIMENSION row) {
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
  void publish(JDIMENSION done) {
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
  Result<void> finish() {
    take_strips(caller_decoder_);
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [&] { return finished_ == strip_count() && workers_ == 0; });
    if (!failure_.empty()) return fail(failure_);
    lock.unlock();
    tail_clearing_.store(true, std::memory_order_release);
    helpers_.post([self = shared_from_this()] { self->clear_unneeded_slots(false); });
    return {};
  }

  // Stops every strip and waits for the ones under way.
  void abandon() {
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
  JpegStrips(const jpeg_decompress_struct& scan, const uint8_t* bytes, size_t size, DecodedRowSink& sink,
             const DecodedLayout& layout, bool cmyk, unsigned threads, bool from_index)
      : bytes_(bytes), size_(size), sink_(sink), cmyk_(cmyk), out_color_space_(scan.out_color_space) {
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
    auto* strips = static_cast<JpegStrips*>(info->client_data);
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
    JpegStrips& strips = *strip->strips;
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

JpegDecodeState::~JpegDecodeState() {
  // Strip decoders read this decoder's coefficients until they are stopped.
  if (strips) strips->abandon();
  if (created) jpeg_destroy_decompress(&info);
}

// ---- PNG -------------------------------------------------------------------

struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  std::vector<uint8_t> rows;
  std::vector<png_bytep> row_pointers;
  ~PngDecodeState() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void png_error_handler(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngDecodeState*>(png_get_error_ptr(png));
  state->message = message != nullptr ? message : "PNG decoding failed";
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

// ---- encoder ---------------------------------------------------------------

struct JpegEncodeState {
  JpegErrorManager error{};
  jpeg_compress_struct info{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegEncodeState() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

}  // namespace

Result<void> decode_jpeg_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<FilePtr> file = open_for_reading(path);
  if (!file) return std::move(file).take_error();
  auto state = std::make_unique<JpegDecodeState>();
  jpeg_decompress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_decode_message;
  if (setjmp(state->error.jump)) return fail(state->error.message);

  jpeg_create_decompress(info);
  state->created = true;
  state->source.attach(info, file->get());
  jpeg_read_header(info, TRUE);
  state->header = state->source.take_kept();

  const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  const uint64_t needed = uint64_t{info->image_width} * info->image_height * (grey ? 1 : 3);
  if (needed > max_pixel_bytes) return fail(limit_exceeded(needed, max_pixel_bytes));

  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  jpeg_calc_output_dimensions(info);
  const uint32_t width = info->output_width;
  const int out_components = info->output_components;
  DecodedLayout layout;
  layout.width = width;
  layout.height = info->output_height;
  layout.channels = grey ? 1 : 3;
  layout.pixel_stride = cmyk ? 3 : out_components;
  sink.begin(layout);

  state->helpers = sink.helpers();
  const unsigned threads = state->helpers.count + 1;
  // With enough threads, the scan's rows may be entropy-decoded on all of
  // them, from an index of where each begins made on all of them too.
  const bool from_index = threads >= kIndexedScanThreads && may_index(*info);
  if (state->helpers.count > 0 && state->helpers.post) {
    state->strips = JpegStrips::make(*info, state->header, sink, layout, cmyk, threads, from_index);
  }
  if (state->strips) {
    info->raw_data_out = TRUE;
    jpeg_start_decompress(info);
    if (from_index && indexes(*info)) {
      std::optional<ScanBytes> scan = room_for_scan(file->get(), state->header.size());
      const size_t pieces = scan ? std::min<size_t>(threads, scan->size / kLeastPieceBytes) : 0;
      std::optional<std::vector<JpegRowStart>> index;
      if (pieces >= 2) {
        index = index_jpeg_scan(info, scan->data.as<JOCTET>(), scan->size, static_cast<unsigned>(pieces),
                                state->helpers.post, scan->load);
      }
      if (index) {
        state->strips->use_index(info, std::move(scan->data), scan->size, std::move(*index));
        state->strips->start_row_workers(state->helpers, index_fillers(threads));
        Result<void> done = state->strips->finish_from_index();
        state->strips.reset();
        return done;
      }
      // Broken data, or pieces that did not meet: one scan, as below.
    }
    // The scan is entropy-decoded here; the strips make the rows.
    state->strips->capture(
        info, [source = &state->source, offset = state->header.size()] { return source->rewind_to(offset); });
    // The scan makes no samples: its coefficient controller ignores these.
    JSAMPARRAY planes[MAX_COMPONENTS] = {};
    const JDIMENSION imcu_lines = static_cast<JDIMENSION>(info->max_v_samp_factor * DCTSIZE);
    state->strips->start_helpers(state->helpers);
    state->source.read_ahead_on(state->helpers.post);
    while (info->output_scanline < info->output_height) {
      if (!state->strips->make_room_for(info->input_iMCU_row)) break;  // a strip failed
      if (jpeg_read_raw_data(info, planes, imcu_lines) == 0) {
        info->err->msg_code = JWRN_JPEG_EOF;
        (*info->err->format_message)(reinterpret_cast<j_common_ptr>(info), state->error.message);
        return fail(state->error.message);
      }
      state->strips->publish(info->input_iMCU_row);
    }
    Result<void> done = state->strips->finish();
    state->strips.reset();
    return done;
  }

  jpeg_start_decompress(info);
  const JDIMENSION batch = static_cast<JDIMENSION>(info->rec_outbuf_height);
  JSAMPARRAY rows = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                               width * out_components, batch);
  if (cmyk) state->rgb_row.resize(static_cast<size_t>(width) * 3);
  const bool inverted = info->saw_Adobe_marker;
  while (info->output_scanline < info->output_height) {
    JDIMENSION read = jpeg_read_scanlines(info, rows, batch);
    for (JDIMENSION r = 0; r < read; ++r) {
      if (cmyk) {
        cmyk_to_rgb(rows[r], state->rgb_row.data(), width, inverted);
        sink.row(state->rgb_row.data());
      } else {
        sink.row(static_cast<const uint8_t*>(rows[r]));
      }
    }
  }
  if (state->error.reached_end_of_file && jpeg_has_multiple_scans(info)) {
    info->err->msg_code = JWRN_JPEG_EOF;
    (*info->err->format_message)(reinterpret_cast<j_common_ptr>(info), state->error.message);
    return fail(state->error.message);
  }
  // Whatever follows the last scanline is not needed; the state's destructor
  // releases the decoder without reading on to the end marker.
  return {};
}

Result<void> decode_png_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<FilePtr> file = open_for_reading(path);
  if (!file) return std::move(file).take_error();
  auto state = std::make_unique<PngDecodeState>();
  state->png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), png_error_handler, png_warning_handler);
  if (state->png == nullptr) return fail("PNG decoder could not be created");
  png_structp png = state->png;
  if (setjmp(png_jmpbuf(png))) return fail(state->message);

  state->info = png_create_info_struct(png);
  if (state->info == nullptr) png_error(png, "out of memory");
  png_infop info = state->info;
  png_init_io(png, file->get());
  // The pixel-buffer limit bounds the image, so lift libpng's width and
  // height limits. Text chunks are never needed here and are skipped
  // unread, so no compressed text is inflated; any other ancillary chunk is
  // held to fixed caps.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png, kPngChunkCacheMax);
  png_set_chunk_malloc_max(png, kPngChunkMallocMax);
  static constexpr png_byte kTextChunks[] = {'t', 'E', 'X', 't', 0,   'z', 'T', 'X',
                                             't', 0,   'i', 'T', 'X', 't', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
  png_read_info(png, info);

  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The decoded format: palettes become RGB, low-bit grey 8-bit grey, and a
  // transparency chunk an alpha channel.
  int decoded_channels = (color_type & PNG_COLOR_MASK_PALETTE) ? 3 : png_get_channels(png, info);
  if (has_trns && !(color_type & PNG_COLOR_MASK_ALPHA)) ++decoded_channels;
  const uint64_t needed = uint64_t{width} * height * decoded_channels * (bit_depth == 16 ? 2 : 1);
  if (needed > max_pixel_bytes) return fail(limit_exceeded(needed, max_pixel_bytes));

  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  DecodedLayout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  layout.pixel_stride = png_get_channels(png, info);
  layout.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  const size_t row_bytes = png_get_rowbytes(png, info);
  auto deliver = [&](const uint8_t* row) {
    if (layout.bits == 16) {
      sink.row(reinterpret_cast<const uint16_t*>(row));
    } else {
      sink.row(row);
    }
  };
  sink.begin(layout);

  if (passes > 1) {
    // Interlaced rows are complete only after the last pass.
    state->rows.resize(row_bytes * height);
    state->row_pointers.resize(height);
    for (uint32_t y = 0; y < height; ++y) state->row_pointers[y] = state->rows.data() + row_bytes * y;
    png_read_image(png, state->row_pointers.data());
    for (uint32_t y = 0; y < height; ++y) deliver(state->row_pointers[y]);
  } else {
    state->rows.resize(row_bytes);
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, state->rows.data(), nullptr);
      deliver(state->rows.data());
    }
  }
  return {};
}

Result<std::string> encode_jpeg(const Image8& image, int quality) {
  auto state = std::make_unique<JpegEncodeState>();
  jpeg_compress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_quiet_message;
  if (setjmp(state->error.jump)) return fail(state->error.message);

  jpeg_create_compress(info);
  state->created = true;
  jpeg_mem_dest(info, &state->buffer, &state->size);
  info->image_width = image.width;
  info->image_height = image.height;
  info->input_components = image.channels;
  info->in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults: the Annex K quantisation and Huffman tables, a JFIF 1.01 header
  // with density 1:1 and no unit, baseline coding.
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  for (int c = 0; c < info->num_components; ++c) {
    info->comp_info[c].h_samp_factor = 1;
    info->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(info, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * image.channels;
  while (info->next_scanline < info->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * info->next_scanline);
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return std::string(reinterpret_cast<const char*>(state->buffer), state->size);
}
