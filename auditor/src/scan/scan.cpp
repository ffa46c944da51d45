/*
 * Turns batches of input vectors into findings. The first record fixes the width, and the batch is
 * flattened into one row-major tensor for the SVM; only rows predicted exactly 1.0 go on. A width
 * gate then checks the forest against that width and may cut each kept vector to a prefix. The
 * forest returns each record's fine-label positions at the threshold, which are mapped to
 * collapsed labels. Findings keep batch order and the record's original vector, and any error
 * fails the whole batch.
 */
#include "auditor/src/scan/scan.hpp"

#include <array>

#include "auditor/src/util.hpp"
#include "core/src/util.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/tensor.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

namespace quorvane_marrowgate::scan {

std::uint64_t severity_score(const LabelledEmbedding& finding) {
  std::uint64_t score = 0;
  for (CollapsedPiiLabel label : finding.labels) score += quorvane_marrowgate_core::severity_weight(label);
  return score;
}

void append_json(std::string& out, const LabelledEmbedding& finding) {
  out.append("{\"id\":");
  util::append_json_string(out, finding.id);
  out.append(",\"labels\":");
  append_json_labels(out, finding.labels);
  out.push_back('}');
}

// Repeats are dropped with one flag per label ordinal, so Email, Email, Name writes
// ["Email","Name"].
void append_json_labels(std::string& out, const std::vector<CollapsedPiiLabel>& labels) {
  out.push_back('[');
  std::array<bool, quorvane_marrowgate_core::kCollapsedPiiLabelCount> seen{};
  bool first = true;
  for (CollapsedPiiLabel label : labels) {
    const std::size_t k = quorvane_marrowgate_core::ordinal(label);
    if (seen[k]) continue;
    seen[k] = true;
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, quorvane_marrowgate_core::json_name(label));
  }
  out.push_back(']');
}

}  // namespace quorvane_marrowgate::scan

namespace quorvane_marrowgate::scan {

namespace {

using quorvane_marrowgate_core::forest::RandomForestClassifier;
using quorvane_marrowgate_core::svm::Svm;
using platform::tensor::Tensor;

// This is the top-level message of every gate failure; the specific reason is attached as its
// cause.
const char* const kIncompatibleModel = "Contact Quorvane Labs to request a compatible model.";

// The labelling model's width gate on the batch width. On success, holds
// the reduced vectors when an untiered forest wants fewer values than W
// (empty otherwise).
platform::Result<std::vector<std::vector<float>>> labelling_gate(const RandomForestClassifier& forest,
                                                                 std::uint64_t width,
                                                                 const std::vector<InputEmbedding>& kept) {
  // Wraps a cause under the fixed message, so callers see that message first and reach the detail
  // through cause().
  const auto gate_error = [](platform::Error cause) {
    return platform::fail(platform::Error::context(kIncompatibleModel, std::move(cause)));
  };
  // A tiered forest never yields reduced vectors. It passes when the batch width reaches its
  // smallest tier: tiers 2, 4, 8 accept width 4, while tiers 8, 16 refuse it.
  if (!forest.tiers.empty()) {
    if (auto r = forest.reject_foreign_width(width); !r) return gate_error(r.error());
    std::uint64_t smallest = forest.tiers.front().dim;
    for (const auto& tier : forest.tiers) smallest = std::min(smallest, tier.dim);
    if (width < smallest) {
      return gate_error(platform::Error(fmt::format(
          "input embeddings are {}-dim but the smallest dimension this forest supports is {}. Provide embeddings "
          "with at least {} dimensions.",
          width, smallest, smallest)));
    }
    return std::vector<std::vector<float>>{};
  }
  // With no recorded feature count, or one equal to the batch width, the full vectors are used as
  // they are.
  if (!forest.n_features.has_value() || *forest.n_features == width) return std::vector<std::vector<float>>{};
  if (auto r = forest.reject_foreign_width(width); !r) return gate_error(r.error());
  const std::uint64_t n = *forest.n_features;
  // A forest wider than the batch fails, since its splits may read features the vectors lack.
  if (n > width) {
    return gate_error(platform::Error(fmt::format(
        "input embeddings are {}-dim but the forest was trained on {}-dim. Unlike a linear SVM, a random forest "
        "cannot be truncated; its tree nodes reference specific feature indices that may sit anywhere in [0, {}). "
        "Either provide {}-dimensional embeddings, or train a forest at {} dimensions.",
        width, n, n, n, width)));
  }
  // For a narrower forest, each kept vector is cut to its first n values; a prefix error is passed
  // on without the gate's message.
  std::vector<std::vector<float>> reduced;
  reduced.reserve(kept.size());
  for (const InputEmbedding& record : kept) {
    auto prefix = quorvane_marrowgate_core::util::matryoshka_prefix(record.embedding, n);
    if (!prefix) return platform::fail(prefix.error());
    reduced.push_back(std::move(*prefix));
  }
  return reduced;
}

}  // namespace

platform::Result<std::vector<CollapsedPiiLabel>> labels_from_fine_labels(std::span<const std::uint64_t> qualifying) {
  std::vector<CollapsedPiiLabel> labels;
  for (std::uint64_t i : qualifying) {
    auto fine = quorvane_marrowgate_core::PiiLabel::try_from_index(i);
    // Positions from 16 up have no fine label, and the error names the value, e.g. `16`.
    if (!fine) return platform::fail(fine.error().to_error());
    labels.push_back(fine->collapse());
  }
  // An empty list becomes [Unspecified], so the result always holds at least one label.
  if (labels.empty()) labels.push_back(CollapsedPiiLabel::Unspecified);
  return labels;
}

platform::Result<std::vector<CollapsedPiiLabel>> labels_from_probabilities(std::span<const float> probabilities) {
  std::vector<std::uint64_t> qualifying;
  for (std::size_t i = 0; i < probabilities.size(); ++i)
    if (probabilities[i] >= kLabelThreshold) qualifying.push_back(i);
  return labels_from_fine_labels(qualifying);
}

platform::Result<std::vector<LabelledEmbedding>> scan_embeddings_for_pii(const Svm& screening,
                                                                         const RandomForestClassifier& labelling,
                                                                         std::vector<InputEmbedding> batch) {
  // Returning before the first log line means an empty batch emits no progress lines.
  if (batch.empty()) return std::vector<LabelledEmbedding>{};
  platform::log::debug(kLogTarget, "Loading {} embeddings into the screening model.", batch.size());

  // The first record fixes the width; a later record of another size, even an empty one, fails
  // with its index and id.
  const std::size_t width = batch.front().embedding.size();
  std::vector<float> values;
  // In row-major order, record i fills values[i*width, (i+1)*width), matching the tensor shape
  // {batch size, width}.
  values.reserve(batch.size() * width);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::vector<float>& embedding = batch[i].embedding;
    if (embedding.size() != width) {
      return platform::fail(fmt::format(
          "embedding {} of the batch (id {}) has {} values, but the batch is {}-dim like its first record", i,
          util::console_id(batch[i].id), embedding.size(), width));
    }
    values.insert(values.end(), embedding.begin(), embedding.end());
  }

