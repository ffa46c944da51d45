#include "auditor/src/scan/cli.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auditor/src/inversion.hpp"
#include "auditor/src/output/output.hpp"
#include "auditor/src/output/pdf_report.hpp"
#include "auditor/src/scan/input_embedding.hpp"
#include "auditor/src/scan/scan.hpp"
#include "auditor/src/util.hpp"
#include "core/src/dataset.hpp"
#include "core/src/forest/multi_label.hpp"
#include "core/src/svm/svm.hpp"
#include "core/src/util.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::scan::cli {

namespace {

using quorvane_marrowgate_core::forest::RandomForestClassifier;
using quorvane_marrowgate_core::svm::Svm;

constexpr std::size_t kBatchSize = 5000;

// A batch also ends before the record that would take it past 64 MiB of
// values and ids, so that rows of any width cannot make a batch of 5000 take
// gigabytes (screening holds up to three copies of a batch at once); 5000
// records of 3072 values, the widest embedding space known, with ids of up
// to 1 KiB fit.
constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

std::size_t record_bytes(const InputEmbedding& record) {
  return record.embedding.size() * sizeof(float) + record.id.size();
}

constexpr const char* kModelHint =
    "If the model names a newer embedding model than this build of marrowgate supports, upgrade or contact "
    "Quorvane Labs to request support for it.";

// A stream that hands out one record it already holds, then the rest of
// the stream it wraps.
class Peeked final : public platform::Stream<InputEmbedding> {
 public:
  Peeked(std::optional<InputEmbedding> first, platform::BoxStream<InputEmbedding> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  std::optional<InputEmbedding> next() override {
    if (first_.has_value()) return std::exchange(first_, std::nullopt);
    return rest_->next();
  }

  platform::SizeHint size_hint() const override {
    platform::SizeHint hint = rest_->size_hint();
    if (first_.has_value()) {
      ++hint.lower;
      if (hint.upper) ++*hint.upper;
    }
    return hint;
  }

 private:
  std::optional<InputEmbedding> first_;
  platform::BoxStream<InputEmbedding> rest_;
};

// The position of the first value of `values` that is not finite (an
// infinity or a NaN), or none. Every record passes here, so the common
// case, all values finite, is one branch-free pass per block over the bit
// patterns, which the compiler vectorises: a float is not finite exactly
// when its exponent bits are all set, which is when its magnitude bits plus
// 0x00800000 reach bit 31. Only a block that holds one is looked at again
// for its index.
std::optional<std::size_t> first_non_finite(const std::vector<float>& values) {
  constexpr std::size_t kBlock = 256;
  const float* const data = values.data();
  const std::size_t n = values.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    std::uint32_t high = 0;
    for (std::size_t i = start; i < end; ++i) {
      high |= (std::bit_cast<std::uint32_t>(data[i]) & 0x7FFFFFFFu) + 0x00800000u;
    }
    if ((high & 0x80000000u) == 0) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (!std::isfinite(data[i])) return i;
    }
  }
  return std::nullopt;
}

