/*
 * CUDA versions of the tensor operations. Each operation gets a fresh contiguous output from
 * allocate and describes its strided operands to the kernel through make_layout's
 * cuda_abi::Layout. It then queues the kernel on the device's stream through launch_1d, except
 * matmul, which goes through the device's cuBLAS handle. Results are returned once the work is
 * queued. Because all work for a device goes on st.stream, later operations see earlier results.
 * Only the host copies in from_host and download wait for the stream.
 */
#include "platform/tensor/cuda_backend.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/tensor/cuda_device.hpp"
#include "platform/tensor/cuda_kernel_abi.hpp"
#include "platform/tensor/storage.hpp"

namespace platform::tensor::cuda {
namespace {

using detail::check_f32;
using detail::check_pair;
using detail::dim_out_of_range;
using detail::mat_layout;
using detail::MatLayout;
using detail::product;
using Strides = std::vector<std::size_t>;

// Blocks of a one-dimensional launch; the kernels loop over the rest.
constexpr std::uint64_t kMaxBlocks = 1u << 16;
// Grid y holds at most this many blocks.
constexpr std::uint64_t kMaxGridY = 65535;

const DeviceState& state_of(const Device& device) { return DeviceAccess::state(device); }

// The device address of a tensor's storage (not of its first element).
CUdeviceptr base_of(const Tensor& t) {
  return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(TensorAccess::storage(t)->data));
}

// The device address of a tensor's first element.
CUdeviceptr first_of(const Tensor& t) {
  // The offset counts elements, so it is scaled by the element size: an f32 view at offset 10
  // starts 40 bytes past the storage base.
  return base_of(t) + TensorAccess::offset(t) * dtype_size(t.dtype());
}

// A fresh contiguous tensor of `shape` on the device, uninitialised. The
// block goes back to the device's pool when the last tensor on it is gone.
Result<Tensor> allocate(const Device& device, DType dtype, const Shape& shape) {
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  const std::size_t size = dtype_size(dtype);
  // Keeps count * size below the size_t maximum less 256, so the byte count computed below cannot
  // overflow.
  if (*count > (std::numeric_limits<std::size_t>::max() - 256) / size)
    return fail(fmt::format("out of memory: a tensor of {} elements is too large", *count));
  // Never an empty block, so every tensor has a real address.
  const std::size_t bytes = std::max<std::size_t>(*count * size, 4);
  std::shared_ptr<const DeviceState> st = DeviceAccess::shared_state(device);
  if (auto r = st->make_current(); !r) return fail(r.error());
  const DriverApi& d = st->drv();
  CUdeviceptr ptr = 0;
  // Stream-ordered allocation is used when the device state allows it, so the allocation is
  // ordered with work already queued on the stream.
  const CUresult r = st->stream_ordered_alloc ? d.cuMemAllocAsync(&ptr, bytes, st->stream) : d.cuMemAlloc(&ptr, bytes);
  if (r != kCudaSuccess)
    return fail(st->driver_error(
        fmt::format("out of memory: cannot allocate {} bytes for a tensor on {}", bytes, device.name()), r));
  // The deleter holds a shared_ptr to the device state, so the context and stream outlive every
  // block. It makes the context current first because it runs on whichever thread drops the last
  // reference.
  auto release = [st](void* p) {
    const DriverApi& drv = st->drv();
    const auto addr = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p));
    (void)drv.cuCtxSetCurrent(st->context);
    if (st->stream_ordered_alloc) {
      (void)drv.cuMemFreeAsync(addr, st->stream);
    } else {
      // Work still queued may read the block.
      (void)drv.cuStreamSynchronize(st->stream);
      (void)drv.cuMemFree(addr);
    }
  };
  void* as_pointer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr));
  std::shared_ptr<detail::Storage> storage;
  try {
    // If the shared_ptr constructor throws, it calls release on the pointer itself. If make_shared
    // throws instead, the block's destructor frees it, so neither failure leaks device memory.
    std::shared_ptr<void> block(as_pointer, release);
    storage = std::make_shared<detail::Storage>(device, dtype);
    storage->device_block = std::move(block);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("out of memory: cannot allocate {} bytes for a tensor", bytes));
  }
  // len counts elements, not bytes, so it excludes the 4-byte minimum padding.
  storage->len = *count;
  storage->data = as_pointer;
  return TensorAccess::make(std::move(storage), 0, shape, detail::contiguous_strides(shape));
}

