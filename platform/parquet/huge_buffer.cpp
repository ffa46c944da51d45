// Large buffers of the reader, offered transparent huge pages.
#include <sys/mman.h>

#include <new>

#include "platform/parquet/reader.hpp"

namespace platform::parquet {

void* allocate_huge(std::size_t bytes) {
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  // Only a hint: where the system refuses it, the buffer is used as it is.
  (void)madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  return p;
}

void free_huge(void* p, std::size_t bytes) noexcept { ::operator delete(p, bytes, std::align_val_t{kHugePage}); }

}  // namespace platform::parquet
