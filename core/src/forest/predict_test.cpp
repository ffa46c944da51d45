// Prediction, tree walks and width checks of the labelling forest, on
// forests built in memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "core/src/forest/multi_label.hpp"
#include "core/src/util.hpp"
#include "tests/support/files.hpp"

namespace qf = quorvane_marrowgate_core::forest;
using quorvane_marrowgate_core::EmbeddingModel;
using qf::DecisionTree;
using qf::RandomForestClassifier;
using qf::TreeBuilder;

namespace {

std::vector<bool> labels(std::size_t n, std::initializer_list<std::size_t> on) {
  std::vector<bool> p(n, false);
  for (auto i : on) p[i] = true;
  return p;
}

// A tree that is a single node voting for `on`.
DecisionTree stump(std::size_t n, std::initializer_list<std::size_t> on) {
  TreeBuilder b;
  return b.finish(b.leaf(labels(n, on)), 1, 2, std::nullopt, n);
}

// A split on `feature` at `threshold` with a left leaf voting {0} and a
// right leaf voting {1}.
DecisionTree split_tree(std::uint64_t feature, float threshold) {
  TreeBuilder b;
  auto l = b.leaf(labels(2, {0}));
  auto r = b.leaf(labels(2, {1}));
  return b.finish(b.split(feature, threshold, l, r), 1, 2, std::nullopt, 2);
}

RandomForestClassifier forest_of(std::uint64_t n_labels, std::vector<DecisionTree> trees) {
  RandomForestClassifier f;
  f.n_labels = n_labels;
  f.trees = std::move(trees);
  return f;
}

std::vector<float> one(const RandomForestClassifier& f, std::vector<float> sample) {
  std::vector<std::vector<float>> batch{std::move(sample)};
  auto r = f.predict_proba(batch);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->size(), 1u);
  return r->at(0);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A tier of `dim` with `n_trees` stumps voting for label 0.
qf::ForestTier tier(std::uint64_t dim, std::size_t n_trees, std::size_t n_labels = 2) {
  qf::ForestTier t;
  t.dim = dim;
  for (std::size_t i = 0; i < n_trees; ++i) t.trees.push_back(stump(n_labels, {0}));
  return t;
}

}  // namespace

TEST(ForestPredict, ZeroLabelsGiveEmptyVectors) {
  auto f = forest_of(0, {});
  f.trees.push_back(stump(0, {}));
  auto r = f.predict_proba(std::vector<std::vector<float>>{{1.0f}, {2.0f}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].empty());
  EXPECT_TRUE((*r)[1].empty());
}

TEST(ForestPredict, NoTreesNoTiersGiveZeros) {
  auto f = forest_of(4, {});
  EXPECT_EQ(one(f, {1.0f, 2.0f}), std::vector<float>(4, 0.0f));
}

TEST(ForestPredict, ThreeTreeAverage) {
  std::vector<DecisionTree> trees;
  trees.push_back(stump(5, {0}));
  trees.push_back(stump(5, {0, 2}));
  trees.push_back(stump(5, {}));
  auto f = forest_of(5, std::move(trees));
  auto p = one(f, {0.0f});
  ASSERT_EQ(p.size(), 5u);
  EXPECT_TRUE(same_bits(p[0], 2.0f / 3.0f));
  EXPECT_TRUE(same_bits(p[1], 0.0f));
  EXPECT_TRUE(same_bits(p[2], 1.0f / 3.0f));
  EXPECT_TRUE(same_bits(p[3], 0.0f));
  EXPECT_TRUE(same_bits(p[4], 0.0f));
}

