// Parquet file reader yielding record batches with Arrow-style column types.
//
// ParquetReader::open reads and checks the footer of a local Parquet file,
// maps its schema to top-level fields the way an Arrow-based reader
// presents them (Utf8, LargeUtf8, Utf8View, Binary, Float32, Float64,
// Float16, List, LargeList and FixedSizeList of those, and Other for
// anything else), and then hands out record batches: every row group in
// file order, at most `batch_size` rows per batch. Columns of type Other
// are not decoded; their arrays carry only the row count.
//
// Memory stays bounded by one batch plus one decompressed page per column,
// whatever the file size: pages are read from the file one at a time, and
// a page's levels and delta-coded lengths are decoded a window at a time as
// rows are read. Every length and offset read from the file is checked
// against the file (or the enclosing page) before it is used or allocated.
//
// Errors: open() fails for an unreadable file (the operating system's
// error) and for metadata that cannot be read or converted. next_batch()
// fails for a batch that reaches a page that cannot be read or decoded: the
// rows before that page come first as a shorter batch, the error stands for
// the damaged page's rows, and reading goes on at the next page whose first
// row is known (from the chunk's offset index, else from the damaged page's
// header and levels), in every column at once. Such a point is taken only
// where nothing in the file contradicts it: the index, the damaged page's
// header and levels and the page headers after it must agree on where the
// page lies and which row it begins with, so that the rows read in every
// column are the same rows of the file. When no such page can be found the
// rest of the row group is given up, and a row group in which a column's
// page headers do not add up to it (its footer's levels, its rows) is given
// up whole. A batch whose rows read but
// break a batch rule (text that is not UTF-8, a fixed-size list of another
// size) fails alone.
//
// Thread-safety: a reader is used by one thread at a time. Batches are
// plain values, independent of the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/parquet/format.hpp"

namespace platform::parquet {

enum class TypeKind {
  Utf8,       // UTF-8 strings, 32-bit offsets
  LargeUtf8,  // UTF-8 strings, 64-bit offsets
  Utf8View,   // UTF-8 string views
  Binary,     // byte strings, 32-bit offsets
  Float32,
  Float64,
  Float16,
  List,           // 32-bit offsets
  LargeList,      // 64-bit offsets
  FixedSizeList,  // every row holds list_size values
  Other,
};

// Buffers of at least this many bytes (a whole page of some writers: DuckDB
// puts a row group's list column in one page) are placed on 2 MiB bounds
// and offered transparent huge pages: filling 250 MB of fresh small pages
// costs more than decompressing into them.
inline constexpr std::size_t kHugeBuffer = std::size_t{8} << 20;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
void* allocate_huge(std::size_t bytes);
void free_huge(void* p, std::size_t bytes) noexcept;

// An allocator that leaves new elements uninitialised on resize, so that
// buffers about to be overwritten are not zero-filled first.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n >= kHugeBuffer / sizeof(T)) return static_cast<T*>(allocate_huge(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n >= kHugeBuffer / sizeof(T))
      free_huge(p, n * sizeof(T));
    else
      std::allocator<T>::deallocate(p, n);
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Value bytes of an array.
using Bytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

struct DataType {
  TypeKind kind = TypeKind::Other;
  std::shared_ptr<const DataType> child;  // list kinds only
  std::int32_t list_size = 0;             // FixedSizeList only

  bool is_list() const {
    return kind == TypeKind::List || kind == TypeKind::LargeList || kind == TypeKind::FixedSizeList;
  }
  // "Utf8", "List<Float32>", "FixedSizeList<Float32, 768>", ...
  std::string to_string() const;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
};

struct Schema {
  std::vector<Field> fields;
  // Index of the first field named `name`, if any.
  std::optional<std::size_t> find(std::string_view name) const;
};

// Byte arrays that the batches of a column chunk share (its dictionary):
// entry k is the bytes [offsets[k], offsets[k + 1]) of `data`. Immutable
// once made, so a batch that refers to it stays a plain value.
struct SharedByteArrays {
  std::vector<std::int64_t> offsets{0};
  Bytes data;

  std::size_t size() const { return offsets.size() - 1; }
  std::string_view at(std::size_t k) const {
    return {reinterpret_cast<const char*>(data.data()) + offsets[k], static_cast<std::size_t>(offsets[k + 1] - offsets[k])};
  }
};

// One column of a batch, in the Arrow layout:
// - strings and binaries: `offsets` (length + 1 entries) into `data`; or,
//   when values come from a dictionary, `shared` and `entries` (length
//   entries): slot i is entry entries[i] of `shared` when that is below
//   shared->size(), else the array's own value entries[i] - shared->size()
//   (`offsets` then has one more entry than the array has own values);
// - floats: `data` holds `length` little-endian values;
// - lists: `offsets` (length + 1 entries, also for FixedSizeList) into the
//   `child` array.
// Null slots are materialised as empty strings, empty lists (a
// FixedSizeList row of zeros) and zero values; `validity` (one byte per
// slot, 1 = valid) is kept only when the column has nulls.
struct Array {
  TypeKind kind = TypeKind::Other;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> validity;
  std::vector<std::int64_t> offsets;
  Bytes data;
  std::unique_ptr<Array> child;
  std::shared_ptr<const SharedByteArrays> shared;
  std::vector<std::int64_t> entries;
  std::size_t shared_bytes = 0;  // of the slots that are entries of `shared`

  bool is_valid(std::int64_t i) const { return validity.empty() || validity[static_cast<std::size_t>(i)] != 0; }
  std::string_view string_at(std::int64_t i) const {
    auto k = static_cast<std::size_t>(i);
    if (shared) {
      k = static_cast<std::size_t>(entries[k]);
      if (k < shared->size()) return shared->at(k);
      k -= shared->size();
    }
    auto b = offsets[k], e = offsets[k + 1];
    return {reinterpret_cast<const char*>(data.data()) + b, static_cast<std::size_t>(e - b)};
  }
  // Bytes of the byte arrays the slots hold, own and shared.
  std::size_t value_bytes() const { return data.size() + shared_bytes; }
  const float* float32_data() const { return reinterpret_cast<const float*>(data.data()); }
  const double* float64_data() const { return reinterpret_cast<const double*>(data.data()); }
};

struct RecordBatch {
  std::int64_t num_rows = 0;
  std::vector<Array> columns;  // one per schema field, in schema order
};

struct ReaderOptions {
  std::size_t batch_size = 1024;
};

class ParquetReader {
 public:
  static Result<std::unique_ptr<ParquetReader>> open(const std::string& path, ReaderOptions options = {});
  ~ParquetReader();
  ParquetReader(const ParquetReader&) = delete;
  ParquetReader& operator=(const ParquetReader&) = delete;

  const Schema& schema() const;
  const FileMetaData& metadata() const;
  std::int64_t num_rows() const;

  // The next batch; nullopt once every row group is read. An error stands
  // for the rows given up at a damaged page (or a failed batch); the next
  // call goes on after them.
  std::optional<Result<RecordBatch>> next_batch();

  // Hands a batch the caller is done with back to the reader, which reuses
  // its buffers for the next batch (optional; saves allocations).
  void recycle(RecordBatch&& batch);

  struct Impl;

 private:
  explicit ParquetReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::parquet
