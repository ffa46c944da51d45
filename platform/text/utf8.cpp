/*
 * Decodes one UTF-8 sequence at a time by the well-formed byte ranges, encodes scalar values, and
 * builds the lossy form from repeated decode steps. to_lossy terminates because decode takes at
 * least one byte on every path.
 */
#include "platform/text/utf8.hpp"

namespace platform::text::utf8 {

Decoded decode(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  char32_t cp;
  // Only the second byte has a lead-dependent range; later bytes are always 0x80..0xBF. For
  // example, \xED\xA0 fails at i=1 because 0xA0 > 0x9F, so a surrogate is an error of length 1.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  // Example \xC3\xA9: cp starts at 0x03, then (0x03 << 6) | 0x29 gives 0xE9, with length 2.
  for (std::size_t i = 1; i <= need; ++i) {
    // Bytes 1..i-1 were accepted: they and the lead are the maximal subpart.
    if (i >= bytes.size()) return {0, i, false};
    const unsigned char ci = byte(i);
    if (ci < (i == 1 ? lo : 0x80) || ci > (i == 1 ? hi : 0xBF)) return {0, i, false};
    cp = (cp << 6) | (ci & 0x3F);
  }
  return {cp, need + 1, true};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Inverse of decode: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    if (d.well_formed)
      out.append(bytes.substr(0, d.length));
    else
      out.append(kReplacement);
    bytes.remove_prefix(d.length);
  }
  return out;
}

}  // namespace platform::text::utf8
