/*
 * Checks matryoshka_prefix against exact hand-worked results, its edge cases (signed zeros, NaN,
 * overflow, bad widths) and, bit for bit, a separate sequential loop. The exact cases pick inputs
 * whose sums and roots are exact in f32, so each expected value is a single rounded division. The
 * last test runs random vectors through both paths, so any change to the order or rounding of the
 * arithmetic shows up as a differing bit pattern.
 */
#include "core/src/util.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace quorvane_marrowgate_core::util {
namespace {

// The reference: one f32 product and one f32 sum per value, in index order,
// kept apart through volatile so that nothing can fuse or reorder them.
std::vector<float> reference_prefix(const std::vector<float>& values, std::size_t n) {
  // Each sum and each square is stored through a volatile float, so every step is rounded to f32
  // in index order, as the function under test does.
  volatile float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    volatile float sq = values[i] * values[i];
    s = s + sq;
  }
  std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  if (s == 0.0f) return out;
  // The volatile sum is read once as a float, so the float overload of std::sqrt runs: an f32
  // root, as in matryoshka_prefix.
  volatile float r = std::sqrt(static_cast<float>(s));
  for (float& v : out) v = v / r;
  return out;
}

TEST(MatryoshkaPrefixTest, PrefixOfThreeFourTwelve) {
  const std::vector<float> v = {3.0f, 4.0f, 12.0f};
  auto r = matryoshka_prefix(v, 2);
  ASSERT_TRUE(r.has_value());
  // The sum is 9 + 16 = 25 and the root is 5; 3/5 and 4/5 round to the same floats as the literals
  // 0.6f and 0.8f. The trailing 12 lies outside the prefix.
  EXPECT_EQ(*r, (std::vector<float>{0.6f, 0.8f}));
}

TEST(MatryoshkaPrefixTest, FullLengthNormalisesWholeVector) {
  const std::vector<float> v = {3.0f, 4.0f, 12.0f};
  auto r = matryoshka_prefix(v, 3);
  ASSERT_TRUE(r.has_value());
  // The sum is 9 + 16 + 144 = 169, whose root 13 is exact, so each value is one rounded division.
  EXPECT_EQ(*r, (std::vector<float>{3.0f / 13.0f, 4.0f / 13.0f, 12.0f / 13.0f}));
}

TEST(MatryoshkaPrefixTest, ZerosUnchanged) {
  const std::vector<float> v = {0.0f, -0.0f, 0.0f, 5.0f};
  // The squares of 0 and -0 are both +0, so the sum is zero and the prefix is returned without
  // dividing. The 5.0 lies outside the prefix.
  auto r = matryoshka_prefix(v, 3);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*r)[0]), 0u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*r)[1]), 0x80000000u);  // -0.0 kept as it was
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*r)[2]), 0u);
}

TEST(MatryoshkaPrefixTest, NanInPrefixMakesEverythingNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v = {1.0f, nan, 2.0f, 3.0f};
  // NaN squared makes the sum NaN, which is not zero, so the root is NaN and every division gives
  // NaN.
  auto r = matryoshka_prefix(v, 3);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  for (float x : *r) EXPECT_TRUE(std::isnan(x));
}

TEST(MatryoshkaPrefixTest, NanAfterPrefixHasNoEffect) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v = {3.0f, 4.0f, nan};
  auto r = matryoshka_prefix(v, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<float>{0.6f, 0.8f}));
}

TEST(MatryoshkaPrefixTest, OverflowingSumTakesTheDivision) {
  const std::vector<float> v = {3e38f, 3e38f};
  // Each square overflows to +inf, so the sum and the root are +inf, and 3e38 / inf is 0.
  auto r = matryoshka_prefix(v, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<float>{0.0f, 0.0f}));  // x / +inf
}

TEST(MatryoshkaPrefixTest, ZeroWidthFailsFirst) {
  for (const std::vector<float>& v : {std::vector<float>{}, std::vector<float>{1.0f}}) {
    // The zero-width check runs before the length check, so even an empty input gets this message.
    auto r = matryoshka_prefix(v, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cannot reduce embedding to 0 dimensions");
  }
}

TEST(MatryoshkaPrefixTest, ShortInputFails) {
  const std::vector<float> v = {1.0f, 2.0f, 3.0f};
  auto r = matryoshka_prefix(v, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot reduce a 3-dim embedding to 5 dimensions");
  // With n = 1, an empty input fails the length check instead.
  auto empty = matryoshka_prefix(std::vector<float>{}, 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "cannot reduce a 0-dim embedding to 1 dimensions");
}

TEST(MatryoshkaPrefixTest, BitIdenticalToSequentialLoop) {
  // The fixed seed makes every trial reproducible.
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> scale(-20.0f, 20.0f);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t len = 1 + rng() % 3072;
    const std::size_t n = 1 + rng() % len;
    // k is a power of two from 2^-20 to 2^20, which spreads the magnitudes that the sums have to
    // round.
    const float k = std::exp2(scale(rng));
    std::vector<float> v(len);
    for (float& x : v) x = normal(rng) * k;
    const auto expected = reference_prefix(v, n);
    auto got = matryoshka_prefix(v, n);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), n);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i]), std::bit_cast<std::uint32_t>(expected[i]))
          << "trial " << trial << " index " << i;
  }
}

}  // namespace
}  // namespace quorvane_marrowgate_core::util
