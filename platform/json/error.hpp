// The JSON reader's error value.
//
// A reading failure is one of three kinds:
//   - Eof:  the input ended inside a value ("EOF while parsing a value",
//           "... an object", "... a list", "... a string");
//   - Data: every other JSON error: syntax, wrong type or value, missing or
//           duplicate field, bad length, unknown variant, trailing
//           characters, recursion limit;
//   - Io:   the byte source failed (read or decompression error). The
//           source's platform::Error is carried unchanged and has no
//           position.
// Eof and Data errors carry the reader's position: the line counted from 1
// and, as the column, the number of bytes read so far on that line. Their
// message is the text followed by " at line L column C".
//
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/error/error.hpp"

namespace platform::json {

enum class ErrorKind { Eof, Data, Io };

class Error {
 public:
  // A positioned (or not yet positioned) Eof/Data error.
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A pass-through error of the byte source.
  static Error io(platform::Error source_error) {
    Error e(ErrorKind::Io, std::string());
    e.io_ = std::move(source_error);
    return e;
  }

  ErrorKind kind() const noexcept { return kind_; }

  // The reason without the position ("missing field `id`").
  const std::string& text() const noexcept { return text_; }
  // 0 when the error has no position (Io errors, or not yet positioned).
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

  // The full message: text + " at line L column C" for positioned errors;
  // the source error's own message for Io errors.
  std::string message() const;

  // The byte source's error, for Io errors.
  const platform::Error* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // As a platform::Error: an Io error is the source error unchanged; an Eof
  // error becomes IoKind::UnexpectedEof and a Data error IoKind::InvalidData,
  // each with message().
  platform::Error to_error() const;

  // Used by the reader.
  void set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

 private:
  ErrorKind kind_;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::optional<platform::Error> io_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace platform::json

template <>
struct fmt::formatter<platform::json::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::json::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
