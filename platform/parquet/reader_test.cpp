/*
 * Tests the Parquet reader against fixture files under a relative testdata directory and against
 * damaged copies of them. Helpers open a file, drain every batch with next_batch, and tally the
 * row counts and error messages. The checks cover the schema types, batch sizes, value decoding
 * and null markers, followed by failures at open, pages damaged in place, and random byte damage.
 * Damaged bytes go to a TempFile before each open, so the fixtures on disk are never changed.
 * Pages with index pages among them are built in memory with the forge writer and read through
 * read_ids_and_embeddings.
 */
#include "platform/parquet/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/parquet/format.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

namespace fs = std::filesystem;

// The path is relative, so the tests must run from a directory that holds testdata.
const fs::path kData = fs::path("testdata");

// The fixtures' embedding values: for example value_of(0, 0) = 0 / 16.0 - 31 = -31 and value_of(0,
// 1) = 11 / 16.0 - 31 = -30.3125.
float value_of(int i, int j) { return static_cast<float>(((i * 37 + j * 11) % 997) / 16.0 - 31); }

// Reads the whole file into bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using forge::read_ids_and_embeddings;
using forge::RowsRead;
using forge::TempFile;

// Totals from one full pass over a reader: the rows of the good batches, each good batch's size in
// order, and each failed batch's message.
struct Drained {
  std::int64_t rows = 0;
  std::vector<std::int64_t> batch_rows;
  std::vector<std::string> errors;
};

// Runs until next_batch gives an empty result; a failed batch is recorded and reading goes on, so
// one bad page does not stop the drain.
Drained drain(ParquetReader& r) {
  Drained d;
  while (auto b = r.next_batch()) {
    if (!*b) {
      d.errors.push_back(b->error().message());
      continue;
    }
    d.rows += (*b)->num_rows;
    d.batch_rows.push_back((*b)->num_rows);
  }
  return d;
}

// Records a test failure with the reader's message when open fails, and returns null so the
// caller's ASSERT_TRUE stops the test.
std::unique_ptr<ParquetReader> open_ok(const std::string& name) {
  auto r = ParquetReader::open((kData / name).string());
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

// --- Types -----------------------------------------------------------------

struct TypeCase {
  // Fixture file name under testdata.
  std::string file;
  // The expected (name, type string) of each field, in schema order.
  std::vector<std::pair<std::string, std::string>> fields;
};

class SchemaTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SchemaTypes, PresentsArrowStyleTypes) {
  auto r = open_ok(GetParam().file);
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, std::string>> got;
  // The strings compared are to_string of each field type, in the Arrow-style spelling of the
  // cases below.
  for (const auto& f : r->schema().fields) got.emplace_back(f.name, f.type.to_string());
  EXPECT_EQ(got, GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SchemaTypes,
    ::testing::Values(
        TypeCase{"pw_fsl_snappy_dict_v1.parquet", {{"id", "Utf8"}, {"embedding", "FixedSizeList<Float32, 8>"}}},
        TypeCase{"pw_list_zstd_plain_v1.parquet", {{"id", "Utf8"}, {"embedding", "List<Float32>"}}},
        TypeCase{"pw_large_list.parquet", {{"id", "Utf8"}, {"embedding", "LargeList<Float32>"}}},
        TypeCase{"pw_list_float64.parquet", {{"id", "Utf8"}, {"embedding", "List<Float64>"}}},
        TypeCase{"pw_list_float16.parquet", {{"id", "Utf8"}, {"embedding", "List<Float16>"}}},
        TypeCase{"pw_large_utf8.parquet", {{"id", "LargeUtf8"}, {"embedding", "FixedSizeList<Float32, 2>"}}},
        TypeCase{"pw_utf8_view.parquet", {{"id", "Utf8View"}, {"embedding", "FixedSizeList<Float32, 4>"}}},
        TypeCase{"pw_extra_columns.parquet",
                 {{"n", "Other"}, {"text", "Utf8"}, {"id", "Utf8"}, {"embedding", "FixedSizeList<Float32, 3>"}}},
        // Without an Arrow schema the Parquet schema decides.
        TypeCase{"duck_array_zstd.parquet", {{"id", "Utf8"}, {"embedding", "List<Float32>"}}},
        TypeCase{"duck_list_double.parquet", {{"id", "Utf8"}, {"embedding", "List<Float64>"}}},
        TypeCase{"hyp_list_snappy.parquet", {{"id", "Utf8"}, {"embedding", "List<Float32>"}}}),
    [](const ::testing::TestParamInfo<TypeCase>& info) {
      // The test name is the file name up to its first dot, e.g. "pw_fsl_snappy_dict_v1".
      return info.param.file.substr(0, info.param.file.find('.'));
    });

// --- Batches ---------------------------------------------------------------

TEST(Batches, AtMost1024RowsWithinEachRowGroup) {
  // Three row groups of 1000, 1000 and 600 rows. Each group fits in one batch, and the expected
  // sizes show that no batch spans two groups.
  auto r = open_ok("pw_fsl_multi_rowgroup.parquet");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata().row_groups.size(), 3u);
  Drained d = drain(*r);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(d.batch_rows, (std::vector<std::int64_t>{1000, 1000, 600}));

