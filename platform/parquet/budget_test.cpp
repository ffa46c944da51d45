// The reader's memory budgets, on files a small hostile file can stand for:
// decompressed pages and dictionaries held at once by the columns of one
// reader, and the text bytes of one batch. Files over a budget fail the
// page or batch concerned and the stream goes on; files within them read
// as they always did. Each test runs in bounded memory.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

// A zstd frame of `head` followed by `zeros` zero bytes, compressed a
// slice at a time so that the zeros are never held whole.
Raw zstd_then_zeros(const Raw& head, std::size_t zeros) {
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(cx, head.size() + zeros);
  ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, 1);
  Raw out;
  Raw buf(ZSTD_CStreamOutSize());
  const Raw slice(std::size_t{1} << 20, 0);
  auto feed = [&](const std::uint8_t* p, std::size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{p, n, 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      std::size_t left = ZSTD_compressStream2(cx, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
      if (ZSTD_isError(left) || (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)) break;
    }
  };
  feed(head.data(), head.size(), ZSTD_e_continue);
  for (std::size_t left = zeros; left > 0;) {
    std::size_t k = std::min(left, slice.size());
    feed(slice.data(), k, ZSTD_e_continue);
    left -= k;
  }
  feed(nullptr, 0, ZSTD_e_end);
  ZSTD_freeCCtx(cx);
  return out;
}

Raw zstd(const Raw& in) { return zstd_then_zeros(in, 0); }

// A zstd page of `rows` lists of `width` zero floats (empty lists for
// width 0), for a list of required values (levels: repetition 0..1,
// definition 0..1).
Page zero_lists_page(std::int64_t rows, std::int64_t width) {
  Raw reps, defs;
  if (width == 0) {
    reps = defs = rle_run(rows, 0, 1);
  } else {
    for (std::int64_t r = 0; r < rows; ++r) {
      for (const Raw& run : {rle_run(1, 0, 1), rle_run(width - 1, 1, 1)}) reps.insert(reps.end(), run.begin(), run.end());
    }
    defs = rle_run(rows * width, 1, 1);
  }
  Raw head = cat({v1_levels(reps), v1_levels(defs)});
  auto zeros = static_cast<std::size_t>(rows * width) * 4;
  Page p = v1_page(zstd_then_zeros(head, zeros), std::max<std::int64_t>(rows * width, rows));
  p.uncompressed_size = static_cast<std::int32_t>(head.size() + zeros);
  return p;
}

// Rows of `n` lists of required floats: the column name given.
std::vector<Elem> list_columns(const std::vector<std::string>& names) {
  std::vector<Elem> s{{"schema", -1, 0, static_cast<int>(names.size())}};
  for (const auto& n : names) s.push_back({n, kFloat, kRepeated});
  return s;
}

bool all_zero(const Bytes& data) {
  static const std::uint8_t kZeros[1 << 16] = {};
  for (std::size_t at = 0; at < data.size(); at += sizeof kZeros)
    if (std::memcmp(data.data() + at, kZeros, std::min(sizeof kZeros, data.size() - at)) != 0) return false;
  return true;
}

// A v1 level section of 1-bit levels.
Raw levels_of(const std::vector<int>& v) { return v1_levels(bit_packed(v, 1)); }

struct Drained {
  std::int64_t rows = 0;
  std::vector<std::string> errors;
  bool zeros = true;  // every float read is 0
};

Drained drain(const Raw& bytes) {
  Drained d;
  for_each_batch(bytes, d.errors, [&](const RecordBatch& b) {
    d.rows += b.num_rows;
    for (const Array& a : b.columns) d.zeros = d.zeros && all_zero(a.child ? a.child->data : a.data);
  });
  return d;
}

constexpr std::int64_t kWidth = 8192;  // 32 KiB of floats a row

// Pages of hundreds of MiB: AddressSanitizer keeps freed blocks resident in
// its quarantine, so resident memory says nothing there, and the pages take
// long to check; the fuzz regressions run such files under it.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_LARGE_PAGES_UNDER_ASAN() GTEST_SKIP() << "pages of hundreds of MiB under AddressSanitizer"
#else
#define SKIP_LARGE_PAGES_UNDER_ASAN() (void)0
#endif

