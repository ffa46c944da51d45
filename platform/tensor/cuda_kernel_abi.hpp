// Internal to platform/tensor: the parameter blocks shared by the CUDA
// kernels (cuda_kernels.cu, compiled by nvcc) and the host code that
// launches them (cuda_backend.cpp, compiled by the host compiler). Both
// sides see the same plain structs, so a kernel parameter is passed by value
// with the layout both compilers agree on. Nothing here may depend on CUDA
// headers.
#pragma once

#include <stdint.h>

namespace platform::tensor::cuda_abi {

// The most dimensions a strided kernel walks. Layouts are merged on the host
// first (dimensions of size 1 dropped, contiguous runs joined), so this only
// bounds tensors whose layout cannot be simplified.
constexpr int kMaxDims = 8;

// Threads per block of the one-dimensional kernels.
constexpr int kBlockThreads = 256;

// Side of the square tile of the squared-distance kernel.
constexpr int kDistTile = 16;

// The element layout of one strided walk: the shape of the index space and,
// for each operand, its element strides and element offset. Operand 0 is
// always the output; the kernels here write contiguous outputs except for
// the copy that places a block into a larger tensor (concatenation).
struct Layout {
  int32_t rank;
  int32_t pad_;
  uint64_t count;  // product of shape
  uint64_t shape[kMaxDims];
  int64_t stride[3][kMaxDims];
  uint64_t offset[3];
};

// Element-wise operations of the f32 map kernel.
enum MapOp : int32_t {
  kMapCopy = 0,
  kMapSqr = 1,
  kMapExp = 2,
  kMapAffine = 3,  // v * p0 + p1, each step rounded
};

// Binary operations of the f32 zip kernel.
enum ZipOp : int32_t {
  kZipAdd = 0,
  kZipSub = 1,
  kZipMul = 2,
};

// Comparisons of the mask kernel, in the order of CmpOp.
enum CmpCode : int32_t {
  kCmpEq = 0,
  kCmpNe = 1,
  kCmpLt = 2,
  kCmpLe = 3,
  kCmpGt = 4,
  kCmpGe = 5,
};

// Kernel entry points, looked up by name in the loaded module.
inline constexpr const char* kKernelMapF32 = "qmg_map_f32";      // (Layout, out, in, op, p0, p1)
inline constexpr const char* kKernelCopyU8 = "qmg_copy_u8";      // (Layout, out, in)
inline constexpr const char* kKernelZipF32 = "qmg_zip_f32";      // (Layout, out, a, b, op)
inline constexpr const char* kKernelCmpF32 = "qmg_cmp_f32";      // (Layout, out u8, in, op, rhs)
inline constexpr const char* kKernelU8ToF32 = "qmg_u8_to_f32";   // (Layout, out, in)
inline constexpr const char* kKernelF32ToU8 = "qmg_f32_to_u8";   // (Layout, out, in)
inline constexpr const char* kKernelFillF32 = "qmg_fill_f32";    // (out, count, value)
inline constexpr const char* kKernelSumMid = "qmg_sum_middle";   // (out, in, outer, len, inner)
inline constexpr const char* kKernelSqDist = "qmg_sq_dist";      // (out, x, s, n, m, d)

}  // namespace platform::tensor::cuda_abi
