/*
 * Turns errno values into IoKind values, builds input/output and operating-system errors, counts
 * an error's cause chain, and renders the top-level report. from_errno pairs the system's error
 * text with the number and the mapped kind. render_top_level_report uses cause_count to choose
 * between the single-cause and the numbered layout before it walks the chain, and it lays out each
 * message through append_indented.
 */
#include "platform/error/error.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace platform {

// Some kinds share several errno values (EACCES and EPERM, ENOSYS and EOPNOTSUPP), and any value
// not listed becomes Other. InvalidData, UnexpectedEof and WriteZero never come from here, only
// from Error::io.
IoKind io_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    case EAGAIN: return IoKind::WouldBlock;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EPIPE: return IoKind::BrokenPipe;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ENOSPC: return IoKind::StorageFull;
    case EFBIG: return IoKind::FileTooLarge;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

// Unlike from_errno, this sets a kind but leaves os_error empty.
Error Error::io(IoKind kind, std::string message) {
  Error e(std::move(message));
  e.kind_ = kind;
  return e;
}

Error Error::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For ENOENT this gives "No such file or directory (os error 2)", as the tests expect.
  Error e(fmt::format("{} (os error {})", text, errnum));
  e.kind_ = io_kind_from_errno(errnum);
  e.os_error_ = errnum;
  return e;
}

std::size_t Error::cause_count() const noexcept {
  std::size_t n = 0;
  // The count leaves out this error itself, so an error with no cause gives 0 and a context over
  // one error gives 1.
  for (const Error* c = cause(); c != nullptr; c = c->cause()) ++n;
  return n;
}

namespace {

// Appends `message` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  // The message is split on each line feed, so a trailing line feed ends the output with a line
  // feed plus indent and an empty line. With indent "    ", "x\ny" becomes "x\n    y".
  while (true) {
    std::size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string render_top_level_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), "");
  const std::size_t causes = error.cause_count();
  if (causes > 0) {
    // Together with the line feed that ends the message, this makes the blank line.
    out += "\n\nCaused by:";
    std::size_t index = 0;
    for (const Error* c = error.cause(); c != nullptr; c = c->cause(), ++index) {
      out += '\n';
      // A single cause takes four spaces before its first line and before each later line. In the
      // numbered layout, "{:>5}: " fills seven columns (index 10 gives "   10: "), so later lines
      // get seven spaces to line up.
      if (causes == 1) {
        out += "    ";
        append_indented(out, c->message(), "    ");
      } else {
        out += fmt::format("{:>5}: ", index);
        append_indented(out, c->message(), "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace platform