// --- Pages held at once ----------------------------------------------------

// A valid file of one 208 MiB page (all zeros, as embeddings of one value
// compress) reads whole.
TEST(PageBudget, OneLargePageReads) {
  SKIP_LARGE_PAGES_UNDER_ASAN();
  constexpr std::int64_t kRows = 6656;  // 208 MiB
  Raw file = build_file(list_columns({"a"}), {Group{{chunk({"a"}, kFloat, {zero_lists_page(kRows, kWidth)}, Codec::Zstd)}, kRows}});
  EXPECT_LT(file.size(), 100'000u);
  Drained d = drain(file);
  EXPECT_TRUE(d.errors.empty()) << d.errors[0];
  EXPECT_EQ(d.rows, kRows);
  EXPECT_TRUE(d.zeros);
  EXPECT_LT(peak_rss_mb(), 300.0);
}

// Two columns of one 160 MiB page each: the two pages together would pass
// the budget, so the second column's page fails and its rows are lost.
TEST(PageBudget, PagesOfTwoColumnsHeldAtOnceFail) {
  SKIP_LARGE_PAGES_UNDER_ASAN();
  constexpr std::int64_t kRows = 5120;  // 160 MiB
  Raw file = build_file(list_columns({"a", "b"}),
                        {Group{{chunk({"a"}, kFloat, {zero_lists_page(kRows, kWidth)}, Codec::Zstd),
                                chunk({"b"}, kFloat, {zero_lists_page(kRows, kWidth)}, Codec::Zstd)},
                               kRows}});
  Drained d = drain(file);
  EXPECT_EQ(d.rows, 0);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("cannot read column `b`"), std::string::npos) << d.errors[0];
  EXPECT_NE(d.errors[0].find("pages held at once would exceed 268435456 bytes"), std::string::npos) << d.errors[0];
  EXPECT_LT(peak_rss_mb(), 300.0);
}

// One large page per column, one column after the other (rows of the one
// are empty lists where the other's are large): a column gives its large
// page back when its next page is small, so the pages never add up, and
// every row reads.
TEST(PageBudget, LargePagesOfColumnsInTurnRead) {
  SKIP_LARGE_PAGES_UNDER_ASAN();
  constexpr std::int64_t kRows = 5200, kNarrower = 8000;  // 159 MiB; 1024 rows leave room in a batch
  Raw file = build_file(
      list_columns({"a", "b"}),
      {Group{{chunk({"a"}, kFloat, {zero_lists_page(kRows, kNarrower), zero_lists_page(kRows, 0)}, Codec::Zstd),
              chunk({"b"}, kFloat, {zero_lists_page(kRows, 0), zero_lists_page(kRows, kNarrower)}, Codec::Zstd)},
             2 * kRows}});
  Drained d = drain(file);
  EXPECT_TRUE(d.errors.empty()) << d.errors[0];
  EXPECT_EQ(d.rows, 2 * kRows);
  EXPECT_TRUE(d.zeros);
  EXPECT_LT(peak_rss_mb(), 300.0);
}

// A dictionary of 25 million empty strings on a 100 MiB page: decoded, it
// would hold 200 MiB of offsets beside the page, past the budget; the
// column's chunk is given up before either is allocated.
TEST(PageBudget, DictionaryPastTheBudgetFails) {
  std::vector<Elem> schema{{"schema", -1, 0, 1}, {"id", kByteArray, kRequired, 0, kUtf8}};
  constexpr std::size_t kDictBytes = std::size_t{100} << 20;
  Page dict;
  dict.type = PageType::DictionaryPage;
  dict.num_values = static_cast<std::int32_t>(kDictBytes / 4);
  dict.body = zstd_then_zeros({}, kDictBytes);
  dict.uncompressed_size = static_cast<std::int32_t>(kDictBytes);
  Page ids = v1_page(zstd(cat({{1}, rle_run(10, 0, 1)})), 10, Encoding::RleDictionary);
  ids.uncompressed_size = static_cast<std::int32_t>(cat({{1}, rle_run(10, 0, 1)}).size());
  Raw file = build_file(schema, {Group{{chunk({"id"}, kByteArray, {dict, ids}, Codec::Zstd)}, 10}});
  EXPECT_LT(file.size(), 100'000u);
  const double before = peak_rss_mb();
  Drained d = drain(file);
  EXPECT_LT(peak_rss_mb() - before, 64.0);
  EXPECT_EQ(d.rows, 0);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("pages held at once would exceed"), std::string::npos) << d.errors[0];
}

