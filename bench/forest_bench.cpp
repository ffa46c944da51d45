// Labelling-forest speed.
//
// Generates a forest of 100 trees over 768 features and 16 labels whose
// paths reach depth 20 (splits branch with a fixed probability, so a tree
// holds a few thousand nodes rather than 2^20), writes it as compact JSON
// in the weight-file layout, plain and gzip, and measures:
//   - RandomForestClassifier::load_from_file, in MB/s of JSON text (for the
//     gzip file: of the decompressed text), best of a few runs;
//   - the peak resident memory of a fresh process that only loads the
//     file, next to the same process's peak before loading;
//   - predict_proba on 5000 rows of 768 values, rows/s, on the whole
//     OpenMP pool and on one thread, and the same for qualifying_labels at
//     the scan's threshold (what batch classification calls).
//
// Run by hand: build/bench/forest_bench [--trees N] [--keep DIR]
// OMP_NUM_THREADS sets the size of the "all cores" pool.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <omp.h>

#include "core/src/forest/multi_label.hpp"

namespace {

using quorvane_marrowgate_core::forest::RandomForestClassifier;

constexpr int kFeatures = 768;
constexpr int kLabels = 16;
constexpr int kDepth = 20;
constexpr std::size_t kRows = 5000;

struct Gen {
  std::mt19937_64 rng{20261215};
  std::uniform_real_distribution<float> thr{-0.08f, 0.08f};
  std::uniform_int_distribution<int> feat{0, kFeatures - 1};
  std::bernoulli_distribution split{0.72};
  std::bernoulli_distribution vote{0.2};
  std::size_t nodes = 0;

  void leaf(std::string& out) {
    ++nodes;
    out += R"({"feature_idx":null,"threshold":null,"left":null,"right":null,"prediction":[)";
    for (int i = 0; i < kLabels; ++i) {
      if (i) out += ',';
      out += vote(rng) ? "true" : "false";
    }
    out += "]}";
  }

  // `spine` nodes always split, so every tree reaches the full depth.
  void node(std::string& out, int depth, bool spine) {
    if (depth == kDepth || (!spine && !split(rng))) {
      leaf(out);
      return;
    }
    ++nodes;
    out += fmt::format(R"({{"feature_idx":{},"threshold":{},"left":)", feat(rng), thr(rng));
    node(out, depth + 1, spine);
    out += R"(,"right":)";
    node(out, depth + 1, false);
    out += R"(,"prediction":null})";
  }

