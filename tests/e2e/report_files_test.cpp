// The files a scan writes and keeps, through the built program: reports
// that are the last run's whole or the one before, nothing of a run left in
// TMPDIR however it ends, and Ctrl+C while the input waits to be opened.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using qmg_test::read_file;
using qmg_test::write_file;
using ::testing::HasSubstr;

const fs::path kExamples = e2e::source_dir() / "examples";
const std::string kSvm = (kExamples / "demo-svm.json").string();
const std::string kForest = (kExamples / "demo-forest.json.gz").string();

std::vector<std::string> scan_args(const std::string& input, std::vector<std::string> before_input = {}) {
  std::vector<std::string> args = {"-v", "silent", "scan", "-m", "demo", "-s", kSvm, "-f", kForest};
  args.insert(args.end(), before_input.begin(), before_input.end());
  args.insert(args.end(), {"jsonl-file", "-p", input});
  return args;
}

// The report with its timestamp masked.
std::string masked(const std::string& report) {
  static const std::regex re(R"re("timestamp":"[^"]*")re");
  return std::regex_replace(report, re, "\"timestamp\":\"T\"");
}

std::vector<std::string> demo_lines() {
  std::vector<std::string> lines;
  std::ifstream in(kExamples / "embeddings.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::string first_lines(std::size_t n) {
  std::string out;
  const std::vector<std::string> lines = demo_lines();
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) out += lines[i];
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two scans of inputs with the same stem, started at once in one folder:
// the report is always one run's whole report, never a mix, and nothing is
// left beside it.
TEST(ReportReplacementTest, SameStemScansStartedAtOnceNeverMix) {
  const qmg_test::TempDir tmp("e2e-mix");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_file(dir / "a" / "emb.jsonl", first_lines(100000));
  write_file(dir / "b" / "emb.jsonl", first_lines(150));
  const fs::path report = dir / "quorvane_pii_audit_emb.json";
  std::map<std::string, std::string> whole;
  for (const char* k : {"a", "b"}) {
    e2e::Outcome o = e2e::run(scan_args(std::string(k) + "/emb.jsonl"), {.cwd = dir});
    ASSERT_EQ(o.status, 0) << o.err;
    whole[k] = masked(read_file(report));
  }
  ASSERT_NE(whole["a"], whole["b"]);
  int mixed = 0;
  for (int pair = 0; pair < 20; ++pair) {
    e2e::Outcome outcomes[2];
    std::thread runs[2];
    for (int k = 0; k < 2; ++k) {
      runs[k] = std::thread([&, k] { outcomes[k] = e2e::run(scan_args(k == 0 ? "a/emb.jsonl" : "b/emb.jsonl"), {.cwd = dir}); });
    }
    for (auto& t : runs) t.join();
    for (const auto& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
    const std::string got = masked(read_file(report));
    if (got != whole["a"] && got != whole["b"]) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a", "b", "quorvane_pii_audit_emb.json"}));
}

// A write that fails (past the file-size limit, as on a full disk) ends the
// run with status 1 and the system's error, and leaves the earlier report
// whole. The JSON report's head names the input path, made long here, so
// the limit stops the report while the small staging file still fits; the
// PDF report, far larger than the JSON one, is stopped the same way.
TEST(ReportReplacementTest, FailedWriteKeepsTheEarlierReportWhole) {
  const qmg_test::TempDir tmp("e2e-full");
  const fs::path& dir = tmp.path();
  fs::path deep = "in";
  for (int i = 0; i < 12; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(dir / deep);
  const std::string input = (deep / "emb.jsonl").string();
  write_file(dir / input, first_lines(100000));
  e2e::Outcome first = e2e::run(scan_args(input, {"-r", "report.pdf"}), {.cwd = dir});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string earlier_json = read_file(dir / "quorvane_pii_audit_emb.json");
  const std::string earlier_pdf = read_file(dir / "report.pdf");
  ASSERT_GT(earlier_json.size(), 4096u);
  ASSERT_GT(earlier_pdf.size(), 65536u);

  struct Case {
    const char* name;
    int limit_blocks;  // of 512 bytes (dash's ulimit -f)
    bool json_written;
  };
  write_file(dir / input, first_lines(20));
  for (const Case& c : {Case{"json", 4, false}, Case{"pdf", 64, true}}) {
    std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(c.limit_blocks) + "; exec '" QMG_PROGRAM "'";
    for (const std::string& arg : scan_args(input, {"-r", "report.pdf"})) command += " '" + arg + "'";
    e2e::Outcome o = qmg_test::run_shell(command, {.cwd = dir});
    EXPECT_EQ(o.status, 1) << c.name << o.err;
    EXPECT_EQ(o.err, "Error: File too large (os error 27)\n") << c.name;
    if (c.json_written) {
      EXPECT_NE(read_file(dir / "quorvane_pii_audit_emb.json"), earlier_json) << c.name;
      EXPECT_THAT(read_file(dir / "quorvane_pii_audit_emb.json"), ::testing::EndsWith("]}")) << c.name;
    } else {
      EXPECT_EQ(read_file(dir / "quorvane_pii_audit_emb.json"), earlier_json) << c.name;
    }
    EXPECT_EQ(read_file(dir / "report.pdf"), earlier_pdf) << c.name;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "quorvane_pii_audit_emb.json", "report.pdf"})) << c.name;
  }
}

// Killed mid-scan, a run leaves nothing in TMPDIR: the staging file, which
// holds the findings so far, never has a name there, not even while the
// scan runs.
TEST(TemporaryFilesTest, NothingInTmpdirWhileTheScanRunsNorAfterSigkill) {
  signal(SIGPIPE, SIG_IGN);
  const qmg_test::TempDir tmp("e2e-kill");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "tmp");
  const fs::path fifo = dir / "input.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> lines = demo_lines();
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    const int fd = e2e::open_fifo_writer(fifo, finished);
    if (fd < 0) return;
    // One full batch, then silence: the scan waits with findings staged.
    for (std::size_t i = 0; i < 5001; ++i) {
      const std::string& l = lines[i % lines.size()];
      if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
    }
    while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
  });
  std::optional<std::vector<std::string>> while_running;
  e2e::Outcome o = e2e::run(
      {"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p", fifo.string()},
      {.cwd = dir,
       .env = {{"TMPDIR", (dir / "tmp").string()}},
       .on_output = [&](pid_t pid, const std::string& out, const std::string&) {
         if (!while_running && out.find("Finished labeling PII.") != std::string::npos) {
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
           while_running = names_in(dir / "tmp");
           kill(pid, SIGKILL);
         }
       }});
  finished = true;
  writer.join();
  EXPECT_EQ(o.status, 128 + SIGKILL);
  ASSERT_TRUE(while_running.has_value()) << o.out << o.err;
  EXPECT_TRUE(while_running->empty());
  EXPECT_TRUE(names_in(dir / "tmp").empty());
  EXPECT_FALSE(fs::exists(dir / "quorvane_pii_audit_input.json"));
}

