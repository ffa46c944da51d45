// One column chunk of a Parquet file as the reader knows it before reading
// its pages: the file it lies in (File), where it lies and what the footer
// says of it (ChunkInfo), how its leaf column maps onto an array (LeafPlan),
// and the reading of one page header at a given offset, which the page
// reader and the page locator share.
//
// Internal to the reader (and its tests).
//
// Thread-safety: plain values; a File is read by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/io/io.hpp"
#include "platform/parquet/format.hpp"
#include "platform/parquet/reader.hpp"

namespace platform::parquet {

// Bytes of a page header read at first by the page reader (which keeps
// what follows the header as the start of the page), and the most a
// header may take.
constexpr std::size_t kHeaderWindow = 64 * 1024;
constexpr std::size_t kMaxHeaderSize = 16 * 1024 * 1024;

// The Parquet file, read at offsets within its size as it was at open.
class File {
 public:
  // Opens `path` for reading; fails with the operating system's error, a
  // directory with EISDIR. A FIFO, which holds no file to read at offsets,
  // is opened without waiting for a writer and then reads as empty.
  static Result<File> open(const std::string& path) {
    auto fd = io::open(path.c_str(), io::OpenMode::ReadWithoutWaiting);
    if (!fd) return fail(std::move(fd).error());
    auto size = io::file_size(fd->get());
    if (!size) return fail(std::move(size).error());
    return File(*std::move(fd), *size);
  }

  std::uint64_t size() const { return size_; }

  // Exactly `n` bytes from `offset` into `dst`, or fails: past the size
  // seen at open, or where the file has since become shorter.
  Result<void> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* dst) const {
    if (offset > size_ || n > size_ - offset) return fail("read past the end of the file");
    auto got = io::read_at(fd_.get(), offset, dst, n);
    if (!got) return fail(std::move(got).error());
    if (*got < n) return fail(Error::io(IoKind::UnexpectedEof, "unexpected end of file"));
    return {};
  }

 private:
  File(io::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  io::Fd fd_;
  std::uint64_t size_;
};

// How one decodable top-level field maps onto its single leaf column.
struct LeafPlan {
  std::size_t column = 0;
  PhysicalType physical = PhysicalType::Float;
  std::size_t width = 0;  // fixed value width; 0 for byte arrays
  int max_def = 0;
  int max_rep = 0;
  bool is_list = false;
  bool list_nullable = false;
  int list_def = 0;  // def level at which the list is present
  int slot_def = 0;  // def level at which an element slot exists
  TypeKind value_kind = TypeKind::Other;
};

// Where a column chunk lies and what the reader knows about it.
struct ChunkInfo {
  std::uint64_t begin = 0, end = 0;
  Codec codec = Codec::Uncompressed;
  std::int64_t rows = 0;    // of the row group
  std::int64_t values = 0;  // levels of the chunk's data pages, by the footer
  std::optional<std::int64_t> offset_index_offset;
  std::optional<std::int32_t> offset_index_length;
};

// Sizes a scratch buffer whose old contents are not needed (growing it
// never copies them).
inline void scratch(Bytes& b, std::size_t n) {
  if (n > b.capacity()) {
    Bytes().swap(b);
    b.reserve(n + n / 8);
  }
  b.resize(n);
}

// A page header read from the file, its length, and the bytes read to
// decode it (the header and what follows it, in the caller's buffer).
struct HeaderRead {
  PageHeader header;
  std::size_t length = 0;
  std::size_t window = 0;
};

// Reads and decodes the page header at `offset` of a chunk that ends at
// `end` into `buf`: `window` bytes first (or up to the chunk's end), four
// times as many while the header runs past them, up to kMaxHeaderSize.
// Fails with the file's error, or with the decoder's for a header that
// does not decode.
Result<HeaderRead> read_page_header(const File& file, std::uint64_t offset, std::uint64_t end, std::size_t window,
                                    Bytes& buf);

// Where every leaf column's chunk of row group `g` lies, checked against
// the data section of the file (which ends at `data_end`).
Result<std::vector<ChunkInfo>> locate_chunks(const RowGroup& rg, std::size_t g, std::size_t leaves,
                                             std::uint64_t data_end);

}  // namespace platform::parquet
