// The JSON reader's tokenizer: every member of BasicReader that does not
// depend on the caller's types (numbers, literals, strings, skipping, list
// and object stepping, errors), compiled once here for both inputs, text in
// memory and streamed bytes. The walks that do depend on them (records,
// lists, enumerations) are the templates of reader_impl.hpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fast_float/fast_float.h>

#include "platform/json/reader.hpp"
#include "platform/text/escape.hpp"

namespace platform::json {
namespace detail {
namespace {

// ---------------------------------------------------------------------------
// Number and string scanning over a buffer.

// w * 10^q (w below 10^19), correctly rounded, when that can be done
// without the digits; false when it needs them (or overflows).
inline bool decimal_to_double(std::uint64_t w, std::int64_t q, bool negative, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (w == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
    // Both operands are exact, so one rounding: correctly rounded.
    double v = static_cast<double>(w);
    v = q < 0 ? v / kPow10[-q] : v * kPow10[q];
    out = negative ? -v : v;
    return true;
  }
  if (q < -400 || q > 400) return false;
  fast_float::adjusted_mantissa am = fast_float::compute_float<fast_float::binary_format<double>>(q, w);
  if (am.power2 < 0) return false;  // needs the digits
  double v;
  fast_float::to_float(negative, am, v);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}


// Eight ASCII digits at p (p has at least eight bytes).
inline bool is_eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return ((v & 0xF0F0F0F0F0F0F0F0ULL) | (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}
// Their value (little-endian byte order).
inline std::uint32_t parse_eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// The common number shapes in one pass over a buffer: at most 19
// significant digits and a short exponent. Anything else (and every
// malformed number) is left to the byte-by-byte path, which gives the
// exact errors. Returns the end of the number, or nullptr when it did not
// take it. With `open_end`, a number that reaches `e` is not taken (it may
// go on in the next read).
struct FastNumber {
  int kind;  // 0 u64, 1 i64, 2 f64 (the order of BasicReader::Number::Kind)
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Always inlined: it is the inner step of the number-list loop.
[[gnu::always_inline]] inline const char* scan_number(const char* p, const char* const e, bool open_end, FastNumber& n) {
  const bool negative = (p != e && *p == '-');
  if (negative) ++p;
  if (p == e) return nullptr;
  std::uint64_t w = 0;
  int significant = 0;
  if (*p == '0') {
    ++p;
    if (p != e && static_cast<unsigned>(*p - '0') < 10) return nullptr;
  } else if (static_cast<unsigned>(*p - '1') < 9) {
    while (p != e && static_cast<unsigned>(*p - '0') < 10) {
      if (++significant > 19) return nullptr;
      w = w * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
  } else {
    return nullptr;
  }
  bool is_float = false;
  std::int64_t q = 0;
  if (p != e && *p == '.') {
    ++p;
    const char* f = p;
    if (w == 0) {
      while (p != e && *p == '0') ++p;  // leading zeros are not significant
    }
    const char* digits = p;
    while (e - p >= 8 && is_eight_digits(p)) {
      w = w * 100000000 + parse_eight_digits(p);
      p += 8;
    }
    while (p != e && static_cast<unsigned>(*p - '0') < 10) {
      w = w * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    // (w may have wrapped when there are too many digits; then it is unused)
    if (significant + (p - digits) > 19) return nullptr;
    if (p == f) return nullptr;
    q = -(p - f);
    is_float = true;
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg_exp = false;
    if (p != e && (*p == '+' || *p == '-')) {
      neg_exp = *p == '-';
      ++p;
    }
    // At most five exponent digits here; a longer exponent is left to the
    // byte-by-byte path, which bounds it without overflow.
    const char* x = p;
    std::int64_t exp = 0;
    while (p != e && static_cast<unsigned>(*p - '0') < 10) {
      if (p - x == 5) return nullptr;
      exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (p == x) return nullptr;
    q += neg_exp ? -exp : exp;
    is_float = true;
  }
  if (open_end && p == e) return nullptr;
  if (!is_float) {
    if (!negative) {
      n.kind = 0;
      n.u = w;
    } else if (w == 0) {
      n.kind = 2;
      n.f = -0.0;
    } else if (w <= static_cast<std::uint64_t>(INT64_MAX)) {
      n.kind = 1;
      n.i = -static_cast<std::int64_t>(w);
    } else {
      return nullptr;
    }
  } else {
    n.kind = 2;
    if (!decimal_to_double(w, q, negative, n.f)) return nullptr;
  }
  return p;
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a run of plain string characters: '"', '\\' and controls.
struct StringSpecial {
  bool table[256];
  constexpr StringSpecial() : table() {
    for (int i = 0; i < 0x20; ++i) table[i] = true;
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringSpecial kStringSpecial{};

// The end of the run of plain string bytes from p: the first '"', '\\' or
// control byte, or e. Every byte of the run is ORed into `seen`, whose bit
// 7 then tells whether the run holds a byte above ASCII. The first bytes
// one by one (runs between escapes are short), then eight at a time while
// none of them ends the run.
inline const char* scan_plain(const char* p, const char* const e, std::uint64_t& seen) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto plain = [](char c) { return !kStringSpecial.table[static_cast<unsigned char>(c)]; };
  const char* const first = e - p > 8 ? p + 8 : e;
  while (p != first && plain(*p)) seen |= static_cast<unsigned char>(*p++);
  if (p != first) return p;
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Exact tests for a byte equal to '"', equal to '\\', or below 0x20.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    if ((special & kHigh) != 0) break;
    seen |= w;
    p += 8;
  }
  while (p != e && plain(*p)) seen |= static_cast<unsigned char>(*p++);
  return p;
}

// Parses a validated JSON number text as a correctly rounded double.
double parse_double(const char* first, const char* last) {
  double v = 0;
  fast_float::from_chars(first, last, v);
  return v;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// Errors.

template <class In>
Error BasicReader<In>::error() const {
  if (const platform::Error* io = in_.io_error()) return Error::io(*io);
  if (error_) {
    if (error_->has_position()) return *error_;
    Error e = *error_;
    auto pos = in_.here();
    e.set_position(pos.first, pos.second);
    return e;
  }
  return Error(ErrorKind::Data, "no error");
}

// ---------------------------------------------------------------------------
// Scalars.

template <class In>
bool BasicReader<In>::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    int c = in_.next();
    if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingValue);
    if (c != static_cast<unsigned char>(*rest)) return fail_here(detail::Code::ExpectedSomeIdent);
  }
  return true;
}

// After an optional '-' has been taken (the number's mark is set before it).
template <class In>
bool BasicReader<In>::parse_integer(bool positive, Number& n) {
  int c = in_.num_next();
  if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingValue);
  if (c == '0') {
    int p = peek_or_null();
    if (p >= '0' && p <= '9') return fail_peek(detail::Code::InvalidNumber);
    return parse_number(positive, 0, n);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      int p = peek_or_null();
      if (p >= '0' && p <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(p - '0');
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          return parse_long_integer(positive, n);
        }
        in_.num_bump();
        sig = sig * 10 + d;
      } else {
        return parse_number(positive, sig, n);
      }
    }
  }
  return fail_here(detail::Code::InvalidNumber);
}

template <class In>
bool BasicReader<In>::parse_number(bool positive, std::uint64_t sig, Number& n) {
  int p = peek_or_null();
  if (p == '.') return parse_decimal(positive, sig == 0, n);
  if (p == 'e' || p == 'E') return parse_exponent(positive, sig == 0, n);
  if (positive) {
    n.kind = Number::U64;
    n.u = sig;
  } else {
    std::int64_t neg = static_cast<std::int64_t>(0 - sig);
    if (neg >= 0) {  // -0, or below the i64 range
      n.kind = Number::F64;
      n.f = -static_cast<double>(sig);
    } else {
      n.kind = Number::I64;
      n.i = neg;
    }
  }
  return true;
}

template <class In>
bool BasicReader<In>::parse_long_integer(bool positive, Number& n) {
  for (;;) {
    int p = peek_or_null();
    if (p >= '0' && p <= '9') {
      in_.num_bump();
    } else if (p == '.') {
      return parse_decimal(positive, false, n);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, false, n);
    } else {
      return finish_float(positive, n);
    }
  }
}

template <class In>
bool BasicReader<In>::parse_decimal(bool positive, bool zero_so_far, Number& n) {
  in_.num_bump();  // '.'
  bool any = false;
  for (;;) {
    int p = peek_or_null();
    if (p < '0' || p > '9') break;
    if (p != '0') zero_so_far = false;
    in_.num_bump();
    any = true;
  }
  if (!any) {
    if (in_.peek() != detail::kEof) return fail_peek(detail::Code::InvalidNumber);
    return fail_peek(detail::Code::EofWhileParsingValue);
  }
  int p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, zero_so_far, n);
  return finish_float(positive, n);
}

template <class In>
bool BasicReader<In>::parse_exponent(bool positive, bool zero_significand, Number& n) {
  in_.num_bump();  // 'e'
  bool positive_exp = true;
  int p = peek_or_null();
  if (p == '+') {
    in_.num_bump();
  } else if (p == '-') {
    in_.num_bump();
    positive_exp = false;
  }
  int c = in_.num_next();
  if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingValue);
  if (c < '0' || c > '9') return fail_here(detail::Code::InvalidNumber);
  std::int64_t exp = c - '0';
  for (;;) {
    p = peek_or_null();
    if (p < '0' || p > '9') break;
    in_.num_bump();
    exp = exp * 10 + (p - '0');
    if (exp > std::numeric_limits<std::int32_t>::max()) {
      if (!zero_significand && positive_exp) return fail_here(detail::Code::NumberOutOfRange);
      for (;;) {
        p = peek_or_null();
        if (p < '0' || p > '9') break;
        in_.num_bump();
      }
      n.kind = Number::F64;
      n.f = positive ? 0.0 : -0.0;
      return true;
    }
  }
  return finish_float(positive, n);
}

template <class In>
bool BasicReader<In>::finish_float(bool, Number& n) {
  std::string_view text = in_.num_text();
  double v = detail::parse_double(text.data(), text.data() + text.size());
  if (std::isinf(v)) return fail_here(detail::Code::NumberOutOfRange);
  n.kind = Number::F64;
  n.f = v;
  return true;
}

template <class In>
bool BasicReader<In>::fast_number(Number& n) {
  detail::FastNumber f;
  const char* p = detail::scan_number(in_.cur(), in_.end(), In::kStreaming, f);
  if (!p) return false;
  n.kind = static_cast<typename Number::Kind>(f.kind);
  n.u = f.u;
  n.i = f.i;
  n.f = f.f;
  in_.advance_to(p);
  in_.peek();  // the byte after the number has been looked at
  return true;
}

// deserialize_number: a number, or an invalid-type error naming `expected`.
template <class In>
bool BasicReader<In>::read_number(Number& n, std::string_view expected) {
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if ((c == '-' || (c >= '0' && c <= '9')) && fast_number(n)) return true;
  if (c == '-') {
    in_.num_mark();
    in_.num_bump();
    return parse_integer(false, n);
  }
  if (c >= '0' && c <= '9') {
    in_.num_mark();
    return parse_integer(true, n);
  }
  return peek_invalid_type(expected);
}

template <class In>
bool BasicReader<In>::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  switch (n.kind) {
    case Number::U64: out = static_cast<float>(n.u); break;
    case Number::I64: out = static_cast<float>(n.i); break;
    case Number::F64: out = static_cast<float>(n.f); break;
  }
  return true;
}

