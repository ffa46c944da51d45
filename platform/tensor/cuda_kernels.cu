// Device code of the CUDA tensor back end. Built by nvcc into a fat binary
// that the host side loads with the driver API (cuModuleLoadData), so the
// program needs no CUDA runtime library. Every kernel is extern "C" so the
// host finds it by its plain name.
//
// Arithmetic follows the CPU back end step by step: no fused multiply-add
// (the build passes -fmad=false), accurate expf, each operation rounded to
// f32. Only the order of the additions in sums and distances differs.
#include "platform/tensor/cuda_kernel_abi.hpp"

using platform::tensor::cuda_abi::Layout;

namespace {

// Element offset of linear index i of the layout's index space in operand k.
__device__ __forceinline__ uint64_t offset_of(const Layout& l, int k, uint64_t i) {
  uint64_t off = l.offset[k];
  for (int d = l.rank - 1; d >= 0; --d) {
    const uint64_t n = l.shape[d];
    const uint64_t idx = i % n;
    i /= n;
    off += idx * static_cast<uint64_t>(l.stride[k][d]);
  }
  return off;
}

__device__ __forceinline__ uint64_t first_index() {
  return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ uint64_t grid_step() { return static_cast<uint64_t>(gridDim.x) * blockDim.x; }

}  // namespace

extern "C" __global__ void qmg_map_f32(Layout l, float* out, const float* in, int op, float p0, float p1) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step()) {
    const float v = in[offset_of(l, 1, i)];
    float r;
    switch (op) {
      case platform::tensor::cuda_abi::kMapSqr: r = v * v; break;
      case platform::tensor::cuda_abi::kMapExp: r = expf(v); break;
      case platform::tensor::cuda_abi::kMapAffine: {
        const float p = v * p0;
        r = p + p1;
        break;
      }
      default: r = v; break;
    }
    out[offset_of(l, 0, i)] = r;
  }
}

extern "C" __global__ void qmg_copy_u8(Layout l, unsigned char* out, const unsigned char* in) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step()) out[offset_of(l, 0, i)] = in[offset_of(l, 1, i)];
}

extern "C" __global__ void qmg_zip_f32(Layout l, float* out, const float* a, const float* b, int op) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step()) {
    const float x = a[offset_of(l, 1, i)];
    const float y = b[offset_of(l, 2, i)];
    float r;
    switch (op) {
      case platform::tensor::cuda_abi::kZipSub: r = x - y; break;
      case platform::tensor::cuda_abi::kZipMul: r = x * y; break;
      default: r = x + y; break;
    }
    out[offset_of(l, 0, i)] = r;
  }
}

extern "C" __global__ void qmg_cmp_f32(Layout l, unsigned char* out, const float* in, int op, float rhs) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step()) {
    const float v = in[offset_of(l, 1, i)];
    bool r;
    switch (op) {
      case platform::tensor::cuda_abi::kCmpEq: r = v == rhs; break;
      case platform::tensor::cuda_abi::kCmpNe: r = v != rhs; break;
      case platform::tensor::cuda_abi::kCmpLt: r = v < rhs; break;
      case platform::tensor::cuda_abi::kCmpLe: r = v <= rhs; break;
      case platform::tensor::cuda_abi::kCmpGt: r = v > rhs; break;
      default: r = v >= rhs; break;
    }
    out[offset_of(l, 0, i)] = r ? 1 : 0;
  }
}

extern "C" __global__ void qmg_u8_to_f32(Layout l, float* out, const unsigned char* in) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step())
    out[offset_of(l, 0, i)] = static_cast<float>(in[offset_of(l, 1, i)]);
}

// Towards zero, saturating at 0 and 255; NaN becomes 0.
extern "C" __global__ void qmg_f32_to_u8(Layout l, unsigned char* out, const float* in) {
  for (uint64_t i = first_index(); i < l.count; i += grid_step()) {
    const float v = in[offset_of(l, 1, i)];
    unsigned char r;
    if (!(v > 0.0f)) r = 0;
    else if (v >= 255.0f) r = 255;
    else r = static_cast<unsigned char>(v);
    out[offset_of(l, 0, i)] = r;
  }
}

extern "C" __global__ void qmg_fill_f32(float* out, uint64_t count, float value) {
  for (uint64_t i = first_index(); i < count; i += grid_step()) out[i] = value;
}

// Sums a contiguous [outer, len, inner] block over its middle axis into a
// contiguous [outer, inner] block, one output element per thread.
extern "C" __global__ void qmg_sum_middle(float* out, const float* in, uint64_t outer, uint64_t len, uint64_t inner) {
  const uint64_t total = outer * inner;
  for (uint64_t i = first_index(); i < total; i += grid_step()) {
    const uint64_t o = i / inner, j = i % inner;
    const float* p = in + o * len * inner + j;
    float acc = 0.0f;
    for (uint64_t k = 0; k < len; ++k) acc += p[k * inner];
    out[i] = acc;
  }
}

// out[i, j] = sum_k (x[i, k] - s[j, k])^2 for row-major x [n, d], s [m, d]
// and out [n, m]. Blocks of kDistTile x kDistTile threads each own one
// output tile and walk d in tiles staged through shared memory. Rows of x
// run along grid x; tiles of s along grid y, looping when m needs more
// tiles than grid y holds.
extern "C" __global__ void qmg_sq_dist(float* out, const float* x, const float* s, uint64_t n, uint64_t m,
                                       uint64_t d) {
  constexpr int T = platform::tensor::cuda_abi::kDistTile;
  __shared__ float xs[T][T + 1];
  __shared__ float ss[T][T + 1];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const uint64_t row0 = static_cast<uint64_t>(blockIdx.x) * T;
  const uint64_t col_tiles = (m + T - 1) / T;
  for (uint64_t ct = blockIdx.y; ct < col_tiles; ct += gridDim.y) {
    const uint64_t col0 = ct * T;
    const uint64_t i = row0 + ty, j = col0 + tx;
    float acc = 0.0f;
    for (uint64_t k0 = 0; k0 < d; k0 += T) {
      const uint64_t k = k0 + tx;
      xs[ty][tx] = (row0 + ty < n && k < d) ? x[(row0 + ty) * d + k] : 0.0f;
      ss[ty][tx] = (col0 + ty < m && k < d) ? s[(col0 + ty) * d + k] : 0.0f;
      __syncthreads();
      const uint64_t kn = d - k0 < static_cast<uint64_t>(T) ? d - k0 : static_cast<uint64_t>(T);
      for (uint64_t kk = 0; kk < kn; ++kk) {
        const float t = xs[ty][kk] - ss[tx][kk];
        acc += t * t;
      }
      __syncthreads();
    }
    if (i < n && j < m) out[i * m + j] = acc;
  }
}
