// Compact JSON writer.
//
// Writes JSON with no white space to a ByteSink through its own buffer
// (8192 bytes unless told otherwise). Commas between members and elements
// are placed by the writer:
//
//   platform::json::FdSink sink(fd);
//   platform::json::Writer w(sink);
//   w.begin_object().key("id").string(id).key("labels").begin_array();
//   for (auto l : labels) w.string(name(l));
//   w.end_array().end_object();
//   platform::Result<void> done = w.flush();
//
// Strings: the quotation mark and the reverse solidus get a reverse solidus
// in front; U+0000..U+001F are written as \b \t \n \f \r where JSON has a
// short form, else as \u00XX with lowercase hex digits; every other byte
// (U+007F and non-ASCII UTF-8 included) is written unchanged. Unsigned
// integers are plain decimal; booleans are true/false.
//
// Errors: the first failed write of the sink stops the writer; every later
// call does nothing, and flush() / status() return that error. Bytes
// written before it stay written. The buffer is sent to the sink when it
// fills and on flush(); the destructor does not flush.
//
// Thread-safety: a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::json {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `size` bytes or fails.
  virtual platform::Result<void> write(const char* data, std::size_t size) = 0;
};

// Appends to a string.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  platform::Result<void> write(const char* data, std::size_t size) override {
    out_->append(data, size);
    return {};
  }

 private:
  std::string* out_;
};

// Writes to an open file descriptor with write(2), retrying short and
// interrupted writes. Does not own the descriptor.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  platform::Result<void> write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

// Appends the escaped form of `text` (without quotes) to `out`.
void append_escaped(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(ByteSink& sink, std::size_t buffer_size = 8192);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // An object member's key; the next value is its value.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Bytes written as they are, outside the JSON structure (for example a
  // line feed between two records); resets the comma state at top level.
  Writer& raw(std::string_view bytes);

  // Sends the buffer to the sink; returns the first error, if any.
  platform::Result<void> flush();
  // The first error so far, or success.
  platform::Result<void> status() const;
  bool failed() const { return error_.has_value(); }

 private:
  void before_value();
  void put(std::string_view bytes);
  void put(char c);
  void drain();

  ByteSink* sink_;
  std::size_t capacity_;
  std::string buffer_;
  // One entry per open container: whether a member/element was written.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  std::optional<platform::Error> error_;
};

}  // namespace platform::json
