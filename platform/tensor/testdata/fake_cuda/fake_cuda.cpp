// A stand-in for libcuda.so.1, libcublas.so.13 and libcurand.so.10 in one
// shared library, for tests on machines without a GPU. "Device" memory is
// host memory, every call completes before it returns, and kernels run on
// the host: the kernels of cuda_kernels.cu compiled as C++, one block at a
// time, one host thread per GPU thread where the kernel synchronises its
// block. The matrix product is a plain column-major loop.
//
// Besides the CUDA entry points it exports, for tests:
//   qmg_fake_cuda_live(what)      objects alive: "alloc", "context",
//                                 "stream", "module", "blas", "rand"
//   qmg_fake_cuda_fail(name)      makes the named entry point fail (null:
//                                 none)
//   qmg_fake_cuda_pools(on)       whether the device reports memory pools
//   qmg_fake_cuda_launches()      kernels launched so far
// and, when QMG_FAKE_CUDA_MARK names a file, appends "cuInit" and, at the
// first launch, "cuLaunchKernel" to it.
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tensor/cuda_kernel_abi.hpp"
#include "platform/tensor/testdata/fake_cuda/device_shim.hpp"

using platform::tensor::cuda_abi::Layout;

// Launch coordinates are per host thread, so each worker of a synchronising launch sees its own
// threadIdx; set_coordinates writes all four before every kernel call.
thread_local qmg_dim3 threadIdx;
thread_local qmg_dim3 blockIdx;
thread_local qmg_dim3 blockDim;
thread_local qmg_dim3 gridDim;

namespace {
// Set only on workers of a synchronising launch; on any other thread it stays null, so
// __syncthreads there aborts.
thread_local std::barrier<>* block_barrier = nullptr;
}

void __syncthreads() {
  if (block_barrier == nullptr) std::abort();  // a kernel not marked as synchronising
  block_barrier->arrive_and_wait();
}

extern "C" {
// The kernels compiled as C++ through the shim; kKernels takes their addresses, so these
// declarations must match the definitions exactly.
void qmg_map_f32(Layout l, float* out, const float* in, int op, float p0, float p1);
void qmg_copy_u8(Layout l, unsigned char* out, const unsigned char* in);
void qmg_zip_f32(Layout l, float* out, const float* a, const float* b, int op);
void qmg_cmp_f32(Layout l, unsigned char* out, const float* in, int op, float rhs);
void qmg_u8_to_f32(Layout l, float* out, const unsigned char* in);
void qmg_f32_to_u8(Layout l, unsigned char* out, const float* in);
void qmg_fill_f32(float* out, uint64_t count, float value);
void qmg_sum_middle(float* out, const float* in, uint64_t outer, uint64_t len, uint64_t inner);
void qmg_sq_dist(float* out, const float* x, const float* s, uint64_t n, uint64_t m, uint64_t d);
}

