/*
 * Tests stream_parquet_scan against prebuilt fixture files. A manifest lists each file with its
 * row count, embedding width and expected outcome, and a parameterised test checks every row
 * against formulas for ids and values. Further tests cover open errors and the escaped names in
 * the missing-columns message. Others damage single pages on purpose to show that one bad batch is
 * logged and the stream goes on, and some cover size_hint with skip and a page that holds a whole
 * row group. ScopedCapture collects log output so that warnings and their target can be asserted.
 */
#include "core/src/dataset/parquet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/parquet/reader.hpp"
#include <unistd.h>
#include "tests/support/files.hpp"

namespace quorvane_marrowgate_core::dataset {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::ScopedCapture;

const fs::path kData = fs::path(QMG_SOURCE_DIR) / "platform/parquet/testdata";

// The row formulas of tools/parquet-fixtures/generate.mjs.
std::string id_of(int i) {
  // Row 4 and every 50th row after it get an empty id, and rows with i % 7 == 3 get a non-ASCII
  // id, so empty and multibyte strings are both covered: row 3 is the Cyrillic form and row 5 is
  // "id-5".
  if (i % 50 == 4) return "";
  if (i % 7 == 3) return "ид-" + std::to_string(i) + "-é";
  return "id-" + std::to_string(i);
}
// Values step by 1/16 within -31..31.25, so each one is exact as a float; for i=1, j=2 the sum
// (37+22) % 997 is 59, and 59/16 - 31 gives -27.3125.
float value_of(int i, int j) { return static_cast<float>(((i * 37 + j * 11) % 997) / 16.0 - 31); }

struct Fixture {
  std::string file;
  int rows;
  int width;
  // Outcome tag: "missing", "drop", "warn-id", or a value check, with "nulls" and "nulls-fsl"
  // marking the files that carry null markers.
  std::string expect;
};

std::vector<Fixture> manifest() {
  std::ifstream in(kData / "manifest.tsv");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and "#" lines are skipped; every other line holds four tab-separated fields:
    // file, rows, width and expectation.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Fixture f;
    std::string rows, width;
    std::getline(fields, f.file, '\t');
    std::getline(fields, rows, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, f.expect, '\t');
    // std::stoi throws on a non-numeric field, so a malformed manifest line stops the suite from
    // being built.
    f.rows = std::stoi(rows);
    f.width = std::stoi(width);
    out.push_back(f);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<float>>> read_all(platform::BoxStream<std::pair<std::string, std::vector<float>>>& s) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  while (auto p = s->next()) out.push_back(std::move(*p));
  return out;
}

class EveryFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(EveryFixture, YieldsTheRowsItWasWrittenWith) {
  const Fixture& f = GetParam();
  ScopedCapture capture;
  auto stream = stream_parquet_scan((kData / f.file).string());
  if (f.expect == "missing") {
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message(),
              "Parquet file must contain `id` and `embedding` columns. Found columns: [\"key\", \"vector\"]");
    return;
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto rows = read_all(*stream);
  if (f.expect == "drop") {
    EXPECT_TRUE(rows.empty());
    // Rows dropped because of an unusable embedding type leave no log event at all.
    EXPECT_TRUE(capture.events().empty());
    return;
  }
  if (f.expect == "warn-id") {
    EXPECT_TRUE(rows.empty());
    auto warns = capture.messages(Level::Warn);
    // At least one warning is expected per batch of up to 1024 rows; 2500 rows give (2500 + 1023)
    // / 1024 = 3 batches.
    std::size_t batches = (static_cast<std::size_t>(f.rows) + 1023) / 1024;
    ASSERT_GE(warns.size(), batches);
    for (const auto& w : warns) EXPECT_EQ(w, "Column `id` is not a Utf8 StringArray, skipping batch");
    for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate_core::dataset");
    return;
  }
  EXPECT_TRUE(capture.events().empty());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(f.rows));
  bool nulls = f.expect.starts_with("nulls");
  bool fsl = f.expect == "nulls-fsl";
  for (int i = 0; i < f.rows; ++i) {
    const auto& [id, emb] = rows[static_cast<std::size_t>(i)];
    // In the null fixtures the id is null on every 13th row, the list on every 10th and the value
    // at index 1 on every 17th; these read as an empty text, an empty or zero-filled list, and
    // 0.0.
    bool null_id = nulls && i % 13 == 12;
    bool null_list = nulls && i % 10 == 9;
    ASSERT_EQ(id, null_id ? std::string() : id_of(i)) << f.file << " row " << i;
    std::vector<float> want;
    if (null_list) {
      // A null fixed-size list still spans width slots, which read as zeros, while a null
      // variable-length list spans none.
      if (fsl) want.assign(static_cast<std::size_t>(f.width), 0.0f);
    } else {
      for (int j = 0; j < f.width; ++j) want.push_back(nulls && j == 1 && i % 17 == 16 ? 0.0f : value_of(i, j));
    }
    ASSERT_EQ(emb, want) << f.file << " row " << i;
  }
  auto hint = (*stream)->size_hint();
  // After exhaustion the stream is done with nothing buffered, so the hint is exactly {0, 0}.
  EXPECT_EQ(hint.lower, 0u);
  EXPECT_EQ(hint.upper, std::optional<std::size_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixture, ::testing::ValuesIn(manifest()),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           // Each test is named after its file, cut at the first dot.
                           std::string n = info.param.file.substr(0, info.param.file.find('.'));
                           return n;
                         });

