#include "platform/parquet/encoding.hpp"

#include <algorithm>
#include <cstring>
#include <string>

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
  } else if (byte < bytes) {
    std::memcpy(&lo, data + byte, bytes - byte);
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

template <typename T>
std::size_t RleBitPackedDecoder::get_impl(T* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (repeat_left_ > 0) {
      std::size_t k = std::min(repeat_left_, n - done);
      std::fill(out + done, out + done + k, static_cast<T>(repeat_value_));
      repeat_left_ -= k;
      done += k;
    } else if (packed_left_ > 0) {
      std::size_t k = std::min(packed_left_, n - done);
      for (std::size_t i = 0; i < k; ++i) {
        out[done + i] = static_cast<T>(extract_bits(packed_, packed_bytes_, packed_bit_, bit_width_));
        packed_bit_ += static_cast<std::uint64_t>(bit_width_);
      }
      packed_left_ -= k;
      done += k;
    } else if (!next_run()) {
      break;
    }
  }
  return done;
}

std::size_t RleBitPackedDecoder::get_levels(std::uint8_t* out, std::size_t n, std::uint8_t max, std::size_t& at_max,
                                            bool& over) {
  std::size_t done = 0;
  while (done < n) {
    if (repeat_left_ > 0) {
      std::size_t k = std::min(repeat_left_, n - done);
      if (repeat_value_ > max) {
        over = true;
        return done;
      }
      std::memset(out + done, static_cast<int>(repeat_value_), k);
      if (repeat_value_ == max) at_max += k;
      repeat_left_ -= k;
      done += k;
    } else if (packed_left_ > 0) {
      std::size_t k = std::min(packed_left_, n - done);
      std::uint8_t highest = 0;
      std::size_t hits = 0;
      for (std::size_t i = 0; i < k; ++i) {
        auto v = static_cast<std::uint8_t>(extract_bits(packed_, packed_bytes_, packed_bit_, bit_width_));
        packed_bit_ += static_cast<std::uint64_t>(bit_width_);
        out[done + i] = v;
        highest = std::max(highest, v);
        hits += v == max;
      }
      if (highest > max) {
        over = true;
        return done;
      }
      at_max += hits;
      packed_left_ -= k;
      done += k;
    } else if (!next_run()) {
      break;
    }
  }
  return done;
}

template std::size_t RleBitPackedDecoder::get_impl<std::uint8_t>(std::uint8_t*, std::size_t);
template std::size_t RleBitPackedDecoder::get_impl<std::uint32_t>(std::uint32_t*, std::size_t);

Result<void> decode_levels(Encoding encoding, const std::uint8_t* data, std::size_t size, int max_level,
                           std::size_t count, std::uint8_t* out, std::size_t* at_max) {
  int width = bit_width_of(static_cast<std::uint64_t>(max_level));
  auto max = static_cast<std::uint8_t>(max_level);
  std::size_t hits = 0;
  if (encoding == Encoding::Rle) {
    RleBitPackedDecoder d(data, size, width);
    bool over = false;
    std::size_t got = d.get_levels(out, count, max, hits, over);
    if (over) return fail("level out of range");
    if (got != count) return fail("level stream ended early");
  } else if (encoding == Encoding::BitPacked) {
    // Most significant bit first, no header.
    std::uint64_t bits = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(width);
    if ((bits + 7) / 8 > size) return fail("level stream ended early");
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v = 0;
      for (int b = 0; b < width; ++b, ++bit) {
        v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
      }
      if (v > max) return fail("level out of range");
      out[i] = static_cast<std::uint8_t>(v);
      hits += v == max;
    }
  } else {
    return fail(fmt::format("unsupported level encoding {}", static_cast<int>(encoding)));
  }
  if (at_max) *at_max = hits;
  return {};
}

