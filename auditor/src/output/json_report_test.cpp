#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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

const ScanMetadata kMetadata{"2025-06-01 9:05:03.25 +00", "svm/model.bin", {"./embeddings.jsonl", std::nullopt}};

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

  // The report of `findings` as a scan writes it, with a staging file made
  // first; fails as making the staging file or writing the report fails.
  static platform::Result<ScanMetrics> sink(std::vector<LabelledEmbedding> findings, ScanMetrics m, bool cancelled,
                                            const std::string& stem) {
    auto staging = ScanReportExt::StagedFindings::create();
    if (!staging) return platform::fail(staging.error());
    return ScanReportExt::scan_report_json_sink(*std::move(staging), from(std::move(findings)), kMetadata,
                                                metrics_with(std::move(m)), [cancelled] { return cancelled; }, stem);
  }

  qmg_test::TempWorkspace workspace_{"report-test"};
};

const std::string kHead =
    R"({"metadata":{"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{"jsonl":"./embeddings.jsonl"}},"pii_summary":)";

TEST_F(JsonReportTest, EmptyFindings) {
  ScopedCapture capture;
  ScanMetrics m;
  m.total_embeddings = 0;
  auto result = sink({}, m, false, "embeddings");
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
  auto result = sink(findings, m, true, "x.y");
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
  auto result = sink(std::move(findings), {}, false, "big");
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
  auto result = sink(std::move(findings), {}, false, "long");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string report = read_file("quorvane_pii_audit_long.json");
  const std::string tail = R"("pii_details":[)" + details + "]}";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_TRUE(staging_empty());
}

// The findings are staged as the stream yields them; the latch is asked
// once, after the stream has ended and gone, with the metrics then out of
// every other hand; the staging file never has a name in TMPDIR.
TEST_F(JsonReportTest, StagesAsTheStreamGoesAndAsksForCancelledAtItsEnd) {
  auto staging = ScanReportExt::StagedFindings::create();
  ASSERT_TRUE(staging.has_value());
  EXPECT_TRUE(staging_empty());
  scan::metrics::SharedMetrics metrics = metrics_with(qmg_test::sample_metrics(2, 2, {{L::Email, 1}, {L::Name, 1}}));
  const std::vector<LabelledEmbedding> findings = {{"a", {L::Email}, std::nullopt}, {"b\tc", {L::Name}, std::nullopt}};
  bool ended = false;
  bool stream_gone = false;
  int asked = 0;
  struct Watch {
    bool* gone;
    ~Watch() { *gone = true; }
  };
  auto stream = platform::make_fn_stream<LabelledEmbedding>(
      [&, i = std::size_t{0}, watch = std::make_shared<Watch>(Watch{&stream_gone}),
       held = metrics]() mutable -> std::optional<LabelledEmbedding> {
        EXPECT_TRUE(staging_empty());
        if (i == findings.size()) {
          ended = true;
          return std::nullopt;
        }
        return findings[i++];
      });
  ScopedCapture capture;
  auto result = ScanReportExt::scan_report_json_sink(*std::move(staging), std::move(stream), kMetadata,
                                                     std::move(metrics),
                                                     [&] {
                                                       EXPECT_TRUE(ended);
                                                       EXPECT_TRUE(stream_gone);
                                                       ++asked;
                                                       return true;
                                                     },
                                                     "staged");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(result->cancelled);
  const std::string report = read_file("quorvane_pii_audit_staged.json");
  EXPECT_TRUE(report.ends_with(
      R"("cancelled":true},"pii_details":[{"id":"a","labels":["Email"]},{"id":"b\tc","labels":["Name"]}]})"))
      << report;
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_staged.json."}));
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, ReportNotCreatableFailsAndRemovesTheStagingFile) {
  // A directory in the report's place cannot be opened for writing.
  fs::create_directory("quorvane_pii_audit_denied.json");
  auto result = sink({{"a", {L::Name}, std::nullopt}}, {}, false, "denied");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io_kind(), platform::IoKind::IsADirectory);
  EXPECT_TRUE(staging_empty());
}

TEST_F(JsonReportTest, StagingDirectoryMissingFails) {
  setenv("TMPDIR", (workspace_.root() / "missing").c_str(), 1);
  auto result = sink({}, {}, false, "nostage");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(result.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_FALSE(fs::exists("quorvane_pii_audit_nostage.json"));
}

// The report is a new file renamed over the old one: a reader that has the
// old report open reads it whole, and the new one has the old one's
// permission bits.
TEST_F(JsonReportTest, ReplacesTheOldReportWithoutWritingIntoIt) {
  const std::string old_report = std::string(50000, 'o');
  qmg_test::write_file("quorvane_pii_audit_r.json", old_report);
  ASSERT_EQ(::chmod("quorvane_pii_audit_r.json", 0640), 0);
  std::ifstream reader("quorvane_pii_audit_r.json", std::ios::binary);
  ASSERT_TRUE(sink({{"a", {L::Name}, std::nullopt}}, {}, false, "r").has_value());
  std::stringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), old_report);
  EXPECT_TRUE(read_file("quorvane_pii_audit_r.json").ends_with(R"("pii_details":[{"id":"a","labels":["Name"]}]})"));
  struct stat st {};
  ASSERT_EQ(::stat("quorvane_pii_audit_r.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

// A new report gets 0666 before the umask, as a created file does.
TEST_F(JsonReportTest, NewReportTakesTheUmask) {
  const mode_t old_mask = ::umask(027);
  auto result = sink({}, {}, false, "masked");
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value());
  struct stat st {};
  ASSERT_EQ(::stat("quorvane_pii_audit_masked.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A write that fails (here: past the file-size limit, as on a full disk)
// fails the report with the system's error and leaves the old report as it
// was, with nothing beside it.
TEST_F(JsonReportTest, FailedWriteKeepsTheOldReport) {
  qmg_test::write_file("quorvane_pii_audit_full.json", "old report");
  std::vector<LabelledEmbedding> findings;
  std::string details;
  for (int i = 0; i < 2000; ++i) {
    findings.push_back({"finding-" + std::to_string(i), {L::Name}, std::nullopt});
    if (!details.empty()) details += ",";
    scan::append_json(details, findings.back());
  }
  auto staging = ScanReportExt::StagedFindings::create();
  ASSERT_TRUE(staging.has_value());
  // The limit lets the staging file (the details) be written in full, but
  // not the report, which holds its head besides.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  platform::Result<ScanMetrics> result;
  {
    std::size_t i = 0;
    auto stream = platform::make_fn_stream<LabelledEmbedding>([&]() -> std::optional<LabelledEmbedding> {
      if (i == findings.size()) {
        struct rlimit limit = old_limit;
        limit.rlim_cur = details.size() + 100;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        return std::nullopt;
      }
      return findings[i++];
    });
    result = ScanReportExt::scan_report_json_sink(*std::move(staging), std::move(stream), kMetadata, metrics_with({}),
                                                  [] { return false; }, "full");
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read_file("quorvane_pii_audit_full.json"), "old report");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
  EXPECT_TRUE(staging_empty());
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
  auto result = sink({}, m, false, stem);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(std::filesystem::exists("quorvane_pii_audit_" + stem + ".json"));
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_t\\u{1b}]0;title\\u{7}\\r.json."}));
}

}  // namespace
}  // namespace quorvane_marrowgate::output

