// The JPEG decoder's source: an image file read a chunk at a time, the next
// chunk read ahead on a helper thread while the decoder works through the
// current one.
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

// Reads a file into a libjpeg decompressor a chunk at a time, into one
// buffer large enough that the decoder's fast Huffman path (it wants a few
// hundred bytes at hand) runs on nearly every block, without holding the
// whole file. Until told to stop, it also keeps every byte it has passed on
// (at most 16 MiB), so that the header can be handed to the strip decoders.
// Once given helpers, it reads the next chunk on one of them while the
// decoder works through the current one, so that the thread entropy-decoding
// the scan spends no time reading.
//
// A file that ends early gives libjpeg's end-of-file warning and a made-up
// end marker, as libjpeg's own sources do; an empty one fails the decode.
// No copying: the decompressor points at this object.
class ReadAheadSource {
 public:
  ReadAheadSource() = default;
  // Waits for a chunk read under way; the file and buffers are not touched
  // afterwards.
  ~ReadAheadSource();
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  // Makes this `info`'s source, reading `from` from its current position.
  // REQUIRES: `from` and `info` outlive this (or its last use by `info`).
  void attach(j_decompress_ptr info, FILE* from);

  // The bytes passed on so far (the header, once it is read), or none when
  // there were more than the bound; keeping stops.
  std::vector<uint8_t> take_kept();

  // From now on, reads the next chunk by a task given to `helpers` while
  // the decoder reads this one. A task may run after this object is gone:
  // it then does nothing.
  void read_ahead_on(std::function<void(std::function<void()>)> helpers);

  // Reads on from `offset` in the file, as if nothing after it had been
  // read. False if the file can't be repositioned.
  bool rewind_to(size_t offset);

 private:
  struct ReadAhead;

  void keep(const JOCTET* bytes, size_t count);
  void read_ahead();
  size_t next_chunk();
  static void init(j_decompress_ptr);
  static void term(j_decompress_ptr);
  static boolean fill(j_decompress_ptr info);
  static void skip(j_decompress_ptr info, long count);

  jpeg_source_mgr base_{};  // first, so that the decoder's pointer is this
  FILE* file_ = nullptr;
  std::unique_ptr<JOCTET[]> buffer_;                 // the chunk the decoder reads
  std::unique_ptr<JOCTET[]> spare_;                  // the one read ahead into
  std::function<void(std::function<void()>)> post_;  // to the helpers, once reading ahead
  std::shared_ptr<ReadAhead> ahead_;                 // the read under way
  size_t filled_ = 0;                                // bytes of the file in `buffer_`
  bool started_ = false;
  bool keeping_ = true;
  bool kept_all_ = true;  // nothing was dropped for the bound
  std::vector<uint8_t> kept_;
};
