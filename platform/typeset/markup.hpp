// Putting outside text into the engine's markup as text, never as markup.
//
// The report sources are markup in which a value of the run (a path, a
// record id, a text of the data) fills a slot. Such a value may hold any
// character: a backtick ends a raw span, "#" starts code, brackets open and
// close content, "*" and "_" emphasise, "$" starts maths, a line break ends
// the line. These functions give the source text that shows the value as
// itself:
//   - string_literal: a string literal of the engine's code ("a\"b"),
//     for use after "#" or as an argument;
//   - raw_span: verbatim monospace text, `` `value` `` when the value
//     allows it, else #raw("value");
//   - markup_text: the value as markup that shows its characters, each
//     syntax character preceded by a backslash.
// Bytes that are not valid UTF-8 become U+FFFD, since the source is UTF-8.
//
// Thread-safety: all functions are pure and reentrant.
#pragma once

#include <string>
#include <string_view>

namespace platform::typeset {

// A string literal of the engine's code holding `text`: in double quotes,
// with `\` and `"` escaped, line feed, carriage return and tab as \n \r
// \t, and every other control character (C0, DEL, C1) and the line and
// paragraph separators (U+2028, U+2029) as \u{hex}.
std::string string_literal(std::string_view text);

// Markup that shows `text` verbatim in monospace: the raw span "`text`"
// when `text` is valid UTF-8 without a backtick, a control character or a
// line or paragraph separator (the span shows such text exactly as it
// is), otherwise "#raw(" + string_literal(text) + ")", which shows the
// same. An empty text gives the empty span "``".
std::string raw_span(std::string_view text);

// Markup that shows `text` as its characters: a backslash before each of
// the markup's syntax characters \ [ ] # $ @ * _ ` < ~ ' " - + = / : .
// and every control character and line or paragraph separator as the
// escape \u{hex}. Letters, digits, spaces and other characters stay as
// they are, so "a[b] #1" becomes "a\[b\] \#1".
std::string markup_text(std::string_view text);

}  // namespace platform::typeset
