/*
 * Turns arbitrary bytes into console display text. append_escaped walks the input once, copying
 * runs of printable ASCII whole and decoding everything else with utf8::decode. Each control
 * character becomes an escape, and each byte of an ill-formed subpart becomes \xHH.
 * escape_controls and quote_debug differ only in the quotes flag and the enclosing double quotes.
 */
#include "platform/text/escape.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Appends `bytes` to `out` with control characters escaped and bytes that
// are not valid UTF-8 as \xHH; with `quotes`, `"` and `\` escaped too.
void append_escaped(std::string& out, std::string_view bytes, bool quotes) {
  while (!bytes.empty()) {
    // Runs of printable ASCII are copied whole.
    std::size_t plain = 0;
    while (plain < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[plain]);
      // Without `quotes`, `"` and `\` stay in the plain run, so only quote_debug reaches the
      // switch cases for them below.
      if (c < 0x20 || c >= 0x7F || (quotes && (c == '"' || c == '\\'))) break;
      ++plain;
    }
    out.append(bytes.substr(0, plain));
    bytes.remove_prefix(plain);
    if (bytes.empty()) break;

    const utf8::Decoded step = utf8::decode(bytes);
    // An ESC inside a broken sequence is not swallowed: "\xE2\x1b" decodes as a one-byte error,
    // which gives \xE2, and the ESC is escaped on the next pass.
    if (!step.well_formed) {
      for (std::size_t i = 0; i < step.length; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      }
      bytes.remove_prefix(step.length);
      continue;
    }
    const char32_t cp = step.code_point;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(bytes.substr(0, step.length));
        }
    }
    bytes.remove_prefix(step.length);
  }
}

}  // namespace

std::string escape_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_escaped(out, bytes, false);
  return out;
}

std::string quote_debug(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  append_escaped(out, bytes, true);
  out += '"';
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t n = max_bytes;
  while (n > 0 && utf8::is_continuation(text[n])) --n;
  std::string out;
  out.reserve(n + 3);
  out.append(text.substr(0, n));
  out += "...";
  return out;
}

}  // namespace platform::text
