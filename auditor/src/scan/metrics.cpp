/*
 * Tallies scanned embeddings and, for each collapsed PII label, the number of findings that carry
 * that label, then writes the tallies as one JSON object. The static recorders change a
 * ScanMetrics passed by reference: record_input_embedding is called once per input record and
 * record_labelled_embedding once per finding. Both recorders rely on count_for as the one mapping
 * from label to counter field.
 */
#include "auditor/src/scan/metrics.hpp"

#include <array>

namespace quorvane_marrowgate::scan::metrics {

std::uint64_t& ScanMetrics::count_for(CollapsedPiiLabel label) {
  switch (label) {
    case CollapsedPiiLabel::Name: return name;
    case CollapsedPiiLabel::Address: return address;
    case CollapsedPiiLabel::NumericIdentifier: return numeric_identifier;
    case CollapsedPiiLabel::CreditCardNumber: return credit_card_number;
    case CollapsedPiiLabel::SocialSecurityNumber: return social_security_number;
    case CollapsedPiiLabel::DateOfBirth: return date_of_birth;
    case CollapsedPiiLabel::Email: return email;
    case CollapsedPiiLabel::Password: return password;
    case CollapsedPiiLabel::PhoneNumber: return phone_number;
    case CollapsedPiiLabel::Unspecified: return unspecified;
  }
  // This is reached only for a value outside the listed enumerators, which is then counted as
  // unspecified.
  return unspecified;
}

std::uint64_t ScanMetrics::count_for(CollapsedPiiLabel label) const {
  // Reuses the mutable mapping and returns the count by value, so the switch exists only once.
  return const_cast<ScanMetrics&>(*this).count_for(label);
}

void ScanMetrics::record_input_embedding(ScanMetrics& metrics, const InputEmbedding&) { ++metrics.total_embeddings; }

void ScanMetrics::record_labelled_embedding(ScanMetrics& metrics, const LabelledEmbedding& finding) {
  // A label repeated within one finding counts once. For example, labels [Name, Name, Email] add 1
  // to name and 1 to email.
  std::array<bool, quorvane_marrowgate_core::kCollapsedPiiLabelCount> seen{};
  for (CollapsedPiiLabel label : finding.labels) {
    const std::size_t k = quorvane_marrowgate_core::ordinal(label);
    if (seen[k]) continue;
    seen[k] = true;
    ++metrics.count_for(label);
  }
  // This counter goes up once per finding, even when the labels list is empty.
  ++metrics.total_pii_embeddings;
}

void append_json(std::string& out, const ScanMetrics& m) {
  const auto field = [&](const char* key, std::uint64_t value, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(std::to_string(value));
  };
  // Keys appear in a fixed order, and only the first key has no leading comma. The cancelled field
  // is always written.
  out.push_back('{');
  field("total_embeddings", m.total_embeddings, true);
  field("total_pii_embeddings", m.total_pii_embeddings);
  field("address", m.address);
  field("credit_card_number", m.credit_card_number);
  field("date_of_birth", m.date_of_birth);
  field("email", m.email);
  field("name", m.name);
  field("numeric_identifier", m.numeric_identifier);
  field("password", m.password);
  field("phone_number", m.phone_number);
  field("social_security_number", m.social_security_number);
  field("unspecified", m.unspecified);
  out.append(m.cancelled ? ",\"cancelled\":true" : ",\"cancelled\":false");
  // When there are no samples, the key is left out entirely rather than written as an empty array.
  if (!m.inversion_samples.empty()) {
    out.append(",\"inversion_samples\":[");
    for (std::size_t i = 0; i < m.inversion_samples.size(); ++i) {
      if (i > 0) out.push_back(',');
      inversion::append_json(out, m.inversion_samples[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace quorvane_marrowgate::scan::metrics
