// Whole-scan speed and memory: the scan command over a generated input.
//
//   scan_bench generate DIR N [DIM]
//       writes DIR/embeddings.jsonl (N records, DIM values each, default
//       768), DIR/svm_linear.json and DIR/svm_rbf.json (1000 support
//       vectors each) and DIR/forest.json (100 trees of depth 8, 16 labels).
//       Parquet input: convert the JSON Lines file with DuckDB, e.g. from
//       tools/parquet-fixtures (npm ci there first):
//       COPY (SELECT id, embedding::FLOAT[] AS embedding FROM
//         read_json('embeddings.jsonl', columns={id: 'VARCHAR',
//         embedding: 'DOUBLE[]'}, format='newline_delimited'))
//         TO 'embeddings.parquet' (FORMAT parquet, COMPRESSION snappy,
//         ROW_GROUP_SIZE 10000);
//   scan_bench read INPUT
//       reads the input only (JSON Lines, or Parquet by the .parquet
//       extension) and reports records/s.
//   scan_bench run INPUT SVM FOREST
//       runs the scan command in a scratch working directory and reports
//       records/s, the share of time spent reading, screening, labelling and
//       writing the report, and the process's peak resident memory.
//
// Run by hand (not by CI). OMP_NUM_THREADS sets the pool size.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auditor/src/scan/cli.hpp"
#include "auditor/src/scan/input_embedding.hpp"
#include "core/src/dataset.hpp"
#include "core/src/forest/multi_label.hpp"
#include "core/src/svm/svm.hpp"
#include "platform/log/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvane_marrowgate;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// getrusage reports ru_maxrss in kilobytes on Linux, so dividing by 1024 gives whole megabytes,
// rounded down. The figure is the peak of the whole process so far, including any model loading
// done before the scan.
long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Buffered text output.
class Out {
 public:
  // Throws when the file cannot be created, so put and the destructor only ever see an open
  // stream.
  explicit Out(const fs::path& p) : f_(std::fopen(p.c_str(), "wb")) {
    if (f_ == nullptr) throw std::runtime_error("cannot create " + p.string());
  }
  ~Out() { std::fclose(f_); }
  void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), f_); }

 private:
  std::FILE* f_;
};

// Appends the values separated by commas, with no brackets, in fmt's shortest round-trip form; the
// caller adds the brackets. For example, {0.5, -1} appends "0.5,-1".
void write_floats(std::string& buf, const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) buf.push_back(',');
    fmt::format_to(std::back_inserter(buf), "{}", v[i]);
  }
}

// Scales standard normal draws by their Euclidean norm so the result has length 1. For example,
// draws (3, 4) become (0.6, 0.8).
std::vector<float> unit_vector(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(d);
  float sum = 0.0f;
  for (auto& x : v) {
    x = n(rng);
    sum += x * x;
  }
  const float norm = std::sqrt(sum);
  for (auto& x : v) x /= norm;
  return v;
}

// The decision value of a model (without bias) on x.
double decision(const std::vector<std::vector<float>>& sv, const std::vector<float>& coef, bool rbf, float gamma,
                const std::vector<float>& x) {
  // For RBF, k accumulates the squared distance to each support vector, and the kernel is
  // exp(-gamma * k). Otherwise k is the dot product. Each kernel value is weighted by coef[j],
  // which is the signed alpha.
  double sum = 0.0;
  for (std::size_t j = 0; j < sv.size(); ++j) {
    double k = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      k += rbf ? (x[i] - sv[j][i]) * (x[i] - sv[j][i]) : x[i] * sv[j][i];
    }
    sum += coef[j] * (rbf ? std::exp(-gamma * k) : k);
  }
  return sum;
}

