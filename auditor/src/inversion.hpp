// Text-inversion selection: which findings keep their embedding vector after
// the scan, and the record of one inverted sample.
//
// Thread-safety: plain functions over values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auditor/src/scan/scan.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate::inversion {

// One text-inversion example carried in the scan metrics.
struct InversionSample {
  std::string id;
  // The finding's labels as they stand, repeats included.
  std::vector<quorvane_marrowgate_core::CollapsedPiiLabel> labels;
  // The approximate text reconstructed from the embedding.
  std::string inverted_text;

  bool operator==(const InversionSample&) const = default;
};

// Appends {"id":...,"labels":[...],"inverted_text":...}; labels keep every
// repeat, in list order.
void append_json(std::string& out, const InversionSample& sample);

// The selection of the k most severe candidates (findings whose vector is
// present), made one finding at a time: every finding offered gives up its
// vector, which the selection keeps (with a copy of the finding's id and
// labels) while the finding is among the k most severe candidates so far,
// earlier candidates winning ties, and releases once it is not. It holds at
// most k vectors.
class TopKSelection {
 public:
  // A chosen finding and its place among the findings offered (0, 1, ...).
  struct Chosen {
    std::size_t position;
    scan::LabelledEmbedding finding;
  };

  explicit TopKSelection(std::uint64_t k);

  // The next finding; afterwards its `embedding` is absent.
  void offer(scan::LabelledEmbedding& finding);

  // The chosen findings with their vectors, in the order they were offered.
  std::vector<Chosen> take_chosen() &&;

 private:
  struct Entry {
    std::uint64_t score;
    std::uint64_t ordinal;
    Chosen chosen;
  };
  std::uint64_t k_;
  std::vector<Entry> heap_;
  std::uint64_t next_ordinal_ = 0;
  std::size_t offered_ = 0;
};

// Hands on every finding of `findings`, in order, without its vector.
platform::BoxStream<scan::LabelledEmbedding> clear_inversion_marks(platform::BoxStream<scan::LabelledEmbedding> findings);

// Hands on every finding of `findings`, in order, without its vector, each
// offered to `selection` first: once the stream has ended, the selection's
// chosen findings are the k most severe candidates, with their vectors.
// `selection` must outlive the stream.
platform::BoxStream<scan::LabelledEmbedding> mark_top_k_for_inversion(platform::BoxStream<scan::LabelledEmbedding> findings,
                                                                      TopKSelection& selection);

}  // namespace quorvane_marrowgate::inversion
