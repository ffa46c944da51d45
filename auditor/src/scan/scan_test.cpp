/*
 * Tests label mapping and the batch scan using small hand-built models. The SVM's verdict depends
 * only on a row's first value, and the forests are single-leaf trees whose vote shares fix each
 * fine label's probability. The cases cover the threshold boundary, NaN, fine-label range errors
 * and which records are kept. They also check the four DEBUG progress lines and where they stop on
 * failure, each width-gate branch, prefix reduction, huge label counts and mixed batch widths.
 */
#include "auditor/src/scan/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/log/log.hpp"

namespace quorvane_marrowgate::scan {
namespace {

using L = CollapsedPiiLabel;
using platform::log::Level;
using platform::log::ScopedCapture;
using quorvane_marrowgate_core::forest::DecisionTree;
using quorvane_marrowgate_core::forest::ForestTier;
using quorvane_marrowgate_core::forest::RandomForestClassifier;
using quorvane_marrowgate_core::forest::TreeBuilder;
using quorvane_marrowgate_core::svm::Svm;
using quorvane_marrowgate_core::svm::SvmModel;

// The four DEBUG messages of a successful scan, in the order they are logged.
std::vector<std::string> progress(std::size_t n) {
  return {"Loading " + std::to_string(n) + " embeddings into the screening model.", "Finished screening model batch.",
          "Labeling PII.", "Finished labeling PII."};
}

// A linear screening model of width `d` that flags a row exactly when its
// first value is at least 0.5.
Svm screening(std::size_t d) {
  // With the linear kernel, one support vector (1, 0, ...), alpha 1 and bias -0.5 give x0 - 0.5,
  // so x0 = 0.5 is flagged and 0.49 is not.
  SvmModel m;
  std::vector<float> sv(d, 0.0f);
  sv[0] = 1.0f;
  m.support_vectors = {sv};
  m.support_labels = {1.0f};
  m.alphas = {1.0f};
  m.bias = -0.5f;
  m.kernel_type = quorvane_marrowgate_core::svm::KernelType::Linear;
  auto svm = Svm::from_model(std::move(m), platform::tensor::Device::cpu());
  EXPECT_TRUE(svm.has_value());
  return std::move(*svm);
}

std::vector<bool> votes(std::size_t n, std::initializer_list<std::size_t> on) {
  std::vector<bool> p(n, false);
  for (auto i : on) p[i] = true;
  return p;
}

// A single-leaf tree that votes for the listed labels on every input.
DecisionTree stump(std::size_t n, std::initializer_list<std::size_t> on) {
  TreeBuilder b;
  return b.finish(b.leaf(votes(n, on)), 1, 2, std::nullopt, n);
}

// A forest whose probabilities are the same for every record: 5 trees,
// `twice` voted by two of them (0.4), `always` by all five (1.0).
RandomForestClassifier fixed_forest(std::size_t n_labels, std::initializer_list<std::size_t> always,
                                    std::initializer_list<std::size_t> twice = {}) {
  RandomForestClassifier f;
  f.n_labels = n_labels;
  for (int t = 0; t < 5; ++t) {
    std::vector<bool> v(n_labels, false);
    for (auto i : always) v[i] = true;
    // Only trees 0 and 1 add the `twice` labels: 2 votes of 5, exactly the 0.4 threshold.
    if (t < 2) {
      for (auto i : twice) v[i] = true;
    }
    TreeBuilder b;
    f.trees.push_back(b.finish(b.leaf(v), 1, 2, std::nullopt, n_labels));
  }
  return f;
}

InputEmbedding record(std::string id, std::vector<float> v) { return InputEmbedding{std::move(id), std::move(v)}; }

TEST(LabelsFromProbabilitiesTest, ThresholdOrderAndRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float below = std::nextafter(0.4f, 0.0f);
  // below is the largest float under 0.4f, so it must fall short of the threshold.
  ASSERT_EQ(below, 0.39999997615814208984375f);
  struct Case {
    std::vector<float> p;
    std::vector<L> labels;
  };
  std::vector<float> sixteen(16, 1.0f);
  // The table implies the fine-to-collapsed mapping: positions 0 and 4 give NumericIdentifier, 5
  // Email and 6 Name. Sixteen ones yield all sixteen labels in ascending order with repeats, and a
  // 17th entry below the threshold is harmless.
  const std::vector<Case> cases = {
      {{}, {L::Unspecified}},
      {{0.4f}, {L::NumericIdentifier}},
      {{below}, {L::Unspecified}},
      {{nan}, {L::Unspecified}},
      {{0.1f, 0.2f, 0.3f}, {L::Unspecified}},
      {{1, 0, 0, 0, 1}, {L::NumericIdentifier, L::NumericIdentifier}},
      {{0.9f, 0, 0, 0, 0, 0, 0.9f}, {L::NumericIdentifier, L::Name}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.1f}, {L::Unspecified}},
      {sixteen,
       {L::NumericIdentifier, L::Address, L::CreditCardNumber, L::DateOfBirth, L::NumericIdentifier, L::Email, L::Name,
        L::NumericIdentifier, L::Password, L::SocialSecurityNumber, L::Name, L::NumericIdentifier, L::PhoneNumber,
        L::Name, L::Address, L::Unspecified}},
  };
  for (const Case& c : cases) {
    auto got = labels_from_probabilities(c.p);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.labels);
  }
  std::vector<float> seventeen(17, 0.0f);
  seventeen[16] = 0.5f;
  // Position 16 at 0.5 qualifies but has no fine label, so mapping fails.
  auto bad = labels_from_probabilities(seventeen);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "No discriminant in enum `PiiLabel` matches the value `16`");
}

