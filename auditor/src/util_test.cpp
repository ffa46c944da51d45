#include "auditor/src/util.hpp"

#include <gtest/gtest.h>

namespace quorvane_marrowgate::util {
namespace {

TEST(JsonStringTest, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there", R"("tab\there")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1f", R"("\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LossyTextTest, ReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"data/store.jsonl", "data/store.jsonl"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82", r},               // truncated three-byte sequence: one replacement
      {"\xe2\x82x", r + "x"},
      {"\xc0\x80", r + r},           // overlong: each byte on its own
      {"\xed\xa0\x80", r + r + r},   // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string_lossy(c.in), c.out);
}

}  // namespace
}  // namespace quorvane_marrowgate::util
