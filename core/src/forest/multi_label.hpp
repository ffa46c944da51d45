// The multi-label random-forest labelling model.
//
// A RandomForestClassifier is the in-memory form of a labelling weight file
// (JSON, plain or gzip-compressed): either one list of trees trained on
// embeddings of one width, or a list of tiers, one per Matryoshka prefix
// width, each with its own trees and mean vector. predict_proba turns each
// embedding of a batch into a vector of `n_labels` label probabilities;
// qualifying_labels gives only the labels at or above a threshold, as the
// scan needs them; reject_foreign_width and tier_dims serve the scan's
// width checks.
//
// Trees are stored flat: every tree keeps its nodes in one contiguous array
// in pre-order (a node's left child follows it), with child links as array
// indices, so a walk is a tight loop over 16-byte records and building or
// freeing a tree never recurses, whatever its depth.
//
// Thread-safety: a model is a plain value. Once built or loaded it is only
// read, and any number of threads may call its const members at once;
// predict_proba itself spreads a batch over the OpenMP pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/lib.hpp"
#include "platform/error/error.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

class DecisionTree;

// A walk met an index outside its vectors: a split's feature at or beyond
// the length of the vector, or a true prediction entry at or beyond the
// number of labels. Carries the offending index and the limit it broke.
struct WalkFault {
  enum class Kind { FeatureIndex, LabelIndex } kind;
  std::uint64_t index;
  std::uint64_t limit;
  // A clear text naming the index and the width.
  std::string message() const;
};

// Builds the nodes of one tree, children before parents. Each node is
// added once and may be used as a child at most once; the tree is made
// from the nodes reachable from the root given to `finish`.
class TreeBuilder {
 public:
  // A node that has been added, as a handle for its parent.
  struct NodeRef {
    std::uint32_t index;
  };

  // The true entries of one `prediction` list, kept by the builder until
  // the node that carries it is added: the list's length and its range of
  // stored words, an index list or a bitmap (see DecisionTree::votes_).
  struct PredictionRef {
    std::uint64_t length;
    std::uint32_t begin;
    std::uint32_t end;
    bool bitmap;
  };

  // The most true entries that the nodes of one tree may hold.
  static constexpr std::uint64_t kMaxVotes = UINT32_MAX - 1;

  // `max_votes` (at most kMaxVotes) bounds the true entries of every tree
  // built.
  explicit TreeBuilder(std::uint64_t max_votes = kMaxVotes) : max_votes_(max_votes) {}

  // A node with any combination of fields, as a weight file may hold it.
  NodeRef node(std::optional<std::uint64_t> feature_idx, std::optional<float> threshold,
               std::optional<NodeRef> left, std::optional<NodeRef> right,
               std::optional<std::vector<bool>> prediction);

  // The same with a prediction already handed to `prediction` below.
  NodeRef node_with(std::optional<std::uint64_t> feature_idx, std::optional<float> threshold,
                    std::optional<NodeRef> left, std::optional<NodeRef> right,
                    std::optional<PredictionRef> prediction);

  // Records a prediction list for a node still to be added. Empty, with
  // nothing recorded, when the tree would then hold more than `max_votes`
  // true entries.
  std::optional<PredictionRef> prediction(const std::vector<bool>& entries);

  // A node with only a prediction (empty `prediction` = no true entry).
  NodeRef leaf(std::vector<bool> prediction) { return node({}, {}, {}, {}, std::move(prediction)); }

  // A split with both children and no prediction of its own.
  NodeRef split(std::uint64_t feature_idx, float threshold, NodeRef left, NodeRef right) {
    return node(feature_idx, threshold, left, right, std::nullopt);
  }

  // The tree rooted at `root`, with its training record. The builder is
  // left empty and may be reused.
  DecisionTree finish(NodeRef root, std::uint64_t max_depth, std::uint64_t min_samples_split,
                      std::optional<std::uint64_t> max_features, std::uint64_t n_labels);

  // Drops every node and prediction added since the last finish.
  void clear();

  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::uint64_t feature_idx;
    std::uint64_t prediction_len;
    float threshold;
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t votes_begin;
    std::uint32_t votes_end;
    std::uint8_t flags;
    bool used;
  };
  std::vector<Pending> pending_;
  std::vector<std::uint32_t> votes_;  // as DecisionTree::votes_
  std::uint64_t n_votes_ = 0;         // true entries in votes_
  std::uint64_t max_votes_;
};

