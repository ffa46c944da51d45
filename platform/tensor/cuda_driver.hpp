// Internal to platform/tensor: the CUDA libraries, opened at run time.
//
// The CUDA driver (libcuda.so.1), cuBLAS (libcublas.so.13) and cuRAND
// (libcurand.so.10) are opened with dlopen when a CUDA device is asked for,
// so the program has no link-time dependency on any of them and starts on
// machines that lack them. Only the handful of entry points the back end
// calls are looked up; their C signatures are declared here with plain
// types (the libraries' ABI), so this header needs no CUDA headers.
//
// A failed device creation closes whatever it opened; the next request
// tries again.
//
// Thread-safety: the free functions may be called from any thread. A
// Libraries instance is filled by one thread and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error/error.hpp"

namespace platform::tensor::cuda {

// --- driver ABI ---------------------------------------------------------------

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUstream = struct CUstream_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUmemoryPool = struct CUmemPoolHandle_st*;

inline constexpr CUresult kCudaSuccess = 0;
inline constexpr unsigned kStreamNonBlocking = 0x1;
inline constexpr int kAttrMemoryPoolsSupported = 115;
inline constexpr int kMemPoolAttrReleaseThreshold = 4;

struct DriverApi {
  CUresult (*cuInit)(unsigned flags);
  CUresult (*cuDeviceGetCount)(int* count);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device);
  CUresult (*cuCtxSetCurrent)(CUcontext context);
  CUresult (*cuStreamCreate)(CUstream* stream, unsigned flags);
  CUresult (*cuStreamDestroy)(CUstream stream);
  CUresult (*cuStreamSynchronize)(CUstream stream);
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image);
  CUresult (*cuModuleUnload)(CUmodule module);
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
  CUresult (*cuLaunchKernel)(CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                             unsigned block_y, unsigned block_z, unsigned shared_bytes, CUstream stream, void** params,
                             void** extra);
  CUresult (*cuMemAlloc)(CUdeviceptr* ptr, std::size_t bytes);
  CUresult (*cuMemFree)(CUdeviceptr ptr);
  CUresult (*cuMemcpyHtoDAsync)(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream);
  CUresult (*cuMemcpyDtoHAsync)(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream);
  CUresult (*cuGetErrorName)(CUresult error, const char** name);
  // Stream-ordered allocation; null when the driver predates it.
  CUresult (*cuMemAllocAsync)(CUdeviceptr* ptr, std::size_t bytes, CUstream stream);
  CUresult (*cuMemFreeAsync)(CUdeviceptr ptr, CUstream stream);
  CUresult (*cuDeviceGetDefaultMemPool)(CUmemoryPool* pool, CUdevice device);
  CUresult (*cuMemPoolSetAttribute)(CUmemoryPool pool, int attribute, void* value);
};

// --- cuBLAS ABI -----------------------------------------------------------------

using cublasHandle_t = struct cublasContext*;
using cublasStatus_t = int;
inline constexpr cublasStatus_t kCublasSuccess = 0;
inline constexpr int kCublasOpN = 0;
inline constexpr int kCublasOpT = 1;

struct BlasApi {
  cublasStatus_t (*cublasCreate)(cublasHandle_t* handle);
  cublasStatus_t (*cublasDestroy)(cublasHandle_t handle);
  cublasStatus_t (*cublasSetStream)(cublasHandle_t handle, CUstream stream);
  cublasStatus_t (*cublasSgemm)(cublasHandle_t handle, int trans_a, int trans_b, int m, int n, int k,
                                const float* alpha, const float* a, int lda, const float* b, int ldb,
                                const float* beta, float* c, int ldc);
};

// --- cuRAND ABI -----------------------------------------------------------------

using curandGenerator_t = struct curandGenerator_st*;
using curandStatus_t = int;
inline constexpr curandStatus_t kCurandSuccess = 0;
inline constexpr int kCurandRngPseudoDefault = 100;

struct RandApi {
  curandStatus_t (*curandCreateGenerator)(curandGenerator_t* generator, int rng_type);
  curandStatus_t (*curandDestroyGenerator)(curandGenerator_t generator);
  curandStatus_t (*curandSetStream)(curandGenerator_t generator, CUstream stream);
  curandStatus_t (*curandSetPseudoRandomGeneratorSeed)(curandGenerator_t generator, unsigned long long seed);
};

// The opened libraries and their entry points. Each library is opened only
// when the step before it has worked: cuBLAS and cuRAND are not loaded on a
// machine whose driver finds no device. An instance closes the libraries it
// opened when it is destroyed, unless keep() was called, which a successful
// device creation does (libraries that have set up a device stay loaded for
// the life of the process).
class Libraries {
 public:
  Libraries() = default;
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;
  ~Libraries();

  // Each fails with the name of the library or entry point that is missing.
  Result<void> open_driver(const std::string& name);
  Result<void> open_blas(const std::string& name);
  Result<void> open_rand(const std::string& name);
  bool has_blas() const noexcept { return blas_handle_ != nullptr; }
  bool has_rand() const noexcept { return rand_handle_ != nullptr; }

  void keep() noexcept { kept_ = true; }

  DriverApi driver{};
  BlasApi blas{};
  RandApi rand{};

 private:
  void* driver_handle_ = nullptr;
  void* blas_handle_ = nullptr;
  void* rand_handle_ = nullptr;
  bool kept_ = false;
};

// The file names dlopen is given for the three libraries.
struct LibraryNames {
  std::string driver = "libcuda.so.1";
  std::string blas = "libcublas.so.13";
  std::string rand = "libcurand.so.10";
};

LibraryNames library_names();

// The libraries of an earlier successful device creation, or null.
std::shared_ptr<Libraries> kept_libraries();
// Remembers the libraries of a successful device creation for later ones.
void remember_libraries(std::shared_ptr<Libraries> libs);

// For tests: the names the next device creation opens (a missing file, or
// a library that loads but fails). Forgets remembered libraries; devices
// that are alive keep theirs, and a device that is alive is shared by
// later creations of its ordinal.
void set_library_names_for_testing(LibraryNames names);

// The driver's name for an error code ("CUDA_ERROR_NO_DEVICE"), or the
// number when the driver has none.
std::string driver_error_name(const DriverApi& driver, CUresult code);

// Whether this build carries the kernels of the back end (the toolkit was
// found at build time). Without them no CUDA device can be created.
bool kernels_built() noexcept;

// The kernels' fat binary, or null when not built.
const void* kernel_image() noexcept;

}  // namespace platform::tensor::cuda
