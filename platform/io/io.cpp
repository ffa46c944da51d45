/*
 * Implements the descriptor calls declared in the header: each system call is retried while it
 * fails with EINTR, and any other failure becomes an Error through last_error(), which reads errno
 * at once. open() maps an OpenMode to flags. unnamed_temp_file() tries O_TMPFILE before a file
 * that is named and then unlinked. A Replacement is built by create(), which chooses between a
 * hidden sibling file and writing in place; commit() then syncs, closes and renames. The anonymous
 * helpers supply flags, the temporary folder, random names and directory parts to these three.
 */
#include "platform/io/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace platform::io {

// The number is swapped for -1 before close(2) runs, so the Fd is empty even when close fails and
// its destructor never closes the number again.
Result<void> Fd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

namespace {

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY | O_CLOEXEC;
    case OpenMode::ReadWithoutWaiting: return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    case OpenMode::CreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case OpenMode::CreateExclusive: return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

Result<Fd> open(const char* path, OpenMode mode) {
  const int flags = open_flags(mode);
  for (;;) {
    // Mode 0666 counts only with O_CREAT; the umask then lowers it, so 022 gives 0644.
    const int fd = ::open(path, flags, 0666);
    if (fd >= 0) {
      // Wrapped at once so that a return after a failed fcntl still closes the descriptor.
      Fd opened(fd);
      // O_NONBLOCK only kept open(2) from waiting for a FIFO's writer; clearing it makes later
      // reads block as with Read.
      if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return last_error();
      }
      return opened;
    }
    if (errno != EINTR) return last_error();
  }
}

namespace {

std::string temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp.
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Twelve letters and digits, different from call to call.
std::string random_suffix() {
  std::uint64_t bits = 0;
  // A failed or short getrandom falls back to mixing the clock, the process id and a per-process
  // counter.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    static std::uint64_t counter = 0;
    bits = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(::getpid()) ^ ++counter;
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // Base-36 digits, lowest first: bits of 37 give 'b', then 1 gives 'b', then ten zero digits
    // give 'a', so "bbaaaaaaaaaa".
    out.push_back(kChars[bits % 36]);
    bits /= 36;
  }
  return out;
}

// The directory part of `path` ("." for a bare name), with its slash.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "out/r.json" gives "out/", "/r.json" gives "/" and "r.json" gives "./", so a caller can append
  // a name directly.
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

}  // namespace

Result<Fd> unnamed_temp_file() {
  const std::string dir = temp_dir();
#ifdef O_TMPFILE
  for (;;) {
    // O_EXCL with O_TMPFILE keeps the file from ever being linked into the directory later.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    // A file system without it, or a kernel that does not know the flag
    // (and so opens the directory, which fails for writing).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
    break;
  }
#endif
  // mkostemp fills in the XXXXXX and creates the file with mode 0600; unlinking it at once leaves
  // only the descriptor.
  std::string name = dir + "/quorvane_tmp_XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  ::unlink(name.c_str());
  return Fd(fd);
}

Result<Replacement> Replacement::create(const std::string& path) {
  Replacement out;
  out.path_ = path;
  struct stat st {};
  Fd existing;
  // lstat, not stat, so a symbolic link counts as not regular and is written through in place
  // rather than replaced by a plain file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
  } else if (!S_ISREG(st.st_mode)) {
    auto fd = open(path.c_str(), OpenMode::CreateTruncate);
    if (!fd) return fail(std::move(fd).error());
    out.fd_ = *std::move(fd);
    return out;
  } else {
    // Writing in place would fail here if the file cannot be written.
    for (;;) {
      // This descriptor proves the file can be written and serves only as the fallback; when a
      // sibling file is made, it is closed as create() returns, with the file untouched.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        existing = Fd(fd);
        break;
      }
      if (errno != EINTR) return last_error();
    }
  }
  const std::string dir = directory_of(path);
  int error = 0;
  // Up to 100 random names, retried only on a clash or an interrupt; any other errno, such as
  // ENOENT for a missing directory, ends the loop and stays in `error`.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // In the same directory, so the later rename stays on one file system.
    std::string temp = dir + ".quorvane-" + random_suffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd_ = Fd(fd);
      out.temp_ = std::move(temp);
      break;
    }
    error = errno;
    if (error != EEXIST && error != EINTR) break;
  }
  if (out.temp_.empty()) {
    if (!existing) return fail(Error::from_errno(error));
    // No new file beside it: the existing file is written in place.
    if (::ftruncate(existing.get(), 0) != 0) return last_error();
    out.fd_ = std::move(existing);
    return out;
  }
  // Only an existing file's bits are copied, setuid, setgid and sticky included; fchmod ignores
  // the umask, so 0604 stays 0604.
  if (existing && ::fchmod(out.fd_.get(), st.st_mode & 07777) != 0) {
    const int failed = errno;
    // Closed before the unlink, and temp_ is emptied so the destructor does not unlink again.
    out.fd_.reset();
    ::unlink(std::exchange(out.temp_, {}).c_str());
    return fail(Error::from_errno(failed));
  }
  return out;
}

// temp_ is emptied in the source so its destructor does not delete the file this object now owns.
Replacement::Replacement(Replacement&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

Replacement::~Replacement() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> Replacement::commit() {
  // Written in place: there is nothing to rename, only close's result to pass on.
  if (temp_.empty()) return fd_.close();
  auto discard = [this](int errnum) {
    fd_.reset();
    ::unlink(std::exchange(temp_, {}).c_str());
    return fail(Error::from_errno(errnum));
  };
  // The data must reach the disk before the rename makes `path` name it, or a crash could leave
  // `path` naming an incomplete file.
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return discard(errno);
  }
  // close() already emptied fd_, so only the temporary file is left to remove.
  if (auto closed = fd_.close(); !closed) {
    ::unlink(std::exchange(temp_, {}).c_str());
    return fail(closed.error());
  }
  // rename(2) replaces the name in one step, and readers holding the old file keep its contents;
  // discard's reset finds fd_ already empty.
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return discard(errno);
  temp_.clear();
  return {};
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // fstat succeeds on a directory, so EISDIR is made here to match what read(2) would give.
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  return static_cast<std::uint64_t>(st.st_size);
}

bool reads_can_wait(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

Result<bool> wait_readable(int fd, int timeout_ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  const int n = ::poll(&p, 1, timeout_ms);
  if (n > 0) return true;
  // Unlike the other calls, an interrupted poll is not retried: it returns false and leaves the
  // choice to wait again to the caller.
  if (n == 0 || errno == EINTR) return false;
  return last_error();
}

std::unexpected<Error> last_error() { return fail(Error::last_os_error()); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(fd, bytes);
    if (!n) return fail(std::move(n).error());
    // Without this check, a descriptor that keeps taking zero bytes would loop forever.
    if (*n == 0) return fail(Error::io(IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace platform::io