TEST(ScanEmbeddingsTest, EmptyBatchLogsNothing) {
  ScopedCapture capture;
  auto got = scan_embeddings_for_pii(screening(2), fixed_forest(16, {1}), {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // Not even the "Loading" line is logged for an empty batch.
  EXPECT_TRUE(capture.events().empty());
}

TEST(ScanEmbeddingsTest, KeepsOnlyFlaggedRecordsWithTheirVectors) {
  ScopedCapture capture;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Under screening(2), a (1.0) and c (0.5, on the boundary) are flagged; b (0.0), d (NaN) and e
  // (0.49) are not.
  std::vector<InputEmbedding> batch = {record("a", {1.0f, 0.25f}), record("b", {0.0f, 1.0f}),
                                       record("c", {0.5f, -3.0f}), record("d", {nan, 0.0f}),
                                       record("e", {0.49f, 0.0f})};
  // Label 1 has every vote and label 5 has two of five (0.4), so each kept record gets Address
  // then Email.
  auto got = scan_embeddings_for_pii(screening(2), fixed_forest(16, {1}, {5}), std::move(batch));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<LabelledEmbedding> expected = {
      {"a", {L::Address, L::Email}, std::vector<float>{1.0f, 0.25f}},
      {"c", {L::Address, L::Email}, std::vector<float>{0.5f, -3.0f}},
  };
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(capture.messages(Level::Debug), progress(5));
  for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate::scan");
}

TEST(ScanEmbeddingsTest, NothingFlaggedStillRunsTheGate) {
  {
    ScopedCapture capture;
    // Nothing is flagged, yet all four lines are logged because labelling still runs on zero
    // records.
    auto got = scan_embeddings_for_pii(screening(2), fixed_forest(16, {1}), {record("a", {0.0f, 0.0f})});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(capture.messages(Level::Debug), progress(1));
  }
  RandomForestClassifier wide = fixed_forest(16, {1});
  // A forest wanting 8 features fails the width-2 batch even though no record was flagged.
  wide.n_features = 8;
  auto got = scan_embeddings_for_pii(screening(2), wide, {record("a", {0.0f, 0.0f})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Contact Quorvane Labs to request a compatible model.");
}

TEST(ScanEmbeddingsTest, LabellingWidthGate) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> n_features;
    std::vector<std::uint64_t> tiers;
    std::optional<std::string> embedding_model;
    std::optional<std::string> cause;  // nullopt: the gate passes
  };
  // Every case scans width 4. n_features 2 passes by cutting the vector and 8 fails; tiers 2, 4, 8
  // pass since 2 ≤ 4, while tiers 8, 16 fail since 8 > 4.
  const std::vector<Case> cases = {
      {"untiered, no n_features", std::nullopt, {}, std::nullopt, std::nullopt},
      {"untiered, same width", 4, {}, std::nullopt, std::nullopt},
      {"untiered, narrower", 2, {}, std::nullopt, std::nullopt},
      {"untiered, wider", 8, {}, std::nullopt,
       "input embeddings are 4-dim but the forest was trained on 8-dim. Unlike a linear SVM, a random forest cannot "
       "be truncated; its tree nodes reference specific feature indices that may sit anywhere in [0, 8). Either "
       "provide 8-dimensional embeddings, or train a forest at 4 dimensions."},
      {"tiered, fits", std::nullopt, {2, 4, 8}, std::nullopt, std::nullopt},
      {"tiered, too narrow", std::nullopt, {8, 16}, std::nullopt,
       "input embeddings are 4-dim but the smallest dimension this forest supports is 8. Provide embeddings with at "
       "least 8 dimensions."},
  };
  for (const Case& c : cases) {
    // Label 12 carries every vote, so a passing case yields exactly PhoneNumber.
    RandomForestClassifier f = fixed_forest(16, {12});
    f.n_features = c.n_features;
    for (std::uint64_t dim : c.tiers) f.tiers.push_back(ForestTier{dim, std::nullopt, {stump(16, {12})}});
    ScopedCapture capture;
    auto got = scan_embeddings_for_pii(screening(4), f, {record("a", {1.0f, 0.0f, 0.0f, 0.0f})});
    if (!c.cause) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0].labels, std::vector<L>{L::PhoneNumber}) << c.name;
      EXPECT_EQ(capture.messages(Level::Debug), progress(1)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "Contact Quorvane Labs to request a compatible model.");
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ(got.error().cause()->message(), *c.cause) << c.name;
      // A gate failure falls after screening and before labelling, so only the first two progress
      // lines appear.
      EXPECT_EQ(capture.messages(Level::Debug),
                (std::vector<std::string>{progress(1)[0], progress(1)[1]}));
    }
  }
}

