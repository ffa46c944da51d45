// UTF-8: checking, decoding one code point at a time, encoding, and the
// lossy text form of arbitrary bytes.
//
// Well-formed UTF-8 is what Unicode's table of well-formed byte sequences
// allows: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Where the bytes are not well-formed, decoding takes the maximal
// subpart of the ill-formed sequence (the longest start of a well-formed
// sequence, or else one byte) as one error; the lossy form replaces each
// such error with U+FFFD. So "\xE2\x82" followed by "c" is one replacement
// and a "c", and each byte of "\xED\xA0\x80" (a surrogate) is one
// replacement.
//
// Thread-safety: all functions are pure and reentrant.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::text::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
constexpr bool is_continuation(char byte) { return is_continuation(static_cast<unsigned char>(byte)); }

// Whether the `size` bytes at `data` are well-formed UTF-8. ASCII is passed
// over eight bytes at a time. Inline: the readers call it once per string
// of a batch.
inline bool valid(const char* data, std::size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  const auto* const e = s + size;
  while (s != e) {
    std::uint64_t high = 0;
    while (e - s >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s, 8);
      high = w & 0x8080808080808080ULL;
      if (high != 0) break;
      s += 8;
    }
    // Up to the first byte above ASCII.
    if (high != 0) {
      s += static_cast<unsigned>(std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                             : std::countl_zero(high)) /
           8;
    }
    if (s == e) break;
    const unsigned char c = *s;
    if (c < 0x80) {
      ++s;
    } else if (c < 0xC2) {
      return false;  // a continuation byte, or the lead of an overlong pair
    } else if (c < 0xE0) {
      if (e - s < 2 || !is_continuation(s[1])) return false;
      s += 2;
    } else if (c < 0xF0) {
      if (e - s < 3) return false;
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (s[1] < lo || s[1] > hi || !is_continuation(s[2])) return false;
      s += 3;
    } else if (c < 0xF5) {
      if (e - s < 4) return false;
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (s[1] < lo || s[1] > hi || !is_continuation(s[2]) || !is_continuation(s[3])) return false;
      s += 4;
    } else {
      return false;
    }
  }
  return true;
}
inline bool valid(std::string_view bytes) { return valid(bytes.data(), bytes.size()); }

// One step of decoding.
struct Decoded {
  char32_t code_point = 0;  // the scalar value, when `well_formed`
  std::size_t length = 0;   // bytes taken: the whole sequence, or the maximal ill-formed subpart (at least 1)
  bool well_formed = false;
};

// Decodes the sequence at the start of `bytes`, which must not be empty.
Decoded decode(std::string_view bytes);

// Appends the encoding of `cp`, a scalar value (below 0x110000 and not a
// surrogate).
void append(std::string& out, char32_t cp);

// `bytes` as UTF-8 text: well-formed sequences as they are, each maximal
// ill-formed subpart replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

}  // namespace platform::text::utf8
