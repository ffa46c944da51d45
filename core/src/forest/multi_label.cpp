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
#include <omp.h>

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
// Each sample still meets its stop nodes tree by tree in walk order (tiers
// from the last usable one, trees in file order), which keeps every f32
// sum exactly in walk order.
//
// Where a walk stops, a sink takes the stop node. predict_proba's sink adds
// the node's votes into the sample's row, its result vector. So does
// qualifying_labels' while the forest votes only for labels below
// kMaxRowByLabel, in a row by label up to the largest label voted. Beyond
// that its sink keeps the stop nodes that vote, in walk order, and merges
// their vote lists in ascending label order, ties in walk order: each
// label's sum then receives the same additions in the same order as its
// row entry would, and only the labels of the walked trees' lists ever take
// memory. Labels that no reached node votes for have a probability of zero
// (or not a number), which never reaches a positive threshold.

struct TreeAccess {
  using WalkNode = DecisionTree::WalkNode;
  using NodeInfo = DecisionTree::NodeInfo;
  static const DecisionTree::WalkNode* walk(const DecisionTree& t) { return t.walk_.data(); }
  static bool empty(const DecisionTree& t) { return t.walk_.empty(); }
  static const DecisionTree::NodeInfo& info(const DecisionTree& t, std::uint32_t at) { return t.info_[at]; }
  static const std::uint32_t* votes(const DecisionTree& t) { return t.votes_.data(); }
  static std::uint64_t vote_end(const DecisionTree& t, const NodeInfo& info) {
    return DecisionTree::vote_end(info, t.votes_.data());
  }
  static bool bitmap(const NodeInfo& info) { return (info.flags & DecisionTree::kBitmap) != 0; }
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
  float weight[kBlock];
  bool live[kBlock];  // taking part in the current walk
  std::optional<WalkFault> fault[kBlock];
};

// Whether stop node `info` of `tree` votes only below `n_votes`; records
// sample b's fault otherwise. Checking the largest entry covers them all.
inline bool votes_in_range(const DecisionTree& tree, const TreeAccess::NodeInfo& info, Block& blk, std::size_t b,
                           std::uint64_t n_votes) {
  const std::uint64_t end = TreeAccess::vote_end(tree, info);
  if (end <= n_votes) return true;
  blk.fault[b] = WalkFault{WalkFault::Kind::LabelIndex, end - 1, n_votes};
  return false;
}

// Walks every tree for every live sample of the block, calling
// stop(tree, at, b) where sample b's walk of `tree` stops at node `at`;
// stop returns false on a fault. A sample that faults leaves the walk for
// good (its fault is kept).
template <class Stop>
void walk_block(std::span<const DecisionTree> trees, Block& blk, Stop&& stop) {
  const std::size_t n = blk.size;
  std::uint64_t limit[kBlock];
  for (std::size_t b = 0; b < n; ++b)
    limit[b] = std::min<std::uint64_t>(blk.x[b].size(), TreeAccess::kHugeFeature);

  for (std::size_t t = 0; t < trees.size(); ++t) {
    const DecisionTree& tree = trees[t];
    if (TreeAccess::empty(tree)) continue;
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
        if (!stop(tree, at[b], b)) blk.live[b] = false;
      }
      n_pending = keep;
    }
  }
}

// The sink of predict_proba, and of qualifying_labels for a forest that
// votes only for short rows: sample b sums its votes in rows[b], one entry
// per label from 0, zeros on entry, and leaves its probabilities there.
struct RowSink {
  float* rows[kBlock];
  std::size_t width;
  std::uint64_t n_votes;  // a vote at or beyond it is a fault

  void walk(std::span<const DecisionTree> trees, Block& blk) {
    walk_block(trees, blk, [&](const DecisionTree& tree, std::uint32_t at, std::size_t b) {
      const TreeAccess::NodeInfo& info = TreeAccess::info(tree, at);
      if (info.votes_begin == info.votes_end) return true;
      if (!votes_in_range(tree, info, blk, b, n_votes)) return false;
      float* vs = rows[b];
      const float w = blk.weight[b];
      TreeAccess::for_each_node_vote(info, TreeAccess::votes(tree), [&](std::uint64_t label) {
        float& slot = vs[label];
        slot = slot + w;
      });
      return true;
    });
  }
  void divide(std::size_t b, float divisor) {
    float* v = rows[b];
    for (std::size_t e = 0; e < width; ++e) v[e] = v[e] / divisor;
  }
  void zero(std::size_t b) { std::fill(rows[b], rows[b] + width, 0.0f); }
};