// --- Text bytes of a batch -------------------------------------------------

// id: short text; embedding: a list of floats; note: text, dictionary
// coded.
const std::vector<Elem> kIdListNote{{"schema", -1, 0, 3},
                                    {"id", kByteArray, kRequired, 0, kUtf8},
                                    {"embedding", kFloat, kRepeated},
                                    {"note", kByteArray, kRequired, 0, kUtf8}};

Page dictionary_page(const std::vector<std::string>& entries) {
  Page dict;
  dict.type = PageType::DictionaryPage;
  dict.body = strings(entries);
  dict.num_values = static_cast<std::int32_t>(entries.size());
  return dict;
}

// `rows` rows of id "r<i>" and embedding [i] (first row `first`), whose
// note is dictionary entry `entry`, in one page per column.
std::vector<Chunk> id_list_note_pages(std::int64_t first, std::int64_t rows, int entry) {
  std::vector<std::string> ids;
  std::vector<float> values;
  for (std::int64_t i = first; i < first + rows; ++i) {
    ids.push_back("r" + std::to_string(i));
    values.push_back(static_cast<float>(i));
  }
  Page emb = v1_page(cat({v1_levels(rle_run(rows, 0, 1)), v1_levels(rle_run(rows, 1, 1)), floats(values)}), rows);
  Page note = v1_page(cat({{1}, rle_run(rows, entry, 1)}), rows, Encoding::RleDictionary);
  return {chunk({"id"}, kByteArray, {v1_page(strings(ids), rows)}), chunk({"embedding"}, kFloat, {emb}),
          chunk({"note"}, kByteArray, {note})};
}

struct Rows {
  std::vector<std::string> ids;
  std::vector<float> values;
  std::vector<std::int64_t> batch_rows;
  std::vector<std::string> errors;
  bool notes_match = true;
};

Rows read_rows(const Raw& bytes, const std::vector<std::string>& entries) {
  Rows out;
  for_each_batch(bytes, out.errors, [&](const RecordBatch& batch) {
    out.batch_rows.push_back(batch.num_rows);
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      out.ids.emplace_back(batch.columns[0].string_at(i));
      const Array& emb = batch.columns[1];
      EXPECT_EQ(emb.offsets[i + 1] - emb.offsets[i], 1);
      out.values.push_back(emb.child->float32_data()[emb.offsets[i]]);
      std::string_view note = batch.columns[2].string_at(i);
      out.notes_match = out.notes_match && (note == entries[0] || note == entries[1]);
    }
  });
  return out;
}

// A dictionary entry of almost 1 MiB in every row's note: 32 rows fill a
// batch's text bytes, so batches end after 32 rows (the id and embedding columns,
// read before, are cut to them and step back), and every row reads, in
// order.
TEST(TextBudget, LargeTextEndsBatchesEarlyAndAllRowsRead) {
  const std::vector<std::string> entries{std::string((1u << 20) - 64, 'n'), "s"};
  std::vector<Chunk> cols = id_list_note_pages(0, 100, 0);
  cols[2].pages.insert(cols[2].pages.begin(), dictionary_page(entries));
  Rows got = read_rows(build_file(kIdListNote, {Group{cols, 100}}), entries);
  EXPECT_TRUE(got.errors.empty()) << got.errors[0];
  ASSERT_EQ(got.ids.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got.ids[static_cast<std::size_t>(i)], "r" + std::to_string(i));
    EXPECT_EQ(got.values[static_cast<std::size_t>(i)], static_cast<float>(i));
  }
  EXPECT_TRUE(got.notes_match);
  EXPECT_EQ(got.batch_rows, (std::vector<std::int64_t>{32, 32, 32, 4}));
  EXPECT_LT(peak_rss_mb(), 300.0);
}

