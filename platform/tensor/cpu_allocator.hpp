// Internal to platform/tensor: host memory for CPU tensors.
//
// Every operation creates its result in fresh memory, and a batch's large
// intermediates (tens of MB) come and go once per call. Fresh pages are
// expensive to fault in, so large blocks are mapped 2 MB aligned with
// transparent huge pages requested, and a freed large block is kept in a
// bounded cache for the next allocation of a similar size instead of being
// returned to the system. Small blocks come from the C allocator.
//
// Thread-safety: allocate and release may be called from any thread.
#pragma once

#include <cstddef>

namespace platform::tensor::cpu {

// A 64-byte aligned block of at least `bytes` bytes (uninitialised), or
// nullptr when memory is exhausted. `*capacity` receives the block's size,
// which release needs.
void* allocate(std::size_t bytes, std::size_t* capacity);

// Gives back a block from allocate.
void release(void* block, std::size_t capacity) noexcept;

// Unmaps every cached block (for tests and for callers done with tensors).
void release_cached_memory() noexcept;

// Bytes held in the cache right now.
std::size_t cached_bytes() noexcept;

}  // namespace platform::tensor::cpu
