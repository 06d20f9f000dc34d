#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <memory>

// Entropy-decodes a sequential Huffman-coded scan MCU by MCU into the same
// coefficients as libjpeg's own decoder, a fifth or so faster: it reads the
// stream 64 bits at a time, and one table look-up gives most coefficients
// whole (code, run and value). It reads the scan's bytes from the
// decompressor's source, which must not suspend.
//
// It takes on only what it decodes exactly as libjpeg does. A stream that
// is not plainly well formed (a code no table holds, a coefficient beyond
// the data, a restart marker not where it should be) makes decode_mcu()
// refuse; the caller then hands the scan to libjpeg, which decodes, warns
// or fails as it always does.
class JpegScanDecoder {
 public:
  // True for a scan this decoder takes on: sequential and Huffman-coded.
  // REQUIRES: `info` has started decompression with every component needed
  // at full size (8-bit samples are all this libjpeg reads).
  static bool takes(const jpeg_decompress_struct& info);

  // Reads the scan from `info`'s source, from its current position (the
  // scan's first byte). REQUIRES: takes(*info); `info` outlives this.
  explicit JpegScanDecoder(j_decompress_ptr info);
  // Reads the scan from `data`, whose `size` bytes begin with the scan's
  // data, from the bit at `position` (8 x byte + bit, as position() gives
  // it), with the DC predictions `dc` (one per component of the scan); the
  // data ends where they do. REQUIRES: takes(*info) and no restart
  // interval; `info` and `data` outlive this.
  JpegScanDecoder(j_decompress_ptr info, const JOCTET* data, size_t size, uint64_t position, const int* dc);
  // Reads the same data as `like`, a decoder reading from memory, with its
  // tables (built once for all such decoders), from `position` with the DC
  // predictions `dc`. `like` may be used and destroyed meanwhile.
  JpegScanDecoder(const JpegScanDecoder& like, uint64_t position, const int* dc);
  ~JpegScanDecoder();
  JpegScanDecoder(const JpegScanDecoder&) = delete;
  JpegScanDecoder& operator=(const JpegScanDecoder&) = delete;

  // Decodes the next MCU into `blocks` (info->blocks_in_MCU of them, all
  // zeros): only nonzero coefficients are written. False if this decoder
  // can't vouch for the MCU: the blocks are all zeros again, and this
  // decoder is done (the scan is libjpeg's from then on).
  bool decode_mcu(JBLOCKROW* blocks);

  // Of a decoder reading from memory, between MCUs: where the next MCU's
  // first bit is, 8 x its byte's offset in the data + the bit (0 the
  // highest). Two decoders at the same position decode alike from there.
  uint64_t position() const;
  // The DC predictions, one per component of the scan.
  const int* dc() const { return last_dc_; }
  // The data has ended: the decoder has met a marker, or the data's end.
  bool met_marker() const { return marker_ != 0; }

 private:
  struct Table;
  struct State;

  void use_tables();
  void start_at(uint64_t position, const int* dc);
  bool restart(State& state);
  void refill_slowly(State& state);
  int next_byte(State& state);

  j_decompress_ptr info_;
  // The DC and AC tables of each block of the MCU, shared between blocks
  // and with the decoders made like this one.
  std::shared_ptr<const Table[]> tables_;
  const Table* dc_[D_MAX_BLOCKS_IN_MCU] = {};
  const Table* ac_[D_MAX_BLOCKS_IN_MCU] = {};
  int component_[D_MAX_BLOCKS_IN_MCU] = {};  // which DC prediction each block uses
  int blocks_ = 0;
  // The stream: `bits` bits at the top of `acc`, the lowest `pad` of them
  // zeros made up past a marker.
  uint64_t acc_ = 0;
  int bits_ = 0;
  int pad_ = 0;
  const JOCTET* next_ = nullptr;
  const JOCTET* end_ = nullptr;
  // Reading from memory: the data's first byte, and where the marker the
  // data ran into begins.
  const JOCTET* data_ = nullptr;
  const JOCTET* marker_at_ = nullptr;
  // The marker the data ran into: 0 before, kNotAMarker where the data
  // ended otherwise.
  static constexpr int kNotAMarker = 0x100;
  int marker_ = 0;
  int last_dc_[MAX_COMPS_IN_SCAN] = {};
  unsigned restarts_to_go_ = 0;
  int next_restart_ = 0;
};
