#include "core/src/svm/svm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/log/log.hpp"
#include "tests/support/svm_samples.hpp"

namespace quorvane_marrowgate_core::svm {
namespace {

using platform::log::CapturedEvent;
using platform::log::Level;
using platform::log::ScopedCapture;
using platform::tensor::Device;
using platform::tensor::Shape;
using platform::tensor::Tensor;
using ::testing::ElementsAre;
using ::testing::Each;

const Device kCpu = Device::cpu();
constexpr std::string_view kNote =
    "Results are meaningful only if both come from the same Matryoshka family (e.g. voyage-4-large at 2048 "
    "reduced to its 1024-dim prefix)";

// A model with n_sv support vectors of width d, values from `seed`.
SvmModel random_model(std::size_t n_sv, std::size_t d, KernelType kernel, unsigned seed, float gamma = 0.1f) {
  return qmg_test::random_svm_model(n_sv, d, kernel, seed, gamma, 0.5f);
}

using qmg_test::random_rows;

Svm build(SvmModel m) {
  auto svm = Svm::from_model(std::move(m), kCpu);
  EXPECT_TRUE(svm.has_value()) << svm.error().message();
  return *std::move(svm);
}

Tensor tensor(std::vector<float> v, Shape s) { return *Tensor::from_vec(std::move(v), std::move(s), kCpu); }

std::vector<float> predict(const Svm& svm, const Tensor& x) {
  auto out = svm.predict(x);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  EXPECT_EQ(out->rank(), 1u);
  return *out->to_vec_f32();
}

// The decision function in double precision, straight from its definition.
double reference_decision(const SvmModel& m, const float* row, std::size_t d) {
  double sum = 0;
  for (std::size_t j = 0; j < m.support_vectors.size(); ++j) {
    const auto& s = m.support_vectors[j];
    double k = 0;
    if (m.kernel_type == KernelType::Linear) {
      for (std::size_t i = 0; i < d; ++i) k += static_cast<double>(row[i]) * s[i];
    } else {
      double dist = 0;
      for (std::size_t i = 0; i < d; ++i) {
        const double t = static_cast<double>(row[i]) - s[i];
        dist += t * t;
      }
      k = std::exp(-static_cast<double>(m.gamma) * dist);
    }
    sum += k * static_cast<double>(m.alphas[j]) * m.support_labels[j];
  }
  return sum + m.bias;
}

// --- building the model ----------------------------------------------------

TEST(SvmFromModel, EmptySupportVectorsIgnoreLabelsAndAlphas) {
  SvmModel m;
  m.bias = 0.5f;
  m.support_labels = {1, 2, 3};
  m.alphas = {};
  Svm svm = build(m);
  EXPECT_FALSE(svm.support_vectors());
  EXPECT_FALSE(svm.support_labels());
  EXPECT_EQ(svm.alphas().elem_count(), 0u);
  EXPECT_FALSE(svm.model_width());
  EXPECT_TRUE(svm.device().is_cpu());
}

TEST(SvmFromModel, SupportVectorWidthByIntegerDivision) {
  SvmModel m;
  m.support_vectors = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
  m.support_labels = {1, -1, 1};
  m.alphas = {0.5f, 0.25f, 1.0f, 9.0f};  // the extra coefficient is not used
  m.feature_mean = std::vector<float>{0, 0, 0, 0};
  Svm svm = build(m);
  ASSERT_TRUE(svm.support_vectors());
  EXPECT_EQ(svm.support_vectors()->shape(), (Shape{3, 4}));
  EXPECT_THAT(*svm.alphas().to_vec_f32(), ElementsAre(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(svm.feature_mean()->shape(), (Shape{4}));

  m.support_labels = {1, -1};
  svm = build(m);
  EXPECT_EQ(svm.support_vectors()->shape(), (Shape{2, 6}));
  EXPECT_THAT(*svm.support_vectors()->to_vec_f32(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_EQ(svm.model_width(), 6u);

  // Values past n_sv * d are not used: 11 values, 2 labels -> [2, 5].
  m.support_vectors = {{0, 1, 2}, {3, 4, 5, 6, 7}, {8, 9, 10}};
  svm = build(m);
  EXPECT_EQ(svm.support_vectors()->shape(), (Shape{2, 5}));
  EXPECT_THAT(*svm.support_vectors()->to_vec_f32(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(SvmFromModel, RefusesWeightsThatCannotBeScreenedWith) {
  SvmModel m;
  m.support_vectors = {{1, 2}};
  auto no_labels = Svm::from_model(m, kCpu);
  ASSERT_FALSE(no_labels);
  EXPECT_EQ(no_labels.error().message(),
            "invalid SVM weights: `support_vectors` has 1 entries but `support_labels` is empty, so the "
            "support-vector width cannot be derived");
  m.support_labels = {1, 1};
  m.alphas = {1};
  auto few_alphas = Svm::from_model(m, kCpu);
  ASSERT_FALSE(few_alphas);
  EXPECT_EQ(few_alphas.error().message(),
            "invalid SVM weights: `alphas` holds 1 values but `support_labels` holds 2; every support vector needs "
            "a coefficient");
}

// --- width reconciliation ----------------------------------------------------

SvmModel width_model(std::size_t w, KernelType kernel, std::optional<EmbeddingModel> space, bool with_mean) {
  SvmModel m = random_model(3, w, kernel, 5);
  m.embedding_model = space;
  if (with_mean) m.feature_mean = std::vector<float>(w, 0.25f);
  return m;
}

TEST(SvmReconcile, EqualWidthsOrNoWidthChangeNothing) {
  ScopedCapture capture;
  auto r = build(width_model(768, KernelType::Linear, EmbeddingModel::Gtr, false)).reconcile_to_data_dim(768);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 768u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 768}));
  for (std::uint64_t dim : {0u, 5u, 2048u}) {
    auto u = build(SvmModel{}).reconcile_to_data_dim(dim);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->screening_dim, dim);
  }
  EXPECT_TRUE(capture.events().empty());
}

TEST(SvmReconcile, WiderLinearModelIsTruncated) {
  ScopedCapture capture;
  auto r = build(width_model(2048, KernelType::Linear, EmbeddingModel::Voyage4Large, true)).reconcile_to_data_dim(1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->screening_dim, 1024u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 1024}));
  EXPECT_TRUE(r->svm.support_vectors()->is_contiguous());
  EXPECT_EQ(r->svm.feature_mean()->shape(), (Shape{1024}));
  EXPECT_EQ(r->svm.support_labels()->shape(), (Shape{3}));
  // The kept columns are the first ones, not re-normalised.
  SvmModel m = width_model(2048, KernelType::Linear, EmbeddingModel::Voyage4Large, true);
  auto kept = *r->svm.support_vectors()->to_vec_f32();
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 1024, m.support_vectors[0].begin()));
  EXPECT_TRUE(std::equal(kept.begin() + 1024, kept.begin() + 2048, m.support_vectors[1].begin()));
  EXPECT_THAT(capture.events(),
              ElementsAre(CapturedEvent{Level::Warn, "quorvane_marrowgate_core::svm",
                                        fmt::format("input embeddings are 1024-dim but the SVM expects 2048; "
                                                    "truncating the model to its 1024-dim prefix. {}.",
                                                    kNote)}));
}

TEST(SvmReconcile, WiderRbfModelWarnsThenFails) {
  ScopedCapture capture;
  auto r = build(width_model(2048, KernelType::Rbf, EmbeddingModel::Voyage4Large, false)).reconcile_to_data_dim(1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "truncate_to_dim is only supported for the linear kernel; retrain at the target dimension to use RBF at "
            "a smaller dim");
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(capture.messages(Level::Warn).size(), 1u);
}

TEST(SvmReconcile, WiderModelAndZeroDataWidth) {
  ScopedCapture capture;
  auto r = build(width_model(16, KernelType::Linear, std::nullopt, false)).reconcile_to_data_dim(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot truncate to 0 dimensions");
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(fmt::format(
                  "input embeddings are 0-dim but the SVM expects 16; truncating the model to its 0-dim prefix. {}.",
                  kNote)));
}

TEST(SvmReconcile, NarrowerModelAsksForPrefixReduction) {
  ScopedCapture capture;
  auto r = build(width_model(1024, KernelType::Rbf, EmbeddingModel::Voyage4Large, false)).reconcile_to_data_dim(2048);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 1024u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 1024}));
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(fmt::format("input embeddings are 2048-dim but the SVM expects 1024; reduce each embedding "
                                      "to the model's 1024-dim Matryoshka prefix. {}.",
                                      kNote)));
  capture.clear();
  auto plain = build(width_model(512, KernelType::Linear, std::nullopt, false)).reconcile_to_data_dim(768);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->screening_dim, 512u);
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(fmt::format("input embeddings are 768-dim but the SVM expects 512; reduce each embedding "
                                      "to the model's 512-dim Matryoshka prefix. {}.",
                                      kNote)));
}

