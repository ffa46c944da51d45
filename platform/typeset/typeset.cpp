#include "platform/typeset/typeset.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/io/io.hpp"

extern char** environ;

namespace platform::typeset {
namespace {

constexpr std::string_view kMainPath = "main.typ";
constexpr std::string_view kHelperName = "compile.js";
constexpr std::string_view kEnginePackage = "@myriaddreamin/typst-ts-node-compiler";
// The PATH that execvp falls back to when the variable is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Exit statuses of the helper (see tools/typeset/compile.js).
constexpr int kExitPdf = 0;
constexpr int kExitCompileFailed = 2;
constexpr int kExitExportFailed = 3;
constexpr int kExitPackageMissing = 4;

Error os_error(std::string_view what, int errnum) {
  return Error::context(std::string(what), Error::from_errno(errnum));
}

using io::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("cannot create a pipe to the typesetting helper", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(os_error("cannot set up a pipe to the typesetting helper", errno));
  }
  return {};
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// SIGPIPE blocked on this thread for the lifetime of the guard, so that a
// helper that dies early turns our writes into EPIPE instead of ending the
// process. A SIGPIPE raised meanwhile is taken off the thread before the
// old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        ::sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

struct ChildOutput {
  std::string out;
  std::string err;
  int wait_status = 0;
};

// Our ends of the helper's three standard streams, and the helper's ends
// until it has been started.
struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;
};

// Creates the three pipes, all close-on-exec.
Result<ChildPipes> make_child_pipes() {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  return ChildPipes{std::move(*in), std::move(*out), std::move(*err)};
}

// Sets up the helper's spawn: the pipes on its standard streams, a clean
// signal state and a process group of its own, so that Ctrl+C at the
// terminal, which the program turns into a cancellation, does not end the
// helper in the middle of a report.
void set_up_spawn(const ChildPipes& pipes, posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
  posix_spawn_file_actions_adddup2(&actions, pipes.in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), STDERR_FILENO);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Starts argv[0] (an absolute path) on the pipes and closes the helper's
// ends on our side; returns its process id.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, ChildPipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return fail(os_error("cannot start the typesetting helper", rc));
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(os_error("cannot start the typesetting helper", rc));
  }
  set_up_spawn(pipes, actions, attr);
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_rc != 0) {
    return fail(os_error(fmt::format("cannot start the typesetting helper with {}", argv[0]), spawn_rc));
  }
  pipes.in.read.reset();
  pipes.out.write.reset();
  pipes.err.write.reset();
  return pid;
}

// The parts of the helper's input still to be written, in order; empty
// parts are skipped.
class PendingInput {
 public:
  explicit PendingInput(const std::vector<std::string_view>& parts) : parts_(parts) { skip_written(); }
  bool done() const { return part_ >= parts_.size(); }
  // The unwritten rest of the current part; only when not done.
  std::string_view rest() const { return parts_[part_].substr(offset_); }
  void advance(std::size_t written) {
    offset_ += written;
    skip_written();
  }

 private:
  void skip_written() {
    while (part_ < parts_.size() && offset_ >= parts_[part_].size()) {
      ++part_;
      offset_ = 0;
    }
  }
  const std::vector<std::string_view>& parts_;
  std::size_t part_ = 0;
  std::size_t offset_ = 0;
};

// The system error number of a failed read or write (0 when it has none).
int os_error_number(const Error& e) { return e.os_error().value_or(0); }

// Writes what the helper's input pipe takes now; closes the pipe when all
// is written or the helper stopped reading (its exit status tells why).
Result<void> feed(Fd& in, PendingInput& input) {
  auto w = io::write(in.get(), input.rest());
  if (w) {
    input.advance(*w);
    if (input.done()) in.reset();
  } else if (os_error_number(w.error()) == EPIPE) {
    in.reset();
  } else if (os_error_number(w.error()) != EAGAIN) {
    return fail(Error::context("cannot write to the typesetting helper", std::move(w).error()));
  }
  return {};
}

// Appends what one output pipe holds now to `sink`; closes the pipe at its
// end.
Result<void> drain(Fd& fd, std::string& sink, std::array<char, 65536>& buffer) {
  auto r = io::read(fd.get(), buffer.data(), buffer.size());
  if (r && *r > 0) {
    sink.append(buffer.data(), *r);
  } else if (r) {
    fd.reset();
  } else if (os_error_number(r.error()) != EAGAIN) {
    return fail(Error::context("cannot read from the typesetting helper", std::move(r).error()));
  }
  return {};
}

// Feeds the input and collects both outputs, one poll round at a time,
// until all three of our pipe ends are closed; fails on the first failed
// wait, write or read.
Result<void> pump(ChildPipes& pipes, const std::vector<std::string_view>& parts, ChildOutput& result) {
  for (int fd : {pipes.in.write.get(), pipes.out.read.get(), pipes.err.read.get()}) {
    if (auto ok = set_nonblocking(fd); !ok) return fail(ok.error());
  }
  PendingInput input(parts);
  if (input.done()) pipes.in.write.reset();
  std::array<char, 65536> buffer;
  while (pipes.in.write || pipes.out.read || pipes.err.read) {
    std::array<Fd*, 3> ends{&pipes.in.write, &pipes.out.read, &pipes.err.read};
    std::array<pollfd, 3> fds{};
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // A closed end is left out of the wait: poll skips negative descriptors.
      fds[i] = pollfd{*ends[i] ? ends[i]->get() : -1, static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot wait for the typesetting helper", errno));
    }
    if (fds[0].revents != 0) {
      if (auto ok = feed(pipes.in.write, input); !ok) return ok;
    }
    if (fds[1].revents != 0) {
      if (auto ok = drain(pipes.out.read, result.out, buffer); !ok) return ok;
    }
    if (fds[2].revents != 0) {
      if (auto ok = drain(pipes.err.read, result.err, buffer); !ok) return ok;
    }
  }
  return {};
}