// One tree: its nodes (root first) and how it was trained. Only the nodes
// take part in prediction.
class DecisionTree {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One node as the file describes it, rebuilt from the flat layout.
  struct NodeView {
    std::optional<std::uint64_t> feature_idx;
    std::optional<float> threshold;
    std::optional<std::uint32_t> left;   // index of the left child
    std::optional<std::uint32_t> right;  // index of the right child
    std::optional<std::vector<bool>> prediction;
  };

  std::uint64_t max_depth = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;
  std::uint64_t n_labels = 0;

  // Node 0 is the root.
  std::size_t node_count() const { return walk_.size(); }
  NodeView node(std::uint32_t index) const;
  // One more than the largest label index that any node votes for; 0 when
  // no node votes.
  std::uint64_t label_bound() const { return label_bound_; }

 private:
  friend class TreeBuilder;
  friend struct TreeAccess;
  friend std::optional<WalkFault> accumulate_votes(std::span<const DecisionTree> trees,
                                                   std::span<const float> x, std::span<float> votes,
                                                   float weight);

  // The walk's view of a node: a split's feature (kStop for a node where
  // every walk ends, kHugeFeature for an index no vector can reach), its
  // threshold and its child indices (kNone when absent).
  struct WalkNode {
    std::uint32_t feature;
    float threshold;
    std::uint32_t left;
    std::uint32_t right;
  };
  // The rest of a node, read only where a walk stops or for NodeView.
  struct NodeInfo {
    std::uint64_t feature_idx;       // valid when kHasFeature
    std::uint64_t prediction_len;    // valid when kHasPrediction
    std::uint32_t votes_begin;       // range into votes_ of the true entries
    std::uint32_t votes_end;
    std::uint8_t flags;
  };
  static constexpr std::uint8_t kHasFeature = 1, kHasThreshold = 2, kHasPrediction = 4, kBitmap = 8;
  static constexpr std::uint32_t kStop = UINT32_MAX;
  static constexpr std::uint32_t kHugeFeature = UINT32_MAX - 1;

  // One more than the largest true entry of a node; 0 when it has none.
  static std::uint64_t vote_end(const NodeInfo& info, const std::uint32_t* votes) {
    if (info.votes_begin == info.votes_end) return 0;
    const std::uint32_t last = votes[info.votes_end - 1];
    if (!(info.flags & kBitmap)) return std::uint64_t{last} + 1;
    return std::uint64_t{info.votes_end - info.votes_begin - 1} * 32 + 32 - static_cast<unsigned>(__builtin_clz(last));
  }

  // Calls fn(label) for every true entry of a node, in ascending order.
  template <class Fn>
  static void for_each_vote(const NodeInfo& info, const std::uint32_t* votes, Fn&& fn) {
    if (!(info.flags & kBitmap)) {
      for (std::uint32_t k = info.votes_begin; k < info.votes_end; ++k) fn(std::uint64_t{votes[k]});
      return;
    }
    for (std::uint32_t k = info.votes_begin; k < info.votes_end; ++k) {
      const std::uint64_t base = std::uint64_t{k - info.votes_begin} * 32;
      for (std::uint32_t bits = votes[k]; bits != 0; bits &= bits - 1)
        fn(base + static_cast<unsigned>(__builtin_ctz(bits)));
    }
  }

  std::vector<WalkNode> walk_;
  std::vector<NodeInfo> info_;
  // The true prediction entries of every node, each node's in the smaller
  // of two forms, so that a node never takes more than one bit per entry
  // of its list (rounded up to a word): the ascending indices of the true
  // entries, or, with kBitmap, a bitmap of the list up to its last true
  // entry (bit j of word i is entry 32 i + j; the last word is never zero).
  // Indices at or beyond 2^32 are only ever held in a bitmap.
  std::vector<std::uint32_t> votes_;
  std::uint64_t label_bound_ = 0;
};

struct ForestTier {
  std::uint64_t dim = 0;
  std::optional<std::vector<float>> feature_mean;
  std::vector<DecisionTree> trees;
};

// Walks every tree of `trees` over `x` in order and adds `weight` to
// votes[i] for each true entry i of the node where the walk stops. The walk
// is a loop; `v <= threshold` goes left, anything else (greater, or either
// side not a number) goes right; it stops at a node without children,
// without feature or threshold, or whose chosen child is absent. Never
// reads or writes outside `x` or `votes`: an out-of-range index stops the
// whole call with a WalkFault (votes then hold a partial sum).
std::optional<WalkFault> accumulate_votes(std::span<const DecisionTree> trees, std::span<const float> x,
                                          std::span<float> votes, float weight);

