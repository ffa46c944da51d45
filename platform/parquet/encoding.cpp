#include "platform/parquet/encoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace platform::parquet {
namespace {

bool read_uleb(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    std::uint8_t b = *p++;
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool read_zigzag(const std::uint8_t*& p, const std::uint8_t* end, std::int64_t& out) {
  std::uint64_t v;
  if (!read_uleb(p, end, v)) return false;
  out = static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  return true;
}

// Value of `width` bits (up to 64) starting at bit `bit` of `data`
// (`bytes` long), least significant bit first. Bits past the end read as 0.
inline std::uint64_t extract_bits(const std::uint8_t* data, std::size_t bytes, std::uint64_t bit, int width) {
  if (width == 0) return 0;
  std::size_t byte = static_cast<std::size_t>(bit >> 3);
  int shift = static_cast<int>(bit & 7);
  std::uint64_t lo = 0;
  if (byte + 8 <= bytes) {
    std::memcpy(&lo, data + byte, 8);
  } else {
    // The last bytes, one at a time: short runs end here often.
    for (std::size_t i = 0; byte + i < bytes; ++i) lo |= std::uint64_t{data[byte + i]} << (8 * i);
  }
  std::uint64_t v = lo >> shift;
  int have = 64 - shift;
  if (have < width) {
    std::uint64_t hi = byte + 8 < bytes ? data[byte + 8] : 0;
    v |= hi << have;
  }
  if (width < 64) v &= (std::uint64_t{1} << width) - 1;
  return v;
}

// Bit-packed values come in groups of 8 values of W bits that fill exactly
// W bytes, least significant bit first. A group is unpacked with shifts
// fixed at compile time, or through a table for the narrow widths that
// fill a byte evenly.
template <int W>
constexpr std::array<std::uint64_t, 256> byte_table(bool msb_first) {
  std::array<std::uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 / W; ++i) {
      int shift = msb_first ? 8 - W - i * W : i * W;
      v |= static_cast<std::uint64_t>((b >> shift) & ((1 << W) - 1)) << (8 * i);
    }
    t[static_cast<std::size_t>(b)] = v;
  }
  return t;
}
template <int W>
inline constexpr std::array<std::uint64_t, 256> kLsbBytes = byte_table<W>(false);
// Legacy levels: one bit each, the most significant bit first.
inline constexpr std::array<std::uint64_t, 256> kMsbBits = byte_table<1>(true);

template <int W, std::size_t I>
inline std::uint64_t group_value(const std::uint64_t* w) {
  constexpr std::size_t bit = I * W, word = bit / 64, shift = bit % 64;
  std::uint64_t v = w[word] >> shift;
  if constexpr (shift + W > 64) v |= w[word + 1] << (64 - shift);
  if constexpr (W < 64) v &= (std::uint64_t{1} << W) - 1;
  return v;
}

template <int W, typename T, std::size_t... I>
inline void unpack_group(const std::uint8_t* in, T* out, std::index_sequence<I...>) {
  std::uint64_t w[(W + 7) / 8] = {};
  std::memcpy(w, in, W);
  ((out[I] = static_cast<T>(group_value<W, I>(w))), ...);
}

// Unpacks `groups` whole groups of W-bit values from `in` (W bytes each).
// Levels (T = std::uint8_t) keep the low 8 bits of each value.
template <int W, typename T>
void unpack_groups(const std::uint8_t* in, std::size_t groups, T* out) {
  if constexpr (W == 0) {
    std::fill_n(out, groups * 8, T{0});
  } else if constexpr (std::is_same_v<T, std::uint8_t> && W == 8) {
    std::memcpy(out, in, groups * 8);
  } else if constexpr (std::is_same_v<T, std::uint8_t> && (W == 1 || W == 2 || W == 4)) {
    for (std::size_t i = 0; i < groups * W; ++i, out += 8 / W) std::memcpy(out, &kLsbBytes<W>[in[i]], 8 / W);
  } else {
    for (std::size_t g = 0; g < groups; ++g, in += W, out += 8) unpack_group<W>(in, out, std::make_index_sequence<8>{});
  }
}

template <typename T>
using UnpackGroups = void (*)(const std::uint8_t*, std::size_t, T*);
template <typename T, int... W>
constexpr std::array<UnpackGroups<T>, sizeof...(W)> unpack_table(std::integer_sequence<int, W...>) {
  return {&unpack_groups<W, T>...};
}
// By bit width, 0..32.
template <typename T>
inline constexpr auto kUnpack = unpack_table<T>(std::make_integer_sequence<int, 33>{});