// The text of a value that is not finite.
std::string_view non_finite_text(float v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// The WARN of a record skipped for the value that is not finite at `index`.
void warn_non_finite(const InputEmbedding& record, std::size_t index) {
  platform::log::warn(kLogTarget, "Skipping embedding \"{}\": its value at index {} is {}, not a finite 32-bit float",
                      util::console_id(record.id), index, non_finite_text(record.embedding[index]));
}

// Reduces every record to its re-normalised `dim`-value prefix; a record
// that cannot be reduced is logged and skipped. A record holding a value
// that is not finite, wherever it sits, is handed on whole, for
// ScreenableOnly to drop once it is counted.
class ReduceEach final : public platform::Stream<InputEmbedding> {
 public:
  ReduceEach(platform::BoxStream<InputEmbedding> inner, std::uint64_t dim) : inner_(std::move(inner)), dim_(dim) {}

  std::optional<InputEmbedding> next() override {
    while (std::optional<InputEmbedding> record = inner_->next()) {
      if (first_non_finite(record->embedding)) return record;
      auto prefix = quorvane_marrowgate_core::util::matryoshka_prefix(record->embedding, dim_);
      if (!prefix) {
        platform::log::warn(kLogTarget, "Skipping embedding that could not be reduced: {}", prefix.error().message());
        continue;
      }
      record->embedding = std::move(*prefix);
      return record;
    }
    return std::nullopt;
  }

 private:
  platform::BoxStream<InputEmbedding> inner_;
  std::uint64_t dim_;
};

// Passes on the records that screening can take and drops the others, each
// with a WARN naming its id: a record holding an infinity or a NaN (a JSON
// number beyond the f32 range, or such a value stored in a Parquet column),
// whose decision value would be NaN, and a record of another width than
// the batches are screened at: `width`, the fitted screening model's own,
// or the first screenable record's for a model without one. It sits
// after the input is counted, so a dropped record still counts in
// `total_embeddings`, and before batching, so it costs only itself. Once the
// latch is set it hands each record on unchecked, for the latch test after
// it to drop: Ctrl+C still ends the input at the next record read, however
// many unscreenable ones follow.
class ScreenableOnly final : public platform::Stream<InputEmbedding> {
 public:
  ScreenableOnly(platform::BoxStream<InputEmbedding> inner, stream::LatchedCancel latch,
                 std::optional<std::uint64_t> width)
      : inner_(std::move(inner)), latch_(std::move(latch)), width_(width) {}

  std::optional<InputEmbedding> next() override {
    while (std::optional<InputEmbedding> record = inner_->next()) {
      if (latch_.is_cancelled()) return record;
      const std::vector<float>& values = record->embedding;
      if (const std::optional<std::size_t> odd = first_non_finite(values)) {
        warn_non_finite(*record, *odd);
        continue;
      }
      if (!width_) width_ = values.size();
      if (values.size() != *width_) {
        platform::log::warn(kLogTarget,
                            "Skipping embedding \"{}\": it has {} values, but this scan screens {}-dim embeddings",
                            util::console_id(record->id), values.size(), *width_);
        continue;
      }
      return record;
    }
    return std::nullopt;
  }

 private:
  platform::BoxStream<InputEmbedding> inner_;
  stream::LatchedCancel latch_;
  std::optional<std::uint64_t> width_;
};

// Parquet (id, vector) pairs as input records.
class PairsAsRecords final : public platform::Stream<InputEmbedding> {
 public:
  using Pair = std::pair<std::string, std::vector<float>>;
  explicit PairsAsRecords(platform::BoxStream<Pair> inner) : inner_(std::move(inner)) {}

  std::optional<InputEmbedding> next() override {
    std::optional<Pair> pair = inner_->next();
    if (!pair) return std::nullopt;
    return InputEmbedding{std::move(pair->first), std::move(pair->second)};
  }
  platform::SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  platform::BoxStream<Pair> inner_;
};

// The last path component as the platform names it: the final normal
// component after dropping empty and "." components (a leading "." stays a
// current-directory component); none for "", "/", "." or a path ending in
// "..".
std::optional<std::string> file_name_of(const std::string& path) {
  std::optional<std::string> last;
  bool last_is_name = false;
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(i, end - i);
    if (first && end == 0 && slash != std::string::npos) {
      last_is_name = false;  // root
    } else if (part == "." && first) {
      last_is_name = false;  // current directory
    } else if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      last_is_name = false;
    } else {
      last = part;
      last_is_name = true;
    }
    first = false;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  if (!last_is_name) return std::nullopt;
  return last;
}

// Loads the screening model; a failure names the model with the hint and
// keeps the loader's error as its cause.
platform::Result<Svm> load_screening_model(const std::filesystem::path& weights) {
  auto loaded = Svm::load_from_file(weights);
  if (!loaded) {
    return platform::fail(
        platform::Error::context(fmt::format("Failed to load the screening model. {}", kModelHint), loaded.error()));
  }
  return std::move(*loaded);
}