TEST(ScanEmbeddingsTest, ForeignWidthRefusalIsTheCause) {
  RandomForestClassifier f = fixed_forest(16, {12});
  // Setting the embedding model lets reject_foreign_width refuse width 4, although the tier check
  // alone would pass with tier 2.
  f.embedding_model = quorvane_marrowgate_core::EmbeddingModel::Voyage4Large;
  f.tiers.push_back(ForestTier{2, std::nullopt, {stump(16, {12})}});
  auto got = scan_embeddings_for_pii(screening(4), f, {record("a", {1.0f, 0.0f, 0.0f, 0.0f})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Contact Quorvane Labs to request a compatible model.");
  ASSERT_NE(got.error().cause(), nullptr);
  // Only the presence of the width in the cause is checked, not its wording.
  EXPECT_NE(got.error().cause()->message().find("4"), std::string::npos);
}

TEST(ScanEmbeddingsTest, NarrowerUntieredForestLabelsReducedVectorsOnly) {
  // Feature 1 of the re-normalised 2-value prefix of (1, 1, 0, 0) is about
  // 0.707 (left leaf, Name via fine label 6); of the full vector it is 1.0
  // (right leaf, Email via fine label 5).
  TreeBuilder b;
  auto left = b.leaf(votes(16, {6}));
  auto right = b.leaf(votes(16, {5}));
  RandomForestClassifier f;
  f.n_labels = 16;
  f.n_features = 2;
  // The split on feature 1 at 0.8 sends the prefix (about 0.707) left and the full vector (1.0)
  // right, so the label shows which vector the forest saw.
  f.trees.push_back(b.finish(b.split(1, 0.8f, left, right), 1, 2, std::nullopt, 16));
  auto got = scan_embeddings_for_pii(screening(4), f, {record("a", {1.0f, 1.0f, 0.0f, 0.0f})});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].labels, std::vector<L>{L::Name});
  // The finding still carries the full four-value vector, not the prefix.
  EXPECT_EQ((*got)[0].embedding, (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}));
}

