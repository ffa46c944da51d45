// The console sampler: chunks of findings, each logged in full or sampled.
//
// Findings are handed on as they arrive; of a chunk the sampler keeps only
// what its lines may still show: every finding while the chunk holds at
// most 30, and from the 31st on the four most severe so far. Ids beyond a
// small in-memory budget wait in a temporary file without a name, so the
// sampler's memory stays bounded whatever the findings' number and size.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "auditor/src/output/output.hpp"
#include "platform/io/io.hpp"
#include "platform/log/log.hpp"
#include "platform/text/escape.hpp"

namespace quorvane_marrowgate::output {

namespace {

constexpr std::size_t kChunkSize = 1000;
constexpr std::size_t kLogEverythingUpTo = 30;
constexpr std::size_t kSampleCount = 4;
// Id bytes a chunk keeps in memory; longer ids of the same chunk go to the
// spill file.
constexpr std::size_t kIdMemoryBudget = std::size_t{1} << 20;

// The id is the input's own text: its control characters are escaped so
// that none of them reaches the terminal; the label colours are ours.
void log_finding(const scan::LabelledEmbedding& finding) {
  if (!platform::log::enabled(platform::log::Level::Debug, kLogTarget)) return;
  platform::log::emit(platform::log::Level::Debug, kLogTarget,
                      fmt::format("Detected {} as containing {} PII.", platform::text::escape_controls(finding.id),
                                  console_label_list(finding)));
}

// The ids a chunk keeps: in memory up to kIdMemoryBudget bytes in all, the
// rest appended to the spill file and read back when logged. An id that
// cannot be written to it stays in memory.
class IdStore {
 public:
  explicit IdStore(platform::io::Fd file) : file_(std::move(file)) {}

  struct Ref {
    std::string text;  // the id, unless spilled
    bool spilled = false;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  Ref keep(const std::string& id) {
    Ref ref;
    if (id.size() <= kIdMemoryBudget - std::min(in_memory_, kIdMemoryBudget) || !spill(id, ref)) {
      in_memory_ += id.size();
      ref.text = id;
    }
    return ref;
  }

  // The id of `ref`; empty when a spilled id cannot be read back.
  std::string text(Ref& ref) const {
    if (!ref.spilled) return std::move(ref.text);
    std::string id(ref.size, '\0');
    auto n = platform::io::read_at(file_.get(), ref.offset, id.data(), id.size());
    if (!n || *n != id.size()) return {};
    return id;
  }

  // Forgets every id kept so far.
  void clear() {
    in_memory_ = 0;
    if (end_ > 0 && ::ftruncate(file_.get(), 0) == 0) end_ = 0;
  }

 private:
  bool spill(const std::string& id, Ref& ref) {
    if (::lseek(file_.get(), static_cast<off_t>(end_), SEEK_SET) < 0) return false;
    if (!platform::io::write_all(file_.get(), id)) {
      // Whatever part was written is past end_ and overwritten next time.
      return false;
    }
    ref.spilled = true;
    ref.offset = end_;
    ref.size = id.size();
    end_ += id.size();
    return true;
  }

  platform::io::Fd file_;
  std::uint64_t end_ = 0;
  std::size_t in_memory_ = 0;
};

// What the sampler keeps of one finding it may still log.
struct Kept {
  std::uint64_t score = 0;
  std::vector<scan::CollapsedPiiLabel> labels;
  IdStore::Ref id;
};

// The chunk being gathered, as far as its lines need it.
class Chunk {
 public:
  explicit Chunk(platform::io::Fd spill) : ids_(std::move(spill)) {}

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
    ids_.clear();
    size_ = 0;
  }

 private:
  Kept keep(const scan::LabelledEmbedding& finding, std::uint64_t score) {
    return Kept{score, finding.labels, ids_.keep(finding.id)};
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

  void log_kept(Kept& kept) {
    scan::LabelledEmbedding finding{ids_.text(kept.id), std::move(kept.labels), std::nullopt};
    log_finding(finding);
  }

  std::size_t size_ = 0;
  bool logging_ = false;
  std::vector<Kept> all_;  // while the chunk holds at most 30
  std::vector<Kept> top_;  // from the 31st on, the most severe, in sample order
  IdStore ids_;
};

class CliOutput final : public platform::Stream<scan::LabelledEmbedding> {
 public:
  CliOutput(platform::BoxStream<scan::LabelledEmbedding> inner, platform::io::Fd spill)
      : inner_(std::move(inner)), chunk_(std::move(spill)) {}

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
    platform::BoxStream<scan::LabelledEmbedding> stream, platform::io::Fd spill) {
  return std::make_unique<CliOutput>(std::move(stream), std::move(spill));
}

}  // namespace quorvane_marrowgate::output
