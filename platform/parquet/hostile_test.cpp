// Files a hostile writer or a damaged disk would make, built page by page:
// counts that the bytes cannot back, pages without values, damaged pages
// in layouts the fixture writers do not produce. Every one must end in
// values or batch errors, quickly and in bounded memory, and the rows that
// are read must be the file's own rows.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

struct Outcome {
  std::int64_t rows = 0;
  std::vector<std::string> errors;  // each failed batch's whole error chain
};

Outcome drain_bytes(const Raw& bytes) {
  Outcome o;
  for_each_batch(bytes, o.errors, [&](const RecordBatch& b) { o.rows += b.num_rows; });
  return o;
}

Raw zstd(const Raw& in) {
  Raw out(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Reads the file, expecting it to end quickly (in processor time, which a
// busy machine does not stretch; not checked under the sanitizer, which is
// several times slower) and in bounded memory.
Outcome drain_bounded(const Raw& bytes) {
  const double start = cpu_seconds();
  Outcome o = drain_bytes(bytes);
  [[maybe_unused]] const double seconds = cpu_seconds() - start;
  EXPECT_LT(peak_rss_mb(), 300.0);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(seconds, 10.0);
#endif
  return o;
}

const std::vector<Elem> kOptionalFloat{{"schema", -1, 0, 1}, {"x", kFloat, kOptional}};

Chunk one_id(const std::string& id) { return chunk({"id"}, kByteArray, {v1_page(strings({id}), 1)}); }

constexpr std::int64_t k2to29 = std::int64_t{1} << 29;

// A page that declares 2^29 levels in two runs each (one row of 2^29
// present values) but holds one float: the levels sized 1 GiB of buffers.
TEST(Hostile, DeclaredLevelsBeyondThePageFailTheBatchBeforeAllocating) {
  Raw reps = cat({rle_run(1, 0, 1), rle_run(k2to29 - 1, 1, 1)});
  Raw defs = cat({rle_run(1, 3, 2), rle_run(k2to29 - 1, 3, 2)});
  Page p = v1_page(cat({v1_levels(reps), v1_levels(defs), floats({1})}), k2to29);
  Raw file = build_file(kIdAndList, {Group{{one_id("a"), chunk(kListPath, kFloat, {p})}, 1}});
  EXPECT_LT(file.size(), 300u);
  Outcome o = drain_bounded(file);
  EXPECT_EQ(o.rows, 0);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("page holds fewer values than its levels announce"), std::string::npos) << o.errors[0];
}

// One row of 2^29 null elements in two level runs (233 bytes): a batch
// error decided before the row's values are read, not a quarter of a
// gigabyte of zeros first.
TEST(Hostile, RowOfMoreValuesThanABatchMayHoldFailsBeforeItsValues) {
  Raw reps = cat({rle_run(1, 0, 1), rle_run(k2to29 - 1, 1, 1)});
  Page p = v1_page(cat({v1_levels(reps), v1_levels(rle_run(k2to29, 2, 2))}), k2to29);
  Raw file = build_file(kIdAndList, {Group{{one_id("a"), chunk(kListPath, kFloat, {p})}, 1}});
  EXPECT_LT(file.size(), 300u);
  const double before = peak_rss_mb();
  Outcome o = drain_bounded(file);
  EXPECT_LT(peak_rss_mb() - before, 64.0);
  EXPECT_EQ(o.rows, 0);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("batch holds too many values"), std::string::npos) << o.errors[0];
}

// Page after page of such rows: each fails alone, and walking a row's
// level runs to the batch's limit costs its runs, not its levels.
TEST(Hostile, ManyPagesOfRowsPastTheBatchEachFailQuickly) {
  constexpr int kPages = 3000;
  Raw reps = cat({rle_run(1, 0, 1), rle_run(k2to29 - 1, 1, 1)});
  Page p = v1_page(cat({v1_levels(reps), v1_levels(rle_run(k2to29, 2, 2))}), k2to29);
  std::vector<std::string> ids(kPages, "a");
  Raw file = build_file(kIdAndList, {Group{{chunk({"id"}, kByteArray, {v1_page(strings(ids), kPages)}),
                                            chunk(kListPath, kFloat, std::vector<Page>(kPages, p))},
                                           kPages}});
  EXPECT_LT(file.size(), 200'000u);
  Outcome o = drain_bounded(file);
  EXPECT_EQ(o.rows, 0);
  ASSERT_EQ(o.errors.size(), static_cast<std::size_t>(kPages));
  EXPECT_NE(o.errors.back().find("batch holds too many values"), std::string::npos) << o.errors.back();
}

// Rows of 3 million null elements: two fit one batch's values, three do
// not, so the first batch ends after two rows (the `id` column, read
// before, is cut to them), and every row reads, in order.
TEST(Hostile, WideRowsEndTheirBatchEarlyAndAllRead) {
  constexpr std::int64_t kWidth = 3'000'000;
  Raw reps;
  for (int i = 0; i < 3; ++i) reps = cat({reps, rle_run(1, 0, 1), rle_run(kWidth - 1, 1, 1)});
  Page p = v1_page(cat({v1_levels(reps), v1_levels(rle_run(3 * kWidth, 2, 2))}), 3 * kWidth);
  Chunk ids = chunk({"id"}, kByteArray, {v1_page(strings({"a", "b", "c"}), 3)});
  TempFile f(build_file(kIdAndList, {Group{{ids, chunk(kListPath, kFloat, {p})}, 3}}));
  auto r = ParquetReader::open(f.path());
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  while (auto b = (*r)->next_batch()) {
    ASSERT_TRUE(b->has_value()) << chain(b->error());
    const RecordBatch& batch = **b;
    EXPECT_LE(batch.num_rows * kWidth, std::int64_t{1} << 23);
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      got.emplace_back(batch.columns[0].string_at(i));
      const Array& emb = batch.columns[1];
      EXPECT_EQ(emb.offsets[i + 1] - emb.offsets[i], kWidth);
    }
    EXPECT_EQ(batch.columns[1].child->length, batch.num_rows * kWidth);
    EXPECT_EQ(batch.columns[1].child->null_count, batch.num_rows * kWidth);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// A required text column in DELTA_LENGTH_BYTE_ARRAY whose length stream is
// 2^29 zeros in 512 blocks of a few bytes: the lengths are decoded only as
// far as the rows read, and the file reads.
TEST(Hostile, DeltaLengthsAreDecodedOnlyAsRead) {
  Raw lengths = delta_header(1 << 20, 1, k2to29, 0);
  for (int b = 0; b < 512; ++b) lengths = cat({lengths, delta_flat_block(0, 1)});
  Page ids = v1_page(lengths, k2to29, Encoding::DeltaLengthByteArray);
  // embedding: 100 rows of [i].
  std::vector<float> values;
  for (int i = 0; i < 100; ++i) values.push_back(static_cast<float>(i));
  Raw reps = rle_run(100, 0, 1), defs = rle_run(100, 3, 2);
  Page emb = v1_page(cat({v1_levels(reps), v1_levels(defs), floats(values)}), 100);
  Chunk id_chunk = chunk({"id"}, kByteArray, {ids});
  Raw file = build_file(kIdAndList, {Group{{id_chunk, chunk(kListPath, kFloat, {emb})}, 100}});
  EXPECT_LT(file.size(), 3000u);
  Outcome o = drain_bounded(file);
  EXPECT_TRUE(o.errors.empty()) << o.errors[0];
  EXPECT_EQ(o.rows, 100);
}

// The same stream, declaring more lengths than its page's values: a batch
// error before any is decoded.
TEST(Hostile, DeltaStreamLongerThanItsPageFailsTheBatch) {
  Raw lengths = cat({delta_header(1 << 20, 1, k2to29, 0), delta_flat_block(0, 1)});
  Page ids = v1_page(lengths, 5, Encoding::DeltaLengthByteArray);
  Raw reps = rle_run(5, 0, 1), defs = rle_run(5, 1, 2);
  Page emb = v1_page(cat({v1_levels(reps), v1_levels(defs)}), 5);
  Raw file = build_file(kIdAndList, {Group{{chunk({"id"}, kByteArray, {ids}), chunk(kListPath, kFloat, {emb})}, 5}});
  Outcome o = drain_bounded(file);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("delta stream holds more values than the page"), std::string::npos) << o.errors[0];
}

// A v2 page whose rows are all null: its value section is empty, and
// decompresses to no bytes at all.
TEST(Hostile, PageWithoutValuesReadsAsNulls) {
  Raw defs = rle_run(3, 0, 1);
  Page p;
  p.type = PageType::DataPageV2;
  p.num_values = 3;
  p.num_rows = 3;
  p.def_bytes = static_cast<std::int32_t>(defs.size());
  p.is_compressed = true;
  p.body = cat({defs, zstd({})});
  p.uncompressed_size = p.def_bytes;
  Outcome o = drain_bytes(build_file(kOptionalFloat, {Group{{chunk({"x"}, kFloat, {p}, Codec::Zstd)}, 3}}));
  EXPECT_TRUE(o.errors.empty()) << o.errors[0];
  EXPECT_EQ(o.rows, 3);
}

// --- Damaged pages ---------------------------------------------------------

// A v1 page of embedding levels (all values present) and `values` floats.
Page list_page(const std::vector<int>& reps, std::vector<float> values, std::int64_t first_row = 0) {
  Raw defs = rle_run(reps.size(), 3, 2);
  Page p = v1_page(cat({v1_levels(bit_packed(reps, 1)), v1_levels(defs), floats(values)}),
                   static_cast<std::int64_t>(reps.size()));
  p.first_row = first_row;
  return p;
}

Page id_page(std::vector<std::string> ids, std::int64_t first_row = 0) {
  Page p = v1_page(strings(ids), static_cast<std::int64_t>(ids.size()));
  p.first_row = first_row;
  return p;
}

const std::vector<std::string> kSixIds{"r0", "r1", "r2", "r3", "r4", "r5"};

// Without an offset index, a v1 list page's rows are known from its
// repetition levels: its values are short, its levels whole.
TEST(DamagedPages, ListPageRowsFromItsLevels) {
  Chunk ids = chunk({"id"}, kByteArray, {id_page(kSixIds)});
  Chunk emb = chunk(kListPath, kFloat,
                    {list_page({0, 1, 0, 1}, {0, 1, 10, 11}), list_page({0, 1, 0, 1}, {20}),
                     list_page({0, 1, 0, 1}, {40, 41, 50, 51})});
  RowsRead got = read_ids_and_embeddings(build_file(kIdAndList, {Group{{ids, emb}, 6}}));
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("page holds fewer values than its levels announce"), std::string::npos);
  EXPECT_EQ(got.ids, (std::vector<std::string>{"r0", "r1", "r4", "r5"}));
  EXPECT_EQ(got.embeddings, (std::vector<std::vector<float>>{{0, 1}, {10, 11}, {40, 41}, {50, 51}}));
}

// Rows that run across pages: the damaged page holds the end of row 2 and
// the start of row 4, so rows 2 to 4 are lost, and the next page's first
// levels (the end of row 4) are passed over.
TEST(DamagedPages, RowsAcrossPageEdgesAreLostWithThePage) {
  Chunk ids = chunk({"id"}, kByteArray, {id_page(kSixIds)});
  Chunk emb = chunk(kListPath, kFloat,
                    {list_page({0, 1, 0, 1, 0}, {0, 1, 10, 11, 20}), list_page({1, 0, 1, 0}, {21}),
                     list_page({1, 0, 1}, {41, 50, 51})});
  RowsRead got = read_ids_and_embeddings(build_file(kIdAndList, {Group{{ids, emb}, 6}}));
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.ids, (std::vector<std::string>{"r0", "r1", "r5"}));
  EXPECT_EQ(got.embeddings, (std::vector<std::vector<float>>{{0, 1}, {10, 11}, {50, 51}}));
}

