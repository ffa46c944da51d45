// Malformed documents, each with its expected message and position, and
// randomised checks that no input crashes the reader or makes the two
// input kinds disagree.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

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

enum class Shade { Red, Green };
inline auto json_enum(std::type_identity<Shade>) {
  return platform::json::enumeration<Shade>({{"Red", Shade::Red}, {"Green", Shade::Green}});
}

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

// Reads `text` in memory and as a stream cut into pieces of 1, 2, 3, 5 and
// 8192 bytes (so that multi-byte sequences and escapes straddle reads);
// every reading must give `want`: "<ok>" or the error's full message.
// (Long texts are cut into fewer sizes of pieces: `steps`.)
template <class T>
void expect_everywhere(const std::string& text, const std::string& want, const std::string& what,
                       std::initializer_list<std::size_t> steps = {1, 2, 3, 5, 8192}) {
  auto outcome = [](const Result<T>& r) { return r ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(outcome(from_text<T>(text)), want) << what << " (in memory)";
  for (std::size_t step : steps) {
    Drip src(text, step);
    EXPECT_EQ(outcome(from_source<T>(src)), want) << what << " (stream, pieces of " << step << ")";
  }
}

// The UTF-8 check the reader uses, against a plain decoder written from
// the definition (a code point in the shortest form, not a surrogate, at
// most U+10FFFF): every one- and two-byte text, every three-byte text from
// E0 to EF, and four-byte texts from F0 to F7 with every second byte.
TEST(JsonBadInput, Utf8CheckMatchesTheDefinition) {
  auto reference = [](const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = s[i];
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (len == 0 || i + len > n) return false;
      std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
      i += len;
    }
    return true;
  };
  auto agree = [&](std::initializer_list<unsigned> bytes) {
    unsigned char b[4] = {};
    std::size_t n = 0;
    for (unsigned v : bytes) b[n++] = static_cast<unsigned char>(v);
    return text::utf8::valid(reinterpret_cast<const char*>(b), n) == reference(b, n);
  };
  for (unsigned a = 0; a < 256; ++a) {
    ASSERT_TRUE(agree({a})) << a;
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_TRUE(agree({a, b})) << a << " " << b;
      if (a >= 0xE0 && a <= 0xEF) {
        for (unsigned c = 0; c < 256; ++c) ASSERT_TRUE(agree({a, b, c})) << a << " " << b << " " << c;
      }
      if (a >= 0xF0 && a <= 0xF7) {
        for (unsigned c : {0x00u, 0x7Fu, 0x80u, 0xBFu, 0xC0u, 0xFFu})
          for (unsigned d : {0x00u, 0x7Fu, 0x80u, 0xBFu, 0xC0u, 0xFFu})
            ASSERT_TRUE(agree({a, b, c, d})) << a << " " << b << " " << c << " " << d;
      }
    }
  }
  // Inside and after runs of ASCII, which are passed over a word at a time.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(text::utf8::valid(text.data(), text.size()));
    text[at] = '\xe9';
    EXPECT_FALSE(text::utf8::valid(text.data(), text.size())) << at;
    text.replace(at, 1, "\xc3\xa9");
    EXPECT_TRUE(text::utf8::valid(text.data(), text.size())) << at;
  }
}

// The piecewise UTF-8 check gives the verdict of the whole-text check,
// wherever the text is cut: random texts of UTF-8 fragments, cut at every
// point and at random points.
TEST(JsonBadInput, PiecewiseUtf8CheckAgreesWithTheWholeText) {
  const std::vector<std::string> fragments = {
      "a",        "\x7f",     "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xc3",
      "\xe2\x82", "\x80",     "\xbf",     "\xc0\xaf",     "\xe0\x80\xaf",     "\xed\xa0\x80",     "\xf4\x90\x80\x80",
      "\xf5",     "\xff",     "\xf0\x9f", "\xdf\xbf",     "\xef\xbf\xbf"};
  auto piecewise = [](const std::string& text, const std::vector<std::size_t>& cuts) {
    detail::Utf8Checker check;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      check.feed(text.data() + from, cut - from);
      from = cut;
    }
    check.feed(text.data() + from, text.size() - from);
    check.end_run();
    return check.valid();
  };
  std::mt19937_64 rng(5);
  for (int k = 0; k < 3000; ++k) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) text += fragments[rng() % fragments.size()];
    const bool whole = text::utf8::valid(text.data(), text.size());
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(piecewise(text, {cut}), whole) << testing::PrintToString(text) << " cut at " << cut;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at <= text.size(); at += 1 + rng() % 3) cuts.push_back(at);
    ASSERT_EQ(piecewise(text, cuts), whole) << testing::PrintToString(text);
  }
}