// A row whose note alone passes a batch's text bytes: its page's rows fail
// (before the entry is copied), and the rows of the pages around it read.
TEST(TextBudget, RowPastTheBudgetFailsItsPageAndTheStreamGoesOn) {
  const std::vector<std::string> entries{"s", std::string(33u << 20, 'n')};
  Group g{{}, 15};
  for (int p = 0; p < 3; ++p) {
    std::vector<Chunk> cols = id_list_note_pages(5 * p, 5, p == 1 ? 1 : 0);
    if (p == 0) {
      g.columns = cols;
      continue;
    }
    for (std::size_t c = 0; c < 3; ++c) g.columns[c].pages.push_back(cols[c].pages[0]);
  }
  g.columns[2].pages.insert(g.columns[2].pages.begin(), dictionary_page(entries));
  Raw file = build_file(kIdListNote, {g});
  g = Group{};
  const double before = peak_rss_mb();
  Rows got = read_rows(file, entries);
  EXPECT_LT(peak_rss_mb() - before, 160.0);  // the entry, its page and the sanitizers' share
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("batch holds too many bytes"), std::string::npos) << got.errors[0];
  EXPECT_EQ(got.ids, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r10", "r11", "r12", "r13", "r14"}));
  EXPECT_TRUE(got.notes_match);
}

// Lists of text: a batch ends before the row whose values would pass the
// budget, even when the values stop inside a row, and the next batch reads
// that row whole.
TEST(TextBudget, ListsOfLargeTextEndBatchesAtARowEdge) {
  const std::vector<Elem> schema{{"schema", -1, 0, 2},
                                 {"id", kByteArray, kRequired, 0, kUtf8},
                                 {"tags", kByteArray, kRepeated, 0, kUtf8}};
  const std::vector<std::string> entries{"s", std::string(1u << 20, 't')};
  constexpr int kRows = 60;
  std::vector<std::string> ids;
  std::vector<int> reps, defs, indices;
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < kRows; ++i) {
    ids.push_back("r" + std::to_string(i));
    want.emplace_back();
    if (i % 4 == 3) {  // an empty list
      reps.push_back(0);
      defs.push_back(0);
      continue;
    }
    for (int k = 0; k < 3; ++k) {  // "s", the large entry, "s"
      reps.push_back(k == 0 ? 0 : 1);
      defs.push_back(1);
      indices.push_back(k == 1 ? 1 : 0);
      want.back().push_back(entries[static_cast<std::size_t>(indices.back())]);
    }
  }
  Page tags = v1_page(cat({levels_of(reps), levels_of(defs), {1}, bit_packed(indices, 1)}),
                      static_cast<std::int64_t>(reps.size()), Encoding::RleDictionary);
  Raw file = build_file(schema, {Group{{chunk({"id"}, kByteArray, {v1_page(strings(ids), kRows)}),
                                        chunk({"tags"}, kByteArray, {dictionary_page(entries), tags})},
                                       kRows}});
  TempFile f(file);
  auto r = ParquetReader::open(f.path());
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got_ids;
  std::vector<std::vector<std::string>> got;
  std::size_t batches = 0;
  while (auto b = (*r)->next_batch()) {
    ASSERT_TRUE(b->has_value()) << chain(b->error());
    const RecordBatch& batch = **b;
    ++batches;
    const Array& t = batch.columns[1];
    EXPECT_LE(t.child->data.size(), std::size_t{1} << 25);
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      got_ids.emplace_back(batch.columns[0].string_at(i));
      got.emplace_back();
      for (auto k = t.offsets[i]; k < t.offsets[i + 1]; ++k) got.back().emplace_back(t.child->string_at(k));
    }
  }
  EXPECT_EQ(got_ids, ids);
  EXPECT_EQ(got, want);
  EXPECT_EQ(batches, 2u);  // 31 large values a batch (beside the short ones), 45 in all
}

