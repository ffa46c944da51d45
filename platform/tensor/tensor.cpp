/*
 * Implements the CPU side of the tensor type and the checks its back ends share, handing each
 * operation on a CUDA tensor to the `cuda` functions instead. Views (reshape of a contiguous
 * tensor, narrow, squeeze, unsqueeze, transpose) share the source's `Storage` and change only
 * offset, shape and strides. Each computing operation allocates a fresh contiguous result through
 * `new_cpu` and fills it with `map_unary` or `map_binary`, which rest on `run_strided` to walk any
 * stride layout in merged runs spread over OpenMP threads. Matrix products go to `cblas_sgemm` one
 * batch at a time, copying an operand only when its layout cannot be described to SGEMM.
 */
#include "platform/tensor/tensor.hpp"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "platform/tensor/cpu_allocator.hpp"
#include "platform/tensor/cpu_kernels.hpp"
#include "platform/tensor/cuda_backend.hpp"
#include "platform/tensor/storage.hpp"

namespace platform::tensor {

// Writes dims comma-separated in brackets, e.g. shape {2, 3} gives "[2, 3]" and a rank-0 shape
// gives "[]"; used in every error text so shapes read alike.
std::string format_shape(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", shape[i]);
  }
  out += "]";
  return out;
}

// Any type other than F32 is reported and sized as u8.
std::string_view dtype_name(DType dtype) { return dtype == DType::F32 ? "f32" : "u8"; }
std::size_t dtype_size(DType dtype) { return dtype == DType::F32 ? 4 : 1; }

// --- devices ----------------------------------------------------------------

Device Device::cpu() { return Device(DeviceKind::Cpu, 0, nullptr); }

// Device::new_cuda lives with the CUDA back end (cuda_device.cpp).

Device Device::cuda_if_available(std::size_t ordinal) {
  // A failed CUDA lookup is dropped and the CPU is used instead, so the caller gets no error.
  auto cuda = new_cuda(ordinal);
  if (cuda) return *std::move(cuda);
  return cpu();
}

// CUDA devices read "cuda:N" with their ordinal.
std::string Device::name() const { return is_cpu() ? std::string("cpu") : fmt::format("cuda:{}", ordinal_); }

// --- storage ----------------------------------------------------------------

namespace detail {

// Only an owned aligned block is given back here; an adopted vector and a device block are freed
// by their own member destructors.
Storage::~Storage() {
  if (owns_block) cpu::release(data, capacity);
}

// Fails instead of wrapping when `len * size` plus 64 bytes of headroom would pass SIZE_MAX, e.g.
// for f32 `len` may be at most (SIZE_MAX - 64) / 4.
Result<std::shared_ptr<Storage>> allocate_cpu(DType dtype, std::size_t len) {
  const std::size_t size = dtype_size(dtype);
  if (len > (std::numeric_limits<std::size_t>::max() - 64) / size)
    return fail(fmt::format("out of memory: a tensor of {} elements is too large", len));
  // Always a real block, even for no elements, so data is never null.
  const std::size_t bytes = len * size;
  // Filled by the allocator with the block's real byte size, which must be handed back unchanged
  // to `cpu::release`.
  std::size_t capacity = 0;
  void* block = cpu::allocate(bytes, &capacity);
  if (block == nullptr) return fail(fmt::format("out of memory: cannot allocate {} bytes for a tensor", bytes));
  std::shared_ptr<Storage> storage;
  // The block is already held when the `Storage` itself is created, so a failing `make_shared`
  // must release it here or it would leak.
  try {
    storage = std::make_shared<Storage>(Device::cpu(), dtype);
  } catch (const std::bad_alloc&) {
    cpu::release(block, capacity);
    return fail(fmt::format("out of memory: cannot allocate {} bytes for a tensor", bytes));
  }
  storage->len = len;
  storage->data = block;
  // Marks the block for release in `~Storage`; set last so a half-built storage never frees
  // anything.
  storage->owns_block = true;
  storage->capacity = capacity;
  return storage;
}

// Walks from the last dim outwards, each stride being the product of the sizes after it; a size-0
// dim counts as 1 so strides stay nonzero, e.g. [2,3,4] gives [12,4,1] and [2,0,3] gives [3,3,1].
std::vector<std::size_t> contiguous_strides(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  std::size_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = acc;
    acc *= std::max<std::size_t>(shape[i], 1);
  }
  return strides;
}

// The division test catches overflow before multiplying; a zero dim skips it and makes the count 0
// from then on, and a rank-0 shape counts 1 element.
Result<std::size_t> checked_elem_count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      return fail(fmt::format("shape {} has too many elements", format_shape(shape)));
    n *= d;
  }
  return n;
}