template <class In>
bool BasicReader<In>::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::U64: out = static_cast<double>(n.u); break;
    case Number::I64: out = static_cast<double>(n.i); break;
    case Number::F64: out = n.f; break;
  }
  return true;
}

template <class In>
bool BasicReader<In>::read_u64(std::uint64_t& out) {
  Number n;
  if (!read_number(n, "u64")) return false;
  switch (n.kind) {
    case Number::U64: out = n.u; return true;
    case Number::I64: return fail_text_here(detail::invalid_value(detail::unexpected_signed(n.i), "u64"));
    case Number::F64: return fail_text_here(detail::invalid_type(detail::unexpected_float(n.f), "u64"));
  }
  return false;
}

template <class In>
bool BasicReader<In>::read_bool(bool& out) {
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c == 't') {
    in_.bump();
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    in_.bump();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return peek_invalid_type("a boolean");
}

template <class In>
bool BasicReader<In>::read_string(std::string& out) {
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c != '"') return peek_invalid_type("a string");
  in_.bump();
  out.clear();
  return parse_str(out);
}

template <class In>
bool BasicReader<In>::peek_invalid_type(std::string_view expected) {
  int c = peek_or_null();
  std::string unexpected;
  switch (c) {
    case 'n':
      in_.bump();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      in_.bump();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      in_.bump();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      in_.num_mark();
      if (c == '-') in_.num_bump();
      if (!parse_integer(c != '-', n)) return false;
      switch (n.kind) {
        case Number::U64: unexpected = detail::unexpected_unsigned(n.u); break;
        case Number::I64: unexpected = detail::unexpected_signed(n.i); break;
        case Number::F64: unexpected = detail::unexpected_float(n.f); break;
      }
      break;
    }
    case '"': {
      in_.bump();
      if (!parse_quoted_str()) return false;
      unexpected = detail::unexpected_string(quoted_scratch());
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: return fail_peek(detail::Code::ExpectedSomeValue);
  }
  return fail_text_here(detail::invalid_type(unexpected, expected));
}

