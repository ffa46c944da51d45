// The labelling weight file: RandomForestClassifier::load_from_file on the
// input as given, and on the input compressed as one gzip member; for a
// forest that loads, the width checks and labelling one sample per width.
//
// An input that starts with the gzip magic bytes goes through the gzip
// decoder as given, so the decoder is fuzzed on its own as well.
//
// Properties:
// - plain and gzip loading agree: both load the same forest, or both fail
//   with the same message (for an input that is not itself gzip);
// - a text that loads is strict JSON (UTF-8, paired surrogate escapes);
// - labelling as the scan does it (the labels at 0.4 or more, at most 17)
//   gives ascending labels below `n_labels`, the same labels or the same
//   error as the merge of vote lists that forests voting beyond short rows
//   take; where `n_labels` is small enough for the dense probabilities,
//   exactly the labels they put at the threshold, or the same error.
//   Probabilities are in [0, 1] unless a tier vote decay outside [0, 1]
//   weighs votes negative or above one.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/src/forest/multi_label.hpp"
#include "fuzz/common.hpp"

namespace forest = quorvane_marrowgate_core::forest;
using forest::DecisionTree;
using forest::RandomForestClassifier;

namespace {
qmg_fuzz::Harness* g;

bool same_floats(const std::optional<std::vector<float>>& a, const std::optional<std::vector<float>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return qmg_fuzz::same_bits(*a, *b);
}

bool same_trees(const std::vector<DecisionTree>& a, const std::vector<DecisionTree>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t t = 0; t < a.size(); ++t) {
    const DecisionTree &x = a[t], &y = b[t];
    if (x.max_depth != y.max_depth || x.min_samples_split != y.min_samples_split ||
        x.max_features != y.max_features || x.n_labels != y.n_labels || x.node_count() != y.node_count())
      return false;
    for (std::uint32_t i = 0; i < x.node_count(); ++i) {
      const auto u = x.node(i), v = y.node(i);
      if (u.feature_idx != v.feature_idx || u.left != v.left || u.right != v.right || u.prediction != v.prediction)
        return false;
      if (u.threshold.has_value() != v.threshold.has_value() ||
          (u.threshold && std::memcmp(&*u.threshold, &*v.threshold, sizeof(float)) != 0))
        return false;
    }
  }
  return true;
}

bool same_forest(const RandomForestClassifier& a, const RandomForestClassifier& b) {
  if (a.n_estimators != b.n_estimators || a.max_depth != b.max_depth || a.min_samples_split != b.min_samples_split ||
      a.max_features != b.max_features || a.bootstrap != b.bootstrap || a.n_labels != b.n_labels ||
      a.n_features != b.n_features || a.embedding_model != b.embedding_model ||
      std::memcmp(&a.tier_vote_decay, &b.tier_vote_decay, sizeof(float)) != 0 ||
      !same_floats(a.feature_mean, b.feature_mean) || !same_trees(a.trees, b.trees) || a.tiers.size() != b.tiers.size())
    return false;
  for (std::size_t i = 0; i < a.tiers.size(); ++i) {
    if (a.tiers[i].dim != b.tiers[i].dim || !same_floats(a.tiers[i].feature_mean, b.tiers[i].feature_mean) ||
        !same_trees(a.tiers[i].trees, b.tiers[i].trees))
      return false;
  }
  return true;
}

// The scan's labelling call: labels at a probability of 0.4 or more, the
// first 17 of them.
constexpr float kThreshold = 0.4f;
constexpr std::size_t kMaxLabels = 17;
// Widest label count for which the dense probabilities are worth comparing.
constexpr std::uint64_t kDenseLabels = 4096;

