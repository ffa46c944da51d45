// The CUDA back end: device creation and its silent fallback to the CPU,
// and CPU/CUDA parity of every operation.
//
// The parity tests run twice: on the real CUDA device 0 (skipped, saying
// why, when none can be created) and on the fake CUDA libraries of
// testdata/fake_cuda (host memory, kernels compiled for the host), which
// drive the whole back end, launches and cuBLAS calls included, on
// machines without a GPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/tensor/cuda_driver.hpp"
#include "platform/tensor/tensor.hpp"

namespace platform::tensor {
namespace {

using ::testing::HasSubstr;

// The whole chain of an error, for messages.
std::string chain(const Error& e) {
  // Starts with the outermost message and appends each cause's message after ": " until a cause is
  // null, so an error "A" whose cause is "B" reads "A: B".
  std::string out = e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
  return out;
}

// Restores the real library names after each test.
class CudaDevice : public ::testing::Test {
 protected:
  // Going back to the default names also forgets any remembered libraries, so each test's first
  // creation opens its libraries afresh instead of reusing those of an earlier test.
  void TearDown() override { cuda::set_library_names_for_testing(cuda::LibraryNames{}); }

  // Creates a device with these names, checking that the fallback printed
  // and logged nothing.
  Device create_silently() {
    // The capture gathers every log event raised while it is alive, and stdout and stderr are
    // captured around the same call, so all three channels can be checked for silence.
    log::ScopedCapture capture;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // cuda_if_available is the falling-back path under test; the tests then call Device::new_cuda
    // to read the error that the fallback swallowed.
    Device device = Device::cuda_if_available(0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A fallback must stay silent on every channel: nothing on stdout, nothing on stderr and no
    // log events.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(capture.events().empty());
    return device;
  }
};

// dlopen of the driver fails on a file name that does not exist, which is the first step a
// creation can fail at.
TEST_F(CudaDevice, MissingDriverLibraryYieldsTheCpuSilently) {
  cuda::LibraryNames names;
  names.driver = "libqmg-test-no-such-driver.so.1";
  cuda::set_library_names_for_testing(names);
  const Device device = create_silently();
  EXPECT_TRUE(device.is_cpu());
  EXPECT_EQ(device.name(), "cpu");
  auto direct = Device::new_cuda(0);
  ASSERT_FALSE(direct);
  // A build without kernels fails with its own message, which names the missing kernels instead of
  // the library file.
  if (cuda::kernels_built())
    EXPECT_THAT(chain(direct.error()), HasSubstr("cannot open libqmg-test-no-such-driver.so.1"));
  else
    EXPECT_THAT(direct.error().message(), HasSubstr("this build has no CUDA kernels"));
}

TEST_F(CudaDevice, DriverThatCannotInitialiseYieldsTheCpuSilently) {
#ifndef QMG_CUDA_STUB_DRIVER
  // QMG_CUDA_STUB_DRIVER holds the path of the toolkit's stub driver and is defined only when the
  // build found it.
  GTEST_SKIP() << "the CUDA toolkit's stub driver was not found at build time";
#else
  if (!cuda::kernels_built()) GTEST_SKIP() << "this build has no CUDA kernels";
  // The toolkit's stub libcuda has every entry point; cuInit fails.
  cuda::LibraryNames names;
  // Here the driver opens and every entry point resolves, so the failure comes one step later, at
  // the cuInit call.
  names.driver = QMG_CUDA_STUB_DRIVER;
  cuda::set_library_names_for_testing(names);
  const Device device = create_silently();
  EXPECT_TRUE(device.is_cpu());
  auto direct = Device::new_cuda(0);
  ASSERT_FALSE(direct);
  // Only the outermost message is checked, and it must name cuInit.
  EXPECT_THAT(direct.error().message(), HasSubstr("cuInit"));
#endif
}

// cuBLAS and cuRAND are opened only after the driver finds a device, so on a machine without one
// the driver step fails first and the test still holds.
TEST_F(CudaDevice, MissingBlasOrRandomLibraryYieldsTheCpuSilently) {
  cuda::LibraryNames names;
  names.blas = "libqmg-test-no-such-blas.so.13";
  cuda::set_library_names_for_testing(names);
  EXPECT_TRUE(create_silently().is_cpu());
  // The names are reset before the second case so that only the cuRAND library is missing in it.
  names = cuda::LibraryNames{};
  names.rand = "libqmg-test-no-such-rand.so.10";
  cuda::set_library_names_for_testing(names);
  EXPECT_TRUE(create_silently().is_cpu());
}

// This holds whether or not a GPU is present: the silent path and the direct path must agree on
// the outcome.
TEST_F(CudaDevice, RealLibrariesGiveCudaOrTheCpuSilently) {
  const Device device = create_silently();
  auto direct = Device::new_cuda(0);
  EXPECT_EQ(device.is_cuda(), direct.has_value());
  if (direct) {
    EXPECT_EQ(device.name(), "cuda:0");
    // The fallback and the direct call give the same device, since a live device is shared by
    // later creations of its ordinal.
    EXPECT_TRUE(device.same_device(*direct));
  } else {
    EXPECT_TRUE(device.is_cpu());
  }
}

// An ordinal of 2^40 is beyond any device count and beyond the int ordinal that cuDeviceGet takes;
// the direct path fails and the fallback gives the CPU.
TEST_F(CudaDevice, NoSuchOrdinal) {
  auto direct = Device::new_cuda(std::size_t{1} << 40);
  EXPECT_FALSE(direct);
  EXPECT_TRUE(Device::cuda_if_available(std::size_t{1} << 40).is_cpu());
}

// --- the fake libraries --------------------------------------------------------------

// The fake's controls, looked up in the loaded fake library.
struct Fake {
  // live takes a resource kind ("alloc", "context" and so on) and gives how many of it are alive;
  // fail names an entry point to make fail, and null clears it; pools(0) and pools(1) switch
  // memory-pool support off and on.
  long (*live)(const char*) = nullptr;
  void (*fail)(const char*) = nullptr;
  void (*pools)(int) = nullptr;
  long (*launches)() = nullptr;

