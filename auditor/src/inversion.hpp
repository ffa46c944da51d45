// Text-inversion selection: which findings keep their embedding vector after
// the scan, and the record of one inverted sample.
//
// Thread-safety: plain functions over values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auditor/src/scan/scan.hpp"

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

// Drops every finding's vector.
std::vector<scan::LabelledEmbedding> clear_inversion_marks(std::vector<scan::LabelledEmbedding> findings);

// Keeps the vectors of the k most severe candidates (findings whose vector
// is present), earlier candidates winning ties; drops all others.
std::vector<scan::LabelledEmbedding> mark_top_k_for_inversion(std::vector<scan::LabelledEmbedding> findings,
                                                              std::uint64_t k);

}  // namespace quorvane_marrowgate::inversion