// An offset index that contradicts the damaged page's header is not
// followed: the rest of the row group is lost rather than misread.
TEST(DamagedPages, OffsetIndexMustAgreeWithThePageHeader) {
  for (std::int64_t third_page_row : {4, 3}) {
    Chunk ids = chunk({"id"}, kByteArray,
                      {id_page({"r0", "r1"}, 0), v1_page(strings({"r2"}), 2), id_page({"r4", "r5"}, third_page_row)});
    ids.pages[1].first_row = 2;
    ids.offset_index = true;
    Chunk emb = chunk(kListPath, kFloat, {list_page({0, 0, 0, 0, 0, 0}, {0, 10, 20, 30, 40, 50})});
    RowsRead got = read_ids_and_embeddings(build_file(kIdAndList, {Group{{ids, emb}, 6}}));
    ASSERT_EQ(got.errors.size(), 1u);
    if (third_page_row == 4) {
      EXPECT_EQ(got.ids, (std::vector<std::string>{"r0", "r1", "r4", "r5"}));
      EXPECT_EQ(got.embeddings, (std::vector<std::vector<float>>{{0}, {10}, {40}, {50}}));
    } else {
      EXPECT_EQ(got.ids, (std::vector<std::string>{"r0", "r1"}));
    }
  }
}