  auto duck = open_ok("duck_list_snappy_v2.parquet");
  ASSERT_TRUE(duck);
  Drained dd = drain(*duck);
  EXPECT_EQ(dd.rows, 1200);
  // No size is fixed for this file; only the total and the 1024 cap are checked.
  for (auto n : dd.batch_rows) EXPECT_LE(n, 1024);
}

TEST(Batches, SmallerBatchSizeSplitsRowGroups) {
  // The option given here must cap batches at 300 rows, as the loop below checks; 1100 rows then
  // take at least four batches.
  auto r = ParquetReader::open((kData / "hyp_list_snappy.parquet").string(), ReaderOptions{300});
  ASSERT_TRUE(r.has_value());
  Drained d = drain(**r);
  EXPECT_EQ(d.rows, 1100);
  for (auto n : d.batch_rows) EXPECT_LE(n, 300);
}

TEST(Batches, DecodesFloat64AndFloat16Lists) {
  auto r = open_ok("pw_list_float64.parquet");
  ASSERT_TRUE(r);
  auto b = r->next_batch();
  ASSERT_TRUE(b && *b);
  const Array& emb = (*b)->columns[1];
  ASSERT_EQ(emb.kind, TypeKind::List);
  ASSERT_TRUE(emb.child);
  ASSERT_EQ(emb.child->kind, TypeKind::Float64);
  // Four values per row, so row i's values sit at i * 4 .. i * 4 + 3 of the child array.
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 4; ++j) ASSERT_EQ(emb.child->float64_data()[i * 4 + j], value_of(i, j));

  auto h = open_ok("pw_list_float16.parquet");
  ASSERT_TRUE(h);
  auto hb = h->next_batch();
  ASSERT_TRUE(hb && *hb);
  ASSERT_TRUE((*hb)->columns[1].child);
  const Array& half = *(*hb)->columns[1].child;
  ASSERT_EQ(half.kind, TypeKind::Float16);
  // 50 rows × 4 values × 2 bytes per binary16 value.
  ASSERT_EQ(half.data.size(), 50u * 4 * 2);
  // Row 0 is [-31, -30.3125, ...]: -31 is 0xCFC0 in binary16.
  EXPECT_EQ(half.data[0], 0xC0);
  EXPECT_EQ(half.data[1], 0xCF);
}

TEST(Batches, NullMarkersAreKeptBesideTheStoredValues) {
  auto r = open_ok("pw_fsl_nulls.parquet");
  ASSERT_TRUE(r);
  auto b = r->next_batch();
  ASSERT_TRUE(b && *b);
  const Array& ids = (*b)->columns[0];
  const Array& emb = (*b)->columns[1];
  // A null id still answers string_at, giving an empty string.
  EXPECT_FALSE(ids.is_valid(12));
  EXPECT_EQ(ids.string_at(12), "");
  EXPECT_FALSE(emb.is_valid(9));
  // The null list at row 9 still spans 4 child slots in the offsets, so the rows after it keep
  // their positions.
  EXPECT_EQ(emb.offsets[10] - emb.offsets[9], 4);
  // Child slot 65 is row 16's element 1, a null inside a list that is present; element 2 next to
  // it is valid.
  EXPECT_FALSE(emb.child->is_valid(16 * 4 + 1));
  EXPECT_TRUE(emb.child->is_valid(16 * 4 + 2));
}

