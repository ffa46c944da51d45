/*
 * Fills SVM models and input rows with uniform values from a seeded mt19937, so each seed gives a
 * repeatable sequence.
 */
#include "tests/support/svm_samples.hpp"

#include <random>
#include <utility>

namespace qmg_test {

using quorvane_marrowgate_core::svm::KernelType;
using quorvane_marrowgate_core::svm::SvmModel;

SvmModel random_svm_model(std::size_t n_sv, std::size_t d, KernelType kernel, unsigned seed, float gamma,
                          float bias_scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::uniform_real_distribution<float> a(0, 1);
  SvmModel m;
  m.kernel_type = kernel;
  m.gamma = gamma;
  // The draws come in a fixed order: the bias, then for each vector its values, label and alpha.
  // Reordering them changes every later value for the same seed.
  m.bias = u(rng) * bias_scale;
  m.c = 1.0f;
  for (std::size_t j = 0; j < n_sv; ++j) {
    std::vector<float> row(d);
    for (auto& v : row) v = u(rng);
    m.support_vectors.push_back(std::move(row));
    m.support_labels.push_back(u(rng) < 0 ? -1.0f : 1.0f);
    m.alphas.push_back(a(rng));
  }
  return m;
}

std::vector<float> random_rows(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n * d);
  for (auto& x : v) x = u(rng);
  return v;
}

}  // namespace qmg_test
