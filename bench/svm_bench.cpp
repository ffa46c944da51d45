// Screening-model speed: Svm::predict on a full scan batch (5000 x 768).
//
//   Linear kernel, 1000 and 5000 support vectors, next to OpenBLAS SGEMM
//   alone on the same shapes (x [5000, 768] times S^T [768, n_sv]); both
//   report GFLOP/s counted as 2 * rows * n_sv * d.
//   RBF kernel, 1000 support vectors: rows/s, effective GFLOP/s counted as
//   3 * rows * n_sv * d (subtract, square, add per element of the
//   difference tensor that is never built), and the peak resident memory
//   of the process while the benchmark runs (MB, input and model included).
//   Many support vectors: both kernels with 125 000 one-value support
//   vectors against 5000 one-value rows (a weight file of about a
//   megabyte), rows/s and peak resident memory: the kernel matrix of the
//   batch is 2.5 GB in one piece.
// Each benchmark makes one untimed call before it starts timing, and
// starts its memory count with the tensor layer's cache of freed blocks
// emptied.
//
// Run by hand: build/bench/svm_bench [--benchmark_filter=...]
// OMP_NUM_THREADS sets the pool size for both SGEMM and the loops.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/src/svm/svm.hpp"
#include "platform/tensor/cpu_allocator.hpp"
#include "tests/support/svm_samples.hpp"

namespace {

using quorvane_marrowgate_core::svm::KernelType;
using quorvane_marrowgate_core::svm::Svm;
using quorvane_marrowgate_core::svm::SvmModel;
using platform::tensor::Device;
using platform::tensor::Tensor;

constexpr std::size_t kRows = 5000;
constexpr std::size_t kDim = 768;

// `n` values in [-1, 1) from `seed`.
std::vector<float> random_values(std::size_t n, unsigned seed) { return qmg_test::random_rows(1, n, seed); }

SvmModel make_model(std::size_t n_sv, KernelType kernel) {
  SvmModel m;
  m.kernel_type = kernel;
  m.gamma = 1.0f / static_cast<float>(kDim);
  m.bias = 0.1f;
  m.c = 1.0f;
  auto values = random_values(n_sv * kDim, 11);
  for (std::size_t j = 0; j < n_sv; ++j) {
    m.support_vectors.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(j * kDim),
                                   values.begin() + static_cast<std::ptrdiff_t>((j + 1) * kDim));
    m.support_labels.push_back(j % 2 ? 1.0f : -1.0f);
    m.alphas.push_back(0.5f);
  }
  m.feature_mean = std::vector<float>(kDim, 0.01f);
  return m;
}

// Empties the tensor layer's cache of freed blocks and resets the
// resident-set high-water mark of this process.
void reset_peak_rss() {
  platform::tensor::cpu::release_cached_memory();
  std::ofstream("/proc/self/clear_refs") << "5";
}

// `n_sv` one-value support vectors, alternately +1 labelled +1 and -1
// labelled -1.
SvmModel one_value_model(std::size_t n_sv, KernelType kernel) {
  SvmModel m;
  m.kernel_type = kernel;
  m.gamma = 1.0f;
  m.c = 1.0f;
  for (std::size_t j = 0; j < n_sv; ++j) {
    const float side = j % 2 ? -1.0f : 1.0f;
    m.support_vectors.push_back({side});
    m.support_labels.push_back(side);
    m.alphas.push_back(1.0f);
  }
  return m;
}

// VmHWM in MB.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_SgemmAlone(benchmark::State& state) {
  const std::size_t n_sv = static_cast<std::size_t>(state.range(0));
  auto x = random_values(kRows * kDim, 1);
  auto s = random_values(n_sv * kDim, 2);
  std::vector<float> k(kRows * n_sv);
  // One untimed call first, as for predict below.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kRows, static_cast<int>(n_sv), kDim, 1.0f, x.data(), kDim,
              s.data(), kDim, 0.0f, k.data(), static_cast<int>(n_sv));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kRows, static_cast<int>(n_sv), kDim, 1.0f, x.data(), kDim,
                s.data(), kDim, 0.0f, k.data(), static_cast<int>(n_sv));
    benchmark::DoNotOptimize(k.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kRows * n_sv * kDim * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinearPredict(benchmark::State& state) {
  const std::size_t n_sv = static_cast<std::size_t>(state.range(0));
  auto svm = *Svm::from_model(make_model(n_sv, KernelType::Linear), Device::cpu());
  auto x = *Tensor::from_vec(random_values(kRows * kDim, 1), {kRows, kDim}, svm.device());
  reset_peak_rss();
  // One untimed call first: the first touch of the result blocks is paid
  // once per process, not per batch.
  benchmark::DoNotOptimize(svm.predict(x));
  for (auto _ : state) {
    auto out = svm.predict(x);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kRows * n_sv * kDim * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

void BM_RbfPredict(benchmark::State& state) {
  const std::size_t n_sv = static_cast<std::size_t>(state.range(0));
  auto svm = *Svm::from_model(make_model(n_sv, KernelType::Rbf), Device::cpu());
  auto x = *Tensor::from_vec(random_values(kRows * kDim, 1), {kRows, kDim}, svm.device());
  reset_peak_rss();
  benchmark::DoNotOptimize(svm.predict(x));
  for (auto _ : state) {
    auto out = svm.predict(x);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(3.0 * kRows * n_sv * kDim * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

// One batch of one-value rows against many one-value support vectors;
// range(0) is the kernel (0 Linear, 1 Rbf), range(1) the number of
// support vectors.
void BM_ManySupportVectors(benchmark::State& state) {
  const KernelType kernel = state.range(0) == 0 ? KernelType::Linear : KernelType::Rbf;
  const std::size_t n_sv = static_cast<std::size_t>(state.range(1));
  auto svm = *Svm::from_model(one_value_model(n_sv, kernel), Device::cpu());
  auto x = *Tensor::from_vec(random_values(kRows, 3), {kRows, 1}, svm.device());
  reset_peak_rss();
  benchmark::DoNotOptimize(svm.predict(x));
  for (auto _ : state) {
    auto out = svm.predict(x);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

BENCHMARK(BM_RbfPredict)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SgemmAlone)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearPredict)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManySupportVectors)
    ->ArgNames({"rbf", "n_sv"})
    ->Args({0, 125000})
    ->Args({1, 125000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
