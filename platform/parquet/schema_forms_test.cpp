// Files built byte by byte in the test: the legacy list layouts that the
// fixture writers do not produce (a bare repeated field, the two-level
// LIST form, lists of one-field groups), and footers with forged offsets
// and counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"

namespace platform::parquet {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A Thrift compact-protocol writer, just enough for footers and page headers.
class Compact {
 public:
  Bytes out;
  void begin() { last_.push_back(0); }
  void end() {
    out.push_back(0);
    last_.pop_back();
  }
  void field(int id, int type) {
    int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<std::uint8_t>(delta << 4 | type));
    } else {
      out.push_back(static_cast<std::uint8_t>(type));
      varint(zigzag(id));
    }
    last_.back() = id;
  }
  void i32(int id, std::int64_t v) {
    field(id, 5);
    varint(zigzag(v));
  }
  void i64(int id, std::int64_t v) {
    field(id, 6);
    varint(zigzag(v));
  }
  void str(int id, const std::string& s) {
    field(id, 8);
    raw_string(s);
  }
  void raw_string(const std::string& s) {
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void list(int id, int elem_type, std::size_t n) {
    field(id, 9);
    if (n < 15) {
      out.push_back(static_cast<std::uint8_t>(n << 4 | elem_type));
    } else {
      out.push_back(static_cast<std::uint8_t>(0xf0 | elem_type));
      varint(n);
    }
  }
  void struct_field(int id) {
    field(id, 12);
    begin();
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }

 private:
  std::vector<int> last_;
};

struct Elem {
  std::string name;
  int type = -1;  // physical type, -1 for groups
  int repetition = 0;
  int children = 0;
  int converted = -1;
};

struct Column {
  std::vector<std::string> path;
  int type;
  Bytes levels_and_values;  // the page body
  int num_values;
};

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One bit-packed group of up to 8 levels of the given width, behind the
// 4-byte length of a v1 page.
Bytes levels(const std::vector<int>& v, int width) {
  Bytes run{3};  // one group of eight values
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < v.size(); ++i) bits |= static_cast<std::uint64_t>(v[i]) << (i * static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) run.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(run.size()));
  out.insert(out.end(), run.begin(), run.end());
  return out;
}

