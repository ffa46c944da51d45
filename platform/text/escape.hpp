// Display forms of outside text: control characters escaped, and long
// texts cut to a bounded prefix.
//
// Text that comes from a file or a server (record ids, lines of input,
// documents of the model store) may hold terminal control sequences: ESC ]
// ... BEL sets a window title, ESC [ 2 J clears the screen, a carriage
// return overwrites the line. Every such text is passed through
// escape_controls before it is shown on the console, so that none of its
// bytes acts on the terminal; printable text, valid UTF-8 included, stays
// as it is.
//
// Thread-safety: all functions are pure and reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// `bytes` with every control character escaped: \t \r \n \0 as such, the
// other C0 characters, DEL and the C1 characters (U+0080..U+009F) as
// \u{hex} (lower-case hex, no leading zeros), and each byte of a sequence
// that is not valid UTF-8 as \xHH. `"` and `\` are left as they are, so
// text without control characters comes back unchanged.
std::string escape_controls(std::string_view bytes);

// `bytes` in double quotes, escaped as escape_controls escapes it and with
// `"` and `\` escaped too ("a\"b\\c").
std::string quote_debug(std::string_view bytes);

// `text` when it is at most `max_bytes` long; otherwise its first
// `max_bytes` bytes, cut back to the start of a UTF-8 character, followed
// by "...".
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace platform::text
