// Internal to platform/tensor: the storage block behind tensors and the
// accessors the back ends use. Not for use outside this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/tensor/tensor.hpp"

namespace platform::tensor {
namespace detail {

// One allocation on one device. On the CPU `data` points either into an
// owned 64-byte aligned block or into an adopted host vector; on a CUDA
// device it holds a device address, never dereferenced on the host.
struct Storage {
  Device device;
  DType dtype;
  std::size_t len = 0;  // elements
  void* data = nullptr;
  std::vector<float> adopted;

  Storage(Device d, DType t) : device(std::move(d)), dtype(t) {}
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  bool owns_block = false;
  std::size_t capacity = 0;  // bytes of the owned block

  // On a CUDA device: the device block, `data` being its address; its
  // deleter gives the block back to the device.
  std::shared_ptr<void> device_block;
};

// An uninitialised CPU block of `len` elements.
Result<std::shared_ptr<Storage>> allocate_cpu(DType dtype, std::size_t len);

// Row-major strides for a shape.
std::vector<std::size_t> contiguous_strides(const Shape& shape);

// Product of the dims, or an error when it overflows.
Result<std::size_t> checked_elem_count(const Shape& shape);

// Product of the dims of a shape already known not to overflow.
std::size_t product(const Shape& shape);

// Checks and error texts shared by the back ends, so that a failure reads
// the same on every device.
Error dim_out_of_range(std::string_view op, std::size_t d, const Shape& shape);
std::optional<Error> check_f32(std::string_view op, const Tensor& t);
// Same device, both f32.
std::optional<Error> check_pair(std::string_view op, const Tensor& a, const Tensor& b);
// The shape of `tensors` joined along dimension `d`, or why they cannot be:
// none given, `d` out of range, devices, element types or the other
// dimensions differing.
Result<Shape> cat_shape(std::span<const Tensor> tensors, std::size_t d);
// The checked operands of a batched matrix product: `lhs` [..., m, k] times
// `rhs` [..., k, n] gives `shape` [..., m, n]; both on one device, f32, of
// equal rank 2 or more, with m, k and n within the matrix kernel's int.
struct MatmulDims {
  Shape shape;
  std::size_t m = 0, k = 0, n = 0;
};
Result<MatmulDims> matmul_dims(const Tensor& lhs, const Tensor& rhs);

// How one matrix operand of SGEMM is laid out: row-major with a leading
// dimension, or the transpose of one.
struct MatLayout {
  bool ok = false;
  bool trans = false;
  std::size_t ld = 0;
};
MatLayout mat_layout(std::size_t rows, std::size_t cols, std::size_t stride_r, std::size_t stride_c);

}  // namespace detail

// Gives the back ends access to a tensor's parts.
struct TensorAccess {
  static const std::shared_ptr<detail::Storage>& storage(const Tensor& t) { return t.storage_; }
  static std::size_t offset(const Tensor& t) { return t.offset_; }
  static Tensor make(std::shared_ptr<detail::Storage> s, std::size_t offset, Shape shape,
                     std::vector<std::size_t> strides) {
    return Tensor(std::move(s), offset, std::move(shape), std::move(strides));
  }
  template <typename T>
  static const T* data(const Tensor& t) {
    return static_cast<const T*>(t.storage_->data) + t.offset_;
  }
};

}  // namespace platform::tensor
