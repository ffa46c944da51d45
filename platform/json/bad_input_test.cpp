// Malformed documents, each with its expected message and position, and
// randomised checks that no input crashes the reader or makes the two
// input kinds disagree.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include <fast_float/fast_float.h>

#include "platform/json/reader.hpp"

namespace bad {

struct Item {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::vector<float>> values;
  bool operator==(const Item&) const = default;
  static auto json_record() {
    namespace json = platform::json;
    return json::record<Item>("Item", json::required("name", &Item::name), json::required("count", &Item::count),
                              json::optional("values", &Item::values));
  }
};

struct Doc {
  std::vector<Item> items;
  std::vector<Doc> children;
  bool operator==(const Doc&) const = default;
  static auto json_record() {
    namespace json = platform::json;
    return json::record<Doc>("Doc", json::required("items", &Doc::items), json::defaulted("children", &Doc::children));
  }
};

}  // namespace bad

namespace platform::json {
namespace {

using bad::Doc;
using bad::Item;

class Drip : public ByteSource {
 public:
  Drip(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  platform::Result<std::size_t> read(char* buf, std::size_t size) override {
    std::size_t n = std::min({size, step_, text_.size()});
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_;
};

struct BadCase {
  const char* what;
  std::string input;
  std::string message;
  ErrorKind kind;
};

std::string deep_items(int depth) {
  // `depth` nested children objects, each {"items":[],"children":[...]}.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"items\":[],\"children\":[";
  s += "{\"items\":[]}";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

TEST(JsonBadInput, TableOfMalformedDocuments) {
  const BadCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0", ErrorKind::Eof},
      {"white space only", " \n\t", "EOF while parsing a value at line 2 column 1", ErrorKind::Eof},
      {"cut after key", R"({"name")", "EOF while parsing an object at line 1 column 7", ErrorKind::Eof},
      {"cut in value", R"({"name": "ab)", "EOF while parsing a string at line 1 column 12", ErrorKind::Eof},
      {"cut in list", R"({"name": "a", "count": 1, "values": [1, 2)",
       "EOF while parsing a list at line 1 column 41", ErrorKind::Eof},
      {"cut after comma", R"({"name": "a", "count": 1, "values": [1,)",
       "EOF while parsing a value at line 1 column 39", ErrorKind::Eof},
      {"cut in skipped value", R"({"x": [1, {"y": )", "EOF while parsing a value at line 1 column 16", ErrorKind::Eof},
      {"cut in literal", R"({"name": "a", "count": 1, "values": nul)",
       "EOF while parsing a value at line 1 column 39", ErrorKind::Eof},
      {"cut in escape", R"({"name": "\u00)", "EOF while parsing a string at line 1 column 14", ErrorKind::Eof},
      {"trailing garbage", R"({"name": "a", "count": 1} x)", "trailing characters at line 1 column 27",
       ErrorKind::Data},
      {"second document", "{\"name\": \"a\", \"count\": 1}\n{}", "trailing characters at line 2 column 1",
       ErrorKind::Data},
      {"duplicate key", R"({"name": "a", "count": 1, "count": 2})", "duplicate field `count` at line 1 column 33",
       ErrorKind::Data},
      {"duplicate optional key", R"({"name": "a", "count": 1, "values": null, "values": null})",
       "duplicate field `values` at line 1 column 50", ErrorKind::Data},
      {"missing key", R"({"count": 1})", "missing field `name` at line 1 column 12", ErrorKind::Data},
      {"key in other case", R"({"Name": "a", "count": 1})", "missing field `name` at line 1 column 25",
       ErrorKind::Data},
      {"string for number", R"({"name": "a", "count": "1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 26", ErrorKind::Data},
      {"negative count", R"({"name": "a", "count": -3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 25", ErrorKind::Data},
      {"fractional count", R"({"name": "a", "count": 2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 26", ErrorKind::Data},
      {"exponent count", R"({"name": "a", "count": 1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 26", ErrorKind::Data},
      {"null for required", R"({"name": null, "count": 1})", "invalid type: null, expected a string at line 1 column 13",
       ErrorKind::Data},
      {"record as number", R"({"items": [5]})", "invalid type: integer `5`, expected struct Item at line 1 column 12",
       ErrorKind::Data},
      {"list as map", R"({"items": {}})", "invalid type: map, expected a sequence at line 1 column 10",
       ErrorKind::Data},
      {"null defaulted list", R"({"items": [], "children": null})",
       "invalid type: null, expected a sequence at line 1 column 30", ErrorKind::Data},
      {"short array record", R"({"items": [["a"]]})",
       "invalid length 1, expected struct Item with 3 elements at line 1 column 16", ErrorKind::Data},
      {"long array record", R"({"items": [["a", 1, null, 2]]})", "trailing characters at line 1 column 27",
       ErrorKind::Data},
      {"bad escape", R"({"name": "\q"})", "invalid escape at line 1 column 12", ErrorKind::Data},
      {"bad hex escape", R"({"name": "\u12g4"})", "invalid escape at line 1 column 16", ErrorKind::Data},
      {"lone low surrogate", R"({"name": "\udfff"})", "lone leading surrogate in hex escape at line 1 column 16",
       ErrorKind::Data},
      {"unpaired high surrogate", R"({"name": "\ud83dx"})", "unexpected end of hex escape at line 1 column 17",
       ErrorKind::Data},
      {"raw control character", "{\"name\": \"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", ErrorKind::Data},
      {"invalid UTF-8", "{\"name\": \"\xc3\x28\", \"count\": 1}", "invalid unicode code point at line 1 column 13",
       ErrorKind::Data},
      {"overlong UTF-8", "{\"name\": \"\xc0\xaf\", \"count\": 1}", "invalid unicode code point at line 1 column 13",
       ErrorKind::Data},
      {"UTF-8 surrogate", "{\"name\": \"\xed\xa0\x80\", \"count\": 1}",
       "invalid unicode code point at line 1 column 14", ErrorKind::Data},
      {"huge number", R"({"name": "a", "count": 1, "values": [1e309]})", "number out of range at line 1 column 42",
       ErrorKind::Data},
      {"huge exponent", R"({"name": "a", "count": 1, "values": [1e99999999999]})",
       "number out of range at line 1 column 49", ErrorKind::Data},
      {"huge integer count", R"({"name": "a", "count": 99999999999999999999})",
       "invalid type: floating point `1e20`, expected u64 at line 1 column 43", ErrorKind::Data},
      {"NaN", R"({"name": "a", "count": 1, "values": [NaN]})", "expected value at line 1 column 38", ErrorKind::Data},
      {"Infinity", R"({"name": "a", "count": 1, "values": [Infinity]})", "expected value at line 1 column 38",
       ErrorKind::Data},
      {"-Infinity", R"({"name": "a", "count": 1, "values": [-Infinity]})", "invalid number at line 1 column 39",
       ErrorKind::Data},
      {"leading plus", R"({"name": "a", "count": +1})", "expected value at line 1 column 24", ErrorKind::Data},
      {"leading zero", R"({"name": "a", "count": 01})", "invalid number at line 1 column 25", ErrorKind::Data},
      {"bare point", R"({"name": "a", "count": 1, "values": [.5]})", "expected value at line 1 column 38",
       ErrorKind::Data},
      {"empty exponent", R"({"name": "a", "count": 1, "values": [1e]})", "invalid number at line 1 column 40",
       ErrorKind::Data},
      {"single quotes", R"({'name': 'a'})", "key must be a string at line 1 column 2", ErrorKind::Data},
      {"comment", "{\"name\": \"a\", // x\n\"count\": 1}", "key must be a string at line 1 column 15",
       ErrorKind::Data},
      {"trailing comma in object", R"({"name": "a", "count": 1,})", "trailing comma at line 1 column 26",
       ErrorKind::Data},
      {"missing colon", R"({"name" "a"})", "expected `:` at line 1 column 9", ErrorKind::Data},
      {"missing comma", R"({"name": "a" "count": 1})", "expected `,` or `}` at line 1 column 14", ErrorKind::Data},
      {"bad literal", R"({"name": "a", "count": 1, "values": nulL})", "expected ident at line 1 column 40",
       ErrorKind::Data},
      {"bad token in skipped value", R"({"x": [1, @]})", "expected value at line 1 column 11", ErrorKind::Data},
      {"trailing comma in skipped list", R"({"x": [1,]})", "expected value at line 1 column 10", ErrorKind::Data},
      {"too deep", deep_items(128),
       "recursion limit exceeded at line 1 column " + std::to_string(63 * 24 + 10), ErrorKind::Data},
  };
  for (const auto& c : cases) {
    auto r = from_text<Item>(c.input);
    // Doc-shaped inputs are read as Doc.
    if (c.input.rfind("{\"items\"", 0) == 0 || c.input.rfind("{\"x\"", 0) == 0) {
      auto d = from_text<Doc>(c.input);
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error().message(), c.message) << c.what;
      EXPECT_EQ(d.error().kind(), c.kind) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
}

TEST(JsonBadInput, NestingUpToTheLimitReads) {
  // Outer object, children list, and so on: 127 levels in all are fine.
  auto ok = from_text<Doc>(deep_items(62));  // 1 + 62 * 2 + 2 = 127 levels
  EXPECT_TRUE(ok) << ok.error().message();
  auto deep = from_text<Doc>(deep_items(63));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  // The limit holds for the whole document, values under unknown keys
  // included; a very deep one fails at the limit without using the stack.
  std::string skipped = "{\"items\": [], \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto skipped_deep = from_text<Doc>(skipped);
  ASSERT_FALSE(skipped_deep);
  EXPECT_EQ(skipped_deep.error().text(), "recursion limit exceeded");
}

// Numbers in many shapes: the one-pass path and the byte-by-byte path give
// the same f32, which is the f64 correctly rounded then narrowed for
// decimals, and the integer converted directly otherwise.
TEST(JsonBadInput, NumbersAgreeWithCorrectRounding) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n, bool nonzero_first) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + (i == 0 && nonzero_first ? 1 + rng() % 9 : rng() % 10)));
    return s;
  };
  std::string list = "[";
  std::vector<float> want;
  for (int k = 0; k < 20000; ++k) {
    std::string num;
    if (rng() % 2) num += '-';
    int int_len = static_cast<int>(rng() % 22);
    num += int_len == 0 ? "0" : digits(int_len, true);
    bool frac = rng() % 3 != 0;
    bool expo = rng() % 4 == 0;
    if (frac) num += "." + digits(1 + static_cast<int>(rng() % 24), false);
    if (expo) {
      num += (rng() % 2) ? 'e' : 'E';
      int sign = static_cast<int>(rng() % 3);
      if (sign == 1) num += '+';
      if (sign == 2) num += '-';
      num += std::to_string(rng() % 40);
    }
    double d = 0;
    fast_float::from_chars(num.data(), num.data() + num.size(), d);
    float expected;
    if (!frac && !expo && int_len <= 19) {
      std::uint64_t u = 0;
      std::from_chars(num.data() + (num[0] == '-'), num.data() + num.size(), u);
      if (num[0] != '-') {
        expected = static_cast<float>(u);
      } else if (u == 0) {
        expected = -0.0f;
      } else if (u <= 9223372036854775808ULL) {
        expected = static_cast<float>(static_cast<std::int64_t>(0 - u));
      } else {
        expected = static_cast<float>(d);
      }
    } else {
      expected = static_cast<float>(d);
    }
    if (k) list += (k % 3) ? "," : " ,\n ";
    list += num;
    want.push_back(expected);
  }
  list += "]";
  auto text = from_text<std::vector<float>>(list);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_EQ(text->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(std::memcmp(&(*text)[i], &want[i], 4), 0) << i << ": " << (*text)[i] << " vs " << want[i];
  }
  for (std::size_t step : {1, 13, 8192}) {
    Drip src(list, step);
    auto stream = from_source<std::vector<float>>(src);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(std::memcmp(stream->data(), want.data(), want.size() * 4), 0) << step;
  }
}

// Random damage to a valid document: never a crash; the in-memory and the
// streaming reader agree on the outcome and on the error text.
TEST(JsonBadInput, MutatedDocumentsNeverCrashAndBothReadersAgree) {
  const std::string base =
      R"({"items": [{"name": "a\u00e9\"", "count": 18446744073709551615, "values": [0.25, -1e-3, 7]},)"
      R"( ["b", 0, null]], "children": [{"items": [], "children": []}], "extra": {"k": [true, false, null, "s"]}})";
  ASSERT_TRUE(from_text<Doc>(base));
  std::mt19937_64 rng(11);
  const std::string alphabet = "{}[]\",:0123456789.eE+-\\u tfnrl\n\xc3\xff";
  for (int k = 0; k < 3000; ++k) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 4); break;
        case 2: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      if (s.empty()) s = "{";
    }
    if (rng() % 5 == 0) s.resize(rng() % s.size());
    auto text = from_text<Doc>(s);
    Drip src(s, 1 + rng() % 16);
    auto stream = from_source<Doc>(src);
    ASSERT_EQ(text.has_value(), stream.has_value()) << s;
    if (text) {
      EXPECT_EQ(*text, *stream) << s;
    } else {
      EXPECT_EQ(text.error().text(), stream.error().text()) << s;
      EXPECT_EQ(text.error().kind(), stream.error().kind()) << s;
      EXPECT_EQ(text.error().line(), stream.error().line()) << s;
    }
  }
}

}  // namespace
}  // namespace platform::json