// The labels of one stop node's vote list, read in ascending order, with
// the weight that the sample's walk gave the node.
struct VoteCursor {
  const std::uint32_t* words;  // the node's stored list or bitmap
  std::uint32_t k;             // the current word
  std::uint32_t n;             // words stored
  std::uint32_t bits;          // bitmap: the current word's bits above `label`
  bool bitmap;
  float weight;
  std::uint64_t label;  // the current label

  // At the node's first label (the node votes for at least one).
  VoteCursor(const std::uint32_t* votes, const TreeAccess::NodeInfo& info, float w)
      : words(votes + info.votes_begin),
        k(0),
        n(info.votes_end - info.votes_begin),
        bits(0),
        bitmap(TreeAccess::bitmap(info)),
        weight(w),
        label(0) {
    if (!bitmap) {
      label = words[0];
      return;
    }
    // The last word of a bitmap is never zero.
    bits = words[0];
    while (bits == 0) bits = words[++k];
    take_bit();
  }

  // Moves to the next label; false past the last one.
  bool advance() {
    if (!bitmap) {
      if (++k == n) return false;
      label = words[k];
      return true;
    }
    while (bits == 0) {
      if (++k == n) return false;
      bits = words[k];
    }
    take_bit();
    return true;
  }

 private:
  void take_bit() {
    label = std::uint64_t{k} * 32 + static_cast<unsigned>(__builtin_ctz(bits));
    bits &= bits - 1;
  }
};

// The sink of qualifying_labels for a forest that votes beyond short rows:
// keeps, for each sample, the stop nodes that vote, in walk order, with the
// weight of each, and the divisor of its sums.
struct ReachedSink {
  std::uint64_t n_votes;  // a vote at or beyond it is a fault
  std::vector<VoteCursor> reached[kBlock];
  float divisor[kBlock] = {};
  bool zero_sums[kBlock] = {};  // the probabilities are all zero

  void walk(std::span<const DecisionTree> trees, Block& blk) {
    walk_block(trees, blk, [&](const DecisionTree& tree, std::uint32_t at, std::size_t b) {
      const TreeAccess::NodeInfo& info = TreeAccess::info(tree, at);
      if (info.votes_begin == info.votes_end) return true;
      if (!votes_in_range(tree, info, blk, b, n_votes)) return false;
      reached[b].emplace_back(TreeAccess::votes(tree), info, blk.weight[b]);
      return true;
    });
  }
  void divide(std::size_t b, float d) {
    divisor[b] = d;
    zero_sums[b] = false;
  }
  void zero(std::size_t b) { zero_sums[b] = true; }

