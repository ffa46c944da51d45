// Text helpers of the store client: lossy UTF-8 decoding, quoted and
// escaped debug texts, and the debug form of error values. Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/text/escape.hpp"

namespace quorvane_marrowgate_core::remote_models {

// `bytes` as UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `bytes` in double quotes: `"` and `\` escaped, \t \r \n \0 as such, other
// control characters as \u{hex}, bytes that are not valid UTF-8 as \xHH.
using platform::text::quote_debug;
// `bytes` escaped as quote_debug escapes them but without the quotes and
// with `"` and `\` left as they are: safe to show on a terminal.
using platform::text::escape_controls;
inline std::string quote_path(const std::filesystem::path& path) { return quote_debug(std::string_view(path.native())); }

// A path as display text (invalid UTF-8 replaced).
inline std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Debug form of an error value:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Custom { kind: InvalidInput, error: "..." }
//   Error { message: "...", source: <debug of the cause> }
std::string error_debug(const platform::Error& error);

// The enumerator name of an I/O kind ("NotFound").
std::string_view io_kind_name(platform::IoKind kind);

}  // namespace quorvane_marrowgate_core::remote_models
