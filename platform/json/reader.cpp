/*
 * Holds the out-of-line parts of the JSON reader: turning an Error into a message or a
 * platform::Error, the in-memory and file byte sources, the fixed texts and built messages the
 * value readers report, UTF-8 checking of strings that arrive in pieces, and StreamInput's buffer
 * refill and position tracking. StreamInput keeps a running line count and column for the bytes
 * already dropped from its buffer; refill() updates both before it overwrites the buffer, and
 * here() adds the line feeds in the current buffer up to the cursor.
 */
#include "platform/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace platform::json {

// ---------------------------------------------------------------------------
// Error

std::string Error::message() const {
  // An Io error made without a source error falls back to its own text.
  if (kind_ == ErrorKind::Io) return io_ ? io_->message() : text_;
  // An Eof or Data error not yet positioned, such as one from fail_custom before a record or list
  // positions it, gives its bare text.
  if (line_ == 0) return text_;
  return fmt::format("{} at line {} column {}", text_, line_, column_);
}

platform::Error Error::to_error() const {
  switch (kind_) {
    case ErrorKind::Io: return io_ ? *io_ : platform::Error(text_);
    // Eof and Data errors take the full positioned message, so the position survives the
    // conversion.
    case ErrorKind::Eof: return platform::Error::io(IoKind::UnexpectedEof, message());
    case ErrorKind::Data: break;
  }
  return platform::Error::io(IoKind::InvalidData, message());
}

// ---------------------------------------------------------------------------
// Sources

platform::Result<std::size_t> MemorySource::read(char* buffer, std::size_t size) {
  // Each read hands out at most `size` bytes and drops them from the view, so once the text is
  // used up every read returns 0, which StreamInput takes as the end of the input.
  std::size_t n = std::min(size, text_.size());
  if (n) std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

platform::Result<FdSource> FdSource::open(const std::string& path) {
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  if (!fd) return fail(std::move(fd).error());
  // The source takes the raw descriptor while `fd` still holds it, before the handle itself is
  // moved into owned_.
  FdSource source(fd->get());
  source.owned_ = *std::move(fd);
  return source;
}

platform::Result<std::size_t> FdSource::read(char* buffer, std::size_t size) {
  return platform::io::read(fd_, buffer, size);
}

namespace detail {

std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators listed above.
  return "invalid JSON";
}

bool code_is_eof(Code code) {
  return code == Code::EofWhileParsingList || code == Code::EofWhileParsingObject ||
         code == Code::EofWhileParsingString || code == Code::EofWhileParsingValue;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* e = base + offset;
  while (p < e) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(e - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  return {line, offset - line_start};
}

namespace {
// The length of the sequence that `lead` begins (1 for an ASCII byte, and
// for a byte that cannot begin one: the check then refuses it).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}
}  // namespace

// Once bad_ is set, every later piece is ignored and the checker stays invalid.
void Utf8Checker::feed(const char* data, std::size_t size) {
  if (bad_) return;
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  if (open_ != 0) {
    // Complete the sequence cut at the end of the last piece.
    while (open_ < need_ && i < size) seq_[open_++] = s[i++];
    // The piece was shorter than the bytes still missing; all of it went into seq_ and the
    // sequence waits for the next piece.
    if (open_ < need_) return;
    open_ = 0;
    if (!text::utf8::valid(reinterpret_cast<const char*>(seq_), need_)) {
      bad_ = true;
      return;
    }
  }
  // Hold back a sequence that this piece cuts short: its lead byte is one
  // of the last three.
  std::size_t end = size;
  // Scans back over at most the last three bytes, skipping continuation bytes, to the last lead
  // byte; the bound k <= size - i keeps the scan off bytes already used above. Example: a piece
  // ending E2 82: k=1 sees a continuation byte, k=2 sees E2 (length 3 > 2), so end = size - 2. An
  // ASCII last byte stops the scan at once.
  for (std::size_t k = 1; k <= 3 && k <= size - i; ++k) {
    const unsigned char c = s[size - k];
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = sequence_length(c);
    if (length > k) end = size - k;
    break;
  }
  // Everything before the cut sequence must be complete, valid UTF-8 by itself.
  if (!text::utf8::valid(data + i, end - i)) {
    bad_ = true;
    return;
  }
  if (end != size) {
    // The held bytes (1 to 3) and the full length let the next feed() finish this sequence first.
    open_ = static_cast<std::uint8_t>(size - end);
    need_ = static_cast<std::uint8_t>(sequence_length(s[end]));
    std::memcpy(seq_, s + end, open_);
  }
}

std::string unexpected_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

// The shortest round-trip digits, laid out as: plain decimal with ".0" for
// integers below 1e16, plain decimal for other values from 1e-5 up to
// 1e16, and d.ddde[-]x otherwise.
std::string unexpected_float(double v) {
  std::string num;
  if (v == 0) {
    // Zero is handled apart so that -0.0 keeps its sign.
    num = std::signbit(v) ? "-0.0" : "0.0";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
      neg = true;
      s.remove_prefix(1);
    }
    std::size_t epos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, epos)) {
      if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    // The exponent may begin with '+', which from_chars does not accept, so it is skipped; a '-'
    // and leading zeros are parsed.
    std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;
    if (neg) num.push_back('-');
    // Examples: 100 gives digits "1", kk 3, k 2, so "100.0"; 123.5 gives digits "1235", kk 3, so
    // "123.5"; 0.001 gives kk -2, so "0.001"; 1e20 gives a single digit and kk 21, so "1e20".
    if (0 <= k && kk <= 16) {
      num += digits;
      num.append(static_cast<std::size_t>(kk - length), '0');
      num += ".0";
    } else if (0 < kk && kk <= 16) {
      num += digits.substr(0, static_cast<std::size_t>(kk));
      num.push_back('.');
      num += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
      num += "0.";
      num.append(static_cast<std::size_t>(-kk), '0');
      num += digits;
    } else if (length == 1) {
      num += digits;
      num += fmt::format("e{}", kk - 1);
    } else {
      num.push_back(digits[0]);
      num.push_back('.');
      num += digits.substr(1);
      num += fmt::format("e{}", kk - 1);
    }
  }
  return fmt::format("floating point `{}`", num);
}