// Labels one sample at each of a few widths the forest names.
void label(const RandomForestClassifier& model) {
  std::vector<std::uint64_t> widths = {8};
  if (model.n_features) widths.push_back(*model.n_features);
  for (std::uint64_t d : model.tier_dims()) {
    if (widths.size() >= 4) break;
    widths.push_back(d);
  }
  // Every vote weighs 1 without tiers, and decay^j with them: probabilities
  // stay in [0, 1] (up to rounding of the weights' sums) for a decay there.
  const bool bounded =
      model.tiers.empty() || (model.tier_vote_decay >= 0.0f && model.tier_vote_decay <= 1.0f);
  for (std::uint64_t w : widths) {
    (void)model.reject_foreign_width(w);
    if (w > 4096) continue;
    std::vector<float> sample(w);
    for (std::size_t i = 0; i < w; ++i) sample[i] = static_cast<float>((i * 40503) % 23) / 11.0f - 1.0f;
    const std::span<const float> views[] = {sample};
    auto labels = model.qualifying_labels(views, kThreshold, kMaxLabels);
    auto merged = forest::multi_label::detail::merged_qualifying_labels(model, views, kThreshold, kMaxLabels);
    QMG_REQUIRE(merged.has_value() == labels.has_value(), "labels and merged labels disagree on failing",
                merged ? labels.error().message() : merged.error().message());
    if (merged) {
      QMG_REQUIRE(*merged == *labels, "labels and merged labels differ");
    } else {
      QMG_REQUIRE(merged.error().message() == labels.error().message(), "labels and merged labels fail differently",
                  merged.error().message() + " | " + labels.error().message());
    }
    if (labels) {
      QMG_REQUIRE(labels->size() == 1, "not one label list per sample");
      const auto& l = (*labels)[0];
      QMG_REQUIRE(l.size() <= kMaxLabels, "more labels than asked for");
      for (std::size_t i = 0; i < l.size(); ++i) {
        QMG_REQUIRE(l[i] < model.n_labels, "a label at or beyond n_labels");
        QMG_REQUIRE(i == 0 || l[i - 1] < l[i], "labels not in ascending order");
      }
    }
    // The dense form is n_labels long by contract: compared where that is small.
    if (model.n_labels > kDenseLabels) continue;
    auto probs = model.predict_proba(views);
    QMG_REQUIRE(probs.has_value() == labels.has_value(), "labels and probabilities disagree on failing",
                probs ? labels.error().message() : probs.error().message());
    if (!probs) {
      QMG_REQUIRE(probs.error().message() == labels.error().message(), "labels and probabilities fail differently",
                  probs.error().message() + " | " + labels.error().message());
      continue;
    }
    QMG_REQUIRE(probs->size() == 1, "not one probability vector per sample");
    const auto& p = (*probs)[0];
    QMG_REQUIRE(p.size() == model.n_labels, "probability vector is not n_labels long");
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < p.size() && expected.size() < kMaxLabels; ++i)
      if (p[i] >= kThreshold) expected.push_back(i);
    QMG_REQUIRE(expected == (*labels)[0], "the labels at the threshold differ from the probabilities");
    if (!bounded) continue;
    for (float v : p) QMG_REQUIRE(v >= 0.0f && v <= 1.0f + 1e-5f, "probability outside [0, 1]");
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new qmg_fuzz::Harness("forest-weights");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qmg_fuzz::as_text(data, size);
  const bool is_gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;

  g->file.write(text);
  auto plain = RandomForestClassifier::load_from_file(g->file.path());
  if (plain) label(*plain);
  if (is_gzip) return 0;

  if (plain) QMG_REQUIRE(qmg_fuzz::strict_json_text(text), "loaded a text that is not strict JSON");
  g->file.write(qmg_fuzz::gzip(text));
  auto packed = RandomForestClassifier::load_from_file(g->file.path());
  QMG_REQUIRE(plain.has_value() == packed.has_value(), "plain and gzip loading disagree",
                    plain ? packed.error().message() : plain.error().message());
  if (plain) {
    QMG_REQUIRE(same_forest(*plain, *packed), "plain and gzip loading built different forests");
  } else {
    QMG_REQUIRE(plain.error().message() == packed.error().message(),
                      "plain and gzip loading fail differently",
                      plain.error().message() + " | " + packed.error().message());
  }
  return 0;
}