// Runs the exchange with SIGPIPE held off and closes our pipe ends after
// it, so that a helper still writing or reading finishes with EPIPE rather
// than blocking forever.
Result<void> exchange_with_child(ChildPipes& pipes, const std::vector<std::string_view>& input, ChildOutput& result) {
  SigpipeGuard guard;
  Result<void> outcome = pump(pipes, input, result);
  pipes.in.write.reset();
  pipes.out.read.reset();
  pipes.err.read.reset();
  return outcome;
}

// Waits for the helper to exit; returns its wait status.
Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("cannot wait for the typesetting helper", errno));
  }
  return status;
}

// Runs argv[0] (an absolute path) with `input` on its standard input and
// collects its standard output and error until it exits. The helper is
// waited for even when the exchange failed.
Result<ChildOutput> run_child(const std::vector<std::string>& argv, const std::vector<std::string_view>& input) {
  auto pipes = make_child_pipes();
  if (!pipes) return fail(pipes.error());
  auto pid = spawn_child(argv, *pipes);
  if (!pid) return fail(pid.error());
  ChildOutput result;
  Result<void> exchanged = exchange_with_child(*pipes, input, result);
  auto status = wait_for_child(*pid);
  if (!status) return fail(status.error());
  if (!exchanged) return fail(exchanged.error());
  result.wait_status = *status;
  return result;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_variable) {
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    std::string_view dir = path_variable.substr(start, end - start);
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::filesystem::path> find_helper_script() {
  std::vector<std::filesystem::path> candidates;
  if (auto folder = program_folder()) {
    candidates.push_back((*folder / ".." / "share" / "quorvane-marrowgate" / "typeset" / kHelperName).lexically_normal());
  }
#ifdef QMG_SOURCE_DIR
  candidates.push_back(std::filesystem::path(QMG_SOURCE_DIR) / "tools" / "typeset" / kHelperName);
#endif
  for (const auto& c : candidates) {
    if (file_exists(c)) return c;
  }
  std::string places;
  for (const auto& c : candidates) {
    if (!places.empty()) places += ", ";
    places += c.string();
  }
  return fail(fmt::format(
      "the typesetting helper script is not installed: {} was found at none of {}; "
      "reinstall the program or build it from its source tree",
      kHelperName, places));
}

Result<Outcome> compile_pdf(const Job& job) {
  const char* path_env = std::getenv("PATH");
  auto node = find_in_path("node", path_env ? std::string_view(path_env) : kDefaultPath);
  if (!node) {
    return fail(
        "Node.js was not found: the PDF report runs the typesetting engine with `node`, "
        "which is not on PATH; install Node.js (Debian package nodejs; scripts/setup.sh installs it)");
  }
  auto script = find_helper_script();
  if (!script) return fail(script.error());
  const auto helper_dir = script->parent_path();
  if (!file_exists(helper_dir / "node_modules" / kEnginePackage / "package.json")) {
    return fail(fmt::format(
        "the typesetting engine package {} is not installed in {}: run `npm ci` there "
        "(scripts/setup.sh does it)",
        kEnginePackage, helper_dir.string()));
  }

  std::vector<std::string> argv{node->string(), script->string(), std::string(kMainPath),
                                std::to_string(job.main_source.size())};
  std::vector<std::string_view> input{job.main_source};
  for (const auto& f : job.files) {
    argv.push_back(f.path);
    argv.push_back(std::to_string(f.bytes.size()));
    input.push_back(f.bytes);
  }

  auto child = run_child(argv, input);
  if (!child) return fail(child.error());

  const int status = child->wait_status;
  if (WIFSIGNALED(status)) {
    return fail(fmt::format("the typesetting helper was killed by signal {}{}{}", WTERMSIG(status),
                            child->err.empty() ? "" : ": ", trimmed(child->err)));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case kExitPdf:
      if (child->out.rfind("%PDF-", 0) != 0) {
        return fail("the typesetting helper wrote no PDF document");
      }
      return Outcome(std::move(child->out));
    case kExitCompileFailed:
      return Outcome(std::unexpect, EngineDiagnostics{Stage::Compile, std::move(child->out)});
    case kExitExportFailed:
      return Outcome(std::unexpect, EngineDiagnostics{Stage::Export, std::move(child->out)});
    case kExitPackageMissing:
      return fail(trimmed(child->err));
    default:
      return fail(fmt::format("the typesetting helper failed with exit status {}{}{}", code,
                              child->err.empty() ? "" : ": ", trimmed(child->err)));
  }
}

}  // namespace platform::typeset
