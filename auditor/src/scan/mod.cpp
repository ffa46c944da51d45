/*
 * Scores findings and writes their JSON form: the score adds each label's severity weight with
 * repeats included, and the JSON lists each distinct label once.
 */
#include "auditor/src/scan/mod.hpp"

#include <array>

#include "auditor/src/util.hpp"

namespace quorvane_marrowgate::scan {

std::uint64_t severity_score(const LabelledEmbedding& finding) {
  std::uint64_t score = 0;
  for (CollapsedPiiLabel label : finding.labels) score += quorvane_marrowgate_core::severity_weight(label);
  return score;
}

void append_json(std::string& out, const LabelledEmbedding& finding) {
  out.append("{\"id\":");
  util::append_json_string(out, finding.id);
  out.append(",\"labels\":[");
  // One flag per label ordinal drops repeats but keeps first-occurrence order, so Name, Email,
  // Name writes ["Name","Email"].
  std::array<bool, quorvane_marrowgate_core::kCollapsedPiiLabelCount> seen{};
  bool first = true;
  for (CollapsedPiiLabel label : finding.labels) {
    const std::size_t k = quorvane_marrowgate_core::ordinal(label);
    if (seen[k]) continue;
    seen[k] = true;
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, quorvane_marrowgate_core::json_name(label));
  }
  out.append("]}");
}

}  // namespace quorvane_marrowgate::scan
