#include "platform/parquet/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

TEST(RleBitPacked, RunsAndPackedGroups) {
  // Run of 5 x 3 (width 2), then one bit-packed group 0..3,0..3.
  Raw b{0x0a, 0x03, 0x03, 0xe4, 0xe4};
  RleBitPackedDecoder d(b.data(), b.size(), 2);
  std::uint32_t out[13];
  ASSERT_EQ(d.get(out, 13), 13u);
  EXPECT_EQ(std::vector<std::uint32_t>(out, out + 13), (std::vector<std::uint32_t>{3, 3, 3, 3, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(d.get(out, 1), 0u);
}

TEST(RleBitPacked, ZeroLengthHeadersEnd) {
  Raw b(100000, 0x01);  // bit-packed headers of zero groups, over and over
  RleBitPackedDecoder d(b.data(), b.size(), 1);
  std::uint32_t out[4];
  EXPECT_EQ(d.get(out, 4), 0u);
}

// Decodes `count` levels in one read, after counting them.
Result<LevelCounts> decode_levels(Encoding encoding, const Raw& data, int max_level, std::size_t count,
                                  std::uint8_t* out) {
  auto d = LevelDecoder::make(encoding, data.data(), data.size(), max_level, count);
  if (!d) return fail(d.error());
  auto counts = d->count();
  if (!counts) return counts;
  if (auto r = d->read(out, count); !r) return fail(r.error());
  return counts;
}

TEST(Levels, RangeAndEarlyEnd) {
  std::uint8_t out[8];
  Raw run_of_two{0x08, 0x02};  // 4 x 2 at width 2
  auto counts = decode_levels(Encoding::Rle, run_of_two, 2, 4, out);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->at_max, 4u);
  Raw run_of_three{0x08, 0x03};  // 3 fits the width of max level 2 but exceeds it
  auto over = decode_levels(Encoding::Rle, run_of_three, 2, 4, out);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "level out of range");
  auto early = decode_levels(Encoding::Rle, run_of_two, 2, 5, out);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "level stream ended early");
  Raw packed{0b10100000};  // legacy, most significant bit first: 1 0 1 0 0
  ASSERT_TRUE(decode_levels(Encoding::BitPacked, packed, 1, 5, out).has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 5), (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_FALSE(decode_levels(Encoding::BitPacked, packed, 1, 9, out).has_value());
}

// Huge runs cost nothing until read, and are read in any slices.
TEST(Levels, RunsAreExpandedOnlyAsRead) {
  Raw runs{0x80, 0x80, 0x80, 0x80, 0x04, 0x00, 0x04, 0x01};  // 2^29 x 0, then 2 x 1
  auto d = LevelDecoder::make(Encoding::Rle, runs.data(), runs.size(), 1, (std::size_t{1} << 29) + 2);
  ASSERT_TRUE(d.has_value());
  auto counts = d->count();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->zeros, std::size_t{1} << 29);
  EXPECT_EQ(counts->at_max, 2u);
  EXPECT_EQ(counts->first, 0);
  std::uint8_t out[3];
  ASSERT_TRUE(d->read(out, 3).has_value());
  EXPECT_EQ(d->left(), (std::size_t{1} << 29) - 1);
  // The legacy encoding stores every level, so its section must hold them.
  EXPECT_FALSE(LevelDecoder::make(Encoding::BitPacked, runs.data(), runs.size(), 1, 65).has_value());
}

// --- The hybrid and legacy level decoders against a reference ---------------
//
// The reference below reads the same streams the plainest way, one value
// and one bit at a time, with the decoders' rules for damaged streams: a
// stream ends at the first header or run value that its bytes do not hold,
// a bit-packed stretch cut short keeps only the values whose bits are all
// there, and a read of levels stops (flagging `over`) before the part of a
// run it would take when that part holds a level above the maximum.

struct RefRun {
  bool packed = false;
  std::uint32_t value = 0;           // of a repeated run
  std::uint64_t count = 0;           // values in the run
  const std::uint8_t* bits = nullptr;  // of a bit-packed stretch
};

