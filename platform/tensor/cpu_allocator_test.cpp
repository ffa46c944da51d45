#include "platform/tensor/cpu_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace platform::tensor::cpu {
namespace {

TEST(CpuAllocator, SmallBlocksAreAlignedAndNotCached) {
  release_cached_memory();
  std::size_t cap = 0;
  void* p = allocate(100, &cap);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  EXPECT_GE(cap, 100u);
  std::memset(p, 1, 100);
  release(p, cap);
  EXPECT_EQ(cached_bytes(), 0u);
  // Just below the mapped-block size: still the C allocator's.
  void* q = allocate((std::size_t{256} << 10) - 1, &cap);
  ASSERT_NE(q, nullptr);
  release(q, cap);
  EXPECT_EQ(cached_bytes(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(CpuAllocator, LargeBlocksAreReusedFromTheCache) {
  release_cached_memory();
  std::size_t cap = 0;
  void* p = allocate(5 << 20, &cap);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cap, std::size_t{6} << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 << 20), 0u);
  std::memset(p, 7, 5 << 20);
  release(p, cap);
  EXPECT_EQ(cached_bytes(), std::size_t{6} << 20);
  // A much smaller size does not take the cached block; a similar one does.
  std::size_t cap2 = 0;
  void* small = allocate(1 << 20, &cap2);
  EXPECT_EQ(cap2, std::size_t{2} << 20);
  EXPECT_NE(small, p);
  void* again = allocate(4 << 20, &cap);  // 4 MB asked, the 6 MB block fits
  EXPECT_EQ(again, p);
  EXPECT_EQ(cached_bytes(), 0u);
  release(again, cap);
  release(small, cap2);
  release_cached_memory();
  EXPECT_EQ(cached_bytes(), 0u);
}
#endif

}  // namespace
}  // namespace platform::tensor::cpu
