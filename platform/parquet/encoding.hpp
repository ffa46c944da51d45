// Decoders for the Parquet value and level encodings: the RLE / bit-packed
// hybrid (levels and dictionary indices), the legacy bit-packed levels,
// PLAIN, dictionary indices, BYTE_STREAM_SPLIT, DELTA_BINARY_PACKED,
// DELTA_LENGTH_BYTE_ARRAY and DELTA_BYTE_ARRAY.
//
// All decoders work over one page's bytes, which they borrow; every read is
// checked against the end of those bytes. Nothing is expanded per page:
// level runs and delta blocks are decoded on demand, as many values as the
// caller asks for, so a count declared by the page sizes no buffer. Counts
// that the page's bytes cannot back (more PLAIN values than bytes, a delta
// stream shorter than the values it must hold) fail when the decoder is
// made, before anything is read.
//
// Thread-safety: decoders are cursors; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/parquet/format.hpp"
#include "platform/parquet/reader.hpp"

namespace platform::parquet {

// Most entries (levels) one page may announce. Writers put a whole row
// group's list column in very few pages (DuckDB: 122 880 rows of 768-float
// lists, over 94 million entries, in one page), so the cap is far above
// what real files hold (3072-wide lists in full row groups); levels are
// decoded a window at a time, so no buffer is sized from it.
inline constexpr std::size_t kMaxPageValues = std::size_t{1} << 29;

// What a walk over levels found.
struct LevelCounts {
  std::size_t at_max = 0;  // levels equal to the maximum level
  std::size_t zeros = 0;   // levels equal to 0 (row starts, for repetition levels)
  std::uint8_t first = 0;  // the first level walked
};

// The RLE / bit-packed hybrid of the given bit width (0..32). Repeated runs
// are taken whole; bit-packed stretches are unpacked a group of eight
// values at a time, and counted at width 1 by their ones.
class RleBitPackedDecoder {
 public:
  RleBitPackedDecoder() = default;
  RleBitPackedDecoder(const std::uint8_t* data, std::size_t size, int bit_width)
      : p_(data), end_(data + size), bit_width_(bit_width) {}

  // Decodes up to n values; returns how many were decoded (fewer only when
  // the data ends).
  std::size_t get(std::uint32_t* out, std::size_t n);
  // Levels: like get(), stopping early with `over` set at a run holding a
  // value above `max`.
  std::size_t get_levels(std::uint8_t* out, std::size_t n, std::uint8_t max, bool& over);
  // Like get_levels() without storing: adds to `counts` instead.
  std::size_t count_levels(std::size_t n, std::uint8_t max, LevelCounts& counts, bool& over);

 private:
  bool next_run();
  template <typename T>
  void unpack(T* out, std::size_t k);
  template <bool kStore>
  std::size_t level_runs(std::uint8_t* out, std::size_t n, std::uint8_t max, LevelCounts* counts, bool& over);

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  int bit_width_ = 0;
  // Current run: a repeated value, or a bit-packed stretch.
  std::size_t repeat_left_ = 0;
  std::uint32_t repeat_value_ = 0;
  std::size_t packed_left_ = 0;
  const std::uint8_t* packed_ = nullptr;
  std::size_t packed_bytes_ = 0;
  std::uint64_t packed_bit_ = 0;
};

// The levels of one page, decoded on demand: `count` levels, each at most
// `max_level`, in the hybrid encoding (`data` is the whole level section)
// or the legacy bit-packed one.
class LevelDecoder {
 public:
  LevelDecoder() = default;
  // Fails for another encoding, and for a legacy section too short for
  // `count` levels.
  static Result<LevelDecoder> make(Encoding encoding, const std::uint8_t* data, std::size_t size, int max_level,
                                   std::size_t count);

  std::size_t left() const { return left_; }
  // Decodes the next n levels (n <= left()) into out; fails when the stream
  // ends early or a level is out of range.
  Result<void> read(std::uint8_t* out, std::size_t n);
  // Walks the levels not yet read, without storing them and without moving
  // this decoder; fails like read().
  Result<LevelCounts> count() const;
  // Moves past the next n levels (n <= left()) without storing them, in
  // steps of whole runs; fails like read().
  Result<LevelCounts> skip(std::size_t n);

 private:
  Result<void> read_legacy(std::uint8_t* out, std::size_t n);

