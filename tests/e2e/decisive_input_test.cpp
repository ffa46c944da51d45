// Inputs in which one record, one number of a weight file or one word of
// the command line could decide the whole run, through the built program:
// a record that is skipped never sets the scan's width, a weight beyond
// the 32-bit float range fails the load, an option in any of its forms is
// never a value, and one long id cannot flood the console.
#include <charconv>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using qmg_test::read_file;
using qmg_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kExamples = e2e::source_dir() / "examples";
const std::string kSvm = (kExamples / "demo-svm.json").string();
const std::string kForest = (kExamples / "demo-forest.json.gz").string();
constexpr const char* kHint =
    "If the model names a newer embedding model than this build of marrowgate supports, upgrade or contact "
    "Quorvane Labs to request support for it.";

// The demo's JSON Lines records, one text per line.
std::vector<std::string> demo_lines() {
  std::vector<std::string> lines;
  const std::string text = read_file(kExamples / "embeddings.jsonl");
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A demo line with every value multiplied by `factor`, each written in its
// shortest round-trip form.
std::string scaled(const std::string& line, double factor) {
  const std::size_t open = line.find('[');
  const std::size_t close = line.rfind(']');
  std::string out = line.substr(0, open + 1);
  std::string values = line.substr(open + 1, close - open - 1);
  for (std::size_t from = 0; from < values.size();) {
    const std::size_t comma = std::min(values.find(',', from), values.size());
    if (from > 0) out += ", ";
    char buf[32];
    const double v = std::stod(values.substr(from, comma - from)) * factor;
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    from = comma + 1;
  }
  return out + line.substr(close);
}

// A record of `width` values, one of them beyond the f32 range.
std::string odd_record(std::size_t width) {
  std::string out = R"({"id": "odd", "embedding": [)";
  for (std::size_t i = 0; i < width; ++i) out += (i > 0 ? ", " : "") + std::string(i == width / 2 ? "1e39" : "0.1");
  return out + "]}";
}

std::string timestamp_of(const std::string& report) {
  static const std::regex re(R"re("timestamp":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(report, m, re) ? std::string(m[1]) : std::string();
}

struct Scan {
  e2e::Outcome outcome;
  std::string report;  // with its timestamp masked
};

// Scans `lines` as ./embeddings.jsonl in a directory of its own, with the
// demo's weights unless others are given.
Scan scan(const std::vector<std::string>& lines, const std::string& svm = kSvm, const std::string& forest = kForest) {
  const qmg_test::TempDir tmp("e2e-decisive");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_file(tmp / "embeddings.jsonl", text);
  Scan s;
  s.outcome = e2e::run({"scan", "-m", "demo", "-s", svm, "-f", forest, "jsonl-file", "-p", "embeddings.jsonl"},
                       {.cwd = tmp.path()});
  if (s.outcome.status == 0) {
    s.report = read_file(tmp / "quorvane_pii_audit_embeddings.json");
    const std::string ts = timestamp_of(s.report);
    s.report.replace(s.report.find(ts), ts.size(), "@TIMESTAMP@");
  }
  return s;
}

// The console lines without their coloured time stamps.
std::string messages(const std::string& console) {
  static const std::regex stamp("(^|\n)\x1b\\[\\d+m[^\x1b]*\x1b\\[39m ");
  return std::regex_replace(console, stamp, "$1");
}

std::string total_of(const std::string& report) {
  static const std::regex re(R"re("total_embeddings":(\d+),)re");
  std::smatch m;
  return std::regex_search(report, m, re) ? std::string(m[1]) : std::string();
}

// A record skipped for a value beyond the f32 range ahead of the others
// (the demo models are 128 wide): the scan reports what it reports without
// it, but for counting it, and the skip WARN names it. Before, its width
// decided: a linear model cut to 64 and 20 records of 128 values skipped;
// "Input embeddings are 3-dimensional" (status 1, no report); every record
// cut to a prefix and re-normalised.
TEST(FirstScreenableRecordTest, ASkippedRecordNeverSetsTheWidth) {
  const std::vector<std::string> demo = demo_lines();
  std::vector<std::string> demo_times_3;
  for (const std::string& line : demo) demo_times_3.push_back(scaled(line, 3.0));
  const qmg_test::TempDir tmp("e2e-linear");
  std::string linear = read_file(kSvm);
  linear.replace(linear.find("\"Rbf\""), 5, "\"Linear\"");
  write_file(tmp / "svm.json", linear);
  struct Case {
    const char* what;
    std::string svm;
    std::size_t odd_width;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"64 values before 20 records, linear model", (tmp / "svm.json").string(), 64,
       std::vector<std::string>(demo.begin(), demo.begin() + 20)},
      {"3 values before the demo", kSvm, 3, demo},
      {"256 values before the demo times 3", kSvm, 256, demo_times_3},
  };
  for (const Case& c : cases) {
    const Scan alone = scan(c.records, c.svm);
    ASSERT_EQ(alone.outcome.status, 0) << c.what << alone.outcome.err;
    std::vector<std::string> lines = {odd_record(c.odd_width)};
    lines.insert(lines.end(), c.records.begin(), c.records.end());
    const Scan with_odd = scan(lines, c.svm);
    ASSERT_EQ(with_odd.outcome.status, 0) << c.what << with_odd.outcome.err;
    std::string expected = alone.report;
    const std::string total = total_of(expected);
    expected.replace(expected.find("\"total_embeddings\":" + total),
                     std::string("\"total_embeddings\":").size() + total.size(),
                     "\"total_embeddings\":" + std::to_string(std::stoul(total) + 1));
    EXPECT_EQ(with_odd.report, expected) << c.what;
    EXPECT_EQ(messages(with_odd.outcome.err),
              "Skipping embedding \"odd\": its value at index " + std::to_string(c.odd_width / 2) +
                  " is inf, not a finite 32-bit float\n")
        << c.what;
  }
  // The demo behind its odd record gives the demo's own findings.
  std::vector<std::string> lines = {odd_record(3)};
  lines.insert(lines.end(), demo.begin(), demo.end());
  const std::string expected = read_file(kExamples / "expected-demo-report.json");
  const std::string report = scan(lines).report;
  const std::size_t from = expected.find(",\"pii_summary\":");
  EXPECT_EQ(report.substr(report.find(",\"pii_summary\":")),
            std::regex_replace(expected.substr(from), std::regex("\"total_embeddings\":400"),
                               "\"total_embeddings\":401"));
}

// Weight files with one number beyond the f32 range: before, an infinite
// bias flagged every record and an infinite alpha or gamma none; now the
// file fails to load, naming the field, status 1, no report.
TEST(WeightRangeTest, ANumberBeyondTheF32RangeFailsTheLoad) {
  const std::string demo_svm = read_file(kSvm);
  const auto replaced = [&](const std::string& key) {
    std::string text = demo_svm;
    std::size_t at = text.find("\"" + key + "\": ") + key.size() + 4;
    while (text[at] == '[') ++at;
    const std::size_t end = text.find_first_of(",]}", at);
    text.replace(at, end - at, "1e39");
    return std::pair{text, std::to_string(at + 4)};
  };
  const qmg_test::TempDir tmp("e2e-weights");
  for (const char* field : {"bias", "alphas", "gamma", "support_vectors"}) {
    auto [text, column] = replaced(field);
    write_file(tmp / "svm.json", text);
    const Scan s = scan(demo_lines(), (tmp / "svm.json").string());
    EXPECT_EQ(s.outcome.status, 1) << field;
    EXPECT_EQ(s.outcome.err, std::string("Error: Failed to load the screening model. ") + kHint +
                                 "\n\nCaused by:\n    Deserialization error: number out of range for a 32-bit float "
                                 "in `" + field + "` at line 1 column " + column + "\n")
        << field;
  }
  // A labelling file of one split whose threshold is beyond the range.
  const std::string forest =
      R"({"trees":[{"root":{"feature_idx":0,"threshold":1e39,"left":{"prediction":[true]}},"max_depth":1,)"
      R"("min_samples_split":2,"max_features":null,"n_labels":16}],"n_estimators":1,"max_depth":1,)"
      R"("min_samples_split":2,"bootstrap":false,"n_labels":16})";
  write_file(tmp / "forest.json", forest);
  const Scan s = scan(demo_lines(), kSvm, (tmp / "forest.json").string());
  EXPECT_EQ(s.outcome.status, 1);
  EXPECT_EQ(s.outcome.err, std::string("Error: Failed to load the labelling model. ") + kHint +
                               "\n\nCaused by:\n    number out of range for a 32-bit float in `threshold` at line 1 "
                               "column " + std::to_string(forest.find("1e39") + 5) + "\n");
}

// An option in its `=` or attached form is an option, never the value of
// the option before it: a usage error, status 2, nothing read.
TEST(OptionFormTest, AnOptionInAnyFormIsNeverAValue) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"scan", "-m", "--path=data.jsonl", "jsonl-file"}, "error: --model: 1 required MODEL missing\n"},
      {{"scan", "jsonl-file", "-m", "-p=x"}, "error: --model: 1 required MODEL missing\n"},
      {{"scan", "jsonl-file", "-m", "-pdata.jsonl"}, "error: --model: 1 required MODEL missing\n"},
      {{"scan", "-m", "--svm-weights=s.json", "jsonl-file"}, "error: --model: 1 required MODEL missing\n"},
      {{"scan", "jsonl-file", "-p", "--model=x"}, "error: --path: 1 required PATH missing\n"},
      // Echoed words keep whole characters and show their controls escaped.
      {{"scan", "-d\xC3\xA9"}, "error: unexpected argument '-\xC3\xA9' found\n"},
      {{"scan", "jsonl-file", "x\x1b]0;t\x07"}, "error: unexpected argument 'x\\u{1b}]0;t\\u{7}' found\n"},
  };
  const qmg_test::TempDir tmp("e2e-forms");
  for (const Case& c : cases) {
    const e2e::Outcome o = e2e::run(c.args, {.cwd = tmp.path()});
    EXPECT_EQ(o.status, 2) << c.args[2] << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.error)) << c.args[2];
    EXPECT_EQ(o.out, "");
  }
}

