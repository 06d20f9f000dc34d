// Memory for large, short-lived working buffers (tens of MiB), mapped afresh
// and so zero-filled, and asked for in huge pages where the system grants
// them, so that first touching it takes a few page faults instead of
// thousands.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

struct LargeBufferUnmap {
  size_t bytes = 0;
  void operator()(void* memory) const;
};

template <typename T>
using LargeBuffer = std::unique_ptr<T[], LargeBufferUnmap>;

// `bytes` zero bytes (at least one page); null when they can't be had.
void* map_large_buffer(size_t bytes, size_t& mapped);

// Faults in the pages of `buffer` (zero-filled, contents untouched), so that
// the thread that fills it later need not; safe while other threads write
// to it. Does nothing where the system can't.
template <typename T>
void prefault_large_buffer(const LargeBuffer<T>& buffer);
void prefault_mapping(void* memory, size_t bytes);

// `count` zero-filled elements; null when they can't be had.
template <typename T>
LargeBuffer<T> make_large_buffer(size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (count > static_cast<size_t>(-1) / sizeof(T)) return LargeBuffer<T>(nullptr, LargeBufferUnmap{});
  size_t mapped = 0;
  void* memory = map_large_buffer(count * sizeof(T), mapped);
  return LargeBuffer<T>(static_cast<T*>(memory), LargeBufferUnmap{mapped});
}

template <typename T>
void prefault_large_buffer(const LargeBuffer<T>& buffer) {
  if (buffer) prefault_mapping(buffer.get(), buffer.get_deleter().bytes);
}

// A large working buffer that outlives its user: taken from the process's
// spare mappings when one is big enough, else mapped afresh (zero-filled),
// and handed back to the spares when destroyed, so that a run of images of
// similar size faults in and clears its working memory once rather than per
// image. Its bytes are whatever its last user left in it (all zero when
// that user said so, see zeroed()). The spares are
// bounded in number and bytes; beyond that a buffer is unmapped. A buffer may
// be taken and given back on any thread, also while the process exits.
class ReusedBuffer {
 public:
  ReusedBuffer() = default;
  // At least `bytes` bytes; empty when they can't be had.
  static ReusedBuffer take(size_t bytes);
  ReusedBuffer(ReusedBuffer&& other) noexcept;
  ReusedBuffer& operator=(ReusedBuffer&& other) noexcept;
  ~ReusedBuffer();

  explicit operator bool() const { return memory_ != nullptr; }
  void* data() const { return memory_; }
  template <typename T>
  T* as() const {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    return static_cast<T*>(memory_);
  }
  size_t bytes() const { return bytes_; }
  // True when it was mapped for this user (its pages not yet faulted in).
  bool fresh() const { return fresh_; }
  // True when every byte was zero as it was taken: freshly mapped, or given
  // back by a user that declared it so.
  bool zeroed() const { return zeroed_; }
  // The user's word that every byte is zero as it gives the buffer back;
  // without it the next user finds it not zeroed.
  void give_back_zeroed(bool zeroed) { give_back_zeroed_ = zeroed; }

 private:
  ReusedBuffer(void* memory, size_t bytes, bool fresh, bool zeroed)
      : memory_(memory), bytes_(bytes), fresh_(fresh), zeroed_(zeroed) {}
  void release();

  void* memory_ = nullptr;
  size_t bytes_ = 0;
  bool fresh_ = false;
  bool zeroed_ = false;
  bool give_back_zeroed_ = false;
};