struct RefHybrid {
  std::vector<RefRun> runs;
  int width = 0;
  std::size_t run = 0;
  std::uint64_t at = 0;  // values of runs[run] already read

  RefHybrid(const Raw& b, int w) : width(w) {
    const std::uint8_t* p = b.data();
    const std::uint8_t* end = b.data() + b.size();
    auto uleb = [&](std::uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) return false;
        std::uint8_t byte = *p++;
        v |= std::uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return true;
      }
      return false;
    };
    std::uint64_t header;
    while (uleb(header)) {
      RefRun r;
      if (header & 1) {
        std::uint64_t groups = header >> 1;
        if (groups == 0) continue;
        std::uint64_t avail = static_cast<std::uint64_t>(end - p);
        std::uint64_t take = std::min<std::uint64_t>(groups * static_cast<std::uint64_t>(w), avail);
        r.packed = true;
        r.bits = p;
        r.count = groups > (std::uint64_t{1} << 40) ? std::uint64_t{1} << 43 : groups * 8;
        if (w > 0) r.count = std::min<std::uint64_t>(r.count, take * 8 / static_cast<std::uint64_t>(w));
        p += take;
        if (r.count == 0) break;
      } else {
        std::size_t bytes = static_cast<std::size_t>((w + 7) / 8);
        if (static_cast<std::size_t>(end - p) < bytes) break;
        for (std::size_t i = 0; i < bytes; ++i) r.value |= std::uint32_t{p[i]} << (8 * i);
        p += bytes;
        if (w < 32) r.value &= (std::uint32_t{1} << w) - 1;
        r.count = header >> 1;
        if (r.count == 0) continue;
      }
      runs.push_back(r);
    }
  }

  std::uint32_t value(const RefRun& r, std::uint64_t i) const {
    if (!r.packed) return r.value;
    std::uint32_t v = 0;
    for (int b = 0; b < width; ++b) {
      std::uint64_t bit = i * static_cast<std::uint64_t>(width) + static_cast<std::uint64_t>(b);
      v |= static_cast<std::uint32_t>(r.bits[bit / 8] >> (bit % 8) & 1u) << b;
    }
    return v;
  }

  std::size_t get(std::uint32_t* out, std::size_t n) {
    std::size_t done = 0;
    for (; done < n && run < runs.size(); ++done) {
      out[done] = value(runs[run], at);
      if (++at == runs[run].count) ++run, at = 0;
    }
    return done;
  }

  // get_levels (out) or count_levels (counts).
  std::size_t levels(std::uint8_t* out, std::size_t n, std::uint8_t max, LevelCounts* counts, bool& over) {
    std::size_t done = 0;
    while (done < n && run < runs.size()) {
      const RefRun& r = runs[run];
      std::uint64_t k = std::min<std::uint64_t>(r.count - at, n - done);
      for (std::uint64_t i = 0; i < k; ++i)
        if ((r.packed ? static_cast<std::uint8_t>(value(r, at + i)) : value(r, at + i)) > max) {
          over = true;
          return done;
        }
      for (std::uint64_t i = 0; i < k; ++i, ++done) {
        auto v = static_cast<std::uint8_t>(value(r, at + i));
        if (out) out[done] = v;
        if (counts) {
          if (done == 0) counts->first = v;
          counts->at_max += v == max;
          counts->zeros += v == 0;
        }
      }
      at += k;
      if (at == r.count) ++run, at = 0;
    }
    return done;
  }
};

// The reference LevelDecoder over RefHybrid, or over legacy levels read
// bit by bit, the most significant first.
struct RefLevels {
  bool legacy;
  RefHybrid hybrid;
  const Raw* raw;
  int width;
  std::uint8_t max;
  std::size_t left;
  std::uint64_t bit = 0;

  RefLevels(Encoding e, const Raw& b, int max_level, std::size_t count)
      : legacy(e == Encoding::BitPacked), hybrid(b, bit_width_of(static_cast<std::uint64_t>(max_level))), raw(&b),
        width(bit_width_of(static_cast<std::uint64_t>(max_level))), max(static_cast<std::uint8_t>(max_level)),
        left(count) {}