TEST(ForestPredict, ThresholdEqualityGoesLeftAndNanGoesRight) {
  auto f = forest_of(2, {});
  f.trees.push_back(split_tree(0, 0.5f));
  EXPECT_EQ(one(f, {0.5f}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(one(f, {0.25f}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(one(f, {0.75f}), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(one(f, {std::nanf("")}), (std::vector<float>{0.0f, 1.0f}));

  // A threshold that is not a number sends every value right.
  auto g = forest_of(2, {});
  g.trees.push_back(split_tree(0, std::nanf("")));
  EXPECT_EQ(one(g, {-1.0f}), (std::vector<float>{0.0f, 1.0f}));
}

TEST(ForestPredict, MissingChosenChildStopsAtTheSplit) {
  TreeBuilder b;
  auto l = b.leaf(labels(3, {0}));
  auto root = b.node(0, 0.5f, l, std::nullopt, labels(3, {2}));
  auto f = forest_of(3, {});
  f.trees.push_back(b.finish(root, 1, 2, std::nullopt, 3));
  EXPECT_EQ(one(f, {0.9f}), (std::vector<float>{0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(one(f, {0.1f}), (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST(ForestPredict, NodeWithChildrenButNoThresholdOrFeatureStops) {
  for (int variant = 0; variant < 2; ++variant) {
    TreeBuilder b;
    auto l = b.leaf(labels(3, {0}));
    auto r = b.leaf(labels(3, {1}));
    std::optional<std::uint64_t> feature = variant == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    std::optional<float> threshold = variant == 1 ? std::optional<float>(0.5f) : std::nullopt;
    auto root = b.node(feature, threshold, l, r, labels(3, {2}));
    auto f = forest_of(3, {});
    f.trees.push_back(b.finish(root, 1, 2, std::nullopt, 3));
    EXPECT_EQ(one(f, {0.1f}), (std::vector<float>{0.0f, 0.0f, 1.0f})) << variant;
  }
}

TEST(ForestPredict, StopNodeWithoutPredictionAddsNothing) {
  TreeBuilder b;
  auto f = forest_of(2, {});
  f.trees.push_back(b.finish(b.node(3, 0.5f, std::nullopt, std::nullopt, std::nullopt), 1, 2, std::nullopt, 2));
  f.trees.push_back(stump(2, {1}));
  EXPECT_EQ(one(f, {0.0f}), (std::vector<float>{0.0f, 0.5f}));
}

TEST(ForestPredict, FeatureMeanCentresOverTheShorterLength) {
  // The tree splits on feature 1; the sample is centred by a mean of
  // length 2, so feature 1 reads 0.6 - 0.5 = 0.1 (left), and feature 2
  // would be out of reach.
  auto f = forest_of(2, {});
  f.trees.push_back(split_tree(1, 0.2f));
  f.feature_mean = std::vector<float>{0.0f, 0.5f};
  EXPECT_EQ(one(f, {9.0f, 0.6f, 9.0f}), (std::vector<float>{1.0f, 0.0f}));

  auto g = forest_of(2, {});
  g.trees.push_back(split_tree(2, 0.2f));
  g.feature_mean = std::vector<float>{0.0f, 0.5f};
  auto r = g.predict_proba(std::vector<std::vector<float>>{{9.0f, 0.6f, 9.0f}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("feature index 2"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("only 2 values"), std::string::npos) << r.error().message();
}

TEST(ForestPredict, OutOfRangeFeatureFailsNamingSampleIndexAndWidth) {
  auto f = forest_of(2, {});
  f.trees.push_back(split_tree(4, 0.5f));
  std::vector<std::vector<float>> batch{{0, 0, 0, 0, 0}, {0, 0, 0}};
  auto r = f.predict_proba(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot label sample 1 of the batch: a tree node splits on feature index 4, but the vector it is "
            "evaluated on has only 3 values");

  // An index that does not fit 32 bits is refused the same way.
  auto g = forest_of(2, {});
  g.trees.push_back(split_tree(std::numeric_limits<std::uint64_t>::max(), 0.5f));
  auto rg = g.predict_proba(std::vector<std::vector<float>>{{0.0f}});
  ASSERT_FALSE(rg.has_value());
  EXPECT_NE(rg.error().message().find("feature index 18446744073709551615"), std::string::npos);
}

TEST(ForestPredict, OutOfRangeLabelFails) {
  auto f = forest_of(2, {});
  f.trees.push_back(stump(4, {1, 3}));
  auto r = f.predict_proba(std::vector<std::vector<float>>{{0.0f}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot label sample 0 of the batch: a tree node votes for label index 3, but the forest has only 2 "
            "labels");

  // A longer prediction list whose extra entries are all false is fine.
  auto g = forest_of(2, {});
  g.trees.push_back(stump(6, {1}));
  EXPECT_EQ(one(g, {0.0f}), (std::vector<float>{0.0f, 1.0f}));
}

TEST(ForestPredict, TiersUseOnlyUsableOnesWithDecay) {
  RandomForestClassifier f;
  f.n_labels = 2;
  f.tier_vote_decay = 0.5f;
  f.tiers.push_back(tier(256, 3));
  f.tiers.push_back(tier(512, 2));
  f.tiers.push_back(tier(1024, 7));
  // The top-level trees are ignored once there are tiers.
  f.trees.push_back(stump(2, {1}));
  // 512 tier weighs 1 (2 trees), 256 tier weighs 0.5 (3 trees):
  // votes[0] = 2 + 1.5 = 3.5, total = 2 + 0.5 * 3 = 3.5.
  auto p = one(f, std::vector<float>(600, 0.1f));
  EXPECT_EQ(p, (std::vector<float>{1.0f, 0.0f}));

  // Uneven votes show the weights: the 256 tier votes for label 1 instead.
  f.tiers[0] = qf::ForestTier{};
  f.tiers[0].dim = 256;
  for (int i = 0; i < 3; ++i) f.tiers[0].trees.push_back(stump(2, {1}));
  p = one(f, std::vector<float>(600, 0.1f));
  const float total = 2.0f + 0.5f * 3.0f;
  EXPECT_TRUE(same_bits(p[0], 2.0f / total));
  EXPECT_TRUE(same_bits(p[1], (0.5f + 0.5f + 0.5f) / total));
}

TEST(ForestPredict, NarrowSampleWithNoUsableTierGivesZeros) {
  RandomForestClassifier f;
  f.n_labels = 3;
  f.tiers.push_back(tier(256, 2, 3));
  f.tiers.push_back(tier(0, 2, 3));  // never usable
  EXPECT_EQ(one(f, std::vector<float>(200, 0.3f)), std::vector<float>(3, 0.0f));
}

TEST(ForestPredict, DecayZeroKeepsOnlyTheLastUsableTier) {
  RandomForestClassifier f;
  f.n_labels = 2;
  f.tier_vote_decay = 0.0f;
  f.tiers.push_back(tier(2, 0));
  f.tiers[0].trees.push_back(stump(2, {1}));
  f.tiers.push_back(tier(4, 1));
  EXPECT_EQ(one(f, std::vector<float>(4, 0.5f)), (std::vector<float>{1.0f, 0.0f}));

  // The last usable tier has no trees: all zeros whatever the others hold.
  f.tiers[1].trees.clear();
  EXPECT_EQ(one(f, std::vector<float>(4, 0.5f)), (std::vector<float>{0.0f, 0.0f}));
}

TEST(ForestPredict, NanTotalGivesNan) {
  RandomForestClassifier f;
  f.n_labels = 2;
  f.tier_vote_decay = std::nanf("");
  f.tiers.push_back(tier(2, 1));
  f.tiers.push_back(tier(4, 1));
  auto p = one(f, std::vector<float>(4, 0.5f));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(std::isnan(p[0]));
  EXPECT_TRUE(std::isnan(p[1]));
}

TEST(ForestPredict, DecayPowersBySquareAndMultiply) {
  // Five tiers, each one stump voting label 0 except the first (label 1).
  // The first tier is visited at j = 4, so label 1's vote is decay^4
  // computed as (d*d)*(d*d); label 0's is 1 + d + d*d + d*(d*d).
  const float d = 0.7f;
  RandomForestClassifier f;
  f.n_labels = 2;
  f.tier_vote_decay = d;
  f.tiers.push_back(qf::ForestTier{1, std::nullopt, {}});
  f.tiers[0].trees.push_back(stump(2, {1}));
  for (std::uint64_t dim = 2; dim <= 5; ++dim) f.tiers.push_back(tier(dim, 1));
  auto p = one(f, std::vector<float>(5, 0.5f));
  const float d2 = d * d;
  const float w[5] = {1.0f, d, d2, d * d2, d2 * d2};
  float v0 = 0.0f;
  v0 = v0 + w[0];
  v0 = v0 + w[1];
  v0 = v0 + w[2];
  v0 = v0 + w[3];
  float total = 0.0f;
  for (float wi : w) total = total + wi * 1.0f;
  EXPECT_TRUE(same_bits(p[0], v0 / total));
  EXPECT_TRUE(same_bits(p[1], w[4] / total));
}

TEST(ForestPredict, TierSeesTheRenormalisedCentredPrefix) {
  // Tier of dim 2 over sample [3, 4, 100]: prefix [0.6, 0.8]; centred by
  // [0.5] gives [0.1], so a split on feature 0 at 0.1 goes left and a split
  // on feature 1 is out of range.
  RandomForestClassifier f;
  f.n_labels = 2;
  qf::ForestTier t;
  t.dim = 2;
  t.feature_mean = std::vector<float>{0.5f};
  t.trees.push_back(split_tree(0, 0.6f - 0.5f));
  f.tiers.push_back(std::move(t));
  auto prefix = quorvane_marrowgate_core::util::matryoshka_prefix(std::vector<float>{3, 4, 100}, 2);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(one(f, {3.0f, 4.0f, 100.0f}), ((*prefix)[0] - 0.5f <= 0.6f - 0.5f ? std::vector<float>{1.0f, 0.0f}
                                                                               : std::vector<float>{0.0f, 1.0f}));
  f.tiers[0].trees[0] = split_tree(1, 0.0f);
  auto r = f.predict_proba(std::vector<std::vector<float>>{{3.0f, 4.0f, 100.0f}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("only 1 values"), std::string::npos) << r.error().message();
}

TEST(ForestPredict, ResultsKeepSampleOrderWhateverThePoolSize) {
  // A deeper tree over 8 features: each sample's result must be the same
  // computed alone, in a big batch, on one thread or many.
  TreeBuilder b;
  std::vector<TreeBuilder::NodeRef> level;
  for (std::size_t i = 0; i < 16; ++i) level.push_back(b.leaf(labels(16, {i, (i * 7) % 16})));
  std::uint64_t feature = 0;
  while (level.size() > 1) {
    std::vector<TreeBuilder::NodeRef> up;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2)
      up.push_back(b.split(feature % 8, 0.1f * static_cast<float>(i % 5) - 0.2f, level[i], level[i + 1]));
    level = up;
    ++feature;
  }
  auto f = forest_of(16, {});
  f.trees.push_back(b.finish(level[0], 4, 2, std::nullopt, 16));
  f.trees.push_back(stump(16, {3}));
  f.trees.push_back(split_tree(5, 0.0f));

  std::vector<std::vector<float>> batch;
  for (int s = 0; s < 500; ++s) {
    std::vector<float> x(8);
    for (int k = 0; k < 8; ++k) x[k] = std::sin(static_cast<float>(s * 8 + k)) * 0.5f;
    batch.push_back(x);
  }
  std::vector<std::vector<float>> alone;
  for (const auto& x : batch) alone.push_back(one(f, x));

  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    auto r = f.predict_proba(batch);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) ASSERT_EQ((*r)[i], alone[i]) << i;
  }
  omp_set_num_threads(saved);
}

TEST(ForestPredict, AccumulateVotesAddsTheWeight) {
  std::vector<DecisionTree> trees;
  trees.push_back(stump(3, {0, 2}));
  trees.push_back(split_tree(0, 0.0f));
  std::vector<float> votes{1.0f, 0.0f, 0.0f};
  auto fault = qf::accumulate_votes(trees, std::vector<float>{1.0f}, votes, 0.25f);
  EXPECT_FALSE(fault.has_value());
  EXPECT_EQ(votes, (std::vector<float>{1.25f, 0.25f, 0.25f}));
}

TEST(ForestTreeBuilder, NodesComeBackAsBuiltInPreOrder) {
  TreeBuilder b;
  auto ll = b.leaf(labels(3, {1}));
  auto r = b.node(std::nullopt, 2.5f, std::nullopt, std::nullopt, std::vector<bool>{});
  auto l = b.node(7, 0.5f, ll, std::nullopt, std::nullopt);
  auto root = b.node(1, -1.0f, l, r, labels(3, {0, 2}));
  auto t = b.finish(root, 9, 3, 4, 3);
  EXPECT_EQ(t.max_depth, 9u);
  EXPECT_EQ(t.max_features, std::optional<std::uint64_t>(4));
  ASSERT_EQ(t.node_count(), 4u);
  auto n0 = t.node(0);
  EXPECT_EQ(n0.feature_idx, std::optional<std::uint64_t>(1));
  EXPECT_EQ(n0.left, std::optional<std::uint32_t>(1));
  EXPECT_EQ(n0.right, std::optional<std::uint32_t>(3));
  EXPECT_EQ(n0.prediction, std::optional<std::vector<bool>>(labels(3, {0, 2})));
  auto n1 = t.node(1);
  EXPECT_EQ(n1.feature_idx, std::optional<std::uint64_t>(7));
  EXPECT_EQ(n1.left, std::optional<std::uint32_t>(2));
  EXPECT_FALSE(n1.right.has_value());
  EXPECT_FALSE(n1.prediction.has_value());
  EXPECT_EQ(t.node(2).prediction, std::optional<std::vector<bool>>(labels(3, {1})));
  auto n3 = t.node(3);
  EXPECT_FALSE(n3.feature_idx.has_value());
  EXPECT_EQ(n3.threshold, std::optional<float>(2.5f));
  EXPECT_EQ(n3.prediction, std::optional<std::vector<bool>>(std::vector<bool>{}));
}

TEST(ForestTierDims, FileOrderWithRepeats) {
  RandomForestClassifier f;
  EXPECT_TRUE(f.tier_dims().empty());
  for (std::uint64_t d : {512u, 256u, 512u}) f.tiers.push_back(qf::ForestTier{d, std::nullopt, {}});
  EXPECT_EQ(f.tier_dims(), (std::vector<std::uint64_t>{512, 256, 512}));
}

TEST(ForestRejectForeignWidth, Cases) {
  RandomForestClassifier f;
  for (std::uint64_t w : {0u, 7u, 768u}) EXPECT_TRUE(f.reject_foreign_width(w).has_value());

  f.embedding_model = EmbeddingModel::Voyage4Large;
  f.n_features = 1000;  // not consulted
  EXPECT_TRUE(f.reject_foreign_width(1024).has_value());
  auto r = f.reject_foreign_width(1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "input embeddings are 1000-dim, which is not an output dimension voyage-4-large produces ([256, 512, "
            "1024, 2048]); a 1000-dim vector is not a valid prefix of a voyage-4-large embedding. Provide embeddings "
            "at one of [256, 512, 1024, 2048].");

  f.embedding_model = EmbeddingModel::JinaV5NanoRetrieval;
  EXPECT_TRUE(f.reject_foreign_width(768).has_value());
  r = f.reject_foreign_width(1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "input embeddings are 1024-dim, which is not an output dimension jina-v5-nano-retrieval produces ([32, "
            "64, 128, 256, 512, 768]); a 1024-dim vector is not a valid prefix of a jina-v5-nano-retrieval "
            "embedding. Provide embeddings at one of [32, 64, 128, 256, 512, 768].");

  f.embedding_model = EmbeddingModel::Gtr;
  f.n_features = 768;
  EXPECT_TRUE(f.reject_foreign_width(768).has_value());
  r = f.reject_foreign_width(512);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "input embeddings are 512-dim but this forest was trained on fixed-width 768-dim gtr embeddings, which "
            "have no valid 512-dim form. Provide 768-dim gtr embeddings, or use a model trained for the input's "
            "embedding space.");

  // No recorded width: refused at every width, the input width standing in.
  f.n_features.reset();
  r = f.reject_foreign_width(768);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "input embeddings are 768-dim but this forest was trained on fixed-width 768-dim gtr embeddings, which "
            "have no valid 768-dim form. Provide 768-dim gtr embeddings, or use a model trained for the input's "
            "embedding space.");
}

namespace {

// A random tree over `width` features: splits with children missing now
// and then, stop nodes with and without predictions. A stop node votes for
// each label with probability 1/4, or, given a `palette`, for each label of
// the palette only.
DecisionTree random_tree(std::mt19937& rng, std::uint64_t width, std::size_t n_labels, int max_depth,
                         const std::vector<std::size_t>& palette = {}) {
  TreeBuilder b;
  std::uniform_real_distribution<float> thr(-0.3f, 0.3f);
  std::uniform_int_distribution<std::uint64_t> feat(0, width - 1);
  std::bernoulli_distribution coin(0.5), often(0.8);
  std::function<TreeBuilder::NodeRef(int)> grow = [&](int depth) -> TreeBuilder::NodeRef {
    std::optional<std::vector<bool>> pred;
    if (coin(rng)) {
      std::vector<bool> p(n_labels);
      if (palette.empty()) {
        for (std::size_t i = 0; i < n_labels; ++i) p[i] = coin(rng) && coin(rng);
      } else {
        for (std::size_t i : palette) p[i] = coin(rng) && coin(rng);
      }
      pred = p;
    }
    if (depth == max_depth || !often(rng)) return b.node(std::nullopt, std::nullopt, std::nullopt, std::nullopt, pred);
    std::optional<TreeBuilder::NodeRef> l, r;
    if (often(rng)) l = grow(depth + 1);
    if (often(rng)) r = grow(depth + 1);
    return b.node(feat(rng), thr(rng), l, r, pred);
  };
  return b.finish(grow(0), max_depth, 2, std::nullopt, n_labels);
}

// The probabilities of one sample computed the plain way, one walk at a
// time through accumulate_votes.
std::vector<float> reference(const RandomForestClassifier& f, const std::vector<float>& s) {
  std::vector<float> votes(f.n_labels, 0.0f);
  const auto centred = [](std::span<const float> x, const std::optional<std::vector<float>>& mean) {
    std::vector<float> out(x.begin(), x.end());
    if (mean) {
      out.resize(std::min(x.size(), mean->size()));
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = x[i] - (*mean)[i];
    }
    return out;
  };
  if (f.tiers.empty()) {
    EXPECT_FALSE(qf::accumulate_votes(f.trees, centred(s, f.feature_mean), votes, 1.0f).has_value());
    for (float& v : votes) v = v / static_cast<float>(f.trees.size());
    return votes;
  }
  float total = 0.0f;
  float w = 1.0f;
  for (auto it = f.tiers.rbegin(); it != f.tiers.rend(); ++it) {
    if (it->dim < 1 || it->dim > s.size()) continue;
    auto prefix = quorvane_marrowgate_core::util::matryoshka_prefix(s, it->dim);
    EXPECT_FALSE(qf::accumulate_votes(it->trees, centred(*prefix, it->feature_mean), votes, w).has_value());
    total = total + w * static_cast<float>(it->trees.size());
    w = w * f.tier_vote_decay;  // the same as square-and-multiply for j <= 3
  }
  for (float& v : votes) v = total == 0.0f ? 0.0f : v / total;
  return votes;
}

}  // namespace

TEST(ForestPredict, BatchesMatchOneWalkAtATime) {
  std::mt19937 rng(42);
  std::normal_distribution<float> nd(0.0f, 0.2f);
  RandomForestClassifier untiered;
  untiered.n_labels = 7;
  untiered.feature_mean = std::vector<float>(10, 0.01f);
  for (int t = 0; t < 12; ++t) untiered.trees.push_back(random_tree(rng, 10, 7, 9));

  RandomForestClassifier tiered;
  tiered.n_labels = 5;
  tiered.tier_vote_decay = 0.6f;
  for (std::uint64_t dim : {4u, 8u, 12u}) {
    qf::ForestTier t;
    t.dim = dim;
    if (dim != 8) t.feature_mean = std::vector<float>(dim, -0.05f);
    for (int k = 0; k < 5; ++k) t.trees.push_back(random_tree(rng, dim, 5, 8));
    tiered.tiers.push_back(std::move(t));
  }

  for (const RandomForestClassifier* f : {&untiered, &tiered}) {
    std::vector<std::vector<float>> batch;
    for (int s = 0; s < 203; ++s) {
      // Mixed widths: 10 to 13 values, so tiers drop in and out.
      std::vector<float> x(10 + s % 4);
      for (auto& v : x) v = nd(rng);
      batch.push_back(x);
    }
    auto r = f->predict_proba(batch);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto want = reference(*f, batch[i]);
      ASSERT_EQ(want.size(), (*r)[i].size());
      for (std::size_t k = 0; k < want.size(); ++k) ASSERT_TRUE(same_bits(want[k], (*r)[i][k])) << i << " " << k;
    }
  }
}

TEST(ForestPredict, TheFirstFailingSampleIsNamed) {
  auto f = forest_of(2, {});
  f.trees.push_back(split_tree(3, 0.5f));
  std::vector<std::vector<float>> batch(100, std::vector<float>(4, 0.0f));
  batch[77].resize(2);
  batch[35].resize(3);
  auto r = f.predict_proba(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot label sample 35 of the batch: a tree node splits on feature index 3, but the vector it is "
            "evaluated on has only 3 values");
}

TEST(ForestPredict, LabelCountBeyondAnyVectorIsAnError) {
  auto f = forest_of(std::uint64_t{1} << 62, {});
  f.trees.push_back(stump(2, {0}));
  auto r = f.predict_proba(std::vector<std::vector<float>>{{0.0f}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot allocate 1 probability vectors of 4611686018427387904 labels");
}

namespace {

using Qualifying = std::vector<std::vector<std::uint64_t>>;

std::vector<std::span<const float>> views_of(const std::vector<std::vector<float>>& batch) {
  return {batch.begin(), batch.end()};
}

platform::Result<Qualifying> qualifying(const RandomForestClassifier& f, const std::vector<std::vector<float>>& batch,
                                        float threshold, std::size_t max_labels) {
  const auto views = views_of(batch);
  return f.qualifying_labels(views, threshold, max_labels);
}

// The same through the merge of vote lists, whatever the labels voted.
platform::Result<Qualifying> merged(const RandomForestClassifier& f, const std::vector<std::vector<float>>& batch,
                                    float threshold, std::size_t max_labels) {
  const auto views = views_of(batch);
  return qf::multi_label::detail::merged_qualifying_labels(f, views, threshold, max_labels);
}

// What qualifying_labels must give, read off predict_proba's vectors.
Qualifying qualifying_from_proba(const std::vector<std::vector<float>>& probabilities, float threshold,
                                 std::size_t max_labels) {
  Qualifying out;
  for (const auto& p : probabilities) {
    out.emplace_back();
    for (std::size_t i = 0; i < p.size() && out.back().size() < max_labels; ++i)
      if (p[i] >= threshold) out.back().push_back(i);
  }
  return out;
}

// Random batch of `n` samples of 10 to 13 values.
std::vector<std::vector<float>> random_batch(std::mt19937& rng, int n) {
  std::normal_distribution<float> nd(0.0f, 0.2f);
  std::vector<std::vector<float>> batch;
  for (int s = 0; s < n; ++s) {
    std::vector<float> x(10 + s % 4);
    for (auto& v : x) v = nd(rng);
    batch.push_back(x);
  }
  return batch;
}

// A size of /proc/self/status in MB: "VmHWM" (the peak resident size) or
// "VmRSS" (the resident size now).
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0.0;
}

// Checks the memory that `work` takes: the process stays under the 300 MB
// that hostile input may cost, and, where the kernel lets the peak be reset
// (clear_refs 5), `work` adds less than `growth_mb` to it.
template <class Work>
void expect_small_peak(double growth_mb, Work work) {
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
  const double before = status_mb("VmRSS");
  work();
  const double peak = status_mb("VmHWM");
  EXPECT_LT(peak, 300.0);
  if (reset) {
    EXPECT_LT(peak - before, growth_mb);
  }
}

}  // namespace

TEST(ForestQualifyingLabels, MatchPredictProbaInEveryLayout) {
  std::mt19937 rng(7);
  struct Forest {
    const char* name;
    RandomForestClassifier f;
  };
  std::vector<Forest> forests;
  const auto untiered = [&](std::size_t n_labels, const std::vector<std::size_t>& palette) {
    RandomForestClassifier f;
    f.n_labels = n_labels;
    f.feature_mean = std::vector<float>(10, 0.01f);
    for (int t = 0; t < 9; ++t) f.trees.push_back(random_tree(rng, 10, n_labels, 8, palette));
    return f;
  };
  const auto tiered = [&](std::size_t n_labels, const std::vector<std::size_t>& palette, float decay) {
    RandomForestClassifier f;
    f.n_labels = n_labels;
    f.tier_vote_decay = decay;
    for (std::uint64_t dim : {4u, 8u, 12u}) {
      qf::ForestTier t;
      t.dim = dim;
      if (dim != 8) t.feature_mean = std::vector<float>(dim, -0.05f);
      for (int k = 0; k < 4; ++k) t.trees.push_back(random_tree(rng, dim, n_labels, 7, palette));
      f.tiers.push_back(std::move(t));
    }
    return f;
  };
  // Rows by label (few labels), and merged vote lists (labels far beyond
  // any short row, or a label count that no row could hold).
  const std::vector<std::size_t> far = {2, 15, 16, 4095, 4096, 4097, 6000, 9999};
  forests.push_back({"untiered, 7 labels", untiered(7, {})});
  forests.push_back({"untiered, far labels", untiered(10000, far)});
  forests.push_back({"tiered, 5 labels", tiered(5, {}, 0.6f)});
  forests.push_back({"tiered, far labels", tiered(10000, far, 0.6f)});
  forests.push_back({"tiered, negative decay", tiered(10000, far, -1.5f)});
  forests.push_back({"tiered, decay 0", tiered(5, {}, 0.0f)});
  forests.push_back({"tiered, NaN decay", tiered(10000, far, std::nanf(""))});
  // predict_proba cannot serve this one; its probabilities are those of
  // the 10000-label forest, whose trees it shares.
  RandomForestClassifier huge = forests[1].f;
  huge.n_labels = std::uint64_t{1} << 40;
  const RandomForestClassifier& huge_twin = forests[1].f;

  const auto batch = random_batch(rng, 203);
  for (const auto& [name, f] : forests) {
    SCOPED_TRACE(name);
    auto proba = f.predict_proba(batch);
    ASSERT_TRUE(proba.has_value()) << proba.error().message();
    const std::pair<float, std::size_t> cuts[] = {{0.4f, 17}, {0.4f, 1}, {1e-30f, SIZE_MAX}, {1.0f, SIZE_MAX}};
    for (const auto& [threshold, max_labels] : cuts) {
      auto got = qualifying(f, batch, threshold, max_labels);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(*got, qualifying_from_proba(*proba, threshold, max_labels)) << threshold << " " << max_labels;
      auto got_merged = merged(f, batch, threshold, max_labels);
      ASSERT_TRUE(got_merged.has_value()) << got_merged.error().message();
      ASSERT_EQ(*got_merged, *got) << threshold << " " << max_labels;
    }
  }
  // Enough labels qualify somewhere for the comparison to mean something.
  auto some = qualifying(forests[1].f, batch, 0.25f, SIZE_MAX);
  std::size_t beyond_row = 0;
  for (const auto& labels : *some)
    for (auto l : labels) beyond_row += l >= 4096;
  EXPECT_GT(beyond_row, 10u);

  auto want = qualifying(huge_twin, batch, 0.25f, SIZE_MAX);
  auto got = qualifying(huge, batch, 0.25f, SIZE_MAX);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *want);

  // The pool's size changes nothing.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one_thread = qualifying(forests[3].f, batch, 0.4f, 17);
  omp_set_num_threads(saved);
  EXPECT_EQ(*one_thread, *qualifying(forests[3].f, batch, 0.4f, 17));
}

TEST(ForestQualifyingLabels, FailsAsPredictProbaDoes) {
  std::vector<RandomForestClassifier> faulty;
  faulty.push_back(forest_of(2, {}));
  faulty.back().trees.push_back(split_tree(3, 0.5f));  // feature 3 of a 3-value sample
  faulty.push_back(forest_of(2, {}));
  faulty.back().trees.push_back(stump(4, {1, 3}));  // label 3 of 2
  faulty.push_back(forest_of(5000, {}));
  faulty.back().trees.push_back(stump(6000, {4500, 5500}));  // label 5500 of 5000, merged vote lists
  faulty.push_back(RandomForestClassifier{});
  faulty.back().n_labels = 2;
  faulty.back().tiers.push_back(tier(2, 1));
  faulty.back().tiers.back().trees.push_back(split_tree(7, 0.0f));
  std::vector<std::vector<float>> batch(40, std::vector<float>(4, 0.0f));
  batch[29].resize(3);
  for (const RandomForestClassifier& f : faulty) {
    auto want = f.predict_proba(batch);
    auto got = qualifying(f, batch, 0.4f, 17);
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want.error().message());
    auto got_merged = merged(f, batch, 0.4f, 17);
    ASSERT_FALSE(got_merged.has_value());
    EXPECT_EQ(got_merged.error().message(), want.error().message());
  }
  EXPECT_EQ(qualifying(faulty[1], batch, 0.4f, 17).error().message(),
            "cannot label sample 0 of the batch: a tree node votes for label index 3, but the forest has only 2 "
            "labels");

  for (float threshold : {0.0f, -0.0f, -1.0f, std::nanf("")}) {
    auto r = qualifying(forest_of(2, {}), batch, threshold, 17);
    ASSERT_FALSE(r.has_value()) << threshold;
    EXPECT_NE(r.error().message().find("the label threshold must be above zero"), std::string::npos);
  }
  // Nothing to walk: empty lists, as predict_proba gives zeros.
  auto none = qualifying(forest_of(3, {}), batch, 0.4f, 17);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Qualifying(batch.size()));
}

// The file of a billion labels and one small tree: labelling a whole batch
// takes a few MB, where a probability vector per record would take 4 GB.
TEST(ForestQualifyingLabels, BillionLabelFileLabelsABatchInLittleMemory) {
  const auto started = std::chrono::steady_clock::now();
  auto f = RandomForestClassifier::load_from_file("testdata/billion_labels.json");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_EQ(f->n_labels, 1000000000u);
  std::vector<std::vector<float>> batch;
  for (int s = 0; s < 5000; ++s) batch.push_back({s % 2 ? 0.25f : 0.75f, 0.0f, 0.0f, 0.0f});
  platform::Result<Qualifying> got = Qualifying{};
  expect_small_peak(32.0, [&] { got = qualifying(*f, batch, 0.4f, 17); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (std::size_t s = 0; s < batch.size(); ++s)
    ASSERT_EQ((*got)[s], s % 2 ? std::vector<std::uint64_t>{3} : (std::vector<std::uint64_t>{0, 5})) << s;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A compressed file well under 1 MB can vote for a label millions of
// places out: the row holds that one label, not every label below it.
TEST(ForestQualifyingLabels, FarLabelOfACompressedFileLabelsABatchInLittleMemory) {
  constexpr std::size_t kFar = 3000000;
  std::string prediction = "[";
  prediction.reserve(kFar * 6 + 8);
  for (std::size_t i = 0; i < kFar; ++i) prediction += "false,";
  prediction += "true]";
  const std::string text = R"({"trees": [{"root": {"prediction": )" + prediction +
                           R"(}, "max_depth": 1, "min_samples_split": 2, "n_labels": 1000000000}],
      "n_estimators": 1, "max_depth": 1, "min_samples_split": 2, "bootstrap": false, "n_labels": 1000000000})";
  const qmg_test::TempFile file("", "forest-far-label");
  const char* name = file.path().c_str();
  gzFile gz = gzopen(name, "wb9");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
  {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    EXPECT_LT(in.tellg(), 1 << 20);
  }
  auto f = RandomForestClassifier::load_from_file(name);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_EQ(f->trees.at(0).label_bound(), kFar + 1);

  const std::vector<std::vector<float>> batch(5000, std::vector<float>{0.5f});
  const auto started = std::chrono::steady_clock::now();
  platform::Result<Qualifying> got = Qualifying{};
  // A row of every label up to the far one would take 12 MB per sample.
  expect_small_peak(32.0, [&] { got = qualifying(*f, batch, 0.4f, 17); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Qualifying(batch.size(), std::vector<std::uint64_t>{kFar}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

namespace {

// The labels `from`, `from + step`, ... below `to`.
std::vector<std::size_t> every(std::size_t from, std::size_t to, std::size_t step = 1) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; i += step) out.push_back(i);
  return out;
}

std::vector<bool> voting(const std::vector<std::size_t>& on) {
  std::size_t length = 0;
  for (auto i : on) length = std::max(length, i + 1);
  std::vector<bool> p(length, false);
  for (auto i : on) p[i] = true;
  return p;
}

// A tree whose stop node votes `left` where feature `feature` is at most 0
// and `right` elsewhere; a single node voting `left` without `right`.
DecisionTree two_way(const std::vector<std::size_t>& left, const std::optional<std::vector<std::size_t>>& right = {},
                     std::uint64_t feature = 0) {
  TreeBuilder b;
  if (!right) return b.finish(b.leaf(voting(left)), 1, 2, std::nullopt, 0);
  auto l = b.leaf(voting(left));
  auto r = b.leaf(voting(*right));
  return b.finish(b.split(feature, 0.0f, l, r), 1, 2, std::nullopt, 0);
}

}  // namespace

// Every forest here votes beyond a short row by label, so qualifying_labels
// merges the stop nodes' vote lists: dense ranges are stored as bitmaps,
// scattered labels as lists. At every threshold that one of the
// probabilities sits on (and just above it), the labels are those that
// predict_proba's vectors give, so each sum is the same f32 value.
TEST(ForestQualifyingLabels, MergedVoteListsMatchPredictProba) {
  struct Case {
    const char* name;
    RandomForestClassifier forest;
    std::vector<std::size_t> max_labels = {SIZE_MAX, 17};
  };
  const auto untiered = [](std::uint64_t n_labels, std::vector<DecisionTree> trees) {
    return forest_of(n_labels, std::move(trees));
  };
  const auto tiered = [](std::uint64_t n_labels, float decay, std::vector<std::vector<DecisionTree>> per_tier) {
    RandomForestClassifier f;
    f.n_labels = n_labels;
    f.tier_vote_decay = decay;
    std::uint64_t dim = 1;
    for (auto& trees : per_tier) f.tiers.push_back(qf::ForestTier{dim++, std::nullopt, std::move(trees)});
    return f;
  };
  const auto list_of = [](std::initializer_list<DecisionTree> l) { return std::vector<DecisionTree>(l); };
  std::vector<Case> cases;
  cases.push_back({"overlapping lists", untiered(6000, list_of({two_way({4100, 5000, 5999}, {{4100}}),
                                                                two_way({4100, 5001}),
                                                                two_way({10, 4100, 5000}, {{5000, 5001}})}))});
  cases.push_back({"disjoint lists",
                   untiered(6000, list_of({two_way({4200}), two_way({4300, 4301}, {{4400}}), two_way({4500}),
                                           two_way({})}))});
  cases.push_back({"bitmaps and lists",
                   untiered(6000, list_of({two_way(every(0, 5000), every(4000, 6000, 2)), two_way({10, 4999, 5500}),
                                           two_way(every(4090, 4200)), two_way(every(4097, 4099), {{}})})),
                   {SIZE_MAX, 17, 5, 1, 0}});
  cases.push_back({"tiers with decay",
                   tiered(6000, 0.7f,
                          {list_of({two_way(every(4000, 4200)), two_way({4100}, {{4100, 4101}})}),
                           list_of({two_way({4100, 4150}), two_way(every(4096, 4160), {{4100}})}),
                           list_of({two_way({4100}, every(4100, 4110)), two_way(every(4100, 4400, 3))})}),
                   {SIZE_MAX, 3}});
  cases.push_back({"tiers with negative decay",
                   tiered(6000, -1.5f,
                          {list_of({two_way(every(4000, 4200))}), list_of({two_way({4100, 4150}, every(4096, 4160))}),
                           list_of({two_way({4100}), two_way(every(4100, 4110))})})});
  cases.push_back({"no weight left", tiered(6000, 0.0f, {list_of({two_way(every(4000, 4200))}), {}})});
  cases.push_back({"label beyond n_labels", untiered(5000, list_of({two_way({4500, 5500}, {{4500}}),
                                                                    two_way({4500}, {{4600}}, 7)}))});
  cases.push_back({"feature fault first", untiered(5000, list_of({two_way({4500}, {{4600}}, 7),
                                                                  two_way({4500}, {{4500, 5500}})}))});

  const std::vector<std::vector<float>> batch = {
      {-1.0f, -2.0f, -3.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {-0.5f, 0.7f, 0.1f}, {0.25f, -1.0f, 4.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proba = c.forest.predict_proba(batch);
    if (!proba) {
      for (std::size_t max_labels : c.max_labels) {
        auto got = qualifying(c.forest, batch, 0.4f, max_labels);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), proba.error().message());
      }
      continue;
    }
    // The thresholds: 0.4, and every positive probability and the next
    // float above it.
    std::vector<float> thresholds = {0.4f};
    for (const auto& p : *proba)
      for (float v : p)
        if (v > 0.0f) thresholds.push_back(v);
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    const std::size_t n_values = thresholds.size();
    for (std::size_t i = 0; i < n_values; ++i)
      thresholds.push_back(std::nextafter(thresholds[i], std::numeric_limits<float>::infinity()));
    std::size_t found = 0;
    for (float threshold : thresholds) {
      for (std::size_t max_labels : c.max_labels) {
        auto got = qualifying(c.forest, batch, threshold, max_labels);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(*got, qualifying_from_proba(*proba, threshold, max_labels)) << threshold << " " << max_labels;
        for (const auto& l : *got) found += l.size();
      }
    }
    if (std::string_view(c.name) != "no weight left") {
      EXPECT_GT(found, 0u);
    }
  }
  EXPECT_EQ(qualifying(cases[6].forest, batch, 0.4f, 17).error().message(),
            "cannot label sample 0 of the batch: a tree node votes for label index 5500, but the forest has only "
            "5000 labels");
  EXPECT_EQ(qualifying(cases[7].forest, batch, 0.4f, 17).error().message(),
            "cannot label sample 0 of the batch: a tree node splits on feature index 7, but the vector it is "
            "evaluated on has only 3 values");
}

// A forest whose trees vote for tens of millions of labels labels a batch
// in little memory: the merge keeps one list position per tree, where a
// row of every label voted would take 80 MB per sample.
TEST(ForestQualifyingLabels, TensOfMillionsOfVotedLabelsLabelABatchInLittleMemory) {
  constexpr std::size_t kLabels = 20000000;
  RandomForestClassifier f = forest_of(kLabels, {});
  {
    TreeBuilder b;
    f.trees.push_back(b.finish(b.leaf(std::vector<bool>(kLabels, true)), 1, 2, std::nullopt, kLabels));
  }
  f.trees.push_back(two_way({0, 1, 2}));
  f.trees.push_back(two_way({}));
  // Labels 0 to 2 at 2/3, every other label at 1/3.
  const std::vector<std::vector<float>> batch(2, std::vector<float>{0.5f});
  const auto started = std::chrono::steady_clock::now();
  platform::Result<Qualifying> got = Qualifying{};
  expect_small_peak(16.0, [&] { got = qualifying(f, batch, 0.4f, 17); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Qualifying(batch.size(), std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A prediction list is kept as a sorted list of its true indices or as a
// bitmap, whichever is smaller. Either way a walk votes for exactly the
// true entries, in the same order, and a true entry at or beyond
// `n_labels` is the same fault.
TEST(ForestPredictionForms, EveryFormVotesAsItsList) {
  struct Case {
    const char* name;
    std::size_t length;
    std::function<bool(std::size_t)> on;
    std::uint64_t n_labels;
    std::optional<std::uint64_t> fault;  // the label index of the walk fault
  };
  const auto none = [](std::size_t) { return false; };
  const std::vector<Case> cases = {
      {"sparse", 200, [](std::size_t i) { return i == 3 || i == 150; }, 200, std::nullopt},
      {"dense", 200, [](std::size_t i) { return i % 7 != 0; }, 200, std::nullopt},
      {"empty list", 0, none, 200, std::nullopt},
      {"all false", 100, none, 200, std::nullopt},
      {"all true", 70, [](std::size_t) { return true; }, 70, std::nullopt},
      {"word edges", 65, [](std::size_t i) { return i == 31 || i == 32 || i == 63 || i == 64; }, 65, std::nullopt},
      // More labels voted than a row by label holds: merged vote lists.
      {"dense, compact rows", 5000, [](std::size_t i) { return i % 3 != 0; }, 5000, std::nullopt},
      {"sparse beyond n_labels", 500, [](std::size_t i) { return i == 2 || i == 400; }, 100, 400},
      {"dense beyond n_labels", 500, [](std::size_t) { return true; }, 100, 499},
      {"false beyond n_labels", 500, [](std::size_t i) { return i < 40; }, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> list(c.length);
    std::uint64_t bound = 0;
    for (std::size_t i = 0; i < c.length; ++i) {
      list[i] = c.on(i);
      if (list[i]) bound = i + 1;
    }
    // The list's tree, a tree voting for label 1 alone, and the list's again.
    const auto of_list = [&] {
      TreeBuilder b;
      return b.finish(b.leaf(list), 1, 2, std::nullopt, c.n_labels);
    };
    RandomForestClassifier f = forest_of(c.n_labels, {});
    f.trees.push_back(of_list());
    f.trees.push_back(stump(2, {1}));
    f.trees.push_back(of_list());
    EXPECT_EQ(f.trees[0].node(0).prediction, list);
    EXPECT_EQ(f.trees[0].label_bound(), bound);

    const std::vector<std::vector<float>> batch{{0.0f}, {1.0f}};
    auto proba = f.predict_proba(batch);
    auto labels = qualifying(f, batch, 0.5f, 4000);
    if (c.fault) {
      const std::string fault = fmt::format(
          "cannot label sample 0 of the batch: a tree node votes for label index {}, but the forest has only {} "
          "labels",
          *c.fault, c.n_labels);
      ASSERT_FALSE(proba.has_value());
      EXPECT_EQ(proba.error().message(), fault);
      ASSERT_FALSE(labels.has_value());
      EXPECT_EQ(labels.error().message(), fault);
      continue;
    }
    // Each label's sum, added tree by tree in f32.
    std::vector<float> expected(c.n_labels, 0.0f);
    for (std::size_t i = 0; i < c.n_labels; ++i) {
      const bool voted = i < list.size() && list[i];
      float sum = 0.0f;
      if (voted) sum = sum + 1.0f;
      if (i == 1) sum = sum + 1.0f;
      if (voted) sum = sum + 1.0f;
      expected[i] = sum / 3.0f;
    }
    ASSERT_TRUE(proba.has_value()) << proba.error().message();
    EXPECT_EQ((*proba)[0], expected);
    EXPECT_EQ((*proba)[1], expected);
    ASSERT_TRUE(labels.has_value()) << labels.error().message();
    EXPECT_EQ(*labels, qualifying_from_proba(*proba, 0.5f, 4000));
    std::vector<float> votes(c.n_labels, 0.0f);
    EXPECT_FALSE(qf::accumulate_votes(f.trees, std::vector<float>{0.0f}, votes, 1.0f).has_value());
    for (float& v : votes) v = v / 3.0f;
    EXPECT_EQ(votes, expected);
  }
}

// A gzip file of well under 1 MB can hold a prediction list of millions
// of true entries: it costs about a bit per entry, not 8 bytes or more.
TEST(ForestPredictionForms, MillionsOfTrueEntriesLoadInLittleMemory) {
  constexpr std::size_t kChunks = 80, kChunk = 100000, kTrue = kChunks * kChunk + 1;
  char name[] = "/tmp/forest_many_votes_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  gzFile gz = gzopen(name, "wb9");
  const auto put = [&](const std::string& s) { gzwrite(gz, s.data(), static_cast<unsigned>(s.size())); };
  put(R"({"trees": [{"root": {"prediction": [)");
  std::string chunk;
  for (std::size_t i = 0; i < kChunk; ++i) chunk += "true,";
  for (std::size_t i = 0; i < kChunks; ++i) put(chunk);
  put(fmt::format(R"(true]}}, "max_depth": 1, "min_samples_split": 2, "n_labels": {0}}}],
      "n_estimators": 1, "max_depth": 1, "min_samples_split": 2, "bootstrap": false, "n_labels": {0}}})",
                  kTrue));
  gzclose(gz);
  {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    EXPECT_LT(in.tellg(), 1 << 20);
  }
  platform::Result<RandomForestClassifier> f = RandomForestClassifier{};
  // 8 million entries as 64-bit indices, twice, would take 128 MB.
  expect_small_peak(16.0, [&] { f = RandomForestClassifier::load_from_file(name); });
  std::remove(name);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_EQ(f->trees.size(), 1u);
  EXPECT_EQ(f->trees[0].label_bound(), kTrue);
  EXPECT_EQ(f->trees[0].node(0).prediction, std::vector<bool>(kTrue, true));
}
