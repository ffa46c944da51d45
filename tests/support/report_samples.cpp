#include "tests/support/report_samples.hpp"

#include <optional>

namespace qmg_test {

quorvane_marrowgate::scan::metrics::ScanMetrics sample_metrics(
    std::uint64_t total, std::uint64_t pii,
    std::initializer_list<std::pair<quorvane_marrowgate_core::CollapsedPiiLabel, std::uint64_t>> counts) {
  quorvane_marrowgate::scan::metrics::ScanMetrics m;
  m.total_embeddings = total;
  m.total_pii_embeddings = pii;
  for (const auto& [label, count] : counts) m.count_for(label) = count;
  return m;
}

quorvane_marrowgate::output::ScanMetadata sample_metadata() {
  using quorvane_marrowgate::output::ScanInputSource;
  return quorvane_marrowgate::output::ScanMetadata{"2025-06-01 9:05:03.25 +00", "models/svm.json",
                                                   ScanInputSource{"./embeddings.jsonl", std::nullopt}};
}

}  // namespace qmg_test
