// Small helpers of the auditor: the stop for broken internal invariants,
// the end of a run that an allocation failure stopped,
// taking the final metrics out of their shared handle, lossy UTF-8 text and
// the JSON string form used by the report writers, and the console form of
// record ids.
//
// Thread-safety: all functions are reentrant; unwrap_final_metrics must be
// given the last reference to the handle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_marrowgate::scan::metrics {
struct ScanMetrics;
class MetricsCell;
}  // namespace quorvane_marrowgate::scan::metrics

namespace quorvane_marrowgate::util {

// Writes `message` and a line feed to standard error and ends the process
// with status 101. For internal invariants that cannot fail.
[[noreturn]] void invariant_failure(std::string_view message);

// Writes "Error: memory allocation failed" and a line feed to standard
// error and ends the process with status 1: the top-level report of a run
// that an allocation failure ended. Allocates nothing and takes no lock, so
// it serves on any thread at any point; when several threads call it, one
// writes the report.
[[noreturn]] void exit_on_failed_allocation() noexcept;

// Installs a std::terminate handler under which a std::bad_alloc (or an
// exception derived from it) that reaches std::terminate, because it left a
// thread, an OpenMP region, a noexcept function or a destructor, ends the
// process as exit_on_failed_allocation does. Every other cause goes on to
// the handler it replaces. For the process entry, once.
void install_failed_allocation_handler();

// Gives up `shared` and returns the metrics inside it. Stops the program
// with "Arc unwrap failed" when another reference is still alive, and with
// "Mutex was poisoned even though no concurrent access should exist" when a
// holder of the lock failed while holding it.
scan::metrics::ScanMetrics unwrap_final_metrics(std::shared_ptr<scan::metrics::MetricsCell> shared);

// An input record's id as a console line shows it: when longer than
// kConsoleIdBytes, its first kConsoleIdBytes bytes cut back to a whole
// UTF-8 character and "...", as the echo of a bad input line is cut; then
// its control characters escaped (platform::text::escape_controls). The
// JSON report and the staging keep ids whole.
inline constexpr std::size_t kConsoleIdBytes = 256;
std::string console_id(std::string_view id);

// `bytes` read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string to_string_lossy(std::string_view bytes);

// Appends `text` as a JSON string: `"` and `\` escaped with a reverse
// solidus, U+0000..U+001F as \b \t \n \f \r or \u00XX (lower-case hex),
// everything else as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvane_marrowgate::util