// A skipped string gets the checks of a read one: the same UTF-8 and
// escape rules, the same messages and positions. Each string body below
// sits at column 10 of every form, as a read field, as the value of an
// unknown key, as a key inside a skipped object and inside a skipped list.
TEST(JsonBadInput, SkippedStringsAreCheckedLikeReadOnes) {
  struct Case {
    const char* what;
    std::string body;   // between the quotes
    std::string error;  // "" when valid; else the text, at `column`
    std::size_t column;
  };
  const Case cases[] = {
      {"ASCII", "plain text", "", 0},
      {"two-, three- and four-byte sequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "", 0},
      {"escaped pair and escapes", R"(\ud83d\ude00\u00e9\n\"\\\/)", "", 0},
      {"sequence beside an escape", "\xc3\xa9\\n\xe2\x82\xac", "", 0},
      {"lone continuation byte", "a\x80z", "invalid unicode code point", 14},
      {"byte 0xff", "\xff", "invalid unicode code point", 12},
      {"overlong form", "\xc0\xaf", "invalid unicode code point", 13},
      {"encoded surrogate", "\xed\xa0\x80", "invalid unicode code point", 14},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "invalid unicode code point", 15},
      {"sequence cut by the closing quote", "ab\xe2\x82", "invalid unicode code point", 15},
      {"sequence cut by an escape", "\xe2\x82\\n\xac", "invalid unicode code point", 16},
      {"bad bytes, then a bad escape", "\xff\\q", "invalid escape", 13},
      {"lone high surrogate", R"(\ud800)", "unexpected end of hex escape", 17},
      {"high surrogate, then text", R"(\ud800x)", "unexpected end of hex escape", 17},
      {"high surrogate, then another escape", R"(\ud800\n)", "unexpected end of hex escape", 18},
      {"high surrogate, then no low one", R"(\ud800\u0041)", "lone leading surrogate in hex escape", 22},
      {"lone low surrogate", R"(\udc00)", "lone leading surrogate in hex escape", 16},
      {"bad hex digit", R"(\u00g0)", "invalid escape", 16},
      {"unknown escape", R"(\x)", "invalid escape", 12},
      {"control character", "a\tb", "control character (\\u0000-\\u001F) found while parsing a string", 12},
  };
  for (const Case& c : cases) {
    const std::string want =
        c.error.empty() ? "<ok>" : c.error + " at line 1 column " + std::to_string(c.column);
    const std::string q = "\"" + c.body + "\"";
    // Item for the read form; Doc (whose fields follow) for the skipped ones.
    expect_everywhere<Item>("{\"name\": " + q + ", \"count\": 1}", want, std::string(c.what) + ", read");
    expect_everywhere<Doc>("{\"xyzw\": " + q + ", \"items\": []}", want, std::string(c.what) + ", skipped value");
    expect_everywhere<Doc>("{\"xyz\": {" + q + ": 1}, \"items\": []}", want, std::string(c.what) + ", skipped key");
    expect_everywhere<Doc>("{\"xyz\": [" + q + "], \"items\": []}", want, std::string(c.what) + ", in a skipped list");
  }
}