// ---------------------------------------------------------------------------
// Strings.

// A string's text is checked as UTF-8 once the closing quote is reached,
// after every escape and control character of the string has been checked.
// Escapes decode to whole code points and are ASCII themselves, so checking
// the raw text (in memory: in one piece; in a stream: run by run, a run
// ending at an escape) is checking the decoded string.
template <class In>
bool BasicReader<In>::scan_str(std::string* out, std::size_t keep) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  [[maybe_unused]] const char* const start = in_.cur();
  [[maybe_unused]] std::uint64_t seen = 0;
  [[maybe_unused]] detail::Utf8Checker utf8;
  // Once `keep` bytes are kept, the rest is only checked.
  auto kept = [&] {
    if (out && out->size() >= keep) {
      out->resize(keep);
      out = nullptr;
    }
  };
  kept();
  for (;;) {
    const char* p = in_.cur();
    const char* e = in_.end();
    std::uint64_t run = 0;
    const char* q = detail::scan_plain(p, e, run);
    if constexpr (In::kStreaming) {
      if ((run & kHigh) != 0 || utf8.open()) utf8.feed(p, static_cast<std::size_t>(q - p));
    } else {
      seen |= run;
    }
    if (out) {
      out->append(p, std::min(static_cast<std::size_t>(q - p), keep - out->size()));
      kept();
    }
    in_.advance_to(q);
    if (q == e) {
      if (!in_.refill()) return fail_here(detail::Code::EofWhileParsingString);
      continue;
    }
    char c = *q;
    in_.bump();
    if (c == '"') {
      bool valid;
      if constexpr (In::kStreaming) {
        utf8.end_run();
        valid = utf8.valid();
      } else {
        valid = (seen & kHigh) == 0 || in_.known_utf8() ||
                text::utf8::valid(start, static_cast<std::size_t>(q - start));
      }
      if (!valid) return fail_here(detail::Code::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      if constexpr (In::kStreaming) utf8.end_run();
      if (!parse_escape(out)) return false;
      kept();
      continue;
    }
    return fail_here(detail::Code::ControlCharacterWhileParsingString);
  }
}

