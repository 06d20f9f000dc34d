#include "imaging/jpeg_scan_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Bits one look-up reads: codes this long or shorter, and most code and
// value pairs, come whole from the table (16 KiB for a scan's two AC
// tables, within the first-level cache).
constexpr int kFastBits = 11;

// A look-up entry: bits 0-4 the bits it takes (0: the code is longer than
// kFastBits), bit 5 set when the entry holds the coefficient's value too (its
// extra bits lie within the look-up, or it has none), bits 8-15 the symbol,
// bits 16-31 the value.
constexpr int32_t kLengthMask = 31;
constexpr int32_t kWhole = 32;

// Zigzag position to natural position, with 16 more entries for a run that
// goes past the block's end in a broken stream (libjpeg stores those at the
// last position, and so does this).
constexpr uint8_t kNaturalOrder[64 + 16] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
                                            63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// The value of `extra`, the `size` bits that follow a code.
constexpr int extend(int extra, int size) {
  return extra < (1 << (size - 1)) ? extra - (1 << size) + 1 : extra;
}

// True if any of the 8 bytes is 0xFF.
constexpr bool has_ff(uint64_t bytes) {
  return ((~bytes - 0x0101010101010101ull) & bytes & 0x8080808080808080ull) != 0;
}

}  // namespace

// A Huffman table as the decoder reads it: the look-up, then libjpeg's own
// canonical decoding for longer codes.
struct JpegScanDecoder::Table {
  int32_t fast[1 << kFastBits];
  int32_t maxcode[18];  // the largest code of each length, -1 if none
  int32_t valoffset[18];
  uint8_t values[256];

  void build(const JHUFF_TBL& table) {
    // libjpeg checked the table when the scan started: the counts and the
    // codes fit.
    int sizes[257];
    int codes[256];
    int count = 0;
    for (int length = 1; length <= 16; ++length) {
      for (int i = 0; i < table.bits[length] && count < 256; ++i) sizes[count++] = length;
    }
    sizes[count] = 0;
    int code = 0;
    for (int p = 0, length = sizes[0]; sizes[p] != 0; ++length, code <<= 1) {
      while (sizes[p] == length) codes[p++] = code++;
    }
    int p = 0;
    for (int length = 1; length <= 16; ++length) {
      if (table.bits[length] != 0) {
        valoffset[length] = p - codes[p];
        p += table.bits[length];
        maxcode[length] = codes[p - 1];
      } else {
        maxcode[length] = -1;
      }
    }
    valoffset[17] = 0;
    maxcode[17] = 0xFFFFF;
    std::memcpy(values, table.huffval, sizeof values);

    std::fill_n(fast, 1 << kFastBits, 0);
    for (p = 0; p < count && sizes[p] <= kFastBits; ++p) {
      const int length = sizes[p];
      const int symbol = table.huffval[p];
      const int size = symbol & 15;
      const int first = codes[p] << (kFastBits - length);
      for (int fill = 0; fill < 1 << (kFastBits - length); ++fill) {
        int32_t entry = length | symbol << 8;
        if (size == 0) {
          entry |= kWhole;
        } else if (length + size <= kFastBits) {
          const int extra = (fill >> (kFastBits - length - size)) & ((1 << size) - 1);
          entry = (length + size) | kWhole | symbol << 8 | static_cast<int32_t>(extend(extra, size) * 65536);
        }
        fast[first + fill] = entry;
      }
    }
  }
};

// The stream's state, handed to the slow paths.
struct JpegScanDecoder::State {
  uint64_t acc;
  int bits;
  int pad;
  const JOCTET* next;
  const JOCTET* end;
};

bool JpegScanDecoder::takes(const jpeg_decompress_struct& info) {
  return !info.progressive_mode && !info.arith_code;
}

JpegScanDecoder::JpegScanDecoder(j_decompress_ptr info) : info_(info) {
  use_tables();
  restarts_to_go_ = info->restart_interval;
  next_ = info->src->next_input_byte;
  end_ = next_ + info->src->bytes_in_buffer;
}

JpegScanDecoder::JpegScanDecoder(j_decompress_ptr info, const JOCTET* data, size_t size, uint64_t position,
                                 const int* dc)
    : info_(info) {
  use_tables();
  data_ = data;
  end_ = data + size;
  start_at(position, dc);
}

JpegScanDecoder::JpegScanDecoder(const JpegScanDecoder& like, uint64_t position, const int* dc)
    : info_(like.info_), tables_(like.tables_), blocks_(like.blocks_) {
  std::copy(std::begin(like.dc_), std::end(like.dc_), dc_);
  std::copy(std::begin(like.ac_), std::end(like.ac_), ac_);
  std::copy(std::begin(like.component_), std::end(like.component_), component_);
  data_ = like.data_;
  end_ = like.end_;
  start_at(position, dc);
}

