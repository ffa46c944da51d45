// Whole scans through the built program of small input files that a
// hostile writer would make: they must end with an error, WARN lines or a
// clean result, quickly and in bounded memory.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/parquet/test_writer.hpp"
#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace platform::parquet::forge;
using ::testing::HasSubstr;
using e2e::count_of;

const std::filesystem::path kExamples = e2e::source_dir() / "examples";

// The sizes of the batches the program logged, in order.
std::vector<std::size_t> batch_sizes(const std::string& out) {
  std::vector<std::size_t> batches;
  static const std::regex batch_line(R"(Processing batch of (\d+)\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), batch_line), end; it != end; ++it)
    batches.push_back(std::stoul((*it)[1]));
  return batches;
}

// `id` text and an optional list of optional floats. Row 0 holds `first`
// (the demo model's width); each of the `wide_rows` rows after it holds
// `wide` null elements: two level runs a row, a few bytes for any width.
Raw narrow_then_wide_rows(const std::vector<float>& first, std::int64_t wide_rows, std::int64_t wide) {
  const std::vector<Elem> schema{{"schema", -1, 0, 2},
                                 {"id", kByteArray, kRequired, 0, kUtf8},
                                 {"embedding", -1, kOptional, 1, kList},
                                 {"list", -1, kRepeated, 1},
                                 {"element", kFloat, kOptional}};
  const auto n = static_cast<std::int64_t>(first.size());
  std::vector<std::string> ids{"first"};
  Raw reps = cat({rle_run(1, 0, 1), rle_run(n - 1, 1, 1)});
  for (std::int64_t r = 0; r < wide_rows; ++r) {
    ids.push_back("wide-" + std::to_string(r));
    reps = cat({reps, rle_run(1, 0, 1), rle_run(wide - 1, 1, 1)});
  }
  const Raw defs = cat({rle_run(n, 3, 2), rle_run(wide_rows * wide, 2, 2)});
  Page values;
  values.body = cat({v1_levels(reps), v1_levels(defs), floats(first)});
  values.num_values = static_cast<std::int32_t>(n + wide_rows * wide);
  Page id_page;
  id_page.body = strings(ids);
  id_page.num_values = static_cast<std::int32_t>(ids.size());
  return build_file(schema, {Group{{chunk({"id"}, kByteArray, {id_page}),
                                    chunk({"embedding", "list", "element"}, kFloat, {values})},
                                   wide_rows + 1}});
}

// Rows of 65536 values after one of the model's 128, in a file of a few
// tens of kilobytes: 2000 of them are 512 MiB of values if gathered. Each
// wide row is skipped on its own with one WARN as it is read, so no batch
// ever holds one: the narrow record is screened in a batch of its own,
// every record is counted, no finding, exit status 0. The sanitizer build,
// slow at reading values one by one, reads 40 such rows.
TEST(HostileScanTest, WideRowsAfterANarrowOneAreSkippedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::int64_t kWideRows = 40;
#else
  constexpr std::int64_t kWideRows = 2000;
#endif
  constexpr std::int64_t kWide = 65536;
  std::vector<float> first(128);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = 0.01f * static_cast<float>(i % 7);
  const Raw file = narrow_then_wide_rows(first, kWideRows, kWide);
  ASSERT_LT(file.size(), 100'000u);

  const qmg_test::TempDir tmp("e2e-wide");
  const auto input = tmp / "wide.parquet";
  qmg_test::write_file(input, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", (kExamples / "demo-svm.json").string(), "-f",
                             (kExamples / "demo-forest.json.gz").string(), "parquet-file", "-p", input.string()},
                            {.cwd = tmp.path()});
  ASSERT_EQ(o.status, 0) << o.err;

  EXPECT_EQ(batch_sizes(o.out), std::vector<std::size_t>{1});
  EXPECT_EQ(count_of(o.err, "Skipping embedding \"wide-"), static_cast<std::size_t>(kWideRows)) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Skipping embedding \"wide-0\": it has 65536 values, but this scan screens "
                               "128-dim embeddings"));
  EXPECT_EQ(count_of(o.err, "Failed to process batch"), 0u);
  const std::string report = qmg_test::read_file(tmp / "quorvane_pii_audit_wide.json");
  EXPECT_THAT(report, HasSubstr("\"total_embeddings\":" + std::to_string(kWideRows + 1) + ","));
  EXPECT_THAT(report, ::testing::EndsWith("\"pii_details\":[]}"));
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine: its resident size says
  // nothing about the program's.
  EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
  // Processor time, which a busy machine does not stretch as it does the
  // wall clock.
  EXPECT_LT(o.cpu_seconds, 10.0);
#endif
}