namespace {

// Return codes of the entry points; kErrorInjected is what a call selected by qmg_fake_cuda_fail
// returns, and cuGetErrorName names it.
constexpr int kSuccess = 0;
constexpr int kErrorInvalidValue = 1;
constexpr int kErrorInvalidImage = 200;
constexpr int kErrorInvalidDevice = 101;
constexpr int kErrorNotFound = 500;
constexpr int kErrorInjected = 999;

// The mutex guards live, failing and pools; launches is atomic and is updated without it.
std::mutex mutex;
std::map<std::string, long> live;
std::string failing;
bool pools = true;
std::atomic<long> launches{0};

// True only for the entry point named in the latest qmg_fake_cuda_fail call.
bool injected(const char* name) {
  std::lock_guard<std::mutex> lock(mutex);
  return failing == name;
}

// Each create adds 1 and each release subtracts 1 under the object's kind, so a test can check
// that everything set up was released again.
void count(const char* what, long delta) {
  std::lock_guard<std::mutex> lock(mutex);
  live[what] += delta;
}

// params[i] points at the bytes of the i-th argument, as cuLaunchKernel receives them; memcpy
// reads them into T with no alignment assumption.
template <typename T>
T arg(void** params, std::size_t i) {
  T value;
  std::memcpy(&value, params[i], sizeof(T));
  return value;
}

// The index pack pairs parameter type A_i with params[i], so every argument is read at its own
// position.
template <typename... A, std::size_t... I>
void call_with(void (*kernel)(A...), void** params, std::index_sequence<I...>) {
  kernel(arg<A>(params, I)...);
}

// The function handle cuModuleGetFunction hands out is the address of one of these entries;
// synchronises selects the threaded path in run.
struct Kernel {
  const char* name;
  void (*run)(void** params);
  bool synchronises;
};

// Stringizes fn for lookup by name and builds a capture-free lambda that unpacks exactly as many
// params as fn has parameters.
#define QMG_KERNEL(fn, sync)                                                                     \
  Kernel {                                                                                       \
    #fn, [](void** p) { call_with(&fn, p, std::make_index_sequence<kArity<decltype(&fn)>>{}); }, \
        sync                                                                                     \
  }

// Parameter count of a function-pointer type, 0 for anything else.
template <typename F>
constexpr std::size_t kArity = 0;
template <typename... A>
constexpr std::size_t kArity<void (*)(A...)> = sizeof...(A);

// Only qmg_sq_dist is marked synchronising; any other kernel that called __syncthreads would
// abort.
const Kernel kKernels[] = {
    QMG_KERNEL(qmg_map_f32, false),   QMG_KERNEL(qmg_copy_u8, false),    QMG_KERNEL(qmg_zip_f32, false),
    QMG_KERNEL(qmg_cmp_f32, false),   QMG_KERNEL(qmg_u8_to_f32, false),  QMG_KERNEL(qmg_f32_to_u8, false),
    QMG_KERNEL(qmg_fill_f32, false),  QMG_KERNEL(qmg_sum_middle, false), QMG_KERNEL(qmg_sq_dist, true),
};

void set_coordinates(qmg_dim3 grid, qmg_dim3 block, qmg_dim3 b, qmg_dim3 t) {
  gridDim = grid;
  blockDim = block;
  blockIdx = b;
  threadIdx = t;
}

// Enumerates coordinates with x fastest and z slowest; extent {2,1,1} yields (0,0,0) then (1,0,0).
std::vector<qmg_dim3> all(qmg_dim3 extent) {
  std::vector<qmg_dim3> out;
  for (unsigned z = 0; z < extent.z; ++z)
    for (unsigned y = 0; y < extent.y; ++y)
      for (unsigned x = 0; x < extent.x; ++x) out.push_back({x, y, z});
  return out;
}

// Non-synchronising kernels run every block and thread in turn on the calling thread;
// synchronising ones get one host thread per block thread, each walking all blocks in the same
// order.
void run(const Kernel& k, qmg_dim3 grid, qmg_dim3 block, void** params) {
  const auto blocks = all(grid);
  const auto threads = all(block);
  if (!k.synchronises) {
    for (const qmg_dim3& b : blocks)
      for (const qmg_dim3& t : threads) {
        set_coordinates(grid, block, b, t);
        k.run(params);
      }
    return;
  }
  // The count equals the threads per block, so a barrier phase completes only when every thread of
  // the block has arrived.
  std::barrier<> barrier(static_cast<std::ptrdiff_t>(threads.size()));
  std::vector<std::thread> workers;
  workers.reserve(threads.size());
  for (const qmg_dim3& t : threads)
    workers.emplace_back([&, t] {
      block_barrier = &barrier;
      for (const qmg_dim3& b : blocks) {
        set_coordinates(grid, block, b, t);
        k.run(params);
        barrier.arrive_and_wait();  // the block's shared memory is reused by the next
      }
      block_barrier = nullptr;
    });
  // All workers are joined before returning, so a launch has finished when cuLaunchKernel returns.
  for (std::thread& w : workers) w.join();
}

// Appends `what` to the file named by QMG_FAKE_CUDA_MARK, when set, so that
// a test of the built program can tell that the fake was used.
void mark(const char* what) {
  // Reads the environment on every call, so the variable can be set at any time.
  const char* path = std::getenv("QMG_FAKE_CUDA_MARK");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

// Only the addresses of these variables matter: they serve as handles, and entry points reject any
// handle that is not the matching one.
int fake_context_storage;
int fake_stream_storage;
int fake_module_storage;
int fake_blas_storage;
int fake_rand_storage;
int fake_pool_storage;

}  // namespace

// Returns from the enclosing entry point before it does any work or counting.
#define FAIL_IF_INJECTED(name) \
  if (injected(name)) return kErrorInjected

extern "C" {

// --- test controls ----------------------------------------------------------------

long qmg_fake_cuda_live(const char* what) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = live.find(what);
  // A kind never counted reads as 0.
  return it == live.end() ? 0 : it->second;
}

void qmg_fake_cuda_fail(const char* name) {
  std::lock_guard<std::mutex> lock(mutex);
  // A null name clears the selection.
  failing = name != nullptr ? name : "";
}

void qmg_fake_cuda_pools(int on) {
  std::lock_guard<std::mutex> lock(mutex);
  pools = on != 0;
}

long qmg_fake_cuda_launches() { return launches.load(); }

// --- driver -----------------------------------------------------------------------

int cuInit(unsigned flags) {
  FAIL_IF_INJECTED("cuInit");
  // Marked after the failure check, so a failing cuInit leaves no mark; flags other than 0 are
  // rejected.
  mark("cuInit");
  return flags == 0 ? kSuccess : kErrorInvalidValue;
}

int cuDeviceGetCount(int* n) {
  *n = 1;
  return kSuccess;
}

int cuDeviceGet(int* device, int ordinal) {
  FAIL_IF_INJECTED("cuDeviceGet");
  if (ordinal != 0) return kErrorInvalidDevice;
  *device = 0;
  return kSuccess;
}

int cuDeviceGetAttribute(int* value, int attribute, int) {
  std::lock_guard<std::mutex> lock(mutex);
  *value = attribute == 115 && pools ? 1 : 0;
  return kSuccess;
}

int cuDevicePrimaryCtxRetain(void** context, int device) {
  FAIL_IF_INJECTED("cuDevicePrimaryCtxRetain");
  if (device != 0) return kErrorInvalidDevice;
  *context = &fake_context_storage;
  // Counted so a test can check that each retain is matched by a release.
  count("context", 1);
  return kSuccess;
}

int cuDevicePrimaryCtxRelease_v2(int) {
  count("context", -1);
  return kSuccess;
}

// Only the one context that retain hands out is accepted.
int cuCtxSetCurrent(void* context) { return context == &fake_context_storage ? kSuccess : kErrorInvalidValue; }

int cuStreamCreate(void** stream, unsigned) {
  FAIL_IF_INJECTED("cuStreamCreate");
  *stream = &fake_stream_storage;
  count("stream", 1);
  return kSuccess;
}

int cuStreamDestroy_v2(void*) {
  count("stream", -1);
  return kSuccess;
}

int cuStreamSynchronize(void* stream) { return stream == &fake_stream_storage ? kSuccess : kErrorInvalidValue; }

int cuModuleLoadData(void** module, const void* image) {
  FAIL_IF_INJECTED("cuModuleLoadData");
  std::uint32_t magic = 0;
  // The image must start with a fixed 32-bit value; the first four bytes are read without knowing
  // the image length.
  std::memcpy(&magic, image, sizeof magic);
  if (magic != 0xBA55ED50u) return kErrorInvalidImage;  // not a fat binary
  *module = &fake_module_storage;
  count("module", 1);
  return kSuccess;
}

int cuModuleUnload(void*) {
  count("module", -1);
  return kSuccess;
}

int cuModuleGetFunction(const void** function, void* module, const char* name) {
  FAIL_IF_INJECTED("cuModuleGetFunction");
  if (module != &fake_module_storage) return kErrorInvalidValue;
  for (const Kernel& k : kKernels)
    if (std::strcmp(k.name, name) == 0) {
      *function = &k;
      return kSuccess;
    }
  return kErrorNotFound;
}

int cuLaunchKernel(const void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                   unsigned bz, unsigned shared, void* stream, void** params, void** extra) {
  FAIL_IF_INJECTED("cuLaunchKernel");
  // Dynamic shared memory is refused because __shared__ is function-static storage in the shim.
  if (stream != &fake_stream_storage || shared != 0 || extra != nullptr) return kErrorInvalidValue;
  // Zero extents, more than 1024 threads per block and oversized y or z grids are rejected before
  // the launch is counted.
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 || bx * by * bz > 1024 || gy > 65535 ||
      gz > 65535)
    return kErrorInvalidValue;
  // Post-increment, so only the first launch writes the mark.
  if (launches++ == 0) mark("cuLaunchKernel");
  run(*static_cast<const Kernel*>(function), {gx, gy, gz}, {bx, by, bz}, params);
  return kSuccess;
}

