// Random screening models and input rows for the SVM tests (core level:
// links the core library). The same seed gives the same values everywhere.
#pragma once

#include <cstddef>
#include <vector>

#include "core/src/svm/svm.hpp"

namespace qmg_test {

// A model of `n_sv` support vectors `d` wide from `seed`: the bias is a
// uniform value in [-1, 1) times `bias_scale`, then each vector's values in
// [-1, 1), its label (+1 or -1) and its alpha in [0, 1); c is 1.
quorvane_marrowgate_core::svm::SvmModel random_svm_model(std::size_t n_sv, std::size_t d,
                                                         quorvane_marrowgate_core::svm::KernelType kernel,
                                                         unsigned seed, float gamma, float bias_scale);

// `n` rows of `d` values in [-1, 1) from `seed`, row after row.
std::vector<float> random_rows(std::size_t n, std::size_t d, unsigned seed);

}  // namespace qmg_test