  // Empty when the fake was not built.
  static std::optional<Fake> load() {
#ifndef QMG_FAKE_CUDA_LIBRARY
    return std::nullopt;
#else
    // The handle is static, so the fake is opened once per process and never closed. dlopen of the
    // same path returns the same loaded object, so these controls act on the very library the back
    // end opens by that name.
    static void* handle = ::dlopen(QMG_FAKE_CUDA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // A null handle means the fake cannot be loaded, and callers skip their tests.
    if (handle == nullptr) return std::nullopt;
    Fake f;
    f.live = reinterpret_cast<long (*)(const char*)>(::dlsym(handle, "qmg_fake_cuda_live"));
    f.fail = reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "qmg_fake_cuda_fail"));
    f.pools = reinterpret_cast<void (*)(int)>(::dlsym(handle, "qmg_fake_cuda_pools"));
    f.launches = reinterpret_cast<long (*)()>(::dlsym(handle, "qmg_fake_cuda_launches"));
    return f;
#endif
  }

  static cuda::LibraryNames names() {
    cuda::LibraryNames n;
#ifdef QMG_FAKE_CUDA_LIBRARY
    // One file plays all three libraries, so the driver, cuBLAS and cuRAND entry points all
    // resolve in the fake.
    n.driver = n.blas = n.rand = QMG_FAKE_CUDA_LIBRARY;
#endif
    return n;
  }

