/*
 * Builds and shares the state behind CUDA Device handles, one per ordinal. Device::new_cuda looks
 * the ordinal up in a process-wide registry of weak pointers under its mutex and reuses a live
 * state, or calls create_state. create_state opens the driver library (or reuses the kept set),
 * then brings up context, stream, kernel module, cuBLAS and cuRAND in that order, and marks the
 * libraries as kept only once every step has succeeded. Any failure returns early, and the partly
 * built DeviceState's destructor undoes what was made, in reverse order. The other DeviceState
 * methods wrap single driver calls on the stored context and stream.
 */
#include "platform/tensor/cuda_device.hpp"

#include <climits>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "platform/tensor/cuda_kernel_abi.hpp"

namespace platform::tensor {
namespace cuda {

namespace {

// The seed of every device's pseudo-random generator, fixed so that runs
// are repeatable.
constexpr unsigned long long kRandomSeed = 0x5eed'0000'0000'0001ULL;

// Live device states by ordinal, so that creations of one device share it.
struct Registry {
  std::mutex mutex;
  // Weak, so the registry never keeps a state alive; entries of released states stay until the
  // next creation of that ordinal overwrites them.
  std::map<std::size_t, std::weak_ptr<const DeviceState>> live;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed
  return *instance;
}

Result<std::shared_ptr<const DeviceState>> create_state(std::size_t ordinal) {
  // Fails before touching any library when the build carries no kernel image, since the module
  // load below would have nothing to load.
  if (!kernels_built())
    return fail(fmt::format("cannot set up CUDA device {}: this build has no CUDA kernels", ordinal));
  // cuDeviceGet takes an int, so larger ordinals are refused here and the cast below cannot
  // overflow.
  if (ordinal > static_cast<std::size_t>(INT_MAX)) return fail(fmt::format("no CUDA device {}", ordinal));
  const LibraryNames names = library_names();
  auto setup_error = [ordinal](const Error& e) {
    return Error::context(fmt::format("cannot set up CUDA device {}", ordinal), e);
  };
  // Libraries kept by an earlier successful setup already have all three libraries open; otherwise
  // a fresh set is made and only the driver is opened now.
  std::shared_ptr<Libraries> libs = kept_libraries();
  if (!libs) {
    libs = std::make_shared<Libraries>();
    if (auto r = libs->open_driver(names.driver); !r) return fail(setup_error(r.error()));
  }

  // Everything made so far, libraries included, is released by the state's
  // destructor when a later step fails.
  auto state = std::make_shared<DeviceState>();
  state->libs = libs;
  state->ordinal = ordinal;
  const DriverApi& d = state->drv();
  // Turns a failed driver call into an error naming the step, such as "cannot set up CUDA device
  // 0: cuInit: " followed by the driver's name and number for the code.
  auto check = [&](std::string_view what, CUresult code) -> Result<void> {
    if (code == kCudaSuccess) return {};
    return fail(state->driver_error(fmt::format("cannot set up CUDA device {}: {}", ordinal, what), code));
  };

  if (auto r = check("cuInit", d.cuInit(0)); !r) return fail(r.error());
  if (auto r = check("cuDeviceGet", d.cuDeviceGet(&state->device, static_cast<int>(ordinal))); !r)
    return fail(r.error());
  if (auto r = check("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&state->context, state->device)); !r)
    return fail(r.error());
  // Set only after the retain succeeded, so the destructor releases the primary context exactly
  // when it was retained.
  state->context_retained = true;
  // The stream, module and handles below are created in this context, so it must be current on
  // this thread first.
  if (auto r = check("cuCtxSetCurrent", d.cuCtxSetCurrent(state->context)); !r) return fail(r.error());
  if (auto r = check("cuStreamCreate", d.cuStreamCreate(&state->stream, kStreamNonBlocking)); !r)
    return fail(r.error());
  if (auto r = check("cuModuleLoadData", d.cuModuleLoadData(&state->module, kernel_image())); !r)
    return fail(r.error());

  // Each kernel slot is paired with its exported name; a name missing from the module fails setup
  // with that name in the message.
  const std::pair<CUfunction*, const char*> functions[] = {
      {&state->kernels.map_f32, cuda_abi::kKernelMapF32},     {&state->kernels.copy_u8, cuda_abi::kKernelCopyU8},
      {&state->kernels.zip_f32, cuda_abi::kKernelZipF32},     {&state->kernels.cmp_f32, cuda_abi::kKernelCmpF32},
      {&state->kernels.u8_to_f32, cuda_abi::kKernelU8ToF32},  {&state->kernels.f32_to_u8, cuda_abi::kKernelF32ToU8},
      {&state->kernels.fill_f32, cuda_abi::kKernelFillF32},   {&state->kernels.sum_middle, cuda_abi::kKernelSumMid},
      {&state->kernels.sq_dist, cuda_abi::kKernelSqDist},
  };
  for (const auto& [slot, name] : functions)
    if (auto r = check(name, d.cuModuleGetFunction(slot, state->module, name)); !r) return fail(r.error());

  if (!libs->has_blas())
    if (auto r = libs->open_blas(names.blas); !r) return fail(setup_error(r.error()));
  const BlasApi& b = state->libs->blas;
  if (cublasStatus_t s = b.cublasCreate(&state->blas); s != kCublasSuccess) {
    // Reset so the destructor does not destroy a handle that was never created.
    state->blas = nullptr;
    return fail(fmt::format("cannot set up CUDA device {}: cublasCreate failed with status {}", ordinal, s));
  }
  // Binding cuBLAS to the device stream keeps matrix products ordered with the other work queued
  // there.
  if (cublasStatus_t s = b.cublasSetStream(state->blas, state->stream); s != kCublasSuccess)
    return fail(fmt::format("cannot set up CUDA device {}: cublasSetStream failed with status {}", ordinal, s));

  if (!libs->has_rand())
    if (auto r = libs->open_rand(names.rand); !r) return fail(setup_error(r.error()));
  const RandApi& g = state->libs->rand;
  if (curandStatus_t s = g.curandCreateGenerator(&state->rng, kCurandRngPseudoDefault); s != kCurandSuccess) {
    state->rng = nullptr;
    return fail(fmt::format("cannot set up CUDA device {}: curandCreateGenerator failed with status {}", ordinal, s));
  }
  if (curandStatus_t s = g.curandSetStream(state->rng, state->stream); s != kCurandSuccess)
    return fail(fmt::format("cannot set up CUDA device {}: curandSetStream failed with status {}", ordinal, s));
  if (curandStatus_t s = g.curandSetPseudoRandomGeneratorSeed(state->rng, kRandomSeed); s != kCurandSuccess)
    return fail(fmt::format("cannot set up CUDA device {}: curandSetPseudoRandomGeneratorSeed failed with status {}",
                            ordinal, s));

  // Stream-ordered allocation from the device's default pool, which keeps
  // freed memory for reuse instead of handing it back at every
  // synchronisation. Devices or drivers without pools use plain allocation.
  int pools = 0;
  // Both async entry points are optional in the driver table, so pools are used only when they
  // were found and the device reports support.
  if (d.cuMemAllocAsync != nullptr && d.cuMemFreeAsync != nullptr &&
      d.cuDeviceGetAttribute(&pools, kAttrMemoryPoolsSupported, state->device) == kCudaSuccess && pools != 0) {
    // Set even if the default pool cannot be fetched below; only the release threshold is then
    // left at its default.
    state->stream_ordered_alloc = true;
    CUmemoryPool pool = nullptr;
    if (d.cuDeviceGetDefaultMemPool != nullptr && d.cuMemPoolSetAttribute != nullptr &&
        d.cuDeviceGetDefaultMemPool(&pool, state->device) == kCudaSuccess) {
      // The largest threshold means the pool never trims its free memory; a failure to set it is
      // ignored and setup goes on.
      std::uint64_t keep = UINT64_MAX;
      (void)d.cuMemPoolSetAttribute(pool, kMemPoolAttrReleaseThreshold, &keep);
    }
  }
  // Reached only after every step succeeded, so a failed first setup leaves no libraries kept and
  // they are closed along with the state.
  remember_libraries(std::move(libs));
  return std::shared_ptr<const DeviceState>(std::move(state));
}

}  // namespace

DeviceState::~DeviceState() {
  // A state that never got its libraries has nothing to release and no driver table to call.
  if (!libs) return;
  const DriverApi& d = drv();
  // Making the context current first lets the following calls act on this device from whichever
  // thread drops the last reference.
  if (context != nullptr) (void)d.cuCtxSetCurrent(context);
  // Queued work is awaited before the generator, handle, module and stream it may still use are
  // destroyed; every error here is ignored.
  if (stream != nullptr) (void)d.cuStreamSynchronize(stream);
  if (rng != nullptr) (void)libs->rand.curandDestroyGenerator(rng);
  if (blas != nullptr) (void)libs->blas.cublasDestroy(blas);
  if (module != nullptr) (void)d.cuModuleUnload(module);
  if (stream != nullptr) (void)d.cuStreamDestroy(stream);
  if (context_retained) (void)d.cuDevicePrimaryCtxRelease(device);
}

Result<void> DeviceState::make_current() const {
  if (CUresult r = drv().cuCtxSetCurrent(context); r != kCudaSuccess) return fail(driver_error("cuCtxSetCurrent", r));
  return {};
}

Error DeviceState::driver_error(std::string_view what, CUresult code) const {
  return Error(fmt::format("{}: {}", what, driver_error_name(drv(), code)));
}

// The error names the device, as in "cuda:1: cuStreamSynchronize: " followed by the code's name.
Result<void> DeviceState::synchronize() const {
  if (CUresult r = drv().cuStreamSynchronize(stream); r != kCudaSuccess)
    return fail(driver_error(fmt::format("cuda:{}: cuStreamSynchronize", ordinal), r));
  return {};
}

}  // namespace cuda

// The registry lock is held across create_state, so concurrent creations are serialised, even for
// different ordinals.
Result<Device> Device::new_cuda(std::size_t ordinal) {
  cuda::Registry& reg = cuda::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // An entry whose state has expired fails lock() and falls through to a fresh creation that
  // replaces it.
  if (auto it = reg.live.find(ordinal); it != reg.live.end())
    if (auto state = it->second.lock()) return cuda::DeviceAccess::make_cuda(ordinal, std::move(state));
  auto state = cuda::create_state(ordinal);
  if (!state) return fail(state.error());
  // Only a successful creation is recorded; a failure leaves the registry as it was.
  reg.live[ordinal] = *state;
  return cuda::DeviceAccess::make_cuda(ordinal, *std::move(state));
}

}  // namespace platform::tensor
