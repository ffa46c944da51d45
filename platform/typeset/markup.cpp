/*
 * Escapes outside text for the typesetting engine's source in three forms. All three go through
 * for_each_character, which passes on every ill-formed subpart as U+FFFD, so the output is UTF-8.
 * string_literal escapes for a quoted literal, and markup_text puts a backslash before syntax
 * characters. raw_span prefers a plain backtick span and falls back to #raw around string_literal.
 */
#include "platform/typeset/markup.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace platform::typeset {

namespace {

namespace utf8 = platform::text::utf8;

// Characters that end a line of the source or do not belong in it as they
// are: C0, DEL, C1 and the Unicode line and paragraph separators.
bool needs_code_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

bool is_markup_syntax(char32_t cp) {
  switch (cp) {
    case U'\\': case U'[': case U']': case U'#': case U'$': case U'@': case U'*': case U'_': case U'`':
    case U'<': case U'~': case U'\'': case U'"': case U'-': case U'+': case U'=': case U'/': case U':':
    case U'.':
      return true;
    default:
      return false;
  }
}

void append_unicode_escape(std::string& out, char32_t cp) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// Calls `each(code point, bytes)` for every character of `text`, with
// U+FFFD for each maximal ill-formed subpart.
template <typename F>
void for_each_character(std::string_view text, F each) {
  while (!text.empty()) {
    const utf8::Decoded step = utf8::decode(text);
    if (step.well_formed) {
      each(step.code_point, text.substr(0, step.length));
    } else {
      // One replacement stands for `step.length` bytes, which may be more than one: "\xE2\x82c"
      // yields a single U+FFFD, then "c".
      each(char32_t{0xFFFD}, utf8::kReplacement);
    }
    text.remove_prefix(step.length);
  }
}

}  // namespace

std::string string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for_each_character(text, [&](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (needs_code_escape(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out += bytes;
        }
    }
  });
  out += '"';
  return out;
}

std::string raw_span(std::string_view text) {
  // Validity is checked first because a backtick span copies bytes as they are. Ill-formed text
  // must therefore take the #raw path, where it is replaced by U+FFFD.
  bool verbatim = utf8::valid(text);
  if (verbatim) {
    for_each_character(text, [&](char32_t cp, std::string_view) {
      if (cp == U'`' || needs_code_escape(cp)) verbatim = false;
    });
  }
  if (verbatim) return fmt::format("`{}`", text);
  return fmt::format("#raw({})", string_literal(text));
}

std::string markup_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for_each_character(text, [&](char32_t cp, std::string_view bytes) {
    if (needs_code_escape(cp)) {
      append_unicode_escape(out, cp);
      return;
    }
    if (is_markup_syntax(cp)) out += '\\';
    out += bytes;
  });
  return out;
}

}  // namespace platform::typeset
