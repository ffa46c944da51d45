/*
 * Tests of Tensor on the CPU device covering creation, views that share storage, the exact text of
 * error messages, broadcasting, sums, matrix products and mask casts. The helpers make, host and
 * iota turn a failed Result into an EXPECT failure plus an empty or partial value, so a broken
 * operation makes the next matcher fail instead of stopping the run. Each test builds its inputs
 * from literal values, so expected outputs can be checked by hand.
 */
#include "platform/tensor/tensor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <omp.h>
#include <limits>
#include <random>

namespace platform::tensor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One CPU handle shared by every test; its context is null, so copies are cheap.
const Device kCpu = Device::cpu();

// Builds an f32 tensor on the CPU and records a failure with the library's message when the
// element count does not match the shape.
Tensor make(std::vector<float> v, Shape s) {
  auto t = Tensor::from_vec(std::move(v), std::move(s), kCpu);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return *t;
}

// Returns an empty vector when either the operation or the read-back failed, so a following
// ElementsAre reports a mismatch rather than dereferencing an error.
std::vector<float> host(const Result<Tensor>& t) {
  EXPECT_TRUE(t.has_value()) << t.error().message();
  if (!t) return {};
  auto v = t->to_vec_f32();
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::vector<float>{};
}

// Consecutive values from start, e.g. iota(2, 10) is {10, 11}.
std::vector<float> iota(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Only meaningful where CUDA cannot be set up; there the fallback must be silent and must compare
// equal to Device::cpu().
TEST(Device, CreationYieldsTheCpuWithoutCudaBackEnd) {
  if (Device::new_cuda(0)) GTEST_SKIP() << "a CUDA device can be created here";
  EXPECT_TRUE(Device::cuda_if_available(0).is_cpu());
  EXPECT_EQ(Device::cuda_if_available(0).name(), "cpu");
  EXPECT_FALSE(Device::new_cuda(0).has_value());
  EXPECT_TRUE(Device::cpu().same_device(Device::cuda_if_available(0)));
}

TEST(Tensor, FromVecChecksTheElementCount) {
  auto bad = Tensor::from_vec({1, 2, 3}, {2, 2}, kCpu);
  ASSERT_FALSE(bad);
  // Messages are compared verbatim, so changing their wording in the library breaks these tests.
  EXPECT_EQ(bad.error().message(), "from_vec: shape [2, 2] holds 4 elements but 3 values were given");
  auto t = make({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(t.shape(), (Shape{2, 3}));
  EXPECT_EQ(t.dtype(), DType::F32);
  EXPECT_THAT(*t.to_vec_f32(), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(Tensor, FullAndEmpty) {
  EXPECT_THAT(host(Tensor::full(2.5f, {3}, kCpu)), ElementsAre(2.5f, 2.5f, 2.5f));
  // A zero-sized dimension yields a valid tensor with no elements, not an error.
  auto empty = Tensor::zeros({0}, kCpu);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->elem_count(), 0u);
  EXPECT_TRUE(host(empty).empty());
}

TEST(Tensor, ReshapeIsAViewOfContiguousData) {
  auto t = make(iota(6), {2, 3});
  auto r = t.reshape({3, 2});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->shares_storage_with(t));
  EXPECT_EQ(r->shape(), (Shape{3, 2}));
  auto bad = t.reshape({4});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reshape: cannot reshape [2, 3] (6 elements) to [4] (4 elements)");
  // A transposed view is copied first.
  auto tr = t.t()->reshape({6});
  // The transpose of [[0,1,2],[3,4,5]] read row-major is 0,3,1,4,2,5, which shows reshape copied
  // the view in its own order.
  EXPECT_THAT(host(tr), ElementsAre(0, 3, 1, 4, 2, 5));
}

TEST(Tensor, NarrowAndContiguousCopy) {
  auto t = make(iota(12), {3, 4});
  // Columns 1..2 of each row leave gaps of two elements between rows, so the view is not
  // contiguous.
  auto cols = t.narrow(1, 1, 2);
  ASSERT_TRUE(cols);
  EXPECT_FALSE(cols->is_contiguous());
  EXPECT_THAT(host(cols), ElementsAre(1, 2, 5, 6, 9, 10));
  auto c = cols->contiguous();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_contiguous());
  EXPECT_FALSE(c->shares_storage_with(t));
  auto rows = t.narrow(0, 2, 1);
  EXPECT_THAT(host(rows), ElementsAre(8, 9, 10, 11));
  // Row 2 alone is a gap-free run starting at offset 8, so contiguous() returns the view itself
  // while copy() always allocates.
  EXPECT_TRUE(rows->contiguous()->shares_storage_with(t));
  EXPECT_FALSE(rows->copy()->shares_storage_with(t));
  auto bad = t.narrow(1, 3, 2);
  ASSERT_FALSE(bad);
  // Start 3 plus length 2 reaches 5, past the 4 columns.
  EXPECT_EQ(bad.error().message(), "narrow: 3 + 2 exceeds dimension 1 of shape [3, 4]");
  EXPECT_EQ(t.narrow(2, 0, 1).error().message(), "narrow: dimension 2 out of range for shape [3, 4]");
}

TEST(Tensor, SqueezeUnsqueezeTranspose) {
  auto t = make(iota(6), {2, 3});
  auto u = t.unsqueeze(1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->shape(), (Shape{2, 1, 3}));
  EXPECT_EQ(t.unsqueeze(2)->shape(), (Shape{2, 3, 1}));
  EXPECT_EQ(u->squeeze(1)->shape(), (Shape{2, 3}));
  EXPECT_EQ(t.squeeze(0).error().message(), "squeeze: dimension 0 of shape [2, 3] has size 2, not 1");
  EXPECT_EQ(t.unsqueeze(3).error().message(), "unsqueeze: position 3 out of range for shape [2, 3]");
  auto tr = t.transpose(0, 1);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->shape(), (Shape{3, 2}));
  EXPECT_THAT(host(tr), ElementsAre(0, 3, 1, 4, 2, 5));
  // t() needs rank 2 or more, so a rank-1 tensor fails.
  EXPECT_FALSE(make({1}, {1}).t());
}

TEST(Tensor, Cat) {
  auto a = make(iota(4), {2, 2});
  auto b = make(iota(2, 10), {1, 2});
  std::vector<Tensor> rows = {a, b};
  auto r = Tensor::cat(rows, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shape(), (Shape{3, 2}));
  EXPECT_THAT(host(r), ElementsAre(0, 1, 2, 3, 10, 11));
  std::vector<Tensor> cols = {a, *b.reshape({2, 1})};
  // Joining [2,2] with [2,1] along dimension 1 appends one value to each row: 0,1,10 then 2,3,11.
  EXPECT_THAT(host(Tensor::cat(cols, 1)), ElementsAre(0, 1, 10, 2, 3, 11));
  std::vector<Tensor> bad = {a, make(iota(3), {1, 3})};
  EXPECT_EQ(Tensor::cat(bad, 0).error().message(), "cat: shapes [2, 2] and [1, 3] differ outside dimension 0");
  EXPECT_EQ(Tensor::cat({}, 0).error().message(), "cat: no tensors given");
}

TEST(Tensor, BroadcastArithmetic) {
  auto x = make(iota(6), {2, 3});
  auto row = make({1, 2, 3}, {1, 3});
  auto col = make({10, 20}, {2, 1});
  EXPECT_THAT(host(x.broadcast_sub(row)), ElementsAre(-1, -1, -1, 2, 2, 2));
  EXPECT_THAT(host(x.broadcast_mul(row)), ElementsAre(0, 2, 6, 3, 8, 15));
  EXPECT_THAT(host(x.broadcast_add(col)), ElementsAre(10, 11, 12, 23, 24, 25));
  EXPECT_THAT(host(x.broadcast_sub(make({1}, {1}))), ElementsAre(-1, 0, 1, 2, 3, 4));
  // [2, 1, 3] against [1, 2, 3] gives [2, 2, 3].
  auto d = x.unsqueeze(1)->broadcast_sub(*x.unsqueeze(0));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->shape(), (Shape{2, 2, 3}));
  EXPECT_THAT(host(d), ElementsAre(0, 0, 0, -3, -3, -3, 3, 3, 3, 0, 0, 0));
  auto bad = x.broadcast_sub(make({1, 2}, {2}));
  ASSERT_FALSE(bad);
  // Aligned at the last dimension, 3 and 2 differ and neither is 1, so the shapes do not
  // broadcast.
  EXPECT_EQ(bad.error().message(), "broadcast_sub: shapes [2, 3] and [2] do not broadcast");
}

