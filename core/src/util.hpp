// Small numeric helpers shared by the classifiers and the scan.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.hpp"

namespace quorvane_marrowgate_core::util {

// The first n values of `values`, re-normalised to unit length with
// sequential f32 arithmetic (sum of squares in index order, f32 square
// root, one f32 division per value). A zero sum returns the prefix
// unchanged. Fails for n == 0 and for inputs shorter than n.
platform::Result<std::vector<float>> matryoshka_prefix(std::span<const float> values, std::uint64_t n);

}  // namespace quorvane_marrowgate_core::util