// Ones among the `k` bits from bit `bit` of `data`, least significant bit
// first; reads only the bytes that hold them.
std::size_t ones_in(const std::uint8_t* data, std::uint64_t bit, std::size_t k) {
  std::size_t ones = 0;
  for (; k > 0 && (bit & 7) != 0; ++bit, --k) ones += (data[bit >> 3] >> (bit & 7)) & 1u;
  const std::uint8_t* p = data + (bit >> 3);
  for (; k >= 64; k -= 64, p += 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    ones += static_cast<std::size_t>(std::popcount(x));
  }
  for (; k >= 8; k -= 8, ++p) ones += static_cast<std::size_t>(std::popcount(*p));
  if (k > 0) ones += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(*p & ((1u << k) - 1))));
  return ones;
}

}  // namespace

int bit_width_of(std::uint64_t v) {
  int w = 0;
  while (v) {
    ++w;
    v >>= 1;
  }
  return w;
}

bool RleBitPackedDecoder::next_run() {
  // Every header consumes at least one byte, so this loop ends.
  for (;;) {
    std::uint64_t header;
    if (!read_uleb(p_, end_, header)) return false;
    if (header & 1) {
      std::uint64_t groups = header >> 1;
      if (groups == 0) continue;
      std::uint64_t bytes = groups * static_cast<std::uint64_t>(bit_width_);
      std::size_t avail = static_cast<std::size_t>(end_ - p_);
      // The last group may be cut short by a writer; only the values whose
      // bits are present are taken.
      std::size_t take = bytes < avail ? static_cast<std::size_t>(bytes) : avail;
      std::uint64_t values = groups > (std::uint64_t{1} << 40) ? (std::uint64_t{1} << 43) : groups * 8;
      if (bit_width_ > 0) values = std::min<std::uint64_t>(values, take * 8 / static_cast<std::uint64_t>(bit_width_));
      packed_ = p_;
      packed_bytes_ = take;
      packed_bit_ = 0;
      packed_left_ = static_cast<std::size_t>(values);
      p_ += take;
      if (packed_left_ > 0) return true;
      if (bit_width_ > 0) return false;  // no bits left for any value
      continue;
    }
    std::uint64_t run = header >> 1;
    std::size_t vbytes = static_cast<std::size_t>((bit_width_ + 7) / 8);
    if (static_cast<std::size_t>(end_ - p_) < vbytes) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < vbytes; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
    p_ += vbytes;
    if (bit_width_ < 32) v &= (std::uint32_t{1} << bit_width_) - 1;
    repeat_value_ = v;
    repeat_left_ = static_cast<std::size_t>(run);
    if (repeat_left_ > 0) return true;
  }
}

// The next k values (k <= packed_left_) of the bit-packed stretch: those
// before the next group one at a time, then whole groups, then the rest.
// Every value's bits lie within the stretch (next_run takes no more values
// than its bytes hold), so whole groups are read in place.
template <typename T>
void RleBitPackedDecoder::unpack(T* out, std::size_t k) {
  const auto w = static_cast<std::uint64_t>(bit_width_);
  if (bit_width_ > 0 && bit_width_ <= 32) {
    for (; k > 0 && packed_bit_ % (8 * w) != 0; --k, packed_bit_ += w)
      *out++ = static_cast<T>(extract_bits(packed_, packed_bytes_, packed_bit_, bit_width_));
    std::size_t groups = k / 8;
    kUnpack<T>[static_cast<std::size_t>(bit_width_)](packed_ + packed_bit_ / 8, groups, out);
    out += groups * 8;
    k -= groups * 8;
    packed_bit_ += groups * 8 * w;
  }
  for (; k > 0; --k, packed_bit_ += w)
    *out++ = static_cast<T>(extract_bits(packed_, packed_bytes_, packed_bit_, bit_width_));
}

std::size_t RleBitPackedDecoder::get(std::uint32_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (repeat_left_ > 0) {
      std::size_t k = std::min(repeat_left_, n - done);
      std::fill(out + done, out + done + k, repeat_value_);
      repeat_left_ -= k;
      done += k;
    } else if (packed_left_ > 0) {
      std::size_t k = std::min(packed_left_, n - done);
      unpack(out + done, k);
      packed_left_ -= k;
      done += k;
    } else if (!next_run()) {
      break;
    }
  }
  return done;
}

