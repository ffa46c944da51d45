// A small dense tensor layer: devices, tensors and the operations the
// classifiers need.
//
// A Tensor is a typed, shaped view (shape, strides, element offset) over
// shared, reference-counted storage that lives on one Device. Copying a
// Tensor copies the handle, not the data; views (reshape of a contiguous
// tensor, narrow, squeeze, unsqueeze, transpose) share the storage of the
// tensor they come from. Every other operation creates a new contiguous
// tensor; nothing is changed in place, so a tensor's values never change
// once it exists.
//
// Element types: f32 for all arithmetic; u8 only for the 0/1 masks that
// comparisons produce, which `to_dtype` turns back into f32.
//
// Failures (shapes that do not fit, mixed devices or types, exhausted
// memory) are error values in this library's own words; nothing throws.
//
// Back ends: the CPU back end runs matrix products through OpenBLAS SGEMM
// (its OpenMP build, so it shares the process's one OpenMP pool) and every
// element-wise loop as an OpenMP loop over the same pool. The CUDA back end
// (cuda_*.cpp, kernels in cuda_kernels.cu) runs the same operations on CUDA
// device 0 through the driver API, with cublasSgemm for matrix products;
// its libraries are opened at run time, so a program built with it still
// runs where CUDA is missing, on the CPU. Operands of one operation must
// live on one device.
//
// Thread-safety: tensors are immutable values; several threads may read
// the same tensor and run operations on it at once. Each operation may use
// the OpenMP pool internally; call operations from one thread at a time if
// the pool's threads must not be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::tensor {

using Shape = std::vector<std::size_t>;

// "[2, 3]"; "[]" for a scalar.
std::string format_shape(const Shape& shape);

enum class DeviceKind : std::uint8_t { Cpu = 0, Cuda = 1 };

namespace cuda {
struct DeviceAccess;
}

// Where a tensor's storage lives and its operations run.
class Device {
 public:
  // The host CPU.
  static Device cpu();

  // The CUDA device with this ordinal when it can be set up, and the CPU
  // otherwise. The fallback is silent: no log event, no error. A build
  // without the CUDA toolkit always yields the CPU.
  static Device cuda_if_available(std::size_t ordinal);

  // The CUDA device with this ordinal, or the reason it cannot be set up
  // (libraries missing, no device, a context, BLAS or generator failure).
  // Whatever was set up before the failure is released again.
  static Result<Device> new_cuda(std::size_t ordinal);

  DeviceKind kind() const noexcept { return kind_; }
  std::size_t ordinal() const noexcept { return ordinal_; }
  bool is_cpu() const noexcept { return kind_ == DeviceKind::Cpu; }
  bool is_cuda() const noexcept { return kind_ == DeviceKind::Cuda; }

  // The same physical device (kind and ordinal).
  bool same_device(const Device& other) const noexcept {
    return kind_ == other.kind_ && ordinal_ == other.ordinal_;
  }
  bool operator==(const Device& other) const noexcept { return same_device(other); }

  // "cpu" or "cuda:N".
  std::string name() const;

 private:
  Device(DeviceKind kind, std::size_t ordinal, std::shared_ptr<const void> context)
      : kind_(kind), ordinal_(ordinal), context_(std::move(context)) {}

  friend struct cuda::DeviceAccess;

  DeviceKind kind_ = DeviceKind::Cpu;
  std::size_t ordinal_ = 0;
  // Back-end state shared by every handle to the device (for CUDA: the
  // context, stream and library handles). Null for the CPU.
  std::shared_ptr<const void> context_;
};

enum class DType : std::uint8_t { F32 = 0, U8 = 1 };

// "f32", "u8".
std::string_view dtype_name(DType dtype);
std::size_t dtype_size(DType dtype);

enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

namespace detail {
struct Storage;
}

class Tensor {
 public:
  // --- creation -----------------------------------------------------------

  // A contiguous f32 tensor holding `values` in row-major order; the number
  // of values must equal the shape's element count.
  static Result<Tensor> from_vec(std::vector<float> values, Shape shape, const Device& device);
  static Result<Tensor> from_slice(std::span<const float> values, Shape shape, const Device& device);
  // A 0/1 or any byte tensor (mostly for tests of masks and casts).
  static Result<Tensor> from_u8(std::span<const std::uint8_t> values, Shape shape, const Device& device);

  // A contiguous f32 tensor with every element `value`.
  static Result<Tensor> full(float value, Shape shape, const Device& device);
  static Result<Tensor> zeros(Shape shape, const Device& device) { return full(0.0f, std::move(shape), device); }

  // --- properties ---------------------------------------------------------

