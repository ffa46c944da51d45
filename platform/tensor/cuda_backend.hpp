// Internal to platform/tensor: the tensor operations on a CUDA device.
//
// Tensor's methods hand an operation whose tensor lives on a CUDA device to
// the routine of the same name here. Each checks its operands the way the
// CPU back end does (same rules, same wording), allocates its result on the
// device and queues the work on the device's stream: element-wise and
// layout kernels of our own, cublasSgemm for the matrix product, a tiled
// kernel for the squared distances. Nothing waits for the device except the
// copies to and from the host.
//
// Arithmetic matches the CPU back end operation by operation (no fused
// multiply-add, accurate exp); sums, matrix products and distances may add
// their terms in another order, so their last bits may differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/tensor/tensor.hpp"

namespace platform::tensor::cuda {

// --- creation -------------------------------------------------------------------

// A contiguous tensor of `shape` holding `count` elements of `dtype` copied
// from host memory; `op` names the operation in errors.
Result<Tensor> from_host(std::string_view op, const void* values, std::size_t count, DType dtype, Shape shape,
                         const Device& device);
Result<Tensor> full(float value, Shape shape, const Device& device);

// --- layout -----------------------------------------------------------------------

// Always a new contiguous tensor of the same type.
Result<Tensor> copy(const Tensor& t);
Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t d);

// --- arithmetic (f32) -------------------------------------------------------------

enum class BinaryOp { Add, Sub, Mul };
Result<Tensor> broadcast_binary(std::string_view op, BinaryOp kind, const Tensor& a, const Tensor& b);
Result<Tensor> same_shape_binary(std::string_view op, BinaryOp kind, const Tensor& a, const Tensor& b);
Result<Tensor> sqr(const Tensor& t);
Result<Tensor> exp(const Tensor& t);
Result<Tensor> affine(const Tensor& t, float mul, float add);
Result<Tensor> sum_keepdim(const Tensor& t, std::size_t d);
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
Result<Tensor> squared_distance(const Tensor& x, const Tensor& s);

// --- comparison and conversion ------------------------------------------------------

Result<Tensor> cmp(const Tensor& t, CmpOp op, float rhs);
Result<Tensor> to_dtype(const Tensor& t, DType dtype);

// --- back to the host ---------------------------------------------------------------

Result<std::vector<float>> to_vec_f32(const Tensor& t);
Result<std::vector<std::uint8_t>> to_vec_u8(const Tensor& t);

}  // namespace platform::tensor::cuda