// One operand of a strided walk: its strides within the walked shape and
// its element offset.
struct Operand {
  const Strides* strides;
  std::size_t offset;
};

// The walk of `shape` over up to three operands (output first), with
// dimensions of size 1 dropped and dimensions that are contiguous in every
// operand merged.
Result<cuda_abi::Layout> make_layout(std::string_view op, const Shape& shape, std::initializer_list<Operand> operands) {
  cuda_abi::Layout l{};
  std::size_t k = 0;
  for (const Operand& o : operands) l.offset[k++] = o.offset;
  // count is the product of the full shape, so dropping size-1 dimensions below does not change
  // it. A scalar gives rank 0 with count 1.
  l.count = product(shape);
  int rank = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (rank > 0) {
      bool merge = true;
      k = 0;
      for (const Operand& o : operands) {
        // A dimension merges into the previous kept one when, in every operand, the previous
        // stride equals this stride times this size. Example: contiguous [3, 4] with strides [4,
        // 1] checks 4 == 1 * 4 and becomes one dimension of 12 with stride 1.
        if (static_cast<std::uint64_t>(l.stride[k][rank - 1]) != (*o.strides)[d] * shape[d]) merge = false;
        ++k;
      }
      if (merge) {
        l.shape[rank - 1] *= shape[d];
        k = 0;
        for (const Operand& o : operands) l.stride[k++][rank - 1] = static_cast<std::int64_t>((*o.strides)[d]);
        continue;
      }
    }
    // Reached only for a dimension that could not be merged, so a layout fails only when it has
    // more than kMaxDims separate steps.
    if (rank == cuda_abi::kMaxDims)
      return fail(fmt::format("{}: the layout of shape {} has more than {} dimensions", op, format_shape(shape),
                              cuda_abi::kMaxDims));
    l.shape[rank] = shape[d];
    k = 0;
    for (const Operand& o : operands) l.stride[k++][rank] = static_cast<std::int64_t>((*o.strides)[d]);
    ++rank;
  }
  l.rank = rank;
  return l;
}

template <typename... Args>
Result<void> launch_1d(const DeviceState& st, std::string_view op, CUfunction f, std::uint64_t count,
                       Args... args) {
  // An empty launch is skipped entirely, without even making the context current.
  if (count == 0) return {};
  if (auto r = st.make_current(); !r) return r;
  // The block count is capped at kMaxBlocks. Example: a count just over kMaxBlocks * kBlockThreads
  // still launches kMaxBlocks blocks.
  const std::uint64_t blocks =
      std::min<std::uint64_t>((count + cuda_abi::kBlockThreads - 1) / cuda_abi::kBlockThreads, kMaxBlocks);
  // The driver takes an array of pointers to each argument. These point at the by-value copies in
  // this frame, which stay alive for the duration of the launch call.
  void* params[] = {static_cast<void*>(&args)...};
  const CUresult r = st.drv().cuLaunchKernel(f, static_cast<unsigned>(blocks), 1, 1, cuda_abi::kBlockThreads, 1, 1, 0,
                                             st.stream, params, nullptr);
  if (r != kCudaSuccess) return fail(st.driver_error(fmt::format("{}: kernel launch failed", op), r));
  return {};
}

