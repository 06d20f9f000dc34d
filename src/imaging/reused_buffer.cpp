#include "imaging/reused_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
}  // namespace

void LargeBufferUnmap::operator()(void* memory) const {
  if (memory != nullptr) ::munmap(memory, bytes);
}

void* map_large_buffer(size_t bytes, size_t& mapped) {
  mapped = 0;
  if (bytes > static_cast<size_t>(-1) - kHugePage) return nullptr;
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
  // A huge page at a time: faulting in holds the process's memory map, and
  // another thread that maps memory meanwhile waits for it to let go.
  // From the start of the page `memory` lies in: the system takes whole pages.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(memory) % kPage;
  auto* at = static_cast<char*>(memory) - offset;
  bytes += offset;
  while (bytes > 0) {
    const size_t chunk = std::min(bytes, kHugePage - reinterpret_cast<uintptr_t>(at) % kHugePage);
    ::madvise(at, chunk, MADV_POPULATE_WRITE);
    at += chunk;
    bytes -= chunk;
  }
#else
  (void)memory;
  (void)bytes;
#endif
}

namespace {

// Spare mappings: enough for one preparation's working buffers (the file,
// the coefficient ring and the filtered rows of a 100 MP image).
constexpr size_t kMostSpares = 6;
constexpr size_t kMostSpareBytes = size_t{192} << 20;

struct Spare {
  void* memory;
  size_t bytes;
  bool zeroed;
};

struct Spares {
  std::mutex mutex;
  std::vector<Spare> list;  // guarded by mutex
};

// Never destroyed: a buffer may be handed back by a worker-pool thread while
// the process exits, after the exit handlers have destroyed every static.
Spares& spare_pool() {
  static Spares* const spares = new Spares;
  return *spares;
}

}  // namespace

ReusedBuffer ReusedBuffer::take(size_t bytes) {
  {
    Spares& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    std::vector<Spare>& spares = pool.list;
    auto best = spares.end();
    // The smallest that fits; of those, the one given back last, whose
    // pages are the likeliest still in the caches.
    for (auto it = spares.begin(); it != spares.end(); ++it) {
      if (it->bytes >= bytes && (best == spares.end() || it->bytes <= best->bytes)) best = it;
    }
    if (best != spares.end()) {
      const Spare spare = *best;
      spares.erase(best);
      return ReusedBuffer(spare.memory, spare.bytes, false, spare.zeroed);
    }
  }
  size_t mapped = 0;
  void* memory = map_large_buffer(bytes, mapped);
  if (memory == nullptr) return {};
  return ReusedBuffer(memory, mapped, true, true);
}

ReusedBuffer::ReusedBuffer(ReusedBuffer&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      fresh_(other.fresh_),
      zeroed_(other.zeroed_),
      give_back_zeroed_(std::exchange(other.give_back_zeroed_, false)) {}

ReusedBuffer& ReusedBuffer::operator=(ReusedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = std::exchange(other.memory_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    fresh_ = other.fresh_;
    zeroed_ = other.zeroed_;
    give_back_zeroed_ = std::exchange(other.give_back_zeroed_, false);
  }
  return *this;
}

ReusedBuffer::~ReusedBuffer() { release(); }

void ReusedBuffer::release() {
  if (memory_ == nullptr) return;
  std::vector<Spare> dropped;
  {
    Spares& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    std::vector<Spare>& spares = pool.list;
    spares.push_back({memory_, bytes_, give_back_zeroed_});
    // Over the bounds, the smallest spares go first: the largest serve any
    // image that a smaller one would.
    // (Stable: of equal sizes, the one given back last stays last.)
    std::stable_sort(spares.begin(), spares.end(),
                     [](const Spare& a, const Spare& b) { return a.bytes > b.bytes; });
    std::vector<Spare> kept;
    size_t total = 0;
    for (const Spare& spare : spares) {
      if (kept.size() < kMostSpares && total + spare.bytes <= kMostSpareBytes) {
        kept.push_back(spare);
        total += spare.bytes;
      } else {
        dropped.push_back(spare);
      }
    }
    spares = std::move(kept);
  }
  for (const Spare& spare : dropped) ::munmap(spare.memory, spare.bytes);
  memory_ = nullptr;
  bytes_ = 0;
  give_back_zeroed_ = false;
}
