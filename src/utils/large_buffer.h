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