// --- Dictionary entries shared by batches ---------------------------------

// A dictionary entry of 6 MiB that every row takes: the batches refer to
// the one decoded entry rather than copy it row after row, and still end
// where a batch's text would pass 32 MiB.
TEST(SharedEntries, AnEntryTakenByEveryRowIsDecodedOnce) {
  const std::vector<std::string> entries{std::string(6u << 20, 'n'), "s"};
  std::vector<Chunk> cols = id_list_note_pages(0, 90, 0);
  cols[2].pages.insert(cols[2].pages.begin(), dictionary_page(entries));
  std::vector<std::string> errors;
  std::vector<std::int64_t> batch_rows;
  const SharedByteArrays* shared = nullptr;
  std::size_t own_bytes = 0;
  bool notes_match = true;
  for_each_batch(build_file(kIdListNote, {Group{cols, 90}}), errors, [&](const RecordBatch& batch) {
    const Array& note = batch.columns[2];
    batch_rows.push_back(batch.num_rows);
    ASSERT_NE(note.shared, nullptr);
    if (!shared) shared = note.shared.get();
    EXPECT_EQ(note.shared.get(), shared);
    own_bytes = std::max(own_bytes, note.data.size());
    EXPECT_EQ(note.value_bytes(), static_cast<std::size_t>(batch.num_rows) * entries[0].size());
    for (std::int64_t i = 0; i < batch.num_rows; ++i) notes_match = notes_match && note.string_at(i) == entries[0];
  });
  EXPECT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(batch_rows, std::vector<std::int64_t>(18, 5));
  EXPECT_EQ(own_bytes, 0u);
  EXPECT_TRUE(notes_match);
}

// id: required text; note: optional text.
const std::vector<Elem> kIdOptionalNote{{"schema", -1, 0, 2},
                                        {"id", kByteArray, kRequired, 0, kUtf8},
                                        {"note", kByteArray, kOptional, 0, kUtf8}};

// A note page of the given values (null for none): dictionary coded when
// every value is an entry of `entries`, else plain.
Page note_page(const std::vector<std::optional<std::string>>& notes, const std::vector<std::string>& entries,
               bool dictionary) {
  std::vector<int> defs, indices;
  std::vector<std::string> plain;
  for (const auto& n : notes) {
    defs.push_back(n ? 1 : 0);
    if (!n) continue;
    plain.push_back(*n);
    indices.push_back(static_cast<int>(std::find(entries.begin(), entries.end(), *n) - entries.begin()));
  }
  auto rows = static_cast<std::int64_t>(notes.size());
  if (!dictionary) return v1_page(cat({levels_of(defs), strings(plain)}), rows);
  return v1_page(cat({levels_of(defs), {2}, bit_packed(indices, 2)}), rows, Encoding::RleDictionary);
}

// Pages that fall back from the dictionary to plain values and back, with
// nulls among them, in one batch or cut across batches: every row reads
// its own value, own and shared values side by side.
TEST(SharedEntries, DictionaryAndPlainPagesMixInOneBatch) {
  using Notes = std::vector<std::optional<std::string>>;
  const std::vector<std::string> entries{"alpha", "beta", "gamma"};
  const std::vector<Notes> pages{{"alpha", std::nullopt, "gamma", "alpha"},
                                 {"plain-1", "plain-2", std::nullopt},
                                 {"beta", "beta", std::nullopt, "gamma"}};
  std::vector<std::string> ids;
  Notes want;
  Chunk notes = chunk({"note"}, kByteArray, {dictionary_page(entries)});
  for (std::size_t p = 0; p < pages.size(); ++p) {
    notes.pages.push_back(note_page(pages[p], entries, p != 1));
    for (const auto& n : pages[p]) {
      ids.push_back("r" + std::to_string(ids.size()));
      want.push_back(n);
    }
  }
  const auto rows = static_cast<std::int64_t>(ids.size());
  TempFile f(build_file(kIdOptionalNote, {Group{{chunk({"id"}, kByteArray, {v1_page(strings(ids), rows)}), notes}, rows}}));
  for (std::size_t batch_size : {std::size_t{1024}, std::size_t{3}}) {
    SCOPED_TRACE(batch_size);
    auto r = ParquetReader::open(f.path(), ReaderOptions{batch_size});
    ASSERT_TRUE(r.has_value()) << chain(r.error());
    Notes got;
    while (auto b = (*r)->next_batch()) {
      ASSERT_TRUE(b->has_value()) << chain(b->error());
      const Array& note = (*b)->columns[1];
      for (std::int64_t i = 0; i < (*b)->num_rows; ++i) {
        if (note.is_valid(i)) {
          got.emplace_back(std::string(note.string_at(i)));
        } else {
          got.emplace_back(std::nullopt);
        }
      }
    }
    EXPECT_EQ(got, want);
  }
}

