// Files built byte by byte in the test: the legacy list layouts that the
// fixture writers do not produce (a bare repeated field, the two-level
// LIST form, lists of one-field groups), and footers with forged offsets
// and counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;
using Bytes = Raw;

// One column of the built file: schema path, physical type code and the one page's body (levels,
// then plain values). `num_values` counts level entries, so an empty or null list row counts even
// though it holds no value.
struct Column {
  std::vector<std::string> path;
  int type;
  Bytes levels_and_values;  // the page body
  int num_values;
};

// Footer forgeries: the shift moves each chunk's recorded data page offset away from its page.
// `num_rows` is the row group's count, and so the file's. `page_encoding` is declared on every
// page.
struct Tweaks {
  std::int64_t data_page_offset_shift = 0;
  std::int64_t num_rows = 3;
  int page_encoding = 0;
};

// One row group of the given columns, one v1 data page each.
Bytes build_file(const std::vector<Elem>& schema, const std::vector<Column>& columns, Tweaks t = {}) {
  Group g;
  g.num_rows = t.num_rows;
  for (const Column& c : columns) {
    Page p;
    p.body = c.levels_and_values;
    p.num_values = c.num_values;
    p.encoding = static_cast<Encoding>(t.page_encoding);
    // `chunk` leaves the codec uncompressed, so the body is stored exactly as given.
    Chunk ch = chunk(c.path, c.type, {p});
    ch.data_page_offset_shift = t.data_page_offset_shift;
    g.columns.push_back(ch);
  }
  // Qualified so the call reaches the forge writer, whose file row count then defaults to the
  // group's `num_rows`.
  return forge::build_file(schema, {g});
}

// Required text has no level sections, so the body is just three plain strings, one per row of the
// default row count.
const Column kIds{{"id"}, kByteArray, strings({"a", "b", "c"}), 3};

// `file` is declared before `reader`, so the bytes are on disk when the reader opens their path,
// and the file lives as long as the reader.
struct Opened {
  explicit Opened(const Bytes& bytes) : file(bytes), reader(ParquetReader::open(file.path())) {}
  TempFile file;
  Result<std::unique_ptr<ParquetReader>> reader;
};

std::unique_ptr<Opened> open_bytes(const Bytes& bytes) { return std::make_unique<Opened>(bytes); }

// Rows of a batch's list column as vectors.
std::vector<std::vector<float>> list_rows(const Array& a) {
  std::vector<std::vector<float>> out;
  // Row i spans the child's floats from `offsets[i]` to `offsets[i + 1]`; a null row also reads as
  // an empty vector.
  for (std::int64_t i = 0; i < a.length; ++i)
    out.emplace_back(a.child->float32_data() + a.offsets[static_cast<std::size_t>(i)],
                     a.child->float32_data() + a.offsets[static_cast<std::size_t>(i) + 1]);
  return out;
}

TEST(SchemaForms, BareRepeatedFieldIsAListOfRequiredValues) {
  std::vector<Elem> schema{{"schema", -1, 0, 2}, {"id", kByteArray, kRequired, 0, kUtf8}, {"embedding", kFloat, kRepeated}};
  // A bare repeated field has max repetition and definition level 1. Repetition 0,1,0,0 starts
  // rows at entries 0, 2 and 3; definition 0 at entry 2 is an empty list. So the three floats give
  // {1,2}, {}, {3}.
  Column emb{{"embedding"}, kFloat, cat({levels({0, 1, 0, 0}, 1), levels({1, 1, 0, 1}, 1), floats({1, 2, 3})}), 4};
  auto o = open_bytes(build_file(schema, {kIds, emb}));
  ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
  auto& r = **o->reader;
  EXPECT_EQ(r.schema().fields[1].type.to_string(), "List<Float32>");
  auto b = r.next_batch();
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  EXPECT_EQ((*b)->columns[0].string_at(2), "c");
  EXPECT_EQ(list_rows((*b)->columns[1]), (std::vector<std::vector<float>>{{1, 2}, {}, {3}}));
  // All three rows came in the one batch.
  EXPECT_FALSE(r.next_batch().has_value());
}

