#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auditor/src/output/output.hpp"
#include "platform/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/report_samples.hpp"

namespace quorvane_marrowgate::output {
namespace {

namespace fs = std::filesystem;
using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using platform::log::Level;
using platform::log::ScopedCapture;
using qmg_test::read_file;
using scan::LabelledEmbedding;
using scan::metrics::ScanMetrics;

// Runs each test in a fresh working directory with its own TMPDIR.
class JsonReportTest : public testing::Test {
 protected:
  bool staging_empty() const { return workspace_.staging_empty(); }

  static platform::BoxStream<LabelledEmbedding> from(std::vector<LabelledEmbedding> items) {
    auto shared = std::make_shared<std::vector<LabelledEmbedding>>(std::move(items));
    std::size_t i = 0;
    return platform::make_fn_stream<LabelledEmbedding>([shared, i]() mutable -> std::optional<LabelledEmbedding> {
      if (i == shared->size()) return std::nullopt;
      return std::move((*shared)[i++]);
    });
  }

  static scan::metrics::SharedMetrics metrics_with(ScanMetrics m) {
    return std::make_shared<scan::metrics::MetricsCell>(std::move(m));
  }

  qmg_test::TempWorkspace workspace_{"report-test"};
};

const ScanMetadata kMetadata{"2025-06-01 9:05:03.25 +00", "svm/model.bin", {"./embeddings.jsonl", std::nullopt}};
const std::string kHead =
    R"({"metadata":{"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{"jsonl":"./embeddings.jsonl"}},"pii_summary":)";

TEST_F(JsonReportTest, EmptyFindings) {
  ScopedCapture capture;
  ScanMetrics m;
  m.total_embeddings = 0;
  auto result = ScanReportExt::scan_report_json_sink(from({}), kMetadata, metrics_with(m), false, "embeddings");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file("quorvane_pii_audit_embeddings.json"),
            kHead +
                R"({"total_embeddings":0,"total_pii_embeddings":0,"address":0,"credit_card_number":0,"date_of_birth":0,"email":0,"name":0,"numeric_identifier":0,"password":0,"phone_number":0,"social_security_number":0,"unspecified":0,"cancelled":false},"pii_details":[]})");
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_embeddings.json."}));
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, FindingsInOrderWithCancelledFromTheArgument) {
  const ScanMetrics m = qmg_test::sample_metrics(7, 3, {{L::Name, 2}, {L::Email, 1}, {L::Unspecified, 1}});
  std::vector<LabelledEmbedding> findings = {
      {"rec-7", {L::Name, L::Email, L::Name}, std::vector<float>{1.0f}},
      {"a\"b\\c\td\x01/\xc3\xa9", {L::Unspecified}, std::nullopt},
      {"line\nbreak", {L::Name}, std::nullopt},
  };
  // An older report with the same stem is replaced.
  { std::ofstream("quorvane_pii_audit_x.y.json") << std::string(100000, 'z'); }
  auto result = ScanReportExt::scan_report_json_sink(from(findings), kMetadata, metrics_with(m), true, "x.y");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ScanMetrics expected = m;
  expected.cancelled = true;
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(read_file("quorvane_pii_audit_x.y.json"),
            kHead +
                R"({"total_embeddings":7,"total_pii_embeddings":3,"address":0,"credit_card_number":0,"date_of_birth":0,"email":1,"name":2,"numeric_identifier":0,"password":0,"phone_number":0,"social_security_number":0,"unspecified":1,"cancelled":true},"pii_details":[)"
                R"({"id":"rec-7","labels":["Name","Email"]},)"
                R"({"id":"a\"b\\c\td\u0001/)" "\xc3\xa9" R"(","labels":["Unspecified"]},)"
                R"({"id":"line\nbreak","labels":["Name"]}]})");
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, ManyFindingsCrossTheBuffers) {
  std::vector<LabelledEmbedding> findings;
  std::string details;
  for (int i = 0; i < 3000; ++i) {
    std::string id = "id-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
    if (i == 1500) id = std::string(20000, 'L');  // longer than a buffer
    if (!details.empty()) details += ",";
    details += R"({"id":")" + id + R"(","labels":["Password"]})";
    findings.push_back({id, {L::Password}, std::nullopt});
  }
  auto result = ScanReportExt::scan_report_json_sink(from(std::move(findings)), kMetadata, metrics_with({}), false, "big");
  ASSERT_TRUE(result.has_value());
  const std::string report = read_file("quorvane_pii_audit_big.json");
  const std::string tail = R"("pii_details":[)" + details + "]}";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
}

