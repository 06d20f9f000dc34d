#include "imaging/jpeg_scan_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "imaging/jpeg_scan_decoder.h"

namespace {

// A piece notes its decoder's state before every this many MCUs: enough for
// the piece before it to meet it within a few MCUs, and for a row's decoding
// to begin at most this many MCUs early.
constexpr uint64_t kStride = 8;
// A piece that began where no MCU does begins again a byte further on after
// a code no table holds, at most this many times.
constexpr int kMostRestarts = 64;
// A piece's decoder reads on into the next piece for at most this many MCUs
// to meet it (they meet within a few blocks as a rule).
constexpr uint64_t kMostOverlap = 4096;

// A decoder's state before MCU `mcu` of its piece's decoding.
struct Entry {
  uint64_t position;
  uint64_t mcu;
  int dc[MAX_COMPS_IN_SCAN];
};

Entry entry_of(const JpegScanDecoder& decoder, uint64_t mcu) {
  Entry entry;
  entry.position = decoder.position();
  entry.mcu = mcu;
  std::copy_n(decoder.dc(), MAX_COMPS_IN_SCAN, entry.dc);
  return entry;
}

// The entries of a piece, in order, in room of its own.
struct Log {
  Entry* entries = nullptr;
  size_t count = 0;
  size_t room = 0;
  size_t size() const { return count; }
  bool full() const { return count == room; }
  void push_back(const Entry& entry) { entries[count++] = entry; }
  const Entry& operator[](size_t i) const { return entries[i]; }
};

struct Piece {
  size_t begin = 0;  // its first byte
  size_t end = 0;    // the next piece's first byte, where it stops
  Log log;
  size_t trusted_from = 0;                   // the first entry since it last began again
  uint64_t mcus = 0;                         // MCUs decoded since then
  bool ended = false;                        // it can't go on: the data ends, or it gave up
  std::unique_ptr<JpegScanDecoder> decoder;  // where it stopped, unless ended
};

// MCUs decoded into here are dropped.
struct Scratch {
  JBLOCK blocks[D_MAX_BLOCKS_IN_MCU];
  JBLOCKROW rows[D_MAX_BLOCKS_IN_MCU];
  Scratch() {
    for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) rows[b] = &blocks[b];
  }
};

// Decodes `piece` from its first byte up to the next piece's, noting the
// state before every kStride-th MCU. Every piece but the first may begin
// inside a code: where its decoding meets a code no table holds, it begins
// again a byte further on.
void decode_piece(const JpegScanDecoder& like, const JOCTET* data, Piece& piece, bool first) {
  Scratch scratch;
  const int no_dc[MAX_COMPS_IN_SCAN] = {};
  int restarts = 0;
  auto begin_at = [&](size_t byte) {
    // Not at the byte after a 0xFF: a stuffed zero, or a marker's code.
    while (byte > 0 && byte < piece.end && data[byte - 1] == 0xFF) ++byte;
    piece.decoder = std::make_unique<JpegScanDecoder>(like, uint64_t{8} * byte, no_dc);
    piece.trusted_from = piece.log.size();
    piece.mcus = 0;
  };
  begin_at(piece.begin);
  // Room is left for reading on into the next piece.
  while (piece.log.size() + kMostOverlap / kStride + 1 < piece.log.room) {
    if (piece.mcus % kStride == 0) {
      const Entry at = entry_of(*piece.decoder, piece.mcus);
      if (at.position / 8 >= piece.end) return;  // the next piece's bytes
      piece.log.push_back(at);
    }
    if (piece.decoder->decode_mcu(scratch.rows)) {
      ++piece.mcus;
      continue;
    }
    if (first || piece.decoder->met_marker() || ++restarts > kMostRestarts) break;
    begin_at(piece.decoder->position() / 8 + 1);
  }
  piece.ended = true;
  piece.decoder.reset();
}

// The pieces of one scan, decoded by whichever threads take them.
struct Pieces {
  std::unique_ptr<JpegScanDecoder> like;  // whose tables every piece's decoder shares
  const JOCTET* data;
  size_t size;
  JpegScanLoad load;
  std::vector<Piece> pieces;
  std::atomic<unsigned> next_load{0};
  std::atomic<unsigned> next_decode{0};
  std::mutex mutex;
  std::condition_variable changed;
  unsigned loaded = 0;       // guarded by mutex
  unsigned decoded = 0;      // guarded by mutex
  bool load_failed = false;  // guarded by mutex

  // Reads in, then decodes, the pieces no thread has taken yet. No piece is
  // decoded before every one is read in: a piece's decoder reads on into
  // the next piece's bytes.
  void take() {
    const auto count = static_cast<unsigned>(pieces.size());
    for (unsigned k; (k = next_load.fetch_add(1)) < count;) {
      const bool read = load(pieces[k].begin, k + 1 < count ? pieces[k].end : size);
      {
        std::lock_guard lock(mutex);
        ++loaded;
        load_failed = load_failed || !read;
      }
      changed.notify_all();
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return loaded == count; });
      if (load_failed) return;
    }
    for (unsigned k; (k = next_decode.fetch_add(1)) < count;) {
      decode_piece(*like, data, pieces[k], k == 0);
      {
        std::lock_guard lock(mutex);
        ++decoded;
      }
      changed.notify_all();
    }
  }
};

}  // namespace

bool may_index(const jpeg_decompress_struct& info) {
  return JpegScanDecoder::takes(info) && info.restart_interval == 0;
}

