#include "utils/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void LargeBufferFree::operator()(void* memory) const { std::free(memory); }

void* allocate_large_buffer(size_t bytes) {
  if (bytes > static_cast<size_t>(-1) - kHugePage) return nullptr;
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, size == 0 ? kHugePage : size);
  // Only a hint: without huge pages the buffer works the same.
  if (memory != nullptr) ::madvise(memory, size, MADV_HUGEPAGE);
  return memory;
}