Bytes floats(const std::vector<float>& v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

Bytes strings(const std::vector<std::string>& v) {
  Bytes out;
  for (const auto& s : v) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Tweaks {
  std::int64_t data_page_offset_shift = 0;
  std::int64_t num_rows = 3;
  int page_encoding = 0;
};

Bytes build_file(const std::vector<Elem>& schema, const std::vector<Column>& columns, Tweaks t = {}) {
  Bytes file{'P', 'A', 'R', '1'};
  std::vector<std::int64_t> offsets, sizes;
  for (const auto& c : columns) {
    Compact h;
    h.begin();
    h.i32(1, 0);
    h.i32(2, static_cast<std::int64_t>(c.levels_and_values.size()));
    h.i32(3, static_cast<std::int64_t>(c.levels_and_values.size()));
    h.struct_field(5);
    h.i32(1, c.num_values);
    h.i32(2, t.page_encoding);
    h.i32(3, 3);
    h.i32(4, 3);
    h.end();
    h.end();
    offsets.push_back(static_cast<std::int64_t>(file.size()));
    file.insert(file.end(), h.out.begin(), h.out.end());
    file.insert(file.end(), c.levels_and_values.begin(), c.levels_and_values.end());
    sizes.push_back(static_cast<std::int64_t>(h.out.size() + c.levels_and_values.size()));
  }
  Compact m;
  m.begin();
  m.i32(1, 1);
  m.list(2, 12, schema.size());
  for (const auto& e : schema) {
    m.begin();
    if (e.type >= 0) m.i32(1, e.type);
    if (&e != &schema[0]) m.i32(3, e.repetition);
    m.str(4, e.name);
    if (e.children) m.i32(5, e.children);
    if (e.converted >= 0) m.i32(6, e.converted);
    m.end();
  }
  m.i64(3, t.num_rows);
  m.list(4, 12, 1);
  m.begin();
  m.list(1, 12, columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    m.begin();
    m.i64(2, offsets[i]);
    m.struct_field(3);
    m.i32(1, c.type);
    m.list(2, 5, 1);
    m.varint(Compact::zigzag(0));
    m.list(3, 8, c.path.size());
    for (const auto& p : c.path) m.raw_string(p);
    m.i32(4, 0);
    m.i64(5, c.num_values);
    m.i64(6, sizes[i]);
    m.i64(7, sizes[i]);
    m.i64(9, offsets[i] + t.data_page_offset_shift);
    m.end();
    m.end();
  }
  m.i64(2, 100);
  m.i64(3, t.num_rows);
  m.end();
  m.end();
  file.insert(file.end(), m.out.begin(), m.out.end());
  put_u32(file, static_cast<std::uint32_t>(m.out.size()));
  file.insert(file.end(), {'P', 'A', 'R', '1'});
  return file;
}

constexpr int kFloat = 4, kByteArray = 6;
constexpr int kRequired = 0, kOptional = 1, kRepeated = 2;
constexpr int kUtf8 = 0, kList = 3;

const Column kIds{{"id"}, kByteArray, strings({"a", "b", "c"}), 3};

struct Opened {
  fs::path path;
  Result<std::unique_ptr<ParquetReader>> reader = fail("unset");
  ~Opened() { fs::remove(path); }
};

std::unique_ptr<Opened> open_bytes(const Bytes& bytes) {
  static int counter = 0;
  auto o = std::make_unique<Opened>();
  o->path = fs::path(::testing::TempDir()) / ("forms_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".parquet");
  std::ofstream(o->path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  o->reader = ParquetReader::open(o->path.string());
  return o;
}

// Rows of a batch's list column as vectors.
std::vector<std::vector<float>> list_rows(const Array& a) {
  std::vector<std::vector<float>> out;
  for (std::int64_t i = 0; i < a.length; ++i)
    out.emplace_back(a.child->float32_data() + a.offsets[static_cast<std::size_t>(i)],
                     a.child->float32_data() + a.offsets[static_cast<std::size_t>(i) + 1]);
  return out;
}

TEST(SchemaForms, BareRepeatedFieldIsAListOfRequiredValues) {
  std::vector<Elem> schema{{"schema", -1, 0, 2}, {"id", kByteArray, kRequired, 0, kUtf8}, {"embedding", kFloat, kRepeated}};
  Column emb{{"embedding"}, kFloat, cat({levels({0, 1, 0, 0}, 1), levels({1, 1, 0, 1}, 1), floats({1, 2, 3})}), 4};
  auto o = open_bytes(build_file(schema, {kIds, emb}));
  ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
  auto& r = **o->reader;
  EXPECT_EQ(r.schema().fields[1].type.to_string(), "List<Float32>");
  auto b = r.next_batch();
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  EXPECT_EQ((*b)->columns[0].string_at(2), "c");
  EXPECT_EQ(list_rows((*b)->columns[1]), (std::vector<std::vector<float>>{{1, 2}, {}, {3}}));
  EXPECT_FALSE(r.next_batch().has_value());
}

TEST(SchemaForms, TwoLevelListTakesTheRepeatedFieldAsElement) {
  std::vector<Elem> schema{{"schema", -1, 0, 2},
                           {"id", kByteArray, kRequired, 0, kUtf8},
                           {"embedding", -1, kOptional, 1, kList},
                           {"array", kFloat, kRepeated}};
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

  auto outside = open_bytes(build_file(schema, {kIds, emb}, Tweaks{1 << 20, 3, 0}));
  ASSERT_FALSE(outside->reader.has_value());
  EXPECT_NE(outside->reader.error().message().find("lies outside the file"), std::string::npos);

  auto too_many = open_bytes(build_file(schema, {kIds, emb}, Tweaks{0, std::int64_t{1} << 50, 0}));
  ASSERT_FALSE(too_many->reader.has_value());
  EXPECT_NE(too_many->reader.error().message().find("claims more rows"), std::string::npos);

  std::vector<Elem> bad_children{{"schema", -1, 0, 5}, {"id", kByteArray, kRequired, 0, kUtf8}};
  auto children = open_bytes(build_file(bad_children, {kIds}));
  ASSERT_FALSE(children->reader.has_value());
  EXPECT_NE(children->reader.error().message().find("number of children"), std::string::npos);
}

TEST(SchemaForms, DictionaryPageMissingIsABatchError) {
  std::vector<Elem> schema{{"schema", -1, 0, 1}, {"id", kByteArray, kRequired, 0, kUtf8}};
  Column ids{{"id"}, kByteArray, Bytes{1, 6, 0}, 3};
  auto o = open_bytes(build_file(schema, {ids}, Tweaks{0, 3, 8}));
  ASSERT_TRUE(o->reader.has_value()) << o->reader.error().message();
  auto b = (**o->reader).next_batch();
  ASSERT_TRUE(b.has_value());
  ASSERT_FALSE(b->has_value());
  EXPECT_NE(b->error().cause()->message().find("without a dictionary page"), std::string::npos);
  EXPECT_FALSE((**o->reader).next_batch().has_value());
}

}  // namespace
}  // namespace platform::parquet
