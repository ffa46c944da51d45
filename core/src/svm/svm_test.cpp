/*
 * Tests how an Svm is built from an SvmModel, how its width is matched to the input's embedding
 * width, and how it predicts, first as exact ±1 signs and then as raw decision values computed in
 * blocks under a byte budget. The helpers build, predict and decisions unwrap Results and record a
 * test failure instead of aborting, so later assertions see empty vectors. Models and rows come
 * from the qmg_test support helpers and depend only on their seeds, so a model can be rebuilt for
 * comparison. Two references check the results: reference_decision recomputes the decision
 * function in double precision, and unblocked_decisions recomputes it with plain tensor operations
 * so that blocked results can be compared bit for bit. Log output is checked through
 * ScopedCapture, which records the warnings emitted during each test.
 */
#include "core/src/svm/svm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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

// Every model and tensor in these tests lives on this device;
// EmptySupportVectorsIgnoreLabelsAndAlphas checks that a built Svm reports it.
const Device kCpu = Device::cpu();
// Every width-mismatch warning ends with this sentence followed by a period, which is why the
// expected messages format it as "{}.".
constexpr std::string_view kNote =
    "Results are meaningful only if both come from the same Matryoshka family (e.g. voyage-4-large at 2048 "
    "reduced to its 1024-dim prefix)";

// A model with n_sv support vectors of width d, values from `seed`.
SvmModel random_model(std::size_t n_sv, std::size_t d, KernelType kernel, unsigned seed, float gamma = 0.1f) {
  // Gamma defaults to 0.1 unless a caller overrides it; the last argument is the same for every
  // model built here.
  return qmg_test::random_svm_model(n_sv, d, kernel, seed, gamma, 0.5f);
}

using qmg_test::random_rows;

// Tests that expect construction to fail call Svm::from_model directly instead, because this
// helper reports any error as a test failure.
Svm build(SvmModel m) {
  auto svm = Svm::from_model(std::move(m), kCpu);
  EXPECT_TRUE(svm.has_value()) << svm.error().message();
  return *std::move(svm);
}

// The Result of from_vec is dereferenced without a check, so callers pass exactly as many values
// as the shape's element product.
Tensor tensor(std::vector<float> v, Shape s) { return *Tensor::from_vec(std::move(v), std::move(s), kCpu); }

// On failure this returns an empty vector, so a caller's size assertion fails in place of a
// dereference; a successful result must be rank 1, one sign per input row.
std::vector<float> predict(const Svm& svm, const Tensor& x) {
  auto out = svm.predict(x);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  EXPECT_EQ(out->rank(), 1u);
  return *out->to_vec_f32();
}

// The decision function in double precision, straight from its definition.
double reference_decision(const SvmModel& m, const float* row, std::size_t d) {
  // The sum is kept in double so the float32 model can be checked against a more precise value;
  // only rows close to zero can disagree in sign.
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
      // For example, gamma 0.1 and a squared distance of 2 give exp(-0.2), about 0.819.
      k = std::exp(-static_cast<double>(m.gamma) * dist);
    }
    sum += k * static_cast<double>(m.alphas[j]) * m.support_labels[j];
  }
  return sum + m.bias;
}

// --- building the model ----------------------------------------------------

TEST(SvmFromModel, EmptySupportVectorsIgnoreLabelsAndAlphas) {
  // The three labels are ignored once there are no support vectors: no label tensor is built and
  // the alphas end up empty. With no feature_mean either, the model has no width at all.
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
  // The width is the total number of support-vector values divided by the number of labels: 12
  // values and 3 labels give [3, 4]. Only as many alphas as labels are kept.
  m.support_vectors = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
  m.support_labels = {1, -1, 1};
  m.alphas = {0.5f, 0.25f, 1.0f, 9.0f};  // the extra coefficient is not used
  m.feature_mean = std::vector<float>{0, 0, 0, 0};
  Svm svm = build(m);
  ASSERT_TRUE(svm.support_vectors());
  EXPECT_EQ(svm.support_vectors()->shape(), (Shape{3, 4}));
  EXPECT_THAT(*svm.alphas().to_vec_f32(), ElementsAre(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(svm.feature_mean()->shape(), (Shape{4}));

  // With two labels the same 12 values are split 12 / 2 = 6 wide. The rows of support_vectors are
  // concatenated flat, whatever their own lengths. model_width follows the support vectors (6)
  // even though feature_mean still holds 4.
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

// The width cannot be derived from zero labels, so the model is refused rather than divided by
// zero. Extra alphas are accepted (see above), but fewer alphas than labels are refused.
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
  // When the widths match, screening_dim is the data width and the support vectors keep their full
  // shape.
  auto r = build(width_model(768, KernelType::Linear, EmbeddingModel::Gtr, false)).reconcile_to_data_dim(768);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 768u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 768}));
  // A model with neither support vectors nor a mean has no width, so every data width, zero
  // included, is accepted unchanged and nothing is logged.
  for (std::uint64_t dim : {0u, 5u, 2048u}) {
    auto u = build(SvmModel{}).reconcile_to_data_dim(dim);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->screening_dim, dim);
  }
  EXPECT_TRUE(capture.events().empty());
}