// A model of 1000 random unit support vectors whose bias flags about a
// tenth of random unit inputs.
void write_svm(const fs::path& p, std::size_t d, const char* kernel, float gamma, std::mt19937& rng) {
  std::uniform_real_distribution<float> alpha(0.0f, 1.0f);
  std::vector<std::vector<float>> sv;
  std::vector<float> labels, alphas, coef;
  for (int j = 0; j < 1000; ++j) {
    sv.push_back(unit_vector(rng, d));
    // Labels alternate +1 and -1, so half the support vectors pull each way; coef is label times
    // alpha.
    labels.push_back(j % 2 == 0 ? 1.0f : -1.0f);
    alphas.push_back(alpha(rng));
    coef.push_back(labels.back() * alphas.back());
  }
  // The probe inputs come from their own fixed seed, so calibration draws nothing from rng. Both
  // kernels are calibrated on the same 2000 inputs.
  std::mt19937 probe_rng(99);
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) {
    values.push_back(decision(sv, coef, std::string_view(kernel) == "Rbf", gamma, unit_vector(probe_rng, d)));
  }
  std::sort(values.begin(), values.end());
  // The bias is minus the value at sorted index 2000 * 9 / 10 = 1800. Only the 199 probes above
  // that index get decision + bias > 0, which is about a tenth.
  const float bias = static_cast<float>(-values[values.size() * 9 / 10]);
  std::string buf = fmt::format(R"({{"bias":{},"support_vectors":[)", bias);
  for (std::size_t j = 0; j < sv.size(); ++j) {
    if (j > 0) buf.push_back(',');
    buf.push_back('[');
    write_floats(buf, sv[j]);
    buf.push_back(']');
  }
  buf += R"(],"support_labels":[)";
  write_floats(buf, labels);
  buf += R"(],"alphas":[)";
  write_floats(buf, alphas);
  buf += fmt::format(R"(],"c":1.0,"kernel_type":"{}","gamma":{}}})", kernel, gamma);
  // The temporary Out writes the buffer and closes the file at the end of this statement.
  Out(p).put(buf);
}

// Writes a complete binary tree: depth 8 gives 255 splits and 256 leaves. Leaves carry only
// "prediction", with 16 booleans, each true with probability 0.25.
void write_node(std::string& buf, std::mt19937& rng, std::size_t d, int depth) {
  std::uniform_int_distribution<std::size_t> feature(0, d - 1);
  // A standard deviation of 1/sqrt(d) matches the typical size of a unit vector's coordinate.
  // Splits therefore send inputs both ways rather than all to one side.
  std::normal_distribution<float> threshold(0.0f, 1.0f / std::sqrt(static_cast<float>(d)));
  std::bernoulli_distribution on(0.25);
  if (depth == 0) {
    buf += R"({"prediction":[)";
    for (int i = 0; i < 16; ++i) {
      if (i > 0) buf.push_back(',');
      buf += on(rng) ? "true" : "false";
    }
    buf += "]}";
    return;
  }
  buf += fmt::format(R"({{"feature_idx":{},"threshold":{},"left":)", feature(rng), threshold(rng));
  write_node(buf, rng, d, depth - 1);
  buf += R"(,"right":)";
  write_node(buf, rng, d, depth - 1);
  buf += "}";
}

// Writes 100 trees of depth 8 over 16 labels; the top-level object records d as n_features.
void write_forest(const fs::path& p, std::size_t d, std::mt19937& rng) {
  std::string buf = R"({"trees":[)";
  for (int t = 0; t < 100; ++t) {
    if (t > 0) buf.push_back(',');
    buf += R"({"root":)";
    write_node(buf, rng, d, 8);
    buf += R"(,"max_depth":8,"min_samples_split":2,"max_features":null,"n_labels":16})";
  }
  buf += fmt::format(
      R"(],"n_estimators":100,"max_depth":8,"min_samples_split":2,"bootstrap":true,"n_labels":16,"n_features":{}}})", d);
  Out(p).put(buf);
}