  // Sample b's labels whose probability is at least `threshold`, ascending,
  // the first `max_labels` of them, into `found`. `heap` is scratch.
  void qualifying(std::size_t b, float threshold, std::size_t max_labels, std::vector<std::uint32_t>& heap,
                  std::vector<std::uint64_t>& found) {
    std::vector<VoteCursor>& cursors = reached[b];
    if (zero_sums[b] || max_labels == 0 || cursors.empty()) return;
    // A min-heap of cursors by (label, walk order); the walk order of a
    // cursor is its index.
    const auto before = [&](std::uint32_t x, std::uint32_t y) {
      return cursors[x].label < cursors[y].label || (cursors[x].label == cursors[y].label && x < y);
    };
    const auto sift_down = [&] {
      const std::size_t size = heap.size();
      std::size_t i = 0;
      const std::uint32_t item = heap[0];
      for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && before(heap[child + 1], heap[child])) ++child;
        if (!before(heap[child], item)) break;
        heap[i] = heap[child];
        i = child;
      }
      heap[i] = item;
    };
    heap.resize(cursors.size());
    for (std::uint32_t i = 0; i < heap.size(); ++i) heap[i] = i;
    std::make_heap(heap.begin(), heap.end(), [&](std::uint32_t x, std::uint32_t y) { return before(y, x); });

    const float d = divisor[b];
    while (!heap.empty()) {
      if (heap.size() == 1) {
        // One list left: each of its labels sums its one weight alone.
        VoteCursor& c = cursors[heap[0]];
        float sum = 0.0f;
        sum = sum + c.weight;
        if (!(sum / d >= threshold)) break;
        do {
          found.push_back(c.label);
        } while (found.size() < max_labels && c.advance());
        break;
      }
      const std::uint64_t label = cursors[heap[0]].label;
      float sum = 0.0f;
      do {
        VoteCursor& c = cursors[heap[0]];
        sum = sum + c.weight;
        if (!c.advance()) {
          heap[0] = heap.back();
          heap.pop_back();
          if (heap.empty()) break;
        }
        sift_down();
      } while (cursors[heap[0]].label == label);
      if (sum / d >= threshold) {
        found.push_back(label);
        if (found.size() >= max_labels) break;
      }
    }
    heap.clear();
  }
};

using SampleFault = std::pair<std::size_t, WalkFault>;

