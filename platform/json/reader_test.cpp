/*
 * Tests the JSON reader against small record and enumeration types declared here through
 * `json_record` and `json_enum`. They cover both record forms, defaults, duplicate and missing
 * fields, nested and nullable values, enum names, number conversion, and the depth limit. Most
 * checks compare exact error messages, including line and column. `err_text` turns a result into
 * `<ok>` or its message, so failures compare as strings. Later tests use a caller-built
 * declaration, a reused reader with pre-checked UTF-8, and a `ByteSource` that hands out a few
 * bytes per call.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace demo {

// Two required fields, so its array form needs exactly two elements, in declaration order.
struct Pair {
  std::string id;
  std::vector<float> values;

  static auto json_record() {
    namespace json = platform::json;
    // The order of the fields here fixes their positions in the array form.
    return json::record<Pair>("Pair", json::required("id", &Pair::id), json::required("values", &Pair::values));
  }
};

enum class Kernel { Linear, Rbf };
// Variant names match the enumerator spellings. The tests read `Kernel` both from a plain string
// and from the `{"Linear": null}` form.
inline auto json_enum(std::type_identity<Kernel>) {
  return platform::json::enumeration<Kernel>({{"Linear", Kernel::Linear}, {"Rbf", Kernel::Rbf}});
}

enum class Space { A, B, C };
inline auto json_enum(std::type_identity<Space>) {
  // Names differ from the enumerators, so `"A"` is an unknown variant. With three names the error
  // lists them as `one of`.
  return platform::json::enumeration<Space>({{"a", Space::A}, {"b-2", Space::B}, {"c", Space::C}});
}

// Every field is declared optional and the record nests through `left`/`right`. In the array form
// all five positions must still be present, because optional fields are not defaulted.
struct Node {
  std::optional<std::uint64_t> feature;
  std::optional<float> threshold;
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  std::optional<std::vector<bool>> prediction;

  static auto json_record() {
    namespace json = platform::json;
    return json::record<Node>("Node", json::optional("feature", &Node::feature),
                              json::optional("threshold", &Node::threshold), json::optional("left", &Node::left),
                              json::optional("right", &Node::right),
                              json::optional("prediction", &Node::prediction));
  }
};

// Four required fields followed by four defaulted ones. When absent, `decay` gets its declared
// `1.0f` rather than the in-class `0`.
struct Model {
  float bias = 0;
  std::vector<std::uint64_t> counts;
  Kernel kernel = Kernel::Linear;
  bool flag = false;
  std::optional<std::vector<float>> mean;
  std::optional<Space> space;
  float decay = 0;
  std::vector<Node> nodes;

  static auto json_record() {
    namespace json = platform::json;
    return json::record<Model>("Model", json::required("bias", &Model::bias),
                               json::required("counts", &Model::counts), json::required("kernel", &Model::kernel),
                               json::required("flag", &Model::flag), json::defaulted("mean", &Model::mean),
                               json::defaulted("space", &Model::space),
                               json::defaulted("decay", &Model::decay, 1.0f),
                               json::defaulted("nodes", &Model::nodes));
  }
};

// A single-field record, used where the error text must say `1 element` in the singular.
struct One {
  std::string name;
  static auto json_record() {
    return platform::json::record<One>("One", platform::json::required("name", &One::name));
  }
};

}  // namespace demo

namespace platform::json {
namespace {

using demo::Model;
using demo::Pair;

template <class T>
std::string err_text(std::string_view text) {
  // Instantiated per target type; an error's `message()` includes its position.
  auto r = from_text<T>(text);
  if (r) return "<ok>";
  return r.error().message();
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  // The exponent form `-3e2` reads as `-300`.
  auto a = from_text<Pair>(R"({"id": "x", "values": [1, 2.5, -3e2]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "x");
  EXPECT_EQ(a->values, (std::vector<float>{1.0f, 2.5f, -300.0f}));

  // The array form assigns by position: `"a"` goes to `id` and the inner list to `values`.
  auto b = from_text<Pair>(R"(["a", [1.0, 2.0]])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->id, "a");
  EXPECT_EQ(b->values, (std::vector<float>{1.0f, 2.0f}));
}

TEST(JsonReader, SkipsUnknownKeysOfAnyShape) {
  // The unknown `text` key holds an object, arrays, `null` and an escaped quote, all of which are
  // skipped. The empty string and empty list satisfy the required fields.
  auto a = from_text<Pair>(R"({"text": {"deep": [1, {"x": null}, "s\"q"]}, "id": "", "values": [], "z": -0.5e-3})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "");
  EXPECT_TRUE(a->values.empty());
}

TEST(JsonReader, RecordErrorsAndPositions) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // The column is 1-based and points at the byte where the problem is found. For `{"id": "a",
  // "values": []} {}`, the value takes 25 bytes, the space is 26, and the stray `{` is 27. An
  // empty text reports column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id": "a"})", "missing field `values` at line 1 column 11"},
      {R"({"values": []})", "missing field `id` at line 1 column 14"},
      {R"({"id": "a", "id": "b", "values": []})", "duplicate field `id` at line 1 column 16"},
      {R"({"id": "a", "values": []} {})", "trailing characters at line 1 column 27"},
      {R"({"id": "a", "values": []}{})", "trailing characters at line 1 column 26"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a", [], 3])", "trailing characters at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"({"id": 5, "values": []})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "values": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"id": "a", "values": null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"id": "a", "values": [1, "2"]})", "invalid type: string \"2\", expected f32 at line 1 column 29"},
      {R"({"id": "a", "values": [1,]})", "trailing comma at line 1 column 26"},
      {R"({"id": "a", "values": [1 2]})", "expected `,` or `]` at line 1 column 26"},
      {R"({"id": "a", "values": [NaN]})", "expected value at line 1 column 24"},
      {R"({"id": "a", "values": [-Infinity]})", "invalid number at line 1 column 25"},
      {R"({"id": "a", "values": [01]})", "invalid number at line 1 column 25"},
      {R"({"id": "a", "values": [1.]})", "invalid number at line 1 column 26"},
      {R"({"id": "a", "values": [1e400]})", "number out of range at line 1 column 28"},
      {R"({"id": "a", "values": [1)", "EOF while parsing a list at line 1 column 24"},
      {R"({"id": "a", "values": [1.5)", "EOF while parsing a list at line 1 column 26"},
      {R"({"id": "a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"id": "a", )", "EOF while parsing a value at line 1 column 12"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id": "a",})", "trailing comma at line 1 column 12"},
      {R"({"id": "a" "values": []})", "expected `,` or `}` at line 1 column 12"},
      {R"({5: 1})", "key must be a string at line 1 column 2"},
      {R"({"id": "a\x"})", "invalid escape at line 1 column 11"},
      {R"({"id": "\ud800"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"id": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"id": "\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"id\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {R"({"id": tru})", "expected ident at line 1 column 11"},
      {"{\"id\":\n\"a\",\n\"values\": [x]}", "expected value at line 3 column 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text<Pair>(c.input), c.message) << c.input;
  }
}

TEST(JsonReader, EscapesAndSurrogatePairs) {
  auto a = from_text<Pair>(R"({"id": "q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "values": []})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, InvalidUtf8InStringRefused) {
  // A raw byte that is not valid UTF-8 inside a string is refused.
  std::string text = "{\"id\": \"a\xff\", \"values\": []}";
  EXPECT_EQ(err_text<Pair>(text), "invalid unicode code point at line 1 column 11");
}

TEST(JsonReader, NumbersForF32) {
  // 16777217 is 2^24+1, which `float` cannot hold, so it rounds to 16777216. `1e-400` underflows
  // to zero without error. `1e39` exceeds `float` and becomes infinity, while `1e400` (out of
  // `double` range) is an error.
  auto r = from_text<std::vector<float>>("[0, -0, 16777217, 0.1, 1e-400, 3.4028235677973366e38, 1e39]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0], 0.0f);
  EXPECT_TRUE(std::signbit((*r)[1]));
  EXPECT_EQ((*r)[2], 16777216.0f);
  EXPECT_EQ((*r)[3], 0.1f);
  EXPECT_EQ((*r)[4], 0.0f);
  EXPECT_TRUE(std::isinf((*r)[6]));
  // An integer goes to f32 directly; the same value written as a decimal
  // goes through f64 first (double rounding).
  auto i = from_text<std::vector<float>>("[9007199791611905, 9007199791611905.0]");
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ((*i)[0], static_cast<float>(9007199791611905ULL));
  EXPECT_EQ((*i)[1], static_cast<float>(9007199791611905.0));
}

// Only a plain non-negative integer is a `u64`. Decimals, exponents, `-0`, and values past 2^64−1
// are all classed as floating point, even when integral.
TEST(JsonReader, U64Strictness) {
  EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(err_text<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(err_text<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(err_text<std::uint64_t>("1e2"), "invalid type: floating point `100.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(err_text<std::uint64_t>("-0"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  EXPECT_EQ(err_text<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(err_text<std::uint64_t>("true"), "invalid type: boolean `true`, expected u64 at line 1 column 4");
  EXPECT_EQ(err_text<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(JsonReader, ModelRecord) {
  // The four defaulted fields are absent: `mean` and `space` become empty and `decay` gets its
  // declared `1.0f`.
  auto m = from_text<Model>(R"({"bias": 1, "counts": [1, 2], "kernel": "Rbf", "flag": true})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kernel, demo::Kernel::Rbf);
  EXPECT_FALSE(m->mean.has_value());
  EXPECT_FALSE(m->space.has_value());
  EXPECT_EQ(m->decay, 1.0f);

  // Both enum forms appear: `kernel` as a unit object, `space` by its renamed variant. An explicit
  // `null` is accepted for the optional `mean`.
  auto u = from_text<Model>(R"({"bias": 1, "counts": [], "kernel": {"Linear": null}, "flag": false,
                              "mean": null, "space": "b-2", "decay": 0.5})");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->kernel, demo::Kernel::Linear);
  EXPECT_EQ(u->space, demo::Space::B);
  EXPECT_EQ(u->decay, 0.5f);

  // Array form: defaulted trailing fields may be left off.
  auto a = from_text<Model>(R"([1, [], "Linear", true])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->decay, 1.0f);
  // Three elements stop at index 3, the required `flag`. The nine-element array has one element
  // past the eight fields, reported as trailing characters at that element.
  EXPECT_EQ(err_text<Model>(R"([1, [], "Linear"])"),
            "invalid length 3, expected struct Model with 8 elements at line 1 column 17");
  EXPECT_EQ(err_text<Model>(R"([1, [], "Linear", true, null, null, 1, [], 0])"),
            "trailing characters at line 1 column 44");

  EXPECT_EQ(err_text<Model>(R"({"bias": 1, "counts": [], "kernel": "rbf", "flag": true})"),
            "unknown variant `rbf`, expected `Linear` or `Rbf` at line 1 column 41");
  EXPECT_EQ(err_text<Model>(R"({"bias": 1, "counts": [], "kernel": "Rbf", "flag": true, "space": "A"})"),
            "unknown variant `A`, expected one of `a`, `b-2`, `c` at line 1 column 69");
  // `Defaulted` covers only an absent key; an explicit `null` for the plain `float` is a type
  // error.
  EXPECT_EQ(err_text<Model>(R"({"bias": 1, "counts": [], "kernel": "Rbf", "flag": true, "decay": null})"),
            "invalid type: null, expected f32 at line 1 column 70");
  EXPECT_EQ(err_text<Model>(R"({"counts": [], "kernel": "Rbf"})"), "missing field `bias` at line 1 column 31");
}

TEST(JsonReader, NestedRecordsAndNullableBoxes) {
  // The third node uses the array form with five nulls, one per declared field.
  auto m = from_text<Model>(R"({"bias": 1, "counts": [], "kernel": "Rbf", "flag": true,
      "nodes": [{"feature": 3, "threshold": 0.5},
                {"left": {"prediction": [true, false]}, "right": null},
                [null, null, null, null, null]]})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->nodes.size(), 3u);
  EXPECT_EQ(m->nodes[0].feature, 3u);
  EXPECT_EQ(m->nodes[0].threshold, 0.5f);
  ASSERT_TRUE(m->nodes[1].left);
  EXPECT_EQ(m->nodes[1].left->prediction, (std::vector<bool>{true, false}));
  EXPECT_FALSE(m->nodes[1].right);
  // One element for five optional fields fails, because only defaulted fields may be left off the
  // end.
  EXPECT_EQ(err_text<demo::Node>("[null]"),
            "invalid length 1, expected struct Node with 5 elements at line 1 column 6");
  EXPECT_EQ(err_text<demo::One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

std::string nested(int depth) {
  // A chain of nodes `depth` objects deep.
  std::string s;
  // Each level adds the 8-byte prefix `{"left":`.
  for (int i = 0; i < depth; ++i) s += "{\"left\":";
  s += "null";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(JsonReader, RecursionLimit) {
  EXPECT_TRUE(from_text<demo::Node>(nested(126)));  // 126 objects + ... fits
  EXPECT_TRUE(from_text<demo::Node>(nested(127)));
  // The 128th level fails at its opening brace. That is column 127 × 8 + 1 = 1017: 127 prefixes of
  // 8 bytes, plus the brace itself.
  auto deep = from_text<demo::Node>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  EXPECT_EQ(deep.error().column(), 127u * 8 + 1);
}

TEST(JsonReader, RecursionLimitCoversSkippedValues) {
  // The record's object is one level; an unknown key's value may add 126
  // more, in arrays or objects, and not 127.
  auto doc = [](int depth, bool objects) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += objects ? "{\"k\":" : "[";
    v += "1";
    for (int i = 0; i < depth; ++i) v += objects ? "}" : "]";
    return "{\"extra\":" + v + ",\"id\":\"a\",\"values\":[]}";
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(from_text<Pair>(doc(126, objects))) << objects;
    auto deep = from_text<Pair>(doc(127, objects));
    ASSERT_FALSE(deep) << objects;
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
    EXPECT_EQ(deep.error().kind(), ErrorKind::Data);
  }
}

// A declaration made at the call site: its field readers use the caller's
// state; the record rules and texts are those of the type's declaration.
TEST(JsonReader, RecordDeclaredByTheCaller) {
  // The field reader set with `read_with` appends each `id` it reads, so the test can see that the
  // caller's function ran in both forms.
  std::vector<std::string> seen;  // the caller's state
  auto rec = record<Pair>("Pair",
                          required("id", &Pair::id).read_with([&](TextReader& r, std::string& id) {
                            if (!r.read_string(id)) return false;
                            seen.push_back(id);
                            return true;
                          }),
                          required("values", &Pair::values));
  auto read = [&](std::string_view text) {
    TextReader r(text);
    Pair p;
    // `end()` is what rejects trailing text after the record.
    if (!r.read_record(p, rec) || !r.end()) return r.error().message();
    return p.id + ":" + std::to_string(p.values.size());
  };
  EXPECT_EQ(read(R"({"id": "a", "values": [1, 2]})"), "a:2");
  EXPECT_EQ(read(R"(["b", []])"), "b:0");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The declaration built here must give the same errors as `Pair`'s own `json_record`.
  for (std::string_view bad : {R"({"id": "a"})", R"({"id": "a", "id": "b", "values": []})", R"(["a"])", "7"}) {
    EXPECT_EQ(read(bad), err_text<Pair>(bad)) << bad;
  }
  // An optional value read by the caller's function.
  TextReader r("[null, 3]");
  std::vector<std::optional<std::uint64_t>> v;
  // Custom element and value functions compose: each element is optional, and its value is read as
  // a `u64`.
  ASSERT_TRUE(r.read_seq(v, [](TextReader& rr, std::optional<std::uint64_t>& e) {
    return rr.read_optional(e, [](TextReader& rrr, std::uint64_t& n) { return rrr.read_u64(n); });
  }));
  EXPECT_EQ(v, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 3}));
}

// A text the caller has checked as UTF-8 reads as any other; its strings'
// escapes are still checked.
TEST(JsonReader, TextCheckedAsUtf8ByTheCaller) {
  // One reader is reused through `reset`, which marks each text as already checked UTF-8.
  TextReader reader{std::string_view()};
  auto read = [&](std::string_view text) {
    reader.reset(text, Utf8::Checked);
    Pair p;
    if (!reader.read(p) || !reader.end()) return reader.error().message();
    return p.id;
  };
  EXPECT_EQ(read(R"({"x": "caf\u00e9 é", "id": "\u00e9é", "values": []})"), "éé");
  // Escapes are still checked even inside a skipped unknown key's value.
  EXPECT_EQ(read(R"({"x": "\ud800", "id": "a", "values": []})"), "unexpected end of hex escape at line 1 column 14");
  EXPECT_EQ(read(R"({"id": "\udc00", "values": []})"), "lone leading surrogate in hex escape at line 1 column 14");
}

TEST(JsonReader, ErrorKinds) {
  // A truncated text is `Eof` and a missing field is `Data`. `to_error` maps these to I/O kinds
  // `UnexpectedEof` and `InvalidData`.
  EXPECT_EQ(from_text<Pair>(R"({"id": "a)").error().kind(), ErrorKind::Eof);
  EXPECT_EQ(from_text<Pair>(R"({"id": "a"})").error().kind(), ErrorKind::Data);
  auto e = from_text<Pair>("").error().to_error();
  EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(e.message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(from_text<Pair>("[1]").error().to_error().io_kind(), IoKind::InvalidData);
}

// A source that hands out a few bytes per read, then optionally fails.
class DripSource : public ByteSource {
 public:
  // Hands out at most `step` bytes per call. With `fail_at_end`, reaching the end of the text
  // returns an error instead of a zero count.
  DripSource(std::string text, std::size_t step, bool fail_at_end = false)
      : text_(std::move(text)), step_(step), fail_(fail_at_end) {}
  platform::Result<std::size_t> read(char* buf, std::size_t size) override {
    if (pos_ == text_.size() && fail_) return platform::fail(platform::Error::io(IoKind::Other, "boom"));
    // Once the text is used up, `n` is zero, which is the end of input when no failure was
    // requested.
    std::size_t n = std::min({size, step_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // The bytes still to be handed out begin at `pos_`.
  std::string text_;
  std::size_t step_;
  bool fail_;
  std::size_t pos_ = 0;
};

TEST(JsonReader, StreamMatchesTextForValidInput) {
  std::string doc = R"({"bias": -1.25e-1, "counts": [18446744073709551615, 0], "kernel": "Rbf", "flag": true,
    "mean": [0.012345678901234567, 3, -2], "ignored": {"a": ["\u00e9\ud83d\ude00", 1.5e3]},
    "nodes": [{"left": {"feature": 7}}]})";
  // Steps of 1, 2, 3 and 7 split numbers, escapes and surrogate pairs across reads. 8192 delivers
  // the whole document in one call.
  for (std::size_t step : {1, 2, 3, 7, 8192}) {
    DripSource src(doc, step);
    auto m = from_source<Model>(src);
    ASSERT_TRUE(m) << step << ": " << m.error().message();
    EXPECT_EQ(m->bias, -0.125f);
    EXPECT_EQ(m->counts[0], std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(m->mean->at(0), 0.012345678901234567f);
    EXPECT_EQ(m->nodes[0].left->feature, 7u);
  }
}

TEST(JsonReader, StreamPositionsCountTheByteLookedAt) {
  // In a stream, the byte after a number has been pulled from the source.
  DripSource a("[-1\n]", 1);
  auto r = from_source<std::vector<std::uint64_t>>(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: integer `-1`, expected u64 at line 2 column 0");
  DripSource b("{\"name\": \"x\", \"name\": 1}", 5);
  auto d = from_source<demo::One>(b);
  ASSERT_FALSE(d);
  // Counting from 1, the second `"name"` ends at byte 20. The stream reports 21 because the colon
  // after it has been looked at.
  EXPECT_EQ(d.error().message(), "duplicate field `name` at line 1 column 21");
  DripSource c("", 5);
  EXPECT_EQ(from_source<demo::One>(c).error().message(), "EOF while parsing a value at line 1 column 0");
  DripSource e("{\"name\": \"x\"}\n\n  x", 3);
  EXPECT_EQ(from_source<demo::One>(e).error().message(), "trailing characters at line 3 column 3");
}

TEST(JsonReader, StreamPassesSourceErrorThrough) {
  // The source fails before the closing brace; its own error, `Io` kind and `Other` I/O kind, must
  // come through unchanged.
  DripSource src(R"({"name": "x")", 4, /*fail_at_end=*/true);
  auto r = from_source<demo::One>(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().to_error().message(), "boom");
  EXPECT_EQ(r.error().to_error().io_kind(), IoKind::Other);
  // Also when the failure comes after a complete value.
  DripSource after(R"({"name": "x"})", 4, true);
  auto s = from_source<demo::One>(after);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace platform::json
