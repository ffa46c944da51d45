/*
 * Implements the util helpers. Two paths end the process: one for broken invariants (status 101)
 * and one for allocation failures (status 1). The rest are thin wrappers over platform text and
 * JSON routines. install_failed_allocation_handler puts a terminate handler in place that rethrows
 * the pending exception to find out whether it is a bad_alloc. If it is, it calls
 * exit_on_failed_allocation. Otherwise it hands over to the handler it replaced.
 */
#include "auditor/src/util.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "auditor/src/scan/metrics.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate::util {

void invariant_failure(std::string_view message) {
  // stdout is flushed first, because _Exit skips stdio flushing, atexit handlers and static
  // destructors.
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

constexpr char kFailedAllocationReport[] = "Error: memory allocation failed\n";

std::terminate_handler g_replaced_terminate = nullptr;

[[noreturn]] void terminate_after_failed_allocation() {
  // This is null when terminate was reached without an active exception; a bare `throw;` there
  // would only call terminate again.
  if (abi::__cxa_current_exception_type() != nullptr) {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      exit_on_failed_allocation();
    } catch (...) {
    }
  }
  // Any other cause goes to the previous handler, with abort as the fallback if there is none or
  // if it returns.
  if (g_replaced_terminate != nullptr) g_replaced_terminate();
  std::abort();
}

}  // namespace

void exit_on_failed_allocation() noexcept {
  // Threads that fail at once (an OpenMP team, say) report once: the first
  // one writes and ends the process, the others wait for that.
  static std::atomic<bool> ending{false};
  // Only the first caller sees false. Any later caller sleeps until that first caller's _Exit ends
  // the process.
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  const char* left = kFailedAllocationReport;
  std::size_t size = sizeof kFailedAllocationReport - 1;
  // Retries on EINTR, moves past partial writes, and gives up on any other error or on a zero-byte
  // write. The size excludes the terminating NUL.
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, left, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left += n;
    size -= static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

void install_failed_allocation_handler() { g_replaced_terminate = std::set_terminate(terminate_after_failed_allocation); }

scan::metrics::ScanMetrics unwrap_final_metrics(std::shared_ptr<scan::metrics::MetricsCell> shared) {
  // A use count of 1 means this is the only reference, so moving the contents out cannot race
  // another holder.
  if (!shared || shared.use_count() != 1) invariant_failure("Arc unwrap failed");
  if (shared->poisoned()) invariant_failure("Mutex was poisoned even though no concurrent access should exist");
  return std::move(*shared).into_inner();
}

std::string console_id(std::string_view id) {
  return platform::text::escape_controls(platform::text::cut_with_ellipsis(id, kConsoleIdBytes));
}

std::string to_string_lossy(std::string_view bytes) { return platform::text::utf8::to_lossy(bytes); }

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  platform::json::append_escaped(out, text);
  out.push_back('"');
}

}  // namespace quorvane_marrowgate::util
