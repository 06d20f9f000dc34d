/*
 * Maps and unmaps anonymous memory in whole 2 MiB units, handing back the rounded size that the
 * deleter later needs for unmapping.
 */
#include "utils/large_buffer.h"

#include <sys/mman.h>

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void LargeBufferUnmap::operator()(void* memory) const {
  if (memory != nullptr) ::munmap(memory, bytes);
}

void* map_large_buffer(size_t bytes, size_t& mapped) {
  mapped = 0;
  // Keeps the rounding below from wrapping around to a small size.
  if (bytes > static_cast<size_t>(-1) - kHugePage) return nullptr;
  // Rounds up to whole units: 3 MiB becomes 4 MiB.
  const size_t size = bytes == 0 ? kHugePage : (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Only a hint: without huge pages the buffer works the same.
  ::madvise(memory, size, MADV_HUGEPAGE);
  mapped = size;
  return memory;
}

void prefault_mapping(void* memory, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(memory, bytes, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)bytes;
#endif
}