TEST(SvmReconcile, SpaceChecks) {
  ScopedCapture capture;
  auto m = build(width_model(1024, KernelType::Linear, EmbeddingModel::Voyage4Large, false)).reconcile_to_data_dim(300);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "input embeddings are 300-dim, which is not an output dimension voyage-4-large produces ([256, 512, "
            "1024, 2048]); a 300-dim vector is not a valid prefix of a voyage-4-large embedding. Provide embeddings "
            "at one of [256, 512, 1024, 2048].");
  auto j = build(width_model(768, KernelType::Linear, EmbeddingModel::JinaV5NanoRetrieval, false))
               .reconcile_to_data_dim(100);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(),
            "input embeddings are 100-dim, which is not an output dimension jina-v5-nano-retrieval produces ([32, "
            "64, 128, 256, 512, 768]); a 100-dim vector is not a valid prefix of a jina-v5-nano-retrieval "
            "embedding. Provide embeddings at one of [32, 64, 128, 256, 512, 768].");
  auto f = build(width_model(384, KernelType::Linear, EmbeddingModel::Minilm, false)).reconcile_to_data_dim(768);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "input embeddings are 768-dim but this SVM was trained on fixed-width 384-dim minilm embeddings, which "
            "have no valid 768-dim form. Provide 384-dim minilm embeddings, or use a model trained for the input's "
            "embedding space.");
  // The listed width of the space is not consulted: a gtr model of width 10.
  auto g = build(width_model(10, KernelType::Linear, EmbeddingModel::Gtr, false)).reconcile_to_data_dim(768);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "input embeddings are 768-dim but this SVM was trained on fixed-width 10-dim gtr embeddings, which have "
            "no valid 768-dim form. Provide 10-dim gtr embeddings, or use a model trained for the input's embedding "
            "space.");
  EXPECT_TRUE(capture.events().empty());
}