bool indexes(const jpeg_decompress_struct& info) {
  if (!may_index(info)) return false;
  // A piece that begins some blocks into an MCU decodes the blocks with the
  // tables of others. Where shifting the MCU's blocks by some number gives
  // each the same tables (four components with one pair of tables), such a
  // piece decodes every code right but never finds where MCUs begin.
  const int blocks = info.blocks_in_MCU;
  auto tables = [&](int b) {
    const jpeg_component_info* comp = info.cur_comp_info[info.MCU_membership[b]];
    return std::pair(comp->dc_tbl_no, comp->ac_tbl_no);
  };
  for (int shift = 1; shift < blocks; ++shift) {
    bool alike = true;
    for (int b = 0; b < blocks && alike; ++b) alike = tables(b) == tables((b + shift) % blocks);
    if (alike) return false;
  }
  return true;
}

std::optional<std::vector<JpegRowStart>> index_jpeg_scan(
    j_decompress_ptr info, const JOCTET* data, size_t size, unsigned pieces,
    const std::function<void(std::function<void()>)>& post, const JpegScanLoad& load) {
  // One MCU row per iMCU row, but in a one-component scan, whose MCUs are
  // single blocks: a row of them per block row.
  const uint64_t per_row = info->comps_in_scan == 1
                               ? uint64_t{info->MCUs_per_row} * info->cur_comp_info[0]->v_samp_factor
                               : info->MCUs_per_row;
  const uint64_t total = uint64_t{info->MCUs_per_row} * info->MCU_rows_in_scan;
  pieces = std::max(1u, pieces);

  // Each piece has room for every MCU of the scan (the bytes per MCU vary
  // much over an image) and for reading on into the next. Left
  // uninitialised: only the pages of what it notes are touched.
  const size_t room = static_cast<size_t>((total + kMostOverlap) / kStride + 4);
  std::unique_ptr<Entry[]> logs(new Entry[size_t{pieces} * room]);
  auto shared = std::make_shared<Pieces>();
  const int no_dc[MAX_COMPS_IN_SCAN] = {};
  shared->like = std::make_unique<JpegScanDecoder>(info, data, size, 0, no_dc);
  shared->data = data;
  shared->size = size;
  shared->load = load;
  shared->pieces.resize(pieces);
  for (unsigned k = 0; k < pieces; ++k) {
    Piece& piece = shared->pieces[k];
    piece.begin = size * k / pieces;
    piece.end = k + 1 < pieces ? size * (k + 1) / pieces : size + 1;
    piece.log.entries = logs.get() + size_t{k} * room;
    piece.log.room = room;
  }
  for (unsigned k = 1; k < pieces; ++k) post([shared] { shared->take(); });
  shared->take();
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(
        lock, [&] { return shared->loaded == pieces && (shared->load_failed || shared->decoded == pieces); });
    if (shared->load_failed) return std::nullopt;
  }

  // From the first piece on: MCU `from_mcu` of each piece's last decoding
  // is the scan's MCU `base`; its decoder reads on into the next piece
  // until it is where an MCU the next piece noted begins, from where that
  // piece's decoding is the true one, its DC predictions off by a constant.
  std::vector<JpegRowStart> rows(info->total_iMCU_rows);
  JDIMENSION next_row = 0;
  uint64_t base = 0;
  uint64_t from_mcu = 0;
  unsigned dc_offset[MAX_COMPS_IN_SCAN] = {};
  Scratch scratch;
  for (unsigned k = 0; k < pieces; ++k) {
    Piece& piece = shared->pieces[k];
    // The scan's MCUs up to `end` decoded by this piece: the rows that
    // begin among them.
    auto take_rows = [&](uint64_t end) {
      for (; next_row < rows.size() && next_row * per_row < end; ++next_row) {
        const uint64_t mcu = from_mcu + (next_row * per_row - base);
        const Entry& entry = piece.log[piece.trusted_from + mcu / kStride];
        rows[next_row].position = entry.position;
        for (int c = 0; c < MAX_COMPS_IN_SCAN; ++c) {
          rows[next_row].dc[c] = static_cast<int>(static_cast<unsigned>(entry.dc[c]) + dc_offset[c]);
        }
        rows[next_row].skip = static_cast<unsigned>(mcu - entry.mcu);
      }
    };
    auto decoded = [&] { return base + (piece.mcus - from_mcu); };
    if (decoded() >= total) {
      take_rows(total);
      return rows;
    }
    if (piece.ended || k + 1 == pieces) return std::nullopt;
    Piece& following = shared->pieces[k + 1];
    size_t meets = following.trusted_from;
    for (uint64_t n = 0;; ++n) {
      if (n == kMostOverlap) return std::nullopt;
      const uint64_t position = piece.decoder->position();
      while (meets < following.log.size() && following.log[meets].position < position) ++meets;
      if (meets == following.log.size()) return std::nullopt;
      if (following.log[meets].position == position) break;
      if (piece.mcus % kStride == 0) piece.log.push_back(entry_of(*piece.decoder, piece.mcus));
      if (!piece.decoder->decode_mcu(scratch.rows)) return std::nullopt;
      ++piece.mcus;
      if (decoded() >= total) {
        take_rows(total);
        return rows;
      }
    }
    const uint64_t meeting = decoded();
    take_rows(meeting);
    for (int c = 0; c < MAX_COMPS_IN_SCAN; ++c) {
      dc_offset[c] = static_cast<unsigned>(piece.decoder->dc()[c]) + dc_offset[c] -
                     static_cast<unsigned>(following.log[meets].dc[c]);
    }
    base = meeting;
    from_mcu = following.log[meets].mcu;
  }
  return std::nullopt;
}