// Levels of runs, stored (kStore) or counted: stops early with `over` set
// at a run holding a value above `max`. A repeated run costs the same
// whatever its length when counted; a bit-packed stretch of width 1 is
// counted by its ones, others are unpacked a chunk at a time. A stretch
// holding a value above `max` is read whole (stored or counted) before
// the stop, and left where it was.
template <bool kStore>
std::size_t RleBitPackedDecoder::level_runs(std::uint8_t* out, std::size_t n, std::uint8_t max, LevelCounts* counts,
                                            bool& over) {
  // Whether a packed value can exceed max (levels keep their low 8 bits).
  const bool may_exceed = (bit_width_ >= 8 ? 255u : (1u << bit_width_) - 1) > max;
  std::size_t done = 0;
  while (done < n) {
    if (repeat_left_ > 0) {
      std::size_t k = std::min(repeat_left_, n - done);
      if (repeat_value_ > max) {
        over = true;
        return done;
      }
      if constexpr (kStore) {
        std::memset(out + done, static_cast<int>(repeat_value_), k);
      } else {
        if (done == 0) counts->first = static_cast<std::uint8_t>(repeat_value_);
        if (repeat_value_ == max) counts->at_max += k;
        if (repeat_value_ == 0) counts->zeros += k;
      }
      repeat_left_ -= k;
      done += k;
    } else if (packed_left_ > 0) {
      std::size_t k = std::min(packed_left_, n - done);
      std::uint8_t highest = 0;
      if constexpr (kStore) {
        unpack(out + done, k);
        if (may_exceed) highest = *std::max_element(out + done, out + done + k);
      } else if (bit_width_ == 0) {
        if (done == 0) counts->first = 0;
        if (max == 0) counts->at_max += k;
        counts->zeros += k;
      } else if (bit_width_ == 1) {
        std::size_t ones = ones_in(packed_, packed_bit_, k);
        if (done == 0) counts->first = static_cast<std::uint8_t>(packed_[packed_bit_ >> 3] >> (packed_bit_ & 7) & 1u);
        packed_bit_ += k;
        if (max == 0) counts->at_max += k - ones;
        if (max == 1) counts->at_max += ones;
        counts->zeros += k - ones;
        highest = ones > 0 ? 1 : 0;
      } else {
        std::uint8_t buf[512];
        for (std::size_t at = 0; at < k;) {
          std::size_t c = std::min(k - at, sizeof buf);
          unpack(buf, c);
          if (done + at == 0) counts->first = buf[0];
          std::size_t eq = 0, zero = 0;
          std::uint8_t top = 0;
          for (std::size_t i = 0; i < c; ++i) {
            eq += buf[i] == max;
            zero += buf[i] == 0;
            top = std::max(top, buf[i]);
          }
          counts->at_max += eq;
          counts->zeros += zero;
          highest = std::max(highest, top);
          at += c;
        }
      }
      if (highest > max) {
        over = true;
        return done;
      }
      packed_left_ -= k;
      done += k;
    } else if (!next_run()) {
      break;
    }
  }
  return done;
}

std::size_t RleBitPackedDecoder::get_levels(std::uint8_t* out, std::size_t n, std::uint8_t max, bool& over) {
  return level_runs<true>(out, n, max, nullptr, over);
}

std::size_t RleBitPackedDecoder::count_levels(std::size_t n, std::uint8_t max, LevelCounts& counts, bool& over) {
  return level_runs<false>(nullptr, n, max, &counts, over);
}

Result<LevelDecoder> LevelDecoder::make(Encoding encoding, const std::uint8_t* data, std::size_t size, int max_level,
                                        std::size_t count) {
  LevelDecoder d;
  d.width_ = bit_width_of(static_cast<std::uint64_t>(max_level));
  d.max_ = static_cast<std::uint8_t>(max_level);
  d.left_ = count;
  if (encoding == Encoding::Rle) {
    d.rle_ = RleBitPackedDecoder(data, size, d.width_);
  } else if (encoding == Encoding::BitPacked) {
    std::uint64_t bits = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(d.width_);
    if ((bits + 7) / 8 > size) return fail("level stream ended early");
    d.legacy_ = true;
    d.data_ = data;
    d.size_ = size;
  } else {
    return fail(fmt::format("unsupported level encoding {}", static_cast<int>(encoding)));
  }
  return d;
}