TEST(Tensor, ElementWise) {
  auto a = make({1, -2, 3}, {3});
  auto b = make({4, 5, 6}, {3});
  EXPECT_THAT(host(a.mul(b)), ElementsAre(4, -10, 18));
  EXPECT_THAT(host(a.add(b)), ElementsAre(5, 3, 9));
  EXPECT_THAT(host(a.sqr()), ElementsAre(1, 4, 9));
  // Traced: 1*2-1 = 1, -2*2-1 = -5, 3*2-1 = 5.
  EXPECT_THAT(host(a.affine(2.0f, -1.0f)), ElementsAre(1, -5, 5));
  EXPECT_THAT(host(make({0, 1}, {2}).exp()), ElementsAre(1.0f, std::exp(1.0f)));
  EXPECT_EQ(a.add(make({1, 2}, {2})).error().message(), "add: shapes [3] and [2] differ");
}

TEST(Tensor, SumOverAxis) {
  auto t = make(iota(24), {2, 3, 4});
  auto s0 = t.sum(0);
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->shape(), (Shape{3, 4}));
  // Entry (j, k) of sum(0) is (4j+k) + (12+4j+k); for j=k=0 that gives 12.
  EXPECT_THAT(host(s0), ElementsAre(12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34));
  EXPECT_THAT(host(t.sum(1)), ElementsAre(12, 15, 18, 21, 48, 51, 54, 57));
  EXPECT_THAT(host(t.sum(2)), ElementsAre(6, 22, 38, 54, 70, 86));
  EXPECT_EQ(t.sum_keepdim(2)->shape(), (Shape{2, 3, 1}));
  // A non-contiguous view sums its own elements.
  EXPECT_THAT(host(t.narrow(2, 1, 2)->sum(2)), ElementsAre(3, 11, 19, 27, 35, 43));
  EXPECT_EQ(t.sum(3).error().message(), "sum: dimension 3 out of range for shape [2, 3, 4]");
}

