/*
 * Turns bytes and platform errors into text for display and debugging. utf8_lossy hands the
 * decoding to the platform's UTF-8 helper, and io_kind_name maps each listed I/O kind to its
 * enumerator name. error_debug renders an error in one of four shapes, chosen by whether it
 * carries an I/O kind, an OS code or a cause. It builds the parts with io_kind_name and
 * quote_debug and recurses down the cause chain. No function keeps state.
 */
#include "core/src/remote_models/text_forms.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate_core::remote_models {

namespace utf8 = platform::text::utf8;

std::string utf8_lossy(std::string_view bytes) { return utf8::to_lossy(bytes); }

std::string_view io_kind_name(platform::IoKind kind) {
  using platform::IoKind;
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::FileTooLarge: return "FileTooLarge";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::Other: return "Other";
  }
  // Reached only when kind matches none of the cases above, such as a value cast from an
  // out-of-range integer; the text is then the same as for Other.
  return "Other";
}

std::string error_debug(const platform::Error& error) {
  const auto kind = error.io_kind();
  const auto os = error.os_error();
  if (kind && os) {
    // The message of an operating-system error ends with " (os error N)";
    // the debug form shows the system's text alone beside the number.
    std::string_view text = error.message();
    // For code 2 the suffix is " (os error 2)", so "No such file or directory (os error 2)" shows
    // as "No such file or directory". A message without the suffix is shown whole, and the size
    // check keeps substr from starting before the text.
    const std::string suffix = fmt::format(" (os error {})", *os);
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
      text.remove_suffix(suffix.size());
    }
    // Doubled braces are fmt's escape for literal braces in the output.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os, io_kind_name(*kind), quote_debug(text));
  }
  // A kind without an OS code is shown as the Custom form, with the whole message as the error
  // text.
  if (kind) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(*kind), quote_debug(error.message()));
  }
  // Without a kind, each cause nests one more Error { ... } under source, so the nesting depth
  // equals the length of the cause chain.
  if (error.cause() != nullptr) {
    return fmt::format("Error {{ message: {}, source: {} }}", quote_debug(error.message()), error_debug(*error.cause()));
  }
  return fmt::format("Error {{ message: {} }}", quote_debug(error.message()));
}

}  // namespace quorvane_marrowgate_core::remote_models
