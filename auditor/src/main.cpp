// Process entry of quorvane-marrowgate: sets up the process, runs the main
// sequence on the entry thread and turns its outcome into the exit status
// and, on failure, the top-level error report on standard error.
//
// There is no asynchronous runtime here: the main sequence runs as plain
// blocking calls on the entry thread. What the program runs beside it is a
// watcher thread that waits for the interrupt signal (the cancellation
// latch) and the threads that the libraries start for their own work
// (OpenMP's pool, curl's resolver).
//
// An allocation that fails ends the run as a failed one ("Error: memory
// allocation failed", status 1), wherever it happens: one that unwinds to
// the entry is caught there, and one that cannot (it leaves a thread, an
// OpenMP region, a noexcept function or a destructor, which ends in
// std::terminate) is recognised by the terminate handler.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "auditor/src/cli.hpp"
#include "auditor/src/cli_tables.hpp"
#include "auditor/src/logging/logging.hpp"
#include "auditor/src/main/scan_start.hpp"
#include "auditor/src/stream.hpp"
#include "auditor/src/util.hpp"
#include "platform/error/error.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate {
namespace {

constexpr const char* kTarget = "quorvane_marrowgate";

// The home directory: HOME when set and not empty, else the user
// database's entry for the current user when it names a directory.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path model_cache_dir() {
  if (auto home = home_dir()) return *home / ".quor" / "marrowgate";
  platform::log::warn(kTarget,
                      "Home directory couldn't be determined. Falling back to a temp directory which will not cache "
                      "the models.");
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : "/tmp";
  return base / "quorvanelabs";
}

const char* directive_for(Verbosity v) {
  switch (v) {
    case Verbosity::Silent: return "off";
    case Verbosity::Summary: return "warn,quorvane_marrowgate=info";
    case Verbosity::Default: break;
  }
  return "warn,quorvane_marrowgate=debug";
}

// The interrupt signal as an awaitable event: SIGINT is blocked in every
// thread (the mask is set before any thread starts and is inherited), and
// the latch's watcher waits for it with sigwait. Once the latch exists,
// Ctrl+C never ends the process; later presses stay pending and change
// nothing. When the signal cannot be blocked, the event fires at once.
struct InterruptEvent {
  bool installed;
  void operator()() const {
    if (!installed) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
  }
};

// Writes what parsing printed instead of a command, then ends the process
// with its status.
[[noreturn]] void end_after_parse(const ParseExit& early) {
  std::FILE* stream = early.stream == ParseExit::Stream::Out ? stdout : stderr;
  std::fwrite(early.text.data(), 1, early.text.size(), stream);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(early.status);
}

platform::Result<void> main_sequence(int argc, char** argv, const InterruptEvent& interrupt) {
  // 1. The cancellation latch, before anything else. Its watcher thread is
  // the one system resource the entry builds; failing to start it is the
  // runtime failing to build.
  std::optional<stream::LatchedCancel> latch_slot;
  try {
    latch_slot.emplace(interrupt);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  stream::LatchedCancel& latch = *latch_slot;
  // 2. Logging.
  auto [filter, debug_file] = logging::init();
  // 3. The command line (help, version and usage errors end the process).
  ParseOutcome parsed = Cli::parse(argc, argv);
  if (const ParseExit* early = std::get_if<ParseExit>(&parsed)) end_after_parse(*early);
  Cli& cli = std::get<Cli>(parsed);
  // 4. The console filter for the verbosity.
  if (auto r = filter.reload(directive_for(cli.verbosity)); !r) return platform::fail(r.error());
  // 5. The debug log file.
  if (cli.debug) {
    if (auto r = debug_file.enable(); !r)
      return platform::fail(platform::Error::context("Failed to create or open debug file.", r.error()));
  }
  Scan& scan = std::get<Scan>(cli.command);
  // 6. A model name is required.
  if (!scan.model.has_value()) return platform::fail("--model is required for scan");
  std::string model = *scan.model;
  // 7. The model cache directory (only named here).
  std::filesystem::path cache_dir = model_cache_dir();
  // 8. Resolve the weight files and run the scan.
  auto metrics = run_scan_start(std::move(scan), std::move(model), std::move(cache_dir), latch);
  if (!metrics) return platform::fail(metrics.error());
  // 10. The summary tables.
  cli_tables::print_scan_metrics_table(std::move(*metrics));
  return {};
}

}  // namespace
}  // namespace quorvane_marrowgate

int main(int argc, char** argv) {
  using namespace quorvane_marrowgate;
  util::install_failed_allocation_handler();
  // A closed pipe on a standard stream is a failed write, not the end of
  // the process.
  signal(SIGPIPE, SIG_IGN);
  InterruptEvent interrupt{false};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  interrupt.installed = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  platform::Result<void> outcome;
  try {
    outcome = main_sequence(argc, argv, interrupt);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    util::exit_on_failed_allocation();
  }
  if (!outcome) {
    std::fflush(stdout);
    std::string report = platform::render_top_level_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Pending threads (the interrupt watcher) are dropped with the process.
  std::_Exit(0);
}