  // True only when every tracked kind is at zero, that is, when a destroyed device or a failed
  // creation has left nothing behind.
  bool all_released() const {
    for (const char* what : {"alloc", "context", "stream", "module", "blas", "rand"})
      if (live(what) != 0) return false;
    return true;
  }
};

class FakeCudaDevice : public CudaDevice {
 protected:
  void SetUp() override {
    auto f = Fake::load();
    // A skip in SetUp ends SetUp and the test body, but TearDown still runs, with fake_ left
    // default-initialised.
    if (!f) GTEST_SKIP() << "the fake CUDA libraries were not built (no CUDA toolkit at build time)";
    fake_ = *f;
    // The names are set only after the fake has loaded, so a skipped test leaves the real names in
    // place.
    cuda::set_library_names_for_testing(Fake::names());
  }
  void TearDown() override {
    if (fake_.fail != nullptr) fake_.fail(nullptr);  // null when SetUp skipped
    // Memory pools are switched back on so that the next test starts from the fake's default.
    if (fake_.pools != nullptr) fake_.pools(1);
    // Finally the base class restores the real names and forgets the fake's libraries.
    CudaDevice::TearDown();
  }
  Fake fake_;
};

TEST_F(FakeCudaDevice, CreatesTheDeviceAndReleasesItWithTheLastHandle) {
  {
    const Device device = create_silently();
    ASSERT_TRUE(device.is_cuda()) << chain(Device::new_cuda(0).error());
    EXPECT_EQ(device.name(), "cuda:0");
    // A live device holds exactly one of each: context, stream, module, cuBLAS handle and cuRAND
    // generator.
    EXPECT_EQ(fake_.live("context"), 1);
    EXPECT_EQ(fake_.live("stream"), 1);
    EXPECT_EQ(fake_.live("module"), 1);
    EXPECT_EQ(fake_.live("blas"), 1);
    EXPECT_EQ(fake_.live("rand"), 1);
    // A second creation shares the live device.
    auto again = Device::new_cuda(0);
    ASSERT_TRUE(again);
    // Still one context: the second creation shares the live device instead of setting up a second
    // one.
    EXPECT_EQ(fake_.live("context"), 1);
    auto t = Tensor::full(1.0f, {3}, *again);
    ASSERT_TRUE(t);
    // A three-element tensor takes exactly one allocation.
    EXPECT_EQ(fake_.live("alloc"), 1);
  }
  // With both device handles and the tensor gone, everything the fake counted has been released.
  EXPECT_TRUE(fake_.all_released());
  // A creation for ordinal 1 fails, and that failed attempt leaves nothing alive either.
  EXPECT_FALSE(Device::new_cuda(1));
  EXPECT_TRUE(fake_.all_released());
}

// Each step is made to fail in turn, in setup order. The names are the exported symbol names,
// which for cuBLAS carry the _v2 suffix.
TEST_F(FakeCudaDevice, EveryFailingStepYieldsTheCpuSilentlyAndReleasesWhatWasMade) {
  for (const char* step : {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain", "cuStreamCreate", "cuModuleLoadData",
                           "cuModuleGetFunction", "cublasCreate_v2", "cublasSetStream_v2", "curandCreateGenerator",
                           "curandSetStream", "curandSetPseudoRandomGeneratorSeed"}) {
    // The trace names the failing step in any assertion message raised during this iteration.
    SCOPED_TRACE(step);
    fake_.fail(step);
    EXPECT_TRUE(create_silently().is_cpu());
    auto direct = Device::new_cuda(0);
    ASSERT_FALSE(direct);
    // Whichever step fails, the chain carries the same outer message for the ordinal.
    EXPECT_THAT(chain(direct.error()), HasSubstr("cannot set up CUDA device 0"));
    // Everything made before the failing step has been unwound, so a later attempt starts from
    // nothing.
    EXPECT_TRUE(fake_.all_released());
  }
  // Once the failure is cleared, the next creation succeeds, so earlier failed attempts left no
  // lasting state.
  fake_.fail(nullptr);
  EXPECT_TRUE(create_silently().is_cuda());
}

TEST_F(FakeCudaDevice, DeviceErrorsAreTheTensorLibrarysErrors) {
  auto device = Device::new_cuda(0);
  ASSERT_TRUE(device) << chain(device.error());
  // With memory pools on, a tensor is allocated through cuMemAllocAsync; three f32 values are 3 ×
  // 4 = 12 bytes, the number the message reports.
  fake_.fail("cuMemAllocAsync");
  auto t = Tensor::from_vec({1, 2, 3}, {3}, *device);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("out of memory: cannot allocate 12 bytes for a tensor on cuda:0"));
  // Each fail call replaces the previous one: the tensor made next must allocate, and it does.
  fake_.fail("cuMemcpyDtoHAsync_v2");
  auto full = Tensor::full(2.0f, {2}, *device);
  ASSERT_TRUE(full);
  auto back = full->to_vec_f32();
  ASSERT_FALSE(back);
  EXPECT_THAT(chain(back.error()), HasSubstr("to_vec_f32: copy to the host failed"));
  // sqr runs a kernel, so a failing launch surfaces as the operation's error.
  fake_.fail("cuLaunchKernel");
  auto sq = full->sqr();
  ASSERT_FALSE(sq);
  EXPECT_THAT(chain(sq.error()), HasSubstr("sqr: kernel launch failed"));
  // A [1, 2] × [2, 1] product goes through cuBLAS, and the outermost message names cublasSgemm.
  fake_.fail("cublasSgemm_v2");
  auto mm = full->reshape({1, 2})->matmul(*full->reshape({2, 1}));
  ASSERT_FALSE(mm);
  EXPECT_THAT(mm.error().message(), HasSubstr("cublasSgemm failed"));
}

TEST_F(FakeCudaDevice, PlainAllocationWithoutMemoryPools) {
  // With pools off, the device allocates through the plain cuMemAlloc path instead of the
  // stream-ordered one.
  fake_.pools(0);
  {
    auto device = Device::new_cuda(0);
    ASSERT_TRUE(device) << chain(device.error());
    auto t = Tensor::from_vec({1, -2, 3}, {3}, *device);
    ASSERT_TRUE(t);
    // affine computes v * 2 + 1, so 1, -2 and 3 become 3, -3 and 7.
    auto back = t->affine(2.0f, 1.0f)->to_vec_f32();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<float>{3, -3, 7}));
  }
  // The plain allocation path also frees everything once the tensors and the device are gone.
  EXPECT_TRUE(fake_.all_released());
}