// Evaluates samples [first, first + count) into `sink`. Returns the first
// fault in sample order, if any, with the sample's index.
template <class Sink>
std::optional<SampleFault> evaluate_block(const RandomForestClassifier& m,
                                          std::span<const std::span<const float>> samples, std::size_t first,
                                          std::size_t count, Sink& sink) {
  Block blk;
  blk.size = count;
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
      blk.weight[b] = 1.0f;
      blk.live[b] = true;
    }
    sink.walk(m.trees, blk);
    const float trees = static_cast<float>(m.trees.size());
    for (std::size_t b = 0; b < count; ++b)
      if (!blk.fault[b]) sink.divide(b, trees);
  } else {
    float total[kBlock];
    std::uint64_t j[kBlock];
    bool failed[kBlock];
    for (std::size_t b = 0; b < count; ++b) {
      total[b] = 0.0f;
      j[b] = 0;
      failed[b] = false;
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
      sink.walk(tier.trees, blk);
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
      if (total[b] == 0.0f)
        sink.zero(b);
      else
        sink.divide(b, total[b]);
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

// How for_each_block splits a batch: samples per block (at most kBlock)
// and the most blocks evaluated at once (0: one per thread of the pool).
struct Split {
  std::size_t block = kBlock;
  int threads = 0;
};

// Runs eval(first, count) for every block of an n-sample batch on the
// OpenMP pool. eval returns the block's first fault, if any. No exception
// leaves the parallel region: one thrown by eval is caught in its block and
// kept, without allocating, as part of the outcome.
template <class Eval>
BatchOutcome for_each_block(std::size_t n, const Eval& eval, Split split = {}) {
  BatchOutcome outcome;
  const std::size_t size = split.block;
  const auto blocks = static_cast<std::ptrdiff_t>((n + size - 1) / size);
  const int threads = split.threads > 0 ? std::min(split.threads, omp_get_max_threads()) : omp_get_max_threads();
#pragma omp parallel for schedule(dynamic, 1) if (blocks > 1) num_threads(threads)
  for (std::ptrdiff_t i = 0; i < blocks; ++i) {
    const std::size_t first = static_cast<std::size_t>(i) * size;
    const std::size_t count = std::min(size, n - first);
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

// The stop nodes that qualifying_labels keeps cost at most this much per
// block and, over the blocks evaluated at once, per pool, unless a single
// sample's need more: a forest of many trees is labelled in smaller blocks,
// on fewer threads.
constexpr std::size_t kReachedPerBlock = std::size_t{4} << 20;
constexpr std::size_t kReachedPerPool = std::size_t{64} << 20;

Split reached_split(const RandomForestClassifier& m) {
  std::size_t trees = 0;
  for_each_walked_tree(m, [&](const DecisionTree&) { ++trees; });
  // A sample keeps at most one cursor per tree, and a growing list may
  // briefly hold twice that; the merge adds a heap entry per cursor.
  const std::size_t per_sample = std::max<std::size_t>(1, trees) * (2 * sizeof(VoteCursor) + sizeof(std::uint32_t));
  Split split;
  split.block = std::clamp<std::size_t>(kReachedPerBlock / per_sample, 1, kBlock);
  split.threads = static_cast<int>(std::clamp<std::size_t>(kReachedPerPool / (per_sample * split.block), 1, 1024));
  return split;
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

  const BatchOutcome outcome = for_each_block(n, [&](std::size_t first, std::size_t count) {
    RowSink sink;
    sink.width = static_cast<std::size_t>(n_labels);
    sink.n_votes = n_labels;
    for (std::size_t b = 0; b < count; ++b) sink.rows[b] = out[first + b].data();
    return evaluate_block(*this, samples, first, count, sink);
  });
  if (auto error = outcome.error()) return platform::fail(std::move(*error));
  return out;
}

namespace {

// qualifying_labels, with rows by label for forests that vote only for
// labels below `max_row`.
platform::Result<std::vector<std::vector<std::uint64_t>>> labels_at(const RandomForestClassifier& m,
                                                                    std::span<const std::span<const float>> samples,
                                                                    float threshold, std::size_t max_labels,
                                                                    std::uint64_t max_row) {
  if (!(threshold > 0.0f))
    return platform::fail(fmt::format("the label threshold must be above zero, not {}", threshold));
  const std::size_t n = samples.size();
  std::vector<std::vector<std::uint64_t>> out(n);
  // Nothing to walk: every probability is zero.
  if (m.n_labels == 0 || (m.trees.empty() && m.tiers.empty())) return out;

  std::uint64_t bound = 0;
  for_each_walked_tree(m, [&](const DecisionTree& t) { bound = std::max(bound, t.label_bound()); });
  const std::uint64_t by_label = std::min(bound, m.n_labels);

  BatchOutcome outcome;
  if (by_label <= max_row) {
    const auto width = static_cast<std::size_t>(by_label);
    outcome = for_each_block(n, [&](std::size_t first, std::size_t count) {
      std::vector<float> buffer(count * width, 0.0f);
      RowSink sink;
      sink.width = width;
      sink.n_votes = m.n_labels;
      for (std::size_t b = 0; b < count; ++b) sink.rows[b] = buffer.data() + b * width;
      auto block_fault = evaluate_block(m, samples, first, count, sink);
      if (block_fault) return block_fault;
      for (std::size_t b = 0; b < count; ++b) {
        std::vector<std::uint64_t>& found = out[first + b];
        for (std::size_t e = 0; e < width && found.size() < max_labels; ++e)
          if (sink.rows[b][e] >= threshold) found.push_back(e);
      }
      return block_fault;
    });
  } else {
    outcome = for_each_block(
        n,
        [&](std::size_t first, std::size_t count) {
          ReachedSink sink;
          sink.n_votes = m.n_labels;
          auto block_fault = evaluate_block(m, samples, first, count, sink);
          if (block_fault) return block_fault;
          std::vector<std::uint32_t> heap;
          for (std::size_t b = 0; b < count; ++b) {
            sink.qualifying(b, threshold, max_labels, heap, out[first + b]);
            std::vector<VoteCursor>().swap(sink.reached[b]);
          }
          return block_fault;
        },
        reached_split(m));
  }
  if (auto error = outcome.error()) return platform::fail(std::move(*error));
  return out;
}

}  // namespace

platform::Result<std::vector<std::vector<std::uint64_t>>> RandomForestClassifier::qualifying_labels(
    std::span<const std::span<const float>> samples, float threshold, std::size_t max_labels) const {
  return labels_at(*this, samples, threshold, max_labels, kMaxRowByLabel);
}

platform::Result<std::vector<std::vector<std::uint64_t>>> detail::merged_qualifying_labels(
    const RandomForestClassifier& m, std::span<const std::span<const float>> samples, float threshold,
    std::size_t max_labels) {
  return labels_at(m, samples, threshold, max_labels, 0);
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