// out = f(in) element by element over any layout; out is contiguous.
Result<Tensor> map_f32(std::string_view op, const Tensor& t, std::int32_t code, float p0, float p1) {
  if (auto e = check_f32(op, t)) return fail(*e);
  auto out = allocate(t.device(), DType::F32, t.shape());
  if (!out) return out;
  // The output is written contiguously from offset 0. The input keeps its own strides and offset,
  // so views are read in place without a prior copy.
  auto l = make_layout(op, t.shape(), {{&out->strides(), 0}, {&t.strides(), TensorAccess::offset(t)}});
  if (!l) return fail(l.error());
  const DeviceState& st = state_of(t.device());
  if (auto r = launch_1d(st, op, st.kernels.map_f32, l->count, *l, base_of(*out), base_of(t), code, p0, p1); !r)
    return fail(r.error());
  return out;
}

// Copies `t` into `out` (same dtype) at element offset `at` with out's
// strides.
Result<void> place(std::string_view op, const Tensor& t, const Tensor& out, std::size_t at) {
  // The output offset `at` lets cat write each input into its slice of a larger tensor using the
  // output's strides.
  auto l = make_layout(op, t.shape(), {{&out.strides(), at}, {&t.strides(), TensorAccess::offset(t)}});
  if (!l) return fail(l.error());
  const DeviceState& st = state_of(t.device());
  // f32 data goes through the map kernel with the copy code. Any other dtype takes the byte-copy
  // kernel.
  if (t.dtype() == DType::F32)
    return launch_1d(st, op, st.kernels.map_f32, l->count, *l, base_of(out), base_of(t),
                     static_cast<std::int32_t>(cuda_abi::kMapCopy), 0.0f, 0.0f);
  return launch_1d(st, op, st.kernels.copy_u8, l->count, *l, base_of(out), base_of(t));
}

Result<Tensor> contiguous_of(const Tensor& t) {
  // A contiguous tensor is returned as is, sharing its storage; only strided views are copied.
  if (t.is_contiguous()) return t;
  return copy(t);
}

Result<Tensor> zip(std::string_view op, BinaryOp kind, const Shape& shape, const Tensor& a, const Strides& sa,
                   const Tensor& b, const Strides& sb) {
  auto out = allocate(a.device(), DType::F32, shape);
  if (!out) return out;
  auto l = make_layout(op, shape,
                       {{&out->strides(), 0}, {&sa, TensorAccess::offset(a)}, {&sb, TensorAccess::offset(b)}});
  if (!l) return fail(l.error());
  // Any kind other than Add or Sub maps to the multiply code.
  const std::int32_t code = kind == BinaryOp::Add   ? cuda_abi::kZipAdd
                            : kind == BinaryOp::Sub ? cuda_abi::kZipSub
                                                    : cuda_abi::kZipMul;
  const DeviceState& st = state_of(a.device());
  // Broadcast dimensions carry stride 0 in sa or sb, so the kernel reads the same element again
  // along them.
  if (auto r = launch_1d(st, op, st.kernels.zip_f32, l->count, *l, base_of(*out), base_of(a), base_of(b), code); !r)
    return fail(r.error());
  return out;
}

template <typename T>
Result<std::vector<T>> download(std::string_view op, const Tensor& t) {
  auto c = contiguous_of(t);
  if (!c) return fail(c.error());
  std::vector<T> host(c->elem_count());
  // An empty tensor returns an empty vector without touching the device.
  if (host.empty()) return host;
  const DeviceState& st = state_of(t.device());
  if (auto r = st.make_current(); !r) return fail(r.error());
  if (CUresult r = st.drv().cuMemcpyDtoHAsync(host.data(), first_of(*c), host.size() * sizeof(T), st.stream);
      r != kCudaSuccess)
    return fail(st.driver_error(fmt::format("{}: copy to the host failed", op), r));
  // The copy is only queued, so the stream is synchronised before the host vector is handed back
  // filled.
  if (auto r = st.synchronize(); !r) return fail(Error::context(fmt::format("{}: copy to the host failed", op), r.error()));
  return host;
}

}  // namespace

// --- creation -------------------------------------------------------------------

