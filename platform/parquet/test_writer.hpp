// A small Parquet writer for the reader's tests: Thrift compact structures,
// level and value encodings, and whole files laid out page by page, so that
// a test can build the exact valid, forged or damaged file it needs.
//
// Only the fields the reader looks at are written. Bodies are stored as
// given: a test that declares a codec supplies the compressed bytes.
//
// Test support only; nothing in the library includes it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/parquet/format.hpp"
#include "platform/parquet/reader.hpp"
#include "tests/support/files.hpp"

namespace platform::parquet::forge {

using Raw = std::vector<std::uint8_t>;

// A Thrift compact-protocol writer, just enough for footers and page headers.
class Compact {
 public:
  Raw out;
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
  void boolean(int id, bool v) { field(id, v ? 1 : 2); }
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

inline void put_u32(Raw& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Raw cat(std::initializer_list<Raw> parts) {
  Raw out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One run of the RLE / bit-packed hybrid: `count` copies of `value`.
inline Raw rle_run(std::uint64_t count, std::uint32_t value, int width) {
  Compact c;
  c.varint(count << 1);
  for (int i = 0; i < (width + 7) / 8; ++i) c.out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return c.out;
}

// Bit-packed groups of the hybrid holding `values` (padded to a multiple of 8).
inline Raw bit_packed(const std::vector<int>& values, int width) {
  std::size_t groups = (values.size() + 7) / 8;
  Compact c;
  c.varint(groups << 1 | 1);
  Raw bits(groups * static_cast<std::size_t>(width), 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    for (int b = 0; b < width; ++b)
      if (values[i] >> b & 1) {
        std::size_t bit = i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b);
        bits[bit / 8] = static_cast<std::uint8_t>(bits[bit / 8] | 1u << (bit % 8));
      }
  return cat({c.out, bits});
}

// A v1 page's level section: the hybrid stream behind its 4-byte length.
inline Raw v1_levels(const Raw& hybrid) {
  Raw out(4 + hybrid.size());
  auto n = static_cast<std::uint32_t>(hybrid.size());
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(hybrid.begin(), hybrid.end(), out.begin() + 4);
  return out;
}

// One bit-packed group of up to 8 levels, as a v1 level section.
inline Raw levels(const std::vector<int>& v, int width) { return v1_levels(bit_packed(v, width)); }

inline Raw floats(const std::vector<float>& v) {
  Raw out(v.size() * 4);
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

inline Raw strings(const std::vector<std::string>& v) {
  Raw out;
  for (const auto& s : v) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// DELTA_BINARY_PACKED header: block size, miniblocks, total, first value.
inline Raw delta_header(std::uint64_t block, std::uint64_t minis, std::uint64_t total, std::int64_t first) {
  Compact c;
  c.varint(block);
  c.varint(minis);
  c.varint(total);
  c.varint(Compact::zigzag(first));
  return c.out;
}

// One block whose miniblocks all have width 0: every delta is `min_delta`.
inline Raw delta_flat_block(std::int64_t min_delta, std::size_t minis) {
  Compact c;
  c.varint(Compact::zigzag(min_delta));
  c.out.insert(c.out.end(), minis, 0);
  return c.out;
}

// A whole DELTA_BINARY_PACKED stream of `values`: blocks of 128 values in
// 4 miniblocks, each block's deltas at one bit width.
inline Raw delta_stream(const std::vector<std::int64_t>& values) {
  Raw out = delta_header(128, 4, values.size(), values.empty() ? 0 : values[0]);
  for (std::size_t at = 1; at < values.size(); at += 128) {
    std::size_t n = std::min<std::size_t>(128, values.size() - at);
    std::int64_t min_delta = values[at] - values[at - 1];
    for (std::size_t i = 0; i < n; ++i) min_delta = std::min(min_delta, values[at + i] - values[at + i - 1]);
    std::vector<int> deltas;
    int width = 0;
    for (std::size_t i = 0; i < n; ++i) {
      deltas.push_back(static_cast<int>(values[at + i] - values[at + i - 1] - min_delta));
      while (deltas.back() >> width) ++width;
    }
    Compact c;
    c.varint(Compact::zigzag(min_delta));
    std::size_t minis = (n + 31) / 32;
    for (std::size_t m = 0; m < 4; ++m) c.out.push_back(static_cast<std::uint8_t>(m < minis ? width : 0));
    deltas.resize(minis * 32, 0);
    Raw bits = bit_packed(deltas, width);
    bits.erase(bits.begin(), bits.begin() + (bits.size() - minis * 32 * static_cast<std::size_t>(width) / 8));
    out = cat({out, c.out, bits});
  }
  return out;
}

constexpr int kBoolean = 0, kInt32 = 1, kFloat = 4, kByteArray = 6;
constexpr int kRequired = 0, kOptional = 1, kRepeated = 2;
constexpr int kUtf8 = 0, kList = 3;

struct Elem {
  std::string name;
  int type = -1;  // physical type, -1 for groups
  int repetition = 0;
  int children = 0;
  int converted = -1;
};

struct Page {
  PageType type = PageType::DataPage;
  Raw body;  // as stored
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  std::optional<std::int32_t> uncompressed_size;  // default: the body's size
  // DataPageV2 only.
  std::int32_t num_rows = 0;
  std::int32_t rep_bytes = 0, def_bytes = 0;
  bool is_compressed = false;
  // First row of the page, for the offset index.
  std::int64_t first_row = 0;
  // A forged offset index: the entry of this page gives the offset of the
  // chunk's page `indexed_at_page` (counted over all its pages) instead.
  std::optional<std::size_t> indexed_at_page;
  // A forged offset index: the first row its entry gives this page, or no
  // entry for it at all.
  std::optional<std::int64_t> indexed_first_row;
  bool left_out_of_index = false;
  // A header whose bytes are all 0xff (the offset index keeps its size).
  bool garbled_header = false;
};

struct Chunk {
  std::vector<std::string> path;
  int type = kFloat;
  std::vector<Page> pages;
  int codec = 0;
  std::optional<std::int64_t> num_values;  // default: the pages' sum
  bool offset_index = false;
  std::int64_t data_page_offset_shift = 0;
};

// id: required text; embedding: an optional list of optional floats
// (repetition level 1, definition levels 0..3).
inline const std::vector<Elem> kIdAndList{{"schema", -1, 0, 2},
                                   {"id", kByteArray, kRequired, 0, kUtf8},
                                   {"embedding", -1, kOptional, 1, kList},
                                   {"list", -1, kRepeated, 1},
                                   {"element", kFloat, kOptional}};
inline const std::vector<std::string> kListPath{"embedding", "list", "element"};

inline Chunk chunk(std::vector<std::string> path, int type, std::vector<Page> pages, Codec codec = Codec::Uncompressed) {
  Chunk c;
  c.path = std::move(path);
  c.type = type;
  c.pages = std::move(pages);
  c.codec = static_cast<int>(codec);
  return c;
}

struct Group {
  std::vector<Chunk> columns;
  std::int64_t num_rows = 0;
};

inline Raw page_header(const Page& p) {
  Compact h;
  std::int32_t usize = p.uncompressed_size.value_or(static_cast<std::int32_t>(p.body.size()));
  h.begin();
  h.i32(1, static_cast<int>(p.type));
  h.i32(2, usize);
  h.i32(3, static_cast<std::int64_t>(p.body.size()));
  switch (p.type) {
    case PageType::DictionaryPage:
      h.struct_field(7);
      h.i32(1, p.num_values);
      h.i32(2, static_cast<int>(Encoding::Plain));
      h.end();
      break;
    case PageType::DataPageV2:
      h.struct_field(8);
      h.i32(1, p.num_values);
      h.i32(2, 0);
      h.i32(3, p.num_rows);
      h.i32(4, static_cast<int>(p.encoding));
      h.i32(5, p.def_bytes);
      h.i32(6, p.rep_bytes);
      h.boolean(7, p.is_compressed);
      h.end();
      break;
    default:
      h.struct_field(5);
      h.i32(1, p.num_values);
      h.i32(2, static_cast<int>(p.encoding));
      h.i32(3, 3);
      h.i32(4, 3);
      h.end();
      break;
  }
  h.end();
  return h.out;
}

// The file: "PAR1", every chunk's pages, the offset indexes asked for, the
// footer. The file's row count is the groups' sum unless given.
inline Raw build_file(const std::vector<Elem>& schema, const std::vector<Group>& groups,
                      std::optional<std::int64_t> num_rows = std::nullopt) {
  Raw file{'P', 'A', 'R', '1'};
  struct Written {
    std::int64_t begin = 0, size = 0, first_data = -1, values = 0;
    std::vector<std::int64_t> page_offsets;
    std::int64_t index_offset = 0, index_size = 0;
  };
  std::vector<std::vector<Written>> written(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const Chunk& c : groups[g].columns) {
      Written w;
      w.begin = static_cast<std::int64_t>(file.size());
      for (const Page& p : c.pages) {
        w.page_offsets.push_back(static_cast<std::int64_t>(file.size()));
        if (p.type != PageType::DictionaryPage && w.first_data < 0) w.first_data = static_cast<std::int64_t>(file.size());
        if (p.type != PageType::DictionaryPage) w.values += p.num_values;
        Raw h = page_header(p);
        if (p.garbled_header) std::fill(h.begin(), h.end(), 0xff);
        file.insert(file.end(), h.begin(), h.end());
        file.insert(file.end(), p.body.begin(), p.body.end());
      }
      if (w.first_data < 0) w.first_data = w.begin;
      w.size = static_cast<std::int64_t>(file.size()) - w.begin;
      written[g].push_back(w);
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i = 0; i < groups[g].columns.size(); ++i) {
      const Chunk& c = groups[g].columns[i];
      if (!c.offset_index) continue;
      Written& w = written[g][i];
      Compact x;
      x.begin();
      std::size_t data_pages = 0;
      for (const Page& p : c.pages) data_pages += p.type != PageType::DictionaryPage && !p.left_out_of_index;
      x.list(1, 12, data_pages);
      for (std::size_t k = 0; k < c.pages.size(); ++k) {
        const Page& p = c.pages[k];
        if (p.type == PageType::DictionaryPage || p.left_out_of_index) continue;
        x.begin();
        x.i64(1, w.page_offsets[p.indexed_at_page.value_or(k)]);
        x.i32(2, static_cast<std::int64_t>(page_header(p).size() + p.body.size()));
        x.i64(3, p.indexed_first_row.value_or(p.first_row));
        x.end();
      }
      x.end();
      w.index_offset = static_cast<std::int64_t>(file.size());
      w.index_size = static_cast<std::int64_t>(x.out.size());
      file.insert(file.end(), x.out.begin(), x.out.end());
    }
  }
  std::int64_t total_rows = 0;
  for (const Group& g : groups) total_rows += g.num_rows;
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
  m.i64(3, num_rows.value_or(total_rows));
  m.list(4, 12, groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    m.begin();
    m.list(1, 12, groups[g].columns.size());
    for (std::size_t i = 0; i < groups[g].columns.size(); ++i) {
      const Chunk& c = groups[g].columns[i];
      const Written& w = written[g][i];
      m.begin();
      m.i64(2, w.begin);
      m.struct_field(3);
      m.i32(1, c.type);
      m.list(2, 5, 1);
      m.varint(Compact::zigzag(0));
      m.list(3, 8, c.path.size());
      for (const auto& p : c.path) m.raw_string(p);
      m.i32(4, c.codec);
      m.i64(5, c.num_values.value_or(w.values));
      m.i64(6, w.size);
      m.i64(7, w.size);
      m.i64(9, w.first_data + c.data_page_offset_shift);
      if (w.first_data != w.begin) m.i64(11, w.begin);
      m.end();
      if (c.offset_index) {
        m.i64(4, w.index_offset);
        m.i32(5, w.index_size);
      }
      m.end();
    }
    m.i64(2, 100);
    m.i64(3, groups[g].num_rows);
    m.end();
  }
  m.end();
  file.insert(file.end(), m.out.begin(), m.out.end());
  put_u32(file, static_cast<std::uint32_t>(m.out.size()));
  file.insert(file.end(), {'P', 'A', 'R', '1'});
  return file;
}

// A temporary file holding the given bytes, removed with the object.
class TempFile : public qmg_test::TempFile {
 public:
  explicit TempFile(const Raw& bytes) : qmg_test::TempFile(std::span<const std::uint8_t>(bytes), "pq", ".parquet") {}
  std::string path() const { return qmg_test::TempFile::path().string(); }
};

// An error and its causes, joined by ": ".
inline std::string chain(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c; c = c->cause()) out += ": " + c->message();
  return out;
}

// A data page (v1 header) of `num_values` values with the given body.
inline Page v1_page(Raw body, std::int64_t num_values, Encoding encoding = Encoding::Plain) {
  Page p;
  p.body = std::move(body);
  p.num_values = static_cast<std::int32_t>(num_values);
  p.encoding = encoding;
  return p;
}

// An index page: a few bytes of its own, no values, and no entry in the
// offset index (which lists data pages).
inline Page index_page() {
  Page p;
  p.type = PageType::IndexPage;
  p.body = {0, 0, 0, 0};
  p.left_out_of_index = true;
  return p;
}

// Peak resident memory of this process so far, in MB.
inline double peak_rss_mb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// User and system time of this process so far, in seconds.
inline double cpu_seconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the whole file: on_batch(batch) for every batch that reads (the
// batch is then handed back to the reader), and every failed batch's error
// chain into `errors`.
template <class OnBatch>
void for_each_batch(const Raw& bytes, std::vector<std::string>& errors, OnBatch&& on_batch) {
  TempFile f(bytes);
  auto r = ParquetReader::open(f.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return;
  while (auto b = (*r)->next_batch()) {
    if (!*b) {
      errors.push_back(chain(b->error()));
      continue;
    }
    on_batch(static_cast<const RecordBatch&>(**b));
    (*r)->recycle(std::move(**b));
  }
}

// What a reader yields for a file whose first two columns are `id` (text)
// and `embedding` (a list of Float32): every row, and every failed batch's
// error chain.
struct RowsRead {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> embeddings;
  std::vector<std::string> errors;
};

// Reads the whole file; a reader that keeps answering without moving on
// fails the test.
inline RowsRead read_ids_and_embeddings(const Raw& bytes) {
  TempFile f(bytes);
  auto r = ParquetReader::open(f.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  RowsRead out;
  if (!r) return out;
  const std::int64_t limit = (*r)->num_rows() + 2 * static_cast<std::int64_t>((*r)->metadata().row_groups.size()) + 1;
  for (std::int64_t calls = 1; auto b = (*r)->next_batch(); ++calls) {
    EXPECT_LE(calls, limit) << "the reader does not move on";
    if (calls > limit) break;
    if (!*b) {
      out.errors.push_back(chain(b->error()));
      continue;
    }
    const Array& ids = (*b)->columns[0];
    const Array& emb = (*b)->columns[1];
    for (std::int64_t i = 0; i < (*b)->num_rows; ++i) {
      out.ids.emplace_back(ids.string_at(i));
      auto k = static_cast<std::size_t>(i);
      const float* v = emb.child->float32_data();
      out.embeddings.emplace_back(v + emb.offsets[k], v + emb.offsets[k + 1]);
    }
  }
  return out;
}

}  // namespace platform::parquet::forge