// Fails if the manifest cannot be read or lists too few fixtures, since the parameterised suite
// would otherwise check little.
TEST(ParquetScan, ManifestListsFixtures) { EXPECT_GE(manifest().size(), 20u); }

TEST(ParquetScan, MissingFileGivesTheSystemErrorAlone) {
  auto s = stream_parquet_scan((kData / "no_such.parquet").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
  // The system error comes back bare, with no wrapping cause.
  EXPECT_EQ(s.error().cause(), nullptr);
}

TEST(ParquetScan, MetadataErrorIsTheReadersError) {
  auto s = stream_parquet_scan((kData / "manifest.tsv").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("Parquet error: "));
}

TEST(ParquetScan, MissingColumnsListEscapesNames) {
  auto s = stream_parquet_scan((kData / "pw_odd_names.parquet").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "Parquet file must contain `id` and `embedding` columns. Found columns: [\"a\\\"b\", \"c\\\\d\", \"id\"]");
  EXPECT_EQ(s.error().cause(), nullptr);
}

TEST(ParquetScan, FailedBatchIsLoggedAndTheStreamGoesOn) {
  const fs::path src = kData / "pw_fsl_multi_rowgroup.parquet";
  std::ifstream in(src, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto reader = platform::parquet::ParquetReader::open(src.string());
  ASSERT_TRUE(reader.has_value());
  // Offset of the first data page of column 1 (embedding) in the second row group.
  auto at = static_cast<std::size_t>((*reader)->metadata().row_groups[1].columns[1].meta_data->data_page_offset);
  std::size_t header_len = 0;
  bool truncated = false;
  auto h = platform::parquet::decode_page_header(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                                 bytes.size() - at, header_len, truncated);
  ASSERT_TRUE(h.has_value());
  // XOR with 0x33 scrambles every byte of the compressed page body but leaves the page header
  // intact, so the reader fails inside that page.
  for (int i = 0; i < h->compressed_page_size; ++i) bytes[at + header_len + static_cast<std::size_t>(i)] ^= 0x33;
  const qmg_test::TempFile damaged_file(std::string_view(bytes.data(), bytes.size()), "damaged", ".parquet");
  const fs::path& damaged = damaged_file.path();

  ScopedCapture capture;
  auto stream = stream_parquet_scan(damaged.string());
  ASSERT_TRUE(stream.has_value());
  auto rows = read_all(*stream);
  // The damaged page held rows 1000..1767; the rest of its row group reads.
  ASSERT_EQ(rows.size(), 1832u);
  EXPECT_EQ(rows[999].first, id_of(999));
  EXPECT_EQ(rows[1000].first, id_of(1768));
  EXPECT_EQ(rows[1000].second, (std::vector<float>{value_of(1768, 0), value_of(1768, 1), value_of(1768, 2), value_of(1768, 3)}));
  // Output row 1232 is source row 2000: 1232 plus the 768 lost rows.
  EXPECT_EQ(rows[1232].first, id_of(2000));
  auto warns = capture.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to read parquet record batch: Parquet error: cannot read column `embedding`"))
      << warns[0];
  EXPECT_EQ(capture.events()[0].target, "quorvane_marrowgate_core::dataset");
}

// One damaged page of `id` (rows 432..539 of 3000, 108 to a page) loses
// its own rows: the batch that reaches it yields the rows before it, and
// every later row, in intact pages of the same row group, is read.
TEST(ParquetScan, DamagedIdPageLosesOnlyItsRows) {
  const fs::path src = kData / "pw_fsl_small_pages.parquet";
  std::ifstream in(src, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto reader = platform::parquet::ParquetReader::open(src.string());
  ASSERT_TRUE(reader.has_value());
  auto at = static_cast<std::size_t>((*reader)->metadata().row_groups[0].columns[0].meta_data->data_page_offset);
  std::size_t header_len = 0;
  // Walks the id pages of the first row group, each header followed by its compressed body, up to
  // page index 4, which holds rows 432..539 (4 × 108 = 432).
  for (int page = 0;; ++page) {
    bool truncated = false;
    auto h = platform::parquet::decode_page_header(bytes.data() + at, bytes.size() - at, header_len, truncated);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->data_page->num_values, 108);
    if (page == 4) {
      for (int i = 0; i < h->compressed_page_size; ++i) bytes[at + header_len + static_cast<std::size_t>(i)] ^= 0x33;
      break;
    }
    at += header_len + static_cast<std::size_t>(h->compressed_page_size);
  }
  const qmg_test::TempFile damaged_file(std::span<const std::uint8_t>(bytes), "damaged-id", ".parquet");
  const fs::path& damaged = damaged_file.path();

  ScopedCapture capture;
  auto stream = stream_parquet_scan(damaged.string());
  ASSERT_TRUE(stream.has_value());
  auto rows = read_all(*stream);
  ASSERT_EQ(rows.size(), 3000u - 108u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Output index k maps to source row k below 432, and to k + 108 past the lost page.
    int i = static_cast<int>(k < 432 ? k : k + 108);
    ASSERT_EQ(rows[k].first, id_of(i)) << k;
    ASSERT_EQ(rows[k].second, (std::vector<float>{value_of(i, 0), value_of(i, 1), value_of(i, 2), value_of(i, 3)})) << k;
  }
  auto warns = capture.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to read parquet record batch: Parquet error: cannot read column `id`"))
      << warns[0];
}

TEST(ParquetScan, SizeHintAndSkip) {
  auto stream = stream_parquet_scan((kData / "pw_fsl_multi_rowgroup.parquet").string());
  ASSERT_TRUE(stream.has_value());
  auto& s = *stream;
  // Before any read nothing is buffered and the reader has not ended, so the hint is {0, none}.
  EXPECT_EQ(s->size_hint(), (platform::SizeHint{0, std::nullopt}));
  auto first = s->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, id_of(0));
  // The first batch held 1000 rows; one has been taken, so 999 remain buffered.
  EXPECT_EQ(s->size_hint(), (platform::SizeHint{999, std::nullopt}));
  EXPECT_EQ(s->skip(1500), 1500u);
  auto next = s->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, id_of(1501));
  // Rows 0..1501 are consumed, so 2600 - 1502 = 1098 remain and skip stops there.
  EXPECT_EQ(s->skip(5000), 1098u);
  EXPECT_FALSE(s->next().has_value());
  EXPECT_EQ(s->size_hint(), (platform::SizeHint{0, std::size_t{0}}));
}