TEST(SvmReconcile, WidthFromFeatureMeanAlone) {
  ScopedCapture capture;
  SvmModel m;
  m.feature_mean = std::vector<float>{};
  auto r = build(m).reconcile_to_data_dim(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 0u);
  EXPECT_EQ(capture.messages(Level::Warn).size(), 1u);

  m.feature_mean = std::vector<float>{1, 2, 3, 4};
  auto t = build(m).reconcile_to_data_dim(2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->screening_dim, 2u);
  EXPECT_THAT(*t->svm.feature_mean()->to_vec_f32(), ElementsAre(1, 2));
}

TEST(SvmTruncate, ChecksInOrder) {
  SvmModel none;
  auto untrained = build(none).truncate_to_dim(4);
  ASSERT_FALSE(untrained);
  EXPECT_EQ(untrained.error().message(), "cannot truncate an untrained Svm with no support vectors or feature_mean");
  none.kernel_type = KernelType::Rbf;
  EXPECT_EQ(build(none).truncate_to_dim(4).error().message(),
            "truncate_to_dim is only supported for the linear kernel; retrain at the target dimension to use RBF at "
            "a smaller dim");
  auto model = width_model(8, KernelType::Linear, std::nullopt, false);
  EXPECT_EQ(build(model).truncate_to_dim(9).error().message(), "cannot truncate to 9: model only has 8 dimensions");
  auto same = build(model).truncate_to_dim(8);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->support_vectors()->shape(), (Shape{3, 8}));
}

