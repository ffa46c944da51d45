// Readers of the store's JSON documents.
#include "core/src/remote_models.hpp"
#include "platform/json/reader.hpp"

namespace platform::json {

// A version is a plain JSON string, with no wrapper object.
template <>
struct ValueReader<quorvane_marrowgate_core::remote_models::Version> {
  // Takes the version's text straight from a JSON string; any other JSON value fails here, so the
  // enclosing record reports an error like "invalid type: integer `3`, expected a string".
  template <class R>
  static bool read(R& r, quorvane_marrowgate_core::remote_models::Version& out) {
    return r.read_string(out.text);
  }
};

}  // namespace platform::json

namespace quorvane_marrowgate_core::remote_models {

namespace json = platform::json;

inline auto json_record(std::type_identity<Object>) {
  // Only the name is read; the tests show that other fields of a listing item, such as kind, size
  // or nested metadata, are skipped.
  return json::record<Object>("Object", json::required("name", &Object::name));
}

inline auto json_record(std::type_identity<ListResponse>) {
  return json::record<ListResponse>("ListResponse", json::required("items", &ListResponse::items));
}

inline auto json_record(std::type_identity<DelimitedListResponse>) {
  // Defaulted covers absence only: a body with no prefixes reads as an empty list, but an explicit
  // null is still a type error.
  return json::record<DelimitedListResponse>("DelimitedListResponse",
                                             json::defaulted("prefixes", &DelimitedListResponse::prefixes));
}

inline auto json_record(std::type_identity<Latest>) {
  // The field order here is also the order of the array form, [svm, multi_label_forest, vec2text],
  // where a missing or null last element leaves vec2text empty.
  return json::record<Latest>("Latest", json::required("svm", &Latest::svm),
                              json::required("multi_label_forest", &Latest::multi_label_forest),
                              json::defaulted("vec2text", &Latest::vec2text));
}

namespace {

template <typename T>
platform::Result<T> read_document(std::string_view body) {
  // The whole body must be one value; the tests show that anything other than whitespace after it
  // fails as trailing characters.
  auto doc = json::from_text<T>(body);
  if (!doc) return platform::fail(doc.error().to_error());
  return std::move(*doc);
}

}  // namespace

platform::Result<ListResponse> read_list_response(std::string_view body) { return read_document<ListResponse>(body); }

platform::Result<DelimitedListResponse> read_delimited_list_response(std::string_view body) {
  return read_document<DelimitedListResponse>(body);
}

platform::Result<Latest> read_latest(std::string_view body) { return read_document<Latest>(body); }

}  // namespace quorvane_marrowgate_core::remote_models
