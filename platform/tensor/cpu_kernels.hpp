// Internal to platform/tensor: CPU loops over raw buffers. Every routine
// spreads its work over the OpenMP pool once the work is large enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::tensor::cpu {

// Elements below which a loop stays on the calling thread.
inline constexpr std::size_t kParallelMin = 1 << 15;

// out[i, j] = sum_k (x[i, k] - s[j, k])^2 for row-major x [n, d], s [m, d]
// and out [n, m].
void squared_distance(const float* x, const float* s, float* out, std::size_t n, std::size_t m, std::size_t d);

// Sums a contiguous [outer, len, inner] block over its middle axis into a
// contiguous [outer, inner] block.
void sum_middle(const float* in, float* out, std::size_t outer, std::size_t len, std::size_t inner);

}  // namespace platform::tensor::cpu