TEST(ParquetScan, SkipLogsLikeNext) {
  ScopedCapture capture;
  auto stream = stream_parquet_scan((kData / "pw_large_utf8.parquet").string());
  ASSERT_TRUE(stream.has_value());
  // skip goes through the same batch reads as next, so two batches whose id column is not plain
  // Utf8 give two warnings and nothing is skipped.
  EXPECT_EQ((*stream)->skip(10), 0u);
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{"Column `id` is not a Utf8 StringArray, skipping batch",
                                      "Column `id` is not a Utf8 StringArray, skipping batch"}));
}

}  // namespace
}  // namespace quorvane_marrowgate_core::dataset

namespace quorvane_marrowgate_core::dataset {
namespace {

// DuckDB writes a row group's list column as one data page: here 22 000
// rows of 768 floats, 16.9 million entries in one page (a real export of
// 122 880-row groups holds 94 million). Every row reads.
TEST(ParquetStream, WholeRowGroupInOnePage) {
  platform::log::ScopedCapture capture;
  auto stream = stream_parquet_scan((kData / "duckdb_big_page.parquet").string());
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t n = 0;
  while (auto pair = (*stream)->next()) {
    ASSERT_EQ(pair->first, "r" + std::to_string(n));
    ASSERT_EQ(pair->second.size(), 768u);
    // Every value in row n equals n % 7; only the first and last of its 768 values are checked.
    ASSERT_EQ(pair->second.front(), static_cast<float>(n % 7));
    ASSERT_EQ(pair->second.back(), static_cast<float>(n % 7));
    ++n;
  }
  EXPECT_EQ(n, 22000u);
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace quorvane_marrowgate_core::dataset
