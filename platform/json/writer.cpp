/*
 * Writes compact JSON into buffer_ and hands it to a ByteSink when it reaches capacity_ and on
 * flush. Each value method calls before_value first. has_items_ holds one flag per open container
 * and after_key_ marks a key just written; together they decide whether a comma goes before the
 * value. The first sink failure is kept in error_, and after that every write returns at once.
 */
#include "platform/json/writer.hpp"

#include <charconv>

#include "platform/io/io.hpp"

namespace platform::json {

platform::Result<void> FdSink::write(const char* data, std::size_t size) {
  return platform::io::write_all(fd_, std::string_view(data, size));
}

namespace {

struct EscapeTable {
  // 0: unchanged; otherwise the short escape letter, or 'u' for \u00XX.
  char table[256];
  // table() zero-fills, so bytes not set below stay unchanged; the short escape letters overwrite
  // the 'u' that the loop sets.
  constexpr EscapeTable() : table() {
    for (int i = 0; i < 0x20; ++i) table[i] = 'u';
    table[static_cast<unsigned char>('\b')] = 'b';
    table[static_cast<unsigned char>('\t')] = 't';
    table[static_cast<unsigned char>('\n')] = 'n';
    table[static_cast<unsigned char>('\f')] = 'f';
    table[static_cast<unsigned char>('\r')] = 'r';
    table[static_cast<unsigned char>('"')] = '"';
    table[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape{};

}  // namespace

// run marks the first byte not yet copied, so unescaped bytes go out in one chunk before each
// escape and at the end. For a, tab, b: a is copied, run becomes 2, \t is written, then b is
// copied.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char e = kEscape.table[c];
    if (!e) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (e == 'u') {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    } else {
      char s[2] = {'\\', e};
      out.append(s, 2);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// A size of zero becomes 1, which sends the buffer after every put.
Writer::Writer(ByteSink& sink, std::size_t buffer_size) : sink_(&sink), capacity_(buffer_size ? buffer_size : 1) {
  buffer_.reserve(capacity_);
}

void Writer::drain() {
  if (error_ || buffer_.empty()) return;
  auto r = sink_->write(buffer_.data(), buffer_.size());
  // The buffer is emptied even when the write fails. Only the first failure is kept, because later
  // calls return early.
  buffer_.clear();
  if (!r) error_ = std::move(r.error());
}

void Writer::put(std::string_view bytes) {
  if (error_) return;
  buffer_.append(bytes);
  if (buffer_.size() >= capacity_) drain();
}

void Writer::put(char c) {
  if (error_) return;
  buffer_.push_back(c);
  if (buffer_.size() >= capacity_) drain();
}

// With no open container no comma is written, so top-level values are separated only by raw.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) put(',');
    has_items_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  put('{');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  if (!has_items_.empty()) has_items_.pop_back();
  put('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  put('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  if (!has_items_.empty()) has_items_.pop_back();
  put(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  std::string s;
  s.reserve(name.size() + 3);
  s.push_back('"');
  append_escaped(s, name);
  s += "\":";
  put(s);
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  // Escapes straight into buffer_, so the error check that put would make is repeated here.
  if (error_) return *this;
  buffer_.push_back('"');
  append_escaped(buffer_, text);
  buffer_.push_back('"');
  if (buffer_.size() >= capacity_) drain();
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  // The largest uint64 has 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  put(value ? std::string_view("true") : std::string_view("false"));
  return *this;
}

Writer& Writer::null() {
  before_value();
  put(std::string_view("null"));
  return *this;
}

// Skips before_value, so no comma is written and the open container is not marked as having an
// item.
Writer& Writer::raw(std::string_view bytes) {
  put(bytes);
  return *this;
}

platform::Result<void> Writer::flush() {
  drain();
  return status();
}

platform::Result<void> Writer::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace platform::json