  const Shape& shape() const noexcept { return shape_; }
  const std::vector<std::size_t>& strides() const noexcept { return strides_; }
  std::size_t rank() const noexcept { return shape_.size(); }
  // The size of dimension `d`, or an error when the tensor has fewer dims.
  Result<std::size_t> dim(std::size_t d) const;
  std::size_t elem_count() const noexcept;
  DType dtype() const noexcept;
  const Device& device() const noexcept;
  // Row-major with no gaps (a view may still start at an offset).
  bool is_contiguous() const noexcept;
  // Whether two handles share one storage (for tests of views).
  bool shares_storage_with(const Tensor& other) const noexcept { return storage_ == other.storage_; }

  // --- views and layout ---------------------------------------------------

  // Same elements in a new shape with the same element count; a view when
  // this tensor is contiguous, else a contiguous copy first.
  Result<Tensor> reshape(Shape shape) const;
  // `len` entries of dimension `d` from `start`, as a view.
  Result<Tensor> narrow(std::size_t d, std::size_t start, std::size_t len) const;
  // This tensor itself when contiguous, else a contiguous copy.
  Result<Tensor> contiguous() const;
  // Always a new contiguous tensor with its own storage.
  Result<Tensor> copy() const;
  // Drops dimension `d`, whose size must be 1.
  Result<Tensor> squeeze(std::size_t d) const;
  // Inserts a dimension of size 1 at position `d` (0 ..= rank).
  Result<Tensor> unsqueeze(std::size_t d) const;
  // Swaps two dimensions, as a view.
  Result<Tensor> transpose(std::size_t d0, std::size_t d1) const;
  // Swaps the last two dimensions (rank 2 or more).
  Result<Tensor> t() const;
  // Joins tensors along dimension `d`; every other dimension must agree.
  static Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t d);

  // --- arithmetic (f32) ---------------------------------------------------

  // Element-wise with broadcasting: shapes are aligned at their last
  // dimension; a dimension of size 1 (or a missing leading one) stretches.
  Result<Tensor> broadcast_add(const Tensor& rhs) const;
  Result<Tensor> broadcast_sub(const Tensor& rhs) const;
  Result<Tensor> broadcast_mul(const Tensor& rhs) const;
  // Element-wise on identical shapes.
  Result<Tensor> add(const Tensor& rhs) const;
  Result<Tensor> mul(const Tensor& rhs) const;
  Result<Tensor> sqr() const;
  Result<Tensor> exp() const;
  // x * mul + add, element-wise, each step rounded to f32.
  Result<Tensor> affine(float mul, float add) const;
  // Sum over dimension `d`; `sum` drops it, `sum_keepdim` keeps it as 1.
  Result<Tensor> sum(std::size_t d) const;
  Result<Tensor> sum_keepdim(std::size_t d) const;
  // Matrix product over the last two dimensions: [.., m, k] x [.., k, n]
  // -> [.., m, n]; both operands need the same rank and leading dims.
  Result<Tensor> matmul(const Tensor& rhs) const;
  // Squared Euclidean distances between the rows of this [n, d] tensor and
  // the rows of `rhs` [m, d]: out[i, j] = sum_k (x[i, k] - s[j, k])^2, an
  // [n, m] tensor. Equal, up to the order of the additions, to
  // unsqueeze(1) / broadcast_sub(s.unsqueeze(0)) / sqr / sum(2), without
  // the [n, m, d] intermediate.
  Result<Tensor> squared_distance(const Tensor& rhs) const;

  // --- comparison and conversion ------------------------------------------

  // A u8 tensor: 1 where `x op rhs` holds, else 0 (NaN compares false
  // except for Ne).
  Result<Tensor> cmp(CmpOp op, float rhs) const;
  Result<Tensor> ge(float rhs) const { return cmp(CmpOp::Ge, rhs); }
  // A contiguous copy converted to `dtype` (this tensor itself when it is
  // already contiguous of that type).
  Result<Tensor> to_dtype(DType dtype) const;

  // --- back to the host ---------------------------------------------------

  // Every element in row-major order; f32 tensors only / u8 only.
  Result<std::vector<float>> to_vec_f32() const;
  Result<std::vector<std::uint8_t>> to_vec_u8() const;

 private:
  Tensor(std::shared_ptr<detail::Storage> storage, std::size_t offset, Shape shape,
         std::vector<std::size_t> strides)
      : storage_(std::move(storage)), offset_(offset), shape_(std::move(shape)), strides_(std::move(strides)) {}

  friend struct TensorAccess;

  std::shared_ptr<detail::Storage> storage_;
  std::size_t offset_ = 0;  // in elements
  Shape shape_;
  std::vector<std::size_t> strides_;  // in elements
};

}  // namespace platform::tensor
