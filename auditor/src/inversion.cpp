/*
 * Picks, from a stream of findings, the k most severe ones whose embedding vectors are kept for
 * text inversion, and writes inversion samples as JSON. TopKSelection keeps a heap of at most k
 * entries ordered by (score, ordinal), with the weakest kept candidate at the front so a stronger
 * one can replace it. mark_top_k_for_inversion wraps a stream so that each pulled finding is
 * offered on its way through. take_chosen is called only after that stream is drained.
 * clear_inversion_marks strips the vectors when no selection is wanted.
 */
#include "auditor/src/inversion.hpp"

#include <algorithm>
#include <functional>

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

namespace {

// The heap's order, so that its front is the minimum: lowest score, then
// lowest candidate ordinal.
template <typename E>
bool min_heap_less(const E& a, const E& b) {
  // std heap functions put the greatest element under the comparator at the front, so ordering by
  // "greater score" makes the front the lowest score; among equal scores the lowest ordinal is
  // greatest, so eviction removes the earliest of the lowest-scored entries.
  if (a.score != b.score) return a.score > b.score;
  return a.ordinal > b.ordinal;
}

}  // namespace

// k is a 64-bit count; beyond 1024 nothing is reserved up front and the heap grows only as
// candidates arrive.
TopKSelection::TopKSelection(std::uint64_t k) : k_(k) {
  // Room for k + 1 entries, unless k is beyond any list's reach.
  if (k < 1024) heap_.reserve(static_cast<std::size_t>(k) + 1);
}

void TopKSelection::offer(scan::LabelledEmbedding& finding) {
  // position counts every finding offered, vector or not, and indexes the input; ordinal counts
  // only candidates and breaks score ties.
  const std::size_t position = offered_++;
  if (!finding.embedding.has_value()) return;
  // Moving out of the optional leaves a moved-from vector, so the reset is what makes the finding
  // leave without a vector, kept or not.
  std::vector<float> vector = std::move(*finding.embedding);
  finding.embedding.reset();
  const std::uint64_t score = scan::severity_score(finding);
  const std::uint64_t ordinal = next_ordinal_++;
  // Copies the id and labels only when an entry actually goes into the heap.
  const auto chosen = [&] {
    return Chosen{position, scan::LabelledEmbedding{finding.id, finding.labels, std::move(vector)}};
  };
  // While fewer than k are held, every candidate enters. With k == 0 nothing ever enters, and the
  // empty check below keeps front() off an empty heap.
  if (heap_.size() < k_) {
    heap_.push_back(Entry{score, ordinal, chosen()});
    std::push_heap(heap_.begin(), heap_.end(), min_heap_less<Entry>);
  } else if (!heap_.empty() && score > heap_.front().score) {
    // pop_heap moves the minimum to the back, where it is overwritten, and push_heap restores the
    // heap order.
    std::pop_heap(heap_.begin(), heap_.end(), min_heap_less<Entry>);
    heap_.back() = Entry{score, ordinal, chosen()};
    std::push_heap(heap_.begin(), heap_.end(), min_heap_less<Entry>);
  }
}

std::vector<TopKSelection::Chosen> TopKSelection::take_chosen() && {
  // Ordinals rise with positions, so sorting by ordinal returns the chosen findings in offer
  // order.
  std::sort(heap_.begin(), heap_.end(), [](const Entry& a, const Entry& b) { return a.ordinal < b.ordinal; });
  std::vector<Chosen> out;
  out.reserve(heap_.size());
  for (Entry& entry : heap_) out.push_back(std::move(entry.chosen));
  heap_.clear();
  return out;
}

platform::BoxStream<scan::LabelledEmbedding> clear_inversion_marks(platform::BoxStream<scan::LabelledEmbedding> findings) {
  return platform::make_fn_stream<scan::LabelledEmbedding>(
      [findings = std::move(findings)]() -> std::optional<scan::LabelledEmbedding> {
        std::optional<scan::LabelledEmbedding> finding = findings->next();
        if (finding) finding->embedding.reset();
        return finding;
      });
}

platform::BoxStream<scan::LabelledEmbedding> mark_top_k_for_inversion(platform::BoxStream<scan::LabelledEmbedding> findings,
                                                                      TopKSelection& selection) {
  return platform::make_fn_stream<scan::LabelledEmbedding>(
      [findings = std::move(findings), &selection]() -> std::optional<scan::LabelledEmbedding> {
        std::optional<scan::LabelledEmbedding> finding = findings->next();
        // The vector is taken before the finding goes downstream, so no returned finding carries
        // one; selection is held by reference.
        if (finding) selection.offer(*finding);
        return finding;
      });
}

}  // namespace quorvane_marrowgate::inversion
