// Internal to platform/tensor: the state behind one CUDA device handle.
//
// Creating a device initialises the driver, retains the device's primary
// context, creates one non-blocking stream, loads the kernel module, and
// creates a cuBLAS handle and a cuRAND pseudo-random generator bound to
// that stream. Every operation of the back end is queued on the stream, so
// operations on one device run in the order they were issued; results reach
// the host only through a copy, which waits for the stream.
//
// Creations of the same ordinal share one state while any handle to it is
// alive, so tensors made through two handles of one device never race on
// two streams. The state is released when the last Device handle and the
// last tensor on it are gone.
//
// Thread-safety: the state is immutable after creation; the driver and
// cuRAND calls are thread-safe, and the cuBLAS handle is used under a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/tensor/cuda_driver.hpp"
#include "platform/tensor/tensor.hpp"

namespace platform::tensor::cuda {

struct Kernels {
  CUfunction map_f32 = nullptr;
  CUfunction copy_u8 = nullptr;
  CUfunction zip_f32 = nullptr;
  CUfunction cmp_f32 = nullptr;
  CUfunction u8_to_f32 = nullptr;
  CUfunction f32_to_u8 = nullptr;
  CUfunction fill_f32 = nullptr;
  CUfunction sum_middle = nullptr;
  CUfunction sq_dist = nullptr;
};

struct DeviceState {
  std::shared_ptr<const Libraries> libs;
  std::size_t ordinal = 0;
  CUdevice device = 0;
  CUcontext context = nullptr;  // the retained primary context
  bool context_retained = false;
  CUstream stream = nullptr;
  CUmodule module = nullptr;
  Kernels kernels;
  cublasHandle_t blas = nullptr;
  curandGenerator_t rng = nullptr;
  bool stream_ordered_alloc = false;
  mutable std::mutex blas_mutex;

  DeviceState() = default;
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;
  // Releases, in reverse order, whatever was made.
  ~DeviceState();

  const DriverApi& drv() const noexcept { return libs->driver; }

  // Makes the device's context current on the calling thread.
  Result<void> make_current() const;
  // An error for a failed driver call: "{what}: CUDA_ERROR_... (N)".
  Error driver_error(std::string_view what, CUresult code) const;
  // Waits for everything queued on the stream.
  Result<void> synchronize() const;
};

// Access to a Device's back-end state.
struct DeviceAccess {
  static Device make_cuda(std::size_t ordinal, std::shared_ptr<const DeviceState> state) {
    return Device(DeviceKind::Cuda, ordinal, std::move(state));
  }
  // The state of a CUDA device (never null for one).
  static const DeviceState& state(const Device& device) {
    return *static_cast<const DeviceState*>(device.context_.get());
  }
  static std::shared_ptr<const DeviceState> shared_state(const Device& device) {
    return std::static_pointer_cast<const DeviceState>(device.context_);
  }
};

}  // namespace platform::tensor::cuda