Result<Tensor> from_host(std::string_view op, const void* values, std::size_t count, DType dtype, Shape shape,
                         const Device& device) {
  auto elems = detail::checked_elem_count(shape);
  if (!elems) return fail(elems.error());
  if (*elems != count)
    return fail(fmt::format("{}: shape {} holds {} elements but {} values were given", op, format_shape(shape), *elems,
                            count));
  auto out = allocate(device, dtype, shape);
  if (!out) return out;
  // An empty shape still gets its minimum block, but nothing is copied.
  if (count == 0) return out;
  const DeviceState& st = state_of(device);
  if (auto r = st.make_current(); !r) return fail(r.error());
  if (CUresult r = st.drv().cuMemcpyHtoDAsync(base_of(*out), values, count * dtype_size(dtype), st.stream);
      r != kCudaSuccess)
    return fail(st.driver_error(fmt::format("{}: copy to {} failed", op, device.name()), r));
  // The host values may be gone as soon as this returns.
  if (auto r = st.synchronize(); !r)
    return fail(Error::context(fmt::format("{}: copy to {} failed", op, device.name()), r.error()));
  return out;
}

Result<Tensor> full(float value, Shape shape, const Device& device) {
  auto out = allocate(device, DType::F32, shape);
  if (!out) return out;
  const DeviceState& st = state_of(device);
  // A fresh output is contiguous, so the fill kernel takes only a base address and an element
  // count, with no layout.
  if (auto r = launch_1d(st, "full", st.kernels.fill_f32, out->elem_count(), base_of(*out),
                         static_cast<std::uint64_t>(out->elem_count()), value);
      !r)
    return fail(r.error());
  return out;
}

// --- layout -----------------------------------------------------------------------

Result<Tensor> copy(const Tensor& t) {
  auto out = allocate(t.device(), t.dtype(), t.shape());
  if (!out) return out;
  if (auto r = place("copy", t, *out, 0); !r) return fail(r.error());
  return out;
}

Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t d) {
  auto shape = detail::cat_shape(tensors, d);
  if (!shape) return fail(std::move(shape).error());
  const Tensor& first = tensors.front();
  auto out = allocate(first.device(), first.dtype(), *shape);
  if (!out) return out;
  std::size_t at = 0;
  for (const Tensor& t : tensors) {
    // `at` counts positions along d, and the output is contiguous. Example: two [2, 3] tensors
    // joined on d = 1 give an output of [2, 6] with strides [6, 1], so the second tensor starts at
    // element 3.
    if (auto r = place("cat", t, *out, at * out->strides()[d]); !r) return fail(r.error());
    at += t.shape()[d];
  }
  return out;
}

// --- arithmetic (f32) -------------------------------------------------------------

Result<Tensor> broadcast_binary(std::string_view op, BinaryOp kind, const Tensor& a, const Tensor& b) {
  if (auto e = check_pair(op, a, b)) return fail(*e);
  const std::size_t r = std::max(a.rank(), b.rank());
  Shape shape(r, 1);
  Strides sa(r, 0), sb(r, 0);
  for (std::size_t i = 0; i < r; ++i) {
    // Shapes are right-aligned. SIZE_MAX marks a leading dimension the shorter tensor lacks, which
    // then counts as size 1. Example: a [4, 3] and b [3] give shape [4, 3] with sb [0, 1].
    const std::size_t ia = i + a.rank() >= r ? i + a.rank() - r : SIZE_MAX;
    const std::size_t ib = i + b.rank() >= r ? i + b.rank() - r : SIZE_MAX;
    const std::size_t da = ia == SIZE_MAX ? 1 : a.shape()[ia];
    const std::size_t db = ib == SIZE_MAX ? 1 : b.shape()[ib];
    if (da != db && da != 1 && db != 1)
      return fail(fmt::format("{}: shapes {} and {} do not broadcast", op, format_shape(a.shape()),
                              format_shape(b.shape())));
    shape[i] = da == 1 ? db : da;
    // Stride stays 0 wherever an operand has size 1, so its single element repeats across the
    // broadcast.
    if (ia != SIZE_MAX && da != 1) sa[i] = a.strides()[ia];
    if (ib != SIZE_MAX && db != 1) sb[i] = b.strides()[ib];
  }
  return zip(op, kind, shape, a, sa, b, sb);
}

