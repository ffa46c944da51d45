// Screening on the CUDA device against screening on the CPU: the same
// models and batches must give the same +1 / -1 answers, row for row.
//
// Each test runs twice: on the real CUDA device 0 (skipped, saying why,
// when none can be created) and on the fake CUDA libraries that the
// platform build places beside its tests (host memory, the CUDA kernels
// compiled for the host), so that the device path is exercised on machines
// without a GPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/svm/svm.hpp"
#include "platform/log/log.hpp"
#include "tests/support/svm_samples.hpp"
#include "platform/tensor/cuda_driver.hpp"

namespace quorvane_marrowgate_core::svm {
namespace {

using platform::tensor::Device;
using platform::tensor::Shape;
using platform::tensor::Tensor;
using ::testing::HasSubstr;

const Device kCpu = Device::cpu();

// The fake libraries of the platform build, when they were built.
std::optional<std::string> fake_library() {
  const char* dir = std::getenv("QMG_BINARY_DIR");
  if (dir == nullptr) return std::nullopt;
  const std::filesystem::path p = std::filesystem::path(dir) / "platform" / "libqmg_fake_cuda.so";
  if (!std::filesystem::exists(p)) return std::nullopt;
  return p.string();
}

class SvmOnCuda : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "fake") {
      auto lib = fake_library();
      if (!lib) GTEST_SKIP() << "the fake CUDA libraries were not built (no CUDA toolkit at build time)";
      platform::tensor::cuda::LibraryNames names;
      names.driver = names.blas = names.rand = *lib;
      platform::tensor::cuda::set_library_names_for_testing(names);
    }
    auto device = Device::new_cuda(0);
    if (!device) {
      std::string why = device.error().message();
      for (const platform::Error* c = device.error().cause(); c != nullptr; c = c->cause()) why += ": " + c->message();
      GTEST_SKIP() << "no CUDA device: " << why;
    }
    gpu_ = *device;
  }
  void TearDown() override {
    gpu_ = kCpu;
    platform::tensor::cuda::set_library_names_for_testing(platform::tensor::cuda::LibraryNames{});
  }

  // The fake runs the tiled distance kernel one host thread per GPU thread,
  // which is slow: it gets smaller batches.
  bool on_fake() const { return std::string(GetParam()) == "fake"; }

  Device gpu_ = kCpu;
};

INSTANTIATE_TEST_SUITE_P(Backends, SvmOnCuda, ::testing::Values("device", "fake"),
                         [](const auto& info) { return std::string(info.param); });

SvmModel random_model(std::size_t n_sv, std::size_t d, KernelType kernel, unsigned seed, float gamma) {
  return qmg_test::random_svm_model(n_sv, d, kernel, seed, gamma, 0.2f);
}

using qmg_test::random_rows;

// Screens `rows` ([n, d] values) with the model on both devices and
// returns the two host answers.
std::pair<std::vector<float>, std::vector<float>> screen_both(const SvmModel& model, const std::vector<float>& rows,
                                                              const Shape& shape, const Device& gpu) {
  auto on_cpu = Svm::from_model(model, kCpu);
  auto on_gpu = Svm::from_model(model, gpu);
  EXPECT_TRUE(on_cpu && on_gpu);
  EXPECT_TRUE(on_gpu->device().same_device(gpu));
  auto x_cpu = Tensor::from_slice(rows, shape, kCpu);
  auto x_gpu = Tensor::from_slice(rows, shape, gpu);
  auto y_cpu = on_cpu->predict(*x_cpu);
  auto y_gpu = on_gpu->predict(*x_gpu);
  EXPECT_TRUE(y_cpu.has_value()) << y_cpu.error().message();
  EXPECT_TRUE(y_gpu.has_value()) << y_gpu.error().message();
  if (!y_cpu || !y_gpu) return {};
  EXPECT_TRUE(y_gpu->device().same_device(gpu));
  return {*y_cpu->to_vec_f32(), *y_gpu->to_vec_f32()};
}

void expect_same_signs(const std::pair<std::vector<float>, std::vector<float>>& answers, std::size_t n) {
  const auto& [cpu, gpu] = answers;
  ASSERT_EQ(cpu.size(), n);
  ASSERT_EQ(gpu.size(), n);
  std::size_t positive = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(gpu[i]);
    ASSERT_TRUE(bits == 0x3F800000u || bits == 0xBF800000u) << "row " << i << ": " << gpu[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(cpu[i]), bits) << "row " << i;
    positive += gpu[i] == 1.0f;
  }
  // Both answers occur, so the comparison says something.
  if (n >= 50) {
    EXPECT_GT(positive, 0u);
    EXPECT_LT(positive, n);
  }
}

