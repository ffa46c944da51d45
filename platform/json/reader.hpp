// Strict JSON reader, table-driven for records.
//
// The reader walks the text once, straight into the caller's values; no
// document tree is built. It reads either a text held in memory
// (TextReader) or a byte stream pulled through an 8192-byte buffer
// (StreamReader, over any ByteSource: a file, a gzip decoder, ...).
//
// Rules it enforces:
//   - one JSON value, then only white space ("trailing characters");
//   - strings: every escape, surrogate pairs, control characters refused,
//     the result must be UTF-8; a skipped string (an unknown key, or any
//     string inside its value) gets the same checks and errors;
//   - arrays and objects nest at most 127 deep, the outer value counting as
//     one ("recursion limit exceeded");
//   - numbers: f32 takes any JSON number (a decimal is read as a correctly
//     rounded f64 and narrowed; an integer is converted directly; the
//     read_finite_* forms refuse one that narrows to an infinity), u64 only
//     integers 0..2^64-1, bool only true/false; an exponent may have any
//     number of digits (beyond the range: "number out of range", or 0 for
//     a negative one); a skipped number is checked for its form only;
//   - every Eof/Data error ends with " at line L column C" (error.hpp).
//
// Records are declared once, fields in declaration order, and read by one
// routine (object form and array form):
//
//   struct Tier {
//     std::uint64_t dim = 0;
//     std::optional<std::vector<float>> feature_mean;
//     std::vector<Tree> trees;
//     float decay = 1.0f;
//
//     static auto json_record() {
//       namespace json = platform::json;
//       return json::record<Tier>("Tier",
//           json::required("dim", &Tier::dim),
//           json::optional("feature_mean", &Tier::feature_mean),
//           json::required("trees", &Tier::trees),
//           json::defaulted("decay", &Tier::decay, 1.0f));
//     }
//   };
//
//   platform::json::Result<Tier> t = platform::json::from_text<Tier>(text);
//   // or, from a stream:  platform::json::from_source<Tier>(source);
//
// Field kinds:
//   required(name, &T::m)   the key must be present (object form) and the
//                           element must be there (array form);
//   optional(name, &T::m)   m is std::optional<U> or std::unique_ptr<U>: an
//                           absent key leaves it empty; in the array form
//                           the element is still needed;
//   defaulted(name, &T::m[, value])  an absent key, or an array that ends
//                           before it, gives `value` (or U{}).
// Null is accepted exactly where the member's type is std::optional or
// std::unique_ptr, whatever the field kind. The value reader comes from the
// member's type (float, double, std::uint64_t, bool, std::string,
// std::vector<U>, std::optional<U>, std::unique_ptr<U>, records, enums);
// `.read_with(fn)` on a field gives a custom one, called as
// fn(reader, member) -> bool, for example
//   json::required("n", &T::n).read_with([](auto& r, std::uint64_t& v) { return r.read_u64(v); })
// A record not owned by the caller can declare itself with a free function
// `json_record(std::type_identity<T>)` found by argument-dependent lookup.
// A declaration can also be made where it is read, reader.read_record(out,
// json::record<T>(...)): its .read_with readers may then capture the
// caller's state (a builder the caller owns, for instance), and the record
// rules, texts and positions are those of any record.
//
// Object form: keys match exactly; undeclared keys are parsed and skipped; a
// declared key twice fails "duplicate field `k`"; a missing required key
// "missing field `k`" (the first in declaration order). Array form: fields
// by position; an array that ends before a field that is not defaulted
// fails "invalid length I, expected struct T with N elements" (I is that
// field's position); a longer one fails "trailing characters". Any other
// JSON kind fails "invalid type: ..., expected struct T".
//
// Enumerations read from a JSON string (or the one-key object
// {"Name": null}) and are declared with a free function found by
// argument-dependent lookup:
//
//   enum class KernelType { Linear, Rbf };
//   inline auto json_enum(std::type_identity<KernelType>) {
//     return platform::json::enumeration<KernelType>(
//         {{"Linear", KernelType::Linear}, {"Rbf", KernelType::Rbf}});
//   }
// A name not listed fails "unknown variant `x`, expected `Linear` or `Rbf`"
// (three or more names: "expected one of `a`, `b`, `c`"). A name (or a
// string where another kind is expected) is checked whole but kept to 256
// bytes; a longer one is quoted as its first 256 bytes, cut back to a
// whole character, then "...". A key longer than every key of its record
// is likewise checked whole and kept only in part: it matches no field.
//
// Custom value readers are functions `bool (Reader&, T&)` over the reader's
// read_* operations; on failure the reader holds the error (error()). A
// custom check can fail with fail_custom(text): the enclosing record or
// list then gives the error its position.
//
// Layout: the tokenizer (numbers, strings, skipping, list and object
// stepping) is compiled once, in tokenizer.cpp, for both inputs; only the
// walks over the caller's types (records, lists, enumerations) are
// templates, in reader_impl.hpp.
//
// Thread-safety: a reader is used by one thread at a time; the functions
// here keep no global state.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/source.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {

// How much of a text of the input an error message quotes: a longer text
// is shown as its first kQuotedTextBytes bytes, cut back to a whole
// character, then "..." (platform::text::cut_with_ellipsis).
inline constexpr std::size_t kQuotedTextBytes = 256;

// ---------------------------------------------------------------------------
// Declarations: records and enumerations.

enum class Presence { Required, Optional, Defaulted };

namespace detail {
struct NoDefault {};
struct TypeReader {};  // the reader that the member's type implies

template <class T> struct is_nullable : std::false_type {};
template <class U> struct is_nullable<std::optional<U>> : std::true_type {};
template <class U, class D> struct is_nullable<std::unique_ptr<U, D>> : std::true_type {};
}  // namespace detail

template <class T, class M, class D = detail::NoDefault, class R = detail::TypeReader>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  Presence presence;
  D default_value;
  R reader;

  // The same field with a custom value reader: fn(reader, M&) -> bool.
  template <class F>
  constexpr Field<T, M, D, F> read_with(F fn) const {
    return {name, member, presence, default_value, std::move(fn)};
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::Required, {}, {}};
}

template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  static_assert(detail::is_nullable<M>::value,
                "an optional field needs a std::optional or std::unique_ptr member");
  return {name, member, Presence::Optional, {}, {}};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted, {}, {}};
}

template <class T, class M, class V>
constexpr Field<T, M, M> defaulted(std::string_view name, M T::*member, V value) {
  return {name, member, Presence::Defaulted, M(std::move(value)), {}};
}

template <class T, class... Fs>
struct Record {
  static constexpr std::size_t size = sizeof...(Fs);
  std::string_view name;
  std::tuple<Fs...> fields;
  std::array<std::string_view, size> names;  // the fields' keys, in declaration order
};

template <class T, class... Fs>
constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::record_type, T> && ...),
                "every field must be a member of the record");
  std::array<std::string_view, sizeof...(Fs)> names{fields.name...};
  return {name, std::tuple<Fs...>(std::move(fields)...), names};
}

// Calls fn(field, index) for the record's fields in declaration order, as
// long as fn returns true; returns whether it did so for every field.
template <class Rec, class Fn>
constexpr bool for_each_field(const Rec& rec, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::get<I>(rec.fields), I) && ...);
  }(std::make_index_sequence<Rec::size>{});
}