Result<Tensor> same_shape_binary(std::string_view op, BinaryOp kind, const Tensor& a, const Tensor& b) {
  if (auto e = check_pair(op, a, b)) return fail(*e);
  if (a.shape() != b.shape())
    return fail(fmt::format("{}: shapes {} and {} differ", op, format_shape(a.shape()), format_shape(b.shape())));
  return zip(op, kind, a.shape(), a, a.strides(), b, b.strides());
}

Result<Tensor> sqr(const Tensor& t) { return map_f32("sqr", t, cuda_abi::kMapSqr, 0.0f, 0.0f); }
Result<Tensor> exp(const Tensor& t) { return map_f32("exp", t, cuda_abi::kMapExp, 0.0f, 0.0f); }
Result<Tensor> affine(const Tensor& t, float mul, float add) {
  return map_f32("affine", t, cuda_abi::kMapAffine, mul, add);
}

Result<Tensor> sum_keepdim(const Tensor& t, std::size_t d) {
  if (auto e = check_f32("sum", t)) return fail(*e);
  if (d >= t.rank()) return fail(dim_out_of_range("sum", d, t.shape()));
  // The sum kernel indexes as a plain [outer, len, inner] block from the first element, so the
  // input must be contiguous.
  auto in = contiguous_of(t);
  if (!in) return in;
  Shape shape = t.shape();
  shape[d] = 1;
  auto out = allocate(t.device(), DType::F32, shape);
  if (!out) return out;
  // Example: shape [2, 3, 4] summed over d = 1 gives outer 2, len 3 and inner 4. That means 8
  // outputs are launched, each summing 3 values.
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < d; ++i) outer *= t.shape()[i];
  for (std::size_t i = d + 1; i < t.rank(); ++i) inner *= t.shape()[i];
  const std::uint64_t len = t.shape()[d];
  const DeviceState& st = state_of(t.device());
  if (auto r = launch_1d(st, "sum", st.kernels.sum_middle, outer * inner, base_of(*out), first_of(*in), outer, len,
                         inner);
      !r)
    return fail(r.error());
  return out;
}