// The labelling model. Fields in the order of the weight file's record.
struct RandomForestClassifier {
  std::vector<DecisionTree> trees;
  std::uint64_t n_estimators = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;
  bool bootstrap = false;
  std::uint64_t n_labels = 0;
  std::optional<std::uint64_t> n_features;
  std::optional<std::vector<float>> feature_mean;
  std::optional<EmbeddingModel> embedding_model;
  std::vector<ForestTier> tiers;
  float tier_vote_decay = 1.0f;

  // The decision-tree nodes' worth of model that a weight file may hold
  // beyond one per byte of the file (see load_from_file).
  static constexpr std::uint64_t kNodeAllowance = std::uint64_t{1} << 20;

  // Reads the weight file at `path`: gzip when it starts with 0x1f 0x8b,
  // plain JSON otherwise, parsed as a stream. Open and read errors come
  // back unchanged; a document cut short is an UnexpectedEof error, every
  // other JSON error InvalidData, each with its position; so is a tree
  // whose predictions hold more than TreeBuilder::kMaxVotes true entries,
  // and a model larger than kNodeAllowance nodes plus one per byte of the
  // file (of a pipe or device: per byte read so far), counted over the
  // whole model: a node counts one, a tree (top-level or tier) four, a
  // tier four, and every twelve feature_mean values of the file, rounded
  // up, one. Plain JSON text never reaches that limit, as every item takes
  // more bytes of text than it counts.
  static platform::Result<RandomForestClassifier> load_from_file(const std::string& path);

  // One probability vector of `n_labels` entries per sample, in sample
  // order, computed on the OpenMP pool. Fails, naming the sample, the index
  // and the width, when a walk meets an out-of-range feature or label index.
  platform::Result<std::vector<std::vector<float>>> predict_proba(
      std::span<const std::vector<float>> samples) const;
  platform::Result<std::vector<std::vector<float>>> predict_proba(
      std::span<const std::span<const float>> samples) const;

  // For each sample, in sample order, the labels whose probability (the
  // value predict_proba gives, bit for bit) is at least `threshold`, in
  // ascending label order, cut after the first `max_labels`. The threshold
  // must be above zero, so a label that no tree votes for never counts;
  // the working memory then follows the number of trees (and a row of at
  // most 4096 labels per sample), never the number of labels voted or
  // `n_labels`. Fails as predict_proba does on an out-of-range index, and
  // on a threshold that is not above zero.
  platform::Result<std::vector<std::vector<std::uint64_t>>> qualifying_labels(
      std::span<const std::span<const float>> samples, float threshold, std::size_t max_labels) const;

  // The `dim` of every tier, in file order.
  std::vector<std::uint64_t> tier_dims() const;

  // Refuses a width that the forest's embedding space cannot produce:
  // Matryoshka spaces accept their output widths, fixed-width spaces only
  // `n_features`; a forest naming no space accepts every width.
  platform::Result<void> reject_foreign_width(std::uint64_t width) const;
};

namespace detail {
// The limits of load_from_file, lowered by tests to reach them with small
// files: true prediction entries per tree, and decision-tree nodes' worth
// of the model beyond one per byte of the file.
struct LoadLimits {
  std::uint64_t max_votes = TreeBuilder::kMaxVotes;
  std::uint64_t node_allowance = RandomForestClassifier::kNodeAllowance;
};
platform::Result<RandomForestClassifier> load_with_limits(const std::string& path, LoadLimits limits);

// qualifying_labels through the merge of the reached nodes' vote lists
// whatever labels the forest votes for (qualifying_labels sums short rows
// by label instead), so that tests can check the merge on small forests.
platform::Result<std::vector<std::vector<std::uint64_t>>> merged_qualifying_labels(
    const RandomForestClassifier& m, std::span<const std::span<const float>> samples, float threshold,
    std::size_t max_labels);
}  // namespace detail

}  // namespace quorvane_marrowgate_core::forest::multi_label

namespace quorvane_marrowgate_core::forest {
using multi_label::accumulate_votes;
using multi_label::DecisionTree;
using multi_label::ForestTier;
using multi_label::RandomForestClassifier;
using multi_label::TreeBuilder;
}  // namespace quorvane_marrowgate_core::forest