int cuMemAlloc_v2(std::uint64_t* ptr, std::size_t bytes) {
  FAIL_IF_INJECTED("cuMemAlloc_v2");
  // Zero bytes are rejected; otherwise the device pointer is just the host address as an integer.
  if (bytes == 0) return kErrorInvalidValue;
  void* p = std::malloc(bytes);
  if (p == nullptr) return 2;  // out of memory
  *ptr = reinterpret_cast<std::uintptr_t>(p);
  count("alloc", 1);
  return kSuccess;
}

int cuMemFree_v2(std::uint64_t ptr) {
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)));
  count("alloc", -1);
  return kSuccess;
}

int cuMemAllocAsync(std::uint64_t* ptr, std::size_t bytes, void* stream) {
  FAIL_IF_INJECTED("cuMemAllocAsync");
  if (stream != &fake_stream_storage) return kErrorInvalidValue;
  // Delegates, so asynchronous allocations count under "alloc" too.
  return cuMemAlloc_v2(ptr, bytes);
}

int cuMemFreeAsync(std::uint64_t ptr, void* stream) {
  if (stream != &fake_stream_storage) return kErrorInvalidValue;
  return cuMemFree_v2(ptr);
}

int cuDeviceGetDefaultMemPool(void** pool, int) {
  *pool = &fake_pool_storage;
  return kSuccess;
}