// --- parity -----------------------------------------------------------------------

// "device": the real CUDA device 0; "fake": the fake libraries.
class CudaParity : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // For "device" the real library names stay in place; for "fake" every creation in the test
    // opens the fake.
    if (std::string(GetParam()) == "fake") {
      if (!Fake::load()) GTEST_SKIP() << "the fake CUDA libraries were not built (no CUDA toolkit at build time)";
      cuda::set_library_names_for_testing(Fake::names());
    }
  }
  // Restoring the real names also forgets the libraries remembered during the test.
  void TearDown() override { cuda::set_library_names_for_testing(cuda::LibraryNames{}); }
};

// The name generator makes the parameter the test-name suffix, giving names ending in /device and
// /fake.
INSTANTIATE_TEST_SUITE_P(Backends, CudaParity, ::testing::Values("device", "fake"),
                         [](const auto& info) { return std::string(info.param); });

// Creates CUDA device 0 and skips the test with the whole error chain when that fails; otherwise
// it binds the device to var. The helper name is derived from var, so the macro can be used twice
// in one scope with different names.
#define REQUIRE_CUDA(var)                                                                       \
  auto var##_made = Device::new_cuda(0);                                                        \
  if (!var##_made) GTEST_SKIP() << "no CUDA device: " << chain(var##_made.error());            \
  const Device var = *var##_made

// Built once, at static initialisation, and shared by every test as the reference device.
const Device kCpu = Device::cpu();

// The fixed seed makes the values the same on every run; the tests give each operand its own seed
// so the operands differ.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The same values as an f32 tensor on both devices.
struct Pair {
  Tensor cpu;
  Tensor gpu;
};

// Both tensors are built from the same host values, so any difference between them after an
// operation comes from the back end.
Pair pair_of(const std::vector<float>& values, const Shape& shape, const Device& gpu) {
  auto c = Tensor::from_slice(values, shape, kCpu);
  auto g = Tensor::from_slice(values, shape, gpu);
  EXPECT_TRUE(c && g);
  return {*c, *g};
}

// On failure it records the error chain and returns an empty vector, so the comparison that
// follows fails on size instead of dereferencing an error.
std::vector<float> host(const Result<Tensor>& t) {
  EXPECT_TRUE(t.has_value()) << chain(t.error());
  if (!t) return {};
  auto v = t->to_vec_f32();
  EXPECT_TRUE(v.has_value()) << chain(v.error());
  return v ? *v : std::vector<float>{};
}

std::vector<std::uint8_t> host_u8(const Result<Tensor>& t) {
  EXPECT_TRUE(t.has_value()) << chain(t.error());
  if (!t) return {};
  auto v = t->to_vec_u8();
  EXPECT_TRUE(v.has_value()) << chain(v.error());
  return v ? *v : std::vector<std::uint8_t>{};
}

// Bit-for-bit equality, NaN included.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
        << "at " << i << ": " << a[i] << " vs " << b[i];
}