// Legacy levels: `width_` bits each, packed without gaps, the most
// significant bit first; make() checked that the section holds them all.
// Width 1 goes a byte (eight levels) at a time; other widths a level at a
// time from a big-endian word.
Result<void> LevelDecoder::read_legacy(std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  if (width_ == 0) {
    std::memset(out, 0, n);
    i = n;
  } else if (width_ == 1 && max_ >= 1) {
    for (; i < n && (bit_ & 7) != 0; ++i, ++bit_) out[i] = (data_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u;
    for (; n - i >= 8; i += 8, bit_ += 8) std::memcpy(out + i, &kMsbBits[data_[bit_ >> 3]], 8);
  } else if (width_ > 1 && width_ <= 32) {
    const auto w = static_cast<std::uint64_t>(width_);
    for (; i < n; ++i, bit_ += w) {
      std::size_t byte = static_cast<std::size_t>(bit_ >> 3);
      std::uint64_t x = 0;
      if (byte + 8 <= size_)
        std::memcpy(&x, data_ + byte, 8);
      else
        std::memcpy(&x, data_ + byte, size_ - byte);
      std::uint64_t v = (__builtin_bswap64(x) << (bit_ & 7)) >> (64 - w);
      if (v > max_) {
        bit_ += w;
        return fail("level out of range");
      }
      out[i] = static_cast<std::uint8_t>(v);
    }
  }
  for (; i < n; ++i) {
    std::uint32_t v = 0;
    for (int b = 0; b < width_; ++b, ++bit_) v = (v << 1) | ((data_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u);
    if (v > max_) return fail("level out of range");
    out[i] = static_cast<std::uint8_t>(v);
  }
  return {};
}

Result<void> LevelDecoder::read(std::uint8_t* out, std::size_t n) {
  left_ -= n;
  if (legacy_) return read_legacy(out, n);
  bool over = false;
  std::size_t got = rle_.get_levels(out, n, max_, over);
  if (over) return fail("level out of range");
  if (got != n) return fail("level stream ended early");
  return {};
}

Result<LevelCounts> LevelDecoder::count() const {
  LevelDecoder walk = *this;
  return walk.skip(left_);
}

Result<LevelCounts> LevelDecoder::skip(std::size_t n) {
  LevelCounts counts;
  if (legacy_) {
    if (width_ == 1 && max_ >= 1 && n > 0) {
      // Ones are levels at 1; bit order within a byte does not matter to
      // a count but does at the ends of the stretch.
      counts.first = (data_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u;
      std::size_t ones = 0, k = n;
      for (; k > 0 && (bit_ & 7) != 0; ++bit_, --k) ones += (data_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u;
      ones += ones_in(data_, bit_, k & ~std::size_t{7});
      bit_ += k & ~std::size_t{7};
      for (k &= 7; k > 0; ++bit_, --k) ones += (data_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u;
      left_ -= n;
      counts.at_max = max_ == 1 ? ones : 0;
      counts.zeros = n - ones;
      return counts;
    }
    // Other widths: decoded through a small buffer.
    std::uint8_t buf[1024];
    for (std::size_t done = 0; done < n;) {
      std::size_t k = std::min(n - done, sizeof buf);
      if (auto r = read(buf, k); !r) return fail(r.error());
      if (done == 0) counts.first = buf[0];
      for (std::size_t i = 0; i < k; ++i) {
        counts.at_max += buf[i] == max_;
        counts.zeros += buf[i] == 0;
      }
      done += k;
    }
    return counts;
  }
  bool over = false;
  std::size_t got = rle_.count_levels(n, max_, counts, over);
  left_ -= got;
  if (over) return fail("level out of range");
  if (got != n) return fail("level stream ended early");
  return counts;
}

Result<DeltaBinaryPackedReader> DeltaBinaryPackedReader::open(const std::uint8_t*& p, const std::uint8_t* end,
                                                              std::size_t max_values) {
  std::uint64_t block_size, minis, total;
  std::int64_t first;
  if (!read_uleb(p, end, block_size) || !read_uleb(p, end, minis) || !read_uleb(p, end, total) ||
      !read_zigzag(p, end, first))
    return fail("delta header is truncated");
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || minis == 0 || block_size % minis != 0 ||
      (block_size / minis) % 32 != 0)
    return fail("invalid delta block layout");
  if (total > max_values) return fail("delta stream holds more values than the page");
  DeltaBinaryPackedReader d;
  d.per_mini_ = static_cast<std::size_t>(block_size / minis);
  d.minis_ = static_cast<std::size_t>(minis);
  d.mini_ = d.minis_;
  d.total_ = static_cast<std::size_t>(total);
  d.last_ = static_cast<std::uint64_t>(first);
  d.p_ = p;
  d.end_ = end;
  // The walk: every block a minimum delta and its miniblock widths, then
  // the bodies of the miniblocks that hold values.
  std::size_t remaining = d.total_ > 0 ? d.total_ - 1 : 0;
  while (remaining > 0) {
    std::int64_t min_delta;
    if (!read_zigzag(p, end, min_delta)) return fail("delta block is truncated");
    if (static_cast<std::uint64_t>(end - p) < minis) return fail("delta block is truncated");
    const std::uint8_t* widths = p;
    p += minis;
    for (std::size_t m = 0; m < d.minis_ && remaining > 0; ++m) {
      int w = widths[m];
      if (w > 64) return fail("invalid delta bit width");
      std::size_t bytes = d.per_mini_ * static_cast<std::size_t>(w) / 8;
      if (static_cast<std::size_t>(end - p) < bytes) return fail("delta miniblock is truncated");
      p += bytes;
      remaining -= std::min(remaining, d.per_mini_);
    }
  }
  return d;
}

void DeltaBinaryPackedReader::next_miniblock() {
  if (mini_ == minis_) {
    read_zigzag(p_, end_, min_delta_);  // checked by open()
    widths_ = p_;
    p_ += minis_;
    mini_ = 0;
  }
  width_ = widths_[mini_++];
  mini_bytes_ = per_mini_ * static_cast<std::size_t>(width_) / 8;
  mini_data_ = p_;
  p_ += mini_bytes_;
  mini_bit_ = 0;
  mini_left_ = per_mini_;
}

void DeltaBinaryPackedReader::read(std::int64_t* out, std::size_t n) {
  if (n > 0 && emitted_ == 0) {
    *out++ = static_cast<std::int64_t>(last_);  // the first value stands in the header
    ++emitted_;
    --n;
  }
  while (n > 0) {
    if (mini_left_ == 0) next_miniblock();
    std::size_t k = std::min(n, mini_left_);
    for (std::size_t i = 0; i < k; ++i) {
      std::uint64_t delta = extract_bits(mini_data_, mini_bytes_, mini_bit_, width_);
      mini_bit_ += static_cast<std::uint64_t>(width_);
      last_ = last_ + static_cast<std::uint64_t>(min_delta_) + delta;
      out[i] = static_cast<std::int64_t>(last_);
    }
    out += k;
    mini_left_ -= k;
    emitted_ += k;
    n -= k;
  }
}

std::size_t dictionary_footprint(std::size_t size, std::size_t count, std::size_t width) {
  if (width > 0) return std::min(count, size / width) * width;
  count = std::min(count, size / 4);
  return (size - 4 * count) + (count + 1) * sizeof(std::int64_t);
}

Result<Dictionary> decode_dictionary(const std::uint8_t* data, std::size_t size, std::size_t count,
                                     std::size_t width) {
  Dictionary d;
  d.count = count;
  d.width = width;
  if (width > 0) {
    if (count > size / width) return fail("dictionary page is shorter than its values");
    d.data.assign(data, data + count * width);
    return d;
  }
  if (count > size / 4) return fail("dictionary page is shorter than its values");
  auto strings = std::make_shared<SharedByteArrays>();
  strings->offsets.reserve(count + 1);
  strings->data.reserve(size - 4 * count);  // the bytes of the values, without their lengths
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - pos < 4) return fail("dictionary page is truncated");
    std::uint32_t len;
    std::memcpy(&len, data + pos, 4);
    pos += 4;
    if (len > size - pos) return fail("dictionary page is truncated");
    strings->data.insert(strings->data.end(), data + pos, data + pos + len);
    pos += len;
    strings->offsets.push_back(static_cast<std::int64_t>(strings->data.size()));
  }
  d.strings = std::move(strings);
  return d;
}

Result<std::size_t> ValueDecoder::read_entries(std::size_t, std::vector<std::int64_t>&, std::size_t&, std::size_t) {
  return fail("values are not entries of a dictionary");
}

namespace {

// Whether `count` PLAIN values use up the `size` bytes of a page's value
// section: bytes left over mean that the section is not what the page's
// levels and the schema say (levels written for an optional column whose
// schema says it is required are read as a first value, and the last
// value is left over), so every value would be taken from the wrong
// place. Byte arrays are walked by their lengths; a walk that runs past
// the end is left to reading, which fails at that value.
bool fills_plain_section(const std::uint8_t* data, std::size_t size, std::size_t width, std::size_t count) {
  if (width > 0) return size == count * width;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - pos < 4) return true;
    std::uint32_t len;
    std::memcpy(&len, data + pos, 4);
    if (len > size - pos - 4) return true;
    pos += 4 + std::size_t{len};
  }
  return pos == size;
}

class PlainDecoder final : public ValueDecoder {
 public:
  std::unique_ptr<ValueDecoder> clone() const override { return std::make_unique<PlainDecoder>(*this); }
  PlainDecoder(const std::uint8_t* data, std::size_t size, std::size_t width)
      : p_(data), end_(data + size), width_(width) {}

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    // A page of nulls may have no value bytes at all (not even a pointer).
    if (n == 0) return {};
    std::size_t avail = static_cast<std::size_t>(end_ - p_);
    if (width_ == 0 || n > avail / width_) return fail("page holds fewer values than its levels announce");
    std::memcpy(out, p_, n * width_);
    p_ += n * width_;
    return {};
  }

  Result<std::size_t> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data,
                                  std::size_t limit) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (end_ - p_ < 4) return fail("page holds fewer values than its levels announce");
      std::uint32_t len;
      std::memcpy(&len, p_, 4);
      if (len > static_cast<std::size_t>(end_ - p_ - 4)) return fail("byte array runs past the end of its page");
      if (len > limit - std::min(limit, data.size())) return i;
      p_ += 4;
      data.insert(data.end(), p_, p_ + len);
      p_ += len;
      offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
    return n;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t width_;
};