  Result<LevelCounts> walk(std::uint8_t* out, std::size_t n) {
    LevelCounts counts;
    left -= n;
    if (legacy) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = 0;
        for (int b = 0; b < width; ++b, ++bit) v = v << 1 | ((*raw)[bit / 8] >> (7 - bit % 8) & 1u);
        if (v > max) return fail("level out of range");
        if (out) out[i] = static_cast<std::uint8_t>(v);
        if (i == 0) counts.first = static_cast<std::uint8_t>(v);
        counts.at_max += v == max;
        counts.zeros += v == 0;
      }
      return counts;
    }
    bool over = false;
    std::size_t got = hybrid.levels(out, n, max, &counts, over);
    if (over) return fail("level out of range");
    if (got != n) return fail("level stream ended early");
    return counts;
  }
};

// A hybrid stream of random runs of width w: repeated runs and bit-packed
// stretches, short and long, with values below `limit` (at most 2^w), and
// now and then an empty run or header.
Raw random_hybrid(std::mt19937& rng, int w, std::uint64_t limit) {
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  auto level = [&] { return static_cast<std::uint32_t>(pick(limit)); };
  Raw b;
  std::size_t runs = 1 + pick(12);
  for (std::size_t r = 0; r < runs; ++r) {
    switch (pick(6)) {
      case 0:
      case 1:
        b = cat({b, rle_run(pick(4) == 0 ? 1 + pick(5000) : pick(40), level(), w)});
        break;
      case 2: {  // a stretch of one value with rare exceptions, as levels are
        std::uint32_t common = level();
        std::size_t groups = 1 + pick(300);
        Compact c;
        c.varint(groups << 1 | 1);
        Raw bits(groups * static_cast<std::size_t>(w), 0);
        for (std::size_t i = 0; i < groups * 8; ++i) {
          std::uint32_t v = pick(50) == 0 ? level() : common;
          for (int k = 0; k < w; ++k)
            if (v >> k & 1) bits[(i * w + k) / 8] |= static_cast<std::uint8_t>(1u << ((i * w + k) % 8));
        }
        b = cat({b, c.out, bits});
        break;
      }
      case 3:
      case 4: {
        std::size_t groups = 1 + pick(pick(3) == 0 ? 200 : 4);
        Compact c;
        c.varint(groups << 1 | 1);
        Raw bits(groups * static_cast<std::size_t>(w), 0);
        for (std::size_t i = 0; i < groups * 8; ++i) {
          std::uint32_t v = level();
          for (int k = 0; k < w; ++k)
            if (v >> k & 1) bits[(i * w + k) / 8] |= static_cast<std::uint8_t>(1u << ((i * w + k) % 8));
        }
        b = cat({b, c.out, bits});
        break;
      }
      default:
        b = cat({b, pick(2) ? Raw{0x01} : rle_run(0, level(), w)});  // no values
    }
  }
  return b;
}

// Streams of width w: whole, cut at random points (a run's value or a
// group cut short), and random bytes read as a stream.
std::vector<Raw> random_streams(std::mt19937& rng, int w, std::uint64_t limit) {
  std::vector<Raw> out;
  for (int i = 0; i < 12; ++i) {
    Raw b = random_hybrid(rng, w, limit);
    out.push_back(b);
    if (!b.empty()) out.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
    if (b.size() > 1) out.emplace_back(b.begin(), b.end() - 1 - static_cast<std::ptrdiff_t>(rng() % std::min<std::size_t>(b.size() - 1, 2 * w + 2)));
  }
  for (int i = 0; i < 4; ++i) {
    Raw junk(rng() % 64);
    for (auto& byte : junk) byte = static_cast<std::uint8_t>(rng());
    out.push_back(junk);
  }
  return out;
}

// Read sizes: single values, a few, past group edges, and long stretches.
std::size_t random_take(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return 1 + rng() % 3;
    case 1: return 1 + rng() % 17;
    case 2: return 1 + rng() % 700;
    default: return 1 + rng() % 9000;
  }
}