// The tolerance is relative above magnitude 1 and absolute below it: with rel 1e-5, a value of 250
// allows 2.5e-3 and a value of 0.3 allows 1e-5.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, float rel) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], b[i], rel * std::max(1.0f, std::fabs(a[i]))) << "at " << i;
}

TEST_P(CudaParity, CreationAndCopiesBack) {
  REQUIRE_CUDA(gpu);
  EXPECT_EQ(gpu.name(), "cuda:0");
  const auto v = random_values(1000, 1);
  auto t = Tensor::from_vec(v, {10, 100}, gpu);
  ASSERT_TRUE(t) << chain(t.error());
  EXPECT_TRUE(t->device().same_device(gpu));
  expect_same_bits(host(t), v);
  // A [3, 7] tensor holds 3 × 7 = 21 elements.
  expect_same_bits(host(Tensor::full(-0.5f, {3, 7}, gpu)), std::vector<float>(21, -0.5f));
  // A tensor with no elements copies back as an empty vector.
  EXPECT_TRUE(host(Tensor::zeros({0}, gpu)).empty());
  auto bad = Tensor::from_vec({1, 2, 3}, {2, 2}, gpu);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "from_vec: shape [2, 2] holds 4 elements but 3 values were given");
  const std::vector<std::uint8_t> bytes = {0, 1, 255, 7};
  EXPECT_EQ(host_u8(Tensor::from_u8(bytes, {2, 2}, gpu)), bytes);
  EXPECT_EQ(t->to_vec_u8().error().message(), "to_vec_u8: the tensor holds f32, not u8");
}

TEST_P(CudaParity, ViewsCopiesAndConcatenation) {
  REQUIRE_CUDA(gpu);
  const auto v = random_values(4 * 5 * 6, 2);
  auto [c, g] = pair_of(v, {4, 5, 6}, gpu);
  // Transposed, narrowed and unsqueezed views, made contiguous.
  auto view = [](const Tensor& t) { return t.transpose(0, 2)->narrow(1, 1, 3)->unsqueeze(1)->contiguous(); };
  expect_same_bits(host(view(c)), host(view(g)));
  // The transposed view is flattened through reshape, which has to read the strided layout
  // correctly on the device.
  expect_same_bits(host(c.t()->reshape({120})), host(g.t()->reshape({120})));
  auto gc = g.narrow(2, 2, 3)->copy();
  ASSERT_TRUE(gc);
  // copy gives the narrowed view its own storage instead of sharing the source's.
  EXPECT_FALSE(gc->shares_storage_with(g));
  expect_same_bits(host(gc), host(c.narrow(2, 2, 3)->copy()));
  // Concatenation of views along each axis.
  for (std::size_t d = 0; d < 3; ++d) {
    // Along axis d the pieces have sizes 2, the full length and 1, and two of them are strided
    // narrowed views.
    std::vector<Tensor> cs = {*c.narrow(d, 0, 2), *c.t()->t(), *c.narrow(d, 1, 1)};
    std::vector<Tensor> gs = {*g.narrow(d, 0, 2), *g.t()->t(), *g.narrow(d, 1, 1)};
    expect_same_bits(host(Tensor::cat(cs, d)), host(Tensor::cat(gs, d)));
  }
  // A CUDA tensor and a CPU tensor cannot be joined.
  std::vector<Tensor> mixed = {g, c};
  auto bad = Tensor::cat(mixed, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cat: tensors on different devices (cuda:0 and cpu)");
}

TEST_P(CudaParity, ElementWiseArithmetic) {
  REQUIRE_CUDA(gpu);
  auto [a, ga] = pair_of(random_values(7 * 9, 3), {7, 9}, gpu);
  auto [b, gb] = pair_of(random_values(7 * 9, 4), {7, 9}, gpu);
  auto [row, grow] = pair_of(random_values(9, 5), {1, 9}, gpu);
  auto [col, gcol] = pair_of(random_values(7, 6), {7, 1}, gpu);
  expect_same_bits(host(a.add(b)), host(ga.add(gb)));
  expect_same_bits(host(a.mul(b)), host(ga.mul(gb)));
  // Transposed operands are strided, so the zip kernel walks non-contiguous layouts here.
  expect_same_bits(host(a.t()->mul(*b.t())), host(ga.t()->mul(*gb.t())));
  expect_same_bits(host(a.broadcast_sub(row)), host(ga.broadcast_sub(grow)));
  expect_same_bits(host(a.broadcast_mul(col)), host(ga.broadcast_mul(gcol)));
  // A [7, 1] column plus a [1, 9] row broadcasts to [7, 9].
  expect_same_bits(host(col.broadcast_add(row)), host(gcol.broadcast_add(grow)));
  // [7, 1, 9] minus [1, 7, 9] gives [7, 7, 9], every pairwise row difference.
  expect_same_bits(host(a.unsqueeze(1)->broadcast_sub(*b.unsqueeze(0))),
                   host(ga.unsqueeze(1)->broadcast_sub(*gb.unsqueeze(0))));
  expect_same_bits(host(a.sqr()), host(ga.sqr()));
  // affine rounds after the multiply and again after the add, so the two devices agree bit for
  // bit.
  expect_same_bits(host(a.t()->affine(-0.37f, 1.5f)), host(ga.t()->affine(-0.37f, 1.5f)));
  // exp is accurate to a few units in the last place on both.
  expect_close(host(a.exp()), host(ga.exp()), 1e-6f);
  auto bad = ga.broadcast_sub(*Tensor::zeros({8}, gpu));
  ASSERT_FALSE(bad);
  // The trailing sizes 9 and 8 differ and neither is 1, so the shapes do not broadcast.
  EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [7, 9] and [8] do not broadcast");
  auto mixed = ga.broadcast_sub(row);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "broadcast_sub: operands on different devices (cuda:0 and cpu)");
  auto mixed_cpu_first = row.broadcast_sub(ga);
  ASSERT_FALSE(mixed_cpu_first);
  // The devices appear in the message in operand order.
  EXPECT_EQ(mixed_cpu_first.error().message(), "broadcast_sub: operands on different devices (cpu and cuda:0)");
}

