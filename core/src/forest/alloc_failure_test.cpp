// An allocation that fails while the OpenMP pool evaluates a batch ends the
// call with an error, not with the process. This program replaces the
// global operator new so that a test can make large allocations fail.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/src/forest/multi_label.hpp"

namespace {

// Allocations of at least this many bytes fail while it is set.
std::atomic<std::size_t> g_fail_from{SIZE_MAX};

}  // namespace

// GCC 12 takes free() on memory from a replaced operator new for a
// mismatch; here both sides are this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (size >= g_fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace qf = quorvane_marrowgate_core::forest;

// Large allocations fail for the life of the object.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes) { g_fail_from = bytes; }
  ~FailLargeAllocations() { g_fail_from = SIZE_MAX; }
};

qf::DecisionTree leaf_voting(std::size_t n_labels) {
  qf::TreeBuilder b;
  return b.finish(b.leaf(std::vector<bool>(n_labels, true)), 1, 2, std::nullopt, n_labels);
}

TEST(ForestAllocationFailure, InsideThePoolIsAnError) {
  // predict_proba centres each sample by the mean inside the pool: a
  // 300000-value sample needs a 1.2 MB copy.
  qf::RandomForestClassifier centred;
  centred.n_labels = 2;
  centred.feature_mean = std::vector<float>(300000, 0.0f);
  centred.trees.push_back(leaf_voting(2));
  const std::vector<std::vector<float>> wide(64, std::vector<float>(300000, 1.0f));

  // qualifying_labels sums the votes of a forest of low labels in rows by
  // label: 4096 labels take 256 KB of rows per block of 16 samples. For a
  // forest that votes beyond such rows it keeps the stop node of every
  // tree for each sample: 2000 trees take 64 KB per sample.
  qf::RandomForestClassifier rows;
  rows.n_labels = 4096;
  rows.trees.push_back(leaf_voting(4096));
  qf::RandomForestClassifier many;
  many.n_labels = 20000;
  for (int t = 0; t < 2000; ++t) {
    std::vector<bool> far(5020, false);
    for (std::size_t i = 5000; i < far.size(); ++i) far[i] = true;
    qf::TreeBuilder b;
    many.trees.push_back(b.finish(b.leaf(far), 1, 2, std::nullopt, 20000));
  }
  const std::vector<std::vector<float>> narrow(64, std::vector<float>{0.0f});
  const std::vector<std::span<const float>> narrow_views(narrow.begin(), narrow.end());

  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    auto proba = [&] {
      FailLargeAllocations fail(1 << 20);
      return centred.predict_proba(wide);
    }();
    ASSERT_FALSE(proba.has_value());
    EXPECT_EQ(proba.error().message(), "cannot label the batch: std::bad_alloc");

    for (const qf::RandomForestClassifier* f : {&rows, &many}) {
      auto labels = [&] {
        FailLargeAllocations fail(1 << 16);
        return f->qualifying_labels(narrow_views, 0.4f, 17);
      }();
      ASSERT_FALSE(labels.has_value()) << f->n_labels;
      EXPECT_EQ(labels.error().message(), "cannot label the batch: std::bad_alloc");
    }
  }
  omp_set_num_threads(saved);

  // With memory to spare the same calls succeed.
  auto proba = centred.predict_proba(wide);
  ASSERT_TRUE(proba.has_value()) << proba.error().message();
  EXPECT_EQ((*proba)[0], (std::vector<float>{1.0f, 1.0f}));
  for (const qf::RandomForestClassifier* f : {&rows, &many}) {
    auto labels = f->qualifying_labels(narrow_views, 0.4f, 17);
    ASSERT_TRUE(labels.has_value()) << labels.error().message();
    ASSERT_EQ((*labels)[63].size(), 17u);
    EXPECT_EQ((*labels)[63][0], f == &rows ? 0u : 5000u);
  }
}

}  // namespace