TEST(SvmReconcile, WiderLinearModelIsTruncated) {
  ScopedCapture capture;
  // A 2048-wide linear model against 1024-wide data keeps its first 1024 columns in both the
  // support vectors and feature_mean; the labels stay one per support vector.
  auto r = build(width_model(2048, KernelType::Linear, EmbeddingModel::Voyage4Large, true)).reconcile_to_data_dim(1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->screening_dim, 1024u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 1024}));
  // The truncated vectors form a packed [3, 1024] tensor rather than a strided view of the wider
  // one.
  EXPECT_TRUE(r->svm.support_vectors()->is_contiguous());
  EXPECT_EQ(r->svm.feature_mean()->shape(), (Shape{1024}));
  EXPECT_EQ(r->svm.support_labels()->shape(), (Shape{3}));
  // The kept columns are the first ones, not re-normalised.
  SvmModel m = width_model(2048, KernelType::Linear, EmbeddingModel::Voyage4Large, true);
  auto kept = *r->svm.support_vectors()->to_vec_f32();
  // Row 1 of the flat truncated output starts at offset 1024, and it must equal the first 1024
  // values of original row 1.
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 1024, m.support_vectors[0].begin()));
  EXPECT_TRUE(std::equal(kept.begin() + 1024, kept.begin() + 2048, m.support_vectors[1].begin()));
  // Exactly one event is logged: a Warn under the svm module's target, with the truncation
  // message.
  EXPECT_THAT(capture.events(),
              ElementsAre(CapturedEvent{Level::Warn, "quorvane_marrowgate_core::svm",
                                        fmt::format("input embeddings are 1024-dim but the SVM expects 2048; "
                                                    "truncating the model to its 1024-dim prefix. {}.",
                                                    kNote)}));
}

TEST(SvmReconcile, WiderRbfModelWarnsThenFails) {
  ScopedCapture capture;
  // The warning is logged before truncation is attempted, so an RBF model logs once and then fails
  // with the same message truncate_to_dim gives. The error is not wrapped (it has no cause).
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
  // With no embedding space there is no list of valid widths to consult, so a zero data width
  // reaches truncation: the warning is logged, and then truncation refuses 0.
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
  // A narrower model is left unchanged and screening_dim becomes the model's width, so the caller
  // must shorten each input. RBF is allowed here because nothing is truncated.
  auto r = build(width_model(1024, KernelType::Rbf, EmbeddingModel::Voyage4Large, false)).reconcile_to_data_dim(2048);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 1024u);
  EXPECT_EQ(r->svm.support_vectors()->shape(), (Shape{3, 1024}));
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(fmt::format("input embeddings are 2048-dim but the SVM expects 1024; reduce each embedding "
                                      "to the model's 1024-dim Matryoshka prefix. {}.",
                                      kNote)));
  // The capture is cleared so the second case's warning is checked on its own.
  capture.clear();
  // The same warning text appears when the model names no embedding space.
  auto plain = build(width_model(512, KernelType::Linear, std::nullopt, false)).reconcile_to_data_dim(768);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->screening_dim, 512u);
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(fmt::format("input embeddings are 768-dim but the SVM expects 512; reduce each embedding "
                                      "to the model's 512-dim Matryoshka prefix. {}.",
                                      kNote)));
}