TEST_P(SvmOnCuda, LinearModelWithFeatureMean) {
  SvmModel m = random_model(40, 24, KernelType::Linear, 1, 0.0f);
  m.feature_mean = random_rows(1, 24, 2);
  const std::size_t n = 300;
  expect_same_signs(screen_both(m, random_rows(n, 24, 3), {n, 24}, gpu_), n);
}

TEST_P(SvmOnCuda, RbfModelInOnePass) {
  const SvmModel m = random_model(30, 16, KernelType::Rbf, 4, 0.5f);
  const std::size_t n = on_fake() ? 64 : 200;
  expect_same_signs(screen_both(m, random_rows(n, 16, 5), {n, 16}, gpu_), n);
  // [n, 1, d] is the same input.
  expect_same_signs(screen_both(m, random_rows(n, 16, 5), {n, 1, 16}, gpu_), n);
}

TEST_P(SvmOnCuda, RbfModelInChunks) {
  // The joins of chunks are covered on the fake by the tensor layer's own
  // concatenation tests.
  if (on_fake()) GTEST_SKIP() << "too slow on the fake device";
  // More than 1000 rows: chunks of 1000 and the rest, joined on the device.
  SvmModel m = random_model(12, 8, KernelType::Rbf, 6, 0.8f);
  m.bias = 0.0f;
  const std::size_t n = 1203;
  expect_same_signs(screen_both(m, random_rows(n, 8, 7), {n, 8}, gpu_), n);
  // More than 1000 support vectors.
  const SvmModel wide = random_model(1001, 8, KernelType::Rbf, 8, 0.8f);
  expect_same_signs(screen_both(wide, random_rows(5, 8, 9), {5, 8}, gpu_), 5);
}

// Decision values of the same model and rows computed in blocks on the
// device and on the CPU. On the device the RBF kernel's row blocks keep the
// values bit for bit (each distance and each row sum adds its terms in one
// order whatever the block); the matrix product of a linear kernel is the
// BLAS library's, whose last bits may depend on the shape. Support-vector
// blocks add each row's sums in another order: close values, same signs.
TEST_P(SvmOnCuda, BlockedPredictionOnTheDevice) {
  // The fake runs the distance kernel one host thread per GPU thread, one
  // launch per block: few rows and few RBF blocks there.
  const std::size_t n_sv = 12, d = 8;
  const std::size_t row_bytes = n_sv * sizeof(float);
  unsigned seed = 20;
  for (KernelType kernel : {KernelType::Linear, KernelType::Rbf}) {
    const bool few = on_fake() && kernel == KernelType::Rbf;
    const std::size_t n = few ? 3 : on_fake() ? 6 : 1203;
    for (bool with_mean : {true, false}) {
      if (few && !with_mean) continue;
      SCOPED_TRACE(fmt::format("{} {}mean", kernel == KernelType::Rbf ? "rbf" : "linear", with_mean ? "" : "no "));
      SvmModel m = random_model(n_sv, d, kernel, ++seed, 0.5f);
      if (with_mean) m.feature_mean = random_rows(1, d, ++seed);
      auto on_gpu = Svm::from_model(m, gpu_);
      auto on_cpu = Svm::from_model(m, kCpu);
      ASSERT_TRUE(on_gpu && on_cpu);
      const auto rows = random_rows(n, d, ++seed);
      const Tensor x_gpu = *Tensor::from_slice(rows, {n, d}, gpu_);
      const Tensor x_cpu = *Tensor::from_slice(rows, {n, d}, kCpu);
      auto values = [](const Svm& svm, const Tensor& x, std::size_t budget) {
        auto v = svm.decision_values(x, budget);
        EXPECT_TRUE(v.has_value()) << v.error().message();
        if (!v) return std::vector<float>{};
        return *v->to_vec_f32();
      };
      const auto whole = values(*on_gpu, x_gpu, SIZE_MAX);
      ASSERT_EQ(whole.size(), n);
      // 4 rows, 1 row, 1 row of 8 support vectors, 1 row of 1.
      std::vector<std::size_t> budgets = {4 * row_bytes, row_bytes, row_bytes - 1, 4};
      if (few) budgets = {2 * row_bytes, row_bytes - 1};
      for (std::size_t budget : budgets) {
        SCOPED_TRACE(fmt::format("budget {}", budget));
        const bool rows_only = budget >= row_bytes;
        const auto gpu_blocked = values(*on_gpu, x_gpu, budget);
        const auto cpu_blocked = values(*on_cpu, x_cpu, budget);
        ASSERT_EQ(gpu_blocked.size(), n);
        ASSERT_EQ(cpu_blocked.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
          if (rows_only && kernel == KernelType::Rbf) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(gpu_blocked[i]), std::bit_cast<std::uint32_t>(whole[i])) << i;
          }
          ASSERT_NEAR(gpu_blocked[i], whole[i], 1e-4f * std::max(1.0f, std::abs(whole[i]))) << i;
          ASSERT_NEAR(gpu_blocked[i], cpu_blocked[i], 1e-4f * std::max(1.0f, std::abs(whole[i]))) << i;
          if (std::abs(cpu_blocked[i]) > 1e-3f) {
            ASSERT_EQ(gpu_blocked[i] >= 0, cpu_blocked[i] >= 0) << i;
          }
        }
        auto signs = on_gpu->predict(x_gpu, budget);
        ASSERT_TRUE(signs) << signs.error().message();
        EXPECT_TRUE(signs->device().same_device(gpu_));
        const auto host_signs = *signs->to_vec_f32();
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(host_signs[i], gpu_blocked[i] >= 0 ? 1.0f : -1.0f) << i;
      }
    }
  }
}

