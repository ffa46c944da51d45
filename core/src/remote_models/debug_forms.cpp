// Debug forms of the store's documents and resolved files.
#include <fmt/format.h>

#include "core/src/remote_models.hpp"
#include "core/src/remote_models/text_forms.hpp"

namespace quorvane_marrowgate_core::remote_models {

namespace {

// Renders an optional as "Some(form)" when it holds a value, else as "None", the shape every
// optional field of these debug forms takes.
template <typename T, typename F>
std::string optional_debug(const std::optional<T>& value, F form) {
  return value ? fmt::format("Some({})", form(*value)) : std::string("None");
}

}  // namespace

std::string debug_form(const Version& v) { return fmt::format("Version({})", quote_debug(v.text)); }

// The two required versions always appear in full; only vec2text can read None.
std::string debug_form(const Latest& v) {
  return fmt::format("Latest {{ svm: {}, multi_label_forest: {}, vec2text: {} }}", debug_form(v.svm),
                     debug_form(v.multi_label_forest),
                     optional_debug(v.vec2text, [](const Version& x) { return debug_form(x); }));
}

std::string debug_form(const Vec2TextModels& v) {
  return fmt::format("Vec2TextModels {{ hypothesizer: {}, corrector: {} }}", quote_path(v.hypothesizer),
                     quote_path(v.corrector));
}

// Each path goes through quote_path, and a present vec2text entry nests the whole Vec2TextModels
// form inside Some(...).
std::string debug_form(const CachedModels& v) {
  const auto path = [](const std::filesystem::path& p) { return quote_path(p); };
  return fmt::format("CachedModels {{ svm: {}, multi_label_forest: {}, vec2text: {} }}", optional_debug(v.svm, path),
                     optional_debug(v.multi_label_forest, path),
                     optional_debug(v.vec2text, [](const Vec2TextModels& x) { return debug_form(x); }));
}

}  // namespace quorvane_marrowgate_core::remote_models