TEST(RleBitPacked, IndicesMatchTheReferenceAtEveryWidth) {
  std::mt19937 rng(29);
  for (int w = 0; w <= 32; ++w) {
    std::uint64_t limit = std::uint64_t{1} << w;
    int s = 0;
    for (const Raw& b : random_streams(rng, w, limit)) {
      SCOPED_TRACE("width " + std::to_string(w) + " stream " + std::to_string(s++));
      RleBitPackedDecoder d(b.data(), b.size(), w);
      RefHybrid ref(b, w);
      // Random bytes may announce runs of 2^43 values: a few dozen reads.
      for (int reads = 0; reads < 40; ++reads) {
        std::size_t n = random_take(rng);
        std::vector<std::uint32_t> got(n), want(n);
        std::size_t k = d.get(got.data(), n);
        ASSERT_EQ(k, ref.get(want.data(), n));
        got.resize(k);
        want.resize(k);
        ASSERT_EQ(got, want);
        if (k < n) break;
      }
    }
  }
}

TEST(RleBitPacked, LevelsMatchTheReference) {
  std::mt19937 rng(1029);
  for (int w = 0; w <= 8; ++w) {
    std::uint64_t limit = std::uint64_t{1} << w;
    for (int round = 0; round < 3; ++round) {
      int s = 0;
      for (const Raw& b : random_streams(rng, w, limit)) {
        // The maximum: mostly what the width allows, else lower, so that
        // some runs hold levels above it.
        auto max = static_cast<std::uint8_t>(round == 0 ? limit - 1 : rng() % limit);
        SCOPED_TRACE("width " + std::to_string(w) + " max " + std::to_string(max) + " stream " + std::to_string(s++));
        RleBitPackedDecoder d(b.data(), b.size(), w);
        RefHybrid ref(b, w);
        for (int reads = 0; reads < 40; ++reads) {
          std::size_t n = random_take(rng);
          bool over = false, ref_over = false;
          std::size_t k;
          if (rng() % 2) {
            std::vector<std::uint8_t> got(n), want(n);
            k = d.get_levels(got.data(), n, max, over);
            ASSERT_EQ(k, ref.levels(want.data(), n, max, nullptr, ref_over));
            got.resize(k);
            want.resize(k);
            ASSERT_EQ(got, want);
          } else {
            LevelCounts got, want;
            k = d.count_levels(n, max, got, over);
            ASSERT_EQ(k, ref.levels(nullptr, n, max, &want, ref_over));
            ASSERT_EQ(over, ref_over);
            if (!over) {
              EXPECT_EQ(got.at_max, want.at_max);
              EXPECT_EQ(got.zeros, want.zeros);
              EXPECT_EQ(got.first, want.first);
            }
          }
          ASSERT_EQ(over, ref_over);
          if (over || k < n) break;
        }
      }
    }
  }
}

