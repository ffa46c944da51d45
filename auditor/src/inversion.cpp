#include "auditor/src/inversion.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "auditor/src/util.hpp"

namespace quorvane_marrowgate::inversion {

void append_json(std::string& out, const InversionSample& sample) {
  out.append("{\"id\":");
  util::append_json_string(out, sample.id);
  out.append(",\"labels\":[");
  for (std::size_t i = 0; i < sample.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    util::append_json_string(out, quorvane_marrowgate_core::json_name(sample.labels[i]));
  }
  out.append("],\"inverted_text\":");
  util::append_json_string(out, sample.inverted_text);
  out.push_back('}');
}

std::vector<scan::LabelledEmbedding> clear_inversion_marks(std::vector<scan::LabelledEmbedding> findings) {
  for (scan::LabelledEmbedding& finding : findings) finding.embedding.reset();
  return findings;
}

namespace {

struct Entry {
  std::uint64_t score;
  std::uint64_t ordinal;
  std::size_t position;
};

// Orders the heap so that its front is the minimum: lowest score, then
// lowest candidate ordinal.
bool min_heap_less(const Entry& a, const Entry& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.ordinal > b.ordinal;
}

}  // namespace

std::vector<scan::LabelledEmbedding> mark_top_k_for_inversion(std::vector<scan::LabelledEmbedding> findings,
                                                              std::uint64_t k) {
  std::vector<Entry> heap;
  if (k < findings.size()) heap.reserve(static_cast<std::size_t>(k) + 1);
  std::uint64_t ordinal = 0;
  for (std::size_t pos = 0; pos < findings.size(); ++pos) {
    if (!findings[pos].embedding.has_value()) continue;
    const Entry entry{scan::severity_score(findings[pos]), ordinal++, pos};
    if (heap.size() < k) {
      heap.push_back(entry);
      std::push_heap(heap.begin(), heap.end(), min_heap_less);
    } else if (!heap.empty() && entry.score > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), min_heap_less);
      heap.back() = entry;
      std::push_heap(heap.begin(), heap.end(), min_heap_less);
    }
  }
  std::unordered_set<std::size_t> chosen;
  chosen.reserve(heap.size());
  for (const Entry& entry : heap) chosen.insert(entry.position);
  for (std::size_t pos = 0; pos < findings.size(); ++pos) {
    if (!chosen.contains(pos)) findings[pos].embedding.reset();
  }
  return findings;
}

}  // namespace quorvane_marrowgate::inversion