// 100 000 damaged pages of one id each, without and with an offset index:
// each page's row count is borne out by the page headers after it, checked
// once for the whole chunk rather than again after every page, and the
// index is searched for each page rather than walked from its start, so
// the file reads (as nothing but failed batches) in linear time.
TEST(DamagedPages, ManyDamagedPagesAreCheckedInLinearTime) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow and quarantine take 100 000 pages' messages past
  // the memory bound; a fifth of them still shows the walk is linear.
  constexpr std::int64_t kPages = 20'000;
#else
  constexpr std::int64_t kPages = 100'000;
#endif
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with an offset index" : "without an offset index");
    std::vector<Page> pages(kPages, v1_page({}, 1));
    for (std::int64_t i = 0; i < kPages; ++i) pages[static_cast<std::size_t>(i)].first_row = i;
    Chunk ids = chunk({"id"}, kByteArray, std::move(pages));
    ids.offset_index = indexed;
    Chunk emb = chunk(kListPath, kFloat,
                      {v1_page(cat({v1_levels(rle_run(kPages, 0, 1)), v1_levels(rle_run(kPages, 1, 2))}), kPages)});
    Outcome o = drain_bounded(build_file(kIdAndList, {Group{{ids, emb}, kPages}}));
    EXPECT_EQ(o.rows, 0);
    EXPECT_EQ(o.errors.size(), static_cast<std::size_t>(kPages));
  }
}

