// The console sampler: chunks of findings, each logged in full or sampled.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "auditor/src/output/output.hpp"
#include "platform/log/log.hpp"
#include "platform/text/escape.hpp"

namespace quorvane_marrowgate::output {

namespace {

constexpr std::size_t kChunkSize = 1000;
constexpr std::size_t kLogEverythingUpTo = 30;
constexpr std::size_t kSampleCount = 4;

// The id is the input's own text: its control characters are escaped so
// that none of them reaches the terminal; the label colours are ours.
void log_finding(const scan::LabelledEmbedding& finding) {
  if (!platform::log::enabled(platform::log::Level::Debug, kLogTarget)) return;
  platform::log::emit(platform::log::Level::Debug, kLogTarget,
                      fmt::format("Detected {} as containing {} PII.", platform::text::escape_controls(finding.id),
                                  console_label_list(finding)));
}

void inspect_chunk(const std::vector<scan::LabelledEmbedding>& chunk) {
  if (chunk.size() <= kLogEverythingUpTo) {
    for (const scan::LabelledEmbedding& finding : chunk) log_finding(finding);
    return;
  }
  platform::log::debug(kLogTarget, "Detected {} PII embeddings, sampling a few:", chunk.size());
  std::vector<std::pair<std::uint64_t, const scan::LabelledEmbedding*>> ranked;
  ranked.reserve(chunk.size());
  for (const scan::LabelledEmbedding& finding : chunk) ranked.emplace_back(scan::severity_score(finding), &finding);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < kSampleCount && i < ranked.size(); ++i) log_finding(*ranked[i].second);
}

class CliOutput final : public platform::Stream<scan::LabelledEmbedding> {
 public:
  explicit CliOutput(platform::BoxStream<scan::LabelledEmbedding> inner) : inner_(std::move(inner)) {
    gathering_.reserve(kChunkSize);
  }

  std::optional<scan::LabelledEmbedding> next() override {
    if (pos_ < handing_.size()) return std::move(handing_[pos_++]);
    if (ended_) return std::nullopt;
    while (gathering_.size() < kChunkSize) {
      std::optional<scan::LabelledEmbedding> finding = inner_->next();
      if (!finding.has_value()) {
        ended_ = true;
        break;
      }
      gathering_.push_back(std::move(*finding));
    }
    if (gathering_.empty()) return std::nullopt;
    inspect_chunk(gathering_);
    handing_ = std::exchange(gathering_, {});
    pos_ = 0;
    if (!ended_) gathering_.reserve(kChunkSize);
    return std::move(handing_[pos_++]);
  }

 private:
  platform::BoxStream<scan::LabelledEmbedding> inner_;
  std::vector<scan::LabelledEmbedding> gathering_;
  std::vector<scan::LabelledEmbedding> handing_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace

std::string console_label_list(const scan::LabelledEmbedding& finding) {
  std::string out;
  const scan::CollapsedPiiLabel* previous = nullptr;
  for (const scan::CollapsedPiiLabel& label : finding.labels) {
    if (previous != nullptr && *previous == label) continue;
    if (previous != nullptr) out.append(", ");
    out.append(quorvane_marrowgate_core::colorize_string(label));
    previous = &label;
  }
  return out;
}

platform::BoxStream<scan::LabelledEmbedding> CliOutputExt::cli_output(
    platform::BoxStream<scan::LabelledEmbedding> stream) {
  return std::make_unique<CliOutput>(std::move(stream));
}

}  // namespace quorvane_marrowgate::output