TEST(Tensor, LargeElementWiseMatchesSequential) {
  // Big enough to take the parallel loops, with a transposed operand.
  const std::size_t n = 300, m = 257;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> a(n * m), b(m * n);
  for (auto& v : a) v = u(rng);
  for (auto& v : b) v = u(rng);
  auto ta = make(a, {n, m});
  auto tb = make(b, {m, n});
  // The transposed operand is strided; its element (i, j) is b[j*n + i], and one multiply per
  // element allows exact equality.
  auto out = host(ta.broadcast_mul(*tb.t()));
  ASSERT_EQ(out.size(), n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) ASSERT_EQ(out[i * m + j], a[i * m + j] * b[j * n + i]);
  auto sums = host(ta.sum(1));
  for (std::size_t i = 0; i < n; ++i) {
    double want = 0;
    for (std::size_t j = 0; j < m; ++j) want += a[i * m + j];
    // Sums are compared against a double reference with a tolerance because the parallel loop adds
    // in a different order.
    ASSERT_NEAR(sums[i], want, 1e-4);
  }
}

TEST(Tensor, Matmul) {
  auto a = make(iota(6), {2, 3});
  auto b = make(iota(12), {3, 4});
  auto c = a.matmul(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shape(), (Shape{2, 4}));
  // c[0,0] = 0*0 + 1*4 + 2*8 = 20.
  EXPECT_THAT(host(c), ElementsAre(20, 23, 26, 29, 56, 68, 80, 92));
  // A transposed view goes to the kernel without a copy, and gives x . s^T.
  auto s = make(iota(12), {4, 3});
  // Row 0 of a times row 0 of s is 0*0 + 1*1 + 2*2 = 5.
  EXPECT_THAT(host(a.matmul(*s.t())), ElementsAre(5, 14, 23, 32, 14, 50, 86, 122));
  // A narrowed (strided) operand.
  auto wide = make(iota(8), {2, 4});
  // The second narrowed row is (4,5,6); against row 0 of s it gives 0+5+12 = 17.
  EXPECT_THAT(host(wide.narrow(1, 0, 3)->matmul(*s.t())), ElementsAre(5, 14, 23, 32, 17, 62, 107, 152));
  // Batched.
  auto ab = make(iota(12), {2, 2, 3});
  auto bb = make(iota(12), {2, 3, 2});
  // First batch: [0,1,2] times column [0,2,4] gives 10.
  EXPECT_THAT(host(ab.matmul(bb)), ElementsAre(10, 13, 28, 40, 172, 193, 244, 274));
  EXPECT_EQ(a.matmul(a).error().message(), "matmul: inner dimensions differ in [2, 3] x [2, 3]");
  EXPECT_EQ(a.unsqueeze(1)->matmul(b).error().message(),
            "matmul: expected operands of equal rank 2 or more, got [2, 1, 3] and [3, 4]");
  // Empty inner dimension: zeros.
  auto z = Tensor::zeros({2, 0}, kCpu)->matmul(*Tensor::zeros({0, 3}, kCpu));
  // With k = 0 there is nothing to add, so the output must be written as zeros rather than left as
  // allocated.
  EXPECT_THAT(host(z), ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST(Tensor, MatmulUnderDynamicTeamsFinishesAndRestoresTheSetting) {
  // Large enough for the BLAS to use its threads.
  const std::size_t m = 300, k = 256, n = 200;
  auto a = make(std::vector<float>(m * k, 0.5f), {m, k});
  auto b = make(std::vector<float>(n * k, 2.0f), {n, k});
  // The dynamic setting is switched on before the product and must read 1 afterwards; it is reset
  // to 0 so later tests see the default.
  omp_set_dynamic(1);
  auto c = a.matmul(*b.t());
  EXPECT_EQ(omp_get_dynamic(), 1);
  omp_set_dynamic(0);
  auto v = host(c);
  ASSERT_EQ(v.size(), m * n);
  // Each entry is 256 products of 0.5 and 2.0, exactly 256.
  for (float x : v) ASSERT_EQ(x, 256.0f);
}

TEST(Tensor, SquaredDistanceEqualsTheBroadcastSequence) {
  // Odd sizes exercise the tile edges.
  for (auto [n, m, d] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 1, 1}, {7, 5, 3}, {70, 69, 33},
                         {130, 9, 100}, {4, 4, 0}}) {
    // A seed derived from the sizes gives each case different but reproducible data.
    std::mt19937 rng(static_cast<unsigned>(n * 31 + m * 7 + d));
    std::uniform_real_distribution<float> u(-2, 2);
    std::vector<float> x(n * d), s(m * d);
    for (auto& v : x) v = u(rng);
    for (auto& v : s) v = u(rng);
    auto tx = make(x, {n, d});
    auto ts = make(s, {m, d});
    auto fused = tx.squared_distance(ts);
    ASSERT_TRUE(fused) << fused.error().message();
    EXPECT_EQ(fused->shape(), (Shape{n, m}));
    auto seq = tx.unsqueeze(1)->broadcast_sub(*ts.unsqueeze(0))->sqr()->sum(2);
    ASSERT_TRUE(seq);
    auto a = host(fused), b = host(seq);
    ASSERT_EQ(a.size(), b.size());
    // Relative tolerance 1e-5 * (1 + b) absorbs the differing addition order; the d = 0 case
    // expects all zeros.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f * (1.0f + b[i])) << i;
  }
  auto bad = make(iota(6), {2, 3}).squared_distance(make(iota(4), {2, 2}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "squared_distance: expected two rank-2 tensors of equal width, got [2, 3] and [2, 2]");
}

TEST(Tensor, CompareAndCast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto t = make({-1.0f, 0.0f, -0.0f, 2.0f, nan}, {5});
  auto mask = t.ge(0.0f);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->dtype(), DType::U8);
  // Under IEEE comparison -0.0 >= 0 holds, and NaN fails Ge.
  EXPECT_THAT(*mask->to_vec_u8(), ElementsAre(0, 1, 1, 1, 0));
  EXPECT_THAT(*t.cmp(CmpOp::Ne, 0.0f)->to_vec_u8(), ElementsAre(1, 0, 0, 1, 1));
  EXPECT_THAT(host(mask->to_dtype(DType::F32)), ElementsAre(0, 1, 1, 1, 0));
  // to_vec_f32 refuses a u8 tensor instead of converting it.
  EXPECT_FALSE(mask->to_vec_f32());
  EXPECT_EQ(mask->sqr().error().message(), "sqr: expected an f32 tensor, got u8");
  // The expectation requires truncation toward zero, clamping to 255, and NaN or negatives mapping
  // to 0.
  EXPECT_THAT(*make({-3, 2.7f, 300, nan}, {4}).to_dtype(DType::U8)->to_vec_u8(), ElementsAre(0, 2, 255, 0));
}

}  // namespace
}  // namespace platform::tensor