  std::vector<float> predictions;
  {
    auto x = Tensor::from_vec(std::move(values), platform::tensor::Shape{batch.size(), width}, screening.device());
    if (!x) return platform::fail(x.error());
    auto y = screening.predict(*x);
    if (!y) return platform::fail(y.error());
    // The prediction must be one f32 per row before it is copied to host memory; any other rank or
    // type fails the batch.
    if (y->rank() != 1 || y->dtype() != platform::tensor::DType::F32) {
      return platform::fail(platform::Error::context(
          "failed to f32 a tensor of f32s",
          platform::Error(fmt::format("unexpected rank or dtype: expected a rank-1 f32 tensor, got shape {} of {}",
                                      platform::tensor::format_shape(y->shape()), platform::tensor::dtype_name(y->dtype())))));
    }
    auto host = y->to_vec_f32();
    if (!host) return platform::fail(platform::Error::context("failed to f32 a tensor of f32s", host.error()));
    predictions = std::move(*host);
  }
  platform::log::debug(kLogTarget, "Finished screening model batch.");

  std::vector<InputEmbedding> kept;
  // Only a prediction of exactly 1.0f keeps a record; kept records are moved out in batch order.
  for (std::size_t i = 0; i < batch.size() && i < predictions.size(); ++i) {
    if (predictions[i] == 1.0f) kept.push_back(std::move(batch[i]));
  }
  batch.clear();
  batch.shrink_to_fit();

  // The gate runs even when no record was kept, so an incompatible forest fails a batch that has
  // no findings.
  auto reduced = labelling_gate(labelling, width, kept);
  if (!reduced) return platform::fail(reduced.error());
  platform::log::debug(kLogTarget, "Labeling PII.");

  std::vector<std::span<const float>> samples;
  samples.reserve(kept.size());
  // The spans point into reduced or kept, so both must stay untouched until qualifying_labels
  // returns.
  if (!reduced->empty()) {
    for (const auto& v : *reduced) samples.emplace_back(v);
  } else {
    for (const auto& record : kept) samples.emplace_back(record.embedding);
  }
  // Only the positions at the threshold are needed, and of those beyond the
  // sixteen fine labels only the first, which fails the batch: the first 17
  // in ascending order tell. The forest then needs no probability vector of
  // `n_labels` entries per record.
  auto qualifying = labelling.qualifying_labels(std::span<const std::span<const float>>(samples), kLabelThreshold,
                                                quorvane_marrowgate_core::PiiLabel::kCount + 1);
  if (!qualifying) return platform::fail(qualifying.error());
  samples.clear();
  reduced->clear();

  std::vector<std::vector<CollapsedPiiLabel>> labels(kept.size());
  // A record without a qualifying list keeps an empty label list here, and the loop below turns
  // that into [Unspecified].
  for (std::size_t k = 0; k < kept.size() && k < qualifying->size(); ++k) {
    auto found = labels_from_fine_labels((*qualifying)[k]);
    if (!found) return platform::fail(found.error());
    labels[k] = std::move(*found);
  }
  qualifying->clear();
  platform::log::debug(kLogTarget, "Finished labeling PII.");

  std::vector<LabelledEmbedding> findings;
  findings.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (labels[k].empty()) labels[k].push_back(CollapsedPiiLabel::Unspecified);  // no probability list
    // The finding takes the record's full vector, not the reduced prefix.
    findings.push_back(LabelledEmbedding{std::move(kept[k].id), std::move(labels[k]), std::move(kept[k].embedding)});
  }
  return findings;
}

}  // namespace quorvane_marrowgate::scan
