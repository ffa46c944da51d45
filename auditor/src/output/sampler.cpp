// The console sampler: chunks of findings, each logged in full or sampled.
//
// Findings are handed on as they arrive; of a chunk the sampler keeps only
// what its lines may still show: every finding while the chunk holds at
// most 30, and from the 31st on the four most severe so far, each with its
// id in the bounded form the line shows, so the sampler's memory stays
// bounded whatever the findings' number and size.
#include <string>
#include <utility>
#include <vector>

#include "auditor/src/output/output.hpp"
#include "auditor/src/util.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::output {

namespace {

constexpr std::size_t kChunkSize = 1000;
constexpr std::size_t kLogEverythingUpTo = 30;
constexpr std::size_t kSampleCount = 4;

// The id is the input's own text: it is shown in its console form (cut to
// a bounded prefix, its control characters escaped, util::console_id) so
// that none of its bytes reaches the terminal and no id, however long,
// floods it; the label colours are ours.
// `shown` is the finding with its id in that form already.
void log_finding(const scan::LabelledEmbedding& shown) {
  if (!platform::log::enabled(platform::log::Level::Debug, kLogTarget)) return;
  platform::log::emit(platform::log::Level::Debug, kLogTarget,
                      fmt::format("Detected {} as containing {} PII.", shown.id, console_label_list(shown)));
}

// What the sampler keeps of one finding it may still log.
struct Kept {
  std::uint64_t score = 0;
  // Its labels, and its id in console form: at most a few hundred bytes.
  scan::LabelledEmbedding shown;
};

// The chunk being gathered, as far as its lines need it.
class Chunk {
 public:
  std::size_t size() const { return size_; }

  void add(const scan::LabelledEmbedding& finding) {
    // Without a sink for the lines, only the count matters.
    if (++size_ == 1) logging_ = platform::log::enabled(platform::log::Level::Debug, kLogTarget);
    if (!logging_) return;
    const std::uint64_t score = scan::severity_score(finding);
    if (size_ <= kLogEverythingUpTo) {
      all_.push_back(keep(finding, score));
      return;
    }
    if (size_ == kLogEverythingUpTo + 1) {
      for (Kept& kept : all_) offer(std::move(kept));
      all_.clear();
    }
    // An equal score never displaces an earlier finding: the sample is
    // the first four of a stable sort by score, larger first.
    if (top_.size() == kSampleCount && score <= top_.back().score) return;
    offer(keep(finding, score));
  }

  // Logs the chunk's lines and starts the next chunk.
  void inspect() {
    if (size_ <= kLogEverythingUpTo) {
      for (Kept& kept : all_) log_kept(kept);
    } else {
      platform::log::debug(kLogTarget, "Detected {} PII embeddings, sampling a few:", size_);
      for (Kept& kept : top_) log_kept(kept);
    }
    all_.clear();
    top_.clear();
    size_ = 0;
  }

 private:
  Kept keep(const scan::LabelledEmbedding& finding, std::uint64_t score) {
    return Kept{score, scan::LabelledEmbedding{util::console_id(finding.id), finding.labels, std::nullopt}};
  }

  // Places `kept` after every sampled finding of at least its score and
  // drops a fifth.
  void offer(Kept kept) {
    auto at = top_.begin();
    while (at != top_.end() && at->score >= kept.score) ++at;
    if (at == top_.end() && top_.size() == kSampleCount) return;
    top_.insert(at, std::move(kept));
    if (top_.size() > kSampleCount) top_.pop_back();
  }

  static void log_kept(const Kept& kept) { log_finding(kept.shown); }

  std::size_t size_ = 0;
  bool logging_ = false;
  std::vector<Kept> all_;  // while the chunk holds at most 30
  std::vector<Kept> top_;  // from the 31st on, the most severe, in sample order
};

class CliOutput final : public platform::Stream<scan::LabelledEmbedding> {
 public:
  explicit CliOutput(platform::BoxStream<scan::LabelledEmbedding> inner) : inner_(std::move(inner)) {}

  // A chunk is inspected when its 1000th finding arrives or the wrapped
  // stream ends, before that finding or the end is handed on: the lines
  // come where they would if the chunk were gathered first.
  std::optional<scan::LabelledEmbedding> next() override {
    if (ended_) return std::nullopt;
    std::optional<scan::LabelledEmbedding> finding = inner_->next();
    if (!finding.has_value()) {
      ended_ = true;
      if (chunk_.size() > 0) chunk_.inspect();
      return std::nullopt;
    }
    chunk_.add(*finding);
    if (chunk_.size() == kChunkSize) chunk_.inspect();
    return finding;
  }

 private:
  platform::BoxStream<scan::LabelledEmbedding> inner_;
  Chunk chunk_;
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
