// Template bodies of the JSON reader (included by reader.hpp only).
#pragma once

#include <cmath>
#include <limits>

namespace platform::json {

// ---------------------------------------------------------------------------
// Value readers by type.

template <>
struct ValueReader<float> {
  template <class R>
  static bool read(R& r, float& out) { return r.read_f32(out); }
};
template <>
struct ValueReader<double> {
  template <class R>
  static bool read(R& r, double& out) { return r.read_f64(out); }
};
template <>
struct ValueReader<std::uint64_t> {
  template <class R>
  static bool read(R& r, std::uint64_t& out) { return r.read_u64(out); }
};
template <>
struct ValueReader<bool> {
  template <class R>
  static bool read(R& r, bool& out) { return r.read_bool(out); }
};
template <>
struct ValueReader<std::string> {
  template <class R>
  static bool read(R& r, std::string& out) { return r.read_string(out); }
};
template <>
struct ValueReader<std::vector<float>> {
  template <class R>
  static bool read(R& r, std::vector<float>& out) { return r.read_f32_seq(out); }
};
template <class T>
struct ValueReader<std::vector<T>> {
  template <class R>
  static bool read(R& r, std::vector<T>& out) {
    return r.read_seq(out, [](R& rr, T& e) { return rr.read(e); });
  }
};
template <class T>
struct ValueReader<std::optional<T>> {
  template <class R>
  static bool read(R& r, std::optional<T>& out) { return r.read_optional(out); }
};
template <class T>
struct ValueReader<std::unique_ptr<T>> {
  template <class R>
  static bool read(R& r, std::unique_ptr<T>& out) { return r.read_boxed(out); }
};
template <class T>
struct ValueReader<T, std::enable_if_t<JsonRecord<T>>> {
  template <class R>
  static bool read(R& r, T& out) { return r.read_record(out); }
};
template <class E>
struct ValueReader<E, std::enable_if_t<JsonEnum<E>>> {
  template <class R>
  static bool read(R& r, E& out) { return r.read_enum(out); }
};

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
      scratch_.clear();
      if (!parse_str(scratch_)) return false;
      unexpected = detail::unexpected_string(scratch_);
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
bool BasicReader<In>::scan_str(std::string* out) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  [[maybe_unused]] const char* const start = in_.cur();
  [[maybe_unused]] std::uint64_t seen = 0;
  [[maybe_unused]] detail::Utf8Checker utf8;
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
    if (out) out->append(p, q);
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
                detail::valid_utf8(start, static_cast<std::size_t>(q - start));
      }
      if (!valid) return fail_here(detail::Code::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      if constexpr (In::kStreaming) utf8.end_run();
      if (!parse_escape(out)) return false;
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
    if (out) detail::push_utf8(*out, n);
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
  if (out) detail::push_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

template <class In>
bool BasicReader<In>::parse_key(std::string_view& key) {
  in_.bump();  // '"'
  if constexpr (!In::kStreaming) {
    // Fast path: a key without escapes is used in place.
    const char* p = in_.cur();
    const char* e = in_.end();
    std::uint64_t seen = 0;
    const char* q = detail::scan_plain(p, e, seen);
    if (q != e && *q == '"') {
      if ((seen & 0x8080808080808080ULL) != 0 && !in_.known_utf8() && !detail::valid_utf8(p, q - p)) {
        in_.advance_to(q + 1);
        return fail_here(detail::Code::InvalidUnicodeCodePoint);
      }
      in_.advance_to(q + 1);
      key = std::string_view(p, q - p);
      return true;
    }
  }
  key_.clear();
  if (!parse_str(key_)) return false;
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
int BasicReader<In>::map_next_key(bool& first, std::string_view& key) {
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
  if (c == '"') return parse_key(key) ? 1 : -1;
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
template <class T, class F>
bool BasicReader<In>::read_seq(std::vector<T>& out, F&& read_element) {
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c != '[') return peek_invalid_type("a sequence");
  if (!enter()) return false;
  in_.bump();
  out.clear();
  bool first = true;
  bool ok = true;
  for (;;) {
    int r = seq_next(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    T element{};
    if (!read_element(*this, element)) {
      ok = false;
      break;
    }
    out.push_back(std::move(element));
  }
  leave();
  return finish_seq(ok);
}

template <class In>
bool BasicReader<In>::read_f32_seq(std::vector<float>& out) {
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
        tmp.push_back(f.kind == 0 ? static_cast<float>(f.u)
                                  : f.kind == 1 ? static_cast<float>(f.i) : static_cast<float>(f.f));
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
    if (!read_f32(v)) {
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

template <class In>
template <class T>
bool BasicReader<In>::read_optional(std::optional<T>& out) {
  if (ws() == 'n') {
    in_.bump();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  out.emplace();
  return read(*out);
}

template <class In>
template <class T>
bool BasicReader<In>::read_boxed(std::unique_ptr<T>& out) {
  if (ws() == 'n') {
    in_.bump();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  out = std::make_unique<T>();
  return read(*out);
}

// ---------------------------------------------------------------------------
// Records.

template <class In>
template <class T, class F>
bool BasicReader<In>::read_field(const F& field, T& out) {
  using M = typename F::member_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.reader)>, detail::TypeReader>) {
    return ValueReader<M>::read(*this, out.*(field.member));
  } else {
    return field.reader(*this, out.*(field.member));
  }
}

template <class In>
template <class T, class F>
void BasicReader<In>::apply_default(const F& field, T& out) {
  using M = typename F::member_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.default_value)>, detail::NoDefault>) {
    out.*(field.member) = M{};
  } else {
    out.*(field.member) = field.default_value;
  }
}

template <class In>
template <class T, class Rec>
bool BasicReader<In>::visit_record_map(const Rec& rec, T& out) {
  constexpr std::size_t N = Rec::size;
  std::bitset<N == 0 ? 1 : N> seen;
  bool first = true;
  for (;;) {
    std::string_view key;
    int r = map_next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    // Find the declared field with this key.
    std::size_t index = N;
    std::apply(
        [&](const auto&... fs) {
          std::size_t i = 0;
          ((index == N && fs.name == key ? (index = i, ++i) : ++i), ...);
        },
        rec.fields);
    if (index == N) {
      if (!parse_object_colon()) return false;
      if (!skip_value()) return false;
      continue;
    }
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... fs) {
          (((i++ == index)
                ? (seen[index] ? (ok = fail_custom(std::string("duplicate field `") + std::string(fs.name) + "`"))
                               : (seen[index] = true,
                                  ok = parse_object_colon() && read_field(fs, out)))
                : false),
           ...);
        },
        rec.fields);
    if (!ok) return false;
  }
  // Absent fields, in declaration order.
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fs) {
        ((ok && !seen[i++]
              ? (fs.presence == Presence::Required
                     ? (ok = fail_custom(std::string("missing field `") + std::string(fs.name) + "`"))
                     : (apply_default(fs, out), true))
              : true),
         ...);
      },
      rec.fields);
  return ok;
}

