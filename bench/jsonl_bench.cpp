// JSON Lines reading speed: stream_jsonl<InputEmbedding> against
// simdjson's ondemand API on the same file, in one run.
//
//   jsonl_bench [FILE] [RECORDS] [WIDTH]
//
// FILE defaults to $TMPDIR/qmg_jsonl_bench.jsonl and is generated when it
// does not exist: RECORDS (100000) lines of WIDTH (768) floats, written the
// way Python's json module writes them:
//   {"id": "rec-000000", "embedding": [0.012345678901234567, ...]}
// (", " and ": " separators, shortest round-trip digits of doubles, mostly
// 17 significant digits). Each reader runs three times; the best run counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auditor/src/scan/input_embedding.hpp"
#include "core/src/dataset/jsonl.hpp"
#include "platform/io/io.hpp"
#include "platform/text/utf8.hpp"

#ifdef QMG_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using quorvane_marrowgate::scan::InputEmbedding;

void generate(const std::string& path, std::size_t records, std::size_t width) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist(0.0, 0.036);
  std::string line;
  char num[64];
  for (std::size_t r = 0; r < records; ++r) {
    line = fmt::format("{{\"id\": \"rec-{:06}\", \"embedding\": [", r);
    for (std::size_t i = 0; i < width; ++i) {
      if (i) line += ", ";
      auto res = std::to_chars(num, num + sizeof num, dist(rng));  // shortest round trip
      std::string_view s(num, static_cast<std::size_t>(res.ptr - num));
      // Python writes 1e-05 where to_chars may choose 1e-05 too; plain
      // decimals dominate either way.
      line += s;
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

struct Figures {
  double seconds = 1e300;
  std::size_t records = 0;
  double checksum = 0;
};

template <class F>
Figures best_of(int runs, F f) {
  Figures best;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Figures got = f();
    got.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got.seconds < best.seconds) best = got;
  }
  return best;
}

// With `cancellable`, the stream asks a cancellation test before each
// read, as the scan's does.
Figures run_ours(const std::string& path, bool cancellable = false) {
  Figures fig;
  quorvane_marrowgate_core::dataset::JsonlOptions options;
  if (cancellable) options.cancelled = [] { return false; };
  auto s = quorvane_marrowgate_core::dataset::stream_jsonl<InputEmbedding>(path, std::move(options));
  if (!s) {
    fmt::print(stderr, "open failed: {}\n", s.error().message());
    std::exit(1);
  }
  while (auto rec = (*s)->next()) {
    ++fig.records;
    if (!rec->embedding.empty()) fig.checksum += rec->embedding.front() + rec->embedding.back();
  }
  return fig;
}

// Our parser alone over the preloaded file, one TextReader per line (the
// counterpart of simdjson's iterate_many below; no reads are timed).
Figures run_ours_preloaded(std::string_view text) {
  Figures fig;
  platform::json::TextReader reader{std::string_view()};
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!platform::text::utf8::valid(line)) continue;  // as the line reader does
    reader.reset(line, platform::json::Utf8::Checked);
    InputEmbedding rec;
    if (!reader.read(rec) || !reader.end()) continue;
    ++fig.records;
    if (!rec.embedding.empty()) fig.checksum += rec.embedding.front() + rec.embedding.back();
  }
  return fig;
}

#ifdef QMG_HAVE_SIMDJSON
// One document per line with iterate_many over the whole file, loaded into
// memory beforehand (the load is not timed: simdjson's best case).
Figures run_simdjson_many(const simdjson::padded_string& text) {
  Figures fig;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document_stream docs;
  if (parser.iterate_many(text, 1 << 20).get(docs)) std::exit(1);
  for (auto doc : docs) {
    InputEmbedding rec;
    std::string_view id;
    if (doc["id"].get_string().get(id)) continue;
    rec.id = std::string(id);
    simdjson::ondemand::array arr;
    if (doc["embedding"].get_array().get(arr)) continue;
    for (auto v : arr) {
      double d;
      if (v.get_double().get(d)) break;
      rec.embedding.push_back(static_cast<float>(d));
    }
    ++fig.records;
    if (!rec.embedding.empty()) fig.checksum += rec.embedding.front() + rec.embedding.back();
  }
  return fig;
}

// Streaming like ours: the same 8192-byte line reader, each line copied
// into a padded buffer and parsed with iterate.
Figures run_simdjson_lines(const std::string& path) {
  Figures fig;
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  if (!fd) std::exit(1);
  quorvane_marrowgate_core::dataset::LineReader lines(*std::move(fd));
  simdjson::ondemand::parser parser;
  std::string line;
  std::string padded;
  std::optional<platform::Error> err;
  while (lines.next(line, err) == quorvane_marrowgate_core::dataset::LineReader::Status::Line) {
    padded.assign(line);
    padded.append(simdjson::SIMDJSON_PADDING, ' ');
    simdjson::ondemand::document doc;
    if (parser.iterate(padded.data(), line.size(), padded.size()).get(doc)) continue;
    InputEmbedding rec;
    std::string_view id;
    if (doc["id"].get_string().get(id)) continue;
    rec.id = std::string(id);
    simdjson::ondemand::array arr;
    if (doc["embedding"].get_array().get(arr)) continue;
    for (auto v : arr) {
      double d;
      if (v.get_double().get(d)) break;
      rec.embedding.push_back(static_cast<float>(d));
    }
    ++fig.records;
    if (!rec.embedding.empty()) fig.checksum += rec.embedding.front() + rec.embedding.back();
  }
  return fig;
}
#endif

void report(const char* name, const Figures& f, double mbytes) {
  fmt::print("{:<34} {:>9} records  {:7.3f} s  {:>10.0f} records/s  {:8.1f} MB/s  (checksum {:.6f})\n", name,
             f.records, f.seconds, f.records / f.seconds, mbytes / f.seconds, f.checksum);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = argc > 1 ? argv[1] : std::string(tmp && *tmp ? tmp : "/tmp") + "/qmg_jsonl_bench.jsonl";
  std::size_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::size_t width = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 768;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fmt::print("generating {} ({} records x {} floats)\n", path, records, width);
    generate(path, records, width);
    ::stat(path.c_str(), &st);
  }
  const double mbytes = static_cast<double>(st.st_size) / 1e6;
  fmt::print("file {} ({:.1f} MB)\n", path, mbytes);
  const std::string which = std::getenv("QMG_BENCH_ONLY") ? std::getenv("QMG_BENCH_ONLY") : "";
  if (which.empty() || which == "ours") {
    report("stream_jsonl<InputEmbedding>", best_of(3, [&] { return run_ours(path); }), mbytes);
    report("stream_jsonl, cancellable", best_of(3, [&] { return run_ours(path, true); }), mbytes);
  }
#ifdef QMG_HAVE_SIMDJSON
  if (which.empty() || which == "lines") {
    report("simdjson ondemand, per line", best_of(3, [&] { return run_simdjson_lines(path); }), mbytes);
  }
  if (which.empty() || which == "many") {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text)) std::exit(1);
    report("our parser, preloaded lines*", best_of(3, [&] {
             return run_ours_preloaded(std::string_view(text.data(), text.size()));
           }), mbytes);
    report("simdjson ondemand, iterate_many*", best_of(3, [&] { return run_simdjson_many(text); }), mbytes);
    fmt::print("* file preloaded into memory; the load is not timed\n");
  }
#else
  fmt::print("simdjson not found at build time: no reference figure\n");
#endif
  return 0;
}