// Without a temporary folder the run fails before it reads anything of its
// input: here a pipe whose bytes are all still unread once the program has
// ended.
TEST(TemporaryFilesTest, MissingTmpdirFailsBeforeThePipeIsRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = first_lines(3);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const qmg_test::TempDir tmp("e2e-notmp");
  const std::string input = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0]);
  e2e::Outcome o = e2e::run(scan_args(input), {.cwd = tmp.path(), .env = {{"TMPDIR", (tmp.path() / "missing").string()}}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: No such file or directory (os error 2)\n");
  int unread = -1;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
  EXPECT_EQ(unread, static_cast<int>(data.size()));
  EXPECT_TRUE(names_in(tmp.path()).empty());
  close(fds[0]);
  close(fds[1]);
}

// A FIFO cannot hold a Parquet file, which is read at offsets: it fails at
// once with the reader's error, as it did once a writer came, rather than
// wait for a writer beyond the reach of Ctrl+C.
TEST(OpenWaitTest, ParquetFifoFailsAtOnce) {
  const qmg_test::TempDir tmp("e2e-pqfifo");
  const fs::path parquet = tmp.path() / "nowriter.parquet";
  ASSERT_EQ(mkfifo(parquet.c_str(), 0600), 0);
  e2e::Outcome pq = e2e::run({"-v", "silent", "scan", "-m", "demo", "-s", kSvm, "-f", kForest, "parquet-file", "-p",
                              parquet.string()},
                             {.cwd = tmp.path(), .timeout = std::chrono::seconds(10)});
  EXPECT_EQ(pq.status, 1);
  EXPECT_EQ(pq.err, "Error: Parquet error: file size of 0 bytes is too small for a Parquet file\n");
}

}  // namespace
