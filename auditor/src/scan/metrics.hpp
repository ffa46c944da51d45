// The run's counters and the pipeline step that feeds them.
//
// ScanMetrics is a plain value. While the scan stream runs it lives in one
// MetricsCell behind a std::shared_ptr (SharedMetrics): the scan command
// holds one reference and each counting step of the stream one more. The
// cell's lock is taken only by the counting steps, one item at a time, on
// the thread that drives the stream; util::unwrap_final_metrics takes the
// value out once every other reference is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auditor/src/inversion.hpp"
#include "auditor/src/scan/scan.hpp"
#include "auditor/src/util.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate::scan {
// One input record (scan/input_embedding.hpp); the recorder does not look
// inside it.
struct InputEmbedding;
}  // namespace quorvane_marrowgate::scan

namespace quorvane_marrowgate::scan::metrics {

struct ScanMetrics {
  std::uint64_t total_embeddings = 0;      // records that entered the scan stream
  std::uint64_t total_pii_embeddings = 0;  // findings
  // Findings that carry each kind (a finding adds at most one to each).
  std::uint64_t address = 0;
  std::uint64_t credit_card_number = 0;
  std::uint64_t date_of_birth = 0;
  std::uint64_t email = 0;
  std::uint64_t name = 0;
  std::uint64_t numeric_identifier = 0;
  std::uint64_t password = 0;
  std::uint64_t phone_number = 0;
  std::uint64_t social_security_number = 0;
  std::uint64_t unspecified = 0;
  bool cancelled = false;
  std::vector<inversion::InversionSample> inversion_samples;

  bool operator==(const ScanMetrics&) const = default;

  // The counter of one kind.
  std::uint64_t& count_for(CollapsedPiiLabel label);
  std::uint64_t count_for(CollapsedPiiLabel label) const;

  // Adds 1 to total_embeddings; nothing else of the record is read.
  static void record_input_embedding(ScanMetrics& metrics, const InputEmbedding& record);
  // Adds 1 to total_pii_embeddings and 1 to the counter of each distinct
  // label of the finding.
  static void record_labelled_embedding(ScanMetrics& metrics, const LabelledEmbedding& finding);
};

// Appends the compact JSON object: the counters in declaration order,
// "cancelled", then "inversion_samples" only when the list is not empty.
void append_json(std::string& out, const ScanMetrics& metrics);

// A ScanMetrics behind a mutex that remembers a holder that failed (threw)
// while holding it.
class MetricsCell {
 public:
  MetricsCell() = default;
  explicit MetricsCell(ScanMetrics value) : value_(std::move(value)) {}
  MetricsCell(const MetricsCell&) = delete;
  MetricsCell& operator=(const MetricsCell&) = delete;

  // Runs f(metrics) under the lock. Stops the program with "Mutex was
  // poisoned by an unknown second actor." when the lock is broken; an
  // exception escaping f breaks it and propagates.
  template <typename F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) util::invariant_failure("Mutex was poisoned by an unknown second actor.");
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return poisoned_;
  }

  // Moves the value out; for util::unwrap_final_metrics.
  ScanMetrics into_inner() && { return std::move(value_); }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  ScanMetrics value_;
};

using SharedMetrics = std::shared_ptr<MetricsCell>;

inline SharedMetrics make_shared_metrics() { return std::make_shared<MetricsCell>(); }

namespace detail {

template <typename T, typename Recorder>
class CollectMetrics final : public platform::Stream<T> {
 public:
  CollectMetrics(platform::BoxStream<T> inner, SharedMetrics metrics, Recorder recorder)
      : inner_(std::move(inner)), metrics_(std::move(metrics)), recorder_(std::move(recorder)) {}

  std::optional<T> next() override {
    std::optional<T> item = inner_->next();
    if (item.has_value()) {
      metrics_->with_lock([&](ScanMetrics& m) { recorder_(m, std::as_const(*item)); });
    }
    return item;
  }

  platform::SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  platform::BoxStream<T> inner_;
  SharedMetrics metrics_;
  Recorder recorder_;
};

}  // namespace detail

// Operations on any stream that count its items into the shared metrics.
namespace StreamStatsExt {

// A stream of the same items in the same order, each handed to
// recorder(metrics, item) under the metrics lock before it is yielded.
template <typename T, typename Recorder>
platform::BoxStream<T> collect_metrics(platform::BoxStream<T> stream, SharedMetrics metrics, Recorder recorder) {
  return std::make_unique<detail::CollectMetrics<T, Recorder>>(std::move(stream), std::move(metrics),
                                                               std::move(recorder));
}

}  // namespace StreamStatsExt

}  // namespace quorvane_marrowgate::scan::metrics
