#include "platform/tensor/cpu_kernels.hpp"

#include <algorithm>

// The distance tiles are built for several instruction sets and chosen at
// load time, so the one binary uses the widest vectors the machine has.
// Contraction stays off (build flag), so every (x - s)^2 term is rounded
// exactly as a separate subtract, square and add would round it; only the
// order of the additions differs from a plain loop.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QMG_TENSOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QMG_TENSOR_CLONES
#endif

namespace platform::tensor::cpu {
namespace {

QMG_TENSOR_CLONES
void tile_4x4(const float* x, std::size_t ldx, const float* s, std::size_t lds, float* out, std::size_t ldo,
              std::size_t d) {
  const float* x0 = x;
  const float* x1 = x + ldx;
  const float* x2 = x + 2 * ldx;
  const float* x3 = x + 3 * ldx;
  const float* s0 = s;
  const float* s1 = s + lds;
  const float* s2 = s + 2 * lds;
  const float* s3 = s + 3 * lds;
  float a00 = 0, a01 = 0, a02 = 0, a03 = 0;
  float a10 = 0, a11 = 0, a12 = 0, a13 = 0;
  float a20 = 0, a21 = 0, a22 = 0, a23 = 0;
  float a30 = 0, a31 = 0, a32 = 0, a33 = 0;
#pragma omp simd reduction(+ : a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23, a30, a31, a32, a33)
  for (std::size_t k = 0; k < d; ++k) {
    const float u0 = x0[k], u1 = x1[k], u2 = x2[k], u3 = x3[k];
    const float v0 = s0[k], v1 = s1[k], v2 = s2[k], v3 = s3[k];
    float t;
    t = u0 - v0; a00 += t * t;
    t = u0 - v1; a01 += t * t;
    t = u0 - v2; a02 += t * t;
    t = u0 - v3; a03 += t * t;
    t = u1 - v0; a10 += t * t;
    t = u1 - v1; a11 += t * t;
    t = u1 - v2; a12 += t * t;
    t = u1 - v3; a13 += t * t;
    t = u2 - v0; a20 += t * t;
    t = u2 - v1; a21 += t * t;
    t = u2 - v2; a22 += t * t;
    t = u2 - v3; a23 += t * t;
    t = u3 - v0; a30 += t * t;
    t = u3 - v1; a31 += t * t;
    t = u3 - v2; a32 += t * t;
    t = u3 - v3; a33 += t * t;
  }
  float* o0 = out;
  float* o1 = out + ldo;
  float* o2 = out + 2 * ldo;
  float* o3 = out + 3 * ldo;
  o0[0] = a00; o0[1] = a01; o0[2] = a02; o0[3] = a03;
  o1[0] = a10; o1[1] = a11; o1[2] = a12; o1[3] = a13;
  o2[0] = a20; o2[1] = a21; o2[2] = a22; o2[3] = a23;
  o3[0] = a30; o3[1] = a31; o3[2] = a32; o3[3] = a33;
}

QMG_TENSOR_CLONES
float pair_distance(const float* x, const float* s, std::size_t d) {
  float acc = 0;
#pragma omp simd reduction(+ : acc)
  for (std::size_t k = 0; k < d; ++k) {
    const float t = x[k] - s[k];
    acc += t * t;
  }
  return acc;
}

QMG_TENSOR_CLONES
float row_sum(const float* in, std::size_t len) {
  float acc = 0;
#pragma omp simd reduction(+ : acc)
  for (std::size_t k = 0; k < len; ++k) acc += in[k];
  return acc;
}

}  // namespace

void squared_distance(const float* x, const float* s, float* out, std::size_t n, std::size_t m, std::size_t d) {
  // Blocks of 64 x 64 pairs: a block's support rows (64 x d floats) stay in
  // the core's cache while its input rows stream past them.
  constexpr std::size_t kBlock = 64;
  const std::size_t nbi = (n + kBlock - 1) / kBlock;
  const std::size_t nbj = (m + kBlock - 1) / kBlock;
  const bool parallel = n * m * std::max<std::size_t>(d, 1) >= kParallelMin;
#pragma omp parallel for collapse(2) schedule(dynamic) if (parallel)
  for (std::size_t bi = 0; bi < nbi; ++bi) {
    for (std::size_t bj = 0; bj < nbj; ++bj) {
      const std::size_t i0 = bi * kBlock, i1 = std::min(n, i0 + kBlock);
      const std::size_t j0 = bj * kBlock, j1 = std::min(m, j0 + kBlock);
      std::size_t i = i0;
      for (; i + 4 <= i1; i += 4) {
        std::size_t j = j0;
        for (; j + 4 <= j1; j += 4) tile_4x4(x + i * d, d, s + j * d, d, out + i * m + j, m, d);
        for (; j < j1; ++j)
          for (std::size_t r = 0; r < 4; ++r) out[(i + r) * m + j] = pair_distance(x + (i + r) * d, s + j * d, d);
      }
      for (; i < i1; ++i)
        for (std::size_t j = j0; j < j1; ++j) out[i * m + j] = pair_distance(x + i * d, s + j * d, d);
    }
  }
}

void sum_middle(const float* in, float* out, std::size_t outer, std::size_t len, std::size_t inner) {
  const bool parallel = outer * len * inner >= kParallelMin;
  if (inner == 1) {
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t o = 0; o < outer; ++o) out[o] = row_sum(in + o * len, len);
    return;
  }
  // Blocks of inner positions, so a long inner axis also spreads over the
  // pool when there are few outer rows.
  constexpr std::size_t kInnerBlock = 256;
  const std::size_t nblocks = (inner + kInnerBlock - 1) / kInnerBlock;
#pragma omp parallel for collapse(2) schedule(static) if (parallel)
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t b = 0; b < nblocks; ++b) {
      const std::size_t i0 = b * kInnerBlock, i1 = std::min(inner, i0 + kInnerBlock);
      float* dst = out + o * inner;
      for (std::size_t i = i0; i < i1; ++i) dst[i] = 0.0f;
      const float* src = in + o * len * inner;
      for (std::size_t l = 0; l < len; ++l) {
        const float* row = src + l * inner;
        for (std::size_t i = i0; i < i1; ++i) dst[i] += row[i];
      }
    }
  }
}

}  // namespace platform::tensor::cpu