// When the model names an embedding space, a data width that the space does not produce is refused
// before anything is logged. A fixed-width space refuses any width other than the model's own.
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
  // All four refusals return errors without logging any warning.
  EXPECT_TRUE(capture.events().empty());
}

// Without support vectors, the width comes from feature_mean. An empty mean gives width 0, so data
// of width 8 takes the narrower-model branch: screening_dim 0 and one warning.
TEST(SvmReconcile, WidthFromFeatureMeanAlone) {
  ScopedCapture capture;
  SvmModel m;
  m.feature_mean = std::vector<float>{};
  auto r = build(m).reconcile_to_data_dim(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screening_dim, 0u);
  EXPECT_EQ(capture.messages(Level::Warn).size(), 1u);

  // A mean of width 4 against data of width 2 is truncated to its first two values; support
  // vectors are not needed for this.
  m.feature_mean = std::vector<float>{1, 2, 3, 4};
  auto t = build(m).reconcile_to_data_dim(2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->screening_dim, 2u);
  EXPECT_THAT(*t->svm.feature_mean()->to_vec_f32(), ElementsAre(1, 2));
}

TEST(SvmTruncate, ChecksInOrder) {
  SvmModel none;
  // The order of checks is kernel, then untrained, then width. The default kernel passes the
  // kernel check, so an empty model reports that it is untrained, while the same empty model with
  // RBF reports the kernel error first.
  auto untrained = build(none).truncate_to_dim(4);
  ASSERT_FALSE(untrained);
  EXPECT_EQ(untrained.error().message(), "cannot truncate an untrained Svm with no support vectors or feature_mean");
  none.kernel_type = KernelType::Rbf;
  EXPECT_EQ(build(none).truncate_to_dim(4).error().message(),
            "truncate_to_dim is only supported for the linear kernel; retrain at the target dimension to use RBF at "
            "a smaller dim");
  auto model = width_model(8, KernelType::Linear, std::nullopt, false);
  // Asking for more dimensions than the model has is refused; asking for exactly its width
  // succeeds and leaves the shape as it was.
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
  // A model with no support vectors returns the bias's sign for every row. Its sign rule is
  // decision >= 0 gives +1, so -0.0 gives +1, and NaN gives -1 because every comparison with NaN
  // is false.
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
  // The decision is x0 - 1 for each row: (1, 5) gives 0, (0.5, 0) gives -0.5, (2, -1) gives 1 and
  // (0.999, 0) gives -0.001.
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
  // The coefficient alpha * label is -2, so the decision on a centred row is -2 * (x0 + x1).
  m.alphas = {2};
  m.bias = 0.0f;
  m.feature_mean = std::vector<float>{1, 1};
  // Centred rows (0, 0) -> 0 -> +1; (2, 2) -> -8 -> -1; (-1, -1) -> 8 -> +1.
  EXPECT_THAT(predict(build(m), tensor({1, 1, 3, 3, 0, 0}, {3, 2})), ElementsAre(1.0f, -1.0f, 1.0f));
}

// The linear path multiplies the input by the transposed [4, 3] support vectors, which are [3, 4].
// A width-4 input fails inside matmul, and its error is passed on unwrapped.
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
  // Seeds 1 to 6 give 33 to 98 support vectors, widths 12 to 47 and gamma 0.05 to 0.3, for each
  // kernel.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (KernelType kernel : {KernelType::Linear, KernelType::Rbf}) {
      const std::size_t n_sv = 20 + seed * 13, d = 5 + seed * 7, n = 200;
      SvmModel m = random_model(n_sv, d, kernel, seed, 0.05f * static_cast<float>(seed));
      auto rows = random_rows(n, d, seed + 100);
      expect_matches_reference(m, rows, n, d, predict(build(m), tensor(rows, {n, d})));
    }
  }
}

// The RBF path handles rows in chunks of kRbfChunkRows. These cases sit either side of 1000 rows
// and 1000 support vectors, and 2001 rows make a last chunk of a single row.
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
    // Predicting the last row alone must give the same float as it got inside its chunk.
    auto single = predict(svm, tensor(std::vector<float>(rows.begin() + last * d, rows.end()), {1, d}));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], out[last]);
  }
}

