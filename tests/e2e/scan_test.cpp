// Whole scans through the built program: the demo data against the report
// computed independently by examples/make_demo.py, and Ctrl+C.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using qmg_test::read_file;

using ::testing::HasSubstr;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

const std::filesystem::path kExamples = e2e::source_dir() / "examples";
const std::string kSvm = (kExamples / "demo-svm.json").string();
const std::string kForest = (kExamples / "demo-forest.json.gz").string();

// The timestamp the program wrote, checked for its form.
std::string timestamp_of(const std::string& report) {
  std::smatch m;
  static const std::regex re(R"re(^\{"metadata":\{"timestamp":"(\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\.\d{1,9} \+00)")re");
  if (!std::regex_search(report, m, re)) return {};
  return m[1];
}

struct DemoCase {
  const char* name;
  const char* subcommand;
  const char* input;
  const char* key;
  friend void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.name; }
};

class DemoScanTest : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoScanTest, ReportMatchesTheIndependentEvaluation) {
  const DemoCase& c = GetParam();
  const qmg_test::TempDir tmp("e2e-demo");
  const auto& dir = tmp.path();
  const std::string input = (kExamples / c.input).string();
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", kSvm, "-f", kForest, c.subcommand, "-p", input},
                            {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string report = read_file(dir / "quorvane_pii_audit_embeddings.json");
  std::string expected = read_file(kExamples / "expected-demo-report.json");
  const std::string ts = timestamp_of(report);
  ASSERT_FALSE(ts.empty()) << report.substr(0, 200);
  replace_all(expected, "@TIMESTAMP@", ts);
  replace_all(expected, "@MODEL@", kSvm);
  replace_all(expected, "@INPUT@", input);
  replace_all(expected, "\"jsonl\":", std::string("\"") + c.key + "\":");
  EXPECT_EQ(report, expected);
  EXPECT_THAT(o.out, HasSubstr("Scan report written to ./quorvane_pii_audit_embeddings.json."));
  EXPECT_THAT(o.out, HasSubstr("│ total_embeddings       │ 400   │"));
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DemoScanTest,
                         ::testing::Values(DemoCase{"jsonl", "jsonl-file", "embeddings.jsonl", "jsonl"},
                                           DemoCase{"parquet", "parquet-file", "embeddings.parquet", "parquet"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The demo with one record changed so that screening cannot take it: that
// record is skipped with a WARN naming it and still counted among the 400;
// the other 399 are screened as ever. doc-0200 is no finding, so the
// report is the demo's own; doc-0004 is one (Address), so it is missing.
struct OddRecordCase {
  const char* name;
  std::size_t line;  // from 0
  bool widen;        // else its first value becomes 1e39
  const char* warn;
  const char* finding;  // what the report loses, if anything
  friend void PrintTo(const OddRecordCase& c, std::ostream* os) { *os << c.name; }
};

class OddRecordScanTest : public ::testing::TestWithParam<OddRecordCase> {};

TEST_P(OddRecordScanTest, CostsOnlyItself) {
  const OddRecordCase& c = GetParam();
  const qmg_test::TempDir tmp("e2e-odd");
  const auto& dir = tmp.path();
  std::string text;
  {
    std::ifstream in(kExamples / "embeddings.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n == c.line) {
        const std::size_t open = line.find('[');
        const std::size_t close = line.rfind(']');
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
        const std::string values = line.substr(open + 1, close - open - 1);
        if (c.widen) {
          line = line.substr(0, close) + ", " + values + line.substr(close);  // 256 values
        } else {
          line = line.substr(0, open + 1) + "1e39" + line.substr(line.find(',', open));
        }
      }
      text += line + "\n";
    }
  }
  const auto input = dir / "embeddings.jsonl";
  qmg_test::write_file(input, text);
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p", input.string()},
                            {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string report = read_file(dir / "quorvane_pii_audit_embeddings.json");
  std::string expected = read_file(kExamples / "expected-demo-report.json");
  replace_all(expected, "@TIMESTAMP@", timestamp_of(report));
  replace_all(expected, "@MODEL@", kSvm);
  replace_all(expected, "@INPUT@", input.string());
  if (*c.finding != '\0') {
    ASSERT_THAT(expected, HasSubstr(std::string(c.finding) + ","));
    replace_all(expected, std::string(c.finding) + ",", "");
    replace_all(expected, R"("total_pii_embeddings":50,"address":10,)", R"("total_pii_embeddings":49,"address":9,)");
  }
  EXPECT_EQ(report, expected);
  EXPECT_THAT(o.err, HasSubstr(c.warn));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Failed to process batch")));
  EXPECT_THAT(o.out, HasSubstr("│ total_embeddings       │ 400   │"));
}

INSTANTIATE_TEST_SUITE_P(
    Demo, OddRecordScanTest,
    ::testing::Values(
        OddRecordCase{"doc0200_widened", 200, true,
                      "Skipping embedding \"doc-0200\": it has 256 values, but this scan screens 128-dim "
                      "embeddings",
                      ""},
        OddRecordCase{"doc0004_widened", 4, true,
                      "Skipping embedding \"doc-0004\": it has 256 values, but this scan screens 128-dim "
                      "embeddings",
                      R"({"id":"doc-0004","labels":["Address"]})"},
        OddRecordCase{"doc0004_beyond_f32", 4, false,
                      "Skipping embedding \"doc-0004\": its value at index 0 is inf, not a finite 32-bit float",
                      R"({"id":"doc-0004","labels":["Address"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoScanTest, SummaryVerbosityShowsOnlyTheTable) {
  const qmg_test::TempDir tmp("e2e-summary");
  const auto& dir = tmp.path();
  e2e::Outcome o = e2e::run({"-v", "summary", "scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p",
                             (kExamples / "embeddings.jsonl").string()},
                            {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("╭"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Processing batch")));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("contained PII")));
}

// Ctrl+C: the input is a pipe fed by the test, so the interrupt lands at a
// known place. 5006 records are written; once the first batch of 5000 is
// labelled (and the program has had time to read the other 6 and block on
// the pipe), it gets SIGINT twice; after its WARN line one more record
// follows. That record is counted but not classified, the 6 gathered
// records are classified as a last short batch, the report says
// cancelled, and the exit status is 0.
TEST(CancelTest, InterruptFinishesTheBatchAndWritesTheReport) {
  signal(SIGPIPE, SIG_IGN);
  const qmg_test::TempDir tmp("e2e-cancel");
  const auto& dir = tmp.path();
  const auto fifo = dir / "input.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::vector<std::string> lines;
  {
    std::ifstream in(kExamples / "embeddings.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  ASSERT_FALSE(lines.empty());
  std::atomic<bool> warned{false};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    const int fd = e2e::open_fifo_writer(fifo, finished);
    if (fd < 0) return;
    auto put = [&](std::size_t i) {
      const std::string& l = lines[i % lines.size()];
      return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };
    for (std::size_t i = 0; i < 5006; ++i)
      if (!put(i)) break;
    for (int waited = 0; !warned.load() && waited < 30000; waited += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    put(5006);
    close(fd);
  });

  bool signalled = false;
  e2e::Outcome o = e2e::run(
      {"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p", fifo.string()},
      {.cwd = dir, .on_output = [&](pid_t pid, const std::string& out, const std::string& err) {
         if (!signalled && out.find("Finished labeling PII.") != std::string::npos) {
           signalled = true;
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           kill(pid, SIGINT);
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           kill(pid, SIGINT);
         }
         if (err.find("Execution cancelled, gracefully exiting by finishing current batch.") != std::string::npos)
           warned = true;
       }});
  warned = true;
  finished = true;
  writer.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(signalled);
  const std::string report = read_file(dir / "quorvane_pii_audit_input.json");
  EXPECT_THAT(report, HasSubstr("\"total_embeddings\":5007,"));
  EXPECT_THAT(report, HasSubstr("\"cancelled\":true},\"pii_details\":["));
  EXPECT_THAT(report, ::testing::EndsWith("]}"));
  EXPECT_THAT(o.out, HasSubstr("Processing batch of 6\n"));
  EXPECT_THAT(o.err, HasSubstr("Run was cancelled via Ctrl + C. Statistics might not be entirely correct."));
  // One WARN from the watcher, whatever the number of presses.
  std::size_t count = 0;
  for (std::size_t p = o.err.find("Execution cancelled"); p != std::string::npos; p = o.err.find("Execution cancelled", p + 1))
    ++count;
  EXPECT_EQ(count, 1u);
}

// Ctrl+C while the read finds no record: an endless line (/dev/zero), a
// pipe whose writer stays silent, or a FIFO that no writer opens (the open
// does not wait for one). The program lets go of the input within about a
// second, writes the report as cancelled with nothing counted, and exits 0;
// reading the endless line takes bounded memory.
struct EndlessCase {
  const char* name;
  bool fifo;  // else /dev/zero
  bool writer = true;  // of the FIFO
  friend void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }
};

class EndlessInputCancelTest : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessInputCancelTest, InterruptEndsTheReadAndWritesTheReport) {
  const qmg_test::TempDir tmp("e2e-endless");
  const auto& dir = tmp.path();
  std::string input = "/dev/zero";
  std::atomic<bool> finished{false};
  std::thread writer;
  if (GetParam().fifo) {
    input = (dir / "silent.jsonl").string();
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  }
  if (GetParam().fifo && GetParam().writer) {
    writer = std::thread([&] {
      int fd = -1;
      while (fd < 0 && !finished.load()) {
        fd = open(input.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd >= 0) close(fd);
    });
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::optional<Clock::time_point> signalled;
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p", input},
                            {.cwd = dir, .on_output = [&](pid_t pid, const std::string&, const std::string&) {
                               if (!signalled && Clock::now() - started > std::chrono::milliseconds(1500)) {
                                 signalled = Clock::now();
                                 kill(pid, SIGINT);
                               }
                             },
                             .timeout = std::chrono::seconds(30)});
  const auto ended = Clock::now();
  finished = true;
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(signalled.has_value());
  EXPECT_EQ(o.status, 0) << o.err;
  // The reader goes on for half a second after Ctrl+C, for a record that
  // may be on its way (the reader's own tests hold it to that); then the
  // report is written and synced. The rest of the bound is room for a
  // machine busy with other tests: a read that does not let go runs into
  // the 30 s timeout.
  constexpr auto kBound = std::chrono::milliseconds(3000);
  EXPECT_LT(ended - *signalled, kBound);
  const std::string report = read_file(dir / ("quorvane_pii_audit_" + std::filesystem::path(input).stem().string() + ".json"));
  EXPECT_THAT(report, HasSubstr("{\"total_embeddings\":0,"));
  EXPECT_THAT(report, ::testing::EndsWith("\"cancelled\":true},\"pii_details\":[]}"));
  EXPECT_THAT(o.err, HasSubstr("Execution cancelled, gracefully exiting by finishing current batch."));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Skipping line")));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
#endif
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndlessInputCancelTest,
                         ::testing::Values(EndlessCase{"DevZero", false}, EndlessCase{"SilentFifo", true},
                                           EndlessCase{"FifoWithoutWriter", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(PdfScanTest, DemoWithPdfReport) {
  const qmg_test::TempDir tmp("e2e-pdf");
  const auto& dir = tmp.path();
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "-r", "report.pdf", "jsonl-file", "-p",
                             (kExamples / "embeddings.jsonl").string()},
                            {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string pdf = read_file(dir / "report.pdf");
  ASSERT_GT(pdf.size(), 1000u);
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  // Read it back with poppler.
  e2e::Outcome text = e2e::run_program("/usr/bin/pdftotext", {(dir / "report.pdf").string(), "-"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("PII Audit Report"));
  EXPECT_THAT(text.out, HasSubstr("400"));
}

TEST(PdfScanTest, ReportInMissingDirectoryFailsAfterTheJsonReport) {
  const qmg_test::TempDir tmp("e2e-pdfmissing");
  const auto& dir = tmp.path();
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "-r", "no/such/dir/report.pdf",
                             "jsonl-file", "-p", (kExamples / "embeddings.jsonl").string()},
                            {.cwd = dir});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("No such file or directory (os error 2)"));
  EXPECT_THAT(o.out, HasSubstr("Scan report written to ./quorvane_pii_audit_embeddings.json."));
  EXPECT_THAT(read_file(dir / "quorvane_pii_audit_embeddings.json"), ::testing::EndsWith("]}"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("╭")));
}

}  // namespace
