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
#include "tests/support/files.hpp"
#include "tests/support/report_samples.hpp"

namespace {

using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using qmg_test::sample_metadata;
using quorvane_marrowgate::scan::metrics::ScanMetrics;

ScanMetrics metrics() {
  return qmg_test::sample_metrics(1200000, 48211,
                                  {{L::Address, 9120}, {L::Email, 20111}, {L::Name, 30007}, {L::PhoneNumber, 4410},
                                   {L::Unspecified, 12}});
}

void BM_OutputHumanReport(benchmark::State& state) {
  const qmg_test::TempDir dir("pdf-bench");
  const auto m = metrics();
  for (auto _ : state) {
    auto written = quorvane_marrowgate::output::output_human_report(dir / "report.pdf", sample_metadata(), m);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OutputHumanReport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_FillReportTemplate(benchmark::State& state) {
  const auto meta = sample_metadata();
  const auto m = metrics();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane_marrowgate::output::fill_report_template(meta, m));
}
BENCHMARK(BM_FillReportTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