// A column that refers to dictionary entries is cut back with the batch
// when a column after it reaches the text budget (here through one large
// entry of its own dictionary that every row takes).
TEST(SharedEntries, EntriesAreCutWithTheBatch) {
  const std::vector<Elem> schema{{"schema", -1, 0, 2},
                                 {"note", kByteArray, kRequired, 0, kUtf8},
                                 {"big", kByteArray, kRequired, 0, kUtf8}};
  const std::vector<std::string> entries{"a", "b"};
  const std::string big(3u << 20, 'B');
  constexpr int kRows = 12;
  std::vector<int> indices;
  for (int i = 0; i < kRows; ++i) indices.push_back(i % 3 == 0 ? 1 : 0);
  Page notes = v1_page(cat({{1}, bit_packed(indices, 1)}), kRows, Encoding::RleDictionary);
  Page bigs = v1_page(cat({{1}, rle_run(kRows, 0, 1)}), kRows, Encoding::RleDictionary);
  Raw file = build_file(schema, {Group{{chunk({"note"}, kByteArray, {dictionary_page(entries), notes}),
                                        chunk({"big"}, kByteArray, {dictionary_page({big}), bigs})},
                                       kRows}});
  std::vector<std::string> errors;
  std::vector<std::int64_t> batch_rows;
  std::vector<std::string> got_notes;
  bool bigs_match = true;
  for_each_batch(file, errors, [&](const RecordBatch& batch) {
    batch_rows.push_back(batch.num_rows);
    EXPECT_EQ(batch.columns[0].entries.size(), static_cast<std::size_t>(batch.num_rows));
    EXPECT_EQ(batch.columns[0].value_bytes(), static_cast<std::size_t>(batch.num_rows));
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      got_notes.emplace_back(batch.columns[0].string_at(i));
      bigs_match = bigs_match && batch.columns[1].string_at(i) == big;
    }
  });
  EXPECT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(batch_rows, (std::vector<std::int64_t>{10, 2}));
  ASSERT_EQ(got_notes.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(got_notes[static_cast<std::size_t>(i)], entries[indices[static_cast<std::size_t>(i)]]);
  EXPECT_TRUE(bigs_match);
}

// A dictionary entry that is not UTF-8 fails the batches whose rows take
// it, and only those.
TEST(SharedEntries, AnEntryThatIsNotTextFailsOnlyTheRowsThatTakeIt) {
  const std::vector<std::string> entries{"ok", "\xff\xfe"};
  struct Case {
    const char* name;
    int entry;
    std::size_t errors;
  };
  for (const Case& c : {Case{"entry not taken", 0, 0}, Case{"entry taken", 1, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> cols = id_list_note_pages(0, 10, c.entry);
    cols[2].pages.insert(cols[2].pages.begin(), dictionary_page(entries));
    std::vector<std::string> errors;
    std::int64_t rows = 0;
    for_each_batch(build_file(kIdListNote, {Group{cols, 10}}), errors,
                   [&](const RecordBatch& batch) { rows += batch.num_rows; });
    ASSERT_EQ(errors.size(), c.errors);
    EXPECT_EQ(rows, c.errors ? 0 : 10);
    if (c.errors) {
      EXPECT_NE(errors[0].find("invalid UTF-8 in a string column"), std::string::npos) << errors[0];
    }
  }
}

}  // namespace
}  // namespace platform::parquet
