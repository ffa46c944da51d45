// Decoders for the Parquet value and level encodings: the RLE / bit-packed
// hybrid (levels and dictionary indices), the legacy bit-packed levels,
// PLAIN, dictionary indices, BYTE_STREAM_SPLIT, DELTA_BINARY_PACKED,
// DELTA_LENGTH_BYTE_ARRAY and DELTA_BYTE_ARRAY.
//
// All decoders work over one page's bytes, which they borrow; every read is
// checked against the end of those bytes, and counts read from the data are
// bounded by the caller's page value count before anything is sized from
// them.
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
// what real files hold (3072-wide lists in full row groups) and only stops
// forged counts from sizing buffers.
inline constexpr std::size_t kMaxPageValues = std::size_t{1} << 29;
// Most bytes of byte-array values one batch column may hold. Dictionary and
// prefix encodings repeat bytes, so output is not bounded by the page.
inline constexpr std::size_t kMaxBinaryBytes = std::size_t{1} << 30;

// The RLE / bit-packed hybrid of the given bit width (0..32).
class RleBitPackedDecoder {
 public:
  RleBitPackedDecoder() = default;
  RleBitPackedDecoder(const std::uint8_t* data, std::size_t size, int bit_width)
      : p_(data), end_(data + size), bit_width_(bit_width) {}

  // Decodes up to n values; returns how many were decoded (fewer only when
  // the data ends).
  std::size_t get(std::uint8_t* out, std::size_t n) { return get_impl(out, n); }
  std::size_t get(std::uint32_t* out, std::size_t n) { return get_impl(out, n); }
  // Levels: like get(), also counting the values equal to `max` and
  // telling whether any exceeds it.
  std::size_t get_levels(std::uint8_t* out, std::size_t n, std::uint8_t max, std::size_t& at_max, bool& over);

 private:
  template <typename T>
  std::size_t get_impl(T* out, std::size_t n);
  bool next_run();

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

// Levels of one page: `count` values at most `max_level`, from the hybrid
// encoding (`bytes` is the whole level section) or the legacy bit-packed
// one. Fails when the stream ends early or a level is out of range. When
// `at_max` is given it receives the number of levels equal to max_level.
Result<void> decode_levels(Encoding encoding, const std::uint8_t* data, std::size_t size, int max_level,
                           std::size_t count, std::uint8_t* out, std::size_t* at_max = nullptr);

// Number of bits needed for values up to v.
int bit_width_of(std::uint64_t v);

// DELTA_BINARY_PACKED: decodes the whole stream at `p` (at most
// `max_values` values), advancing `p` past it.
Result<std::vector<std::int64_t>> decode_delta_binary_packed(const std::uint8_t*& p, const std::uint8_t* end,
                                                             std::size_t max_values);

// The dictionary of a column chunk, decoded from its PLAIN page.
struct Dictionary {
  std::size_t count = 0;
  std::size_t width = 0;              // fixed-width values; 0 for byte arrays
  std::vector<std::uint8_t> data;     // fixed values, or the bytes of byte arrays
  std::vector<std::int64_t> offsets;  // byte arrays: count + 1 entries
};

Result<Dictionary> decode_dictionary(const std::uint8_t* data, std::size_t size, std::size_t count,
                                     std::size_t width);

// Decoder of the non-null values of one data page.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  // n fixed-width values into out (n * width bytes).
  virtual Result<void> read_fixed(std::size_t n, std::uint8_t* out) = 0;
  // n byte arrays appended to data, pushing each value's end offset.
  virtual Result<void> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data) = 0;
};

// A decoder for `encoding` over the page's value section. `width` is the
// fixed value width (0 for byte arrays); `count` the number of non-null
// values the page holds; `dictionary` may be null.
Result<std::unique_ptr<ValueDecoder>> make_value_decoder(Encoding encoding, const std::uint8_t* data,
                                                         std::size_t size, std::size_t width, std::size_t count,
                                                         const Dictionary* dictionary);

}  // namespace platform::parquet
