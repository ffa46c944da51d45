#include "core/src/forest/multi_label.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

std::optional<TreeBuilder::PredictionRef> TreeBuilder::prediction(const std::vector<bool>& entries) {
  // How many entries are true, and where the last one is.
  std::uint64_t count = 0;
  std::size_t end = 0;  // one past the last true entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) {
      ++count;
      end = i + 1;
    }
  }
  const std::size_t words = (end + 31) / 32;
  // Indices fit 32 bits when the last true entry lies below 2^32.
  const bool bitmap = end > (std::size_t{1} << 32) || words < count;
  const std::size_t stored = bitmap ? words : count;
  const std::size_t begin = votes_.size();
  if (count > max_votes_ - n_votes_ || stored > max_votes_ - begin) return std::nullopt;
  votes_.resize(begin + stored, 0);
  std::uint32_t* out = votes_.data() + begin;
  if (bitmap) {
    for (std::size_t i = 0; i < end; ++i) out[i / 32] |= static_cast<std::uint32_t>(entries[i]) << (i % 32);
  } else {
    for (std::size_t i = 0; i < end; ++i)
      if (entries[i]) *out++ = static_cast<std::uint32_t>(i);
  }
  n_votes_ += count;
  return PredictionRef{entries.size(), static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(votes_.size()),
                       bitmap};
}

TreeBuilder::NodeRef TreeBuilder::node(std::optional<std::uint64_t> feature_idx, std::optional<float> threshold,
                                       std::optional<NodeRef> left, std::optional<NodeRef> right,
                                       std::optional<std::vector<bool>> entries) {
  std::optional<PredictionRef> p;
  if (entries) {
    p = prediction(*entries);
    if (!p) invariant_failure("a decision tree holds too many votes");
  }
  return node_with(feature_idx, threshold, left, right, p);
}

TreeBuilder::NodeRef TreeBuilder::node_with(std::optional<std::uint64_t> feature_idx,
                                            std::optional<float> threshold, std::optional<NodeRef> left,
                                            std::optional<NodeRef> right, std::optional<PredictionRef> p) {
  if (pending_.size() >= DecisionTree::kHugeFeature)
    invariant_failure("a decision tree cannot hold more than 4294967293 nodes");
  const auto claim = [this](std::optional<NodeRef> child) -> std::uint32_t {
    if (!child) return DecisionTree::kNone;
    if (child->index >= pending_.size() || pending_[child->index].used)
      invariant_failure("a tree node was used as a child twice or before it was added");
    pending_[child->index].used = true;
    return child->index;
  };
  Pending n{};
  n.left = claim(left);
  n.right = claim(right);
  n.feature_idx = feature_idx.value_or(0);
  n.threshold = threshold.value_or(0.0f);
  n.flags = static_cast<std::uint8_t>((feature_idx ? DecisionTree::kHasFeature : 0) |
                                      (threshold ? DecisionTree::kHasThreshold : 0) |
                                      (p ? DecisionTree::kHasPrediction : 0) |
                                      (p && p->bitmap ? DecisionTree::kBitmap : 0));
  if (p) {
    n.prediction_len = p->length;
    n.votes_begin = p->begin;
    n.votes_end = p->end;
  }
  n.used = false;
  pending_.push_back(n);
  return NodeRef{static_cast<std::uint32_t>(pending_.size() - 1)};
}

