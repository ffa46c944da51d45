// Batch classification: screening a batch of input records with the SVM and
// labelling the flagged ones with the random forest, and the finding record
// it produces.
//
// Thread-safety: LabelledEmbedding is a plain value. scan_embeddings_for_pii
// only reads the two models, so several calls may share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/lib.hpp"

namespace quorvane_marrowgate::scan {

using quorvane_marrowgate_core::CollapsedPiiLabel;

// One input record that the screening model flagged.
struct LabelledEmbedding {
  // The input record's id, unchanged.
  std::string id;
  // The PII kinds found, in classification order; never empty, may repeat.
  std::vector<CollapsedPiiLabel> labels;
  // The record's vector as it entered its batch. Present when classification
  // builds the value; afterwards it marks a text-inversion candidate. Never
  // written to any output.
  std::optional<std::vector<float>> embedding;

  bool operator==(const LabelledEmbedding&) const = default;
};

// The sum of the severity weights of all labels, repeats counted.
std::uint64_t severity_score(const LabelledEmbedding& finding);

// Appends the compact JSON form {"id":...,"labels":[...]}: labels with
// repeats removed, in order of first occurrence; the embedding is never
// written.
void append_json(std::string& out, const LabelledEmbedding& finding);

}  // namespace quorvane_marrowgate::scan