// A flagged record and a skipped one, each with an id of 1 MiB, among the
// first 100 demo records (few enough findings for every one to be shown):
// the console shows each id's first 256 bytes and "...", and stays small;
// the JSON report keeps the id whole.
TEST(ConsoleIdTest, OneLongIdCannotFloodTheConsole) {
  std::vector<std::string> lines = demo_lines();
  lines.resize(100);
  const std::string found(std::size_t{1} << 20, 'f');
  const std::string skipped(std::size_t{1} << 20, 's');
  ASSERT_THAT(lines[4], HasSubstr(R"("id": "doc-0004")"));  // a finding (Address)
  lines[4].replace(lines[4].find("doc-0004"), 8, found);
  lines[7].replace(lines[7].find("doc-0007"), 8, skipped);
  lines[7].replace(lines[7].find('[') + 1, 0, "1e39, ");
  const Scan s = scan(lines);
  ASSERT_EQ(s.outcome.status, 0) << s.outcome.err.substr(0, 2000);
  EXPECT_LT(s.outcome.out.size(), 64u << 10);
  EXPECT_LT(s.outcome.err.size(), 64u << 10);
  EXPECT_THAT(s.outcome.out, HasSubstr("Detected " + found.substr(0, 256) + "... as containing "));
  EXPECT_EQ(messages(s.outcome.err), "Skipping embedding \"" + skipped.substr(0, 256) +
                               "...\": its value at index 0 is inf, not a finite 32-bit float\n");
  EXPECT_THAT(s.report, HasSubstr("{\"id\":\"" + found + "\",\"labels\":[\"Address\"]}"));
}

}  // namespace