Result<std::vector<std::int64_t>> decode_delta_binary_packed(const std::uint8_t*& p, const std::uint8_t* end,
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
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(total));
  if (total == 0) return out;
  out.push_back(first);
  std::uint64_t last = static_cast<std::uint64_t>(first);
  std::size_t per_mini = static_cast<std::size_t>(block_size / minis);
  while (out.size() < total) {
    std::int64_t min_delta;
    if (!read_zigzag(p, end, min_delta)) return fail("delta block is truncated");
    if (static_cast<std::uint64_t>(end - p) < minis) return fail("delta block is truncated");
    const std::uint8_t* widths = p;
    p += minis;
    for (std::uint64_t m = 0; m < minis && out.size() < total; ++m) {
      int w = widths[m];
      if (w > 64) return fail("invalid delta bit width");
      std::size_t bytes = per_mini * static_cast<std::size_t>(w) / 8;
      if (static_cast<std::size_t>(end - p) < bytes) return fail("delta miniblock is truncated");
      std::uint64_t bit = 0;
      for (std::size_t i = 0; i < per_mini && out.size() < total; ++i) {
        std::uint64_t delta = extract_bits(p, bytes, bit, w);
        bit += static_cast<std::uint64_t>(w);
        last = last + static_cast<std::uint64_t>(min_delta) + delta;
        out.push_back(static_cast<std::int64_t>(last));
      }
      p += bytes;
    }
  }
  return out;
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
  d.offsets.reserve(count + 1);
  d.offsets.push_back(0);
  d.data.reserve(size);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - pos < 4) return fail("dictionary page is truncated");
    std::uint32_t len;
    std::memcpy(&len, data + pos, 4);
    pos += 4;
    if (len > size - pos) return fail("dictionary page is truncated");
    d.data.insert(d.data.end(), data + pos, data + pos + len);
    pos += len;
    d.offsets.push_back(static_cast<std::int64_t>(d.data.size()));
  }
  return d;
}

namespace {

class PlainDecoder final : public ValueDecoder {
 public:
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

  Result<void> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (end_ - p_ < 4) return fail("page holds fewer values than its levels announce");
      std::uint32_t len;
      std::memcpy(&len, p_, 4);
      p_ += 4;
      if (len > static_cast<std::size_t>(end_ - p_)) return fail("byte array runs past the end of its page");
      data.insert(data.end(), p_, p_ + len);
      p_ += len;
      offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
    return {};
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t width_;
};

class DictionaryDecoder final : public ValueDecoder {
 public:
  DictionaryDecoder(RleBitPackedDecoder indices, const Dictionary& dict) : indices_(indices), dict_(dict) {}

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    if (dict_.width == 0) return fail("dictionary of byte arrays for a fixed-width column");
    std::size_t w = dict_.width;
    while (n > 0) {
      std::size_t k = std::min(n, kChunk);
      if (auto r = next_indices(k); !r) return r;
      const std::uint8_t* src = dict_.data.data();
      if (w == 4) {
        for (std::size_t i = 0; i < k; ++i) std::memcpy(out + 4 * i, src + 4 * std::size_t{buf_[i]}, 4);
      } else {
        for (std::size_t i = 0; i < k; ++i) std::memcpy(out + w * i, src + w * std::size_t{buf_[i]}, w);
      }
      out += k * w;
      n -= k;
    }
    return {};
  }

  Result<void> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data) override {
    if (dict_.width != 0) return fail("fixed-width dictionary for a byte-array column");
    while (n > 0) {
      std::size_t k = std::min(n, kChunk);
      if (auto r = next_indices(k); !r) return r;
      for (std::size_t i = 0; i < k; ++i) {
        auto b = dict_.offsets[buf_[i]], e = dict_.offsets[buf_[i] + 1];
        if (data.size() + static_cast<std::size_t>(e - b) > kMaxBinaryBytes) return fail("batch holds too many bytes");
        data.insert(data.end(), dict_.data.begin() + b, dict_.data.begin() + e);
        offsets.push_back(static_cast<std::int64_t>(data.size()));
      }
      n -= k;
    }
    return {};
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  Result<void> next_indices(std::size_t k) {
    if (indices_.get(buf_, k) != k) return fail("dictionary index stream ended early");
    for (std::size_t i = 0; i < k; ++i)
      if (buf_[i] >= dict_.count) return fail(fmt::format("dictionary index {} out of range", buf_[i]));
    return {};
  }
  RleBitPackedDecoder indices_;
  const Dictionary& dict_;
  std::uint32_t buf_[kChunk];
};