// --- Index pages ----------------------------------------------------------

// Rows [first, end) of `id` (the id "r<i>") or of `embedding` ([i, i + 0.5]),
// as one v1 page.
forge::Page id_rows(std::int64_t first, std::int64_t end) {
  std::vector<std::string> ids;
  for (std::int64_t i = first; i < end; ++i) ids.push_back("r" + std::to_string(i));
  // The body holds the plain strings, with a value count of one per row.
  forge::Page p = forge::v1_page(forge::strings(ids), end - first);
  // first_row lets the writer give this page its row in the offset index.
  p.first_row = first;
  return p;
}

forge::Page embedding_rows(std::int64_t first, std::int64_t end) {
  std::vector<int> reps;
  std::vector<float> values;
  for (std::int64_t i = first; i < end; ++i) {
    reps.insert(reps.end(), {0, 1});
    values.insert(values.end(), {static_cast<float>(i), static_cast<float>(i) + 0.5f});
  }
  // Each row adds the repetition levels 0 then 1, bit-packed at width 1. One run gives every
  // definition level, and the floats follow. The value count is the number of levels, two per row.
  forge::Page p = forge::v1_page(forge::cat({forge::v1_levels(forge::bit_packed(reps, 1)),
                                             forge::v1_levels(forge::rle_run(reps.size(), 3, 2)), forge::floats(values)}),
                                 static_cast<std::int64_t>(reps.size()));
  p.first_row = first;
  return p;
}

// A column chunk may hold index pages among its data pages: they hold no
// rows, and every row reads, with or without an offset index.
TEST(IndexPages, PassAsPagesOfNoRows) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with an offset index" : "without an offset index");
    // The id pages split at row 39 and the embedding pages at 40 and 70, so the page edges of the
    // two columns do not line up and the rows must pair across them.
    forge::Chunk ids = forge::chunk({"id"}, forge::kByteArray, {id_rows(0, 39), forge::index_page(), id_rows(39, 100)});
    forge::Chunk emb = forge::chunk(forge::kListPath, forge::kFloat,
                                    {embedding_rows(0, 40), forge::index_page(), embedding_rows(40, 70),
                                     forge::index_page(), embedding_rows(70, 100)});
    // Sets both chunks at once, so each pass tests both columns with or without the index.
    ids.offset_index = emb.offset_index = indexed;
    RowsRead got = read_ids_and_embeddings(forge::build_file(forge::kIdAndList, {forge::Group{{ids, emb}, 100}}));
    // The streamed message is built only when the check fails, that is when errors is not empty,
    // so errors[0] is in range.
    EXPECT_TRUE(got.errors.empty()) << got.errors[0];
    ASSERT_EQ(got.ids.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_EQ(got.ids[i], "r" + std::to_string(i));
      // Row i must carry [i, i + 0.5], which proves the index pages shifted no row.
      EXPECT_EQ(got.embeddings[i], (std::vector<float>{static_cast<float>(i), static_cast<float>(i) + 0.5f}));
    }
  }
}

// --- Open errors ----------------------------------------------------------

TEST(OpenErrors, MissingFileGivesTheSystemError) {
  auto r = ParquetReader::open("testdata/no_such_file.parquet");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::NotFound);
  // The message is the system's text followed by the errno value in parentheses.
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST(OpenErrors, DirectoryIsRefused) {
  auto r = ParquetReader::open("testdata");
  ASSERT_FALSE(r.has_value());
  // The directory exists, so the failure must carry the OS code EISDIR rather than a Parquet
  // error.
  EXPECT_EQ(r.error().os_error(), std::optional<int>(EISDIR));
}