// A decoder reading from memory: at bit `position` of the data, with the DC
// predictions `dc`.
void JpegScanDecoder::start_at(uint64_t position, const int* dc) {
  std::copy_n(dc, MAX_COMPS_IN_SCAN, last_dc_);
  const auto size = static_cast<uint64_t>(end_ - data_);
  State state{0, 0, 0, data_ + std::min<uint64_t>(position / 8, size), end_};
  refill_slowly(state);
  acc_ = state.acc << (position % 8);
  bits_ = state.bits - static_cast<int>(position % 8);
  pad_ = state.pad;
  next_ = state.next;
}

void JpegScanDecoder::use_tables() {
  // One table per Huffman table the scan uses: DC tables first, then AC.
  // Left uninitialised: only the ones used are built, and read.
  std::shared_ptr<Table[]> tables(new Table[2 * NUM_HUFF_TBLS]);
  bool built[2 * NUM_HUFF_TBLS] = {};
  auto table = [&](int index, const JHUFF_TBL* from) {
    if (!built[index]) tables[index].build(*from);
    built[index] = true;
    return &tables[index];
  };
  blocks_ = info_->blocks_in_MCU;
  for (int b = 0; b < blocks_; ++b) {
    const int ci = info_->MCU_membership[b];
    const jpeg_component_info* comp = info_->cur_comp_info[ci];
    dc_[b] = table(comp->dc_tbl_no, info_->dc_huff_tbl_ptrs[comp->dc_tbl_no]);
    ac_[b] = table(NUM_HUFF_TBLS + comp->ac_tbl_no, info_->ac_huff_tbl_ptrs[comp->ac_tbl_no]);
    component_[b] = ci;
  }
  tables_ = std::move(tables);
}

JpegScanDecoder::~JpegScanDecoder() = default;

// The next byte of the scan, from the source's next buffer when this one is
// used up.
int JpegScanDecoder::next_byte(State& state) {
  if (state.next == state.end) {
    if (data_ != nullptr) return -1;
    info_->src->next_input_byte = state.end;
    info_->src->bytes_in_buffer = 0;
    // The source makes up an end marker at the file's end, and never suspends.
    if (!(*info_->src->fill_input_buffer)(info_) || info_->src->bytes_in_buffer == 0) return -1;
    state.next = info_->src->next_input_byte;
    state.end = state.next + info_->src->bytes_in_buffer;
  }
  return *state.next++;
}

// Fills the bit buffer byte by byte: a stuffed zero after 0xFF is dropped,
// and at a marker the data ends (what follows it is made-up zeros).
void JpegScanDecoder::refill_slowly(State& state) {
  // The quick refill leaves bits of bytes not yet taken below the buffer's
  // own; they go.
  state.acc &= ~(~uint64_t{0} >> state.bits);
  while (state.bits <= 56) {
    if (marker_ != 0) {
      state.pad += 64 - state.bits;
      state.bits = 64;
      return;
    }
    const JOCTET* at = state.next;
    int byte = next_byte(state);
    if (byte == 0xFF) {
      byte = next_byte(state);
      if (byte != 0) {
        marker_at_ = at;
        // Fill bytes may come before a marker's code. A fill byte before
        // a stuffed zero is no marker, but libjpeg's reading of it is
        // its own: it ends the data here too.
        while (byte == 0xFF) byte = next_byte(state);
        marker_ = byte > 0 ? byte : kNotAMarker;
        continue;
      }
      byte = 0xFF;
    } else if (byte < 0) {
      marker_at_ = at;
      marker_ = kNotAMarker;
      continue;
    }
    state.acc |= uint64_t(byte) << (56 - state.bits);
    state.bits += 8;
  }
}

// Takes the restart marker that must come next: the data's end at a marker,
// with only the last byte's padding left. Anything else (extra bytes, a
// marker of another number) is libjpeg's to mend.
bool JpegScanDecoder::restart(State& state) {
  if (marker_ == 0) refill_slowly(state);
  if (marker_ != JPEG_RST0 + next_restart_ || state.bits - state.pad >= 8) return false;
  state.acc = 0;
  state.bits = 0;
  state.pad = 0;
  marker_ = 0;
  std::fill(std::begin(last_dc_), std::end(last_dc_), 0);
  restarts_to_go_ = info_->restart_interval;
  next_restart_ = (next_restart_ + 1) & 7;
  return true;
}