// No overflow check, so only for shapes already passed through `checked_elem_count` or taken from
// an existing tensor.
std::size_t product(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

Error dim_out_of_range(std::string_view op, std::size_t d, const Shape& shape) {
  return Error(fmt::format("{}: dimension {} out of range for shape {}", op, d, format_shape(shape)));
}

std::optional<Error> check_f32(std::string_view op, const Tensor& t) {
  if (t.dtype() != DType::F32)
    return Error(fmt::format("{}: expected an f32 tensor, got {}", op, dtype_name(t.dtype())));
  return std::nullopt;
}

std::optional<Error> check_pair(std::string_view op, const Tensor& a, const Tensor& b) {
  // Devices are checked before element types, so operands differing in both report the device.
  if (!a.device().same_device(b.device()))
    return Error(fmt::format("{}: operands on different devices ({} and {})", op, a.device().name(),
                             b.device().name()));
  if (auto e = check_f32(op, a)) return e;
  if (auto e = check_f32(op, b)) return e;
  return std::nullopt;
}

// Starts from the first tensor's shape with dimension `d` zeroed and adds each tensor's size along
// `d`, the first included, after checking it against the first one.
Result<Shape> cat_shape(std::span<const Tensor> tensors, std::size_t d) {
  if (tensors.empty()) return fail("cat: no tensors given");
  const Tensor& first = tensors.front();
  if (d >= first.rank()) return fail(dim_out_of_range("cat", d, first.shape()));
  Shape shape = first.shape();
  // Zeroed so the loop, which also visits `first`, adds every size exactly once.
  shape[d] = 0;
  for (const Tensor& t : tensors) {
    if (!t.device().same_device(first.device()))
      return fail(fmt::format("cat: tensors on different devices ({} and {})", first.device().name(),
                              t.device().name()));
    if (t.dtype() != first.dtype())
      return fail(fmt::format("cat: element types differ ({} and {})", dtype_name(first.dtype()),
                              dtype_name(t.dtype())));
    // A rank mismatch stops the per-dim check at once; otherwise every dim except `d` must match,
    // e.g. [2,3] and [2,4] join along 1 to [2,7] but not along 0.
    bool fits = t.rank() == first.rank();
    for (std::size_t i = 0; fits && i < t.rank(); ++i)
      if (i != d && t.shape()[i] != first.shape()[i]) fits = false;
    if (!fits)
      return fail(fmt::format("cat: shapes {} and {} differ outside dimension {}", format_shape(first.shape()),
                              format_shape(t.shape()), d));
    shape[d] += t.shape()[d];
  }
  return shape;
}

Result<MatmulDims> matmul_dims(const Tensor& lhs, const Tensor& rhs) {
  // Device and f32 checks come first, so shape errors are only reported for operands that could
  // otherwise run.
  if (auto e = check_pair("matmul", lhs, rhs)) return fail(*e);
  const Shape& as = lhs.shape();
  const Shape& bs = rhs.shape();
  if (as.size() < 2 || as.size() != bs.size())
    return fail(fmt::format("matmul: expected operands of equal rank 2 or more, got {} and {}", format_shape(as),
                            format_shape(bs)));
  const std::size_t r = as.size();
  const std::size_t m = as[r - 2], k = as[r - 1], n = bs[r - 1];
  if (bs[r - 2] != k)
    return fail(fmt::format("matmul: inner dimensions differ in {} x {}", format_shape(as), format_shape(bs)));
  // Leading batch dims must match exactly; they are not broadcast.
  for (std::size_t i = 0; i + 2 < r; ++i)
    if (as[i] != bs[i])
      return fail(fmt::format("matmul: leading dimensions differ in {} x {}", format_shape(as), format_shape(bs)));
  // SGEMM takes its sizes as int, so each of m, k and n must fit one.
  constexpr std::size_t kMaxInt = static_cast<std::size_t>(INT_MAX);
  if (m > kMaxInt || n > kMaxInt || k > kMaxInt)
    return fail(fmt::format("matmul: {} x {} is too large for the matrix kernel", format_shape(as), format_shape(bs)));
  // Copies the leading dims and m from `lhs`, then replaces k by n.
  Shape out_shape = as;
  out_shape[r - 1] = n;
  return MatmulDims{std::move(out_shape), m, k, n};
}

// Row-major with `ld` rows apart needs unit column stride and rows that do not overlap; the
// transposed case swaps the roles. Example: a transposed 3x4 row-major matrix is rows 4, cols 3,
// strides (1,4), fails the first test and passes the second with trans and ld 4. Any other layout
// returns `ok` false.
MatLayout mat_layout(std::size_t rows, std::size_t cols, std::size_t stride_r, std::size_t stride_c) {
  if ((stride_c == 1 || cols == 1) && (rows == 1 || stride_r >= cols))
    return {true, false, rows == 1 ? std::max<std::size_t>(cols, 1) : std::max<std::size_t>(stride_r, 1)};
  if ((stride_r == 1 || rows == 1) && (cols == 1 || stride_c >= rows))
    return {true, true, cols == 1 ? std::max<std::size_t>(rows, 1) : std::max<std::size_t>(stride_c, 1)};
  return {};
}

}  // namespace detail

