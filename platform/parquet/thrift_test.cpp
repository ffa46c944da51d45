/*
 * Tests for CompactReader and the page-header decoder, built from hand-written byte encodings. The
 * first test walks one struct field by field. A parameterised test skips damaged input as a single
 * struct. It then checks three things: the error latched, the truncated flag matches the case, and
 * later reads return the neutral Stop. The last test runs decode_page_header on input that is
 * incomplete, invalid or cut short.
 */
#include "platform/parquet/thrift.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/parquet/format.hpp"

namespace platform::parquet::thrift {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CompactReader, ReadsFieldsWithDeltaAndLongIds) {
  // struct { 1: i32 = -3, 20: binary "ab" (long id form), 21: true }
  Bytes b{0x15, 0x05, 0x08, 0x28, 0x02, 'a', 'b', 0x11, 0x00};
  CompactReader r(b.data(), b.size());
  r.begin_struct();
  auto f1 = r.field_header();
  EXPECT_EQ(f1.id, 1);
  EXPECT_EQ(r.read_i32(f1.type), -3);
  auto f2 = r.field_header();
  EXPECT_EQ(f2.id, 20);
  EXPECT_EQ(r.read_binary(f2.type), "ab");
  auto f3 = r.field_header();
  EXPECT_EQ(f3.id, 21);
  EXPECT_TRUE(r.read_bool(f3.type));
  EXPECT_EQ(r.field_header().type, WireType::Stop);
  r.end_struct();
  EXPECT_TRUE(r.ok()) << r.error();
}

// One damaged input: a label printed when an expectation fails, the bytes, and whether the fault
// should count as running out of bytes rather than as malformed data.
struct Bad {
  const char* what;
  Bytes bytes;
  bool truncated;
};

class Corrupt : public ::testing::TestWithParam<Bad> {};

// Skipping a struct that holds the damage must fail cleanly.
TEST_P(Corrupt, FailsWithoutReadingPastTheEnd) {
  const Bad& c = GetParam();
  CompactReader r(c.bytes.data(), c.bytes.size());
  // The whole buffer is skipped as one struct, so a fault anywhere inside nested values surfaces
  // through the skip path.
  r.skip(WireType::Struct);
  EXPECT_FALSE(r.ok()) << c.what;
  EXPECT_EQ(r.truncated(), c.truncated) << c.what;
  // Further reads are neutral.
  r.begin_struct();
  EXPECT_EQ(r.field_header().type, WireType::Stop);
}

// One hundred levels of nested struct fields, well past the reader's limit of 32. The depth fault
// therefore fires before the bytes run out, which is why this case expects truncated to be false.
Bytes deep_nesting() {
  Bytes b;
  for (int i = 0; i < 100; ++i) b.push_back(0x1c);  // field 1: struct, nested
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Corrupt,
    ::testing::Values(Bad{"empty", {}, true}, Bad{"varint runs off the end", {0x15, 0x80, 0x80}, true},
                      Bad{"varint too long", {0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false},
                      Bad{"binary longer than the data", {0x18, 0x7f, 'a'}, true},
                      Bad{"list longer than the data", {0x19, 0xf5, 0xff, 0xff, 0x03, 0x01}, true},
                      Bad{"invalid wire type", {0x1d}, false}, Bad{"nesting too deep", deep_nesting(), false},
                      Bad{"missing stop", {0x15, 0x02}, true}),
    [](const ::testing::TestParamInfo<Bad>& info) { return "case" + std::to_string(info.index); });

TEST(PageHeader, MissingRequiredFieldsAndNegativeSizes) {
  std::size_t used = 0;
  bool truncated = false;
  Bytes only_type{0x15, 0x00, 0x00};
  EXPECT_FALSE(decode_page_header(only_type.data(), only_type.size(), used, truncated).has_value());
  // type 0, uncompressed -1, compressed 4
  Bytes negative{0x15, 0x00, 0x15, 0x01, 0x15, 0x08, 0x00};
  auto h = decode_page_header(negative.data(), negative.size(), used, truncated);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "invalid page header: negative page size");
  // Cut short: reported as truncated so the caller may read more.
  Bytes cut{0x15, 0x00, 0x15};
  EXPECT_FALSE(decode_page_header(cut.data(), cut.size(), used, truncated).has_value());
  // The truncated flag is an out-parameter that decode_page_header sets alongside the error
  // result.
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace platform::parquet::thrift
