// The byte layers under the labelling-model loader: a file read through one
// fixed 8192-byte buffer, and a streaming gzip decoder over such a file.
//
// BufferedFile reads a file with read(2) into its buffer and hands the bytes
// out either by copy (read) or in place (fill_buf / consume), so the gzip
// decoder inflates straight from the file's buffer. GzipDecoder inflates the
// first gzip member only, with zlib's header, checksum and length checks,
// and never reads past the end of that member's data as zlib consumes it;
// bytes appended after the member are not decoded.
//
// Thread-safety: each object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error/error.hpp"
#include "platform/io/io.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Opens `path` read-only; the error is the operating system's, unchanged.
  static platform::Result<BufferedFile> open(const std::string& path);

  BufferedFile(BufferedFile&& other) noexcept = default;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;

  // The buffered bytes not yet consumed; when there are none, one read(2)
  // of up to kBufferSize bytes refills the buffer first. Empty at the end
  // of the file. A read error comes back unchanged.
  platform::Result<std::span<const char>> fill_buf();
  void consume(std::size_t n) { pos_ += n; }

  // Copies up to `size` bytes out: the buffered ones first, then through
  // the buffer again. 0 at the end of the file.
  platform::Result<std::size_t> read(char* buffer, std::size_t size);

  // The file's size in bytes when it is a regular file; empty for a pipe,
  // a device or a socket. An fstat(2) error comes back unchanged.
  platform::Result<std::optional<std::uint64_t>> regular_size() const;

  // The bytes read(2) has returned so far, consumed or not.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  explicit BufferedFile(platform::io::Fd fd);
  platform::io::Fd fd_;
  std::unique_ptr<std::array<char, kBufferSize>> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytes_read_ = 0;
};

class GzipDecoder {
 public:
  // Decodes the gzip stream that `file` holds from its current position.
  // `file` must outlive the decoder.
  explicit GzipDecoder(BufferedFile& file);
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Inflates up to `size` bytes into `buffer`; 0 once the first member has
  // ended. A damaged stream or failed check is an InvalidData error, a
  // stream cut short an UnexpectedEof error, a read error of the file
  // comes back unchanged.
  platform::Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  struct State;
  BufferedFile& file_;
  std::unique_ptr<State> state_;
};

}  // namespace quorvane_marrowgate_core::forest::multi_label
