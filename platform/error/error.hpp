// Error values.
//
// An Error carries its own message, an optional cause (another Error) and,
// for input/output failures, an IoKind and the operating-system error
// number. Every error heads a chain: its message, then its cause's message,
// and so on. Context is added by wrapping a lower error under a new message
// (Error::context), never by splicing the lower text into the new one.
//
// Result<T> is std::expected<T, Error>. Errors are immutable values; copies
// share the cause chain, so they are cheap to pass up. Thread-safety: an
// Error may be read from several threads at once; it is never mutated after
// construction.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The kind of an input/output failure, as callers need to tell them apart.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  WouldBlock,
  TimedOut,
  WriteZero,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  FileTooLarge,
  OutOfMemory,
  Unsupported,
  Other,
};

// The IoKind that an errno value stands for (Other when none fits).
IoKind io_kind_from_errno(int errnum);

class Error {
 public:
  // A plain message with no cause.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A message with a cause: used both for context (a new message over a
  // lower error) and for conversions that keep the lower chain.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Context: `message` becomes the new error's own text, `lower` its cause.
  static Error context(std::string message, Error lower) {
    return Error(std::move(message), std::move(lower));
  }

  // An input/output error of the given kind with its own message.
  static Error io(IoKind kind, std::string message);

  // An operating-system error: the system's text followed by
  // " (os error N)", with the kind mapped from the number.
  static Error from_errno(int errnum);

  // from_errno(errno), read at the call.
  static Error last_os_error() { return from_errno(errno); }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  std::optional<IoKind> io_kind() const noexcept { return kind_; }
  std::optional<int> os_error() const noexcept { return os_error_; }

  // The number of errors in the chain below this one.
  std::size_t cause_count() const noexcept;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<IoKind> kind_;
  std::optional<int> os_error_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthands for returning failures: `return fail("text");`,
// `return fail(Error::context("text", std::move(e)));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The top-level error report written by the process entry:
//   "Error: " message
//   and, when there are causes, a blank line, "Caused by:" and the causes,
//   a single cause indented four spaces, two or more numbered from 0 and
//   right-aligned in a five-wide field followed by ": "; lines of a
//   multi-line message continue indented (seven spaces when numbered, four
//   when single). Ends with one line feed.
std::string render_top_level_report(const Error& error);

}  // namespace platform
