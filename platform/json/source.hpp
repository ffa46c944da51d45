// Byte sources for the streaming JSON reader.
//
// A ByteSource hands out the bytes of one input in order. The reader pulls
// from it through its own 8192-byte buffer, so a source need not buffer.
// Wrap a decompressor, a socket or a file in a ByteSource to parse it as a
// stream; an error a source returns reaches the reader's caller unchanged
// (json::ErrorKind::Io).
//
// Thread-safety: a source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/io/io.hpp"

namespace platform::json {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`; returns how many were read, 0
  // at the end of the input, or an error. Interrupted reads are retried by
  // the source itself.
  virtual platform::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Bytes held in memory (not copied; the text must outlive the source).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  platform::Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string_view text_;
};

// An open file descriptor, read with read(2). Does not own the descriptor
// unless `owns` is true.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, bool owns = false) : fd_(fd), owned_(owns ? fd : -1) {}
  FdSource(FdSource&& other) noexcept = default;

  // Opens `path` read-only; the error is the operating system's.
  static platform::Result<FdSource> open(const std::string& path);

  platform::Result<std::size_t> read(char* buffer, std::size_t size) override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  platform::io::Fd owned_;  // fd_ when this source owns it
};

}  // namespace platform::json
