#include "core/src/util.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quorvane_marrowgate_core::util {

platform::Result<std::vector<float>> matryoshka_prefix(std::span<const float> values, std::uint64_t n) {
  if (n == 0) return platform::fail("cannot reduce embedding to 0 dimensions");
  if (values.size() < n)
    return platform::fail(fmt::format("cannot reduce a {}-dim embedding to {} dimensions", values.size(), n));
  std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  // Strictly sequential f32 sum; the build disables contraction, so each
  // product is rounded to f32 before it is added.
  float s = 0.0f;
  for (float v : out) {
    const float sq = v * v;
    s = s + sq;
  }
  if (s == 0.0f) return out;
  const float r = std::sqrt(s);
  for (float& v : out) v = v / r;
  return out;
}

}  // namespace quorvane_marrowgate_core::util