Result<Tensor> matmul(const Tensor& lhs, const Tensor& rhs) {
  auto dims = detail::matmul_dims(lhs, rhs);
  if (!dims) return fail(std::move(dims).error());
  const Shape& as = lhs.shape();
  const Shape& bs = rhs.shape();
  const std::size_t r = as.size();
  const std::size_t m = dims->m, k = dims->k, n = dims->n;
  const Shape& out_shape = dims->shape;
  // With an inner dimension of 0, every product is an empty sum, so the result is zeros.
  if (k == 0) return full(0.0f, out_shape, lhs.device());
  auto out = allocate(lhs.device(), DType::F32, out_shape);
  if (!out) return out;
  if (out->elem_count() == 0) return out;

  // Operands whose last two dimensions are neither row-major nor a
  // transposed row-major matrix are copied once.
  Tensor a = lhs, b = rhs;
  MatLayout la = mat_layout(m, k, a.strides()[r - 2], a.strides()[r - 1]);
  if (!la.ok) {
    auto ac = copy(a);
    if (!ac) return ac;
    a = *std::move(ac);
    la = mat_layout(m, k, a.strides()[r - 2], a.strides()[r - 1]);
  }
  MatLayout lb = mat_layout(k, n, b.strides()[r - 2], b.strides()[r - 1]);
  if (!lb.ok) {
    auto bc = copy(b);
    if (!bc) return bc;
    b = *std::move(bc);
    lb = mat_layout(k, n, b.strides()[r - 2], b.strides()[r - 1]);
  }
  constexpr std::size_t kMaxInt = static_cast<std::size_t>(INT_MAX);
  // cublasSgemm takes int dimensions and leading dimensions, so larger strides cannot be passed to
  // it.
  if (la.ld > kMaxInt || lb.ld > kMaxInt)
    return fail(fmt::format("matmul: {} x {} is too large for the matrix kernel", format_shape(as), format_shape(bs)));

  const DeviceState& st = state_of(lhs.device());
  if (auto made = st.make_current(); !made) return fail(made.error());
  // The batch count is the product of every dimension before the last two; a rank-2 product gives
  // 1.
  const std::size_t batches = product(Shape(as.begin(), as.end() - 2));
  const float one = 1.0f, zero = 0.0f;
  // The lock covers every batch because the cuBLAS handle belongs to the shared device state.
  std::lock_guard<std::mutex> lock(st.blas_mutex);
  for (std::size_t batch = 0; batch < batches; ++batch) {
    std::size_t oa = 0, ob = 0, rem = batch;
    // Decodes the flat batch index over lhs's leading dimensions, last dimension fastest. Each
    // operand's own strides then give its offset. Example: leading dims [2, 3] and batch 4 give
    // indices (1, 1).
    for (std::size_t i = r - 2; i-- > 0;) {
      const std::size_t idx = rem % as[i];
      rem /= as[i];
      oa += idx * a.strides()[i];
      ob += idx * b.strides()[i];
    }
    const auto* pa = reinterpret_cast<const float*>(static_cast<std::uintptr_t>(first_of(a) + oa * sizeof(float)));
    const auto* pb = reinterpret_cast<const float*>(static_cast<std::uintptr_t>(first_of(b) + ob * sizeof(float)));
    // The output is contiguous, so batch b starts b * m * n floats in.
    auto* pc = reinterpret_cast<float*>(static_cast<std::uintptr_t>(base_of(*out) + batch * m * n * sizeof(float)));
    // Row-major C = A B is column-major C^T = B^T A^T: the operands swap
    // places and each keeps its own transposition.
    const cublasStatus_t s = st.libs->blas.cublasSgemm(
        st.blas, lb.trans ? kCublasOpT : kCublasOpN, la.trans ? kCublasOpT : kCublasOpN, static_cast<int>(n),
        static_cast<int>(m), static_cast<int>(k), &one, pb, static_cast<int>(lb.ld), pa, static_cast<int>(la.ld),
        &zero, pc, static_cast<int>(n));
    // The first failing batch ends the call. Earlier batches may already be queued.
    if (s != kCublasSuccess) return fail(fmt::format("matmul: cublasSgemm failed with status {}", s));
  }
  return out;
}

Result<Tensor> squared_distance(const Tensor& lhs, const Tensor& rhs) {
  if (auto e = check_pair("squared_distance", lhs, rhs)) return fail(*e);
  if (lhs.rank() != 2 || rhs.rank() != 2 || lhs.shape()[1] != rhs.shape()[1])
    return fail(fmt::format("squared_distance: expected two rank-2 tensors of equal width, got {} and {}",
                            format_shape(lhs.shape()), format_shape(rhs.shape())));
  auto x = contiguous_of(lhs);
  if (!x) return x;
  auto s = contiguous_of(rhs);
  if (!s) return s;
  const std::uint64_t n = lhs.shape()[0], m = rhs.shape()[0], d = lhs.shape()[1];
  auto out = allocate(lhs.device(), DType::F32, Shape{n, m});
  if (!out) return out;
  // With no rows on either side there is nothing to launch.
  if (n == 0 || m == 0) return out;
  constexpr std::uint64_t T = cuda_abi::kDistTile;
  const std::uint64_t grid_x = (n + T - 1) / T;
  // Grid y is capped at the hardware limit, while grid x is only checked against INT_MAX below.
  const std::uint64_t grid_y = std::min<std::uint64_t>((m + T - 1) / T, kMaxGridY);
  if (grid_x > static_cast<std::uint64_t>(INT_MAX))
    return fail(fmt::format("squared_distance: {} rows are too many for the distance kernel", n));
  const DeviceState& st = state_of(lhs.device());
  if (auto made = st.make_current(); !made) return fail(made.error());
  CUdeviceptr po = base_of(*out), px = first_of(*x), ps = first_of(*s);
  // The launch API takes non-const pointers, so the const dimensions are cast; the kernel only
  // receives copies of them.
  void* params[] = {&po, &px, &ps, const_cast<std::uint64_t*>(&n), const_cast<std::uint64_t*>(&m),
                    const_cast<std::uint64_t*>(&d)};
  // Each block is a T by T grid of threads.
  const CUresult r = st.drv().cuLaunchKernel(st.kernels.sq_dist, static_cast<unsigned>(grid_x),
                                             static_cast<unsigned>(grid_y), 1, T, T, 1, 0, st.stream, params, nullptr);
  if (r != kCudaSuccess) return fail(st.driver_error("squared_distance: kernel launch failed", r));
  return out;
}

