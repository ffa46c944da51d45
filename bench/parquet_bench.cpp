// Parquet input speed: stream_parquet_scan over 100 000 rows x 768 Float32
// (FixedSizeList and List variants, snappy) and over the first 80 000 of
// them as DuckDB writes them (one row group), all pairs pulled and their
// lengths summed, on one thread. Reports rows/s and MB/s of embedding
// payload (rows * 768 * 4 bytes) and the process's peak resident memory
// (peak_MB; the file is 308 MB); the "batches" variants time the record
// batch reader alone.
//
// The files come from tools/parquet-fixtures/bench_data.mjs (written to
// build/bench-data by default; QMG_PARQUET_BENCH_DIR points elsewhere).
// tools/parquet-fixtures/parquet_bench.mjs runs this program and DuckDB on
// the same files in one go.
//
// Run by hand: build/bench/parquet_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/src/dataset/parquet.hpp"
#include "platform/parquet/reader.hpp"

namespace {

std::string data_file(const std::string& kind) {
  const char* dir = std::getenv("QMG_PARQUET_BENCH_DIR");
  std::filesystem::path base = dir ? std::filesystem::path(dir) : std::filesystem::path(QMG_SOURCE_DIR) / "build/bench-data";
  return (base / ("embeddings_" + kind + "_snappy.parquet")).string();
}

// Peak resident memory of the process so far, in MB.
double peak_rss_mb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, std::size_t rows, std::size_t values) {
  state.counters["peak_MB"] = peak_rss_mb();
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(values) * 4 / 1e6, benchmark::Counter::kIsRate);
}

void BM_StreamParquetScan(benchmark::State& state, const std::string& kind) {
  std::string path = data_file(kind);
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("missing " + path + "; run tools/parquet-fixtures/bench_data.mjs").c_str());
    return;
  }
  std::size_t rows = 0, values = 0;
  for (auto _ : state) {
    auto stream = quorvane_marrowgate_core::dataset::stream_parquet_scan(path);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    while (auto pair = (*stream)->next()) {
      ++rows;
      values += pair->second.size();
      benchmark::DoNotOptimize(pair->second.data());
    }
  }
  report(state, rows, values);
}

void BM_RecordBatches(benchmark::State& state, const std::string& kind) {
  std::string path = data_file(kind);
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("missing " + path + "; run tools/parquet-fixtures/bench_data.mjs").c_str());
    return;
  }
  std::size_t rows = 0, values = 0;
  for (auto _ : state) {
    auto reader = platform::parquet::ParquetReader::open(path);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    while (auto batch = (*reader)->next_batch()) {
      if (!*batch) continue;
      rows += static_cast<std::size_t>((*batch)->num_rows);
      values += static_cast<std::size_t>((*batch)->columns[1].child ? (*batch)->columns[1].child->length : 0);
      (*reader)->recycle(std::move(**batch));
    }
  }
  report(state, rows, values);
}

BENCHMARK_CAPTURE(BM_StreamParquetScan, fixed_size_list, std::string("fsl"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamParquetScan, list, std::string("list"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamParquetScan, duckdb, std::string("duckdb"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordBatches, fixed_size_list, std::string("fsl"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordBatches, list, std::string("list"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordBatches, duckdb, std::string("duckdb"))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