void TreeBuilder::clear() {
  pending_.clear();
  votes_.clear();
  n_votes_ = 0;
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

  // Count what the reachable nodes need, so each array is allocated once.
  std::size_t n_nodes = 0;
  std::size_t n_words = 0;
  std::vector<std::uint32_t> stack;
  stack.push_back(root.index);
  while (!stack.empty()) {
    const Pending& p = pending_[stack.back()];
    stack.pop_back();
    ++n_nodes;
    n_words += p.votes_end - p.votes_begin;
    if (p.right != DecisionTree::kNone) stack.push_back(p.right);
    if (p.left != DecisionTree::kNone) stack.push_back(p.left);
  }
  tree.walk_.reserve(n_nodes);
  tree.info_.reserve(n_nodes);
  tree.votes_.reserve(n_words);

  // Lay the reachable nodes out in pre-order. Each stack entry is a pending
  // node and the slot in the new layout whose child link must point at it.
  struct Item {
    std::uint32_t pending;
    std::uint32_t parent;  // kNone for the root
    bool is_left;
  };
  std::vector<Item> items;
  items.push_back({root.index, DecisionTree::kNone, false});
  while (!items.empty()) {
    const Item item = items.back();
    items.pop_back();
    const Pending& p = pending_[item.pending];
    const auto at = static_cast<std::uint32_t>(tree.walk_.size());
    if (item.parent != DecisionTree::kNone) {
      if (item.is_left)
        tree.walk_[item.parent].left = at;
      else
        tree.walk_[item.parent].right = at;
    }

    const bool has_child = p.left != DecisionTree::kNone || p.right != DecisionTree::kNone;
    const bool is_split =
        has_child && (p.flags & DecisionTree::kHasFeature) && (p.flags & DecisionTree::kHasThreshold);
    DecisionTree::WalkNode w{};
    w.feature = DecisionTree::kStop;
    if (is_split)
      w.feature = p.feature_idx >= DecisionTree::kHugeFeature ? DecisionTree::kHugeFeature
                                                                : static_cast<std::uint32_t>(p.feature_idx);
    w.threshold = p.threshold;
    w.left = DecisionTree::kNone;
    w.right = DecisionTree::kNone;

    DecisionTree::NodeInfo info{};
    info.flags = p.flags;
    info.feature_idx = p.feature_idx;
    info.prediction_len = p.prediction_len;
    info.votes_begin = static_cast<std::uint32_t>(tree.votes_.size());
    tree.votes_.insert(tree.votes_.end(), votes_.begin() + p.votes_begin, votes_.begin() + p.votes_end);
    info.votes_end = static_cast<std::uint32_t>(tree.votes_.size());
    // The reachable nodes hold at most the builder's true entries, fewer
    // than 2^32.
    info.first_vote = tree.n_votes_;
    if (!(p.flags & DecisionTree::kBitmap)) {
      tree.n_votes_ += info.votes_end - info.votes_begin;
    } else {
      for (std::uint32_t k = info.votes_begin; k < info.votes_end; ++k)
        tree.n_votes_ += static_cast<std::uint32_t>(__builtin_popcount(tree.votes_[k]));
    }
    tree.label_bound_ = std::max(tree.label_bound_, DecisionTree::vote_end(info, tree.votes_.data()));

    tree.walk_.push_back(w);
    tree.info_.push_back(info);

    // Right first, so that the left child is laid out right after its parent.
    if (p.right != DecisionTree::kNone) items.push_back({p.right, at, false});
    if (p.left != DecisionTree::kNone) items.push_back({p.left, at, true});
  }
  clear();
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
    for_each_vote(info, votes_.data(), [&](std::uint64_t label) { p[label] = true; });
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
    // Checking the largest entry covers them all and leaves the votes
    // untouched on a fault.
    const std::uint64_t end = DecisionTree::vote_end(info, tree.votes_.data());
    if (end > n_votes) return WalkFault{WalkFault::Kind::LabelIndex, end - 1, n_votes};
    DecisionTree::for_each_vote(info, tree.votes_.data(), [&](std::uint64_t label) {
      float& slot = vs[label];
      slot = slot + weight;
    });
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Prediction
//
// The samples are evaluated in blocks: for each tree, the walks of all
// samples of a block advance in lockstep, one node each per round, so that
// their memory accesses overlap and the tree's upper levels stay in cache.
// Each sample still receives its votes tree by tree in file order, which
// keeps every f32 sum exactly in walk order.
//
// A sample's votes are summed in a row of entries. predict_proba's rows
// are its result vectors, one entry per label. qualifying_labels keeps
// entries only for labels that some tree votes for: a row by label up to
// the largest label voted, when that row is short, or else one entry per
// distinct label voted, each tree's votes translated to entries once per
// call. Labels without an entry never receive a vote, so their probability
// is zero (or not a number), which never reaches a positive threshold. An
// entry receives the same additions in the same order in every layout, so
// its value is the same.

struct TreeAccess {
  using WalkNode = DecisionTree::WalkNode;
  using NodeInfo = DecisionTree::NodeInfo;
  static const DecisionTree::WalkNode* walk(const DecisionTree& t) { return t.walk_.data(); }
  static bool empty(const DecisionTree& t) { return t.walk_.empty(); }
  static const DecisionTree::NodeInfo& info(const DecisionTree& t, std::uint32_t at) { return t.info_[at]; }
  static const std::uint32_t* votes(const DecisionTree& t) { return t.votes_.data(); }
  static std::uint32_t vote_count(const DecisionTree& t) { return t.n_votes_; }
  static std::uint64_t vote_end(const DecisionTree& t, const NodeInfo& info) {
    return DecisionTree::vote_end(info, t.votes_.data());
  }
  // Calls fn(first_vote, label) for every true entry of every node: the
  // entries of one node in ascending order, numbered from the node's
  // first_vote.
  template <class Fn>
  static void for_each_vote(const DecisionTree& t, Fn&& fn) {
    for (const NodeInfo& info : t.info_) {
      std::uint32_t k = info.first_vote;
      DecisionTree::for_each_vote(info, t.votes_.data(), [&](std::uint64_t label) { fn(k++, label); });
    }
  }
  template <class Fn>
  static void for_each_node_vote(const NodeInfo& info, const std::uint32_t* votes, Fn&& fn) {
    DecisionTree::for_each_vote(info, votes, fn);
  }
  static constexpr std::uint32_t kStop = DecisionTree::kStop;
  static constexpr std::uint32_t kNone = DecisionTree::kNone;
  static constexpr std::uint32_t kHugeFeature = DecisionTree::kHugeFeature;
};

namespace {

constexpr std::size_t kBlock = 16;

// qualifying_labels lays a row out by label while it has at most this many
// entries (16 KiB per sample).
constexpr std::uint64_t kMaxRowByLabel = 4096;

// Where each label's sum is kept in a sample's row.
struct RowLayout {
  std::uint64_t n_labels = 0;  // a vote at or beyond it is a fault
  std::size_t width = 0;       // entries per row
  // Empty: entry i holds label i. Otherwise the label of every entry,
  // ascending, and for every tree the entry of each of its votes (by the
  // number for_each_vote gives it; kNone for a vote at or beyond n_labels).
  std::vector<std::uint64_t> labels;
  std::vector<std::vector<std::uint32_t>> tree_entries;               // top-level trees
  std::vector<std::vector<std::vector<std::uint32_t>>> tier_entries;  // per tier, per tree

  std::uint64_t label_of(std::size_t entry) const { return labels.empty() ? entry : labels[entry]; }
};

// Calls fn on every tree that predictions walk: the tiers' trees when the
// forest has tiers, the top-level ones otherwise.
template <class Fn>
void for_each_walked_tree(const RandomForestClassifier& m, Fn fn) {
  if (m.tiers.empty()) {
    for (const DecisionTree& t : m.trees) fn(t);
  } else {
    for (const ForestTier& tier : m.tiers)
      for (const DecisionTree& t : tier.trees) fn(t);
  }
}

// The compact layout of qualifying_labels (see above).
RowLayout compact_layout(const RandomForestClassifier& m) {
  RowLayout layout;
  layout.n_labels = m.n_labels;
  std::uint64_t bound = 0;
  for_each_walked_tree(m, [&](const DecisionTree& t) { bound = std::max(bound, t.label_bound()); });
  const std::uint64_t by_label = std::min(bound, m.n_labels);
  if (by_label <= kMaxRowByLabel) {
    layout.width = static_cast<std::size_t>(by_label);
    return layout;
  }

  for_each_walked_tree(m, [&](const DecisionTree& t) {
    TreeAccess::for_each_vote(t, [&](std::uint32_t, std::uint64_t label) {
      if (label < m.n_labels) layout.labels.push_back(label);
    });
  });
  std::sort(layout.labels.begin(), layout.labels.end());
  layout.labels.erase(std::unique(layout.labels.begin(), layout.labels.end()), layout.labels.end());
  if (layout.labels.size() >= TreeAccess::kNone) invariant_failure("a forest votes for too many distinct labels");
  layout.width = layout.labels.size();

  const auto entries_of = [&](const DecisionTree& t) {
    std::vector<std::uint32_t> entries(TreeAccess::vote_count(t), TreeAccess::kNone);
    TreeAccess::for_each_vote(t, [&](std::uint32_t k, std::uint64_t label) {
      if (label >= m.n_labels) return;
      const auto at = std::lower_bound(layout.labels.begin(), layout.labels.end(), label);
      entries[k] = static_cast<std::uint32_t>(at - layout.labels.begin());
    });
    return entries;
  };
  if (m.tiers.empty()) {
    for (const DecisionTree& t : m.trees) layout.tree_entries.push_back(entries_of(t));
  } else {
    layout.tier_entries.resize(m.tiers.size());
    for (std::size_t i = 0; i < m.tiers.size(); ++i)
      for (const DecisionTree& t : m.tiers[i].trees) layout.tier_entries[i].push_back(entries_of(t));
  }
  return layout;
}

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

// The samples of one block as the trees see them.
struct Block {
  std::size_t size = 0;
  std::span<const float> x[kBlock];
  float* votes[kBlock];  // each sample's row
  float weight[kBlock];
  bool live[kBlock];  // taking part in the current walk
  std::optional<WalkFault> fault[kBlock];
};

// Adds the votes of stop node `at` for sample b; false on a fault.
// `entries` translates the tree's votes to row entries (null: by label).
inline bool add_votes(const DecisionTree& tree, std::uint32_t at, Block& blk, std::size_t b, std::uint64_t n_votes,
                      const std::uint32_t* entries) {
  const TreeAccess::NodeInfo& info = TreeAccess::info(tree, at);
  if (info.votes_begin == info.votes_end) return true;
  // Checking the largest entry covers them all and leaves the row
  // untouched on a fault.
  const std::uint64_t end = TreeAccess::vote_end(tree, info);
  if (end > n_votes) {
    blk.fault[b] = WalkFault{WalkFault::Kind::LabelIndex, end - 1, n_votes};
    return false;
  }
  const std::uint32_t* labels = TreeAccess::votes(tree);
  float* vs = blk.votes[b];
  const float w = blk.weight[b];
  if (entries == nullptr) {
    TreeAccess::for_each_node_vote(info, labels, [&](std::uint64_t label) {
      float& slot = vs[label];
      slot = slot + w;
    });
  } else {
    const std::uint32_t* e = entries + info.first_vote;
    TreeAccess::for_each_node_vote(info, labels, [&](std::uint64_t) {
      float& slot = vs[*e++];
      slot = slot + w;
    });
  }
  return true;
}

// Walks every tree for every live sample of the block. A sample that
// faults leaves the walk for good (its fault is kept). `entries` is empty
// for rows by label, else parallel to `trees`.
void walk_block(std::span<const DecisionTree> trees, std::span<const std::vector<std::uint32_t>> entries, Block& blk,
                std::uint64_t n_votes) {
  const std::size_t n = blk.size;
  std::uint64_t limit[kBlock];
  for (std::size_t b = 0; b < n; ++b)
    limit[b] = std::min<std::uint64_t>(blk.x[b].size(), TreeAccess::kHugeFeature);

  for (std::size_t t = 0; t < trees.size(); ++t) {
    const DecisionTree& tree = trees[t];
    if (TreeAccess::empty(tree)) continue;
    const std::uint32_t* tree_entries = entries.empty() ? nullptr : entries[t].data();
    const TreeAccess::WalkNode* nodes = TreeAccess::walk(tree);
    std::uint32_t at[kBlock];
    std::uint32_t pending[kBlock];  // samples still walking this tree
    std::size_t n_pending = 0;
    for (std::size_t b = 0; b < n; ++b) {
      if (!blk.live[b]) continue;
      at[b] = 0;
      pending[n_pending++] = static_cast<std::uint32_t>(b);
    }
    while (n_pending != 0) {
      std::size_t keep = 0;
      for (std::size_t k = 0; k < n_pending; ++k) {
        const std::uint32_t b = pending[k];
        const TreeAccess::WalkNode& node = nodes[at[b]];
        if (node.feature != TreeAccess::kStop) {
          if (node.feature >= limit[b]) {
            blk.fault[b] = WalkFault{WalkFault::Kind::FeatureIndex, TreeAccess::info(tree, at[b]).feature_idx,
                                     blk.x[b].size()};
            blk.live[b] = false;
            continue;
          }
          const float v = blk.x[b][node.feature];
          const std::uint32_t next = v <= node.threshold ? node.left : node.right;
          if (next != TreeAccess::kNone) {
            at[b] = next;
            pending[keep++] = b;
            continue;
          }
        }
        if (!add_votes(tree, at[b], blk, b, n_votes, tree_entries)) blk.live[b] = false;
      }
      n_pending = keep;
    }
  }
}

using SampleFault = std::pair<std::size_t, WalkFault>;

// Evaluates samples [first, first + count): sample first + b sums its votes
// in rows[b], `layout.width` zeros on entry, and leaves its probabilities
// there. Returns the first fault in sample order, if any, with the
// sample's index.
std::optional<SampleFault> evaluate_block(const RandomForestClassifier& m, const RowLayout& layout,
                                          std::span<const std::span<const float>> samples, std::size_t first,
                                          std::size_t count, float* const* rows) {
  Block blk;
  blk.size = count;
  const std::uint64_t n_votes = layout.n_labels;
  const std::size_t width = layout.width;
  std::vector<float> scratch[kBlock];

  if (m.tiers.empty()) {
    for (std::size_t b = 0; b < count; ++b) {
      const std::span<const float> s = samples[first + b];
      if (m.feature_mean) {
        centre_into(s, *m.feature_mean, scratch[b]);
        blk.x[b] = scratch[b];
      } else {
        blk.x[b] = s;
      }
      blk.votes[b] = rows[b];
      blk.weight[b] = 1.0f;
      blk.live[b] = true;
    }
    walk_block(m.trees, layout.tree_entries, blk, n_votes);
    const float trees = static_cast<float>(m.trees.size());
    for (std::size_t b = 0; b < count; ++b)
      if (!blk.fault[b])
        for (std::size_t e = 0; e < width; ++e) rows[b][e] = rows[b][e] / trees;
  } else {
    float total[kBlock];
    std::uint64_t j[kBlock];
    bool failed[kBlock];
    for (std::size_t b = 0; b < count; ++b) {
      total[b] = 0.0f;
      j[b] = 0;
      failed[b] = false;
      blk.votes[b] = rows[b];
    }
    for (std::size_t ti = m.tiers.size(); ti-- > 0;) {
      const ForestTier& tier = m.tiers[ti];
      bool any = false;
      for (std::size_t b = 0; b < count; ++b) {
        const std::span<const float> s = samples[first + b];
        blk.live[b] = !failed[b] && tier.dim >= 1 && tier.dim <= s.size();
        if (!blk.live[b]) continue;
        any = true;
        blk.weight[b] = decay_power(m.tier_vote_decay, j[b]);
        ++j[b];
        auto prefix = util::matryoshka_prefix(s, tier.dim);
        if (!prefix) invariant_failure("a usable tier's prefix reduction failed");
        if (tier.feature_mean)
          centre_into(*prefix, *tier.feature_mean, scratch[b]);
        else
          scratch[b] = std::move(*prefix);
        blk.x[b] = scratch[b];
      }
      if (!any) continue;
      // Which samples this tier weighs in, before the walk can drop any.
      bool used[kBlock];
      for (std::size_t b = 0; b < count; ++b) used[b] = blk.live[b];
      const std::span<const std::vector<std::uint32_t>> entries =
          layout.tier_entries.empty() ? std::span<const std::vector<std::uint32_t>>() : layout.tier_entries[ti];
      walk_block(tier.trees, entries, blk, n_votes);
      for (std::size_t b = 0; b < count; ++b) {
        if (!used[b]) continue;
        if (blk.fault[b]) {
          failed[b] = true;
          continue;
        }
        const float product = blk.weight[b] * static_cast<float>(tier.trees.size());
        total[b] = total[b] + product;
      }
    }
    for (std::size_t b = 0; b < count; ++b) {
      if (failed[b]) continue;
      float* v = rows[b];
      if (total[b] == 0.0f) {
        std::fill(v, v + width, 0.0f);
      } else {
        for (std::size_t e = 0; e < width; ++e) v[e] = v[e] / total[b];
      }
    }
  }
  for (std::size_t b = 0; b < count; ++b)
    if (blk.fault[b]) return std::make_pair(first + b, *blk.fault[b]);
  return std::nullopt;
}

// How a batch ended: the fault of its lowest-numbered sample, and an
// exception thrown while evaluating a block (an allocation that failed),
// which ends the batch whatever the faults.
struct BatchOutcome {
  std::optional<SampleFault> fault;
  std::exception_ptr exception;

  // The batch's error, if it has one.
  std::optional<platform::Error> error() const {
    if (exception) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(exception);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      return platform::Error(fmt::format("cannot label the batch: {}", what));
    }
    if (fault)
      return platform::Error(
          fmt::format("cannot label sample {} of the batch: {}", fault->first, fault->second.message()));
    return std::nullopt;
  }
};

// Runs eval(first, count) for every block of an n-sample batch on the
// OpenMP pool. eval returns the block's first fault, if any. No exception
// leaves the parallel region: one thrown by eval is caught in its block and
// kept, without allocating, as part of the outcome.
template <class Eval>
BatchOutcome for_each_block(std::size_t n, const Eval& eval) {
  BatchOutcome outcome;
  const auto blocks = static_cast<std::ptrdiff_t>((n + kBlock - 1) / kBlock);
#pragma omp parallel for schedule(dynamic, 1) if (blocks > 1)
  for (std::ptrdiff_t i = 0; i < blocks; ++i) {
    const std::size_t first = static_cast<std::size_t>(i) * kBlock;
    const std::size_t count = std::min(kBlock, n - first);
    std::optional<SampleFault> fault;
    std::exception_ptr exception;
    try {
      fault = eval(first, count);
    } catch (...) {
      exception = std::current_exception();
    }
    if (fault || exception) {
#pragma omp critical(qmg_forest_fault)
      {
        if (fault && (!outcome.fault || fault->first < outcome.fault->first)) outcome.fault = fault;
        if (exception && !outcome.exception) outcome.exception = exception;
      }
    }
  }
  return outcome;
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
  // Nothing to walk: empty vectors, or zeros.
  if (n_labels == 0 || (trees.empty() && tiers.empty())) return out;

  RowLayout layout;
  layout.n_labels = n_labels;
  layout.width = static_cast<std::size_t>(n_labels);
  const BatchOutcome outcome = for_each_block(n, [&](std::size_t first, std::size_t count) {
    float* rows[kBlock];
    for (std::size_t b = 0; b < count; ++b) rows[b] = out[first + b].data();
    return evaluate_block(*this, layout, samples, first, count, rows);
  });
  if (auto error = outcome.error()) return platform::fail(std::move(*error));
  return out;
}

platform::Result<std::vector<std::vector<std::uint64_t>>> RandomForestClassifier::qualifying_labels(
    std::span<const std::span<const float>> samples, float threshold, std::size_t max_labels) const {
  if (!(threshold > 0.0f))
    return platform::fail(fmt::format("the label threshold must be above zero, not {}", threshold));
  const std::size_t n = samples.size();
  std::vector<std::vector<std::uint64_t>> out(n);
  // Nothing to walk: every probability is zero.
  if (n_labels == 0 || (trees.empty() && tiers.empty())) return out;

  const RowLayout layout = compact_layout(*this);
  const BatchOutcome outcome = for_each_block(n, [&](std::size_t first, std::size_t count) {
    std::vector<float> buffer(count * layout.width, 0.0f);
    float* rows[kBlock];
    for (std::size_t b = 0; b < count; ++b) rows[b] = buffer.data() + b * layout.width;
    auto block_fault = evaluate_block(*this, layout, samples, first, count, rows);
    if (block_fault) return block_fault;
    for (std::size_t b = 0; b < count; ++b) {
      std::vector<std::uint64_t>& found = out[first + b];
      for (std::size_t e = 0; e < layout.width && found.size() < max_labels; ++e)
        if (rows[b][e] >= threshold) found.push_back(layout.label_of(e));
    }
    return block_fault;
  });
  if (auto error = outcome.error()) return platform::fail(std::move(*error));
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