TEST_P(CudaParity, SumsMasksAndCasts) {
  REQUIRE_CUDA(gpu);
  auto v = random_values(6 * 50 * 4, 7);
  // A NaN and a pair of signed zeros are planted so that sums and comparisons meet them.
  v[3] = std::nanf("");
  v[10] = 0.0f;
  v[11] = -0.0f;
  auto [c, g] = pair_of(v, {6, 50, 4}, gpu);
  for (std::size_t d = 0; d < 3; ++d) {
    auto sc = c.sum(d), sg = g.sum(d);
    ASSERT_TRUE(sg) << chain(sg.error());
    EXPECT_EQ(sc->shape(), sg->shape());
    const auto hc = host(sc), hg = host(sg);
    ASSERT_EQ(hc.size(), hg.size());
    // Sums may add in a different order on each device, so they are compared with a tolerance; a
    // NaN sum on the CPU must be NaN on the device too.
    for (std::size_t i = 0; i < hc.size(); ++i)
      if (!std::isnan(hc[i])) ASSERT_NEAR(hc[i], hg[i], 1e-4f * std::max(1.0f, std::fabs(hc[i])));
      else ASSERT_TRUE(std::isnan(hg[i]));
  }
  EXPECT_EQ(g.sum_keepdim(1)->shape(), (Shape{6, 1, 4}));
  // Comparing against zero makes 0.0 and -0.0 equal, and the NaN is false under every comparison
  // except Ne.
  for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge})
    EXPECT_EQ(host_u8(c.cmp(op, 0.0f)), host_u8(g.cmp(op, 0.0f)));
  auto mask = g.ge(0.0f);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->dtype(), DType::U8);
  expect_same_bits(host(c.ge(0.0f)->to_dtype(DType::F32)), host(mask->to_dtype(DType::F32)));
  // Values out of the u8 range (-1, 300, NaN) and fractions must convert the same way on both
  // devices.
  auto [w, gw] = pair_of({-1.0f, 0.5f, 3.9f, 254.9f, 300.0f, std::nanf("")}, {6}, gpu);
  EXPECT_EQ(host_u8(w.to_dtype(DType::U8)), host_u8(gw.to_dtype(DType::U8)));
  EXPECT_EQ(mask->to_vec_f32().error().message(), "to_vec_f32: the tensor holds u8, not f32");
}