// After a backslash: one escape, decoded into *out (when given) and checked
// either way.
template <class In>
bool BasicReader<In>::parse_escape(std::string* out) {
  int c = in_.next();
  char plain;
  switch (c) {
    case detail::kEof: return fail_here(detail::Code::EofWhileParsingString);
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return fail_here(detail::Code::InvalidEscape);
  }
  if (out) out->push_back(plain);
  return true;
}

template <class In>
bool BasicReader<In>::decode_hex(std::uint32_t& out) {
  unsigned char digits[4];
  if constexpr (In::kStreaming) {
    for (unsigned char& d : digits) {
      int c = in_.next();
      if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingString);
      d = static_cast<unsigned char>(c);
    }
  } else {
    const char* p = in_.cur();
    if (in_.end() - p < 4) {
      in_.advance_to(in_.end());
      return fail_here(detail::Code::EofWhileParsingString);
    }
    for (int i = 0; i < 4; ++i) digits[i] = static_cast<unsigned char>(p[i]);
    in_.advance_to(p + 4);
  }
  std::uint32_t v = 0;
  for (unsigned char d : digits) {
    int h = detail::hex_value(d);
    if (h < 0) return fail_here(detail::Code::InvalidEscape);
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

template <class In>
bool BasicReader<In>::parse_unicode_escape(std::string* out) {
  std::uint32_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(detail::Code::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    if (out) text::utf8::append(*out, n);
    return true;
  }
  int c = in_.peek();
  if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingString);
  in_.bump();
  if (c != '\\') return fail_here(detail::Code::UnexpectedEndOfHexEscape);
  c = in_.peek();
  if (c == detail::kEof) return fail_here(detail::Code::EofWhileParsingString);
  in_.bump();
  if (c != 'u') return fail_here(detail::Code::UnexpectedEndOfHexEscape);
  std::uint32_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(detail::Code::LoneLeadingSurrogateInHexEscape);
  if (out) text::utf8::append(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

template <class In>
std::string_view BasicReader<In>::quoted_scratch() {
  if (scratch_.size() <= kQuotedBytes) return scratch_;
  // The whole string was valid UTF-8, so a character starts at the first
  // byte that is not a continuation byte.
  scratch_ = text::cut_with_ellipsis(scratch_, kQuotedBytes);
  return scratch_;
}

template <class In>
bool BasicReader<In>::parse_key(std::string_view& key, std::size_t keep) {
  in_.bump();  // '"'
  if constexpr (!In::kStreaming) {
    // Fast path: a key without escapes is used in place.
    const char* p = in_.cur();
    const char* e = in_.end();
    std::uint64_t seen = 0;
    const char* q = detail::scan_plain(p, e, seen);
    if (q != e && *q == '"') {
      if ((seen & 0x8080808080808080ULL) != 0 && !in_.known_utf8() && !text::utf8::valid(p, static_cast<std::size_t>(q - p))) {
        in_.advance_to(q + 1);
        return fail_here(detail::Code::InvalidUnicodeCodePoint);
      }
      in_.advance_to(q + 1);
      key = std::string_view(p, q - p);
      return true;
    }
  }
  key_.clear();
  if (!scan_str(&key_, keep)) return false;
  key = key_;
  return true;
}

// ---------------------------------------------------------------------------
// Skipping.

template <class In>
bool BasicReader<In>::ignore_integer() {
  int c = in_.next();
  if (c == '0') {
    int p = peek_or_null();
    if (p >= '0' && p <= '9') return fail_peek(detail::Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    for (;;) {
      int p = peek_or_null();
      if (p < '0' || p > '9') break;
      in_.bump();
    }
  } else {
    return fail_here(detail::Code::InvalidNumber);
  }
  int p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return true;
}

template <class In>
bool BasicReader<In>::ignore_decimal() {
  in_.bump();
  bool any = false;
  for (;;) {
    int p = peek_or_null();
    if (p < '0' || p > '9') break;
    in_.bump();
    any = true;
  }
  if (!any) return fail_peek(detail::Code::InvalidNumber);
  int p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return true;
}

template <class In>
bool BasicReader<In>::ignore_exponent() {
  in_.bump();
  int p = peek_or_null();
  if (p == '+' || p == '-') in_.bump();
  int c = in_.next();
  if (c < '0' || c > '9') return fail_here(detail::Code::InvalidNumber);
  for (;;) {
    p = peek_or_null();
    if (p < '0' || p > '9') break;
    in_.bump();
  }
  return true;
}

// Skipping keeps its own stack of open brackets (no recursion). Skipped
// values count towards the nesting limit like any other: the document as a
// whole nests at most 127 deep.
template <class In>
bool BasicReader<In>::skip_value() {
  std::string& stack = skip_stack_;
  stack.clear();
  char enclosing = 0;
  for (;;) {
    int c = ws();
    if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
    char frame = 0;
    switch (c) {
      case 'n': in_.bump(); if (!parse_ident("ull")) return false; break;
      case 't': in_.bump(); if (!parse_ident("rue")) return false; break;
      case 'f': in_.bump(); if (!parse_ident("alse")) return false; break;
      case '-': in_.bump(); if (!ignore_integer()) return false; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ignore_integer()) return false;
        break;
      case '"': in_.bump(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (static_cast<std::size_t>(remaining_depth_) <= stack.size() + (enclosing ? 1u : 0u) + 1u)
          return fail_peek(detail::Code::RecursionLimitExceeded);
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        in_.bump();
        frame = static_cast<char>(c);
        break;
      default: return fail_peek(detail::Code::ExpectedSomeValue);
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int d = ws();
      if (d == ',' && accept_comma) {
        in_.bump();
        break;
      } else if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        // closes the frame
      } else if (d != detail::kEof) {
        if (accept_comma) {
          return fail_peek(frame == '[' ? detail::Code::ExpectedListCommaOrEnd
                                        : detail::Code::ExpectedObjectCommaOrEnd);
        }
        break;
      } else {
        return fail_peek(frame == '[' ? detail::Code::EofWhileParsingList
                                      : detail::Code::EofWhileParsingObject);
      }
      in_.bump();
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      int d = ws();
      if (d == '"') {
        in_.bump();
      } else if (d != detail::kEof) {
        return fail_peek(detail::Code::KeyMustBeAString);
      } else {
        return fail_peek(detail::Code::EofWhileParsingObject);
      }
      if (!ignore_str()) return false;
      d = ws();
      if (d == ':') {
        in_.bump();
      } else if (d != detail::kEof) {
        return fail_peek(detail::Code::ExpectedColon);
      } else {
        return fail_peek(detail::Code::EofWhileParsingObject);
      }
    }
    enclosing = frame;
  }
}

template <class In>
bool BasicReader<In>::end() {
  int c = ws();
  if (c != detail::kEof) return fail_peek(detail::Code::TrailingCharacters);
  return !failed();
}

// ---------------------------------------------------------------------------
// Arrays and objects.

template <class In>
int BasicReader<In>::seq_next(bool& first) {
  int c = ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    in_.bump();
    c = ws();
  } else if (c == detail::kEof) {
    fail_peek(detail::Code::EofWhileParsingList);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(detail::Code::ExpectedListCommaOrEnd);
    return -1;
  }
  if (c == ']') {
    fail_peek(detail::Code::TrailingComma);
    return -1;
  }
  if (c == detail::kEof) {
    fail_peek(detail::Code::EofWhileParsingValue);
    return -1;
  }
  return 1;
}

template <class In>
bool BasicReader<In>::end_seq() {
  int c = ws();
  if (c == ']') {
    in_.bump();
    return true;
  }
  if (c == ',') {
    in_.bump();
    if (ws() == ']') return fail_peek(detail::Code::TrailingComma);
    return fail_peek(detail::Code::TrailingCharacters);
  }
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingList);
  return fail_peek(detail::Code::TrailingCharacters);
}

