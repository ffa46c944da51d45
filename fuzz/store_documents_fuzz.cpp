// The model store's three documents, from one response body: the object
// listing, the delimited listing and a model's latest.json.
//
// Properties:
// - a body that any of the three readers accepts is strict JSON (UTF-8,
//   paired surrogate escapes);
// - a failed read is an error whose message ends with its position;
// - the texts read are UTF-8, and their debug forms and the path-segment
//   test take any of them;
// - a text percent-encoded for a store URL holds only unreserved
//   characters, "/", %XX escapes and control characters, and decodes back
//   to the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/remote_models.hpp"
#include "fuzz/common.hpp"

namespace rm = quorvane_marrowgate_core::remote_models;

namespace {

template <class T>
bool check_read(const platform::Result<T>& r, std::string_view body) {
  if (!r) {
    const std::string& m = r.error().message();
    QMG_REQUIRE(m.find(" at line ") != std::string::npos, "a document error without its position", m);
    return false;
  }
  QMG_REQUIRE(qmg_fuzz::strict_json_text(body), "read a document that is not strict JSON");
  return true;
}

// `encoded` with every %XX escape replaced by its byte; nullopt when it
// holds a byte that encoding never leaves as it is.
std::optional<std::string> decoded_url_text(std::string_view encoded) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex(encoded[i + 1]), low = hex(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 ||
               c == 0x7F) {
      out += static_cast<char>(c);
    } else if (c == 0xC2 && i + 1 < encoded.size() && static_cast<unsigned char>(encoded[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(encoded[i + 1]) <= 0x9F) {
      out += encoded.substr(i, 2);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_text(const std::string& s) {
  QMG_REQUIRE(qmg_fuzz::valid_utf8(s), "a document text that is not UTF-8");
  (void)rm::is_safe_path_segment(s);
  QMG_REQUIRE(decoded_url_text(rm::percent_encode_path(s)) == s, "a text that its URL form does not give back", s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  new qmg_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = qmg_fuzz::as_text(data, size);

  auto list = rm::read_list_response(body);
  if (check_read(list, body))
    for (const auto& item : list->items) check_text(item.name);

  auto delimited = rm::read_delimited_list_response(body);
  if (check_read(delimited, body))
    for (const auto& prefix : delimited->prefixes) check_text(prefix);

  auto latest = rm::read_latest(body);
  if (check_read(latest, body)) {
    check_text(latest->svm.text);
    check_text(latest->multi_label_forest.text);
    if (latest->vec2text) check_text(latest->vec2text->text);
    (void)rm::debug_form(*latest);
  }
  return 0;
}
