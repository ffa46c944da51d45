// PDF report generation: the whole call (template, engine helper, file) and
// the template filling alone. The engine runs in its own process, so the
// report figure is wall-clock time.
//
//   build/bench/pdf_report_bench --benchmark_filter=Report
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "auditor/src/output/pdf_report.hpp"

namespace {

using quorvane_marrowgate::output::ScanInputSource;
using quorvane_marrowgate::output::ScanMetadata;
using quorvane_marrowgate::scan::metrics::ScanMetrics;

ScanMetadata metadata() {
  return ScanMetadata{"2025-06-01 9:05:03.25 +00", "models/svm.json", ScanInputSource{"./embeddings.jsonl", std::nullopt}};
}

ScanMetrics metrics() {
  ScanMetrics m;
  m.total_embeddings = 1200000;
  m.total_pii_embeddings = 48211;
  m.address = 9120;
  m.email = 20111;
  m.name = 30007;
  m.phone_number = 4410;
  m.unspecified = 12;
  return m;
}

void BM_OutputHumanReport(benchmark::State& state) {
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "qmg-pdf-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(dir_pattern.data());
  const auto m = metrics();
  for (auto _ : state) {
    auto written = quorvane_marrowgate::output::output_human_report(dir / "report.pdf", metadata(), m);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OutputHumanReport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_FillReportTemplate(benchmark::State& state) {
  const auto meta = metadata();
  const auto m = metrics();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane_marrowgate::output::fill_report_template(meta, m));
}
BENCHMARK(BM_FillReportTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