// --- prediction ------------------------------------------------------------

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(SvmPredict, WithoutSupportVectorsEveryRowIsTheBias) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto x = tensor({1, 2, 3, 4, 5, 6}, {3, 2});
  for (auto [bias, want] : {std::pair{0.0f, 1.0f}, {-0.0f, 1.0f}, {2.0f, 1.0f}, {-0.5f, -1.0f}, {nan, -1.0f}}) {
    SvmModel m;
    m.bias = bias;
    auto out = predict(build(m), x);
    ASSERT_EQ(out.size(), 3u);
    for (float v : out) EXPECT_EQ(bits(v), bits(want)) << bias;
  }
  // The mean is still subtracted first, and must broadcast.
  SvmModel m;
  m.bias = 1.0f;
  m.feature_mean = std::vector<float>{1, 2, 3};
  auto bad = build(m).predict(x);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [3, 2] and [1, 3] do not broadcast");
  m.feature_mean = std::vector<float>{1};
  EXPECT_EQ(predict(build(m), x).size(), 3u);
}

TEST(SvmPredict, OutputIsExactlyPlusOrMinusOne) {
  // One support vector, label 1, alpha 1: decision = x . s + b.
  SvmModel m;
  m.support_vectors = {{1, 0}};
  m.support_labels = {1};
  m.alphas = {1};
  m.bias = -1.0f;
  auto out = predict(build(m), tensor({1, 5, 0.5f, 0, 2, -1, 0.999f, 0}, {4, 2}));
  ASSERT_EQ(out.size(), 4u);
  // Decisions 0 (exactly), -0.5, 1, -0.001.
  EXPECT_EQ(bits(out[0]), 0x3F800000u);
  EXPECT_EQ(bits(out[1]), 0xBF800000u);
  EXPECT_EQ(bits(out[2]), 0x3F800000u);
  EXPECT_EQ(bits(out[3]), 0xBF800000u);
}

TEST(SvmPredict, FeatureMeanCentresTheRows) {
  SvmModel m;
  m.support_vectors = {{1, 1}};
  m.support_labels = {-1};
  m.alphas = {2};
  m.bias = 0.0f;
  m.feature_mean = std::vector<float>{1, 1};
  // Centred rows (0, 0) -> 0 -> +1; (2, 2) -> -8 -> -1; (-1, -1) -> 8 -> +1.
  EXPECT_THAT(predict(build(m), tensor({1, 1, 3, 3, 0, 0}, {3, 2})), ElementsAre(1.0f, -1.0f, 1.0f));
}

TEST(SvmPredict, LinearErrorsComeFromTheTensorLayer) {
  Svm svm = build(random_model(4, 3, KernelType::Linear, 1));
  auto wrong_width = svm.predict(tensor(std::vector<float>(8, 0.0f), {2, 4}));
  ASSERT_FALSE(wrong_width);
  EXPECT_EQ(wrong_width.error().message(), "matmul: inner dimensions differ in [2, 4] x [3, 4]");
  EXPECT_EQ(wrong_width.error().cause(), nullptr);
  // A rank-3 input is not reshaped on the linear path.
  auto rank3 = svm.predict(tensor(std::vector<float>(6, 0.0f), {2, 1, 3}));
  ASSERT_FALSE(rank3);
  EXPECT_EQ(rank3.error().message(), "matmul: expected operands of equal rank 2 or more, got [2, 1, 3] and [3, 4]");
}