// The index of the field named `key`, or Rec::size when there is none.
template <class Rec>
constexpr std::size_t field_index(const Rec& rec, std::string_view key) {
  std::size_t i = 0;
  while (i < Rec::size && rec.names[i] != key) ++i;
  return i;
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct Enumeration {
  std::array<Variant<E>, N> variants;
  bool accept_unit_object = true;  // {"Name": null}
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(const Variant<E> (&variants)[N], bool accept_unit_object = true) {
  Enumeration<E, N> e{};
  for (std::size_t i = 0; i < N; ++i) e.variants[i] = variants[i];
  e.accept_unit_object = accept_unit_object;
  return e;
}

// Lookup hooks (argument-dependent lookup finds the user's overloads).
void json_record() = delete;
void json_enum() = delete;

template <class T>
concept MemberRecord = requires { T::json_record(); };
template <class T>
concept FreeRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept JsonRecord = MemberRecord<T> || FreeRecord<T>;
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum(std::type_identity<E>{}); };

template <class T>
auto record_of() {
  if constexpr (MemberRecord<T>) {
    return T::json_record();
  } else {
    return json_record(std::type_identity<T>{});
  }
}

// How a value of type T is read: specialise for your own types with
//   template <class R> static bool read(R& reader, T& out);
template <class T, class = void>
struct ValueReader;

// ---------------------------------------------------------------------------
// Inputs (internal).

namespace detail {

inline constexpr int kEof = -1;

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code code);
bool code_is_eof(Code code);

// Line and column of byte `offset` of `text` (line from 1; column = bytes
// since the last line feed before it).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// UTF-8 checking of a text that arrives in pieces: a sequence may be cut
// between two pieces (at a buffer refill). A run of text ends with
// end_run() (at an escape or the closing quote), where a sequence left
// open is invalid. Once invalid, it stays invalid.
class Utf8Checker {
 public:
  void feed(const char* data, std::size_t size);
  void end_run() {
    if (open_ != 0) bad_ = true;
    open_ = 0;
  }
  // Whether a sequence is waiting for the next piece.
  bool open() const { return open_ != 0; }
  bool valid() const { return !bad_; }

 private:
  unsigned char seq_[4] = {};
  std::uint8_t open_ = 0;  // bytes of the cut sequence held in seq_
  std::uint8_t need_ = 0;  // its full length
  bool bad_ = false;
};

// Error texts shared by the value readers.
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_signed(std::int64_t v);
std::string unexpected_float(double v);
std::string unexpected_string(std::string_view s);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
std::string invalid_length(std::size_t index, std::string_view record_name, std::size_t fields);
// A whole text in memory. Positions follow the in-memory convention: a
// byte looked at but not taken does not count, except for errors raised
// at a looked-at byte (peek errors), which count it.
class TextInput {
 public:
  static constexpr bool kStreaming = false;
  explicit TextInput(std::string_view text, bool known_utf8 = false)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), known_utf8_(known_utf8) {}

  // Whether the caller has checked the whole text as UTF-8 (then no string
  // in it can fail that check).
  bool known_utf8() const { return known_utf8_; }

  int peek() const { return cur_ != end_ ? static_cast<unsigned char>(*cur_) : kEof; }
  void bump() { ++cur_; }
  int next() { return cur_ != end_ ? static_cast<unsigned char>(*cur_++) : kEof; }
  const char* cur() const { return cur_; }
  const char* end() const { return end_; }
  void advance_to(const char* p) { cur_ = p; }
  bool refill() { return false; }

  // Number capture: the number's text is the range from the mark.
  void num_mark() { mark_ = cur_; }
  void num_bump() { ++cur_; }
  int num_next() { return next(); }
  std::string_view num_text() const { return {mark_, static_cast<std::size_t>(cur_ - mark_)}; }

  std::pair<std::size_t, std::size_t> here() const {
    return line_column({begin_, static_cast<std::size_t>(end_ - begin_)}, cur_ - begin_);
  }
  std::pair<std::size_t, std::size_t> peek_here() const {
    std::size_t off = (cur_ - begin_) + (cur_ != end_ ? 1 : 0);
    return line_column({begin_, static_cast<std::size_t>(end_ - begin_)}, off);
  }
  const platform::Error* io_error() const { return nullptr; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
  const char* mark_ = nullptr;
  bool known_utf8_ = false;
};

// A number text too long to keep whole, held as a short text with the same
// correctly rounded value: its sign, its first kDigits significant digits,
// one more nonzero digit standing for any nonzero digits dropped after them,
// and a single decimal exponent. Midpoints between doubles have at most 767
// significant digits, so the digits kept decide every rounding and the
// stand-in digit only tells a value above a midpoint from one on it. Takes
// the characters of a number the reader has already checked.
class CompactNumber {
 public:
  static constexpr std::size_t kDigits = 800;

  void add(char c) {
    switch (c) {
      case '-':
        (part_ == Part::Exp ? exp_negative_ : negative_) = true;
        return;
      case '+':
        return;
      case '.':
        part_ = Part::Frac;
        return;
      case 'e':
      case 'E':
        part_ = Part::Exp;
        return;
      default:
        break;
    }
    if (part_ == Part::Exp) {
      exp_ = std::min<std::int64_t>(exp_ * 10 + (c - '0'), kExpCap);
    } else if (digits_.empty() && c == '0') {
      if (part_ == Part::Frac) --scale_;  // a leading zero after the point
    } else if (digits_.size() < kDigits) {
      digits_.push_back(c);
      if (part_ == Part::Frac) --scale_;
    } else {
      if (part_ == Part::Int) ++scale_;
      sticky_ = sticky_ || c != '0';
    }
  }

  std::string text() const {
    std::string s = negative_ ? "-" : "";
    if (digits_.empty()) return s + "0";
    s += digits_;
    std::int64_t e = scale_ + (exp_negative_ ? -exp_ : exp_);
    if (sticky_) {
      s.push_back('1');
      --e;
    }
    return s + "e" + std::to_string(e);
  }

 private:
  enum class Part { Int, Frac, Exp };
  // Far beyond any exponent that leaves a finite nonzero double, and far
  // from overflowing with the scale.
  static constexpr std::int64_t kExpCap = std::int64_t{1} << 40;
  Part part_ = Part::Int;
  bool negative_ = false;
  bool exp_negative_ = false;
  bool sticky_ = false;
  std::string digits_;
  std::int64_t scale_ = 0;  // the value is digits_ x 10^(scale_ + exponent)
  std::int64_t exp_ = 0;
};

// A byte stream read through an 8192-byte buffer. Every byte pulled from
// the source counts for the position, including one looked at but not yet
// taken. A source error ends the input and is kept for the caller.
class StreamInput {
 public:
  static constexpr bool kStreaming = true;
  static constexpr std::size_t kBufferSize = 8192;
  explicit StreamInput(ByteSource& source) : source_(&source), buf_(new char[kBufferSize]) {
    cur_ = end_ = buf_.get();
  }

  int peek() {
    if (cur_ == end_ && !refill()) return kEof;
    peeked_ = true;
    return static_cast<unsigned char>(*cur_);
  }
  void bump() {
    ++cur_;
    peeked_ = false;
  }
  int next() {
    if (cur_ == end_ && !refill()) return kEof;
    peeked_ = false;
    return static_cast<unsigned char>(*cur_++);
  }
  const char* cur() const { return cur_; }
  const char* end() const { return end_; }
  void advance_to(const char* p) {
    cur_ = p;
    peeked_ = false;
  }
  // Replaces the buffer's (fully consumed) content with the next bytes;
  // false at the end of the input or after a source error.
  bool refill();

  // Number capture: the number's characters as they are taken. A number of
  // more than kNumberText characters is kept compact (see CompactNumber),
  // so that its length costs no memory.
  static constexpr std::size_t kNumberText = 1024;
  void num_mark() {
    num_.clear();
    long_num_.reset();
  }
  void num_bump() {
    num_push(*cur_);
    bump();
  }
  int num_next() {
    int c = next();
    if (c != kEof) num_push(static_cast<char>(c));
    return c;
  }
  std::string_view num_text() {
    if (long_num_) {
      num_ = long_num_->text();
      long_num_.reset();
    }
    return num_;
  }

  std::pair<std::size_t, std::size_t> here() const;
  std::pair<std::size_t, std::size_t> peek_here() const { return here(); }
  const platform::Error* io_error() const { return io_error_ ? &*io_error_ : nullptr; }

 private:
  ByteSource* source_;
  std::unique_ptr<char[]> buf_;
  const char* cur_;
  const char* end_;
  bool peeked_ = false;
  bool done_ = false;
  std::uint64_t lines_before_ = 0;      // line feeds before the buffer
  std::uint64_t col_before_ = 0;        // bytes after the last of them, before the buffer
  std::string num_;
  std::optional<CompactNumber> long_num_;
  std::optional<platform::Error> io_error_;

  void num_push(char c) {
    if (long_num_) {
      long_num_->add(c);
      return;
    }
    num_.push_back(c);
    if (num_.size() > kNumberText) {
      long_num_.emplace();
      for (char k : num_) long_num_->add(k);
      num_.clear();
      num_.shrink_to_fit();
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The reader.

// What the caller of TextReader::reset knows of the text's encoding.
enum class Utf8 { Unchecked, Checked };

template <class In>
class BasicReader {
 public:
  template <class... A>
  explicit BasicReader(A&&... args) : in_(std::forward<A>(args)...) {}
  BasicReader(const BasicReader&) = delete;
  BasicReader& operator=(const BasicReader&) = delete;

  // In-memory readers only: starts over on a new text, keeping the scratch
  // space of earlier reads (for parsing many small documents). With
  // Utf8::Checked the caller vouches that the whole text is valid UTF-8, and
  // strings are not checked for it again (their escapes still are).
  void reset(std::string_view text, Utf8 utf8 = Utf8::Unchecked)
    requires(!In::kStreaming)
  {
    in_ = In(text, utf8 == Utf8::Checked);
    error_.reset();
    remaining_depth_ = 128;
  }

  // Each read_* reads one whole JSON value into `out`; false on failure,
  // with the failure in error().
  bool read_f32(float& out);
  bool read_f64(double& out);
  bool read_u64(std::uint64_t& out);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  // A JSON array, each element read by fn(reader, T&) -> bool.
  template <class T, class F>
  bool read_seq(std::vector<T>& out, F&& read_element);
  // An array of numbers into f32 values (allocates the result once).
  bool read_f32_seq(std::vector<float>& out);
  // As read_f32 and read_f32_seq, for values that must stay finite: a
  // number beyond the f32 range (one that would become an infinity) fails
  // with "number out of range for a 32-bit float in `what`", positioned
  // right after that number.
  bool read_finite_f32(float& out, std::string_view what);
  bool read_finite_f32_seq(std::vector<float>& out, std::string_view what);
  // null (-> empty) or a T, read by the type's reader or by
  // fn(reader, T&) -> bool.
  template <class T>
  bool read_optional(std::optional<T>& out);
  template <class T, class F>
  bool read_optional(std::optional<T>& out, F&& read_value);
  template <class T>
  bool read_boxed(std::unique_ptr<T>& out);
  // A record by its type's declaration, or by `rec`, a declaration made by
  // the caller (json::record<T>(...)): its fields' .read_with readers may
  // then use the caller's state, such as a builder the caller owns.
  template <class T>
  bool read_record(T& out) {
    return read_record(out, record_of<T>());
  }
  template <class T, class Rec>
  bool read_record(T& out, const Rec& rec);
  template <class E>
  bool read_enum(E& out);
  // Any value, by the type's ValueReader.
  template <class T>
  bool read(T& out) {
    return ValueReader<T>::read(*this, out);
  }
  // Parses one value of any kind and throws it away.
  bool skip_value();
  // Only white space may follow.
  bool end();

  // Fails with `text`; the enclosing record or list positions it.
  bool fail_custom(std::string text) {
    if (!error_) error_.emplace(ErrorKind::Data, std::move(text));
    return false;
  }

  bool failed() const { return error_.has_value() || in_.io_error() != nullptr; }
  // The failure (call only after a read returned false or failed()).
  Error error() const;

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  // Error raising: `here` counts only taken bytes (plus a looked-at one on
  // streams); `peek` also counts the byte looked at.
  bool fail_here(detail::Code code) { return fail_at(code, in_.here()); }
  bool fail_peek(detail::Code code) { return fail_at(code, in_.peek_here()); }
  bool fail_at(detail::Code code, std::pair<std::size_t, std::size_t> pos) {
    if (!error_) {
      error_.emplace(detail::code_is_eof(code) ? ErrorKind::Eof : ErrorKind::Data,
                     std::string(detail::code_text(code)));
      error_->set_position(pos.first, pos.second);
    }
    return false;
  }
  bool fail_text_here(std::string text) {
    if (!error_) {
      error_.emplace(ErrorKind::Data, std::move(text));
      auto pos = in_.here();
      error_->set_position(pos.first, pos.second);
    }
    return false;
  }
  bool needs_position() const { return error_ && !error_->has_position(); }
  void position_pending() {
    if (needs_position()) {
      auto pos = in_.here();
      error_->set_position(pos.first, pos.second);
    }
  }

  int ws() {
    for (;;) {
      int c = in_.peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        in_.bump();
      } else {
        return c;
      }
    }
  }
  int peek_or_null() {
    int c = in_.peek();
    return c == detail::kEof ? 0 : c;
  }

  bool enter() {
    if (remaining_depth_ <= 1) return fail_peek(detail::Code::RecursionLimitExceeded);
    --remaining_depth_;
    return true;
  }
  void leave() { ++remaining_depth_; }

  // After a compound value's content: check its end, or, when the content
  // failed with an error that has no position yet, consume the end anyway
  // and position the error there.
  bool finish_seq(bool ok) {
    if (ok) return end_seq();
    if (needs_position()) {
      end_seq();
      position_pending();
    }
    return false;
  }
  bool finish_map(bool ok) {
    if (ok) return end_map();
    if (needs_position()) {
      end_map();
      position_pending();
    }
    return false;
  }

  bool parse_ident(const char* rest);
  bool parse_integer(bool positive, Number& n);
  bool parse_number(bool positive, std::uint64_t significand, Number& n);
  bool parse_long_integer(bool positive, Number& n);
  bool parse_decimal(bool positive, bool zero_so_far, Number& n);
  bool parse_exponent(bool positive, bool zero_significand, Number& n);
  bool finish_float(bool positive, Number& n);
  // read_f32_seq, refusing as read_finite_f32 does when `finite_what` is
  // given.
  bool f32_seq(std::vector<float>& out, const std::string_view* finite_what);
  // The rest of a string after its opening quote, decoded into *out, or
  // skipped when out is null: the same checks, errors and positions either
  // way. At most `keep` bytes of the decoded text are kept; the rest is
  // checked and dropped.
  bool scan_str(std::string* out, std::size_t keep = std::string::npos);
  bool parse_str(std::string& out) { return scan_str(&out); }
  bool ignore_str() { return scan_str(nullptr); }
  // A string that is only looked up or quoted in an error (a variant name,
  // a string where another kind was expected), into scratch_: a longer one
  // than kQuotedBytes is kept as its first kQuotedBytes + 1 bytes.
  static constexpr std::size_t kQuotedBytes = kQuotedTextBytes;
  bool parse_quoted_str() {
    scratch_.clear();
    return scan_str(&scratch_, kQuotedBytes + 1);
  }
  // scratch_ as an error quotes it: whole, or, when it was longer than
  // kQuotedBytes, its first kQuotedBytes cut back to a whole character,
  // then "...".
  std::string_view quoted_scratch();
  bool parse_escape(std::string* out);
  bool decode_hex(std::uint32_t& out);
  bool parse_unicode_escape(std::string* out);
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool peek_invalid_type(std::string_view expected);
  bool read_number(Number& n, std::string_view expected);
  bool fast_number(Number& n);
  // Reads an object key (opening quote at the cursor) into a view that
  // stays valid until the next key. A key that has to be decoded is kept
  // to its first `keep` bytes: with `keep` one more than the longest key
  // the caller looks for, a longer key still matches none of them.
  bool parse_key(std::string_view& key, std::size_t keep);
  // Seq/map stepping: 1 = an element/key follows, 0 = the end was seen (not
  // taken), -1 = failure.
  int seq_next(bool& first);
  int map_next_key(bool& first, std::string_view& key, std::size_t keep = std::string::npos);
  bool parse_object_colon();
  bool end_seq();
  bool end_map();

  template <class T, class Rec>
  bool visit_record_map(const Rec& rec, T& out);
  template <class T, class Rec>
  bool visit_record_seq(const Rec& rec, T& out);
  template <class T, class F>
  bool read_field(const F& field, T& out);
  template <class T, class F>
  void apply_default(const F& field, T& out);

  In in_;
  std::optional<Error> error_;
  int remaining_depth_ = 128;
  std::string scratch_;
  std::string key_;
  std::string skip_stack_;
  std::vector<float> f32_scratch_;
};

using TextReader = BasicReader<detail::TextInput>;
using StreamReader = BasicReader<detail::StreamInput>;

// The tokenizer (every member that is not a template) is compiled once, in
// tokenizer.cpp, for both inputs.
extern template class BasicReader<detail::TextInput>;
extern template class BasicReader<detail::StreamInput>;

// ---------------------------------------------------------------------------
// Top-level entry points: one value, then only white space.

template <class T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  T value{};
  if (!r.read(value) || !r.end()) return std::unexpected(r.error());
  return value;
}

// Reads from `source` through an 8192-byte buffer. A source error is
// returned as an ErrorKind::Io error carrying it unchanged.
template <class T>
Result<T> from_source(ByteSource& source) {
  StreamReader r(source);
  T value{};
  if (!r.read(value) || !r.end() || r.failed()) return std::unexpected(r.error());
  return value;
}

}  // namespace platform::json

#include "platform/json/reader_impl.hpp"