// One generator seeded 7 feeds the linear SVM, the RBF SVM, the forest and then the embeddings, in
// that order. Reordering these calls changes every file written after the change.
int generate(const fs::path& dir, std::size_t n, std::size_t d) {
  fs::create_directories(dir);
  std::mt19937 rng(7);
  write_svm(dir / "svm_linear.json", d, "Linear", 0.0f, rng);
  write_svm(dir / "svm_rbf.json", d, "Rbf", 1.0f, rng);
  write_forest(dir / "forest.json", d, rng);
  Out out(dir / "embeddings.jsonl");
  std::string buf;
  for (std::size_t i = 0; i < n; ++i) {
    buf.clear();
    // Ids are "rec-" plus the unpadded index, and there are no spaces between separators.
    buf += fmt::format(R"({{"id":"rec-{}","embedding":[)", i);
    write_floats(buf, unit_vector(rng, d));
    buf += "]}\n";
    out.put(buf);
  }
  return 0;
}

// The comparison is case-sensitive, so a ".PARQUET" file is read as JSON Lines.
bool is_parquet(const fs::path& p) { return p.extension() == ".parquet"; }

// Times the phases from the scan's own progress events.
class PhaseClock final : public platform::log::Dispatcher {
 public:
  // The output target passes at Info and above. Every other target beginning with
  // "quorvane_marrowgate" (the core library's included) passes at Debug and above, so the progress
  // messages below reach dispatch. All other targets are dropped.
  bool enabled(platform::log::Level level, std::string_view target) const override {
    if (target == "quorvane_marrowgate::output") return level >= platform::log::Level::Info;
    return target.starts_with("quorvane_marrowgate") && level >= platform::log::Level::Debug;
  }
  // The time is taken before the lock, so waiting on the mutex does not lengthen a phase. Only the
  // first five messages at Warn or above are echoed to stderr.
  void dispatch(platform::log::Level level, std::string_view, std::string_view message) override {
    const auto now = Clock::now();
    if (level >= platform::log::Level::Warn && warnings_shown_ < 5) {
      ++warnings_shown_;
      fmt::print(stderr, "  {}\n", message);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A single mark_ is shared. A screening span runs from the latest "Loading " message to
    // "Finished screening model batch.", and a labelling span from "Labeling PII." to "Finished
    // labeling PII.". When events from different batches interleave, a span starts at whichever
    // mark was set last.
    if (message.starts_with("Loading ")) {
      mark_ = now;
    } else if (message == "Finished screening model batch.") {
      screening += std::chrono::duration<double>(now - mark_).count();
    } else if (message == "Labeling PII.") {
      mark_ = now;
    } else if (message == "Finished labeling PII.") {
      labelling += std::chrono::duration<double>(now - mark_).count();
      // This holds the end of the most recent labelling; run measures the report phase from it.
      last_batch_end = now;
    } else if (message.starts_with("Scan report written")) {
      report_written = now;
    } else if (message.starts_with("Failed to process batch")) {
      ++failed_batches;
    }
  }

  // Totals read by run once handle_command has returned.
  double screening = 0, labelling = 0;
  Clock::time_point last_batch_end{}, report_written{};
  int failed_batches = 0;

 private:
  std::mutex mutex_;
  Clock::time_point mark_{};
  int warnings_shown_ = 0;
};

int read_only(const fs::path& input) {
  // A PhaseClock is used here only to show the first five warnings; its timings are not read.
  PhaseClock warnings;
  platform::log::set_dispatcher(&warnings);
  const auto t0 = Clock::now();
  std::size_t n = 0, values = 0;
  if (is_parquet(input)) {
    auto s = quorvane_marrowgate_core::dataset::stream_parquet_scan(input.string());
    if (!s) return fmt::print(stderr, "{}\n", s.error().message()), 1;
    while (auto r = (*s)->next()) {
      ++n;
      // For Parquet, second holds the embedding, and only its length is counted.
      values += r->second.size();
    }
  } else {
    auto s = quorvane_marrowgate_core::dataset::stream_jsonl<scan::InputEmbedding>(input.string());
    if (!s) return fmt::print(stderr, "{}\n", s.error().message()), 1;
    while (auto r = (*s)->next()) {
      ++n;
      values += r->embedding.size();
    }
  }
  const double t = seconds_since(t0);
  fmt::print("read {} records ({} values) in {:.2f} s: {:.0f} records/s; peak RSS {} MB\n", n, values, t, n / t,
             peak_rss_mb());
  return 0;
}

int run(const fs::path& input, const fs::path& svm, const fs::path& forest) {
  // Paths are made absolute before the working directory moves into scratch. Otherwise relative
  // arguments would resolve inside scratch.
  const fs::path in = fs::absolute(input), svm_path = fs::absolute(svm), forest_path = fs::absolute(forest);
  const fs::path scratch = fs::temp_directory_path() / fmt::format("qmg_scan_bench_{}", getpid());
  fs::create_directories(scratch);
  fs::current_path(scratch);

  // The models are loaded here only to time loading and to check both files. The scan is given the
  // paths and not these objects.
  const auto l0 = Clock::now();
  auto s = quorvane_marrowgate_core::svm::Svm::load_from_file(svm_path);
  auto f = quorvane_marrowgate_core::forest::RandomForestClassifier::load_from_file(forest_path.string());
  const double load = seconds_since(l0);
  if (!s || !f) return fmt::print(stderr, "cannot load the models\n"), 1;

  PhaseClock clock;
  platform::log::set_dispatcher(&clock);
  const auto t0 = Clock::now();
  // The extension alone picks the reader.
  InputSource source = is_parquet(in) ? InputSource(ParquetFile{in}) : InputSource(JsonlFile{in});
  // The trigger is never fired, so the scan runs to the end.
  auto metrics = scan::cli::handle_command(source, svm_path, forest_path, std::nullopt, std::nullopt,
                                           stream::LatchedCancel(stream::ManualTrigger()), 5);
  const double total = seconds_since(t0);
  // The dispatcher is cleared before clock, a local, is destroyed.
  platform::log::set_dispatcher(nullptr);
  if (!metrics) return fmt::print(stderr, "scan failed: {}\n", metrics.error().message()), 1;

  // The report phase runs from the end of the last labelling to "Scan report written". It is 0 if
  // no batch finished labelling. For example, 12.0 s to 12.3 s gives 0.3 s.
  const double report = clock.last_batch_end == Clock::time_point{}
                            ? 0.0
                            : std::chrono::duration<double>(clock.report_written - clock.last_batch_end).count();
  // Reading is whatever remains of total after subtracting load, screening, labelling and report.
  const double reading = total - load - clock.screening - clock.labelling - report;
  const auto share = [&](double x) { return 100.0 * x / total; };
  fmt::print("{} records, {} flagged, {} failed batches, in {:.2f} s: {:.0f} records/s\n", metrics->total_embeddings,
             metrics->total_pii_embeddings, clock.failed_batches, total, metrics->total_embeddings / total);
  fmt::print("  model loading {:.2f} s ({:.1f}%), reading {:.2f} s ({:.1f}%), screening {:.2f} s ({:.1f}%), "
             "labelling {:.2f} s ({:.1f}%), report {:.2f} s ({:.1f}%)\n",
             load, share(load), reading, share(reading), clock.screening, share(clock.screening), clock.labelling,
             share(clock.labelling), report, share(report));
  fmt::print("  peak RSS {} MB\n", peak_rss_mb());
  std::error_code ec;
  // The error_code overload leaves a failed cleanup silent.
  fs::remove_all(scratch, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // "generate" needs DIR and N, and DIM defaults to 768; std::stoull throws on a non-numeric
  // count. "read" takes exactly one argument and "run" exactly three. Anything else prints usage
  // and returns 2.
  if (args.size() >= 3 && args[0] == "generate") {
    return generate(args[1], std::stoull(args[2]), args.size() > 3 ? std::stoull(args[3]) : 768);
  }
  if (args.size() == 2 && args[0] == "read") return read_only(args[1]);
  if (args.size() == 4 && args[0] == "run") return run(args[1], args[2], args[3]);
  std::fputs("usage: scan_bench generate DIR N [DIM] | read INPUT | run INPUT SVM FOREST\n", stderr);
  return 2;
}