// Loads the labelling model, failing like load_screening_model.
platform::Result<RandomForestClassifier> load_labelling_model(const std::filesystem::path& weights) {
  auto loaded = RandomForestClassifier::load_from_file(weights.string());
  if (!loaded) {
    return platform::fail(
        platform::Error::context(fmt::format("Failed to load the labelling model. {}", kModelHint), loaded.error()));
  }
  return std::move(*loaded);
}

const std::filesystem::path& input_path_of(const InputSource& input_source) {
  if (const auto* jsonl = std::get_if<JsonlFile>(&input_source)) return jsonl->path;
  return std::get<ParquetFile>(input_source).path;
}

// What the reports say of the run: its metadata, timestamp taken now, and
// the report stem. Fails on a screening path that is not UTF-8 and on an
// input path without a file name.
struct ReportHeader {
  output::ScanMetadata metadata;
  std::string stem;
};

platform::Result<ReportHeader> report_header(const InputSource& input_source,
                                             const std::filesystem::path& svm_weights) {
  const std::string& svm_bytes = svm_weights.native();
  if (util::to_string_lossy(svm_bytes) != svm_bytes) {
    return platform::fail(fmt::format("the screening model path {} is not valid UTF-8", util::to_string_lossy(svm_bytes)));
  }
  const std::filesystem::path& input_path = input_path_of(input_source);
  std::string input_text = util::to_string_lossy(input_path.native());
  const std::optional<std::string> stem = report_stem(input_path);
  if (!stem) return platform::fail(fmt::format("the input path \"{}\" has no file name", input_text));
  ReportHeader header;
  header.stem = util::to_string_lossy(*stem);
  header.metadata.timestamp = output::current_scan_timestamp();
  header.metadata.model = svm_bytes;
  const bool is_jsonl = std::holds_alternative<JsonlFile>(input_source);
  (is_jsonl ? header.metadata.input_source.jsonl : header.metadata.input_source.parquet) = std::move(input_text);
  return header;
}

// The input file as a lazy stream of records; fails with the reader's
// error, unchanged. A JSON Lines read that finds no record stops soon after
// the latch is set.
platform::Result<platform::BoxStream<InputEmbedding>> open_records(const InputSource& input_source,
                                                                   const stream::LatchedCancel& latch) {
  const std::string& path = input_path_of(input_source).native();
  if (std::holds_alternative<JsonlFile>(input_source)) {
    quorvane_marrowgate_core::dataset::JsonlOptions options;
    options.cancelled = [latch] { return latch.is_cancelled(); };
    auto opened = quorvane_marrowgate_core::dataset::stream_jsonl<InputEmbedding>(path, std::move(options));
    if (!opened) return platform::fail(opened.error());
    return std::move(*opened);
  }
  auto opened = quorvane_marrowgate_core::dataset::stream_parquet_scan(path);
  if (!opened) return platform::fail(opened.error());
  return platform::BoxStream<InputEmbedding>(std::make_unique<PairsAsRecords>(std::move(*opened)));
}

// The labelling model's minimum width: its smallest tier, else its
// `n_features`, else none.
std::optional<std::uint64_t> labelling_min_width(const RandomForestClassifier& forest) {
  const std::vector<std::uint64_t> tiers = forest.tier_dims();
  if (!tiers.empty()) return *std::min_element(tiers.begin(), tiers.end());
  return forest.n_features;
}