// On the RBF path all leading dimensions are flattened into rows, so [12, 1, 6] and [3, 4, 6] give
// the same 12 signs as [12, 6].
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

// RBF differences are taken as [n, 1, d] minus [1, n_sv, d], so a width of 3 against 4 fails in
// broadcast_sub.
TEST(SvmPredict, RbfWidthMismatchFails) {
  Svm svm = build(random_model(5, 4, KernelType::Rbf, 2));
  auto bad = svm.predict(tensor(std::vector<float>(6, 0.5f), {2, 3}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [2, 1, 3] and [1, 5, 4] do not broadcast");
}

// Zero rows give an empty result whether the model has few support vectors, more than one chunk's
// worth, a linear kernel or no support vectors at all.
TEST(SvmPredict, EmptyInput) {
  auto empty = tensor({}, {0, 4});
  EXPECT_TRUE(predict(build(random_model(5, 4, KernelType::Rbf, 2)), empty).empty());
  EXPECT_TRUE(predict(build(random_model(1001, 4, KernelType::Rbf, 2)), empty).empty());
  EXPECT_TRUE(predict(build(random_model(5, 4, KernelType::Linear, 2)), empty).empty());
  EXPECT_TRUE(predict(build(SvmModel{}), empty).empty());
}

// --- blocked prediction ------------------------------------------------------

TEST(SvmKernelBlocks, PlanWithinTheBudget) {
  // The plan sizes each block from rows * support vectors * per_pair * 4 bytes.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t rows, n_sv, per_pair, max_rows, budget;
    KernelBlocks want;
  };
  // Worked cases: 125000 vectors take 500000 bytes per row, and 64 MiB / 500000 is 134, rounded
  // down to a multiple of 4, so 132. At 768 per pair a row is 153600 bytes, so 436 rows fit. A
  // budget of 319 holds 9 rows of 32 bytes, rounded to 8, while 96 bytes give 3 rows unrounded.
  // Below one row the support vectors are cut instead: 31 / 4 is 7, rounded to 4, while 12 gives 3
  // unrounded. Rows are capped by max_rows and by the input's rows, and never fall below one row
  // and one vector.
  const Case cases[] = {
      // Small models: the whole batch (linear) or chunks of 1000 rows (RBF).
      {5000, 1000, 1, 5000, 64 * kMiB, {5000, 1000}},
      {5000, 1000, 1, 1000, 64 * kMiB, {1000, 1000}},
      {999, 1001, 1, 1000, 64 * kMiB, {999, 1001}},
      // Many support vectors: fewer rows, a multiple of 4 (134 fit).
      {5000, 125000, 1, 1000, 64 * kMiB, {132, 125000}},
      // A difference tensor of width 768 per pair.
      {1000, 50, 768, 1000, 64 * kMiB, {436, 50}},
      // Budget boundaries: 10 x 8 pairs of 4 bytes are 320 bytes.
      {10, 8, 1, 1000, 320, {10, 8}},
      {10, 8, 1, 1000, 319, {8, 8}},
      {10, 8, 1, 1000, 8 * 4 * 3, {3, 8}},
      // One row against every support vector, and no more.
      {10, 8, 1, 1000, 32, {1, 8}},
      {10, 8, 1, 1000, 63, {1, 8}},
      // Less than one row: single rows, the support vectors cut.
      {10, 8, 1, 1000, 31, {1, 4}},
      {10, 8, 1, 1000, 12, {1, 3}},
      {10, 8, 1, 1000, 4, {1, 1}},
      {10, 8, 2, 1000, 7, {1, 1}},
      {10, 8, 1, 1000, 0, {1, 1}},
      // 17 million one-value support vectors do not fit 64 MiB for one row.
      {5000, 17'000'000, 1, 1000, 64 * kMiB, {1, 16 * kMiB / 4 * 4}},
      // No rows: one (empty) block.
      {0, 8, 1, 1000, 64 * kMiB, {1, 8}},
      // A width that would overflow the byte count is one pair per block.
      {10, 8, SIZE_MAX / 2, 1000, 64 * kMiB, {1, 1}},
  };
  for (const Case& c : cases) {
    const KernelBlocks got = plan_kernel_blocks(c.rows, c.n_sv, c.per_pair, c.max_rows, c.budget);
    EXPECT_EQ(got, c.want) << c.rows << " x " << c.n_sv << " x " << c.per_pair << " in " << c.budget << ": got "
                           << got.rows << " x " << got.support_vectors;
    // The bound is checked only where one pair fits the budget and the byte product cannot
    // overflow; otherwise the minimum block of one pair is allowed to exceed the budget.
    if (c.budget >= 4 * c.per_pair && c.per_pair < SIZE_MAX / 8) {
      EXPECT_LE(got.rows * got.support_vectors * c.per_pair * 4, c.budget);
    }
  }
}

// The decision values as the model computed them before kernels were
// blocked: the whole kernel matrix of a linear model in one product, an RBF
// kernel in chunks of 1000 rows against every support vector.
std::vector<float> unblocked_decisions(const Svm& svm, const Tensor& input) {
  // The rows are centred exactly as the model does it, with the mean reshaped to [1, d] so that it
  // broadcasts over every row.
  Tensor x = input;
  if (svm.feature_mean()) x = *input.broadcast_sub(*svm.feature_mean()->reshape({1, svm.feature_mean()->elem_count()}));
  const Tensor& s = *svm.support_vectors();
  // The coefficients alpha * label form a [1, n_sv] row, so broadcast_mul scales each kernel
  // column before each row is summed.
  const Tensor c = *svm.alphas().mul(*svm.support_labels())->reshape({1, s.shape()[0]});
  const auto sums_of = [&](const Tensor& k) { return *k.broadcast_mul(c)->sum(1); };
  std::vector<Tensor> parts;
  if (svm.kernel_type() == KernelType::Linear) {
    parts.push_back(sums_of(*x.matmul(*s.t())));
  } else {
    const std::size_t n = x.shape()[0];
    // This follows the RBF chunking: a final chunk shorter than kRbfChunkRows takes whatever rows
    // remain.
    for (std::size_t start = 0; start < n; start += kRbfChunkRows) {
      const Tensor chunk = *x.narrow(0, start, std::min(kRbfChunkRows, n - start));
      // squared_distance needs equal widths; a width of 1 on either side falls back to an explicit
      // broadcast difference tensor.
      Tensor dist = chunk.shape()[1] == s.shape()[1]
                        ? *chunk.squared_distance(s)
                        : *chunk.unsqueeze(1)->broadcast_sub(*s.unsqueeze(0))->sqr()->sum(2);
      // affine(-gamma, 0) followed by exp turns squared distances into RBF kernel values.
      parts.push_back(sums_of(*dist.affine(-svm.gamma(), 0.0f)->exp()));
    }
  }
  const Tensor sums = *Tensor::cat(parts, 0);
  return *sums.add(*Tensor::full(svm.bias(), {sums.elem_count()}, kCpu))->to_vec_f32();
}

std::vector<float> decisions(const Svm& svm, const Tensor& x, std::size_t budget) {
  // The budget is passed through to the blocking plan. The result holds one value per input row,
  // counted as elements over the last dimension, so rank-3 inputs flatten.
  auto out = svm.decision_values(x, budget);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  EXPECT_EQ(out->shape(), (Shape{x.elem_count() / x.shape().back()}));
  return *out->to_vec_f32();
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << ", row " << i << ": " << got[i] << " vs " << want[i];
}

// Values that add the same terms in another order: close, and of the same
// sign unless the value lies within the tolerance of zero.
void expect_same_signs(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i]))) << what << ", row " << i;
    if (std::abs(want[i]) > 1e-3f) {
      ASSERT_EQ(got[i] >= 0, want[i] >= 0) << what << ", row " << i;
    }
  }
}