// Gives "" when open succeeds, so EXPECT_NE(open_error(x), "") asserts that opening x fails.
std::string open_error(const std::vector<std::uint8_t>& bytes) {
  TempFile f(bytes);
  auto r = ParquetReader::open(f.path());
  if (r) return "";
  return r.error().message();
}

TEST(OpenErrors, MetadataFaultsFailAtOpen) {
  const auto good = slurp(kData / "pw_fsl_snappy_dict_v1.parquet");
  ASSERT_GT(good.size(), 100u);
  const std::size_t n = good.size();
  std::uint32_t footer_len;
  // A Parquet file ends with the 4-byte metadata length and then the 4-byte magic, so the length
  // sits 8 bytes from the end.
  std::memcpy(&footer_len, good.data() + n - 8, 4);

  // Neither an empty file nor the bare 4-byte magic can hold a footer.
  EXPECT_NE(open_error({}), "");
  EXPECT_NE(open_error({'P', 'A', 'R', '1'}), "");

  auto bad_tail = good;
  // Changes the last byte of the trailing magic.
  bad_tail[n - 1] = 'X';
  EXPECT_EQ(open_error(bad_tail), "Parquet error: invalid Parquet file: corrupt footer (no trailing magic)");

  auto bad_head = good;
  bad_head[0] = 'X';
  EXPECT_EQ(open_error(bad_head), "Parquet error: invalid Parquet file: no leading magic");

  auto long_footer = good;
  // A length far past the file's size must be rejected before any read or allocation of that size.
  std::uint32_t huge = 0x7ffffff0;
  std::memcpy(long_footer.data() + n - 8, &huge, 4);
  EXPECT_NE(open_error(long_footer).find("exceeds the file size"), std::string::npos);

  auto garbage = good;
  // Fills the whole metadata, from its start up to the length field, with 0xff, leaving both
  // magics and the length intact.
  for (std::size_t i = n - 8 - footer_len; i < n - 8; ++i) garbage[i] = 0xff;
  EXPECT_NE(open_error(garbage).find("Parquet error: invalid file metadata"), std::string::npos);

  auto zero_footer = good;
  std::uint32_t zero = 0;
  // A zero-length footer leaves no metadata to decode.
  std::memcpy(zero_footer.data() + n - 8, &zero, 4);
  EXPECT_NE(open_error(zero_footer), "");
}

TEST(OpenErrors, EveryTruncationFailsCleanly) {
  const auto good = slurp(kData / "pw_fsl_zstd_plain_v1.parquet");
  // Tries every length for the first 64 bytes and for the last 600, where the footer lies, and
  // steps 97 bytes in between. Any file shorter than the whole lacks the trailing magic or the
  // footer, so every such open must fail.
  for (std::size_t len = 0; len < good.size(); len += (len < 64 || good.size() - len < 600) ? 1 : 97) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_NE(open_error(cut), "") << "length " << len;
  }
}

// --- Faults inside the data -------------------------------------------------

// Offset of the first data page of a column in row group `g`.
std::size_t data_page_offset(const std::string& name, std::size_t g, std::size_t column) {
  auto r = open_ok(name);
  // Opens the fixture again to read the offset of the column chunk's first data page from the
  // footer.
  return static_cast<std::size_t>(r->metadata().row_groups[g].columns[column].meta_data->data_page_offset);
}

PageHeader page_header_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t& header_len) {
  bool truncated = false;
  // header_len receives the size of the encoded header, so the page body starts at at +
  // header_len; the truncated flag is not checked.
  auto h = decode_page_header(bytes.data() + at, bytes.size() - at, header_len, truncated);
  EXPECT_TRUE(h.has_value());
  return *h;
}