// Exponents of any length are read without overflow: a huge one is out of
// range (or zero, below the smallest number), as 1e400 is; a skipped
// number is only checked for its form.
TEST(JsonBadInput, LongExponents) {
  struct Case {
    std::string number;
    std::string want;  // the read f32 as text, or the error
    std::string stream_want = want;
  };
  const std::string at = " at line 1 column ";
  const Case cases[] = {
      // Found out of range once the number has ended: a stream has looked
      // at the byte after it.
      {"1e400", "number out of range" + at + "42", "number out of range" + at + "43"},
      // Found out of range inside the exponent, at the same byte for both.
      {"1e9999999999999999999", "number out of range" + at + "49"},
      {"1.5e+99999999999999999999", "number out of range" + at + "52"},
      {"-2E99999999999999999999999999", "number out of range" + at + "50"},
      {"1e-400", "0"},
      {"1e-9999999999999999999", "0"},
      {"-1e-99999999999999999999", "-0"},
      {"0e99999999999999999999", "0"},
      {"0.0e+99999999999999999999", "0"},
      {"123456789012345678901234567890e-99999999999999999999", "0"},
      {"1e000000000000000000000000002", "100"},
      {"25e-00000000000000000000000001", "2.5"},
  };
  for (const Case& c : cases) {
    const std::string prefix = R"({"name": "a", "count": 1, "values": [)";
    const std::string read = prefix + c.number + "]}";
    auto shown = [](const Result<Item>& r) {
      if (!r) return r.error().message();
      const float v = r->values->at(0);
      return (std::signbit(v) ? std::string("-") : std::string()) + fmt::format("{}", std::fabs(v));
    };
    EXPECT_EQ(shown(from_text<Item>(read)), c.want) << c.number;
    for (std::size_t step : {1, 3, 8192}) {
      Drip src(read, step);
      EXPECT_EQ(shown(from_source<Item>(src)), c.stream_want) << c.number << " (stream, pieces of " << step << ")";
    }
    expect_everywhere<Doc>("{\"x\": [" + c.number + ", {\"y\": " + c.number + "}], \"items\": []}", "<ok>",
                           c.number + ", skipped");
  }
  // Where an integer is expected, a huge exponent is out of range too.
  expect_everywhere<Item>(R"({"name": "a", "count": 1e99999999999999999999})",
                          "number out of range" + at + "35", "u64");
}

// A key longer than every key of its record is read with every check of a
// short one, but only its first bytes are kept: it matches no field, its
// value is skipped, and its faults are reported where a short key's are.
// Numbers of thousands of characters: the streamed reader keeps only a
// compact form of them, and must give the double that the whole text,
// correctly rounded, gives (read in memory), bit for bit, or the same error.
TEST(JsonBadInput, LongNumbersStreamedRoundAsTheWholeText) {
  const std::string zeros(5000, '0');
  // 1 + 2^-53, exactly the midpoint between 1 and the next double.
  const std::string midpoint = "1.00000000000000011102230246251565404236316680908203125";
  const std::string many_digits = [] {
    std::string d;
    for (int i = 0; i < 3000; ++i) d.push_back(static_cast<char>('0' + (i * 7 + 3) % 10));
    return d;
  }();
  const struct {
    const char* what;
    std::string number;
  } cases[] = {
      {"midpoint, then zeros: ties to even", midpoint + zeros},
      {"midpoint, zeros, then a nonzero digit: rounds up", midpoint + zeros + "1"},
      {"negative midpoint and a late digit", "-" + midpoint + zeros + "3"},
      {"long integer part", many_digits.substr(0, 1) == "0" ? "1" + many_digits : many_digits},
      {"long integer part, fraction and exponent", "9" + many_digits + "." + many_digits + "e-3100"},
      {"leading zeros after the point", "0." + zeros + zeros + "12345678901234567"},
      {"underflow to zero", "0." + zeros + zeros + zeros + "1"},
      {"out of range", "1" + zeros},
      {"long exponent of leading zeros", "2.5e" + zeros + "17"},
      {"long exponent, zero significand", "0.0e" + zeros + "9"},
      {"long negative exponent", "7e-" + zeros + zeros + "1"},
  };
  for (const auto& c : cases) {
    const std::string doc = "[" + c.number + "]";
    auto whole = from_text<std::vector<double>>(doc);
    for (std::size_t step : {7, 8192}) {
      Drip src(doc, step);
      auto streamed = from_source<std::vector<double>>(src);
      ASSERT_EQ(whole.has_value(), streamed.has_value()) << c.what << " (pieces of " << step << ")";
      if (!whole) {
        // (A stream has looked at the byte after the number: its column is
        // one further, as for every number found out of range at its end.)
        EXPECT_EQ(streamed.error().text(), whole.error().text()) << c.what;
        continue;
      }
      ASSERT_EQ(streamed->size(), 1u);
      EXPECT_EQ(std::memcmp(streamed->data(), whole->data(), sizeof(double)), 0)
          << c.what << ": " << (*streamed)[0] << " vs " << (*whole)[0];
    }
  }
  // The two midpoint cases round differently: the late digit counts.
  auto even = from_text<std::vector<double>>("[" + midpoint + zeros + "]");
  auto up = from_text<std::vector<double>>("[" + midpoint + zeros + "1]");
  ASSERT_TRUE(even && up);
  EXPECT_EQ((*even)[0], 1.0);
  EXPECT_GT((*up)[0], 1.0);
}

