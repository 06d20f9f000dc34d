// Uninitialised memory for large, short-lived working buffers (tens of MiB),
// asked for in huge pages where the system grants them, so that first
// touching it takes a few page faults instead of thousands.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

struct LargeBufferFree {
  void operator()(void* memory) const;
};

template <typename T>
using LargeBuffer = std::unique_ptr<T[], LargeBufferFree>;

// `bytes` uninitialised bytes; null when they can't be had.
void* allocate_large_buffer(size_t bytes);

// `count` uninitialised elements; null when they can't be had.
template <typename T>
LargeBuffer<T> make_large_buffer(size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (count > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
  return LargeBuffer<T>(static_cast<T*>(allocate_large_buffer(count * sizeof(T))));
}
