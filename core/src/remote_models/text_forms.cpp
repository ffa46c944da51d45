#include "core/src/remote_models/text_forms.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvane_marrowgate_core::remote_models {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (0 when the first
// byte starts none), the code point in `cp`; `maximal` receives the length
// of the maximal invalid prefix when invalid (at least 1).
std::size_t decode_one(std::string_view s, char32_t& cp, std::size_t& maximal) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  maximal = 1;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char ci = b(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (ci < l || ci > h) return 0;
    cp = (cp << 6) | (ci & 0x3F);
    maximal = i + 1;
  }
  return need + 1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t maximal = 1;
    const std::size_t n = decode_one(bytes, cp, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(maximal);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

namespace {

// Appends `bytes` to `out` with control characters escaped and bytes that
// are not valid UTF-8 as \xHH; with `quotes`, `"` and `\` escaped too.
void append_escaped(std::string& out, std::string_view bytes, bool quotes) {
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t maximal = 1;
    const std::size_t n = decode_one(bytes, cp, maximal);
    if (n == 0) {
      for (std::size_t i = 0; i < maximal; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      }
      bytes.remove_prefix(maximal);
      continue;
    }
    bytes.remove_prefix(n);
    if (!quotes && (cp == U'"' || cp == U'\\')) {
      append_utf8(out, cp);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
}

}  // namespace

std::string quote_debug(std::string_view bytes) {
  std::string out = "\"";
  append_escaped(out, bytes, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view bytes) {
  std::string out;
  append_escaped(out, bytes, false);
  return out;
}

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
  return "Other";
}

std::string error_debug(const platform::Error& error) {
  const auto kind = error.io_kind();
  const auto os = error.os_error();
  if (kind && os) {
    // The message of an operating-system error ends with " (os error N)";
    // the debug form shows the system's text alone beside the number.
    std::string_view text = error.message();
    const std::string suffix = fmt::format(" (os error {})", *os);
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
      text.remove_suffix(suffix.size());
    }
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os, io_kind_name(*kind), quote_debug(text));
  }
  if (kind) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(*kind), quote_debug(error.message()));
  }
  if (error.cause() != nullptr) {
    return fmt::format("Error {{ message: {}, source: {} }}", quote_debug(error.message()), error_debug(*error.cause()));
  }
  return fmt::format("Error {{ message: {} }}", quote_debug(error.message()));
}

}  // namespace quorvane_marrowgate_core::remote_models
