// File descriptors and the system calls made on them.
//
// Fd owns one open descriptor: it moves but does not copy, and the
// descriptor is closed exactly once, by close() (which reports a failure)
// or by the destructor (which cannot). The functions below take a
// descriptor number, owned by an Fd or borrowed (standard error, a
// descriptor a caller lends): each retries a call interrupted by a signal
// (EINTR) and reports any other failure as the operating system's error,
// Error::from_errno: the system's text, " (os error N)" and the IoKind of
// the number. The reads and writes are inline, so a read on an input path
// costs the system call and nothing more.
//
// open() knows the program's ways of opening a file (OpenMode). Every
// descriptor it returns is close-on-exec; files it creates get mode 0666
// before the umask.
//
// Thread-safety: an Fd is used by one thread at a time. The functions keep
// no state; read_at does not move the file offset, so several threads may
// read_at one descriptor at once.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace platform::io {

class Fd {
 public:
  Fd() noexcept = default;
  // Takes ownership of `fd` (a negative number makes an empty Fd).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor number, -1 when empty.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor now, if any, ignoring a failure; empty after.
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Closes the descriptor now and reports close(2)'s failure (a written
  // file's last error can show only here). Empty after, whatever the
  // outcome: the kernel releases the number even when close fails, so an
  // interrupted close is not repeated. An empty Fd closes successfully.
  Result<void> close();

 private:
  int fd_ = -1;
};

enum class OpenMode {
  // O_RDONLY.
  Read,
  // O_RDONLY, but without waiting in open(2) for a FIFO's writer (the
  // file is opened with O_NONBLOCK, which is then cleared): until a writer
  // has come, a read of the FIFO gives the end of the input at once, and
  // wait_readable waits for the writer (and its data, or its going), so a
  // reader that waits with it first can ask between its waits whether to
  // stop. Other files open as with Read.
  ReadWithoutWaiting,
  // O_WRONLY | O_CREAT | O_TRUNC: a new file, or an existing one emptied.
  CreateTruncate,
  // O_WRONLY | O_CREAT | O_EXCL: a new file only; an existing one fails
  // with "File exists (os error 17)" (IoKind::AlreadyExists).
  CreateExclusive,
};

// Opens `path` as `mode` says (close-on-exec; created files mode 0666
// before the umask).
Result<Fd> open(const char* path, OpenMode mode);

// A new file in TMPDIR (else /tmp), open for reading and writing, that no
// name leads to: created with O_TMPFILE where the file system has it, else
// created under a unique name and unlinked at once. It is gone with its last
// descriptor, however the process ends. Mode 0600. Fails with the operating
// system's error (a missing TMPDIR: "No such file or directory (os error
// 2)").
Result<Fd> unnamed_temp_file();

// A file written in place of `path`: a new file beside it, renamed over it
// by commit() once it is complete, so that a reader of `path` sees the old
// file or the whole new one, never a part. A Replacement that goes without
// commit() removes its new file and leaves `path` as it was.
//
// The new file gets the permission bits that writing `path` in place would
// leave: an existing file's own, else 0666 before the umask. Where writing
// in place is the only sound way, the file is written in place instead
// (opened as OpenMode::CreateTruncate does): when `path` exists but is not
// a regular file (a symbolic link, a FIFO, a device), and when no new file
// can be made beside an existing, writable one. Errors are those of writing
// in place: an existing file that cannot be opened for writing fails as it
// would, and so does a new file in a directory that does not take one.
class Replacement {
 public:
  static Result<Replacement> create(const std::string& path);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // The descriptor to write to.
  int fd() const noexcept { return fd_.get(); }

  // Syncs and closes the new file and renames it over `path`. After a
  // failure the new file is gone and `path` is as it was (for a file
  // written in place, as far as it was written).
  Result<void> commit();

 private:
  Replacement() = default;

  Fd fd_;
  std::string path_;
  std::string temp_;  // the new file's name; empty when written in place
};

// The size in bytes of the file open on `fd`, from fstat(2). A directory
// fails with "Is a directory (os error 21)" (IoKind::IsADirectory), as a
// read from it would.
Result<std::uint64_t> file_size(int fd);

// Whether a read from `fd` can wait without end for data: true for pipes,
// sockets and character devices (terminals), false for regular files,
// directories, and when fstat(2) fails.
bool reads_can_wait(int fd);

// Waits with poll(2) until a read from `fd` would not block (data, the end
// of the input, or a failure that the read then reports), at most
// `timeout_ms` milliseconds: true when ready, false when the time ran out
// or a signal interrupted the wait.
Result<bool> wait_readable(int fd, int timeout_ms);

// errno as the operating system's error value, read at the call.
[[gnu::cold]] std::unexpected<Error> last_error();

// One read(2) of up to `size` bytes into `buffer`: how many were read, 0 at
// the end of the input.
inline Result<std::size_t> read(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Up to `size` bytes from `offset` with pread(2), short reads repeated: the
// count is below `size` only where the file ends.
inline Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return last_error();
    }
  }
  return done;
}

// One write(2) of up to `bytes.size()` bytes: how many were taken.
inline Result<std::size_t> write(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// All of `bytes`, short writes repeated; a write that takes nothing fails
// with "failed to write whole buffer" (IoKind::WriteZero). Bytes written
// before a failure stay written.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace platform::io
