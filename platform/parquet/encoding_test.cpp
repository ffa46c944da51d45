#include "platform/parquet/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