TEST(ScanEmbeddingsTest, FineLabelBeyondTheTableFailsTheBatch) {
  auto got = scan_embeddings_for_pii(screening(2), fixed_forest(17, {16}), {record("a", {1.0f, 0.0f})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "No discriminant in enum `PiiLabel` matches the value `16`");
  // The same 17-label forest passes when label 16 gets no votes, since only positions at the
  // threshold are mapped.
  auto ignored = scan_embeddings_for_pii(screening(2), fixed_forest(17, {3}, {}), {record("a", {1.0f, 0.0f})});
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ((*ignored)[0].labels, std::vector<L>{L::DateOfBirth});
}

// A label count far beyond the trees' votes costs nothing: labelling reads
// only the labels that reach the threshold, here among a billion.
TEST(ScanEmbeddingsTest, HugeLabelCountLabelsABatch) {
  constexpr std::uint64_t kBillion = 1000000000;
  // Five trees vote for fine label 3 (1.0), `far_votes` of them also for 20.
  const auto forest = [&](int far_votes) {
    RandomForestClassifier f;
    f.n_labels = kBillion;
    for (int t = 0; t < 5; ++t) {
      TreeBuilder b;
      // The leaves list only 4 or 21 entries, while n_labels is a billion.
      f.trees.push_back(b.finish(b.leaf(t < far_votes ? votes(21, {3, 20}) : votes(4, {3})), 1, 2, std::nullopt,
                                 kBillion));
    }
    return f;
  };
  std::vector<InputEmbedding> batch;
  // Odd i has x0 = 1.0 and is flagged, even i has 0.0, so 2500 of the 5000 records become
  // findings.
  for (int i = 0; i < 5000; ++i) batch.push_back(record(std::to_string(i), {i % 2 ? 1.0f : 0.0f, 0.0f}));
  // With one far vote, label 20 has 0.2, below the threshold, so only label 3 (DateOfBirth)
  // remains.
  auto got = scan_embeddings_for_pii(screening(2), forest(1), batch);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2500u);
  for (const LabelledEmbedding& finding : *got) EXPECT_EQ(finding.labels, std::vector<L>{L::DateOfBirth});
  // Label 20 at 0.4 is beyond the sixteen fine labels: the batch fails.
  auto beyond = scan_embeddings_for_pii(screening(2), forest(2), batch);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "No discriminant in enum `PiiLabel` matches the value `20`");
}

TEST(ScanEmbeddingsTest, MixedWidthsFailTheBatch) {
  // The odd record sits at index 1; a one-value, a three-value and an empty vector each fail
  // against the first record's width of 2.
  for (std::vector<float> odd : {std::vector<float>{1.0f}, std::vector<float>{1.0f, 0.0f, 0.0f}, std::vector<float>{}}) {
    auto got = scan_embeddings_for_pii(screening(2), fixed_forest(16, {1}),
                                       {record("a", {1.0f, 0.0f}), record("b", odd), record("c", {1.0f, 0.0f})});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "embedding 1 of the batch (id b) has " + std::to_string(odd.size()) +
                  " values, but the batch is 2-dim like its first record");
  }
}

TEST(ScanEmbeddingsTest, ScreeningWidthMismatchIsTheModelsError) {
  // A 3-wide SVM on 2-wide rows fails in the screening step, before the gate. That error is
  // returned as is, with no cause attached.
  auto got = scan_embeddings_for_pii(screening(3), fixed_forest(16, {1}), {record("a", {1.0f, 0.0f})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().cause(), nullptr);
}

}  // namespace
}  // namespace quorvane_marrowgate::scan