bool JpegScanDecoder::decode_mcu(JBLOCKROW* blocks) {
  // The stream's state in locals of their own, so that they stay in
  // registers; the slow paths take them packed and give them back.
  uint64_t acc = acc_;
  int bits = bits_;
  int pad = pad_;
  const JOCTET* next = next_;
  const JOCTET* end = end_;
  auto slowly = [&](auto&& step) {
    State state{acc, bits, pad, next, end};
    const auto result = step(state);
    acc = state.acc;
    bits = state.bits;
    pad = state.pad;
    next = state.next;
    end = state.end;
    return result;
  };
  auto peek = [&](int count) { return acc >> (64 - count); };
  auto skip = [&](int count) {
    acc <<= count;
    bits -= count;
  };
  auto take = [&](int count) {
    const int value = static_cast<int>(peek(count));
    skip(count);
    return value;
  };
  auto refill = [&] {
    if (bits >= 32) return;
    if (end - next >= 8 && marker_ == 0) {
      uint64_t bytes;
      std::memcpy(&bytes, next, sizeof bytes);
      if (!has_ff(bytes)) {
        // Eight bytes at once, of which the whole ones that fit are taken;
        // the bits of the rest lie below and are the same bytes next time.
        acc |= __builtin_bswap64(bytes) >> bits;
        const int taken = (63 - bits) >> 3;
        next += taken;
        bits += taken * 8;
        return;
      }
    }
    slowly([&](State& state) {
      refill_slowly(state);
      return true;
    });
  };
  // A symbol whose code is longer than the look-up: libjpeg's canonical
  // decoding. -1 for a code the table lacks.
  auto long_code = [&](const Table& table) {
    const int peeked = static_cast<int>(peek(16));
    for (int length = kFastBits + 1; length <= 16; ++length) {
      const int code = peeked >> (16 - length);
      if (code <= table.maxcode[length]) {
        skip(length);
        return static_cast<int>(table.values[(code + table.valoffset[length]) & 0xFF]);
      }
    }
    return -1;
  };
  auto refuse = [&] {
    for (int b = 0; b < blocks_; ++b) std::memset(blocks[b], 0, sizeof(JBLOCK));
    return false;
  };

  if (info_->restart_interval != 0) {
    if (restarts_to_go_ == 0 && !slowly([&](State& state) { return restart(state); })) return refuse();
    --restarts_to_go_;
  }
  for (int b = 0; b < blocks_; ++b) {
    JCOEF* block = blocks[b][0];
    const Table& dc = *dc_[b];
    const Table& ac = *ac_[b];

    // The DC difference.
    refill();
    int32_t entry = dc.fast[peek(kFastBits)];
    int difference;
    if (entry & kWhole) {
      skip(entry & kLengthMask);
      difference = entry >> 16;
    } else {
      int symbol;
      if ((entry & kLengthMask) != 0) {
        skip(entry & kLengthMask);
        symbol = (entry >> 8) & 0xFF;
      } else if ((symbol = long_code(dc)) < 0) {
        return refuse();
      }
      const int size = symbol & 15;
      difference = size != 0 ? extend(take(size), size) : 0;
    }
    // A broken stream's differences can add up past an int: as in libjpeg,
    // the sum wraps, and the coefficient keeps its low bits.
    const int dc_value =
        static_cast<int>(static_cast<unsigned>(last_dc_[component_[b]]) + static_cast<unsigned>(difference));
    last_dc_[component_[b]] = dc_value;
    block[0] = static_cast<JCOEF>(dc_value);

    // The AC coefficients, each after a run of zeros, to the block's end.
    for (int k = 1; k < DCTSIZE2;) {
      refill();
      entry = ac.fast[peek(kFastBits)];
      int symbol;
      int value = 0;
      if (entry & kWhole) {
        skip(entry & kLengthMask);
        symbol = (entry >> 8) & 0xFF;
        value = entry >> 16;
      } else {
        if ((entry & kLengthMask) != 0) {
          skip(entry & kLengthMask);
          symbol = (entry >> 8) & 0xFF;
        } else if ((symbol = long_code(ac)) < 0) {
          return refuse();
        }
        if ((symbol & 15) != 0) value = extend(take(symbol & 15), symbol & 15);
      }
      const int run = symbol >> 4;
      if ((symbol & 15) != 0) {
        k += run;
        block[kNaturalOrder[k]] = static_cast<JCOEF>(value);
        ++k;
      } else if (run == 15) {
        k += 16;
      } else {
        break;  // end of block
      }
    }
  }
  // Bits made up past a marker were read: the data ended inside this MCU.
  if (bits < pad) return refuse();
  acc_ = acc;
  bits_ = bits;
  pad_ = pad;
  next_ = next;
  end_ = end;
  return true;
}

uint64_t JpegScanDecoder::position() const {
  // The bits not yet taken are the last ones of the whole bytes read before
  // `next_` (before the marker, once met), a stuffed 0xFF being two bytes.
  const int bits = bits_ - pad_;
  const int bytes = (bits + 7) / 8;
  const JOCTET* at = marker_ != 0 ? marker_at_ : next_;
  for (int i = 0; i < bytes; ++i) {
    --at;
    if (*at == 0 && at > data_ && at[-1] == 0xFF) --at;
  }
  return 8 * static_cast<uint64_t>(at - data_) + static_cast<uint64_t>(8 * bytes - bits);
}