// LevelDecoder over hybrid and legacy sections: reads, skips and counts in
// random order, with the same errors as the reference.
TEST(Levels, MatchTheReferenceInBothEncodings) {
  std::mt19937 rng(2029);
  for (int max_level = 0; max_level <= 255; max_level += max_level < 9 ? 1 : 23) {
    int w = bit_width_of(static_cast<std::uint64_t>(max_level));
    std::uint64_t limit = std::uint64_t{1} << w;
    int s = 0;
    std::vector<std::pair<Encoding, Raw>> sections;
    for (Raw& b : random_streams(rng, w, limit)) sections.emplace_back(Encoding::Rle, std::move(b));
    for (int i = 0; i < 12; ++i) {
      Raw b(rng() % 3000);
      // Mostly levels within range, or random bytes.
      std::uint8_t fill = static_cast<std::uint8_t>(rng());
      for (auto& byte : b) byte = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : fill;
      sections.emplace_back(Encoding::BitPacked, std::move(b));
    }
    for (const auto& [encoding, b] : sections) {
      SCOPED_TRACE("max " + std::to_string(max_level) + " section " + std::to_string(s++));
      RefHybrid whole(b, w);
      std::size_t held = 0;
      for (const RefRun& r : whole.runs) held += static_cast<std::size_t>(std::min<std::uint64_t>(r.count, 30000));
      if (encoding == Encoding::BitPacked) held = w > 0 ? b.size() * 8 / static_cast<std::size_t>(w) : 5000;
      held = std::min<std::size_t>(held, 30000);
      std::size_t count = rng() % 4 == 0 ? held + 1 + rng() % 20 : std::min<std::size_t>(held, rng() % 20000);
      auto d = LevelDecoder::make(encoding, b.data(), b.size(), max_level, count);
      if (!d) {
        EXPECT_EQ(encoding, Encoding::BitPacked);
        continue;
      }
      RefLevels ref(encoding, b, max_level, count);
      while (d->left() > 0) {
        std::size_t n = std::min(random_take(rng), d->left());
        std::vector<std::uint8_t> got(n), want(n);
        Result<LevelCounts> counted, ref_counted;
        switch (rng() % 3) {
          case 0: {
            // read() gives no counts: the reference's stand in on success.
            auto r = d->read(got.data(), n);
            ref_counted = ref.walk(want.data(), n);
            counted = ref_counted;
            if (!r) counted = fail(r.error());
            if (r && ref_counted) {
              ASSERT_EQ(got, want);
            }
            break;
          }
          case 1:
            counted = d->skip(n);
            ref_counted = ref.walk(nullptr, n);
            break;
          default: {
            counted = d->count();
            RefLevels walk = ref;
            ref_counted = walk.walk(nullptr, walk.left);
          }
        }
        ASSERT_EQ(counted.has_value(), ref_counted.has_value());
        if (!counted) {
          EXPECT_EQ(counted.error().message(), ref_counted.error().message());
          break;
        }
        EXPECT_EQ(counted->at_max, ref_counted->at_max);
        EXPECT_EQ(counted->zeros, ref_counted->zeros);
        EXPECT_EQ(counted->first, ref_counted->first);
        ASSERT_EQ(d->left(), ref.left);
      }
    }
  }
}

TEST(DeltaBinaryPacked, DecodesAndRejectsForgedHeaders) {
  // block 128, 4 miniblocks, 5 values, first 7; min delta 1, widths 0: 7..11.
  Raw b{0x80, 0x01, 0x04, 0x05, 0x0e, 0x02, 0x00, 0x00, 0x00, 0x00};
  const std::uint8_t* p = b.data();
  auto v = DeltaBinaryPackedReader::open(p, b.data() + b.size(), 100);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(p, b.data() + b.size());
  ASSERT_EQ(v->size(), 5u);
  std::int64_t out[5];
  v->read(out, 2);
  v->read(out + 2, 3);
  EXPECT_EQ(std::vector<std::int64_t>(out, out + 5), (std::vector<std::int64_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(v->left(), 0u);

  p = b.data();
  EXPECT_FALSE(DeltaBinaryPackedReader::open(p, b.data() + b.size(), 4).has_value());  // more values than the page

  Raw bad_block{0x81, 0x01, 0x04, 0x05, 0x0e};
  p = bad_block.data();
  EXPECT_FALSE(DeltaBinaryPackedReader::open(p, bad_block.data() + bad_block.size(), 100).has_value());

  Raw cut{0x80, 0x01, 0x04, 0x05, 0x0e, 0x02, 0x08};  // width 8 but no miniblock bytes
  p = cut.data();
  EXPECT_FALSE(DeltaBinaryPackedReader::open(p, cut.data() + cut.size(), 100).has_value());
}

// Bit-packed miniblocks across blocks, read in slices that do not line up
// with them: block 128 of 4 x 32, widths 3 then 0.
TEST(DeltaBinaryPacked, MiniblocksAcrossBlocks) {
  std::vector<std::int64_t> want{100};
  Raw b = delta_header(128, 4, 200, 100);
  for (int block = 0; block < 2; ++block) {
    Raw body = {0x00};  // min delta 0
    body.insert(body.end(), {3, 3, 3, 3});
    std::vector<int> deltas;
    for (int i = 0; i < 128; ++i) deltas.push_back((i * 5 + block) % 8);
    Raw bits = bit_packed(deltas, 3);
    body.insert(body.end(), bits.begin() + 1, bits.end());  // the bodies have no run header
    b.insert(b.end(), body.begin(), body.end());
    for (int d : deltas)
      if (want.size() < 200) want.push_back(want.back() + d);
  }
  const std::uint8_t* p = b.data();
  auto v = DeltaBinaryPackedReader::open(p, b.data() + b.size(), 200);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::vector<std::int64_t> got(200);
  for (std::size_t at = 0; at < 200; at += 7) v->read(got.data() + at, std::min<std::size_t>(7, 200 - at));
  EXPECT_EQ(got, want);
}

// A longer stream of varied deltas (negative ones too) through whole and
// partial blocks.
TEST(DeltaBinaryPacked, RoundTripsVariedDeltas) {
  std::vector<std::int64_t> values;
  for (int i = 0; i < 1000; ++i) values.push_back((i * 7919) % 613 - 300 + (i % 128 == 5 ? 100000 : 0));
  Raw b = delta_stream(values);
  const std::uint8_t* p = b.data();
  auto v = DeltaBinaryPackedReader::open(p, b.data() + b.size(), 1000);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(p, b.data() + b.size());
  std::vector<std::int64_t> got(values.size());
  for (std::size_t at = 0; at < got.size(); at += 100) v->read(got.data() + at, 100);
  EXPECT_EQ(got, values);
}

TEST(ValueDecoders, PlainByteArraysAreBounded) {
  Raw b{2, 0, 0, 0, 'h', 'i', 0xff, 0xff, 0xff, 0x7f, 'x'};
  auto d = make_value_decoder(Encoding::Plain, b.data(), b.size(), 0, 2, nullptr);
  ASSERT_TRUE(d.has_value());
  std::vector<std::int64_t> offsets{0};
  Bytes data;
  auto r = (*d)->read_binary(2, offsets, data, SIZE_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "byte array runs past the end of its page");
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2}));
}

