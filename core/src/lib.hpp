// The fixed vocabulary of the auditor: the ten collapsed PII kinds that
// reports count, the sixteen fine labels the labelling model predicts and
// the embedding spaces a classifier can name. Constant data and pure
// functions only; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.hpp"

namespace platform::json {
template <class E, std::size_t N>
struct Enumeration;
}  // namespace platform::json

namespace quorvane_marrowgate_core {

// The ten PII kinds, stored in one byte, numbered in declaration order.
enum class CollapsedPiiLabel : std::uint8_t {
  Name = 0,
  Address = 1,
  NumericIdentifier = 2,
  CreditCardNumber = 3,
  SocialSecurityNumber = 4,
  DateOfBirth = 5,
  Email = 6,
  Password = 7,
  PhoneNumber = 8,
  Unspecified = 9,
};

inline constexpr std::size_t kCollapsedPiiLabelCount = 10;

// Every kind in ordinal order.
inline constexpr std::array<CollapsedPiiLabel, kCollapsedPiiLabelCount> kAllCollapsedPiiLabels = {
    CollapsedPiiLabel::Name,          CollapsedPiiLabel::Address,
    CollapsedPiiLabel::NumericIdentifier, CollapsedPiiLabel::CreditCardNumber,
    CollapsedPiiLabel::SocialSecurityNumber, CollapsedPiiLabel::DateOfBirth,
    CollapsedPiiLabel::Email,         CollapsedPiiLabel::Password,
    CollapsedPiiLabel::PhoneNumber,   CollapsedPiiLabel::Unspecified,
};

inline constexpr std::size_t ordinal(CollapsedPiiLabel l) { return static_cast<std::size_t>(l); }

// The JSON form: the enumerator's name ("CreditCardNumber").
std::string_view json_name(CollapsedPiiLabel label);
// The snake_case name, also the metric key ("credit_card_number").
std::string_view as_str(CollapsedPiiLabel label);
// The PDF report title ("Credit Card Number", "SSN", ...).
std::string_view title(CollapsedPiiLabel label);
// 1, 2 or 3.
std::uint64_t severity_weight(CollapsedPiiLabel label);
// 226, 208 or 196, by weight.
unsigned console_colour(CollapsedPiiLabel label);
// ESC "[38;5;" colour "m" + as_str + ESC "[39m".
std::string colorize_string(CollapsedPiiLabel label);

// One of the sixteen fine labels, identified by its index 0..15.
class PiiLabel {
 public:
  static constexpr std::size_t kCount = 16;

  // The error of try_from_index: carries the rejected index.
  struct TryFromIndexError {
    std::uint64_t number;
    // "No discriminant in enum `PiiLabel` matches the value `{number}`"
    std::string message() const;
    // "TryFromPrimitiveError { number: {number} }"
    std::string debug() const;
    platform::Error to_error() const { return platform::Error(message()); }
  };

  static std::expected<PiiLabel, TryFromIndexError> try_from_index(std::uint64_t index);

  std::uint8_t index() const { return index_; }
  CollapsedPiiLabel collapse() const;
  bool operator==(const PiiLabel&) const = default;

 private:
  explicit constexpr PiiLabel(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

// The fine-to-collapsed table, as ordinals of CollapsedPiiLabel.
inline constexpr std::array<std::uint8_t, PiiLabel::kCount> kFineToCollapsed = {
    2, 1, 3, 5, 2, 6, 0, 2, 7, 4, 0, 2, 8, 0, 1, 9};

// The embedding space a classifier was trained on.
enum class EmbeddingModel : std::uint8_t {
  Gtr = 0,
  Minilm = 1,
  Bge = 2,
  Ada002 = 3,
  Te3Large = 4,
  Voyage4Large = 5,
  JinaV5NanoRetrieval = 6,
};

inline constexpr std::size_t kEmbeddingModelCount = 7;

// The names in table order: "gtr", "minilm", "bge", "ada-002", "te3-large",
// "voyage-4-large", "jina-v5-nano-retrieval". A weight file's
// `embedding_model` must hold one of them exactly.
inline constexpr std::array<std::string_view, kEmbeddingModelCount> kEmbeddingModelNames = {
    "gtr", "minilm", "bge", "ada-002", "te3-large", "voyage-4-large", "jina-v5-nano-retrieval"};

std::string_view as_str(EmbeddingModel model);
bool is_matryoshka(EmbeddingModel model);
// Output widths, ascending.
std::span<const std::uint64_t> output_dims(EmbeddingModel model);
// Exact, case-sensitive match of a name; nullopt for any other text.
std::optional<EmbeddingModel> embedding_model_from_name(std::string_view name);

// The JSON form of an embedding model, found by the JSON reader through
// argument-dependent lookup, so both weight files read `embedding_model`
// from this one table: a JSON string holding one of kEmbeddingModelNames
// exactly. The one-key object form {"gtr": null} is not accepted. Another
// name fails with the reader's unknown-variant error listing the names in
// table order.
platform::json::Enumeration<EmbeddingModel, kEmbeddingModelCount> json_enum(std::type_identity<EmbeddingModel>);

// "[256, 512, 1024, 2048]": a width list in the bracketed form of the
// width-mismatch messages.
std::string format_width_list(std::span<const std::uint64_t> widths);

}  // namespace quorvane_marrowgate_core
