/*
 * Opens the CUDA driver, cuBLAS and cuRAND shared libraries at run time with dlopen and fills
 * their function tables by symbol name. A process-wide Loader, guarded by its mutex, holds the
 * library file names and the one Libraries set kept after a device was set up. Device setup reads
 * the names, reuses the kept set or opens a new one, and hands it back through remember_libraries
 * once setup succeeds.
 */
#include "platform/tensor/cuda_driver.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#ifdef QMG_CUDA_KERNELS
// The fat binary, placed in the program by the build (see cmake/QmgCuda.cmake).
extern "C" const unsigned char qmg_cuda_kernel_image[];
#endif

namespace platform::tensor::cuda {
namespace {

struct Loader {
  std::mutex mutex;
  LibraryNames names;
  std::shared_ptr<Libraries> kept;
};

Loader& loader() {
  static Loader* instance = new Loader();  // never destroyed: outlives every device
  return *instance;
}

Result<void*> open_library(const std::string& name) {
  ::dlerror();
  // RTLD_NOW resolves every symbol at open, so unresolved dependencies fail here rather than at a
  // first call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("cannot open {}: {}", name, why != nullptr ? why : "unknown error"));
  }
  return handle;
}

// Looks up every entry point of a table; on a miss the library is closed
// again and the handle cleared.
class Binder {
 public:
  // Holds references to the caller's handle and name, so it must not outlive them; each open_
  // method builds and drops one within its own body.
  Binder(void*& handle, const std::string& name) : handle_(handle), name_(name) {}

  template <typename F>
  void bind(F*& out, const char* symbol, bool required = true) {
    void* p = ::dlsym(handle_, symbol);
    // Only the first missing required symbol is remembered and reported; optional ones are simply
    // left null.
    if (p == nullptr && required && !missing_) missing_ = symbol;
    // The slot is written even on a miss, so an absent optional entry point reads as null.
    out = reinterpret_cast<F*>(p);
  }

  Result<void> finish() {
    if (missing_ == nullptr) return {};
    ::dlclose(handle_);
    // Clearing the caller's handle keeps the Libraries destructor from closing it a second time.
    handle_ = nullptr;
    return fail(fmt::format("{} has no entry point {}", name_, missing_));
  }

 private:
  void*& handle_;
  const std::string& name_;
  const char* missing_ = nullptr;
};

}  // namespace

Libraries::~Libraries() {
  // A kept set is never closed, even after set_library_names_for_testing drops it from the loader.
  if (kept_) return;
  // Closed in reverse of the order they are opened in; unopened or cleared handles are skipped.
  for (void* handle : {rand_handle_, blas_handle_, driver_handle_})
    if (handle != nullptr) ::dlclose(handle);
}

Result<void> Libraries::open_driver(const std::string& name) {
  auto handle = open_library(name);
  if (!handle) return fail(handle.error());
  // Stored before binding so that Binder::finish can close and clear it on a missing symbol.
  driver_handle_ = *handle;
  Binder b(driver_handle_, name);
  DriverApi& d = driver;
  b.bind(d.cuInit, "cuInit");
  b.bind(d.cuDeviceGetCount, "cuDeviceGetCount");
  b.bind(d.cuDeviceGet, "cuDeviceGet");
  b.bind(d.cuDeviceGetAttribute, "cuDeviceGetAttribute");
  b.bind(d.cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain");
  // Several entry points are bound under their _v2 export names while the table fields keep the
  // plain names.
  b.bind(d.cuDevicePrimaryCtxRelease, "cuDevicePrimaryCtxRelease_v2");
  b.bind(d.cuCtxSetCurrent, "cuCtxSetCurrent");
  b.bind(d.cuStreamCreate, "cuStreamCreate");
  b.bind(d.cuStreamDestroy, "cuStreamDestroy_v2");
  b.bind(d.cuStreamSynchronize, "cuStreamSynchronize");
  b.bind(d.cuModuleLoadData, "cuModuleLoadData");
  b.bind(d.cuModuleUnload, "cuModuleUnload");
  b.bind(d.cuModuleGetFunction, "cuModuleGetFunction");
  b.bind(d.cuLaunchKernel, "cuLaunchKernel");
  b.bind(d.cuMemAlloc, "cuMemAlloc_v2");
  b.bind(d.cuMemFree, "cuMemFree_v2");
  b.bind(d.cuMemcpyHtoDAsync, "cuMemcpyHtoDAsync_v2");
  b.bind(d.cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2");
  b.bind(d.cuGetErrorName, "cuGetErrorName");
  // These four are optional; create_state checks them for null and otherwise uses plain
  // allocation.
  b.bind(d.cuMemAllocAsync, "cuMemAllocAsync", false);
  b.bind(d.cuMemFreeAsync, "cuMemFreeAsync", false);
  b.bind(d.cuDeviceGetDefaultMemPool, "cuDeviceGetDefaultMemPool", false);
  b.bind(d.cuMemPoolSetAttribute, "cuMemPoolSetAttribute", false);
  return b.finish();
}

Result<void> Libraries::open_blas(const std::string& name) {
  auto handle = open_library(name);
  if (!handle) return fail(handle.error());
  blas_handle_ = *handle;
  Binder b(blas_handle_, name);
  b.bind(blas.cublasCreate, "cublasCreate_v2");
  b.bind(blas.cublasDestroy, "cublasDestroy_v2");
  b.bind(blas.cublasSetStream, "cublasSetStream_v2");
  b.bind(blas.cublasSgemm, "cublasSgemm_v2");
  return b.finish();
}

Result<void> Libraries::open_rand(const std::string& name) {
  auto handle = open_library(name);
  if (!handle) return fail(handle.error());
  rand_handle_ = *handle;
  Binder b(rand_handle_, name);
  b.bind(rand.curandCreateGenerator, "curandCreateGenerator");
  b.bind(rand.curandDestroyGenerator, "curandDestroyGenerator");
  b.bind(rand.curandSetStream, "curandSetStream");
  b.bind(rand.curandSetPseudoRandomGeneratorSeed, "curandSetPseudoRandomGeneratorSeed");
  return b.finish();
}

LibraryNames library_names() {
  Loader& l = loader();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.names;
}

std::shared_ptr<Libraries> kept_libraries() {
  Loader& l = loader();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.kept;
}

void remember_libraries(std::shared_ptr<Libraries> libs) {
  Loader& l = loader();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Marked kept before it is stored, so this set is never dlclosed, even once replaced.
  libs->keep();
  l.kept = std::move(libs);
}

void set_library_names_for_testing(LibraryNames names) {
  Loader& l = loader();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.names = std::move(names);
  // Dropping the kept set makes the next device setup open libraries under the new names; the
  // dropped set itself stays open.
  l.kept.reset();
}

std::string driver_error_name(const DriverApi& driver, CUresult code) {
  const char* name = nullptr;
  // Falls back to the bare number when the entry point is missing, fails or yields no name.
  if (driver.cuGetErrorName != nullptr && driver.cuGetErrorName(code, &name) == kCudaSuccess && name != nullptr)
    return fmt::format("{} ({})", name, code);
  return fmt::format("CUDA error {}", code);
}

bool kernels_built() noexcept { return kernel_image() != nullptr; }

// Null when the build does not define QMG_CUDA_KERNELS; kernels_built and create_state rely on
// that.
const void* kernel_image() noexcept {
#ifdef QMG_CUDA_KERNELS
  return qmg_cuda_kernel_image;
#else
  return nullptr;
#endif
}

}  // namespace platform::tensor::cuda