// --- Random damage to the lazy paths --------------------------------------

// Small files that go through the on-demand decoders: long level runs, null
// slots, delta lengths and prefixes, dictionary indices, rows across pages,
// offset indexes.
std::vector<Raw> lazy_path_files() {
  std::vector<Raw> files;
  // One row of 2^16 null elements: two level runs.
  files.push_back(build_file(
      kIdAndList,
      {Group{{one_id("a"), chunk(kListPath, kFloat,
                                 {v1_page(cat({v1_levels(cat({rle_run(1, 0, 1), rle_run(65535, 1, 1)})),
                                               v1_levels(rle_run(65536, 2, 2))}),
                                          65536)})},
             1}}));
  // 3000 rows: delta-length ids (empty and not), lists of 1 or 2 values.
  {
    std::vector<std::string> ids;
    std::vector<std::int64_t> lengths;
    std::vector<int> reps;
    std::vector<float> values;
    for (int i = 0; i < 3000; ++i) {
      ids.push_back(i % 5 ? "r" + std::to_string(i) : "");
      lengths.push_back(static_cast<std::int64_t>(ids.back().size()));
      reps.push_back(0);
      values.push_back(static_cast<float>(i));
      if (i % 3 == 0) {
        reps.push_back(1);
        values.push_back(0.5f);
      }
    }
    Raw bytes;
    for (const auto& id : ids) bytes.insert(bytes.end(), id.begin(), id.end());
    Page p = v1_page(cat({delta_stream(lengths), bytes}), 3000, Encoding::DeltaLengthByteArray);
    Page e = v1_page(cat({v1_levels(bit_packed(reps, 1)), v1_levels(rle_run(reps.size(), 3, 2)), floats(values)}),
                     static_cast<std::int64_t>(reps.size()));
    files.push_back(build_file(kIdAndList, {Group{{chunk({"id"}, kByteArray, {p}), chunk(kListPath, kFloat, {e})}, 3000}}));
  }
  // Prefix-coded ids and a dictionary-coded copy of them, three pages of
  // lists with rows across page edges, an offset index on the ids.
  {
    Raw prefixed = cat({delta_stream({0, 1, 0, 1, 1, 0}), delta_stream({2, 1, 1, 1, 2, 2}), {'a', 'b', 'c', 'b', 'x', 'y', 'z', 'q', 'r'}});
    Page first = v1_page(prefixed, 6, Encoding::DeltaByteArray);
    Page dict;
    dict.type = PageType::DictionaryPage;
    dict.body = strings({"p", "q"});
    dict.num_values = 2;
    Page indexed = v1_page(cat({{1}, bit_packed({0, 1, 1, 0, 1, 0}, 1)}), 6, Encoding::RleDictionary);
    indexed.first_row = 6;
    Chunk ids = chunk({"id"}, kByteArray, {dict, first, indexed});
    ids.offset_index = true;
    Chunk emb = chunk(kListPath, kFloat,
                      {list_page({0, 1, 0, 1, 0}, {0, 1, 10, 11, 20}), list_page({1, 0, 1, 0, 0, 0}, {21, 30, 31, 40, 50, 60}),
                       list_page({1, 0, 0, 0, 0, 0}, {61, 70, 80, 90, 100, 110})});
    files.push_back(build_file(kIdAndList, {Group{{ids, emb}, 12}}));
  }
  return files;
}

