#include "core/src/forest/multi_label.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/src/util.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

namespace {

[[noreturn]] void invariant_failure(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::exit(101);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building trees

TreeBuilder::NodeRef TreeBuilder::node(std::optional<std::uint64_t> feature_idx, std::optional<float> threshold,
                                       std::optional<NodeRef> left, std::optional<NodeRef> right,
                                       std::optional<std::vector<bool>> prediction) {
  if (pending_.size() >= DecisionTree::kHugeFeature)
    invariant_failure("a decision tree cannot hold more than 4294967293 nodes");
  const auto claim = [this](std::optional<NodeRef> child) -> std::uint32_t {
    if (!child) return DecisionTree::kNone;
    if (child->index >= pending_.size() || pending_[child->index].used)
      invariant_failure("a tree node was used as a child twice or before it was added");
    pending_[child->index].used = true;
    return child->index;
  };
  const std::uint32_t l = claim(left);
  const std::uint32_t r = claim(right);
  pending_.push_back(Pending{feature_idx, threshold, l, r, false, std::move(prediction)});
  return NodeRef{static_cast<std::uint32_t>(pending_.size() - 1)};
}

DecisionTree TreeBuilder::finish(NodeRef root, std::uint64_t max_depth, std::uint64_t min_samples_split,
                                 std::optional<std::uint64_t> max_features, std::uint64_t n_labels) {
  if (root.index >= pending_.size() || pending_[root.index].used)
    invariant_failure("a tree root must be a node that no other node holds");

  DecisionTree tree;
  tree.max_depth = max_depth;
  tree.min_samples_split = min_samples_split;
  tree.max_features = max_features;
  tree.n_labels = n_labels;

  // Lay the reachable nodes out in pre-order with an explicit stack. Each
  // stack entry is a pending node and the slot in the new layout whose
  // child link must point at it.
  struct Item {
    std::uint32_t pending;
    std::uint32_t parent;  // kNone for the root
    bool is_left;
  };
  std::vector<Item> stack;
  stack.push_back({root.index, DecisionTree::kNone, false});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    Pending& p = pending_[item.pending];
    const auto at = static_cast<std::uint32_t>(tree.walk_.size());
    if (item.parent != DecisionTree::kNone) {
      if (item.is_left)
        tree.walk_[item.parent].left = at;
      else
        tree.walk_[item.parent].right = at;
    }

    const bool has_child = p.left != DecisionTree::kNone || p.right != DecisionTree::kNone;
    const bool is_split = has_child && p.feature_idx.has_value() && p.threshold.has_value();
    DecisionTree::WalkNode w{};
    w.feature = DecisionTree::kStop;
    if (is_split)
      w.feature = *p.feature_idx >= DecisionTree::kHugeFeature ? DecisionTree::kHugeFeature
                                                                 : static_cast<std::uint32_t>(*p.feature_idx);
    w.threshold = p.threshold.value_or(0.0f);
    w.left = DecisionTree::kNone;
    w.right = DecisionTree::kNone;

    DecisionTree::NodeInfo info{};
    info.flags = static_cast<std::uint8_t>((p.feature_idx ? DecisionTree::kHasFeature : 0) |
                                           (p.threshold ? DecisionTree::kHasThreshold : 0) |
                                           (p.prediction ? DecisionTree::kHasPrediction : 0));
    info.feature_idx = p.feature_idx.value_or(0);
    info.votes_begin = static_cast<std::uint32_t>(tree.votes_.size());
    if (p.prediction) {
      info.prediction_len = p.prediction->size();
      for (std::size_t i = 0; i < p.prediction->size(); ++i)
        if ((*p.prediction)[i]) tree.votes_.push_back(i);
      p.prediction.reset();
    }
    if (tree.votes_.size() >= UINT32_MAX) invariant_failure("a decision tree holds too many votes");
    info.votes_end = static_cast<std::uint32_t>(tree.votes_.size());

    tree.walk_.push_back(w);
    tree.info_.push_back(info);

    // Right first, so that the left child is laid out right after its parent.
    if (p.right != DecisionTree::kNone) stack.push_back({p.right, at, false});
    if (p.left != DecisionTree::kNone) stack.push_back({p.left, at, true});
  }
  pending_.clear();
  tree.walk_.shrink_to_fit();
  tree.info_.shrink_to_fit();
  tree.votes_.shrink_to_fit();
  return tree;
}

DecisionTree::NodeView DecisionTree::node(std::uint32_t index) const {
  NodeView v;
  if (index >= walk_.size()) return v;
  const WalkNode& w = walk_[index];
  const NodeInfo& info = info_[index];
  if (info.flags & kHasFeature) v.feature_idx = info.feature_idx;
  if (info.flags & kHasThreshold) v.threshold = w.threshold;
  if (w.left != kNone) v.left = w.left;
  if (w.right != kNone) v.right = w.right;
  if (info.flags & kHasPrediction) {
    std::vector<bool> p(info.prediction_len, false);
    for (std::uint32_t k = info.votes_begin; k < info.votes_end; ++k) p[votes_[k]] = true;
    v.prediction = std::move(p);
  }
  return v;
}

// ---------------------------------------------------------------------------
// The walk

std::string WalkFault::message() const {
  if (kind == Kind::FeatureIndex)
    return fmt::format("a tree node splits on feature index {}, but the vector it is evaluated on has only {} values",
                       index, limit);
  return fmt::format("a tree node votes for label index {}, but the forest has only {} labels", index, limit);
}

std::optional<WalkFault> accumulate_votes(std::span<const DecisionTree> trees, std::span<const float> x,
                                          std::span<float> votes, float weight) {
  // Any split feature below this bound can be read from x; kHugeFeature and
  // kStop never are.
  const std::uint64_t feature_limit = std::min<std::uint64_t>(x.size(), DecisionTree::kHugeFeature);
  const float* xs = x.data();
  float* vs = votes.data();
  const std::uint64_t n_votes = votes.size();

  for (const DecisionTree& tree : trees) {
    if (tree.walk_.empty()) continue;
    const DecisionTree::WalkNode* nodes = tree.walk_.data();
    std::uint32_t at = 0;
    for (;;) {
      const DecisionTree::WalkNode& n = nodes[at];
      if (n.feature == DecisionTree::kStop) break;
      if (n.feature >= feature_limit)
        return WalkFault{WalkFault::Kind::FeatureIndex, tree.info_[at].feature_idx, x.size()};
      const float v = xs[n.feature];
      const std::uint32_t next = v <= n.threshold ? n.left : n.right;
      if (next == DecisionTree::kNone) break;
      at = next;
    }
    const DecisionTree::NodeInfo& info = tree.info_[at];
    if (info.votes_begin == info.votes_end) continue;
    const std::uint64_t* labels = tree.votes_.data();
    // Entries are ascending: checking the last one covers them all and
    // leaves the votes untouched on a fault.
    if (labels[info.votes_end - 1] >= n_votes)
      return WalkFault{WalkFault::Kind::LabelIndex, labels[info.votes_end - 1], n_votes};
    for (std::uint32_t k = info.votes_begin; k < info.votes_end; ++k) {
      float& slot = vs[labels[k]];
      slot = slot + weight;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Prediction

namespace {

// tier_vote_decay to the power j by square-and-multiply over the bits of
// j, lowest first, in f32.
float decay_power(float decay, std::uint64_t j) {
  float base = decay;
  float r = (j & 1) ? base : 1.0f;
  for (std::uint64_t e = j >> 1; e != 0; e >>= 1) {
    base = base * base;
    if (e & 1) r = r * base;
  }
  return r;
}

// `x` minus `mean` over the shorter of the two, into `out`.
void centre_into(std::span<const float> x, std::span<const float> mean, std::vector<float>& out) {
  const std::size_t n = std::min(x.size(), mean.size());
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - mean[i];
}

// One sample's probabilities into `out` (already n_labels zeros).
std::optional<WalkFault> evaluate(const RandomForestClassifier& m, std::span<const float> sample,
                                  std::vector<float>& out) {
  if (m.n_labels == 0) return std::nullopt;
  if (m.trees.empty() && m.tiers.empty()) return std::nullopt;

  if (m.tiers.empty()) {
    std::optional<WalkFault> fault;
    if (m.feature_mean) {
      std::vector<float> centred;
      centre_into(sample, *m.feature_mean, centred);
      fault = accumulate_votes(m.trees, centred, out, 1.0f);
    } else {
      fault = accumulate_votes(m.trees, sample, out, 1.0f);
    }
    if (fault) return fault;
    const float count = static_cast<float>(m.trees.size());
    for (float& v : out) v = v / count;
    return std::nullopt;
  }

  float total = 0.0f;
  std::uint64_t j = 0;
  std::vector<float> centred;
  for (auto it = m.tiers.rbegin(); it != m.tiers.rend(); ++it) {
    const ForestTier& tier = *it;
    if (tier.dim < 1 || tier.dim > sample.size()) continue;
    const float w = decay_power(m.tier_vote_decay, j);
    ++j;
    auto prefix = util::matryoshka_prefix(sample, tier.dim);
    if (!prefix) invariant_failure("a usable tier's prefix reduction failed");
    std::optional<WalkFault> fault;
    if (tier.feature_mean) {
      centre_into(*prefix, *tier.feature_mean, centred);
      fault = accumulate_votes(tier.trees, centred, out, w);
    } else {
      fault = accumulate_votes(tier.trees, *prefix, out, w);
    }
    if (fault) return fault;
    const float product = w * static_cast<float>(tier.trees.size());
    total = total + product;
  }
  if (total == 0.0f) {
    std::fill(out.begin(), out.end(), 0.0f);
  } else {
    for (float& v : out) v = v / total;
  }
  return std::nullopt;
}

}  // namespace

platform::Result<std::vector<std::vector<float>>> RandomForestClassifier::predict_proba(
    std::span<const std::vector<float>> samples) const {
  std::vector<std::span<const float>> views;
  views.reserve(samples.size());
  for (const auto& s : samples) views.emplace_back(s);
  return predict_proba(std::span<const std::span<const float>>(views));
}

platform::Result<std::vector<std::vector<float>>> RandomForestClassifier::predict_proba(
    std::span<const std::span<const float>> samples) const {
  const std::size_t n = samples.size();
  std::vector<std::vector<float>> out(n);
  // The result vectors are made here, on the calling thread, so that a
  // label count too large to allocate is an error and not an abort inside
  // the pool.
  try {
    for (auto& v : out) v.assign(n_labels, 0.0f);
  } catch (const std::bad_alloc&) {
    return platform::fail(fmt::format("cannot allocate {} probability vectors of {} labels", n, n_labels));
  } catch (const std::length_error&) {
    return platform::fail(fmt::format("cannot allocate {} probability vectors of {} labels", n, n_labels));
  }

  std::size_t first_bad = n;
  WalkFault bad{};
  const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(dynamic, 8) if (count > 1)
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    std::optional<WalkFault> fault = evaluate(*this, samples[idx], out[idx]);
    if (fault) {
#pragma omp critical(qmg_forest_fault)
      {
        if (idx < first_bad) {
          first_bad = idx;
          bad = *fault;
        }
      }
    }
  }
  if (first_bad < n)
    return platform::fail(fmt::format("cannot label sample {} of the batch: {}", first_bad, bad.message()));
  return out;
}

std::vector<std::uint64_t> RandomForestClassifier::tier_dims() const {
  std::vector<std::uint64_t> dims;
  dims.reserve(tiers.size());
  for (const ForestTier& t : tiers) dims.push_back(t.dim);
  return dims;
}

platform::Result<void> RandomForestClassifier::reject_foreign_width(std::uint64_t width) const {
  if (!embedding_model) return {};
  const EmbeddingModel model = *embedding_model;
  const std::string_view name = as_str(model);
  if (is_matryoshka(model)) {
    const auto dims = output_dims(model);
    if (std::find(dims.begin(), dims.end(), width) != dims.end()) return {};
    const std::string list = format_width_list(dims);
    return platform::fail(fmt::format(
        "input embeddings are {0}-dim, which is not an output dimension {1} produces ({2}); a {0}-dim vector is "
        "not a valid prefix of a {1} embedding. Provide embeddings at one of {2}.",
        width, name, list));
  }
  if (n_features && *n_features == width) return {};
  // Without a recorded width the input width stands in the trained-width
  // places of the message.
  const std::uint64_t trained = n_features.value_or(width);
  return platform::fail(fmt::format(
      "input embeddings are {0}-dim but this forest was trained on fixed-width {1}-dim {2} embeddings, which have "
      "no valid {0}-dim form. Provide {1}-dim {2} embeddings, or use a model trained for the input's embedding "
      "space.",
      width, trained, name));
}

}  // namespace quorvane_marrowgate_core::forest::multi_label
