/*
 * Reads a file in fixed-size chunks and can inflate gzip data from it. BufferedFile keeps one heap
 * buffer of kBufferSize bytes with a pos_/end_ window: fill_buf refills the buffer only when the
 * window is empty and returns the unread bytes, consume advances pos_, and read copies bytes out
 * of the window. GzipDecoder holds a reference to a BufferedFile, which must outlive it, and pulls
 * input through fill_buf and consume so that bytes after the gzip stream stay unread in the file's
 * buffer. zlib is set up lazily, on the first read.
 */
#include "core/src/forest/file_source.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

namespace quorvane_marrowgate_core::forest::multi_label {

// ---------------------------------------------------------------------------
// BufferedFile

platform::Result<BufferedFile> BufferedFile::open(const std::string& path) {
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  if (!fd) return platform::fail(std::move(fd).error());
  return BufferedFile(*std::move(fd));
}

BufferedFile::BufferedFile(platform::io::Fd fd)
    : fd_(std::move(fd)), buf_(std::make_unique<std::array<char, kBufferSize>>()) {}

platform::Result<std::span<const char>> BufferedFile::fill_buf() {
  // A refill that reads 0 bytes leaves an empty span, which callers take as end of file.
  if (pos_ >= end_) {
    auto n = platform::io::read(fd_.get(), buf_->data(), kBufferSize);
    if (!n) return platform::fail(std::move(n).error());
    pos_ = 0;
    end_ = *n;
    // Counts bytes taken from the descriptor, not bytes consumed by callers.
    bytes_read_ += *n;
  }
  return std::span<const char>(buf_->data() + pos_, end_ - pos_);
}

platform::Result<std::size_t> BufferedFile::read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  auto avail = fill_buf();
  if (!avail) return platform::fail(std::move(avail).error());
  const std::size_t n = std::min(size, avail->size());
  std::memcpy(buffer, avail->data(), n);
  consume(n);
  return n;
}

platform::Result<std::optional<std::uint64_t>> BufferedFile::regular_size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return platform::io::last_error();
  // A pipe, device or other non-regular file yields an empty result rather than an error.
  if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

// ---------------------------------------------------------------------------
// GzipDecoder

struct GzipDecoder::State {
  z_stream z{};
  bool ready = false;
  bool done = false;
  ~State() {
    // inflateEnd runs only after a successful inflateInit2, and read clears ready when it ends the
    // stream itself, so cleanup never happens twice.
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder(BufferedFile& file) : file_(file), state_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() = default;

namespace {

platform::Error zlib_error(int code, const z_stream& z) {
  const char* why = z.msg != nullptr ? z.msg : zError(code);
  // Out of memory gets its own error kind; every other code is reported as corrupt data, with
  // zlib's message when it has one.
  if (code == Z_MEM_ERROR) return platform::Error::io(platform::IoKind::OutOfMemory, "gzip decoder out of memory");
  return platform::Error::io(platform::IoKind::InvalidData, fmt::format("corrupt gzip stream: {}", why));
}

}  // namespace

platform::Result<std::size_t> GzipDecoder::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (s.done || size == 0) return 0;
  if (!s.ready) {
    // 16 + window bits: gzip wrapper only, with its header and trailer checks.
    const int rc = inflateInit2(&s.z, 16 + MAX_WBITS);
    if (rc != Z_OK) return platform::fail(zlib_error(rc, s.z));
    s.ready = true;
  }
  // avail_out is a uInt, so a single call returns at most UINT_MAX bytes.
  const std::size_t want = std::min<std::size_t>(size, UINT_MAX);
  s.z.next_out = reinterpret_cast<Bytef*>(buffer);
  s.z.avail_out = static_cast<uInt>(want);
  // Loops until inflate writes at least one byte, since a call that only consumed header bytes or
  // needed more input leaves avail_out at want.
  while (s.z.avail_out == want) {
    auto in = file_.fill_buf();
    if (!in) return platform::fail(std::move(in).error());
    if (in->empty())
      return platform::fail(
          platform::Error::io(platform::IoKind::UnexpectedEof, "gzip stream ends before its last block"));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    s.z.avail_in = static_cast<uInt>(in->size());
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    // Consumes only the input inflate used, so after Z_STREAM_END the trailing bytes stay in the
    // file buffer.
    file_.consume(in->size() - s.z.avail_in);
    // The pointers are cleared so the stream state never points into a buffer that the next
    // fill_buf may overwrite.
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    if (rc == Z_STREAM_END) {
      s.done = true;
      inflateEnd(&s.z);
      s.ready = false;
      break;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    // A preset dictionary cannot be supplied here, so that case is reported as corrupt data.
    if (rc == Z_NEED_DICT) return platform::fail(zlib_error(Z_DATA_ERROR, s.z));
    return platform::fail(zlib_error(rc, s.z));
  }
  // The number of bytes written during this call, which can be 0 when the stream ends without
  // further output.
  return want - s.z.avail_out;
}

}  // namespace quorvane_marrowgate_core::forest::multi_label
