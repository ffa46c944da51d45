// Whole scans of inputs whose texts try to act on the terminal or on the
// PDF report's markup: ids and lines holding control sequences, an input
// file whose name is markup. The console shows such texts with their
// control characters escaped; the PDF shows the name as itself.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using qmg_test::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kExamples = e2e::source_dir() / "examples";
const std::string kSvm = (kExamples / "demo-svm.json").string();
const std::string kForest = (kExamples / "demo-forest.json.gz").string();

// The first `n` lines of the demo input, with the ids of some of them
// replaced by JSON string literals.
std::string demo_lines(std::size_t n, const std::vector<std::pair<std::string, std::string>>& ids) {
  std::istringstream in(read_file(kExamples / "embeddings.jsonl"));
  std::string out, line;
  for (std::size_t i = 0; i < n && std::getline(in, line); ++i) {
    for (const auto& [from, to] : ids) {
      const std::string key = "\"id\": \"" + from + "\"";
      if (const std::size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), "\"id\": " + to);
    }
    out += line + "\n";
  }
  return out;
}

// `text` without the program's own colour sequences: the level colours of
// the time stamp, the reset and the 256-colour label names.
std::string without_own_colours(const std::string& text) {
  static const std::regex own("\x1b\\[(3[1-5]|39|38;5;(196|208|226))m");
  return std::regex_replace(text, own, "");
}

// Whether `text` holds a control character other than the line feed: a C0
// byte, DEL or a C1 character (U+0080..U+009F).
bool has_terminal_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

TEST(HostileTextScanTest, ControlSequencesOfTheDataReachTheConsoleEscaped) {
  const qmg_test::TempDir tmp("e2e-hostile-text");
  const auto& dir = tmp.path();
  // doc-0004, doc-0025, doc-0029 and doc-0035 are findings of the demo
  // model; a bad line follows that holds raw control bytes.
  std::string input = demo_lines(40, {{"doc-0004", "\"\\u001b]0;pwned\\u0007\""},
                                      {"doc-0025", "\"a\\u001b[2J\\u001b[Hb\""},
                                      {"doc-0029", "\"ok\\rfake\""},
                                      {"doc-0035", "\"caf\\u00e9 \\\"q\\\" \\\\ 7\""}});
  input += "{\"id\": \"\x1b]0;title\x07\r\x1b[2K\xC2\x9B" "31m\", oops\n";
  qmg_test::write_file(dir / "in.jsonl", input);

  e2e::Outcome o = e2e::run(
      {"-d", "scan", "-m", "demo", "-s", kSvm, "-f", kForest, "jsonl-file", "-p", "in.jsonl"}, {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;

  const std::string out = without_own_colours(o.out);
  const std::string err = without_own_colours(o.err);
  EXPECT_FALSE(has_terminal_controls(out)) << out;
  EXPECT_FALSE(has_terminal_controls(err)) << err;
  for (const char* shown : {"Detected \\u{1b}]0;pwned\\u{7} as containing address PII.",
                            "Detected a\\u{1b}[2J\\u{1b}[Hb as containing date_of_birth, password PII.",
                            "Detected ok\\rfake as containing name PII.",
                            "Detected caf\xC3\xA9 \"q\" \\ 7 as containing password PII.",
                            "Failed line content: {\"id\": \"\\u{1b}]0;title\\u{7}\\r\\u{1b}[2K\\u{9b}31m\", oops\n"}) {
    EXPECT_THAT(out, HasSubstr(shown));
  }
  EXPECT_THAT(err, HasSubstr("Skipping line 41: failed to parse JSON - "));

  // The debug file holds each message as it was logged, JSON-escaped.
  const std::string debug = read_file(dir / "quorvane_marrowgate_debug.log");
  EXPECT_THAT(debug, HasSubstr("\"message\":\"Detected \\\\u{1b}]0;pwned\\\\u{7} as containing "));
  EXPECT_THAT(debug, HasSubstr("\"message\":\"Failed line content: {\\\"id\\\": \\\"\\\\u{1b}]0;title\\\\u{7}"));
  // The JSON report keeps the ids as they are.
  const std::string report = read_file(dir / "quorvane_pii_audit_in.json");
  EXPECT_THAT(report, HasSubstr("{\"id\":\"\\u001b]0;pwned\\u0007\",\"labels\":[\"Address\"]}"));
  EXPECT_THAT(report, HasSubstr("{\"id\":\"ok\\rfake\",\"labels\":[\"Name\"]}"));
}

TEST(HostileTextScanTest, AnInputFileNamedLikeMarkupIsShownAsItsNameInThePdf) {
  const qmg_test::TempDir tmp("e2e-hostile-name");
  const auto& dir = tmp.path();
  const std::string name = "x`], text(size: 30pt, fill: red)[INJECTED], [`y.jsonl";
  qmg_test::write_file(dir / name, demo_lines(10, {}));
  e2e::Outcome o = e2e::run(
      {"scan", "-m", "demo", "-s", kSvm, "-f", kForest, "-r", "report.pdf", "jsonl-file", "-p", name}, {.cwd = dir});
  ASSERT_EQ(o.status, 0) << o.err;

  e2e::Outcome text = e2e::run_program("/usr/bin/pdftotext", {"-raw", (dir / "report.pdf").string(), "-"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::string flat = text.out;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_THAT(flat, HasSubstr("Data source: " + name + " Rows scanned: 10")) << text.out;

  // The name's words are set at the size of the text around them.
  e2e::Outcome boxes = e2e::run_program("/usr/bin/pdftotext", {"-bbox", (dir / "report.pdf").string(), "-"});
  ASSERT_EQ(boxes.status, 0) << boxes.err;
  const auto height_of = [&](const std::string& word) {
    const std::size_t end = boxes.out.find(">" + word + "</word>");
    if (end == std::string::npos) return -1.0;
    const std::size_t at = boxes.out.rfind("<word ", end);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::sscanf(boxes.out.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0, &y0, &x1, &y1);
    return y1 - y0;
  };
  const double injected = height_of("red)[INJECTED],");
  const double rows = height_of("scanned:");
  ASSERT_GT(injected, 0) << boxes.out;
  ASSERT_GT(rows, 0) << boxes.out;
  EXPECT_LT(injected, rows * 1.3);
}

}  // namespace