TEST_P(SvmOnCuda, ModelWithoutSupportVectors) {
  SvmModel m;
  m.bias = -0.25f;
  m.feature_mean = std::vector<float>{1, 2, 3};
  expect_same_signs(screen_both(m, random_rows(7, 3, 10), {7, 3}, gpu_), 7);
}

TEST_P(SvmOnCuda, TruncatedLinearModelStaysOnTheDevice) {
  SvmModel m = random_model(20, 32, KernelType::Linear, 11, 0.0f);
  m.feature_mean = random_rows(1, 32, 12);
  auto gpu_model = Svm::from_model(m, gpu_);
  auto cpu_model = Svm::from_model(m, kCpu);
  ASSERT_TRUE(gpu_model && cpu_model);
  auto gpu_cut = std::move(*gpu_model).reconcile_to_data_dim(16);
  auto cpu_cut = std::move(*cpu_model).reconcile_to_data_dim(16);
  ASSERT_TRUE(gpu_cut && cpu_cut);
  EXPECT_TRUE(gpu_cut->svm.support_vectors()->device().same_device(gpu_));
  EXPECT_EQ(gpu_cut->svm.support_vectors()->shape(), (Shape{20, 16}));
  const auto rows = random_rows(100, 16, 13);
  auto y_gpu = gpu_cut->svm.predict(*Tensor::from_slice(rows, {100, 16}, gpu_));
  auto y_cpu = cpu_cut->svm.predict(*Tensor::from_slice(rows, {100, 16}, kCpu));
  ASSERT_TRUE(y_gpu && y_cpu);
  EXPECT_EQ(*y_gpu->to_vec_f32(), *y_cpu->to_vec_f32());
}

TEST_P(SvmOnCuda, InputOnAnotherDeviceIsTheTensorLibrarysError) {
  const SvmModel m = random_model(10, 4, KernelType::Linear, 14, 0.0f);
  auto model = Svm::from_model(m, gpu_);
  ASSERT_TRUE(model);
  auto y = model->predict(*Tensor::from_slice(random_rows(3, 4, 15), {3, 4}, kCpu));
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message(), "matmul: operands on different devices (cpu and cuda:0)");
  EXPECT_EQ(y.error().cause(), nullptr);

  SvmModel rbf = random_model(10, 4, KernelType::Rbf, 16, 0.5f);
  rbf.feature_mean = std::vector<float>(4, 0.0f);
  auto rbf_model = Svm::from_model(rbf, gpu_);
  ASSERT_TRUE(rbf_model);
  auto yr = rbf_model->predict(*Tensor::from_slice(random_rows(3, 4, 17), {3, 4}, kCpu));
  ASSERT_FALSE(yr);
  EXPECT_EQ(yr.error().message(), "broadcast_sub: operands on different devices (cpu and cuda:0)");
}

TEST_P(SvmOnCuda, LoadingTakesTheCudaDeviceSilently) {
  platform::log::ScopedCapture capture;
  auto svm = Svm::load_from_file(std::filesystem::path(QMG_SOURCE_DIR) / "core/src/svm/testdata/linear_object.json");
  ASSERT_TRUE(svm) << svm.error().message();
  EXPECT_TRUE(svm->device().same_device(gpu_));
  EXPECT_TRUE(svm->support_vectors()->device().same_device(gpu_));
  EXPECT_TRUE(capture.events().empty());
}

TEST(SvmLoad, DeviceIsCudaExactlyWhenOneCanBeCreated) {
  auto svm = Svm::load_from_file(std::filesystem::path(QMG_SOURCE_DIR) / "core/src/svm/testdata/rbf_array.json");
  ASSERT_TRUE(svm) << svm.error().message();
  EXPECT_EQ(svm->device().is_cuda(), Device::new_cuda(0).has_value());
}

}  // namespace
}  // namespace quorvane_marrowgate_core::svm