Drained drain_file(const std::vector<std::uint8_t>& bytes) {
  TempFile f(bytes);
  auto r = ParquetReader::open(f.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // A failed open has already been recorded above; an empty result then gives zero rows and no
  // errors.
  if (!r) return {};
  return drain(**r);
}

// Row group 1's first data page of `embedding` holds rows 1000..1767 (3072
// values), the next one rows 1768..1999: only the damaged page's rows are
// lost.
TEST(DataFaults, PageThatFailsToDecompressLosesItsRowsOnly) {
  const std::string name = "pw_fsl_multi_rowgroup.parquet";
  auto bytes = slurp(kData / name);
  std::size_t at = data_page_offset(name, 1, 1);
  std::size_t hl;
  PageHeader h = page_header_at(bytes, at, hl);
  // 3072 values at 4 per row are 768 rows, 1000..1767.
  ASSERT_EQ(h.data_page->num_values, 3072);
  // Only the body is scrambled and the header stays readable, so the reader can still step past
  // the page by its compressed size.
  for (std::size_t i = 0; i < static_cast<std::size_t>(h.compressed_page_size); ++i) bytes[at + hl + i] ^= 0x5a;
  Drained d = drain_file(bytes);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("embedding"), std::string::npos);
  // The second group keeps 2000 - 1768 = 232 rows; the first and third groups are whole.
  EXPECT_EQ(d.batch_rows, (std::vector<std::int64_t>{1000, 232, 600}));
}

TEST(DataFaults, DictionaryIndexOutOfRange) {
  const std::string name = "pw_list_uncompressed_dict_v1.parquet";
  auto bytes = slurp(kData / name);
  std::size_t at = data_page_offset(name, 0, 0);
  std::size_t hl;
  PageHeader h = page_header_at(bytes, at, hl);
  ASSERT_EQ(h.type, PageType::DataPage);
  ASSERT_TRUE(h.data_page);
  ASSERT_EQ(h.data_page->encoding, Encoding::RleDictionary);
  // The id column is nullable: 4-byte length and its definition levels,
  // then the index bit width and the indices. Make it one run of 200 x 254.
  std::size_t p = at + hl;
  std::uint32_t def_len;
  std::memcpy(&def_len, bytes.data() + p, 4);
  p += 4 + def_len;
  // The bit width is 8. Then 0x90 0x03 is the varint 400, an RLE run header of 200 repeats
  // (shifted left one, low bit clear), and the repeated value is 0xfe = 254.
  const std::uint8_t run[] = {8, 0x90, 0x03, 0xfe};
  std::memcpy(bytes.data() + p, run, sizeof run);
  Drained d = drain_file(bytes);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("id"), std::string::npos);
  // The bad indices make the id page fail, and no rows are read.
  EXPECT_EQ(d.rows, 0);
}

TEST(DataFaults, LevelStreamEndingEarly) {
  const std::string name = "pw_list_uncompressed_plain_v1.parquet";
  auto bytes = slurp(kData / name);
  std::size_t at = data_page_offset(name, 0, 0);
  std::size_t hl;
  page_header_at(bytes, at, hl);
  std::uint32_t one = 1;
  // Overwrites the 4-byte length at the start of the page body with 1, so the level stream holds
  // less than the page's levels need.
  std::memcpy(bytes.data() + at + hl, &one, 4);
  Drained d = drain_file(bytes);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.rows, 0);
}

// --- Going on after a damaged page ----------------------------------------

// The row formulas of tools/parquet-fixtures/generate.mjs.
std::string id_of(int i) {
  // For example id_of(4) and id_of(54) are "", id_of(3) is "ид-3-é", and id_of(5) is "id-5".
  if (i % 50 == 4) return "";
  if (i % 7 == 3) return "ид-" + std::to_string(i) + "-é";
  return "id-" + std::to_string(i);
}

// A data page's start, header length, compressed body length, first row and row count.
struct PageSpan {
  std::size_t offset = 0, header = 0, body = 0;
  std::int64_t first_row = 0, rows = 0;
};

