// Whole scans through the built program whose findings are many or large:
// memory stays bounded by a batch whatever the findings, and a run that
// exhausts the memory it may have ends with an error, not an abort.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/parquet/test_writer.hpp"
#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace platform::parquet::forge;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using e2e::count_of;
using ::testing::StartsWith;

std::string labels_json(std::initializer_list<int> on) {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) out += ',';
    bool set = false;
    for (int o : on) set = set || o == i;
    out += set ? "true" : "false";
  }
  return out + "]";
}

// A screening model one value wide that flags a value of at least 0.5, and
// a labelling model that gives such a value Email and PhoneNumber.
void write_models(const qmg_test::TempDir& dir) {
  qmg_test::write_file(dir / "svm.json",
                       R"({"bias":-0.5,"support_vectors":[[1.0]],"support_labels":[1.0],"alphas":[1.0],"c":1.0,)"
                       R"("kernel_type":"Linear","gamma":0.0})");
  qmg_test::write_file(dir / "forest.json",
                       R"({"trees":[{"root":{"feature_idx":0,"threshold":0.5,"left":{"prediction":)" +
                           labels_json({6}) + R"(},"right":{"prediction":)" + labels_json({5, 12}) +
                           R"(}},"max_depth":1,"min_samples_split":2,"max_features":null,"n_labels":16}],)"
                           R"("n_estimators":1,"max_depth":1,"min_samples_split":2,"bootstrap":false,"n_labels":16})");
}

// `rows` rows of the embedding [1.0] whose `id` is the one entry of the
// column's dictionary, `id`: a file little larger than the id.
Raw one_id_for_every_row(const std::string& id, std::int64_t rows) {
  Page dict;
  dict.type = platform::parquet::PageType::DictionaryPage;
  dict.body = strings({id});
  dict.num_values = 1;
  const Page ids = v1_page(cat({{1}, rle_run(static_cast<std::uint64_t>(rows), 0, 1)}), rows, platform::parquet::Encoding::RleDictionary);
  const Page values = v1_page(cat({v1_levels(rle_run(static_cast<std::uint64_t>(rows), 0, 1)),
                                   v1_levels(rle_run(static_cast<std::uint64_t>(rows), 3, 2)),
                                   floats(std::vector<float>(static_cast<std::size_t>(rows), 1.0f))}),
                              rows);
  return build_file(kIdAndList, {Group{{chunk({"id"}, kByteArray, {dict, ids}), chunk(kListPath, kFloat, {values})}, rows}});
}

// A thousand findings whose id is the same 1 MiB text: a gigabyte of ids if
// they were held together. Each goes to the report's staging file as it is
// found, the console shows the chunk's header and four of them, each id cut
// to its first 256 bytes and "...", and the report holds all of them whole.
TEST(FindingsMemoryTest, AThousandOneMebibyteIdsStayWithinABatch) {
#if defined(__SANITIZE_ADDRESS__)
  // A hundred under the sanitizer, which takes a minute and a half for a
  // thousand; still a chunk that is sampled.
  constexpr std::int64_t kRows = 100;
#else
  constexpr std::int64_t kRows = 1000;
#endif
  const std::string id(std::size_t{1} << 20, 'x');
  const qmg_test::TempDir tmp("e2e-big-ids");
  write_models(tmp);
  const Raw file = one_id_for_every_row(id, kRows);
  qmg_test::write_file(tmp / "ids.parquet", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));

  e2e::Outcome o = e2e::run({"scan", "-m", "x", "-s", (tmp / "svm.json").string(), "-f", (tmp / "forest.json").string(),
                             "parquet-file", "-p", (tmp / "ids.parquet").string()},
                            {.cwd = tmp.path(), .env = {{"TMPDIR", tmp.path().string()}}, .timeout = std::chrono::seconds(300)});
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
  EXPECT_EQ(count_of(o.out, "Detected "), 5u);
  EXPECT_THAT(o.out, HasSubstr("Detected " + std::to_string(kRows) + " PII embeddings, sampling a few:"));
  EXPECT_EQ(count_of(o.out, "Detected " + id.substr(0, 256) + "... as containing "), 4u);
  EXPECT_LT(o.out.size(), 64u << 10);

  // The report, read a finding at a time: the summary, then the thousand
  // findings in full, separated by commas.
  std::ifstream report(tmp / "quorvane_pii_audit_ids.json", std::ios::binary);
  std::string head(4096, '\0');
  report.read(head.data(), static_cast<std::streamsize>(head.size()));
  const std::string rows = std::to_string(kRows);
  EXPECT_THAT(head, HasSubstr(R"("total_embeddings":)" + rows + R"(,"total_pii_embeddings":)" + rows + ","));
  const std::string details = R"(,"pii_details":[)";
  const std::size_t at = head.find(details);
  ASSERT_NE(at, std::string::npos);
  const std::string finding = R"({"id":")" + id + R"(","labels":["Email","PhoneNumber"]})";
  report.seekg(static_cast<std::streamoff>(at + details.size()));
  std::string got(finding.size() + 1, '\0');
  for (std::int64_t i = 0; i < kRows; ++i) {
    report.read(got.data(), static_cast<std::streamsize>(got.size()));
    ASSERT_EQ(report.gcount(), static_cast<std::streamsize>(got.size())) << i;
    ASSERT_EQ(got, finding + (i + 1 < kRows ? "," : "]")) << i;
  }
  EXPECT_EQ(report.get(), '}');
  EXPECT_EQ(report.get(), std::char_traits<char>::eof());
  // The staging file is gone.
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) left += entry.path().filename().string().starts_with("quorvane_");
  EXPECT_EQ(left, 1u);
#if !defined(__SANITIZE_ADDRESS__)
  // A batch holds at most 64 MiB of ids; the findings add nothing to it.
  EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves more address space than any limit below allows.

// A screening weight file of one support vector of 80 million values
// (160 MB of text, 320 MB as floats) under a 500 MiB address-space limit:
// the model cannot be held in memory. The run ends with the top-level
// report and status 1, not with an abort, before any report is written.
TEST(FindingsMemoryTest, AnAllocationThatFailsEndsTheRunWithStatusOne) {
  const qmg_test::TempDir tmp("e2e-no-memory");
  write_models(tmp);
  {
    std::string values(std::size_t{2} * 80'000'000 - 1, ',');
    for (std::size_t i = 0; i < values.size(); i += 2) values[i] = '0';
    std::ofstream out(tmp / "svm.json", std::ios::binary);
    out << R"({"bias":0.0,"support_vectors":[[)" << values
        << R"(]],"support_labels":[1.0],"alphas":[1.0],"c":1.0,"kernel_type":"Linear","gamma":0.0})";
  }
  qmg_test::write_file(tmp / "huge.jsonl", R"({"id":"a","embedding":[1.0]})" "\n");
  const std::string command = "ulimit -v 512000 && exec '" + std::string(QMG_PROGRAM) + "' scan -m x -s '" +
                              (tmp / "svm.json").string() + "' -f '" + (tmp / "forest.json").string() +
                              "' jsonl-file -p '" + (tmp / "huge.jsonl").string() + "'";
  // One thread: the pool's start-up buffers then fit the limit.
  e2e::Outcome o = qmg_test::run_shell(command, {.cwd = tmp.path(), .env = {{"OMP_NUM_THREADS", "1"}}});
  EXPECT_EQ(o.status, 1) << o.err.substr(0, 2000);
  EXPECT_THAT(o.err, EndsWith("Error: memory allocation failed\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "quorvane_pii_audit_huge.json"));
}
#endif

}  // namespace