int cuMemPoolSetAttribute(void*, int, void*) { return kSuccess; }

int cuMemcpyHtoDAsync_v2(std::uint64_t dst, const void* src, std::size_t bytes, void* stream) {
  FAIL_IF_INJECTED("cuMemcpyHtoDAsync_v2");
  if (stream != &fake_stream_storage) return kErrorInvalidValue;
  // The copy finishes immediately; the stream serves only as a handle check.
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst)), src, bytes);
  return kSuccess;
}

int cuMemcpyDtoHAsync_v2(void* dst, std::uint64_t src, std::size_t bytes, void* stream) {
  FAIL_IF_INJECTED("cuMemcpyDtoHAsync_v2");
  if (stream != &fake_stream_storage) return kErrorInvalidValue;
  std::memcpy(dst, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src)), bytes);
  return kSuccess;
}

int cuGetErrorName(int code, const char** name) {
  switch (code) {
    case kErrorInjected: *name = "FAKE_CUDA_ERROR_INJECTED"; return kSuccess;
    case kErrorInvalidValue: *name = "CUDA_ERROR_INVALID_VALUE"; return kSuccess;
    case kErrorInvalidDevice: *name = "CUDA_ERROR_INVALID_DEVICE"; return kSuccess;
    case kErrorInvalidImage: *name = "CUDA_ERROR_INVALID_IMAGE"; return kSuccess;
    // An unknown code leaves *name untouched and returns the invalid-value error.
    default: return kErrorInvalidValue;
  }
}

// --- cuBLAS -------------------------------------------------------------------------

int cublasCreate_v2(void** handle) {
  FAIL_IF_INJECTED("cublasCreate_v2");
  *handle = &fake_blas_storage;
  count("blas", 1);
  return kSuccess;
}

int cublasDestroy_v2(void*) {
  count("blas", -1);
  return kSuccess;
}

int cublasSetStream_v2(void* handle, void* stream) {
  FAIL_IF_INJECTED("cublasSetStream_v2");
  // Succeeds only when both the handle and the stream are the fake ones.
  return handle == &fake_blas_storage && stream == &fake_stream_storage ? kSuccess : 7;
}

// Column-major C = alpha op(A) op(B) + beta C.
int cublasSgemm_v2(void* handle, int ta, int tb, int m, int n, int k, const float* alpha, const float* a, int lda,
                   const float* b, int ldb, const float* beta, float* c, int ldc) {
  FAIL_IF_INJECTED("cublasSgemm_v2");
  if (handle != &fake_blas_storage || m < 0 || n < 0 || k < 0) return 7;
  // Each leading dimension must cover the stored rows: for A that is k when transposed and m
  // otherwise, e.g. m=2, k=3 untransposed needs lda >= 2.
  if (lda < (ta ? k : m) || ldb < (tb ? n : k) || ldc < m || lda < 1 || ldb < 1 || ldc < 1) return 7;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (int l = 0; l < k; ++l) {
        // For a transposed A, op(A)(i, l) is stored A(l, i), found at l + i*lda; B is handled in
        // the same way.
        const float av = ta ? a[l + static_cast<std::size_t>(i) * lda] : a[i + static_cast<std::size_t>(l) * lda];
        const float bv = tb ? b[j + static_cast<std::size_t>(l) * ldb] : b[l + static_cast<std::size_t>(j) * ldb];
        acc += av * bv;
      }
      float& out = c[i + static_cast<std::size_t>(j) * ldc];
      // With beta 0 the old contents of C are not read, so uninitialised values such as NaN cannot
      // reach the result.
      out = *alpha * acc + (*beta == 0.0f ? 0.0f : *beta * out);
    }
  return kSuccess;
}

// --- cuRAND -------------------------------------------------------------------------

int curandCreateGenerator(void** generator, int type) {
  FAIL_IF_INJECTED("curandCreateGenerator");
  // Only one generator type is accepted; any other gets an error code.
  if (type != 100) return 104;
  *generator = &fake_rand_storage;
  count("rand", 1);
  return kSuccess;
}

int curandDestroyGenerator(void*) {
  count("rand", -1);
  return kSuccess;
}

int curandSetStream(void* generator, void* stream) {
  FAIL_IF_INJECTED("curandSetStream");
  return generator == &fake_rand_storage && stream == &fake_stream_storage ? kSuccess : 104;
}

int curandSetPseudoRandomGeneratorSeed(void*, unsigned long long) {
  // The seed is ignored, since the fake produces no random numbers.
  FAIL_IF_INJECTED("curandSetPseudoRandomGeneratorSeed");
  return kSuccess;
}

}  // extern "C"