// The data pages of one column chunk and their rows (`per_row` values in
// every row: the fixtures' lists have no nulls).
std::vector<PageSpan> data_pages(const std::vector<std::uint8_t>& bytes, const ColumnMetaData& m, int per_row) {
  std::int64_t at = m.data_page_offset;
  // The dictionary page, if any, comes before the data pages, so the chunk starts at whichever
  // offset is smaller.
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0) at = std::min(at, *m.dictionary_page_offset);
  // total_compressed_size covers every page of the chunk, headers included, so end is just past
  // the last page.
  std::int64_t end = at + m.total_compressed_size, row = 0;
  std::vector<PageSpan> out;
  while (at < end) {
    std::size_t hl;
    PageHeader h = page_header_at(bytes, static_cast<std::size_t>(at), hl);
    if (h.type != PageType::DictionaryPage) {
      // Reads the value count from the v1 or the v2 header; with 4 values per row, 3072 values
      // make 768 rows.
      std::int32_t values = h.data_page ? h.data_page->num_values : h.data_page_v2->num_values;
      out.push_back({static_cast<std::size_t>(at), hl, static_cast<std::size_t>(h.compressed_page_size), row,
                     values / per_row});
      row += values / per_row;
    }
    // Dictionary pages are stepped over without adding rows.
    at += static_cast<std::int64_t>(hl) + h.compressed_page_size;
  }
  return out;
}

enum class Broken { Header, Body, Values };  // values: the body's second half

struct DamageCase {
  std::string file;
  // The pages list of this file for the column; page counts from zero.
  std::size_t column;  // 0 = id, 1 = embedding
  std::size_t page;    // among the chunk's data pages
  Broken broken;
  bool rest_lost;      // nothing locates the next page: the group's rest is lost
  std::string cause;   // part of the error's cause
};

std::string case_name(const DamageCase& c) {
  // Indexed by Broken's order: Header, Body, Values.
  static const char* const broken[] = {"_header", "_body", "_values"};
  // E.g. {"pw_fsl_small_pages.parquet", 0, 4, Body} becomes "pw_id_body"; only the file's first
  // word is kept.
  return c.file.substr(0, c.file.find('_')) + (c.column ? "_embedding" : "_id") + broken[static_cast<int>(c.broken)];
}

class DamagedPage : public ::testing::TestWithParam<DamageCase> {};

// One damaged page costs its own rows: every other row is read, in order,
// with its own embedding.
TEST_P(DamagedPage, LosesOnlyTheRowsItCannotLocate) {
  const DamageCase& c = GetParam();
  auto bytes = slurp(kData / c.file);
  auto reader = open_ok(c.file);
  ASSERT_TRUE(reader);
  const RowGroup& rg = reader->metadata().row_groups[0];
  ASSERT_EQ(rg.num_rows, 3000);
  // An id has one value per row, and an embedding has four.
  std::vector<PageSpan> pages = data_pages(bytes, *rg.columns[c.column].meta_data, c.column == 0 ? 1 : 4);
  // The damaged page must have a page after it, or no resume would be tested.
  ASSERT_GT(pages.size(), c.page + 1);
  const PageSpan& p = pages[c.page];
  if (c.broken == Broken::Header) {
    // Sets every header byte to 0xff and leaves the body as it was.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(p.offset), bytes.begin() + static_cast<std::ptrdiff_t>(p.offset + p.header), 0xff);
  } else {
    // XORs with 0x5a either the whole body or, for Values, only its second half, which leaves the
    // levels at the front of a v2 page intact.
    for (std::size_t i = c.broken == Broken::Values ? p.body / 2 : 0; i < p.body; ++i) bytes[p.offset + p.header + i] ^= 0x5a;
  }
  RowsRead got = read_ids_and_embeddings(bytes);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find(c.column == 0 ? "`id`" : "`embedding`"), std::string::npos) << got.errors[0];
  EXPECT_NE(got.errors[0].find(c.cause), std::string::npos) << got.errors[0];
  std::vector<int> want;
  // Either only the damaged page's rows are missing, or everything from its first row to the
  // group's end (3000).
  std::int64_t lost_end = c.rest_lost ? 3000 : p.first_row + p.rows;
  for (int i = 0; i < 3000; ++i)
    if (i < p.first_row || i >= lost_end) want.push_back(i);
  ASSERT_EQ(got.ids.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got.ids[k], id_of(want[k])) << k;
    // Each surviving row must have its own id and embedding, so no column has slipped against the
    // other.
    for (int j = 0; j < 4; ++j) ASSERT_EQ(got.embeddings[k][static_cast<std::size_t>(j)], value_of(want[k], j)) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DamagedPage,
    ::testing::Values(
        // arrow-rs writes v1 pages and an offset index.
        DamageCase{"pw_fsl_small_pages.parquet", 0, 4, Broken::Body, false, "decompress"},
        DamageCase{"pw_fsl_small_pages.parquet", 0, 4, Broken::Header, false, "invalid page header"},
        DamageCase{"pw_fsl_small_pages.parquet", 1, 3, Broken::Body, false, "decompress"},
        DamageCase{"pw_fsl_small_pages.parquet", 1, 3, Broken::Header, false, "invalid page header"},
        // hyparquet-writer here: v2 pages, no offset index; the levels of
        // the v2 page stand before its values, uncompressed.
        DamageCase{"hyp_small_pages_no_index.parquet", 0, 4, Broken::Body, false, "decompress"},
        DamageCase{"hyp_small_pages_no_index.parquet", 1, 3, Broken::Values, false, "dictionary index"},
        DamageCase{"hyp_small_pages_no_index.parquet", 0, 4, Broken::Header, true, "invalid page header"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return case_name(info.param); });

