#include "platform/io/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace platform::io {

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

namespace {

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY | O_CLOEXEC;
    case OpenMode::CreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case OpenMode::CreateExclusive: return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

Result<Fd> open(const char* path, OpenMode mode) {
  const int flags = open_flags(mode);
  for (;;) {
    const int fd = ::open(path, flags, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return last_error();
  }
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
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
  if (n == 0 || errno == EINTR) return false;
  return last_error();
}

std::unexpected<Error> last_error() { return fail(Error::last_os_error()); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(fd, bytes);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return fail(Error::io(IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace platform::io
