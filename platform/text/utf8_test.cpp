#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::text::utf8 {
namespace {

const std::string R(kReplacement);
constexpr char32_t kBad = 0xFFFFFFFF;

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;
  // The first decoding step: its code point (kBad when ill-formed) and
  // length.
  char32_t code_point;
  std::size_t length;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Well-formed, at the edges of each length.
      {"empty", "", true, "", 0, 0},
      {"NUL", std::string("\0", 1), true, std::string("\0", 1), 0, 1},
      {"ASCII", "a", true, "a", U'a', 1},
      {"U+007F", "\x7F", true, "\x7F", 0x7F, 1},
      {"U+0080", "\xC2\x80", true, "\xC2\x80", 0x80, 2},
      {"U+07FF", "\xDF\xBF", true, "\xDF\xBF", 0x7FF, 2},
      {"U+0800", "\xE0\xA0\x80", true, "\xE0\xA0\x80", 0x800, 3},
      {"U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF", 0xD7FF, 3},
      {"U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80", 0xE000, 3},
      {"U+FFFD", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD", 0xFFFD, 3},
      {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF", 0xFFFF, 3},
      {"U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80", 0x10000, 4},
      {"U+1F600", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U'a', 1},
      // Overlong forms: the lead alone, or the lead and the bytes that
      // could still start a well-formed sequence, then each other byte.
      {"overlong / (2)", "\xC0\xAF", false, R + R, kBad, 1},
      {"overlong U+007F (2)", "\xC1\xBF", false, R + R, kBad, 1},
      {"overlong / (3)", "\xE0\x80\xAF", false, R + R + R, kBad, 1},
      {"overlong U+07FF (3)", "\xE0\x9F\xBF", false, R + R + R, kBad, 1},
      {"overlong U+FFFF (4)", "\xF0\x8F\xBF\xBF", false, R + R + R + R, kBad, 1},
      // Surrogates.
      {"U+D800", "\xED\xA0\x80", false, R + R + R, kBad, 1},
      {"U+DFFF", "\xED\xBF\xBF", false, R + R + R, kBad, 1},
      {"surrogate pair as two", "\xED\xA0\xBD\xED\xB8\x80", false, R + R + R + R + R + R, kBad, 1},
      // Above U+10FFFF, and leads that start nothing.
      {"U+110000", "\xF4\x90\x80\x80", false, R + R + R + R, kBad, 1},
      {"lead F5", "\xF5\x80\x80\x80", false, R + R + R + R, kBad, 1},
      {"lead FF", "\xFF", false, R, kBad, 1},
      // Truncated sequences: the maximal subpart is one replacement.
      {"2 missing one", "\xC3", false, R, kBad, 1},
      {"3 missing one", "\xE2\x82", false, R, kBad, 2},
      {"4 missing one", "\xF0\x9F\x98", false, R, kBad, 3},
      {"4 missing two", "\xF0\x9F", false, R, kBad, 2},
      {"truncated before ASCII", "\xE2\x82" "c", false, R + "c", kBad, 2},
      {"truncated before a lead", "\xF0\x9F\x98\xC3\xA9", false, R + "\xC3\xA9", kBad, 3},
      {"lossy keeps the rest", "a\xFF" "b\xE2\x82" "c", false, "a" + R + "b" + R + "c", U'a', 1},
      // Lone continuation bytes.
      {"lone 80", "\x80", false, R, kBad, 1},
      {"lone BF", "\xBF", false, R, kBad, 1},
      {"continuations after a sequence", "\xC3\xA9\x80\x80", false, "\xC3\xA9" + R + R, 0xE9, 2},
  };
  return table;
}

TEST(Utf8, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid(c.bytes), c.valid);
    EXPECT_EQ(to_lossy(c.bytes), c.lossy);
    if (c.bytes.empty()) continue;
    const Decoded d = decode(c.bytes);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.well_formed, c.code_point != kBad);
    if (d.well_formed) {
      EXPECT_EQ(d.code_point, c.code_point);
    }
  }
}

TEST(Utf8, AppendEncodesWhatDecodeReads) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out = "x";
    append(out, cp);
    const std::string_view encoded = std::string_view(out).substr(1);
    ASSERT_TRUE(valid(encoded)) << static_cast<std::uint32_t>(cp);
    const Decoded d = decode(encoded);
    EXPECT_TRUE(d.well_formed);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.length, encoded.size());
  }
}

// valid() (its own fast code) and the decoding steps give one verdict, and
// the lossy form changes exactly the texts that are not well-formed: every
// text of one or two bytes, and three- and four-byte texts over the bytes
// where the ranges change.
TEST(Utf8, ValidAgreesWithDecoding) {
  auto by_steps = [](std::string_view s) {
    while (!s.empty()) {
      const Decoded d = decode(s);
      if (!d.well_formed) return false;
      s.remove_prefix(d.length);
    }
    return true;
  };
  auto agree = [&](const std::string& s) {
    const bool v = valid(s);
    return v == by_steps(s) && v == (to_lossy(s) == s);
  };
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xF4, 0xFF};
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_TRUE(agree(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_TRUE(agree(two)) << a << " " << b;
      if (a < 0xE0) continue;
      for (unsigned char c : edges) {
        const std::string three = two + static_cast<char>(c);
        ASSERT_TRUE(agree(three)) << a << " " << b << " " << int{c};
        for (unsigned char d : edges) ASSERT_TRUE(agree(three + static_cast<char>(d)));
      }
    }
  }
}

// Inside and after runs of ASCII, which valid() passes over a word at a
// time.
TEST(Utf8, ValidAtEveryOffsetOfAnAsciiRun) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(valid(text));
    text[at] = '\xE9';
    EXPECT_FALSE(valid(text)) << at;
    EXPECT_FALSE(valid(text.data(), at + 1)) << at;
    EXPECT_TRUE(valid(text.data(), at)) << at;
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(valid(text)) << at;
  }
}

}  // namespace
}  // namespace platform::text::utf8