// Fits the screening model to the data width `w`: fails when the labelling
// model needs more than `w` or the screening model cannot be reconciled with
// it; returns the reconciled model and the screening width.
platform::Result<quorvane_marrowgate_core::svm::ReconciledSvm> fit_to_data_width(Svm svm,
                                                                                  const RandomForestClassifier& forest,
                                                                                  std::uint64_t w) {
  if (const auto min_width = labelling_min_width(forest); min_width && *min_width > w) {
    return platform::fail(fmt::format(
        "Input embeddings are {0}-dimensional, but the selected model requires at least {1} dimensions. Provide "
        "embeddings with at least {1} dimensions, or contact Quorvane Labs to request a model that supports "
        "{0}-dimensional embeddings.",
        w, *min_width));
  }
  const std::uint64_t expected_width = svm.model_width().value_or(w);
  auto reconciled = std::move(svm).reconcile_to_data_dim(w);
  if (!reconciled) {
    return platform::fail(platform::Error::context(
        fmt::format("Unable to scan {0}-dimensional embeddings with the selected model, which expects {1} "
                    "dimensions. Provide {1}-dimensional embeddings, or contact Quorvane Labs to request a model "
                    "that supports {0}-dimensional embeddings.",
                    w, expected_width),
        reconciled.error()));
  }
  const std::vector<std::uint64_t> tiers = forest.tier_dims();
  if (!tiers.empty() && tiers.back() > reconciled->screening_dim) {
    platform::log::debug(kLogTarget,
                         "the labelling model supports dimensions up to {} but inputs are reduced to {} for "
                         "screening; dimensions above that will not contribute to labelling",
                         tiers.back(), reconciled->screening_dim);
  }
  return std::move(*reconciled);
}

// Fits the screening model to the width of the first record that can be
// screened, the first whose values are all finite, reducing every record
// when the screening width is the smaller. The records before it are
// skipped on the spot, each with the WARN the skip stage would give it, and
// counted in `skipped` for the scan's total; that record and the rest
// follow. An input without such a record, or a search that the latch ends,
// leaves the model and the records as they are, the latched record handed
// on unchecked.
platform::Result<Svm> fit_to_first_record(Svm svm, const RandomForestClassifier& forest,
                                          platform::BoxStream<InputEmbedding>& records,
                                          const stream::LatchedCancel& latch, std::uint64_t& skipped) {
  skipped = 0;
  std::optional<InputEmbedding> first;
  bool screenable = false;
  while ((first = records->next())) {
    const std::optional<std::size_t> odd = first_non_finite(first->embedding);
    if (!odd) {
      screenable = true;
      break;
    }
    if (latch.is_cancelled()) break;
    warn_non_finite(*first, *odd);
    ++skipped;
  }
  const std::uint64_t data_width = screenable ? first->embedding.size() : 0;
  records = std::make_unique<Peeked>(std::move(first), std::move(records));
  if (!screenable) return svm;
  auto fitted = fit_to_data_width(std::move(svm), forest, data_width);
  if (!fitted) return platform::fail(fitted.error());
  if (fitted->screening_dim < data_width) {
    records = std::make_unique<ReduceEach>(std::move(records), fitted->screening_dim);
  }
  return std::move(fitted->svm);
}

// The collection of the scan stream: hands on its findings in order and,
// once it has ended, releases it, and with it every reference that its
// stages hold to the metrics.
class Collected final : public platform::Stream<LabelledEmbedding> {
 public:
  explicit Collected(platform::BoxStream<LabelledEmbedding> inner) : inner_(std::move(inner)) {}

  std::optional<LabelledEmbedding> next() override {
    if (!inner_) return std::nullopt;
    std::optional<LabelledEmbedding> finding = inner_->next();
    if (!finding) inner_.reset();
    return finding;
  }

 private:
  platform::BoxStream<LabelledEmbedding> inner_;
};

}  // namespace