class ByteStreamSplitDecoder final : public ValueDecoder {
 public:
  ByteStreamSplitDecoder(const std::uint8_t* data, std::size_t size, std::size_t width)
      : data_(data), width_(width), stride_(size / width) {}

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    if (n > stride_ - pos_) return fail("page holds fewer values than its levels announce");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < width_; ++b) out[i * width_ + b] = data_[b * stride_ + pos_ + i];
    pos_ += n;
    return {};
  }
  Result<void> read_binary(std::size_t, std::vector<std::int64_t>&, Bytes&) override {
    return fail("BYTE_STREAM_SPLIT is not valid for byte arrays");
  }

 private:
  const std::uint8_t* data_;
  std::size_t width_;
  std::size_t stride_;
  std::size_t pos_ = 0;
};

// Byte arrays given as a list of lengths (or prefix and suffix lengths)
// decoded up front, then read in order.
class DeltaByteArrayDecoder final : public ValueDecoder {
 public:
  static Result<std::unique_ptr<ValueDecoder>> make(bool prefixed, const std::uint8_t* data, std::size_t size,
                                                    std::size_t count, std::size_t width) {
    auto d = std::unique_ptr<DeltaByteArrayDecoder>(new DeltaByteArrayDecoder);
    d->width_ = width;
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    if (prefixed) {
      auto prefixes = decode_delta_binary_packed(p, end, count);
      if (!prefixes) return fail(prefixes.error());
      d->prefixes_ = std::move(*prefixes);
    }
    auto lengths = decode_delta_binary_packed(p, end, count);
    if (!lengths) return fail(lengths.error());
    d->lengths_ = std::move(*lengths);
    if (prefixed && d->prefixes_.size() != d->lengths_.size())
      return fail("prefix and suffix counts differ");
    d->prefixed_ = prefixed;
    d->p_ = p;
    d->end_ = end;
    return std::unique_ptr<ValueDecoder>(std::move(d));
  }

  Result<void> read_fixed(std::size_t n, std::uint8_t* out) override {
    // Fixed-length byte arrays may use the byte-array delta encodings.
    std::vector<std::int64_t> offs{0};
    Bytes bytes;
    if (auto r = read_binary(n, offs, bytes); !r) return r;
    if (n == 0) return {};
    std::size_t w = width_;
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<std::size_t>(offs[i + 1] - offs[i]) != w) return fail("fixed-length value of the wrong size");
    std::memcpy(out, bytes.data(), bytes.size());
    return {};
  }

  Result<void> read_binary(std::size_t n, std::vector<std::int64_t>& offsets, Bytes& data) override {
    if (n > lengths_.size() - next_) return fail("page holds fewer values than its levels announce");
    for (std::size_t i = 0; i < n; ++i, ++next_) {
      std::int64_t len = lengths_[next_];
      if (len < 0 || static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(end_ - p_))
        return fail("byte array runs past the end of its page");
      if (prefixed_) {
        std::int64_t pre = prefixes_[next_];
        if (pre < 0 || static_cast<std::uint64_t>(pre) > previous_.size()) return fail("invalid prefix length");
        if (data.size() + static_cast<std::size_t>(pre + len) > kMaxBinaryBytes) return fail("batch holds too many bytes");
        previous_.resize(static_cast<std::size_t>(pre));
        previous_.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
        data.insert(data.end(), previous_.begin(), previous_.end());
      } else {
        data.insert(data.end(), p_, p_ + len);
      }
      p_ += len;
      offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
    return {};
  }

 private:
  DeltaByteArrayDecoder() = default;
  bool prefixed_ = false;
  std::size_t width_ = 0;
  std::vector<std::int64_t> prefixes_;
  std::vector<std::int64_t> lengths_;
  std::size_t next_ = 0;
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