// Every row's sign agrees with the double-precision decision function,
// except rows whose decision value lies within 1e-4 of zero.
void expect_matches_reference(const SvmModel& m, const std::vector<float>& rows, std::size_t n, std::size_t d,
                              const std::vector<float>& out) {
  ASSERT_EQ(out.size(), n);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(bits(out[i]) == 0x3F800000u || bits(out[i]) == 0xBF800000u);
    const double want = reference_decision(m, rows.data() + i * d, d);
    if (std::abs(want) < 1e-4) continue;
    ++checked;
    ASSERT_EQ(out[i], want >= 0 ? 1.0f : -1.0f) << "row " << i << " decision " << want;
  }
  EXPECT_GT(checked, n * 9 / 10);
}

TEST(SvmPredict, AgreesWithDoublePrecisionReference) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (KernelType kernel : {KernelType::Linear, KernelType::Rbf}) {
      const std::size_t n_sv = 20 + seed * 13, d = 5 + seed * 7, n = 200;
      SvmModel m = random_model(n_sv, d, kernel, seed, 0.05f * static_cast<float>(seed));
      auto rows = random_rows(n, d, seed + 100);
      expect_matches_reference(m, rows, n, d, predict(build(m), tensor(rows, {n, d})));
    }
  }
}

TEST(SvmPredict, RbfChunkBoundaries) {
  const std::size_t d = 4;
  struct Case {
    std::size_t n_sv, n;
  };
  for (Case c : {Case{1000, 1000}, Case{1000, 1001}, Case{1001, 999}, Case{1001, 1001}, Case{3, 2001}}) {
    SvmModel m = random_model(c.n_sv, d, KernelType::Rbf, static_cast<unsigned>(c.n + c.n_sv), 0.7f);
    auto rows = random_rows(c.n, d, static_cast<unsigned>(c.n));
    Svm svm = build(m);
    auto out = predict(svm, tensor(rows, {c.n, d}));
    expect_matches_reference(m, rows, c.n, d, out);
    // Each row's answer does not depend on which chunk it falls in.
    const std::size_t last = c.n - 1;
    auto single = predict(svm, tensor(std::vector<float>(rows.begin() + last * d, rows.end()), {1, d}));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], out[last]);
  }
}

TEST(SvmPredict, RbfAcceptsRankThreeInput) {
  const std::size_t n = 12, d = 6;
  SvmModel m = random_model(9, d, KernelType::Rbf, 3, 0.3f);
  Svm svm = build(m);
  auto rows = random_rows(n, d, 4);
  auto flat = predict(svm, tensor(rows, {n, d}));
  EXPECT_EQ(predict(svm, tensor(rows, {n, 1, d})), flat);
  EXPECT_EQ(predict(svm, tensor(rows, {3, 4, d})), flat);
  expect_matches_reference(m, rows, n, d, flat);
}

TEST(SvmPredict, RbfWidthMismatchFails) {
  Svm svm = build(random_model(5, 4, KernelType::Rbf, 2));
  auto bad = svm.predict(tensor(std::vector<float>(6, 0.5f), {2, 3}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [2, 1, 3] and [1, 5, 4] do not broadcast");
}

TEST(SvmPredict, EmptyInput) {
  auto empty = tensor({}, {0, 4});
  EXPECT_TRUE(predict(build(random_model(5, 4, KernelType::Rbf, 2)), empty).empty());
  EXPECT_TRUE(predict(build(random_model(1001, 4, KernelType::Rbf, 2)), empty).empty());
  EXPECT_TRUE(predict(build(random_model(5, 4, KernelType::Linear, 2)), empty).empty());
  EXPECT_TRUE(predict(build(SvmModel{}), empty).empty());
}

}  // namespace
}  // namespace quorvane_marrowgate_core::svm