template <class In>
template <class T, class Rec>
bool BasicReader<In>::visit_record_seq(const Rec& rec, T& out) {
  bool first = true;
  bool ended = false;
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fs) {
        ((ok ? ([&] {
                 const std::size_t index = i++;
                 if (!ended) {
                   int r = seq_next(first);
                   if (r < 0) return ok = false;
                   if (r == 0) ended = true;
                 }
                 if (ended) {
                   if (fs.presence == Presence::Defaulted) {
                     apply_default(fs, out);
                     return true;
                   }
                   return ok = fail_custom(detail::invalid_length(index, rec.name, Rec::size));
                 }
                 return ok = read_field(fs, out);
               }())
             : false),
         ...);
      },
      rec.fields);
  return ok;
}

template <class In>
template <class T>
bool BasicReader<In>::read_record(T& out) {
  const auto rec = record_of<T>();
  int c = ws();
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  if (c == '[') {
    if (!enter()) return false;
    in_.bump();
    bool ok = visit_record_seq(rec, out);
    leave();
    return finish_seq(ok);
  }
  if (c == '{') {
    if (!enter()) return false;
    in_.bump();
    bool ok = visit_record_map(rec, out);
    leave();
    return finish_map(ok);
  }
  return peek_invalid_type(std::string("struct ") + std::string(rec.name));
}

// ---------------------------------------------------------------------------
// Enumerations.

template <class In>
template <class E>
bool BasicReader<In>::read_enum(E& out) {
  const auto en = json_enum(std::type_identity<E>{});
  constexpr std::size_t N = std::tuple_size_v<decltype(en.variants)>;
  // Reads a variant name (a JSON string) and looks it up.
  auto read_name = [&]() -> bool {
    int c = ws();
    if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
    if (c != '"') return peek_invalid_type("variant identifier");
    in_.bump();
    scratch_.clear();
    if (!parse_str(scratch_)) return false;
    for (const auto& v : en.variants) {
      if (v.name == scratch_) {
        out = v.value;
        return true;
      }
    }
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = en.variants[i].name;
    return fail_text_here(detail::unknown_variant(scratch_, names.data(), N));
  };
  int c = ws();
  if (c == '"') return read_name();
  if (c == '{' && en.accept_unit_object) {
    if (!enter()) return false;
    in_.bump();
    if (!read_name() || !parse_object_colon()) return false;
    int d = ws();
    if (d == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
    if (d != 'n') return peek_invalid_type("unit");
    in_.bump();
    if (!parse_ident("ull")) return false;
    leave();
    d = ws();
    if (d == '}') {
      in_.bump();
      return true;
    }
    if (d == detail::kEof) return fail_here(detail::Code::EofWhileParsingObject);
    return fail_here(detail::Code::ExpectedSomeValue);
  }
  if (c == detail::kEof) return fail_peek(detail::Code::EofWhileParsingValue);
  return fail_peek(detail::Code::ExpectedSomeValue);
}

}  // namespace platform::json