// A debug-quoted text: quotes, backslash and control characters escaped.
std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  // With no variants the message names none rather than an empty list.
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string expected;
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string invalid_length(std::size_t index, std::string_view record_name, std::size_t fields) {
  // "element" is plural for every count but one, zero included.
  return fmt::format("invalid length {}, expected struct {} with {} element{}", index, record_name, fields,
                     fields == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// StreamInput

bool StreamInput::refill() {
  // Once the source has ended or failed, no further read is attempted.
  if (done_) return false;
  // Account for the bytes leaving the buffer.
  const char* base = buf_.get();
  const char* p = base;
  const char* last_nl = nullptr;
  // Every line feed in the buffer about to be overwritten goes into lines_before_.
  while (p < end_) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end_ - p));
    if (!nl) break;
    ++lines_before_;
    last_nl = static_cast<const char*>(nl);
    p = last_nl + 1;
  }
  if (last_nl) {
    // After a line feed the column restarts at the bytes that follow it; example: a buffer
    // "ab\ncde" adds one line and sets col_before_ to 3. With no line feed, the whole buffer
    // extends the running column.
    col_before_ = static_cast<std::uint64_t>(end_ - (last_nl + 1));
  } else {
    col_before_ += static_cast<std::uint64_t>(end_ - base);
  }
  // The cursor is reset before reading, so a failed or empty read leaves an empty buffer and
  // peek() and next() then return kEof.
  cur_ = end_ = base;
  peeked_ = false;
  auto r = source_->read(buf_.get(), kBufferSize);
  if (!r) {
    // The source error is kept for io_error() and ends the input.
    io_error_ = std::move(r.error());
    done_ = true;
    return false;
  }
  if (*r == 0) {
    done_ = true;
    return false;
  }
  end_ = base + *r;
  return true;
}

std::pair<std::size_t, std::size_t> StreamInput::here() const {
  const char* base = buf_.get();
  // On a stream a byte looked at but not taken counts for the position.
  const char* e = cur_ + (peeked_ ? 1 : 0);
  std::size_t line = 1 + lines_before_;
  std::size_t col = col_before_;
  const char* p = base;
  while (p < e) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(e - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    col = 0;
  }
  // With no line feed before the cursor the column continues from the dropped bytes; example:
  // col_before_ 5 and three bytes into the buffer give column 8. Otherwise it counts the bytes
  // after the last line feed.
  if (p == base) {
    col = col_before_ + static_cast<std::size_t>(e - base);
  } else {
    col = static_cast<std::size_t>(e - p);
  }
  return {line, col};
}

}  // namespace detail
}  // namespace platform::json