template <class In>
int BasicReader<In>::map_next_key(bool& first, std::string_view& key, std::size_t keep) {
  int c = ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    in_.bump();
    c = ws();
  } else if (c == detail::kEof) {
    fail_peek(detail::Code::EofWhileParsingObject);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(detail::Code::ExpectedObjectCommaOrEnd);
    return -1;
  }
  if (c == '"') return parse_key(key, keep) ? 1 : -1;
  if (c == '}') {
    fail_peek(detail::Code::TrailingComma);
  } else if (c == detail::kEof) {
    fail_peek(detail::Code::EofWhileParsingValue);
  } else {
    fail_peek(detail::Code::KeyMustBeAString);
  }
  return -1;
}

template <class In>
bool BasicReader<In>::parse_object_colon() {
  int c = ws();
  if (c == ':') {
    in_.bump();
    return true;
  }
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingObject);
  return fail_peek(detail::Code::ExpectedColon);
}

template <class In>
bool BasicReader<In>::end_map() {
  int c = ws();
  if (c == '}') {
    in_.bump();
    return true;
  }
  if (c == ',') return fail_peek(detail::Code::TrailingComma);
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingObject);
  return fail_peek(detail::Code::TrailingCharacters);
}

template <class In>
bool BasicReader<In>::read_finite_f32(float& out, std::string_view what) {
  if (!read_f32(out)) return false;
  if (std::isinf(out)) return fail_text_here("number out of range for a 32-bit float in `" + std::string(what) + "`");
  return true;
}