// Undamaged, they read whole: here prefix-coded and dictionary-coded ids
// beside lists that run across page edges.
TEST(Stress, TheLazyPathFilesReadWhole) {
  std::vector<Raw> files = lazy_path_files();
  RowsRead mixed = read_ids_and_embeddings(files[2]);
  EXPECT_TRUE(mixed.errors.empty()) << mixed.errors[0];
  EXPECT_EQ(mixed.ids, (std::vector<std::string>{"ab", "ac", "b", "bx", "byz", "qr", "p", "q", "q", "p", "q", "p"}));
  EXPECT_EQ(mixed.embeddings, (std::vector<std::vector<float>>{
                                  {0, 1}, {10, 11}, {20, 21}, {30, 31}, {40}, {50}, {60, 61}, {70}, {80}, {90}, {100}, {110}}));
  EXPECT_EQ(drain_bytes(files[0]).rows, 1);
  EXPECT_EQ(drain_bytes(files[1]).rows, 3000);
}

// Bytes of the files changed at random: every read ends, within bounds, in
// rows and batch errors; no batch is larger than 1024 rows, no more rows
// come than the footer promises, and the reader moves on at every call.
TEST(Stress, RandomDamageToTheLazyDecoders) {
  std::vector<Raw> files = lazy_path_files();
  for (const char* name : {"pw_fsl_small_pages.parquet", "hyp_small_pages_no_index.parquet",
                           "hyp_list_dlba_uncompressed.parquet", "pw_list_bss_delta.parquet"}) {
    std::ifstream in(std::string("testdata/") + name, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const Raw& f : files) {
    ASSERT_GT(f.size(), 100u);
    Outcome o = drain_bytes(f);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
  }
  std::mt19937 rng(2024);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  // Every file is damaged at least once, however slow the machine; past that
  // the rounds go on for a second and a half.
  const int at_least = static_cast<int>(files.size());
  for (; rounds < 3000 &&
         (rounds < at_least || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500));
       ++rounds) {
    Raw bytes = files[static_cast<std::size_t>(rounds) % files.size()];
    std::uint32_t footer_len;
    std::memcpy(&footer_len, bytes.data() + bytes.size() - 8, 4);
    std::size_t data = bytes.size() - 8 - footer_len - 4;  // the pages (and offset indexes)
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) bytes[4 + rng() % data] = static_cast<std::uint8_t>(rng());
    TempFile f(bytes);
    auto r = ParquetReader::open(f.path());
    ASSERT_TRUE(r.has_value()) << r.error().message();  // the footer is intact
    std::int64_t rows = 0, calls = 0, limit = (*r)->num_rows() + 2 * static_cast<std::int64_t>((*r)->metadata().row_groups.size()) + 1;
    while (auto b = (*r)->next_batch()) {
      ASSERT_LE(++calls, limit) << "round " << rounds;
      if (!*b) continue;
      ASSERT_LE((*b)->num_rows, 1024);
      rows += (*b)->num_rows;
    }
    ASSERT_LE(rows, (*r)->num_rows()) << "round " << rounds;
  }
  EXPECT_GE(rounds, static_cast<int>(files.size()));  // every file damaged at least once
  EXPECT_LT(peak_rss_mb(), 300.0);
}

}  // namespace
}  // namespace platform::parquet
