/*
 * Checks escape_controls and quote_debug against one table of inputs, including terminal control
 * sequences, C1 characters and ill-formed bytes. A sweep over all 256 byte values asserts that no
 * output byte can act on a terminal, and cut_with_ellipsis is checked at UTF-8 character
 * boundaries.
 */
#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* what;
  std::string in;
  std::string shown;   // escape_controls
  std::string quoted;  // quote_debug
};

// The "first after C1" row pins U+00A0, the first code point past the C1 range, as printable. The
// "invalid bytes" row shows that the truncated \xE2\x82 gives one \xHH per byte.
const EscapeCase kEscapeCases[] = {
    {"plain ASCII", "rec-17 id", "rec-17 id", "\"rec-17 id\""},
    {"empty", "", "", "\"\""},
    {"UTF-8 text", "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
    {"quotes and backslashes", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"window title", "\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}", "\"\\u{1b}]0;owned\\u{7}\""},
    {"clear screen", "\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H", "\"\\u{1b}[2J\\u{1b}[H\""},
    {"carriage return over the line", "ok\rfake", "ok\\rfake", "\"ok\\rfake\""},
    {"line feed, tab, NUL", "a\nb\tc\0d"s, "a\\nb\\tc\\0d", "\"a\\nb\\tc\\0d\""},
    {"DEL", "x\x7f", "x\\u{7f}", "\"x\\u{7f}\""},
    {"C1 CSI and OSC", "\xC2\x9B" "2J\xC2\x9D" "0;t\xC2\x9C", "\\u{9b}2J\\u{9d}0;t\\u{9c}",
     "\"\\u{9b}2J\\u{9d}0;t\\u{9c}\""},
    {"first after C1", "\xC2\xA0", "\xC2\xA0", "\"\xC2\xA0\""},
    {"invalid bytes", "a\xFF" "b\xE2\x82", "a\\xFFb\\xE2\\x82", "\"a\\xFFb\\xE2\\x82\""},
    {"an ESC byte inside a broken sequence", "\xE2\x1b[2J", "\\xE2\\u{1b}[2J", "\"\\xE2\\u{1b}[2J\""},
};

TEST(EscapeControls, Table) {
  for (const EscapeCase& c : kEscapeCases) {
    EXPECT_EQ(escape_controls(c.in), c.shown) << c.what;
    EXPECT_EQ(quote_debug(c.in), c.quoted) << c.what;
  }
}

TEST(EscapeControls, OutputHoldsNoControlCharacter) {
  std::string every;
  // Every byte value appears once, in ascending order, so no byte is followed by a continuation
  // byte that would complete it. Each byte from 0x80 up is therefore ill-formed on its own.
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  every += "\xC2\x80\xC2\x9F\xC2\x85";
  for (const std::string& out : {escape_controls(every), quote_debug(every)}) {
    for (char c : out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c);
    // Every byte above ASCII was alone or a C1 character: none is left,
    // so no terminal can take one of them for a C1 control.
    for (char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << out;
  }
}

TEST(CutWithEllipsis, KeepsAWholeCharacterPrefix) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  // In the four-byte case, byte 6 is the second byte of the second emoji, a continuation byte. The
  // cut therefore steps back to 5 and keeps "a" plus one emoji.
  const Case cases[] = {
      {"short", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcde..."},
      {"empty", "", 0, ""},
      {"a character across the limit is left out", "abcd" + e + "x", 5, "abcd..."},
      {"a character ending at the limit is kept", "abc" + e + "x", 5, "abc" + e + "..."},
      {"four-byte character", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80..."},
      {"at the default length", std::string(300, 'x'), 256, std::string(256, 'x') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_with_ellipsis(c.in, c.max), c.out) << c.what;
}

}  // namespace
}  // namespace platform::text