  std::string forest(int n_trees) {
    std::string out = R"({"trees":[)";
    for (int t = 0; t < n_trees; ++t) {
      if (t) out += ',';
      out += R"({"root":)";
      node(out, 0, true);
      out += fmt::format(R"(,"max_depth":{},"min_samples_split":2,"max_features":27,"n_labels":{}}})", kDepth,
                         kLabels);
    }
    out += fmt::format(
        R"(],"n_estimators":{},"max_depth":{},"min_samples_split":2,"max_features":27,"bootstrap":true,"n_labels":{},"n_features":{},"feature_mean":[)",
        n_trees, kDepth, kLabels, kFeatures);
    std::uniform_real_distribution<float> mean(-0.01f, 0.01f);
    for (int i = 0; i < kFeatures; ++i) out += fmt::format("{}{}", i ? "," : "", mean(rng));
    out += R"(],"embedding_model":"gtr","tiers":[],"tier_vote_decay":1.0})";
    return out;
  }
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The resident high-water mark of this process image (VmHWM, which exec
// resets, unlike getrusage's figure).
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Child mode: load one file and print the peak RSS before and after.
int load_only(const char* path) {
  const long before = peak_rss_kb();
  auto m = RandomForestClassifier::load_from_file(path);
  if (!m) {
    std::fprintf(stderr, "load failed: %s\n", m.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", before, peak_rss_kb());
  return 0;
}

// Runs this program in load-only mode on `path`; returns {before, after} KB.
std::pair<long, long> measure_peak(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {0, 0};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", "forest_bench", "--load-only", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long a = 0, b = 0;
  if (n > 0) std::sscanf(buf, "%ld %ld", &a, &b);
  return {a, b};
}

double best_load_seconds(const std::string& path, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s();
    auto m = RandomForestClassifier::load_from_file(path);
    const double t = now_s() - t0;
    if (!m) {
      std::fprintf(stderr, "load failed: %s\n", m.error().message().c_str());
      std::exit(1);
    }
    best = std::min(best, t);
  }
  return best;
}

// Best rows/s of `runs` calls of predict(rows).
template <class Predict>
double rows_per_second(const std::vector<std::vector<float>>& rows, int runs, const Predict& predict) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s();
    auto r = predict(rows);
    const double t = now_s() - t0;
    if (!r) {
      std::fprintf(stderr, "predict failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    best = std::min(best, t);
  }
  return static_cast<double>(rows.size()) / best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) return load_only(argv[2]);
  int n_trees = 100;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trees") == 0) n_trees = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }

  const std::string dir = keep.empty() ? "/tmp" : keep;
  const std::string plain = dir + fmt::format("/forest_bench_{}.json", getpid());
  const std::string gz = plain + ".gz";
  std::size_t text_bytes = 0;
  std::size_t nodes = 0;
  {
    Gen g;
    const std::string text = g.forest(n_trees);
    text_bytes = text.size();
    nodes = g.nodes;
    std::ofstream(plain, std::ios::binary) << text;
    gzFile f = gzopen(gz.c_str(), "wb6");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
  }
  std::size_t gz_bytes = 0;
  if (FILE* f = std::fopen(gz.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    gz_bytes = static_cast<std::size_t>(std::ftell(f));
    std::fclose(f);
  }
  const double mb = static_cast<double>(text_bytes) / 1e6;
  fmt::print("forest: {} trees, depth {}, {} features, {} labels, {} nodes\n", n_trees, kDepth, kFeatures, kLabels,
             nodes);
  fmt::print("JSON text {:.1f} MB, gzip file {:.1f} MB\n\n", mb, static_cast<double>(gz_bytes) / 1e6);

  const double t_plain = best_load_seconds(plain, 3);
  const double t_gz = best_load_seconds(gz, 3);
  const auto peak_plain = measure_peak(plain);
  const auto peak_gz = measure_peak(gz);
  fmt::print("{:<26}{:>10}{:>12}{:>18}\n", "load", "seconds", "MB/s", "peak RSS MB");
  fmt::print("{:<26}{:>10.3f}{:>12.1f}{:>11.1f} (from {:.1f})\n", "plain JSON", t_plain, mb / t_plain,
             peak_plain.second / 1024.0, peak_plain.first / 1024.0);
  fmt::print("{:<26}{:>10.3f}{:>12.1f}{:>11.1f} (from {:.1f})\n\n", "gzip JSON", t_gz, mb / t_gz,
             peak_gz.second / 1024.0, peak_gz.first / 1024.0);

  auto model = RandomForestClassifier::load_from_file(plain);
  if (!model) return 1;
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 0.036f);
  std::vector<std::vector<float>> rows(kRows, std::vector<float>(kFeatures));
  for (auto& r : rows)
    for (auto& v : r) v = nd(rng);

  const auto proba = [&](const std::vector<std::vector<float>>& r) { return model->predict_proba(r); };
  std::vector<std::span<const float>> views(rows.begin(), rows.end());
  const auto labels = [&](const std::vector<std::vector<float>>&) {
    return model->qualifying_labels(views, 0.4f, 17);
  };
  const int all = omp_get_max_threads();
  const double proba_all = rows_per_second(rows, 5, proba);
  const double labels_all = rows_per_second(rows, 5, labels);
  omp_set_num_threads(1);
  const double proba_one = rows_per_second(rows, 3, proba);
  const double labels_one = rows_per_second(rows, 3, labels);
  omp_set_num_threads(all);
  fmt::print("{:<26}{:>14}{:>20}\n", "5000 rows", "predict_proba", "qualifying_labels");
  fmt::print("{:<26}{:>14.0f}{:>20.0f}   rows/s\n", fmt::format("{} threads", all), proba_all, labels_all);
  fmt::print("{:<26}{:>14.0f}{:>20.0f}   rows/s\n", "1 thread", proba_one, labels_one);

  if (keep.empty()) {
    std::remove(plain.c_str());
    std::remove(gz.c_str());
  }
  return 0;
}