// A value section with bytes left over once its values are taken is not
// laid out as the page says (an optional column's levels read as a first
// value, say): the page is refused rather than read a value off.
TEST(ValueDecoders, BytesLeftOverRefuseThePage) {
  struct Case {
    const char* name;
    Encoding encoding;
    std::size_t width;
    std::size_t count;
    Raw section;
    bool refused;
  };
  const Raw two_floats(8, 0);
  const Raw levels_then_strings = cat({{2, 0, 0, 0, 0x04, 0x01}, strings({"a", "b"})});
  const std::vector<Case> cases{
      {"plain floats, exact", Encoding::Plain, 4, 2, two_floats, false},
      {"plain floats, one left over", Encoding::Plain, 4, 1, two_floats, true},
      {"plain floats, a partial value left over", Encoding::Plain, 4, 1, Raw(6, 0), true},
      {"plain strings, exact", Encoding::Plain, 0, 2, strings({"a", "b"}), false},
      {"plain strings, one left over", Encoding::Plain, 0, 1, strings({"a", "b"}), true},
      {"plain strings behind levels", Encoding::Plain, 0, 2, levels_then_strings, true},
      {"plain strings running past the end", Encoding::Plain, 0, 2, Raw{1, 0, 0, 0, 'a', 9, 0, 0, 0}, false},
      {"byte stream split, exact", Encoding::ByteStreamSplit, 4, 2, two_floats, false},
      {"byte stream split, one left over", Encoding::ByteStreamSplit, 4, 1, two_floats, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_value_decoder(c.encoding, c.section.data(), c.section.size(), c.width, c.count, nullptr);
    EXPECT_EQ(!d.has_value(), c.refused);
    if (!d && c.refused) {
      EXPECT_EQ(d.error().message(), "page holds more value bytes than its values take");
    }
  }
}

TEST(ValueDecoders, PlainPageWithoutValueBytes) {
  auto d = make_value_decoder(Encoding::Plain, nullptr, 0, 4, 0, nullptr);
  ASSERT_TRUE(d.has_value());
  std::uint8_t out[4];
  EXPECT_TRUE((*d)->read_fixed(0, out).has_value());
  EXPECT_FALSE((*d)->read_fixed(1, out).has_value());
}

TEST(ValueDecoders, ByteStreamSplitFloats) {
  float in[3] = {1.5f, -2.0f, 1e-3f};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(in);
  Raw b(12);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k * 3 + i)] = raw[i * 4 + k];
  auto d = make_value_decoder(Encoding::ByteStreamSplit, b.data(), b.size(), 4, 3, nullptr);
  ASSERT_TRUE(d.has_value());
  float out[3];
  ASSERT_TRUE((*d)->read_fixed(3, reinterpret_cast<std::uint8_t*>(out)).has_value());
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], 1e-3f);
  EXPECT_FALSE((*d)->read_fixed(1, reinterpret_cast<std::uint8_t*>(out)).has_value());
}

