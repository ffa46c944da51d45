#include "platform/tensor/cpu_allocator.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::tensor::cpu {
namespace {

// Blocks from this size on are mapped directly and cached.
constexpr std::size_t kLargeBlock = std::size_t{256} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The cache never holds more than this; blocks past it are unmapped.
constexpr std::size_t kCacheLimit = std::size_t{256} << 20;

// Sanitizer builds keep every block on the C allocator, so that the
// sanitizer sees each tensor's bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

struct Cache {
  std::mutex mutex;
  std::multimap<std::size_t, void*> blocks;  // capacity -> block
  std::size_t bytes = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: tensors may outlive statics
  return *c;
}

void* map_block(std::size_t capacity) {
  const std::size_t span = capacity + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - capacity;
  if (head) ::munmap(raw, head);
  if (tail) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, capacity, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

void* allocate(std::size_t bytes, std::size_t* capacity) {
  if (!kMapLargeBlocks || bytes < kLargeBlock) {
    const std::size_t size = bytes < 64 ? 64 : (bytes + 63) / 64 * 64;
    *capacity = size;
    return std::aligned_alloc(64, size);
  }
  if (bytes > SIZE_MAX - kHugePage * 2) return nullptr;
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The smallest cached block that fits, unless it is more than twice
    // the size asked for.
    auto it = c.blocks.lower_bound(size);
    if (it != c.blocks.end() && it->first <= 2 * size) {
      *capacity = it->first;
      void* block = it->second;
      c.bytes -= it->first;
      c.blocks.erase(it);
      return block;
    }
  }
  *capacity = size;
  return map_block(size);
}

void release(void* block, std::size_t capacity) noexcept {
  if (block == nullptr) return;
  // Mapped blocks are whole huge pages; C-allocator blocks are smaller.
  if (!kMapLargeBlocks || capacity < kHugePage) {
    std::free(block);
    return;
  }
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.bytes + capacity <= kCacheLimit) {
      try {
        c.blocks.emplace(capacity, block);
        c.bytes += capacity;
        return;
      } catch (...) {
        // No room for the entry: unmap below.
      }
    }
  }
  ::munmap(block, capacity);
}

void release_cached_memory() noexcept {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (auto& [capacity, block] : c.blocks) ::munmap(block, capacity);
  c.blocks.clear();
  c.bytes = 0;
}

std::size_t cached_bytes() noexcept {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.bytes;
}

}  // namespace platform::tensor::cpu