// --- comparison and conversion ------------------------------------------------------

Result<Tensor> cmp(const Tensor& t, CmpOp op, float rhs) {
  if (auto e = check_f32("cmp", t)) return fail(*e);
  auto out = allocate(t.device(), DType::U8, t.shape());
  if (!out) return out;
  auto l = make_layout("cmp", t.shape(), {{&out->strides(), 0}, {&t.strides(), TensorAccess::offset(t)}});
  if (!l) return fail(l.error());
  // Starts at Ge so the code is set even if no case matches.
  std::int32_t code = cuda_abi::kCmpGe;
  switch (op) {
    case CmpOp::Eq: code = cuda_abi::kCmpEq; break;
    case CmpOp::Ne: code = cuda_abi::kCmpNe; break;
    case CmpOp::Lt: code = cuda_abi::kCmpLt; break;
    case CmpOp::Le: code = cuda_abi::kCmpLe; break;
    case CmpOp::Gt: code = cuda_abi::kCmpGt; break;
    case CmpOp::Ge: code = cuda_abi::kCmpGe; break;
  }
  const DeviceState& st = state_of(t.device());
  if (auto r = launch_1d(st, "cmp", st.kernels.cmp_f32, l->count, *l, base_of(*out), base_of(t), code, rhs); !r)
    return fail(r.error());
  return out;
}

Result<Tensor> to_dtype(const Tensor& t, DType dtype) {
  // The same dtype only ensures contiguity and may share storage with t.
  if (dtype == t.dtype()) return contiguous_of(t);
  auto out = allocate(t.device(), dtype, t.shape());
  if (!out) return out;
  auto l = make_layout("to_dtype", t.shape(), {{&out->strides(), 0}, {&t.strides(), TensorAccess::offset(t)}});
  if (!l) return fail(l.error());
  const DeviceState& st = state_of(t.device());
  // A target of F32 converts from u8; any other target uses the f32-to-u8 kernel.
  const CUfunction f = dtype == DType::F32 ? st.kernels.u8_to_f32 : st.kernels.f32_to_u8;
  if (auto r = launch_1d(st, "to_dtype", f, l->count, *l, base_of(*out), base_of(t)); !r) return fail(r.error());
  return out;
}

// --- back to the host ---------------------------------------------------------------

Result<std::vector<float>> to_vec_f32(const Tensor& t) {
  // The dtype is checked first, so download<float> only ever reads f32 storage.
  if (t.dtype() != DType::F32)
    return fail(fmt::format("to_vec_f32: the tensor holds {}, not f32", dtype_name(t.dtype())));
  return download<float>("to_vec_f32", t);
}

Result<std::vector<std::uint8_t>> to_vec_u8(const Tensor& t) {
  if (t.dtype() != DType::U8) return fail(fmt::format("to_vec_u8: the tensor holds {}, not u8", dtype_name(t.dtype())));
  return download<std::uint8_t>("to_vec_u8", t);
}

}  // namespace platform::tensor::cuda