// Ids far longer than the staging buffer, full of characters that JSON
// escapes (six bytes for one), are staged and copied whole, escapes intact
// across every slice and buffer edge.
TEST_F(JsonReportTest, LongIdsWithEscapesStayWhole) {
  std::vector<LabelledEmbedding> findings;
  std::string details;
  for (std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{100'003}}) {
    std::string id;
    const std::string pieces("ab\\\x01\"\n\xc3\xa9", 8);  // a b \ U+0001 " LF é
    for (std::size_t i = 0; id.size() < n; ++i) id += pieces[i % pieces.size()];
    id.resize(n);
    LabelledEmbedding finding{id, {L::Password, L::Name, L::Password}, std::nullopt};
    if (!details.empty()) details += ",";
    scan::append_json(details, finding);
    findings.push_back(std::move(finding));
  }
  auto result = ScanReportExt::scan_report_json_sink(from(std::move(findings)), kMetadata, metrics_with({}), false, "long");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string report = read_file("quorvane_pii_audit_long.json");
  const std::string tail = R"("pii_details":[)" + details + "]}";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_TRUE(staging_empty());
}

// Staged one by one, the findings make the same report as the stream.
TEST_F(JsonReportTest, StagedFindingsMakeTheSameReport) {
  const ScanMetrics m = qmg_test::sample_metrics(5, 2, {{L::Email, 1}, {L::Name, 1}});
  const std::vector<LabelledEmbedding> findings = {{"a", {L::Email}, std::nullopt}, {"b\tc", {L::Name}, std::nullopt}};
  auto streamed = ScanReportExt::scan_report_json_sink(from(findings), kMetadata, metrics_with(m), false, "streamed");
  ASSERT_TRUE(streamed.has_value());
  auto staged = ScanReportExt::StagedFindings::create();
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(staging_empty());
  for (const LabelledEmbedding& f : findings) ASSERT_TRUE(staged->stage(f).has_value());
  ScopedCapture capture;
  auto written = staged->write_report(kMetadata, metrics_with(m), false, "staged");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, *streamed);
  EXPECT_EQ(read_file("quorvane_pii_audit_staged.json"), read_file("quorvane_pii_audit_streamed.json"));
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_staged.json."}));
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, ReportNotCreatableFailsAndRemovesTheStagingFile) {
  // A directory in the report's place cannot be opened for writing.
  fs::create_directory("quorvane_pii_audit_denied.json");
  auto result = ScanReportExt::scan_report_json_sink(from({{"a", {L::Name}, std::nullopt}}), kMetadata,
                                                     metrics_with({}), false, "denied");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io_kind(), platform::IoKind::IsADirectory);
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, StagingDirectoryMissingFails) {
  setenv("TMPDIR", (workspace_.root() / "missing").c_str(), 1);
  auto result = ScanReportExt::scan_report_json_sink(from({}), kMetadata, metrics_with({}), false, "nostage");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_FALSE(fs::exists("quorvane_pii_audit_nostage.json"));
}

TEST_F(JsonReportTest, ReportFileName) {
  EXPECT_EQ(ScanReportExt::report_file_name("store.backup"), "./quorvane_pii_audit_store.backup.json");
  EXPECT_EQ(ScanReportExt::report_file_name(".hidden"), "./quorvane_pii_audit_.hidden.json");
}

// The stem comes from the input's file name: the report is written under
// it as it is, and the console line shows its control characters escaped.
TEST_F(JsonReportTest, ControlCharactersOfTheStemAreEscapedOnTheConsole) {
  ScopedCapture capture;
  ScanMetrics m;
  m.total_embeddings = 0;
  const std::string stem = "t\x1b]0;title\x07\r";
  auto result = ScanReportExt::scan_report_json_sink(from({}), kMetadata, metrics_with(m), false, stem);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(std::filesystem::exists("quorvane_pii_audit_" + stem + ".json"));
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_t\\u{1b}]0;title\\u{7}\\r.json."}));
}

}  // namespace
}  // namespace quorvane_marrowgate::output