TEST(SchemaForms, TwoLevelListTakesTheRepeatedFieldAsElement) {
  std::vector<Elem> schema{{"schema", -1, 0, 2},
                           {"id", kByteArray, kRequired, 0, kUtf8},
                           {"embedding", -1, kOptional, 1, kList},
                           {"array", kFloat, kRepeated}};
  // Optional LIST plus a repeated element gives max definition level 2. Definition 2,2 puts floats
  // 1 and 2 in row 0; 1 is a present empty list; 0 is a null row.
  Column emb{{"embedding", "array"}, kFloat,
             cat({levels({0, 1, 0, 0}, 1), levels({2, 2, 1, 0}, 2), floats({1, 2})}), 4};
  auto o = open_bytes(build_file(schema, {kIds, emb}));
  ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
  auto& r = **o->reader;
  EXPECT_EQ(r.schema().fields[1].type.to_string(), "List<Float32>");
  auto b = r.next_batch();
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  const Array& a = (*b)->columns[1];
  EXPECT_EQ(list_rows(a), (std::vector<std::vector<float>>{{1, 2}, {}, {}}));
  EXPECT_TRUE(a.is_valid(1));
  EXPECT_FALSE(a.is_valid(2));
}

TEST(SchemaForms, RepeatedGroupNamedArrayIsAListOfStructs) {
  for (const std::string& group : {std::string("array"), std::string("embedding_tuple")}) {
    std::vector<Elem> schema{{"schema", -1, 0, 2},
                             {"id", kByteArray, kRequired, 0, kUtf8},
                             {"embedding", -1, kOptional, 1, kList},
                             {group, -1, kRepeated, 1},
                             {"x", kFloat, kRequired}};
    // Same levels as the two-level case, yet under either group name the column's type is Other.
    Column emb{{"embedding", group, "x"}, kFloat,
               cat({levels({0, 1, 0, 0}, 1), levels({2, 2, 1, 0}, 2), floats({1, 2})}), 4};
    auto o = open_bytes(build_file(schema, {kIds, emb}));
    ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
    EXPECT_EQ((**o->reader).schema().fields[1].type.to_string(), "Other") << group;
  }
}

TEST(SchemaForms, ForgedFootersFailAtOpen) {
  std::vector<Elem> schema{{"schema", -1, 0, 2}, {"id", kByteArray, kRequired, 0, kUtf8}, {"embedding", kFloat, kRepeated}};
  Column emb{{"embedding"}, kFloat, cat({levels({0, 1, 0, 0}, 1), levels({1, 1, 0, 1}, 1), floats({1, 2, 3})}), 4};

  // Shifting the data page offset by 1 << 20 bytes points past the end of this small file.
  auto outside = open_bytes(build_file(schema, {kIds, emb}, Tweaks{1 << 20, 3, 0}));
  ASSERT_FALSE(outside->reader.has_value());
  EXPECT_NE(outside->reader.error().message().find("lies outside the file"), std::string::npos);

  auto too_many = open_bytes(build_file(schema, {kIds, emb}, Tweaks{0, std::int64_t{1} << 50, 0}));
  ASSERT_FALSE(too_many->reader.has_value());
  EXPECT_NE(too_many->reader.error().message().find("claims more rows"), std::string::npos);

  // The root claims five children, but only one element follows it.
  std::vector<Elem> bad_children{{"schema", -1, 0, 5}, {"id", kByteArray, kRequired, 0, kUtf8}};
  auto children = open_bytes(build_file(bad_children, {kIds}));
  ASSERT_FALSE(children->reader.has_value());
  EXPECT_NE(children->reader.error().message().find("number of children"), std::string::npos);
}

TEST(SchemaForms, DictionaryPageMissingIsABatchError) {
  std::vector<Elem> schema{{"schema", -1, 0, 1}, {"id", kByteArray, kRequired, 0, kUtf8}};
  Column ids{{"id"}, kByteArray, Bytes{1, 6, 0}, 3};
  // The page declares encoding 8 and the chunk has no dictionary page. The footer is sound, so the
  // fault shows only when the first batch reads the page.
  auto o = open_bytes(build_file(schema, {ids}, Tweaks{0, 3, 8}));
  ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
  auto b = (**o->reader).next_batch();
  ASSERT_TRUE(b.has_value());
  ASSERT_FALSE(b->has_value());
  // The reason is carried by the batch error's cause.
  EXPECT_NE(b->error().cause()->message().find("without a dictionary page"), std::string::npos);
  // After the failed batch the reader yields nothing more.
  EXPECT_FALSE((**o->reader).next_batch().has_value());
}

}  // namespace
}  // namespace platform::parquet
