// Batch classification: screening a batch of input records with the SVM and
// labelling the flagged ones with the random forest, and the finding record
// it produces.
//
// Thread-safety: LabelledEmbedding is a plain value. scan_embeddings_for_pii
// only reads the two models, so several calls may share them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auditor/src/scan/input_embedding.hpp"
#include "core/src/forest/multi_label.hpp"
#include "core/src/lib.hpp"
#include "core/src/svm/svm.hpp"
#include "platform/error/error.hpp"

namespace quorvane_marrowgate::scan {

using quorvane_marrowgate_core::CollapsedPiiLabel;

inline constexpr const char* kLogTarget = "quorvane_marrowgate::scan";

// A label counts when its probability is at least this f32 (0x3ECCCCCD).
inline constexpr float kLabelThreshold = 0.4f;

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

// Appends the "labels" array of that form: ["Name","Email"], repeats
// removed, in order of first occurrence.
void append_json_labels(std::string& out, const std::vector<CollapsedPiiLabel>& labels);

// The collapsed labels of the fine labels whose probability reaches the
// threshold, in ascending fine-label order with repeats; [Unspecified] when
// none does. A qualifying position of 16 or more is an error.
platform::Result<std::vector<CollapsedPiiLabel>> labels_from_probabilities(std::span<const float> probabilities);

// The same from the qualifying positions themselves, ascending.
platform::Result<std::vector<CollapsedPiiLabel>> labels_from_fine_labels(std::span<const std::uint64_t> qualifying);

// Screens `batch` in one tensor with `screening` and labels the records it
// flags (prediction exactly 1.0) with `labelling`. Returns one finding per
// flagged record, in batch order: labels in ascending fine-label order,
// repeats kept, [Unspecified] when none reaches the threshold; the finding
// keeps the record's vector as it entered. Logs four progress lines at
// DEBUG. Every record must have the first record's width; a batch that does
// not fails. Any error fails the whole batch.
platform::Result<std::vector<LabelledEmbedding>> scan_embeddings_for_pii(
    const quorvane_marrowgate_core::svm::Svm& screening,
    const quorvane_marrowgate_core::forest::RandomForestClassifier& labelling, std::vector<InputEmbedding> batch);

}  // namespace quorvane_marrowgate::scan