namespace {

using detail::check_f32;
using detail::check_pair;
using detail::dim_out_of_range;
using detail::mat_layout;
using detail::MatLayout;
using detail::product;
using detail::Storage;
using Strides = std::vector<std::size_t>;

// A fresh contiguous tensor of the given shape on the CPU.
Result<Tensor> new_cpu(DType dtype, const Shape& shape) {
  // Overflowing shapes fail here before any memory is asked for.
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  auto storage = detail::allocate_cpu(dtype, *count);
  if (!storage) return fail(storage.error());
  return TensorAccess::make(*std::move(storage), 0, shape, detail::contiguous_strides(shape));
}

// Writes through a const `Tensor`; used only on outputs just made by `new_cpu`, which no other
// tensor shares yet.
template <typename T>
T* mutable_data(const Tensor& t) {
  return static_cast<T*>(TensorAccess::storage(t)->data) + TensorAccess::offset(t);
}

// --- strided loops ------------------------------------------------------------

// Runs `body(offsets, count, inner_strides)` over every element of `shape`
// for N operands with the given element strides, one call per run of the
// innermost dimension after merging dimensions that are laid out
// contiguously in every operand. Runs are spread over the OpenMP pool.
template <std::size_t N, typename Body>
void run_strided(const Shape& shape, const std::array<const Strides*, N>& strides, Body&& body) {
  // An empty tensor makes no calls at all.
  const std::size_t total = product(shape);
  if (total == 0) return;
  Shape dims;
  std::array<Strides, N> st;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // Size-1 dims are dropped since their stride never moves an offset.
    if (shape[d] == 1) continue;
    if (!dims.empty()) {
      bool merge = true;
      for (std::size_t k = 0; k < N; ++k)
        if (st[k].back() != (*strides[k])[d] * shape[d]) merge = false;
      if (merge) {
        dims.back() *= shape[d];
        // The merged dim now steps by the inner dim's stride.
        for (std::size_t k = 0; k < N; ++k) st[k].back() = (*strides[k])[d];
        continue;
      }
    }
    dims.push_back(shape[d]);
    for (std::size_t k = 0; k < N; ++k) st[k].push_back((*strides[k])[d]);
  }
  std::array<std::size_t, N> zero{};
  // Every dim was size 1 (or the rank is 0): a single element at offset 0.
  if (dims.empty()) {
    body(zero, std::size_t{1}, zero);
    return;
  }
  const std::size_t r = dims.size();
  const std::size_t len = dims[r - 1];
  std::array<std::size_t, N> inner{};
  for (std::size_t k = 0; k < N; ++k) inner[k] = st[k][r - 1];
  // Small tensors run on the calling thread; the threshold counts all elements, not runs.
  const bool parallel = total >= cpu::kParallelMin;
  // A single remaining dim is cut into chunks of 16384 so even one long run is shared across
  // threads.
  if (r == 1) {
    constexpr std::size_t kChunk = 1 << 14;
    const std::size_t chunks = (len + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t b = c * kChunk, e = std::min(len, b + kChunk);
      std::array<std::size_t, N> off{};
      for (std::size_t k = 0; k < N; ++k) off[k] = b * inner[k];
      body(off, e - b, inner);
    }
    return;
  }
  // Every other case gives one body call per combination of the outer dims, each run `len` long.
  const std::size_t outer = total / len;
#pragma omp parallel for schedule(static) if (parallel)
  for (std::size_t o = 0; o < outer; ++o) {
    std::array<std::size_t, N> off{};
    std::size_t rem = o;
    // Decodes `o` into indices of the outer dims with the last outer dim varying fastest, adding
    // each index times the operand's stride.
    for (std::size_t d = r - 1; d-- > 0;) {
      const std::size_t idx = rem % dims[d];
      rem /= dims[d];
      for (std::size_t k = 0; k < N; ++k) off[k] += idx * st[k][d];
    }
    body(off, len, inner);
  }
}

