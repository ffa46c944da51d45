/*
 * Builds fixed inputs for the report tests: metrics with chosen totals and per-kind counters, one
 * metadata value, and an in-memory stream of findings that drain reads back into a vector.
 */
#include "tests/support/report_samples.hpp"

#include <optional>

namespace qmg_test {

quorvane_marrowgate::scan::metrics::ScanMetrics sample_metrics(
    std::uint64_t total, std::uint64_t pii,
    std::initializer_list<std::pair<quorvane_marrowgate_core::CollapsedPiiLabel, std::uint64_t>> counts) {
  quorvane_marrowgate::scan::metrics::ScanMetrics m;
  m.total_embeddings = total;
  m.total_pii_embeddings = pii;
  // count_for yields the counter to assign, so a label listed twice keeps its last count.
  for (const auto& [label, count] : counts) m.count_for(label) = count;
  return m;
}

quorvane_marrowgate::output::ScanMetadata sample_metadata() {
  using quorvane_marrowgate::output::ScanInputSource;
  return quorvane_marrowgate::output::ScanMetadata{"2025-06-01 9:05:03.25 +00", "models/svm.json",
                                                   ScanInputSource{"./embeddings.jsonl", std::nullopt}};
}

platform::BoxStream<quorvane_marrowgate::scan::LabelledEmbedding> stream_of(
    std::vector<quorvane_marrowgate::scan::LabelledEmbedding> findings) {
  using quorvane_marrowgate::scan::LabelledEmbedding;
  return platform::make_fn_stream<LabelledEmbedding>(
      [findings = std::move(findings), i = std::size_t{0}]() mutable -> std::optional<LabelledEmbedding> {
        if (i == findings.size()) return std::nullopt;
        return std::move(findings[i++]);
      });
}

std::vector<quorvane_marrowgate::scan::LabelledEmbedding> drain(
    platform::BoxStream<quorvane_marrowgate::scan::LabelledEmbedding> stream) {
  std::vector<quorvane_marrowgate::scan::LabelledEmbedding> out;
  while (std::optional<quorvane_marrowgate::scan::LabelledEmbedding> f = stream->next()) out.push_back(std::move(*f));
  return out;
}

}  // namespace qmg_test