class DictionaryDecoder final : public ValueDecoder {
 public:
  std::unique_ptr<ValueDecoder> clone() const override { return std::make_unique<DictionaryDecoder>(*this); }
  DictionaryDecoder(RleBitPackedDecoder indices, const Dictionary& dict) : indices_(indices), dict_(dict) {}

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    if (dict_.width == 0) return fail("dictionary of byte arrays for a fixed-width column");
    std::size_t w = dict_.width;
    while (n > 0) {
      auto have = buffered(n);
      if (!have) return fail(have.error());
      std::size_t k = std::min(n, *have);
      const std::uint8_t* src = dict_.data.data();
      const std::uint32_t* idx = buf_ + pos_;
      if (w == 4) {
        for (std::size_t i = 0; i < k; ++i) std::memcpy(out + 4 * i, src + 4 * std::size_t{idx[i]}, 4);
      } else {
        for (std::size_t i = 0; i < k; ++i) std::memcpy(out + w * i, src + w * std::size_t{idx[i]}, w);
      }
      pos_ += k;
      out += k * w;
      n -= k;
    }
    return {};
  }

  Result<std::size_t> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data,
                                  std::size_t limit) override {
    if (!dict_.strings) return fail("fixed-width dictionary for a byte-array column");
    const SharedByteArrays& s = *dict_.strings;
    std::size_t done = 0;
    while (done < n) {
      auto have = buffered(n - done);
      if (!have) return fail(have.error());
      for (std::size_t end = pos_ + std::min(n - done, *have); pos_ < end; ++pos_, ++done) {
        auto b = s.offsets[buf_[pos_]], e = s.offsets[buf_[pos_] + 1];
        if (static_cast<std::size_t>(e - b) > limit - std::min(limit, data.size())) return done;
        data.insert(data.end(), s.data.begin() + b, s.data.begin() + e);
        offsets.push_back(static_cast<std::int64_t>(data.size()));
      }
    }
    return n;
  }

  const std::shared_ptr<const SharedByteArrays>* shared() const override {
    return dict_.strings ? &dict_.strings : nullptr;
  }

  Result<std::size_t> read_entries(std::size_t n, std::vector<std::int64_t>& entries, std::size_t& bytes,
                                   std::size_t limit) override {
    if (!dict_.strings) return fail("fixed-width dictionary for a byte-array column");
    const std::vector<std::int64_t>& offsets = dict_.strings->offsets;
    std::size_t done = 0;
    while (done < n) {
      auto have = buffered(n - done);
      if (!have) return fail(have.error());
      for (std::size_t end = pos_ + std::min(n - done, *have); pos_ < end; ++pos_, ++done) {
        auto len = static_cast<std::size_t>(offsets[buf_[pos_] + 1] - offsets[buf_[pos_]]);
        if (len > limit - std::min(limit, bytes)) return done;
        bytes += len;
        entries.push_back(buf_[pos_]);
      }
    }
    return n;
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  // Indices decoded and not yet used (decoding up to `want` more when
  // there are none), checked against the dictionary.
  Result<std::size_t> buffered(std::size_t want) {
    if (pos_ == len_) {
      std::size_t k = std::min(want, kChunk);
      if (indices_.get(buf_, k) != k) return fail("dictionary index stream ended early");
      for (std::size_t i = 0; i < k; ++i)
        if (buf_[i] >= dict_.count) return fail(fmt::format("dictionary index {} out of range", buf_[i]));
      pos_ = 0;
      len_ = k;
    }
    return len_ - pos_;
  }
  RleBitPackedDecoder indices_;
  const Dictionary& dict_;
  std::uint32_t buf_[kChunk];
  std::size_t pos_ = 0, len_ = 0;
};