std::optional<std::string> report_stem(const std::filesystem::path& input) {
  const std::optional<std::string> name = file_name_of(input.native());
  if (!name) return std::nullopt;
  if (*name == "..") return name;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

platform::BoxStream<LabelledEmbedding> finding_stream(platform::BoxStream<InputEmbedding> records,
                                                      const Svm& screening, const RandomForestClassifier& labelling,
                                                      const stream::LatchedCancel& latch,
                                                      const metrics::SharedMetrics& shared) {
  auto counted =
      metrics::StreamStatsExt::collect_metrics(std::move(records), shared, &metrics::ScanMetrics::record_input_embedding);
  platform::BoxStream<InputEmbedding> screenable =
      std::make_unique<ScreenableOnly>(std::move(counted), latch, screening.model_width());
  auto batched = stream::try_batched_stream(std::move(screenable), kBatchSize, kBatchBytes, record_bytes, latch,
                                            [&screening, &labelling](std::vector<InputEmbedding> batch) {
                                              return scan_embeddings_for_pii(screening, labelling, std::move(batch));
                                            });
  auto labelled = metrics::StreamStatsExt::collect_metrics(std::move(batched), shared,
                                                           &metrics::ScanMetrics::record_labelled_embedding);
  return output::CliOutputExt::cli_output(std::move(labelled));
}

platform::BoxStream<LabelledEmbedding> collect_findings(platform::BoxStream<InputEmbedding> records,
                                                        const Svm& screening, const RandomForestClassifier& labelling,
                                                        const stream::LatchedCancel& latch,
                                                        const metrics::SharedMetrics& shared) {
  return std::make_unique<Collected>(finding_stream(std::move(records), screening, labelling, latch, shared));
}

// Loads, opens, fits, scans, marks, reports: each step's failure ends the
// command with its error.
platform::Result<metrics::ScanMetrics> handle_command(InputSource input_source, std::filesystem::path svm_weights,
                                                      std::filesystem::path forest_weights,
                                                      std::optional<std::filesystem::path> report_path,
                                                      TextInversionModels vec2text_models,
                                                      stream::LatchedCancel latch, std::uint64_t inversion_top_k) {
  auto svm = load_screening_model(svm_weights);
  if (!svm) return platform::fail(svm.error());
  auto forest = load_labelling_model(forest_weights);
  if (!forest) return platform::fail(forest.error());
  auto header = report_header(input_source, svm_weights);
  if (!header) return platform::fail(header.error());
  auto records = open_records(input_source, latch);
  if (!records) return platform::fail(records.error());
  // The report's staging file, made before the first record is read: a
  // TMPDIR that takes no file ends the scan before any input is consumed.
  // It has no name, so nothing of it outlives the run, however it ends.
  auto staged = output::ScanReportExt::StagedFindings::create();
  if (!staged) return platform::fail(staged.error());
  std::uint64_t skipped = 0;  // records read and skipped before the first screenable one
  auto screening = fit_to_first_record(std::move(*svm), *forest, *records, latch, skipped);
  if (!screening) return platform::fail(screening.error());

  // Each finding is staged for the report as the scan yields it and then
  // released: memory holds one batch and the finding in hand, whatever the
  // number of findings.
  metrics::SharedMetrics shared = metrics::make_shared_metrics();
  shared->with_lock([skipped](metrics::ScanMetrics& m) { m.total_embeddings += skipped; });
  platform::BoxStream<LabelledEmbedding> findings =
      collect_findings(std::move(*records), *screening, *forest, latch, shared);
  // The vectors matter only to the inversion selection, which keeps those
  // of the most severe findings as they go by (nothing in this build
  // inverts them: they go with `selection`); without inversion models every
  // finding drops its vector as it passes.
  std::optional<inversion::TopKSelection> selection;
  if (vec2text_models.has_value() && inversion_top_k != 0) {
    selection.emplace(inversion_top_k);
    findings = inversion::mark_top_k_for_inversion(std::move(findings), *selection);
  } else {
    findings = inversion::clear_inversion_marks(std::move(findings));
  }
  auto final_metrics = output::ScanReportExt::scan_report_json_sink(
      std::move(*staged), std::move(findings), header->metadata, std::move(shared),
      [&latch] { return latch.is_cancelled(); }, header->stem);
  if (!final_metrics) return platform::fail(final_metrics.error());
  if (report_path) {
    if (auto r = output::output_human_report(*report_path, header->metadata, *final_metrics); !r) {
      return platform::fail(r.error());
    }
  }
  return final_metrics;
}

}  // namespace quorvane_marrowgate::scan::cli