struct BlockedModel {
  KernelType kernel;
  bool with_mean;
  std::size_t n_sv, d, n;
};

// Gamma is fixed at 0.2, and the optional mean is one random row of width d.
SvmModel blocked_model(const BlockedModel& c, unsigned seed) {
  SvmModel m = random_model(c.n_sv, c.d, c.kernel, seed, 0.2f);
  if (c.with_mean) m.feature_mean = random_rows(1, c.d, seed + 1);
  return m;
}

// blocked_sums on its own, with the product kernel: every block shape gives
// the same sums; a set without support vectors sums to 0 for every row and
// a plan of empty blocks is taken as blocks of one.
TEST(SvmBlockedSums, BlocksAndEmptySets) {
  // With the identity support vectors and coefficients (2, 3), each sum is 2 * x0 + 3 * x1: rows
  // (1, 2), (3, 4) and (5, 6) give 8, 18 and 28 for every block shape, including a zero plan taken
  // as blocks of one.
  const Tensor x = tensor({1, 2, 3, 4, 5, 6}, Shape{3, 2});
  const BlockKernel product = [](const Tensor& xb, const Tensor& sb) -> platform::Result<Tensor> {
    auto st = sb.t();
    if (!st) return st;
    return xb.matmul(*st);
  };
  const Tensor s = tensor({1, 0, 0, 1}, Shape{2, 2});
  const Tensor c = tensor({2, 3}, Shape{1, 2});
  for (const KernelBlocks blocks : {KernelBlocks{3, 2}, KernelBlocks{1, 1}, KernelBlocks{2, 1}, KernelBlocks{0, 0}}) {
    auto sums = blocked_sums(x, s, c, blocks, product);
    ASSERT_TRUE(sums.has_value()) << sums.error().message();
    EXPECT_THAT(*sums->to_vec_f32(), ElementsAre(8, 18, 28)) << blocks.rows << "x" << blocks.support_vectors;
  }
  const Tensor no_sv = *Tensor::zeros(Shape{0, 2}, kCpu);
  const Tensor no_c = *Tensor::zeros(Shape{1, 0}, kCpu);
  // An empty support-vector set sums to 0 for each of the 3 rows; with no rows either, the result
  // is empty.
  for (const KernelBlocks blocks : {KernelBlocks{3, 0}, KernelBlocks{1, 1}}) {
    auto sums = blocked_sums(x, no_sv, no_c, blocks, product);
    ASSERT_TRUE(sums.has_value()) << sums.error().message();
    EXPECT_THAT(*sums->to_vec_f32(), ElementsAre(0, 0, 0));
  }
  auto none = blocked_sums(*Tensor::zeros(Shape{0, 2}, kCpu), no_sv, no_c, KernelBlocks{4, 0}, product);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->elem_count(), 0u);
}