template <class In>
bool BasicReader<In>::read_f32_seq(std::vector<float>& out) {
  return f32_seq(out, nullptr);
}

template <class In>
bool BasicReader<In>::read_finite_f32_seq(std::vector<float>& out, std::string_view what) {
  return f32_seq(out, &what);
}

template <class In>
bool BasicReader<In>::f32_seq(std::vector<float>& out, const std::string_view* finite_what) {
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c != '[') return peek_invalid_type("a sequence");
  if (!enter()) return false;
  in_.bump();
  std::vector<float>& tmp = f32_scratch_;
  tmp.clear();
  bool first = true;
  bool ok = true;
  for (;;) {
    if constexpr (!In::kStreaming) {
      // Runs of plain numbers and commas in one go; anything else (the
      // end, an error, an unusual number) is left to the general steps.
      auto is_ws = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; };
      const char* p = in_.cur();
      const char* const e = in_.end();
      for (;;) {
        const char* q = p;
        while (q != e && is_ws(*q)) ++q;
        if (!first) {
          if (q == e || *q != ',') break;
          ++q;
          while (q != e && is_ws(*q)) ++q;
        }
        detail::FastNumber f;
        const char* r = detail::scan_number(q, e, false, f);
        if (!r) break;
        const float v = f.kind == 0 ? static_cast<float>(f.u)
                                    : f.kind == 1 ? static_cast<float>(f.i) : static_cast<float>(f.f);
        // A value that must stay finite and does not is read again by the
        // general steps, which fail at it.
        if (finite_what != nullptr && std::isinf(v)) break;
        tmp.push_back(v);
        first = false;
        p = r;
      }
      in_.advance_to(p);
    }
    int r = seq_next(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    float v = 0;
    if (!(finite_what != nullptr ? read_finite_f32(v, *finite_what) : read_f32(v))) {
      ok = false;
      break;
    }
    tmp.push_back(v);
  }
  leave();
  if (!finish_seq(ok)) return false;
  out.assign(tmp.begin(), tmp.end());
  return true;
}

template class BasicReader<detail::TextInput>;
template class BasicReader<detail::StreamInput>;

}  // namespace platform::json
