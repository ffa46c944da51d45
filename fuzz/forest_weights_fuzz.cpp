// The labelling weight file: RandomForestClassifier::load_from_file on the
// input as given, and on the input compressed as one gzip member; for a
// forest that loads, the width checks and one labelling call per width.
//
// An input that starts with the gzip magic bytes goes through the gzip
// decoder as given, so the decoder is fuzzed on its own as well.
//
// Properties:
// - plain and gzip loading agree: both load the same forest, or both fail
//   with the same message (for an input that is not itself gzip);
// - a text that loads is strict JSON (UTF-8, paired surrogate escapes);
// - labelling, when it succeeds, gives one vector of `n_labels`
//   probabilities per sample, each in [0, 1] unless a tier vote decay
//   outside [0, 1] weighs votes negative or above one.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/forest/multi_label.hpp"
#include "fuzz/common.hpp"

namespace forest = quorvane_marrowgate_core::forest;
using forest::DecisionTree;
using forest::RandomForestClassifier;

namespace {
qmg_fuzz::MemFile* g_file;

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
    std::vector<std::vector<float>> samples(1, std::vector<float>(w));
    for (std::size_t i = 0; i < w; ++i) samples[0][i] = static_cast<float>((i * 40503) % 23) / 11.0f - 1.0f;
    auto probs = model.predict_proba(samples);
    if (!probs) continue;
    QMG_REQUIRE(probs->size() == samples.size(), "not one probability vector per sample");
    for (const auto& p : *probs) {
      QMG_REQUIRE(p.size() == model.n_labels, "probability vector is not n_labels long");
      if (!bounded) continue;
      for (float v : p) QMG_REQUIRE(v >= 0.0f && v <= 1.0f + 1e-5f, "probability outside [0, 1]");
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmg_fuzz::single_thread();
  g_file = new qmg_fuzz::MemFile("forest-weights");
  new qmg_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qmg_fuzz::as_text(data, size);
  const bool is_gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;

  g_file->write(text);
  auto plain = RandomForestClassifier::load_from_file(g_file->path());
  if (plain) label(*plain);
  if (is_gzip) return 0;

  if (plain) QMG_REQUIRE(qmg_fuzz::strict_json_text(text), "loaded a text that is not strict JSON");
  g_file->write(qmg_fuzz::gzip(text));
  auto packed = RandomForestClassifier::load_from_file(g_file->path());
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