TEST(SvmBlockedPrediction, RowBlocksKeepTheValues) {
  const BlockedModel cases[] = {
      {KernelType::Linear, false, 37, 13, 203}, {KernelType::Linear, true, 37, 13, 203},
      {KernelType::Rbf, false, 37, 13, 203},    {KernelType::Rbf, true, 37, 13, 203},
      {KernelType::Rbf, true, 5, 3, 1203},      {KernelType::Linear, true, 64, 40, 1203},
  };
  unsigned seed = 40;
  for (const BlockedModel& c : cases) {
    const std::string what = fmt::format("{} {}mean {} x {} x {}", c.kernel == KernelType::Rbf ? "rbf" : "linear",
                                         c.with_mean ? "" : "no ", c.n, c.n_sv, c.d);
    Svm svm = build(blocked_model(c, ++seed));
    const Tensor x = tensor(random_rows(c.n, c.d, ++seed), {c.n, c.d});
    const auto want = unblocked_decisions(svm, x);
    // The bytes of one row's kernel values at one float per pair, so the budgets below count rows
    // directly.
    const std::size_t row_bytes = c.n_sv * sizeof(float);
    // Whole input (one block for the linear kernel), one byte short of it,
    // 4 rows, 1 row, and a budget of more than one row but fewer than 4.
    for (std::size_t budget : {SIZE_MAX, kBlockBudgetBytes, c.n * row_bytes}) {
      expect_same_bits(decisions(svm, x, budget), want, fmt::format("{}, budget {}", what, budget));
    }
    // These budgets split only the rows, never the support vectors. The RBF path is also capped at
    // 1000 rows per block, so 1203 rows are always split there.
    for (std::size_t budget : {c.n * row_bytes - 1, 4 * row_bytes, row_bytes, 3 * row_bytes + 5}) {
      const std::string at = fmt::format("{}, budget {}", what, budget);
      // The RBF sums add each row's terms as before. The matrix product
      // of a linear kernel is OpenBLAS's, whose order of additions
      // depends on the shape of the product: its last bits may move.
      if (c.kernel == KernelType::Rbf)
        expect_same_bits(decisions(svm, x, budget), want, at);
      else
        expect_same_signs(decisions(svm, x, budget), want, at);
    }
    // The signs of the default budget are those of the values.
    const auto signs = predict(svm, x);
    // The default budget is used here, and each sign must match the unblocked value's sign with
    // its >= 0 rule.
    ASSERT_EQ(signs.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(signs[i], want[i] >= 0 ? 1.0f : -1.0f) << what << ", row " << i;
  }
}

TEST(SvmBlockedPrediction, SupportVectorBlocksKeepTheSigns) {
  const BlockedModel cases[] = {
      {KernelType::Linear, false, 37, 13, 61}, {KernelType::Linear, true, 37, 13, 61},
      {KernelType::Rbf, false, 37, 13, 61},    {KernelType::Rbf, true, 37, 13, 61},
      {KernelType::Rbf, true, 1, 5, 9},        {KernelType::Linear, false, 1, 5, 9},
  };
  unsigned seed = 70;
  for (const BlockedModel& c : cases) {
    const std::string what = fmt::format("{} {}mean {} x {} x {}", c.kernel == KernelType::Rbf ? "rbf" : "linear",
                                         c.with_mean ? "" : "no ", c.n, c.n_sv, c.d);
    const SvmModel m = blocked_model(c, ++seed);
    Svm svm = build(m);
    const auto rows = random_rows(c.n, c.d, ++seed);
    const Tensor x = tensor(rows, {c.n, c.d});
    const auto want = unblocked_decisions(svm, x);
    // The double-precision reference of the centred rows.
    SvmModel reference = m;
    reference.feature_mean.reset();
    std::vector<float> centred = rows;
    // reference_decision ignores feature_mean, so the mean is subtracted here instead, with i % d
    // picking each value's column.
    for (std::size_t i = 0; m.feature_mean && i < centred.size(); ++i) centred[i] -= (*m.feature_mean)[i % c.d];
    // One byte short of one row (4 fewer support vectors), 4 support
    // vectors, 3, one (blocks of one row and one support vector), none.
    for (std::size_t budget : {c.n_sv * sizeof(float) - 1, std::size_t{16}, std::size_t{12}, std::size_t{4},
                               std::size_t{0}}) {
      const auto got = decisions(svm, x, budget);
      expect_same_signs(got, want, fmt::format("{}, budget {}", what, budget));
      expect_matches_reference(reference, centred, c.n, c.d, *svm.predict(x, budget)->to_vec_f32());
    }
  }
}

TEST(SvmBlockedPrediction, BroadcastWidthsAndRankThreeInputInBlocks) {
  // A width of 1 on either side broadcasts through a difference tensor.
  for (auto [x_width, sv_width] : {std::pair<std::size_t, std::size_t>{1, 6}, {6, 1}}) {
    const std::size_t n = 50, n_sv = 20;
    Svm svm = build(random_model(n_sv, sv_width, KernelType::Rbf, 3, 0.3f));
    const Tensor x = tensor(random_rows(n, x_width, 4), {n, x_width});
    const auto want = unblocked_decisions(svm, x);
    // The difference tensor for a pair is as wide as the wider side, so that width sets the bytes
    // per pair.
    const std::size_t pair_bytes = std::max(x_width, sv_width) * sizeof(float);
    // Whole-row budgets (all rows, 8 rows, 1 row) keep the bits; the budgets of 4 vectors and 1
    // vector then split the support vectors, so only signs are compared.
    for (std::size_t budget : {SIZE_MAX, n_sv * pair_bytes * 8, n_sv * pair_bytes})
      expect_same_bits(decisions(svm, x, budget), want, fmt::format("{} against {}", x_width, sv_width));
    for (std::size_t budget : {pair_bytes * 4, pair_bytes})
      expect_same_signs(decisions(svm, x, budget), want, fmt::format("{} against {}", x_width, sv_width));
  }
  // [n, 1, d] and [a, c, d] are n and a * c rows in blocks too.
  const std::size_t n = 12, d = 6;
  Svm svm = build(random_model(9, d, KernelType::Rbf, 3, 0.3f));
  const auto rows = random_rows(n, d, 4);
  const auto flat = decisions(svm, tensor(rows, {n, d}), SIZE_MAX);
  for (const Shape& shape : {Shape{n, 1, d}, Shape{3, 4, d}}) {
    // 9 support vectors times 4 bytes times 4 rows is the budget for blocks of 4 rows; a budget of
    // 4 bytes gives one row and one support vector per block.
    expect_same_bits(decisions(svm, tensor(rows, shape), 9 * 4 * 4), flat, "blocks of 4 rows");
    expect_same_signs(decisions(svm, tensor(rows, shape), 4), flat, "blocks of one row and one support vector");
  }
}

TEST(SvmBlockedPrediction, ErrorsReadAsWithoutBlocks) {
  for (std::size_t budget : {SIZE_MAX, std::size_t{4}}) {
    Svm linear = build(random_model(4, 3, KernelType::Linear, 1));
    auto wrong_width = linear.predict(tensor(std::vector<float>(8, 0.0f), {2, 4}), budget);
    ASSERT_FALSE(wrong_width);
    EXPECT_EQ(wrong_width.error().message(), "matmul: inner dimensions differ in [2, 4] x [3, 4]");
    auto rank3 = linear.predict(tensor(std::vector<float>(6, 0.0f), {2, 1, 3}), budget);
    ASSERT_FALSE(rank3);
    EXPECT_EQ(rank3.error().message(), "matmul: expected operands of equal rank 2 or more, got [2, 1, 3] and [3, 4]");

    Svm rbf = build(random_model(5, 4, KernelType::Rbf, 2));
    auto bad = rbf.predict(tensor(std::vector<float>(6, 0.5f), {2, 3}), budget);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [2, 1, 3] and [1, 5, 4] do not broadcast");
    // 1500 rows fail with the shape of a 1000-row first chunk at both budgets, so blocking leaves
    // the error text as it reads without blocks.
    auto long_bad = rbf.predict(tensor(std::vector<float>(3 * 1500, 0.5f), {1500, 3}), budget);
    ASSERT_FALSE(long_bad);
    EXPECT_EQ(long_bad.error().message(), "broadcast_sub: shapes [1000, 1, 3] and [1, 5, 4] do not broadcast");

    // No rows: an empty answer, blocks or not.
    auto empty = tensor({}, {0, 4});
    EXPECT_TRUE(predict(rbf, empty).empty());
    // An empty input gives shape [0] rather than an error, whatever the budget.
    EXPECT_EQ(rbf.predict(empty, budget)->shape(), (Shape{0}));
    EXPECT_EQ(build(random_model(1001, 4, KernelType::Rbf, 2)).predict(empty, budget)->shape(), (Shape{0}));
    EXPECT_EQ(build(random_model(5, 4, KernelType::Linear, 2)).predict(empty, budget)->shape(), (Shape{0}));
  }
}

TEST(SvmBlockedPrediction, ManySupportVectorsInBlocksOfRows) {
  // 4000 one-value support vectors against 600 rows: 9.6 MB of kernel
  // values in one piece; within 1 MiB, blocks of 64 rows.
  const std::size_t n_sv = 4000, n = 600;
  for (KernelType kernel : {KernelType::Linear, KernelType::Rbf}) {
    const SvmModel m = random_model(n_sv, 1, kernel, 5, 0.5f);
    Svm svm = build(m);
    const auto rows = random_rows(n, 1, 6);
    const Tensor x = tensor(rows, {n, 1});
    // One row's kernel values take 4000 * 4 = 16000 bytes, and 1 MiB / 16000 is 65, rounded down
    // to 64 rows. max_rows is the RBF chunk size or the whole input, and both lead to the same
    // plan.
    EXPECT_EQ(plan_kernel_blocks(n, n_sv, 1, kernel == KernelType::Rbf ? kRbfChunkRows : n, 1 << 20),
              (KernelBlocks{64, n_sv}));
    // Every block covers all 4000 support vectors, so each row's sum is added in the same order
    // and the bits match the unblocked values exactly.
    expect_same_bits(decisions(svm, x, 1 << 20), unblocked_decisions(svm, x),
                     kernel == KernelType::Rbf ? "rbf" : "linear");
  }
}

}  // namespace
}  // namespace quorvane_marrowgate_core::svm