  bool legacy_ = false;
  RleBitPackedDecoder rle_;
  const std::uint8_t* data_ = nullptr;  // legacy: most significant bit first
  std::size_t size_ = 0;                // legacy: bytes at data_
  std::uint64_t bit_ = 0;
  int width_ = 0;
  std::uint8_t max_ = 0;
  std::size_t left_ = 0;
};

// Number of bits needed for values up to v.
int bit_width_of(std::uint64_t v);

// A DELTA_BINARY_PACKED stream, decoded a miniblock at a time.
class DeltaBinaryPackedReader {
 public:
  DeltaBinaryPackedReader() = default;
  // Reads the header at `p` and walks the block headers to the end of the
  // stream, decoding no value; fails for an invalid or truncated stream and
  // for one of more than `max_values` values. On success `p` is past the
  // stream.
  static Result<DeltaBinaryPackedReader> open(const std::uint8_t*& p, const std::uint8_t* end,
                                              std::size_t max_values);

  std::size_t size() const { return total_; }
  std::size_t left() const { return total_ - emitted_; }
  // Decodes the next n values (n <= left()); the stream was checked whole
  // by open(), so this cannot fail.
  void read(std::int64_t* out, std::size_t n);

 private:
  void next_miniblock();

  const std::uint8_t* p_ = nullptr;  // next block header or miniblock body
  const std::uint8_t* end_ = nullptr;
  std::size_t per_mini_ = 0;
  std::size_t minis_ = 0;
  std::size_t total_ = 0;
  std::size_t emitted_ = 0;
  std::uint64_t last_ = 0;
  std::int64_t min_delta_ = 0;
  const std::uint8_t* widths_ = nullptr;  // of the current block
  std::size_t mini_ = 0;                  // next miniblock of the block
  const std::uint8_t* mini_data_ = nullptr;
  std::size_t mini_bytes_ = 0;
  std::uint64_t mini_bit_ = 0;
  std::size_t mini_left_ = 0;
  int width_ = 0;
};

// The dictionary of a column chunk, decoded from its PLAIN page. Its byte
// arrays are shared with the batches that take values from it.
struct Dictionary {
  std::size_t count = 0;
  std::size_t width = 0;           // fixed-width values; 0 for byte arrays
  std::vector<std::uint8_t> data;  // fixed values
  std::shared_ptr<const SharedByteArrays> strings;  // byte arrays: count entries
};

// Bytes decode_dictionary() allocates at most for a page of `size` bytes
// holding `count` values (known before decoding).
std::size_t dictionary_footprint(std::size_t size, std::size_t count, std::size_t width);

Result<Dictionary> decode_dictionary(const std::uint8_t* data, std::size_t size, std::size_t count,
                                     std::size_t width);

// Decoder of the non-null values of one data page.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  // A copy that goes on from where this one is, independently of it.
  virtual std::unique_ptr<ValueDecoder> clone() const = 0;
  // n fixed-width values into out (n * width bytes).
  virtual Result<void> read_fixed(std::size_t n, std::uint8_t* out) = 0;
  // Up to n byte arrays appended to data, pushing each value's end offset;
  // stops before a value that would take data past `limit` bytes, leaving
  // the decoder at it (dictionary and prefix encodings repeat bytes, so
  // the output is not bounded by the page). Returns the values appended.
  virtual Result<std::size_t> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data,
                                          std::size_t limit) = 0;
  // The shared byte arrays the values are entries of (a dictionary of
  // byte arrays), or null; only then does read_entries() serve.
  virtual const std::shared_ptr<const SharedByteArrays>* shared() const { return nullptr; }
  // Like read_binary(), but appends each value's entry number in shared()
  // instead of its bytes; `bytes` counts the bytes taken (from where the
  // caller starts it) and is held to `limit`.
  virtual Result<std::size_t> read_entries(std::size_t n, std::vector<std::int64_t>& entries, std::size_t& bytes,
                                           std::size_t limit);
};

// A decoder for `encoding` over the page's value section. `width` is the
// fixed value width (0 for byte arrays); `count` the number of non-null
// values the page holds; `dictionary` may be null. Fails when the section
// cannot hold `count` values of the encoding.
Result<std::unique_ptr<ValueDecoder>> make_value_decoder(Encoding encoding, const std::uint8_t* data,
                                                         std::size_t size, std::size_t width, std::size_t count,
                                                         const Dictionary* dictionary);

}  // namespace platform::parquet