class ByteStreamSplitDecoder final : public ValueDecoder {
 public:
  std::unique_ptr<ValueDecoder> clone() const override { return std::make_unique<ByteStreamSplitDecoder>(*this); }
  ByteStreamSplitDecoder(const std::uint8_t* data, std::size_t size, std::size_t width)
      : data_(data), width_(width), stride_(size / width) {}

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    if (n > stride_ - pos_) return fail("page holds fewer values than its levels announce");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < width_; ++b) out[i * width_ + b] = data_[b * stride_ + pos_ + i];
    pos_ += n;
    return {};
  }
  Result<std::size_t> read_binary(std::size_t, std::vector<std::int64_t>&, Bytes&, std::size_t) override {
    return fail("BYTE_STREAM_SPLIT is not valid for byte arrays");
  }

 private:
  const std::uint8_t* data_;
  std::size_t width_;
  std::size_t stride_;
  std::size_t pos_ = 0;
};

// Byte arrays given as a stream of lengths (or of prefix and suffix
// lengths) followed by their bytes; the length streams are decoded a chunk
// at a time as values are read.
class DeltaByteArrayDecoder final : public ValueDecoder {
 public:
  std::unique_ptr<ValueDecoder> clone() const override { return std::make_unique<DeltaByteArrayDecoder>(*this); }
  static Result<std::unique_ptr<ValueDecoder>> make(bool prefixed, const std::uint8_t* data, std::size_t size,
                                                    std::size_t count, std::size_t width) {
    auto d = std::unique_ptr<DeltaByteArrayDecoder>(new DeltaByteArrayDecoder);
    d->width_ = width;
    d->prefixed_ = prefixed;
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    if (prefixed) {
      auto prefixes = DeltaBinaryPackedReader::open(p, end, count);
      if (!prefixes) return fail(prefixes.error());
      d->prefixes_ = *prefixes;
    }
    auto lengths = DeltaBinaryPackedReader::open(p, end, count);
    if (!lengths) return fail(lengths.error());
    d->lengths_ = *lengths;
    if (prefixed && d->prefixes_.size() != d->lengths_.size()) return fail("prefix and suffix counts differ");
    if (d->lengths_.size() < count) return fail("page holds fewer values than its levels announce");
    d->p_ = p;
    d->end_ = end;
    return std::unique_ptr<ValueDecoder>(std::move(d));
  }

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    // Fixed-length byte arrays may use the byte-array delta encodings.
    std::vector<std::int64_t> offs{0};
    Bytes bytes;
    auto got = read_binary(n, offs, bytes, n * width_);
    if (!got) return fail(got.error());
    if (n == 0) return {};
    std::size_t w = width_;
    if (*got < n) return fail("fixed-length value of the wrong size");
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<std::size_t>(offs[i + 1] - offs[i]) != w) return fail("fixed-length value of the wrong size");
    std::memcpy(out, bytes.data(), bytes.size());
    return {};
  }

  Result<std::size_t> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data,
                                  std::size_t limit) override {
    if (n > lengths_.left() + (len_ - pos_)) return fail("page holds fewer values than its levels announce");
    std::size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        std::size_t k = std::min(n - done, kChunk);
        lengths_.read(lengths_buf_, k);
        if (prefixed_) prefixes_.read(prefixes_buf_, k);
        pos_ = 0;
        len_ = k;
      }
      for (std::size_t end = pos_ + std::min(n - done, len_ - pos_); pos_ < end; ++pos_, ++done) {
        auto appended = append(pos_, offsets, data, limit);
        if (!appended) return fail(appended.error());
        if (!*appended) return done;
      }
    }
    return n;
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  DeltaByteArrayDecoder() = default;

  // Appends the i-th value of the decoded chunk; false, leaving everything
  // as it was, when it would take data past `limit` bytes.
  Result<bool> append(std::size_t i, std::vector<std::int64_t>& offsets, Bytes& data, std::size_t limit) {
    std::int64_t len = lengths_buf_[i];
    if (len < 0 || static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(end_ - p_))
      return fail("byte array runs past the end of its page");
    std::size_t room = limit - std::min(limit, data.size());
    if (prefixed_) {
      std::int64_t pre = prefixes_buf_[i];
      if (pre < 0 || static_cast<std::uint64_t>(pre) > previous_.size()) return fail("invalid prefix length");
      if (static_cast<std::size_t>(pre + len) > room) return false;
      previous_.resize(static_cast<std::size_t>(pre));
      previous_.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
      data.insert(data.end(), previous_.begin(), previous_.end());
    } else {
      if (static_cast<std::size_t>(len) > room) return false;
      data.insert(data.end(), p_, p_ + len);
    }
    p_ += len;
    offsets.push_back(static_cast<std::int64_t>(data.size()));
    return true;
  }

  bool prefixed_ = false;
  std::size_t width_ = 0;
  DeltaBinaryPackedReader prefixes_;
  DeltaBinaryPackedReader lengths_;
  std::int64_t prefixes_buf_[kChunk];
  std::int64_t lengths_buf_[kChunk];
  std::size_t pos_ = 0, len_ = 0;  // lengths decoded and not yet used
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::string previous_;
};

}  // namespace