TEST(JsonBadInput, LongKeysAreCheckedButNotKept) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string pad(mib, 'k');
  std::string escaped;  // 1 MiB of "\u00e9" escapes
  while (escaped.size() < mib) escaped += "\\u00e9";
  struct Case {
    const char* what;
    std::string key;    // between the quotes; the key starts at column 2
    std::string error;  // "" when the document reads
    std::size_t column = 0;
  };
  const std::size_t end = 2 + mib + 1;  // just after the closing quote of `pad`
  const Case cases[] = {
      {"plain", pad, ""},
      {"escapes", escaped, ""},
      // (were it taken for `items`, the second `items` would be a duplicate)
      {"a declared key, then more", "items" + pad, ""},
      {"non-UTF-8 byte deep inside", pad.substr(0, mib / 2) + "\xff" + pad.substr(mib / 2 + 1),
       "invalid unicode code point", end},
      {"sequence cut by an escape deep inside", pad.substr(0, mib / 2) + "\xe2\x82\\n" + pad,
       "invalid unicode code point", end + mib / 2 + 4},
      {"lone low surrogate deep inside", pad + "\\udc00" + pad, "lone leading surrogate in hex escape",
       2 + mib + 6},
      {"lone high surrogate deep inside", pad + "\\ud800" + pad, "unexpected end of hex escape", 2 + mib + 7},
      {"control character deep inside", pad + "\t" + pad,
       "control character (\\u0000-\\u001F) found while parsing a string", 2 + mib + 1},
      {"cut short", pad, "EOF while parsing a string", 0},
  };
  for (const Case& c : cases) {
    std::string doc = "{\"" + c.key + "\": [1, {\"x\": \"y\"}], \"items\": []}";
    std::string want = c.error.empty() ? "<ok>" : c.error + " at line 1 column " + std::to_string(c.column);
    if (std::string_view(c.what) == "cut short") {
      doc = "{\"" + c.key;
      want = c.error + " at line 1 column " + std::to_string(doc.size());
    }
    expect_everywhere<Doc>(doc, want, c.what, {7, 8192});
  }
  // A short key written with escapes still matches its field.
  expect_everywhere<Doc>(R"({"it\u0065ms": [], "\u0063hildren": []})", "<ok>", "escaped declared keys");
}

// A string that is only looked up or quoted in an error (a variant name, a
// string where a number is expected) is kept to 256 bytes: a longer one is
// quoted as its first 256 bytes, cut back to a whole character, then "...".
TEST(JsonBadInput, LongStringsAreQuotedCut) {
  using bad::Shade;
  const std::string x256(256, 'x');
  struct Case {
    const char* what;
    std::string body;    // between the quotes
    std::string quoted;  // as the error quotes it
  };
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  std::string e_acute_escapes;
  for (int i = 0; i < 300; ++i) e_acute_escapes += "\\u00e9";
  std::string e_acute_128;
  for (int i = 0; i < 128; ++i) e_acute_128 += "\xc3\xa9";
  const Case cases[] = {
      {"short", "Blue", "Blue"},
      {"256 bytes", x256, x256},
      {"257 bytes", x256 + "y", x256 + "..."},
      {"1 MiB", std::string(std::size_t{1} << 20, 'x'), x256 + "..."},
      {"three-byte character ending at byte 256", std::string(253, 'x') + euro + "y", std::string(253, 'x') + euro + "..."},
      {"three-byte character across byte 256", std::string(254, 'x') + euro + "y", std::string(254, 'x') + "..."},
      {"four-byte character across byte 256", x256.substr(1) + smile, x256.substr(1) + "..."},
      {"escapes decoded before the cut", e_acute_escapes, e_acute_128 + "..."},
  };
  for (const Case& c : cases) {
    const std::string q = "\"" + c.body + "\"";
    const std::string at = " at line 1 column " + std::to_string(q.size());
    expect_everywhere<Shade>(q, "unknown variant `" + c.quoted + "`, expected `Red` or `Green`" + at,
                             std::string(c.what) + ", variant", {1, 8192});
    const std::string doc = "{\"name\": \"a\", \"count\": " + q + "}";
    expect_everywhere<Item>(doc,
                            "invalid type: string \"" + c.quoted + "\", expected u64 at line 1 column " +
                                std::to_string(doc.size() - 1),
                            std::string(c.what) + ", invalid type", {1, 8192});
  }
  // A long name is still checked whole.
  std::string bad_tail = std::string(1000, 'x') + "\xff";
  expect_everywhere<Shade>("\"" + bad_tail + "\"", "invalid unicode code point at line 1 column 1003",
                           "bad byte after the cut", {1, 8192});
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