// Rows of 65536 values throughout, with a screening model of that width:
// 2000 of them are 512 MiB of values if gathered in one batch. The scan
// gathers batches of at most 64 MiB of values and ids instead (255 such
// rows), screens each and goes on to the end: every record counted, no
// finding, exit status 0. The sanitizer build reads 40 such rows: one
// batch (the stream's own tests cut batches by size there).
TEST(HostileScanTest, WideRowsOfTheModelsWidthMakeBatchesOfBoundedSize) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::int64_t kWideRows = 40;
#else
  constexpr std::int64_t kWideRows = 2000;
#endif
  constexpr std::int64_t kWide = 65536;
  std::vector<float> first(kWide);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = 0.01f * static_cast<float>(i % 7);
  const Raw file = narrow_then_wide_rows(first, kWideRows, kWide);

  const qmg_test::TempDir tmp("e2e-wide-model");
  const auto input = tmp / "wide.parquet";
  qmg_test::write_file(input, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  // A linear model that flags nothing, and a forest of one leaf.
  std::string zeros;
  for (std::int64_t i = 0; i < kWide; ++i) zeros += i == 0 ? "0" : ",0";
  qmg_test::write_file(tmp / "svm.json", R"({"bias":-1.0,"support_vectors":[[)" + zeros +
                                             R"(]],"support_labels":[1.0],"alphas":[1.0],"c":1.0,)"
                                             R"("kernel_type":"Linear","gamma":0.0})");
  qmg_test::write_file(tmp / "forest.json",
                       R"({"trees":[{"root":{"prediction":[true]},"max_depth":1,"min_samples_split":2,)"
                       R"("max_features":null,"n_labels":16}],"n_estimators":1,"max_depth":1,)"
                       R"("min_samples_split":2,"bootstrap":false,"n_labels":16})");
  e2e::Outcome o = e2e::run({"scan", "-m", "wide", "-s", (tmp / "svm.json").string(), "-f",
                             (tmp / "forest.json").string(), "parquet-file", "-p", input.string()},
                            {.cwd = tmp.path()});
  ASSERT_EQ(o.status, 0) << o.err;

  // Each record weighs 4 * 65536 bytes and its id ("first", "wide-0" to
  // "wide-1999"): 255 fit 64 MiB.
  std::vector<std::size_t> expected;
  for (std::size_t left = kWideRows + 1; left > 0; left -= expected.back())
    expected.push_back(std::min<std::size_t>(left, 255));
  EXPECT_EQ(batch_sizes(o.out), expected);
  EXPECT_EQ(o.err, "");
  const std::string report = qmg_test::read_file(tmp / "quorvane_pii_audit_wide.json");
  EXPECT_THAT(report, HasSubstr("\"total_embeddings\":" + std::to_string(kWideRows + 1) + ","));
  EXPECT_THAT(report, ::testing::EndsWith("\"pii_details\":[]}"));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
  EXPECT_LT(o.cpu_seconds, 20.0);
#endif
}

// JSON Lines lines of the reader's limit, 64 MiB: a first line one byte
// longer (NUL bytes) is one WARN and is not kept; the second, the first
// demo record padded with spaces to exactly the limit, reads; the rest of
// the demo file follows, and the report is the demo's own.
TEST(HostileScanTest, JsonlLineOverTheLimitIsSkippedAndOneAtTheLimitReads) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  const std::string demo = qmg_test::read_file(kExamples / "embeddings.jsonl");
  const std::size_t first_end = demo.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string input(kLimit + 1, '\0');
  input += '\n';
  input += demo.substr(0, first_end);
  input.append(kLimit + kLimit + 2 - input.size(), ' ');
  ASSERT_EQ(input.size() - (kLimit + 2), kLimit);
  input += demo.substr(first_end);

  const qmg_test::TempDir tmp("e2e-longline");
  qmg_test::write_file(tmp / "long.jsonl", input);
  input = std::string();
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", (kExamples / "demo-svm.json").string(), "-f",
                             (kExamples / "demo-forest.json.gz").string(), "jsonl-file", "-p",
                             (tmp / "long.jsonl").string()},
                            {.cwd = tmp.path()});
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
  EXPECT_EQ(count_of(o.err, "Skipping line"), 1u) << o.err.substr(0, 2000);
  EXPECT_THAT(o.err, HasSubstr("Skipping line 1: longer than 67108864 bytes\n"));
  const std::string report = qmg_test::read_file(tmp / "quorvane_pii_audit_long.json");
  const std::string expected = qmg_test::read_file(kExamples / "expected-demo-report.json");
  const std::size_t from = expected.find(",\"pii_summary\":");
  ASSERT_NE(from, std::string::npos);
  ASSERT_GE(report.size(), expected.size() - from);
  EXPECT_EQ(report.substr(report.size() - (expected.size() - from)), expected.substr(from));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
#endif
}

}  // namespace