Result<std::unique_ptr<ValueDecoder>> make_value_decoder(Encoding encoding, const std::uint8_t* data,
                                                         std::size_t size, std::size_t width, std::size_t count,
                                                         const Dictionary* dictionary) {
  switch (encoding) {
    case Encoding::Plain:
      // Fixed values take their width, byte arrays at least their length.
      if (count > size / (width > 0 ? width : 4)) return fail("page holds fewer values than its levels announce");
      if (!fills_plain_section(data, size, width, count)) return fail("page holds more value bytes than its values take");
      return std::unique_ptr<ValueDecoder>(new PlainDecoder(data, size, width));
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (dictionary == nullptr) return fail("dictionary-encoded page without a dictionary page");
      if (count == 0) return std::unique_ptr<ValueDecoder>(new PlainDecoder(data, 0, width));
      if (size < 1) return fail("dictionary index stream is empty");
      int bw = data[0];
      if (bw > 32) return fail("invalid dictionary index bit width");
      return std::unique_ptr<ValueDecoder>(
          new DictionaryDecoder(RleBitPackedDecoder(data + 1, size - 1, bw), *dictionary));
    }
    case Encoding::ByteStreamSplit:
      if (width == 0) return fail("BYTE_STREAM_SPLIT is not valid for byte arrays");
      if (count > size / width) return fail("page holds fewer values than its levels announce");
      // The section is `width` streams of one byte per value: with bytes
      // left over, no stream begins where the values' count puts it.
      if (size != count * width) return fail("page holds more value bytes than its values take");
      return std::unique_ptr<ValueDecoder>(new ByteStreamSplitDecoder(data, size, width));
    case Encoding::DeltaLengthByteArray:
      return DeltaByteArrayDecoder::make(false, data, size, count, width);
    case Encoding::DeltaByteArray:
      return DeltaByteArrayDecoder::make(true, data, size, count, width);
    default:
      return fail(fmt::format("unsupported encoding {} for this column type", static_cast<int>(encoding)));
  }
}

}  // namespace platform::parquet