TEST_P(CudaParity, MatrixProduct) {
  REQUIRE_CUDA(gpu);
  const std::size_t n = 37, d = 70, m = 23;
  auto [x, gx] = pair_of(random_values(n * d, 8), {n, d}, gpu);
  auto [s, gs] = pair_of(random_values(m * d, 9), {m, d}, gpu);
  // x . s^T with the transposed view, and with a row-major right operand.
  expect_close(host(x.matmul(*s.t())), host(gx.matmul(*gs.t())), 1e-5f);
  auto st = s.t()->contiguous();
  auto gst = gs.t()->contiguous();
  expect_close(host(x.matmul(*st)), host(gx.matmul(*gst)), 1e-5f);
  // A transposed left operand and a batch.
  expect_close(host(st->t()->matmul(*x.t())), host(gst->t()->matmul(*gx.t())), 1e-5f);
  auto [b3, gb3] = pair_of(random_values(2 * 4 * 5, 10), {2, 4, 5}, gpu);
  auto [c3, gc3] = pair_of(random_values(2 * 5 * 3, 11), {2, 5, 3}, gpu);
  // A batch of two: [2, 4, 5] × [2, 5, 3] gives [2, 4, 3].
  expect_close(host(b3.matmul(c3)), host(gb3.matmul(gc3)), 1e-5f);
  auto bad = gx.matmul(gs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "matmul: inner dimensions differ in [37, 70] x [23, 70]");
  auto mixed = gx.matmul(*s.t());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "matmul: operands on different devices (cuda:0 and cpu)");
}

TEST_P(CudaParity, SquaredDistanceMatchesTheCpuAndTheBroadcastSequence) {
  REQUIRE_CUDA(gpu);
  std::vector<std::array<std::size_t, 3>> cases = {{1, 1, 1}, {17, 33, 5}, {40, 3, 100}};
  // The fake runs a synchronising kernel one host thread per GPU thread:
  // small sizes only there.
  if (std::string(GetParam()) != "fake") cases.push_back({1000, 64, 48});
  for (auto [n, m, d] : cases) {
    auto [x, gx] = pair_of(random_values(n * d, 12), {n, d}, gpu);
    auto [s, gs] = pair_of(random_values(m * d, 13), {m, d}, gpu);
    const auto fused = host(gx.squared_distance(gs));
    expect_close(host(x.squared_distance(s)), fused, 1e-5f);
    // [n, 1, d] minus [1, m, d] broadcasts to [n, m, d]; squaring and summing over axis 2 gives
    // the same [n, m] matrix as the fused kernel.
    auto literal = gx.unsqueeze(1)->broadcast_sub(*gs.unsqueeze(0))->sqr()->sum(2);
    expect_close(host(literal), fused, 1e-5f);
  }
  // With no rows in x, the distance matrix is [0, 2].
  auto [e, ge] = pair_of({}, {0, 4}, gpu);
  auto [s, gs] = pair_of(random_values(8, 14), {2, 4}, gpu);
  auto empty = ge.squared_distance(gs);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape(), (Shape{0, 2}));
}