// Random damage anywhere in the file: open and read must end cleanly with
// values or errors, never a crash, a hang or a runaway allocation.
TEST(DataFaults, RandomDamageNeverCrashes) {
  for (const char* name : {"pw_list_uncompressed_dict_v1.parquet", "pw_fsl_snappy_dict_v1.parquet",
                           "pw_list_gzip_plain_v2.parquet", "pw_fsl_bss_dlba.parquet", "pw_list_bss_delta.parquet",
                           "duck_list_snappy_v2.parquet", "hyp_list_dlba_uncompressed.parquet",
                           "pw_list_nulls.parquet", "duck_list_nulls_gzip.parquet", "pw_list_lz4raw_dict_v2.parquet"}) {
    const auto good = slurp(kData / name);
    // A fixed seed makes each file's 100 rounds the same on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 100; ++round) {
      auto bytes = good;
      // Sets 1 to 8 bytes at random offsets to random values.
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) {
        std::size_t at = rng() % bytes.size();
        bytes[at] = static_cast<std::uint8_t>(rng());
      }
      TempFile f(bytes);
      auto r = ParquetReader::open(f.path());
      // A failed open is an accepted outcome; only a reader that opens is drained.
      if (!r) continue;
      Drained d = drain(**r);
      // Damage must not make the reader report more rows than this bound.
      EXPECT_LE(d.rows, 4000) << name;
    }
  }
}

// Damage confined to the footer exercises the Thrift decoder.
TEST(DataFaults, RandomFooterDamageNeverCrashes) {
  for (const char* name : {"pw_extra_columns.parquet", "duck_array_zstd.parquet", "hyp_list_snappy.parquet"}) {
    const auto good = slurp(kData / name);
    std::uint32_t footer_len;
    std::memcpy(&footer_len, good.data() + good.size() - 8, 4);
    // The metadata starts footer_len bytes before the length field.
    std::size_t start = good.size() - 8 - footer_len;
    std::mt19937 rng(777);
    for (int round = 0; round < 300; ++round) {
      auto bytes = good;
      int flips = 1 + static_cast<int>(rng() % 4);
      // Random offsets are drawn only within the metadata, so the damage never reaches the pages,
      // the length field or the magics.
      for (int k = 0; k < flips; ++k) bytes[start + rng() % footer_len] = static_cast<std::uint8_t>(rng());
      TempFile f(bytes);
      auto r = ParquetReader::open(f.path());
      if (!r) continue;
      Drained d = drain(**r);
      EXPECT_LE(d.rows, 4000) << name;
    }
  }
}

}  // namespace
}  // namespace platform::parquet