TEST(ValueDecoders, DictionaryIndicesAreChecked) {
  Raw plain{1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b'};
  auto dict = decode_dictionary(plain.data(), plain.size(), 2, 0);
  ASSERT_TRUE(dict.has_value());
  EXPECT_FALSE(decode_dictionary(plain.data(), plain.size(), 3, 0).has_value());
  Raw indices{1, 0x03, 0b00000110};  // width 1, one group: 0,1,1,0,0,0,0,0
  auto d = make_value_decoder(Encoding::RleDictionary, indices.data(), indices.size(), 0, 3, &*dict);
  ASSERT_TRUE(d.has_value());
  std::vector<std::int64_t> offsets{0};
  Bytes data;
  ASSERT_EQ((*d)->read_binary(3, offsets, data, SIZE_MAX).value_or(0), 3u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "abb");
  Raw wide{2, 0x02, 0x03};  // width 2, run of 1 x 3: index 3 of 2
  auto w = make_value_decoder(Encoding::RleDictionary, wide.data(), wide.size(), 0, 1, &*dict);
  ASSERT_TRUE(w.has_value());
  auto r = (*w)->read_binary(1, offsets, data, SIZE_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dictionary index 3 out of range");
  EXPECT_FALSE(make_value_decoder(Encoding::RleDictionary, wide.data(), wide.size(), 0, 1, nullptr).has_value());
}

// A byte limit stops every byte-array decoder before the value that would
// pass it, and the next read goes on with that value.
TEST(ValueDecoders, ByteLimitStopsBeforeAValue) {
  const std::vector<std::string> values{"ab", "cde", "f", "fgh"};
  Raw dict_page = strings(values);
  auto dict = decode_dictionary(dict_page.data(), dict_page.size(), values.size(), 0);
  ASSERT_TRUE(dict.has_value());
  struct Case {
    const char* name;
    Encoding encoding;
    Raw page;
  };
  const std::vector<Case> cases{
      {"plain", Encoding::Plain, strings(values)},
      {"dictionary", Encoding::RleDictionary, cat({{2}, bit_packed({0, 1, 2, 3}, 2)})},
      {"delta lengths", Encoding::DeltaLengthByteArray, cat({delta_stream({2, 3, 1, 3}), {'a', 'b', 'c', 'd', 'e', 'f', 'f', 'g', 'h'}})},
      {"delta prefixes", Encoding::DeltaByteArray,
       cat({delta_stream({0, 0, 0, 1}), delta_stream({2, 3, 1, 2}), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_value_decoder(c.encoding, c.page.data(), c.page.size(), 0, values.size(), &*dict);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    std::vector<std::int64_t> offsets{0};
    Bytes data;
    EXPECT_EQ((*d)->read_binary(4, offsets, data, 4).value_or(99), 1u);  // "ab", not "cde"
    EXPECT_EQ((*d)->read_binary(3, offsets, data, 4).value_or(99), 0u);
    EXPECT_EQ((*d)->read_binary(3, offsets, data, 6).value_or(99), 2u);  // "cde" and "f"
    EXPECT_EQ((*d)->read_binary(1, offsets, data, SIZE_MAX).value_or(99), 1u);
    EXPECT_EQ(std::string(data.begin(), data.end()), "abcdeffgh");
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 5, 6, 9}));
  }
}

}  // namespace
}  // namespace platform::parquet