// The operands of a kernel block: rows of x and of s narrowed at an offset
// (s transposed for the product), a narrowed coefficient row, partial sums
// added and row blocks joined, as the screening model computes a kernel
// matrix block by block.
TEST_P(CudaParity, BlocksOfRowsAndSupportVectors) {
  REQUIRE_CUDA(gpu);
  const std::size_t n = 21, m = 18, d = 7;
  auto [x, gx] = pair_of(random_values(n * d, 15), {n, d}, gpu);
  auto [s, gs] = pair_of(random_values(m * d, 16), {m, d}, gpu);
  auto [c, gc] = pair_of(random_values(m, 17), {1, m}, gpu);
  const auto whole_distance = host(gx.squared_distance(gs));
  // Row blocks at the start, in the middle and at the last row, each crossed with column blocks at
  // the same three kinds of places.
  for (auto [r0, rows] : {std::pair<std::size_t, std::size_t>{0, 21}, {4, 8}, {20, 1}}) {
    for (auto [j0, cols] : {std::pair<std::size_t, std::size_t>{0, 18}, {5, 4}, {17, 1}}) {
      SCOPED_TRACE(fmt::format("rows {}+{}, columns {}+{}", r0, rows, j0, cols));
      const Tensor xb = *x.narrow(0, r0, rows), gxb = *gx.narrow(0, r0, rows);
      const Tensor sb = *s.narrow(0, j0, cols), gsb = *gs.narrow(0, j0, cols);
      const Tensor cb = *c.narrow(1, j0, cols), gcb = *gc.narrow(1, j0, cols);
      // A block's distances are the whole matrix's, bit for bit.
      const auto block_distance = host(gxb.squared_distance(gsb));
      ASSERT_EQ(block_distance.size(), rows * cols);
      // Element (i, j) of a block is element (r0 + i, j0 + j) of the whole matrix, index (r0 + i)
      // * m + j0 + j; for r0 = 4, j0 = 5 and i = j = 0 that is 4 × 18 + 5 = 77.
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(block_distance[i * cols + j]),
                    std::bit_cast<std::uint32_t>(whole_distance[(r0 + i) * m + j0 + j]))
              << i << ", " << j;
      expect_close(host(xb.squared_distance(sb)), block_distance, 1e-5f);
      const Tensor k = *xb.matmul(*sb.t()), gk = *gxb.matmul(*gsb.t());
      expect_close(host(k), host(gk), 1e-5f);
      // The CPU product is copied to the device so that broadcast_mul gets identical inputs and
      // can be compared bit for bit.
      const Tensor same_k = *Tensor::from_slice(host(k), k.shape(), gpu);
      expect_same_bits(host(k.broadcast_mul(cb)), host(same_k.broadcast_mul(gcb)));
      expect_close(host(k.broadcast_mul(cb)->sum(1)), host(gk.broadcast_mul(gcb)->sum(1)), 1e-5f);
    }
  }
  // Partial sums of two support-vector blocks added, two row blocks joined.
  auto block_sums = [](const Tensor& xt, const Tensor& st, const Tensor& ct, std::size_t r0, std::size_t rows) {
    const Tensor xb = *xt.narrow(0, r0, rows);
    // The support vectors are split into 10 + 8 = 18 = m columns, and the rows into 12 + 9 = 21 =
    // n.
    auto first = xb.matmul(*st.narrow(0, 0, 10)->t())->broadcast_mul(*ct.narrow(1, 0, 10))->sum(1);
    auto second = xb.matmul(*st.narrow(0, 10, 8)->t())->broadcast_mul(*ct.narrow(1, 10, 8))->sum(1);
    return *first->add(*second);
  };
  std::vector<Tensor> cpu_parts = {block_sums(x, s, c, 0, 12), block_sums(x, s, c, 12, 9)};
  std::vector<Tensor> gpu_parts = {block_sums(gx, gs, gc, 0, 12), block_sums(gx, gs, gc, 12, 9)};
  auto joined = Tensor::cat(gpu_parts, 0);
  ASSERT_TRUE(joined) << chain(joined.error());
  // Each row block's sums are one-dimensional, so joining them along axis 0 gives shape [n].
  EXPECT_EQ(joined->shape(), (Shape{n}));
  expect_close(host(Tensor::cat(cpu_parts, 0)), host(joined), 1e-5f);
}

TEST_P(CudaParity, TensorsOutliveTheirDeviceHandle) {
  std::optional<Tensor> kept;
  {
    REQUIRE_CUDA(gpu);
    // kept is declared outside the block, so the tensor outlives the device handle that made it.
    kept = *Tensor::full(3.0f, {4}, gpu);
  }
  // The device handle is gone, yet a kernel still runs on the tensor, which keeps its device
  // alive.
  auto doubled = kept->affine(2.0f, 0.0f);
  expect_same_bits(host(doubled), std::vector<float>(4, 6.0f));
}

}  // namespace
}  // namespace platform::tensor