// Applies `f` elementwise from one strided layout to another; the two operands' strides may
// differ, which is what makes it serve as copy, cast and compare.
template <typename In, typename Out, typename F>
void map_unary(const Shape& shape, const In* in, const Strides& sin, Out* out, const Strides& sout, F f) {
  run_strided<2>(shape, {&sin, &sout}, [&](const std::array<std::size_t, 2>& off, std::size_t n,
                                            const std::array<std::size_t, 2>& st) {
    const In* a = in + off[0];
    Out* o = out + off[1];
    // Unit strides on both sides get a plain indexed loop the compiler can vectorise.
    if (st[0] == 1 && st[1] == 1) {
      for (std::size_t i = 0; i < n; ++i) o[i] = f(a[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) o[i * st[1]] = f(a[i * st[0]]);
    }
  });
}

// The input strides may be 0 along broadcast dims, which the middle branches use.
template <typename F>
void map_binary(const Shape& shape, const float* a, const Strides& sa, const float* b, const Strides& sb, float* out,
                const Strides& so, F f) {
  run_strided<3>(shape, {&sa, &sb, &so}, [&](const std::array<std::size_t, 3>& off, std::size_t n,
                                             const std::array<std::size_t, 3>& st) {
    const float* x = a + off[0];
    const float* y = b + off[1];
    float* o = out + off[2];
    // Three unit strides: a straight elementwise loop.
    if (st[0] == 1 && st[1] == 1 && st[2] == 1) {
      for (std::size_t i = 0; i < n; ++i) o[i] = f(x[i], y[i]);
    } else if (st[0] == 1 && st[1] == 0 && st[2] == 1) {
      const float v = *y;
      for (std::size_t i = 0; i < n; ++i) o[i] = f(x[i], v);
    } else if (st[0] == 0 && st[1] == 1 && st[2] == 1) {
      const float v = *x;
      for (std::size_t i = 0; i < n; ++i) o[i] = f(v, y[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) o[i * st[2]] = f(x[i * st[0]], y[i * st[1]]);
    }
  });
}

// A contiguous copy of any layout, of either element type.
Result<Tensor> copy_contiguous(const Tensor& t) {
  // New storage always, even for a contiguous input, so the result never aliases `t`.
  auto out = new_cpu(t.dtype(), t.shape());
  if (!out) return out;
  if (t.dtype() == DType::F32)
    map_unary(t.shape(), TensorAccess::data<float>(t), t.strides(), mutable_data<float>(*out), out->strides(),
              [](float v) { return v; });
  else
    map_unary(t.shape(), TensorAccess::data<std::uint8_t>(t), t.strides(), mutable_data<std::uint8_t>(*out),
              out->strides(), [](std::uint8_t v) { return v; });
  return out;
}

// The result is contiguous whatever the input's strides.
template <typename F>
Result<Tensor> unary_f32(std::string_view op, const Tensor& t, F f) {
  if (auto e = check_f32(op, t)) return fail(*e);
  auto out = new_cpu(DType::F32, t.shape());
  if (!out) return out;
  map_unary(t.shape(), TensorAccess::data<float>(t), t.strides(), mutable_data<float>(*out), out->strides(), f);
  return out;
}

// The broadcast shape of two shapes (aligned at the last dimension) and each
// operand's strides within it (0 along stretched dimensions).
struct Broadcast {
  Shape shape;
  Strides a, b;
};

// Aligns shapes at their last dim, treating missing leading dims as size 1; a size-1 or missing
// dim gets stride 0 so it repeats. Example: a [3,1] strides [1,1] with b [4] strides [1] gives
// shape [3,4], a strides [1,0], b strides [0,1].
std::optional<Broadcast> broadcast_shapes(const Tensor& a, const Tensor& b) {
  const std::size_t r = std::max(a.rank(), b.rank());
  Broadcast out;
  out.shape.assign(r, 1);
  out.a.assign(r, 0);
  out.b.assign(r, 0);
  for (std::size_t i = 0; i < r; ++i) {
    // SIZE_MAX marks a dim that this operand lacks because its rank is lower.
    const std::size_t ia = i + a.rank() >= r ? i + a.rank() - r : SIZE_MAX;
    const std::size_t ib = i + b.rank() >= r ? i + b.rank() - r : SIZE_MAX;
    const std::size_t da = ia == SIZE_MAX ? 1 : a.shape()[ia];
    const std::size_t db = ib == SIZE_MAX ? 1 : b.shape()[ib];
    // Sizes must be equal or one of them 1; anything else cannot broadcast.
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out.shape[i] = da == 1 ? db : da;
    if (ia != SIZE_MAX && da != 1) out.a[i] = a.strides()[ia];
    if (ib != SIZE_MAX && db != 1) out.b[i] = b.strides()[ib];
  }
  return out;
}

template <typename F>
Result<Tensor> broadcast_binary(std::string_view op, const Tensor& a, const Tensor& b, F f) {
  if (auto e = check_pair(op, a, b)) return fail(*e);
  auto bc = broadcast_shapes(a, b);
  if (!bc)
    return fail(fmt::format("{}: shapes {} and {} do not broadcast", op, format_shape(a.shape()),
                            format_shape(b.shape())));
  // The output is contiguous in the broadcast shape, so its own strides are used rather than the
  // computed ones.
  auto out = new_cpu(DType::F32, bc->shape);
  if (!out) return out;
  map_binary(bc->shape, TensorAccess::data<float>(a), bc->a, TensorAccess::data<float>(b), bc->b,
             mutable_data<float>(*out), out->strides(), f);
  return out;
}

template <typename F>
Result<Tensor> same_shape_binary(std::string_view op, const Tensor& a, const Tensor& b, F f) {
  if (auto e = check_pair(op, a, b)) return fail(*e);
  // Exact shape equality; unlike the broadcast path, [3,1] and [3,4] fail here.
  if (a.shape() != b.shape())
    return fail(fmt::format("{}: shapes {} and {} differ", op, format_shape(a.shape()), format_shape(b.shape())));
  auto out = new_cpu(DType::F32, a.shape());
  if (!out) return out;
  map_binary(a.shape(), TensorAccess::data<float>(a), a.strides(), TensorAccess::data<float>(b), b.strides(),
             mutable_data<float>(*out), out->strides(), f);
  return out;
}

}  // namespace

// --- tensor -------------------------------------------------------------------

Result<Tensor> Tensor::from_vec(std::vector<float> values, Shape shape, const Device& device) {
  // The CUDA path passes the values unchecked to `cuda::from_host`, which does the shape checks
  // there.
  if (device.is_cuda())
    return cuda::from_host("from_vec", values.data(), values.size(), DType::F32, std::move(shape), device);
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  if (*count != values.size())
    return fail(fmt::format("from_vec: shape {} holds {} elements but {} values were given", format_shape(shape),
                            *count, values.size()));
  // Empty input takes a freshly allocated block rather than the empty vector, so `data` is still
  // not null.
  if (values.empty()) return new_cpu(DType::F32, shape);
  // Non-empty input is adopted without copying: the vector moves into the storage and `data`
  // points at its buffer.
  auto storage = std::make_shared<Storage>(Device::cpu(), DType::F32);
  storage->len = values.size();
  storage->adopted = std::move(values);
  // Taken after the move, so it points at the buffer the storage now holds.
  storage->data = storage->adopted.data();
  auto strides = detail::contiguous_strides(shape);
  return Tensor(std::move(storage), 0, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::from_slice(std::span<const float> values, Shape shape, const Device& device) {
  if (device.is_cuda())
    return cuda::from_host("from_slice", values.data(), values.size(), DType::F32, std::move(shape), device);
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  if (*count != values.size())
    return fail(fmt::format("from_slice: shape {} holds {} elements but {} values were given", format_shape(shape),
                            *count, values.size()));
  // Unlike `from_vec`, the values are copied into a new aligned block.
  auto out = new_cpu(DType::F32, shape);
  if (!out) return out;
  // Skipped when empty so `memcpy` never sees an empty span's pointer.
  if (!values.empty()) std::memcpy(mutable_data<float>(*out), values.data(), values.size() * sizeof(float));
  return out;
}

Result<Tensor> Tensor::from_u8(std::span<const std::uint8_t> values, Shape shape, const Device& device) {
  if (device.is_cuda())
    return cuda::from_host("from_u8", values.data(), values.size(), DType::U8, std::move(shape), device);
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  if (*count != values.size())
    return fail(fmt::format("from_u8: shape {} holds {} elements but {} values were given", format_shape(shape),
                            *count, values.size()));
  auto out = new_cpu(DType::U8, shape);
  if (!out) return out;
  // One byte per element, so the count is the byte size.
  if (!values.empty()) std::memcpy(mutable_data<std::uint8_t>(*out), values.data(), values.size());
  return out;
}

Result<Tensor> Tensor::full(float value, Shape shape, const Device& device) {
  if (device.is_cuda()) return cuda::full(value, std::move(shape), device);
  auto out = new_cpu(DType::F32, shape);
  if (!out) return out;
  float* p = mutable_data<float>(*out);
  const std::size_t n = out->elem_count();
#pragma omp parallel for schedule(static) if (n >= cpu::kParallelMin)
  for (std::size_t i = 0; i < n; ++i) p[i] = value;
  return out;
}

Result<std::size_t> Tensor::dim(std::size_t d) const {
  if (d >= rank()) return fail(dim_out_of_range("dim", d, shape_));
  return shape_[d];
}

// Recomputed from the shape on each call.
std::size_t Tensor::elem_count() const noexcept { return product(shape_); }
DType Tensor::dtype() const noexcept { return storage_->dtype; }
const Device& Tensor::device() const noexcept { return storage_->device; }

// Checks strides against row-major order from the last dim; size-1 dims are skipped whatever their
// stride, so [2,1,3] with strides [3,99,1] counts as contiguous. The offset is not considered.
bool Tensor::is_contiguous() const noexcept {
  std::size_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 1) continue;
    if (strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

Result<Tensor> Tensor::reshape(Shape shape) const {
  auto count = detail::checked_elem_count(shape);
  if (!count) return fail(count.error());
  // Only the element count must match; e.g. [2,6] to [3,4] works, [2,6] to [5,2] fails.
  if (*count != elem_count())
    return fail(fmt::format("reshape: cannot reshape {} ({} elements) to {} ({} elements)", format_shape(shape_),
                            elem_count(), format_shape(shape), *count));
  // A contiguous tensor is reshaped as a view on the same storage with fresh row-major strides.
  if (is_contiguous()) {
    auto strides = detail::contiguous_strides(shape);
    return Tensor(storage_, offset_, std::move(shape), std::move(strides));
  }
  // A strided tensor is copied into contiguous form first, then that copy is reshaped.
  auto c = contiguous();
  if (!c) return c;
  return c->reshape(std::move(shape));
}

Result<Tensor> Tensor::narrow(std::size_t d, std::size_t start, std::size_t len) const {
  if (d >= rank()) return fail(dim_out_of_range("narrow", d, shape_));
  // Written as two comparisons so `start + len` can never overflow; e.g. size 5, start 3, len 3
  // fails since 3 > 5 - 3.
  if (start > shape_[d] || len > shape_[d] - start)
    return fail(fmt::format("narrow: {} + {} exceeds dimension {} of shape {}", start, len, d, format_shape(shape_)));
  Shape shape = shape_;
  shape[d] = len;
  // For an empty slice the offset is left alone, so a start equal to the dim size never moves the
  // offset past the data.
  const std::size_t offset = len == 0 ? offset_ : offset_ + start * strides_[d];
  return Tensor(storage_, offset, std::move(shape), strides_);
}

Result<Tensor> Tensor::contiguous() const {
  // Already contiguous: returns a tensor sharing the same storage, not a copy.
  if (is_contiguous()) return *this;
  if (device().is_cuda()) return cuda::copy(*this);
  return copy_contiguous(*this);
}

// Always new storage, unlike `contiguous`.
Result<Tensor> Tensor::copy() const {
  if (device().is_cuda()) return cuda::copy(*this);
  return copy_contiguous(*this);
}

Result<Tensor> Tensor::squeeze(std::size_t d) const {
  if (d >= rank()) return fail(dim_out_of_range("squeeze", d, shape_));
  if (shape_[d] != 1)
    return fail(fmt::format("squeeze: dimension {} of shape {} has size {}, not 1", d, format_shape(shape_),
                            shape_[d]));
  Shape shape = shape_;
  auto strides = strides_;
  // Dropping a size-1 dim and its stride keeps every element's address unchanged.
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(d));
  strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(d));
  return Tensor(storage_, offset_, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::unsqueeze(std::size_t d) const {
  if (d > rank())
    return fail(fmt::format("unsqueeze: position {} out of range for shape {}", d, format_shape(shape_)));
  Shape shape = shape_;
  auto strides = strides_;
  // The new size-1 dim gets the stride it would have in row-major order, e.g. [2,3] strides [3,1]
  // unsqueezed at 1 gives [2,1,3] strides [3,3,1]; appended last it gets 1.
  const std::size_t stride = d < rank() ? strides_[d] * std::max<std::size_t>(shape_[d], 1) : 1;
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(d), 1);
  strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(d), stride);
  return Tensor(storage_, offset_, std::move(shape), std::move(strides));
}

// A view with two dims and their strides swapped; equal `d0` and `d1` give the tensor unchanged.
Result<Tensor> Tensor::transpose(std::size_t d0, std::size_t d1) const {
  if (d0 >= rank()) return fail(dim_out_of_range("transpose", d0, shape_));
  if (d1 >= rank()) return fail(dim_out_of_range("transpose", d1, shape_));
  Shape shape = shape_;
  auto strides = strides_;
  std::swap(shape[d0], shape[d1]);
  std::swap(strides[d0], strides[d1]);
  return Tensor(storage_, offset_, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::t() const {
  if (rank() < 2)
    return fail(fmt::format("t: expected a tensor of rank 2 or more, got shape {}", format_shape(shape_)));
  // Swaps only the last two dims, leaving batch dims in place.
  return transpose(rank() - 2, rank() - 1);
}

Result<Tensor> Tensor::cat(std::span<const Tensor> tensors, std::size_t d) {
  // The device of the first tensor picks the back end; `cat_shape` then rejects CPU lists
  // containing a tensor on another device.
  if (!tensors.empty() && tensors.front().device().is_cuda()) return cuda::cat(tensors, d);
  auto shape = detail::cat_shape(tensors, d);
  if (!shape) return fail(std::move(shape).error());
  const Tensor& first = tensors.front();
  auto out = new_cpu(first.dtype(), *shape);
  if (!out) return out;
  std::size_t at = 0;
  for (const Tensor& t : tensors) {
    // Each input is copied into the output slice starting `at` along `d`, using the output's
    // strides; e.g. [2,3] and [2,4] along 1 give [2,7] strides [7,1], the second written from
    // offset 3.
    const std::size_t offset = at * out->strides()[d];
    if (t.dtype() == DType::F32)
      map_unary(t.shape(), TensorAccess::data<float>(t), t.strides(), mutable_data<float>(*out) + offset,
                out->strides(), [](float v) { return v; });
    else
      map_unary(t.shape(), TensorAccess::data<std::uint8_t>(t), t.strides(),
                mutable_data<std::uint8_t>(*out) + offset, out->strides(), [](std::uint8_t v) { return v; });
    // Accumulates the position along `d` where the next input starts.
    at += t.shape()[d];
  }
  return out;
}

// Each CPU binary operation picks a lambda; the CUDA side gets an operation code instead.
Result<Tensor> Tensor::broadcast_add(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::broadcast_binary("broadcast_add", cuda::BinaryOp::Add, *this, rhs);
  return broadcast_binary("broadcast_add", *this, rhs, [](float a, float b) { return a + b; });
}
Result<Tensor> Tensor::broadcast_sub(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::broadcast_binary("broadcast_sub", cuda::BinaryOp::Sub, *this, rhs);
  return broadcast_binary("broadcast_sub", *this, rhs, [](float a, float b) { return a - b; });
}
Result<Tensor> Tensor::broadcast_mul(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::broadcast_binary("broadcast_mul", cuda::BinaryOp::Mul, *this, rhs);
  return broadcast_binary("broadcast_mul", *this, rhs, [](float a, float b) { return a * b; });
}
Result<Tensor> Tensor::add(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::same_shape_binary("add", cuda::BinaryOp::Add, *this, rhs);
  return same_shape_binary("add", *this, rhs, [](float a, float b) { return a + b; });
}
Result<Tensor> Tensor::mul(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::same_shape_binary("mul", cuda::BinaryOp::Mul, *this, rhs);
  return same_shape_binary("mul", *this, rhs, [](float a, float b) { return a * b; });
}
// Elementwise square, computed as `v * v`.
Result<Tensor> Tensor::sqr() const {
  if (device().is_cuda()) return cuda::sqr(*this);
  return unary_f32("sqr", *this, [](float v) { return v * v; });
}
Result<Tensor> Tensor::exp() const {
  if (device().is_cuda()) return cuda::exp(*this);
  return unary_f32("exp", *this, [](float v) { return std::exp(v); });
}
Result<Tensor> Tensor::affine(float mul, float add) const {
  if (device().is_cuda()) return cuda::affine(*this, mul, add);
  // Computes `v * mul + add` per element.
  return unary_f32("affine", *this, [mul, add](float v) {
    const float p = v * mul;
    return p + add;
  });
}

// The input is made contiguous so the sum runs over a flat [outer, size, inner] layout, e.g. shape
// [2,3,4] summed over 1 gives outer 2, size 3, inner 4 and output [2,1,4].
Result<Tensor> Tensor::sum_keepdim(std::size_t d) const {
  if (device().is_cuda()) return cuda::sum_keepdim(*this, d);
  if (auto e = check_f32("sum", *this)) return fail(*e);
  if (d >= rank()) return fail(dim_out_of_range("sum", d, shape_));
  // Returns the tensor itself when already contiguous, otherwise a copy.
  auto in = contiguous();
  if (!in) return in;
  Shape shape = shape_;
  shape[d] = 1;
  auto out = new_cpu(DType::F32, shape);
  if (!out) return out;
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < d; ++i) outer *= shape_[i];
  for (std::size_t i = d + 1; i < rank(); ++i) inner *= shape_[i];
  // The output shape keeps dim `d` as 1, so its contiguous layout is outer by inner.
  cpu::sum_middle(TensorAccess::data<float>(*in), mutable_data<float>(*out), outer, shape_[d], inner);
  return out;
}

Result<Tensor> Tensor::sum(std::size_t d) const {
  auto kept = sum_keepdim(d);
  if (!kept) return kept;
  // `d` was checked by `sum_keepdim`, and that dim is now 1, so the squeeze cannot fail for a size
  // reason.
  return kept->squeeze(d);
}

Result<Tensor> Tensor::matmul(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::matmul(*this, rhs);
  auto dims = detail::matmul_dims(*this, rhs);
  if (!dims) return fail(std::move(dims).error());
  const Shape& as = shape_;
  const std::size_t r = as.size();
  const std::size_t m = dims->m, k = dims->k, n = dims->n;
  const Shape& out_shape = dims->shape;
  auto out = new_cpu(DType::F32, out_shape);
  if (!out) return out;
  // The product of all dims except the last two; each batch is one SGEMM call.
  const std::size_t batches = product(Shape(as.begin(), as.end() - 2));
  float* c = mutable_data<float>(*out);
  // Empty output: nothing to compute and no BLAS call.
  if (out->elem_count() == 0) return out;
  // With k 0 every dot product is empty, so the result is all zeros, filled directly since the
  // output block is uninitialised.
  if (k == 0) {
    std::fill(c, c + out->elem_count(), 0.0f);
    return out;
  }
  // Operands whose last two dimensions are neither row-major nor a
  // transposed row-major matrix are copied once.
  Tensor a = *this, b = rhs;
  // Copies of tensors share storage, so assigning a contiguous copy below does not touch the
  // caller's operands.
  MatLayout la = mat_layout(m, k, a.strides_[r - 2], a.strides_[r - 1]);
  if (!la.ok) {
    auto ac = copy_contiguous(a);
    if (!ac) return ac;
    a = *std::move(ac);
    // Recomputed on the contiguous copy, which is row-major and so passes the first test.
    la = mat_layout(m, k, a.strides_[r - 2], a.strides_[r - 1]);
  }
  MatLayout lb = mat_layout(k, n, b.strides_[r - 2], b.strides_[r - 1]);
  if (!lb.ok) {
    auto bc = copy_contiguous(b);
    if (!bc) return bc;
    b = *std::move(bc);
    lb = mat_layout(k, n, b.strides_[r - 2], b.strides_[r - 1]);
  }
  const float* pa = TensorAccess::data<float>(a);
  const float* pb = TensorAccess::data<float>(b);
  // OpenBLAS's OpenMP build splits its work for the whole team it asks for
  // and waits for every part; with dynamic team sizes (OMP_DYNAMIC=true) it
  // can be handed fewer threads and never finishes. Dynamic adjustment is
  // switched off on this thread for the duration of the call.
  const bool dynamic = omp_get_dynamic() != 0;
  if (dynamic) omp_set_dynamic(0);
  // Decodes the batch index over the leading dims, the last varying fastest; `as` is used for both
  // operands since `matmul_dims` made their leading dims equal.
  for (std::size_t batch = 0; batch < batches; ++batch) {
    std::size_t oa = 0, ob = 0, rem = batch;
    for (std::size_t i = r - 2; i-- > 0;) {
      const std::size_t idx = rem % as[i];
      rem /= as[i];
      oa += idx * a.strides_[i];
      ob += idx * b.strides_[i];
    }
    // The output is contiguous, so batch `batch` starts at `batch * m * n` and has leading
    // dimension `n`.
    cblas_sgemm(CblasRowMajor, la.trans ? CblasTrans : CblasNoTrans, lb.trans ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, pa + oa, static_cast<int>(la.ld),
                pb + ob, static_cast<int>(lb.ld), 0.0f, c + batch * m * n, static_cast<int>(n));
  }
  // Dynamic adjustment is turned back on only if it was on before.
  if (dynamic) omp_set_dynamic(1);
  return out;
}

Result<Tensor> Tensor::squared_distance(const Tensor& rhs) const {
  if (device().is_cuda()) return cuda::squared_distance(*this, rhs);
  if (auto e = check_pair("squared_distance", *this, rhs)) return fail(*e);
  // Both operands must be rank 2 with equal widths; the result pairs every row of `this` with
  // every row of `rhs`.
  if (rank() != 2 || rhs.rank() != 2 || shape_[1] != rhs.shape_[1])
    return fail(fmt::format("squared_distance: expected two rank-2 tensors of equal width, got {} and {}",
                            format_shape(shape_), format_shape(rhs.shape_)));
  auto x = contiguous();
  if (!x) return x;
  auto s = rhs.contiguous();
  if (!s) return s;
  const std::size_t n = shape_[0], m = rhs.shape_[0], d = shape_[1];
  auto out = new_cpu(DType::F32, Shape{n, m});
  if (!out) return out;
  // No rows on either side: an empty n by m tensor with no kernel call.
  if (n == 0 || m == 0) return out;
  cpu::squared_distance(TensorAccess::data<float>(*x), TensorAccess::data<float>(*s), mutable_data<float>(*out), n, m,
                        d);
  return out;
}

Result<Tensor> Tensor::cmp(CmpOp op, float rhs) const {
  if (device().is_cuda()) return cuda::cmp(*this, op, rhs);
  if (auto e = check_f32("cmp", *this)) return fail(*e);
  auto out = new_cpu(DType::U8, shape_);
  if (!out) return out;
  const float* in = TensorAccess::data<float>(*this);
  std::uint8_t* o = mutable_data<std::uint8_t>(*out);
  // A generic lambda, so each comparison below instantiates its own `map_unary` loop with the
  // predicate inlined.
  auto run = [&](auto pred) {
    map_unary(shape_, in, strides_, o, out->strides(),
              [pred](float v) { return static_cast<std::uint8_t>(pred(v) ? 1 : 0); });
  };
  // Comparisons follow IEEE rules, so a NaN gives 1 only for Ne.
  switch (op) {
    case CmpOp::Eq: run([rhs](float v) { return v == rhs; }); break;
    case CmpOp::Ne: run([rhs](float v) { return v != rhs; }); break;
    case CmpOp::Lt: run([rhs](float v) { return v < rhs; }); break;
    case CmpOp::Le: run([rhs](float v) { return v <= rhs; }); break;
    case CmpOp::Gt: run([rhs](float v) { return v > rhs; }); break;
    case CmpOp::Ge: run([rhs](float v) { return v >= rhs; }); break;
  }
  return out;
}

Result<Tensor> Tensor::to_dtype(DType dtype) const {
  if (device().is_cuda()) return cuda::to_dtype(*this, dtype);
  // Same type: no conversion, just a contiguous form, which may share storage.
  if (dtype == this->dtype()) return contiguous();
  auto out = new_cpu(dtype, shape_);
  if (!out) return out;
  if (dtype == DType::F32) {
    map_unary(shape_, TensorAccess::data<std::uint8_t>(*this), strides_, mutable_data<float>(*out), out->strides(),
              [](std::uint8_t v) { return static_cast<float>(v); });
  } else {
    // Towards zero, saturating at 0 and 255; NaN becomes 0.
    map_unary(shape_, TensorAccess::data<float>(*this), strides_, mutable_data<std::uint8_t>(*out), out->strides(),
              [](float v) {
                // `!(v > 0)` catches zero, negatives and NaN together; e.g. -2 and NaN give 0, 3.7
                // gives 3, 300 gives 255.
                if (!(v > 0.0f)) return std::uint8_t{0};
                if (v >= 255.0f) return std::uint8_t{255};
                return static_cast<std::uint8_t>(v);
              });
  }
  return out;
}

Result<std::vector<float>> Tensor::to_vec_f32() const {
  if (device().is_cuda()) return cuda::to_vec_f32(*this);
  if (dtype() != DType::F32)
    return fail(fmt::format("to_vec_f32: the tensor holds {}, not f32", dtype_name(dtype())));
  // Reads from the contiguous form starting at its offset, so views and strided tensors both come
  // out in row-major order.
  auto c = contiguous();
  if (!c) return fail(c.error());
  const float* p = TensorAccess::data<float>(*c);
  return std::vector<float>(p, p + elem_count());
}

Result<std::vector<std::uint8_t>> Tensor::to_vec_u8() const {
  if (device().is_cuda()) return cuda::to_vec_u8(*this);
  if (dtype() != DType::U8) return fail(fmt::format("to_vec_u8: the tensor holds {}, not u8", dtype_name(dtype())));
  // Same as `to_vec_f32`, for u8 elements.
  auto c = contiguous();
  if (!c) return fail(c.error());
  const std::uint8_t* p = TensorAccess::data<std::uint8_t>(*c);
  return std::vector<std::uint8_t>(p, p + elem_count());
}

}  // namespace platform::tensor
