// Sample scan figures for the report tests and benchmarks (program level:
// links the auditor library).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "auditor/src/output/metadata.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/scan/scan.hpp"
#include "platform/stream/stream.hpp"

namespace qmg_test {

// Metrics with `total` records, `pii` findings and the given counter of
// each listed kind; every other counter zero, not cancelled, no samples.
quorvane_marrowgate::scan::metrics::ScanMetrics sample_metrics(
    std::uint64_t total, std::uint64_t pii,
    std::initializer_list<std::pair<quorvane_marrowgate_core::CollapsedPiiLabel, std::uint64_t>> counts);

// The metadata of a finished scan of ./embeddings.jsonl with
// models/svm.json, at 2025-06-01 9:05:03.25 +00.
quorvane_marrowgate::output::ScanMetadata sample_metadata();

// A stream that yields `findings` in order.
platform::BoxStream<quorvane_marrowgate::scan::LabelledEmbedding> stream_of(
    std::vector<quorvane_marrowgate::scan::LabelledEmbedding> findings);

// Every item of `stream`, in order.
std::vector<quorvane_marrowgate::scan::LabelledEmbedding> drain(
    platform::BoxStream<quorvane_marrowgate::scan::LabelledEmbedding> stream);

}  // namespace qmg_test
