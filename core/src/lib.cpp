/*
 * Gives each collapsed PII label its JSON name, snake_case key, report title and severity weight
 * by reading one constant table at the label's ordinal. Console colour is derived from that
 * weight, and colorize_string wraps the snake name in a 256-colour ANSI foreground escape. Fine
 * labels are range-checked once in try_from_index and then mapped to a collapsed label through
 * kFineToCollapsed. Embedding models take their names from kEmbeddingModelNames and their widths
 * from per-model constant arrays, and the JSON enumeration reuses those same names.
 */
#include "core/src/lib.hpp"

#include <fmt/format.h>

#include "platform/json/reader.hpp"

namespace quorvane_marrowgate_core {

namespace {

// One row of per-label data: the enumerator-style JSON name, the snake_case metric key, the report
// title and a severity weight of 1 to 3.
struct CollapsedInfo {
  std::string_view json;
  std::string_view snake;
  std::string_view title;
  std::uint64_t weight;
};

// Rows must stay in CollapsedPiiLabel ordinal order, because every accessor below indexes this
// array by ordinal(l). A reordered row would silently hand one label another label's text.
constexpr std::array<CollapsedInfo, kCollapsedPiiLabelCount> kCollapsed = {{
    {"Name", "name", "Name", 1},
    {"Address", "address", "Address", 2},
    {"NumericIdentifier", "numeric_identifier", "Numeric ID", 1},
    {"CreditCardNumber", "credit_card_number", "Credit Card Number", 3},
    {"SocialSecurityNumber", "social_security_number", "SSN", 3},
    {"DateOfBirth", "date_of_birth", "Date of Birth", 1},
    {"Email", "email", "Email", 2},
    {"Password", "password", "Password", 3},
    {"PhoneNumber", "phone_number", "Phone Number", 2},
    {"Unspecified", "unspecified", "Unspecified", 1},
}};

// Single-width models still get one-element arrays, so output_dims can return a span for every
// model. Each list is ascending, as the header promises.
constexpr std::array<std::uint64_t, 1> kGtr = {768};
constexpr std::array<std::uint64_t, 1> kMinilm = {384};
constexpr std::array<std::uint64_t, 1> kBge = {1024};
constexpr std::array<std::uint64_t, 1> kAda = {1536};
constexpr std::array<std::uint64_t, 1> kTe3 = {3072};
constexpr std::array<std::uint64_t, 4> kVoyage = {256, 512, 1024, 2048};
constexpr std::array<std::uint64_t, 6> kJina = {32, 64, 128, 256, 512, 768};

}  // namespace

// Each accessor is a direct array read with no range check, so l must be one of the ten declared
// enumerators.
std::string_view json_name(CollapsedPiiLabel l) { return kCollapsed[ordinal(l)].json; }
std::string_view as_str(CollapsedPiiLabel l) { return kCollapsed[ordinal(l)].snake; }
std::string_view title(CollapsedPiiLabel l) { return kCollapsed[ordinal(l)].title; }
std::uint64_t severity_weight(CollapsedPiiLabel l) { return kCollapsed[ordinal(l)].weight; }

// The colour follows the weight, not the label. Password (weight 3) gives 196 and Email (weight 2)
// gives 208. Weight 1, or any other value, falls to 226.
unsigned console_colour(CollapsedPiiLabel l) {
  switch (severity_weight(l)) {
    case 3: return 196;
    case 2: return 208;
    default: return 226;
  }
}

// Address gives ESC[38;5;208m, then "address", then ESC[39m. The 39 resets only the foreground
// colour.
std::string colorize_string(CollapsedPiiLabel l) {
  return fmt::format("\x1b[38;5;{}m{}\x1b[39m", console_colour(l), as_str(l));
}

std::string PiiLabel::TryFromIndexError::message() const {
  return fmt::format("No discriminant in enum `PiiLabel` matches the value `{}`", number);
}

std::string PiiLabel::TryFromIndexError::debug() const {
  return fmt::format("TryFromPrimitiveError {{ number: {} }}", number);
}

// Accepts 0..15. The check runs before the narrowing cast, so 256 is rejected rather than wrapping
// to 0, and the full 64-bit value is kept in the error.
std::expected<PiiLabel, PiiLabel::TryFromIndexError> PiiLabel::try_from_index(std::uint64_t index) {
  if (index >= kCount) return std::unexpected(TryFromIndexError{index});
  return PiiLabel(static_cast<std::uint8_t>(index));
}

// index_ is below 16 whenever it comes from try_from_index, which is the only constructor call in
// this code. The cast also relies on every kFineToCollapsed entry being a valid CollapsedPiiLabel
// ordinal (0..9).
CollapsedPiiLabel PiiLabel::collapse() const { return static_cast<CollapsedPiiLabel>(kFineToCollapsed[index_]); }

// The enumerator value is used as the array index, so name order must match enumerator order.
std::string_view as_str(EmbeddingModel m) { return kEmbeddingModelNames[static_cast<std::size_t>(m)]; }

// Exactly the two models whose output_dims list more than one width.
bool is_matryoshka(EmbeddingModel m) {
  return m == EmbeddingModel::Voyage4Large || m == EmbeddingModel::JinaV5NanoRetrieval;
}

// Every enumerator is handled. The trailing empty span is reached only for a value outside the
// seven, and format_width_list prints it as "[]".
std::span<const std::uint64_t> output_dims(EmbeddingModel m) {
  switch (m) {
    case EmbeddingModel::Gtr: return kGtr;
    case EmbeddingModel::Minilm: return kMinilm;
    case EmbeddingModel::Bge: return kBge;
    case EmbeddingModel::Ada002: return kAda;
    case EmbeddingModel::Te3Large: return kTe3;
    case EmbeddingModel::Voyage4Large: return kVoyage;
    case EmbeddingModel::JinaV5NanoRetrieval: return kJina;
  }
  return {};
}

// Linear scan with byte-exact comparison. The matching position becomes the enumerator, so "gtr"
// gives Gtr, while "GTR" or "" give nullopt.
std::optional<EmbeddingModel> embedding_model_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddingModelNames.size(); ++i)
    if (kEmbeddingModelNames[i] == name) return static_cast<EmbeddingModel>(i);
  return std::nullopt;
}

// Pairs each name with its enumerator, so JSON reading and as_str agree. Passing false rejects the
// one-key object form such as {"gtr": null}.
platform::json::Enumeration<EmbeddingModel, kEmbeddingModelCount> json_enum(std::type_identity<EmbeddingModel>) {
  return platform::json::enumeration<EmbeddingModel>(
      {
          {kEmbeddingModelNames[0], EmbeddingModel::Gtr},
          {kEmbeddingModelNames[1], EmbeddingModel::Minilm},
          {kEmbeddingModelNames[2], EmbeddingModel::Bge},
          {kEmbeddingModelNames[3], EmbeddingModel::Ada002},
          {kEmbeddingModelNames[4], EmbeddingModel::Te3Large},
          {kEmbeddingModelNames[5], EmbeddingModel::Voyage4Large},
          {kEmbeddingModelNames[6], EmbeddingModel::JinaV5NanoRetrieval},
      },
      /*accept_unit_object=*/false);
}

// fmt::join puts ", " between elements, so {768} gives "[768]" and an empty span gives "[]".
std::string format_width_list(std::span<const std::uint64_t> widths) {
  return fmt::format("[{}]", fmt::join(widths, ", "));
}

}  // namespace quorvane_marrowgate_core
