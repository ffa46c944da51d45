// Whole scans of generated inputs through the scan command, comparing the
// JSON report byte for byte.
#include "auditor/src/scan/cli.hpp"

#include <gtest/gtest.h>

#include "tests/support/report_samples.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auditor/src/inversion.hpp"
#include "auditor/src/output/output.hpp"
#include "auditor/src/scan/input_embedding.hpp"
#include "core/src/forest/multi_label.hpp"
#include "core/src/svm/svm.hpp"
#include "platform/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace quorvane_marrowgate::scan::cli {
namespace {

using qmg_test::read_file;

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::ScopedCapture;

using qmg_test::write_file;

// Formats each value with fmt's default "{}" and puts commas only between values, so an empty
// vector gives an empty string and jsonl_line then writes "embedding":[].
std::string join_floats(const std::vector<float>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}", v[i]);
  }
  return out;
}

// A linear screening model `d` wide that flags a row when its first value
// is at least 0.5.
std::string svm_json(std::size_t d, std::string extra = "") {
  // Every support vector value is 0 except the first, so the linear decision is x[0] * 1 - 0.5 and
  // only value 0 decides the flag. `d` must be at least 1 for sv[0] to exist.
  std::vector<float> sv(d, 0.0f);
  sv[0] = 1.0f;
  // `extra` is spliced in just before the closing brace, so callers pass it with a leading comma,
  // as in svm_json(8, R"(,"embedding_model":"gtr")").
  return fmt::format(
      R"({{"bias":-0.5,"support_vectors":[[{}]],"support_labels":[1.0],"alphas":[1.0],"c":1.0,"kernel_type":"Linear","gamma":0.0{}}})",
      join_floats(sv), extra);
}

// Builds a JSON array of 16 booleans with true at each listed index; indices outside 0..15 are
// never matched and so are ignored. For example, prediction({5, 12}) is true at positions 5 and 12
// only.
std::string prediction(std::initializer_list<int> on) {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) out += ',';
    bool set = false;
    for (int o : on) set = set || o == i;
    out += set ? "true" : "false";
  }
  return out + "]";
}

// One tree: value 1 at most 0.5 gives fine label 6 (Name); above, fine
// labels 5 and 12 (Email, PhoneNumber).
std::string tree_json() {
  // A record goes left when its value 1 is at most 0.5. That is why generated_vector uses 0.25 and
  // 0.75 for value 1: they fall on opposite sides of the threshold.
  return fmt::format(
      R"({{"root":{{"feature_idx":1,"threshold":0.5,"left":{{"prediction":{}}},"right":{{"prediction":{}}}}},"max_depth":1,"min_samples_split":2,"max_features":null,"n_labels":16}})",
      prediction({6}), prediction({5, 12}));
}

// Like svm_json, `extra` lands inside the top-level object, so it must begin with a comma, e.g.
// R"(,"n_features":512)".
std::string forest_json(std::string extra = "") {
  return fmt::format(
      R"({{"trees":[{}],"n_estimators":1,"max_depth":1,"min_samples_split":2,"bootstrap":false,"n_labels":16{}}})",
      tree_json(), extra);
}

// Gives the text ,"tiers":[...] with one tier per dim, each carrying the same tree.
// tiers_json({64, 128}) therefore yields two tiers to be spliced into forest_json.
std::string tiers_json(std::initializer_list<int> dims) {
  std::string out = R"(,"tiers":[)";
  bool first = true;
  for (int d : dims) {
    if (!first) out += ',';
    first = false;
    out += fmt::format(R"({{"dim":{},"trees":[{}]}})", d, tree_json());
  }
  return out + "]";
}

// Record i of a generated input: flagged when i % 7 == 3; labelled Name
// for even i, Email and PhoneNumber for odd i.
std::vector<float> generated_vector(std::size_t i, std::size_t d) {
  // `d` must be at least 2, since v[1] is written unconditionally. Value 0 drives screening and
  // value 1 drives labelling. For example, i = 3 gives [1, 0.75, 0.5, 0], which is flagged with
  // Email and PhoneNumber, and i = 10 gives [1, 0.25, 0.5, 0], which is flagged with Name.
  std::vector<float> v(d, 0.0f);
  v[0] = i % 7 == 3 ? 1.0f : 0.0f;
  v[1] = i % 2 == 0 ? 0.25f : 0.75f;
  if (d > 2) v[2] = 0.5f;
  return v;
}

// The id is inserted without JSON escaping, so callers pass ids that are already valid JSON string
// text.
std::string jsonl_line(const std::string& id, const std::vector<float>& v) {
  return fmt::format(R"({{"id":"{}","embedding":[{}]}})", id, join_floats(v)) + "\n";
}

// Ids run r0..r{n-1}. With n = 12 only r3 and r10 satisfy i % 7 == 3, which gives the two findings
// SmallScanMatchesTheExpectedFile expects.
std::string generated_jsonl(std::size_t n, std::size_t d) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += jsonl_line("r" + std::to_string(i), generated_vector(i, d));
  return out;
}

// The expected report counters plus `details`, the comma-joined pii_details entries in input
// order. Counters for labels these models never produce are written as literal 0 by
// expected_report.
struct Expected {
  std::uint64_t total = 0;
  std::uint64_t pii = 0;
  std::uint64_t name = 0;
  std::uint64_t email = 0;
  std::uint64_t phone = 0;
  bool cancelled = false;
  std::string details;
};

// The finding of record "r{i}": Name for even i, Email and PhoneNumber for
// odd i.
void add_finding(Expected& e, std::size_t i) {
  // Every finding raises the PII total once, however many labels it carries; the Email/PhoneNumber
  // case then raises two label counters.
  ++e.pii;
  if (!e.details.empty()) e.details += ',';
  if (i % 2 == 0) {
    ++e.name;
    e.details += fmt::format(R"({{"id":"r{}","labels":["Name"]}})", i);
  } else {
    ++e.email;
    ++e.phone;
    e.details += fmt::format(R"({{"id":"r{}","labels":["Email","PhoneNumber"]}})", i);
  }
}

// The findings of generated records `from`..`to` (exclusive).
void add_generated(Expected& e, std::size_t from, std::size_t to) {
  // Uses the same i % 7 == 3 rule as generated_vector, so the expected findings follow the
  // generated input record for record.
  for (std::size_t i = from; i < to; ++i) {
    if (i % 7 == 3) add_finding(e, i);
  }
}

// Reproduces the report byte for byte, with fields in the report's order. The timestamp is the
// literal @TIMESTAMP@ that masked_report substitutes, and `model` is the screening model path
// exactly as passed to handle_command.
std::string expected_report(const std::string& model, const std::string& input_key, const std::string& input,
                             const Expected& e) {
  return fmt::format(
      R"({{"metadata":{{"timestamp":"@TIMESTAMP@","model":"{}","input_source":{{"{}":"{}"}}}},"pii_summary":{{"total_embeddings":{},"total_pii_embeddings":{},"address":0,"credit_card_number":0,"date_of_birth":0,"email":{},"name":{},"numeric_identifier":0,"password":0,"phone_number":{},"social_security_number":0,"unspecified":0,"cancelled":{}}},"pii_details":[{}]}})",
      model, input_key, input, e.total, e.pii, e.email, e.name, e.phone, e.cancelled ? "true" : "false", e.details);
}

// Whether `t` reads like "2025-06-01 9:05:03.25 +00".
bool timestamp_form(std::string_view t) {
  // Returns false when the requested digits would run past the end, so a short string fails the
  // check instead of reading beyond it.
  const auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > t.size()) return false;
    for (std::size_t k = from; k < from + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return false;
    }
    return true;
  };
  // Checks the date part: four digits, dash, two digits, dash, two digits, then a single space at
  // index 10.
  if (!digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) || t[10] != ' ') return false;
  std::size_t i = 11;
  // The hour may have one or two digits. In "9:05:03" index 12 is ':', so digits(11, 2) fails and
  // one hour digit is taken.
  const std::size_t hour_digits = digits(i, 2) ? 2 : 1;
  if (!digits(i, hour_digits)) return false;
  i += hour_digits;
  // Minutes and seconds, each exactly two digits after a colon.
  if (t.substr(i, 1) != ":" || !digits(i + 1, 2) || t.substr(i + 3, 1) != ":" || !digits(i + 4, 2)) return false;
  i += 6;
  if (t.substr(i, 1) != ".") return false;
  ++i;
  // Counts the fractional digits. Between 1 and 9 are accepted, and " +00" must then end the
  // string exactly.
  std::size_t frac = 0;
  while (digits(i + frac, 1)) ++frac;
  return frac >= 1 && frac <= 9 && t.substr(i + frac) == " +00";
}

// The report with its timestamp replaced by @TIMESTAMP@ once it has the
// expected form.
std::string masked_report(const fs::path& p) {
  // Finds the first "timestamp":" key and replaces the value up to the next quote. The timestamp's
  // shape is checked here, because expected_report can only compare the masked text.
  std::string text = read_file(p);
  const std::string key = R"("timestamp":")";
  const std::size_t start = text.find(key);
  EXPECT_NE(start, std::string::npos) << text.substr(0, 200);
  // Without the key, the raw text is returned so the later equality check fails and shows the
  // report as it is.
  if (start == std::string::npos) return text;
  const std::size_t from = start + key.size();
  const std::size_t end = text.find('"', from);
  EXPECT_TRUE(timestamp_form(std::string_view(text).substr(from, end - from))) << text.substr(from, end - from);
  return text.substr(0, from) + "@TIMESTAMP@" + text.substr(end);
}

// Keeps the matching lines in capture order, so tests can compare whole sequences of log messages.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The trigger is a temporary that nothing can fire, so a scan given this latch is never cancelled.
stream::LatchedCancel quiet_latch() { return stream::LatchedCancel(stream::ManualTrigger()); }

using qmg_test::drain;
using qmg_test::stream_of;

class ScanCommandTest : public testing::Test {
 protected:
  // Writes 4-wide models before each test; tests that need other models overwrite these files with
  // write_file.
  void SetUp() override {
    write_file("svm.json", svm_json(4));
    write_file("forest.json", forest_json());
  }

  // Runs handle_command with the fixed model file names, no text-inversion models and an inversion
  // count of 5. Without a latch, a never-fired quiet_latch is used.
  platform::Result<metrics::ScanMetrics> scan(InputSource input, std::optional<fs::path> report = std::nullopt,
                                              std::optional<stream::LatchedCancel> latch = std::nullopt) {
    return handle_command(std::move(input), "svm.json", "forest.json", std::move(report), std::nullopt,
                          latch ? *latch : quiet_latch(), 5);
  }

  bool staging_empty() const { return workspace_.staging_empty(); }
  // The bytes of the files in the staging folder that this process has
  // open, named or not (a file without a name shows in /proc/self/fd as
  // its folder, "#" and a number, and " (deleted)").
  std::uint64_t temporary_bytes() const {
    // Canonicalised so it compares with the resolved targets that /proc/self/fd links show. The
    // trailing "/" keeps a sibling folder sharing the name's prefix from matching.
    const std::string folder = fs::canonical(workspace_.staging()).string() + "/";
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor can close between listing and reading its link; the error code turns that
      // into a skip rather than a throw.
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (ec || !target.starts_with(folder)) continue;
      struct stat st {};
      // stat through the fd link reports the size of the open file itself, so an unlinked staging
      // file is still measured.
      if (::stat(entry.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
  }
  // Counts the entries in the work folder, so a test can show that a failing scan left no new file
  // behind.
  std::size_t files_in_work() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(workspace_.work()), fs::directory_iterator()));
  }

  // Members are initialised in declaration order, so this reads the current folder before
  // workspace_ is constructed. Tests resolve testdata paths against it.
  const fs::path old_cwd_ = fs::current_path();  // the test's source folder
  qmg_test::TempWorkspace workspace_{"scan-test"};
};

// The stem is what follows "quorvane_pii_audit_" in the report file name.
TEST(ReportStemTest, FileStemRules) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  // "..x" shows the last-dot rule: the last "." sits at index 1, leaving "." as the stem.
  // "dir/x.jsonl/" and "dir/x.jsonl/." still yield "x" from the last real component.
  const std::vector<Case> cases = {
      {"data/store.backup.jsonl", "store.backup"},
      {"dir/noext", "noext"},
      {"dir/.hidden", ".hidden"},
      {"name.", "name"},
      {"./embeddings.jsonl", "embeddings"},
      {"/abs/x.parquet", "x"},
      {"dir/x.jsonl/", "x"},
      {"dir/x.jsonl/.", "x"},
      {"..x", "."},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"./", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(report_stem(c.path), c.stem) << c.path;
}

// Lines that are empty or only whitespace hold no records. The result equals a default
// ScanMetrics, and no batch is logged.
TEST_F(ScanCommandTest, EmptyInputWritesZeroReportWithoutWidthChecks) {
  // A labelling model far wider than any record: no width check runs.
  write_file("forest.json", forest_json(R"(,"n_features":512)"));
  write_file("embeddings.jsonl", "\n   \n");
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, metrics::ScanMetrics{});
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", Expected{}));
  EXPECT_TRUE(with_prefix(capture.messages(Level::Debug), "Processing batch").empty());
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_embeddings.json."}));
  // Even a scan with no findings leaves nothing in the staging folder.
  EXPECT_TRUE(staging_empty());
}

TEST_F(ScanCommandTest, SmallScanMatchesTheExpectedFile) {
  // The stem keeps the inner dot, so the report is named quorvane_pii_audit_store.backup.json.
  write_file("data/store.backup.jsonl", generated_jsonl(12, 4));
  auto result = scan(JsonlFile{"data/store.backup.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(masked_report("quorvane_pii_audit_store.backup.json"),
            read_file(fs::path(old_cwd_) / "testdata" / "small_expected.json"));
  EXPECT_EQ(result->total_embeddings, 12u);
  EXPECT_EQ(result->total_pii_embeddings, 2u);
}

// 5000 records form exactly one batch with no trailing empty batch; 5001 adds a batch of 1.
TEST_F(ScanCommandTest, BatchBoundaries) {
  for (std::size_t n : {5000u, 5001u}) {
    write_file("embeddings.jsonl", generated_jsonl(n, 4));
    ScopedCapture capture;
    auto result = scan(JsonlFile{"embeddings.jsonl"});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    Expected e;
    e.total = n;
    add_generated(e, 0, n);
    EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
              expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
    const std::vector<std::string> expected_batches =
        n == 5000 ? std::vector<std::string>{"Processing batch of 5000"}
                  : std::vector<std::string>{"Processing batch of 5000", "Processing batch of 1"};
    EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "Processing batch"), expected_batches);
  }
}

// A forest like forest_json() whose one tree first asks value 2: above 0.75
// it votes for fine label 16, beyond the sixteen PII labels, which fails
// the batch of a record flagged there.
std::string forest_failing_above_075() {
  // Takes the 16 falses, drops the closing bracket and appends ",true]". The result is 17 entries
  // with only index 16 set, to match n_labels 17.
  const std::string beyond = prediction({}).substr(0, prediction({}).size() - 1) + ",true]";
  const std::string inner = fmt::format(
      R"({{"feature_idx":1,"threshold":0.5,"left":{{"prediction":{}}},"right":{{"prediction":{}}}}})",
      prediction({6}), prediction({5, 12}));
  // Records from generated_vector have 0.5 at value 2, so they go left into the same split as
  // tree_json. Only value 2 above 0.75 reaches the label-16 leaf.
  const std::string tree = fmt::format(
      R"({{"root":{{"feature_idx":2,"threshold":0.75,"left":{},"right":{{"prediction":{}}}}},"max_depth":2,"min_samples_split":2,"max_features":null,"n_labels":17}})",
      inner, beyond);
  return fmt::format(
      R"({{"trees":[{}],"n_estimators":1,"max_depth":2,"min_samples_split":2,"bootstrap":false,"n_labels":17}})", tree);
}

// r7000 has value 0 equal to 1, so it is flagged, and value 2 of 0.9 sends it to label 16. Its
// batch, records 5000..9999, fails as a whole with one WARN. Batches 0..4999 and 10000..11999 are
// still reported, and all 12000 records are counted.
TEST_F(ScanCommandTest, FailingMiddleBatchIsSkipped) {
  write_file("forest.json", forest_failing_above_075());
  std::string text;
  for (std::size_t i = 0; i < 12000; ++i) {
    text += i == 7000 ? jsonl_line("r7000", {1.0f, 0.25f, 0.9f, 0.0f})
                      : jsonl_line("r" + std::to_string(i), generated_vector(i, 4));
  }
  write_file("embeddings.jsonl", text);
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 12000;
  add_generated(e, 0, 5000);
  add_generated(e, 10000, 12000);
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{
                "Failed to process batch: No discriminant in enum `PiiLabel` matches the value `16`"}));
}

// A record that screening cannot take costs only itself, wherever it sits
// in its batch (r5000 opens the second one): it is skipped with a WARN
// naming it, it still counts as read, and the rest of its batch is screened.
TEST_F(ScanCommandTest, UnscreenableRecordsCostOnlyThemselves) {
  // Each case replaces r10 and r5000 with the same bad embedding.
  struct Case {
    const char* values;  // JSON text of the odd records' embedding
    const char* id;      // JSON text of the first odd record's id
    const char* shown;   // that id as the WARN shows it
    const char* why;
  };
  // 1e39 lies beyond float range, so it is read as inf and -1e39 as -inf. The last case shows that
  // the WARN prints the id's control character in escaped form, not raw.
  const std::vector<Case> cases = {
      {"1,0.25,0.5,0,0", "r10", "r10", "it has 5 values, but this scan screens 4-dim embeddings"},
      {"1,0.25,0.5", "r10", "r10", "it has 3 values, but this scan screens 4-dim embeddings"},
      {"", "r10", "r10", "it has 0 values, but this scan screens 4-dim embeddings"},
      {"1,0.25,1e39,0", "r10", "r10", "its value at index 2 is inf, not a finite 32-bit float"},
      {"-1e39,0.25,0.5,0", "r10", "r10", "its value at index 0 is -inf, not a finite 32-bit float"},
      {"1,0.25,0.5,1e39", "r10\\u001b[2J", "r10\\u{1b}[2J",
       "its value at index 3 is inf, not a finite 32-bit float"},
  };
  for (const Case& c : cases) {
    std::string text;
    // r10 sits inside the first batch, and r5000 is the first record after it.
    for (std::size_t i = 0; i < 5010; ++i) {
      if (i == 10 || i == 5000) {
        text += fmt::format(R"({{"id":"{}","embedding":[{}]}})", i == 10 ? c.id : "r5000", c.values) + "\n";
      } else {
        text += jsonl_line("r" + std::to_string(i), generated_vector(i, 4));
      }
    }
    write_file("embeddings.jsonl", text);
    ScopedCapture capture;
    auto result = scan(JsonlFile{"embeddings.jsonl"});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    Expected e;
    e.total = 5010;
    add_generated(e, 0, 10);  // r10 would have been a finding
    add_generated(e, 11, 5000);
    add_generated(e, 5001, 5010);
    EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
              expected_report("svm.json", "jsonl", "embeddings.jsonl", e))
        << c.values;
    EXPECT_EQ(capture.messages(Level::Warn),
              (std::vector<std::string>{fmt::format("Skipping embedding \"{}\": {}", c.shown, c.why),
                                        fmt::format("Skipping embedding \"r5000\": {}", c.why)}));
    // Batches are cut after dropping. The first holds r0..r9 (10), r11..r4999 (4989) and r5001
    // (1), 5000 records in all. That leaves r5002..r5009 for a batch of 8.
    EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "Processing batch"),
              (std::vector<std::string>{"Processing batch of 5000", "Processing batch of 8"}));
  }
}

// Records skipped for a value that is not finite never set the width the
// scan screens, wherever their own width would lead: the first record that
// can be screened does, so the scan reports what it reports without them.
// They are still counted, each with its WARN, and a next record of another
// width than the first screenable one is skipped as ever.
TEST_F(ScanCommandTest, SkippedRecordsNeverSetTheWidth) {
  // Records that the 4-wide model flags as they are, and not once cut to a
  // prefix and re-normalised (0.6 / |v| < 0.5): Name for even i, Email and
  // PhoneNumber for odd i.
  const auto flagged = [](std::size_t i) { return std::vector<float>{0.6f, i % 2 == 0 ? 0.25f : 0.75f, 3.0f, 0.0f}; };
  // Builds a record "odd" of `width` values 0.5 with 1e39 at index width / 2: index 1 for widths 2
  // and 3, and index 128 for width 256, as the warnings expect.
  const auto with_odd = [](std::size_t width) {
    std::vector<std::string> values(width, "0.5");
    values[width / 2] = "1e39";
    return fmt::format(R"({{"id":"odd","embedding":[{}]}})", fmt::join(values, ",")) + "\n";
  };
  struct Case {
    const char* what;
    std::string svm;
    std::string forest;
    std::string head;  // the records before the screenable ones
    std::size_t skipped;
    std::vector<std::string> warnings;
  };
  // In each case the head holds only records with an infinity, of widths both below and above the
  // model's 4. `skipped` counts them.
  const std::vector<Case> cases = {
      {"narrower odd record before a wider model's records", svm_json(4), forest_json(), with_odd(2), 1,
       {"Skipping embedding \"odd\": its value at index 1 is inf, not a finite 32-bit float"}},
      {"odd record narrower than the labelling model", svm_json(4), forest_json(R"(,"n_features":4)"), with_odd(3), 1,
       {"Skipping embedding \"odd\": its value at index 1 is inf, not a finite 32-bit float"}},
      {"wider odd record, which would cut every record to a prefix", svm_json(4), forest_json(), with_odd(256), 1,
       {"Skipping embedding \"odd\": its value at index 128 is inf, not a finite 32-bit float"}},
      {"several odd records of several widths", svm_json(4), forest_json(),
       with_odd(256) + with_odd(3) + R"({"id":"nan","embedding":[-1e39]})" "\n", 3,
       {"Skipping embedding \"odd\": its value at index 128 is inf, not a finite 32-bit float",
        "Skipping embedding \"odd\": its value at index 1 is inf, not a finite 32-bit float",
        "Skipping embedding \"nan\": its value at index 0 is -inf, not a finite 32-bit float"}},
  };
  for (const Case& c : cases) {
    write_file("svm.json", c.svm);
    write_file("forest.json", c.forest);
    std::string text = c.head;
    Expected e;
    // The 20 screenable records plus the trailing "wide" one, each counted whether or not it is
    // classified.
    e.total = c.skipped + 21;
    for (std::size_t i = 0; i < 20; ++i) {
      text += jsonl_line("r" + std::to_string(i), flagged(i));
      add_finding(e, i);
    }
    // Five values against the 4 set by r0, so this record is always skipped, which shows the width
    // came from the first screenable record.
    text += R"({"id":"wide","embedding":[1,0.25,0.5,0,0]})" "\n";
    write_file("embeddings.jsonl", text);
    ScopedCapture capture;
    auto result = scan(JsonlFile{"embeddings.jsonl"});
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
              expected_report("svm.json", "jsonl", "embeddings.jsonl", e))
        << c.what;
    std::vector<std::string> warnings = c.warnings;
    warnings.push_back("Skipping embedding \"wide\": it has 5 values, but this scan screens 4-dim embeddings");
    EXPECT_EQ(capture.messages(Level::Warn), warnings) << c.what;
    // Only the 20 screenable records reach a batch; neither the head records nor "wide" do.
    EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "Processing batch"),
              (std::vector<std::string>{"Processing batch of 20"}))
        << c.what;
  }
}

// An input whose every record holds a value that is not finite has no
// width: it takes the empty input's path (no width check, however wide the
// labelling model), each record counted and skipped with its WARN.
TEST_F(ScanCommandTest, InputOfUnscreenableRecordsOnlyTakesTheEmptyPath) {
  // A 512-wide labelling model would fail any width check, so a successful report shows none ran.
  write_file("forest.json", forest_json(R"(,"n_features":512)"));
  // Both records have non-finite values: "a" at index 0, and "b" at index 1 of three.
  write_file("embeddings.jsonl", R"({"id":"a","embedding":[1e39]})" "\n"
                                 R"({"id":"b","embedding":[0.5,-1e39,0.5]})" "\n");
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 2;
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{
                "Skipping embedding \"a\": its value at index 0 is inf, not a finite 32-bit float",
                "Skipping embedding \"b\": its value at index 1 is -inf, not a finite 32-bit float"}));
  EXPECT_TRUE(with_prefix(capture.messages(Level::Debug), "Processing batch").empty());
}

// Record 5006 is still returned after the latch is set, so `read` ends at 5007. It is counted but
// not classified, and the second batch holds only r5000..r5005.
TEST_F(ScanCommandTest, CancelledAfterTheSixthRecordOfTheSecondBatch) {
  // The scan stream of the command over a hand-fed input, so that the latch
  // is set exactly while record 5007 is being read.
  auto svm = quorvane_marrowgate_core::svm::Svm::load_from_file("svm.json");
  auto forest = quorvane_marrowgate_core::forest::RandomForestClassifier::load_from_file("forest.json");
  ASSERT_TRUE(svm.has_value() && forest.has_value());
  stream::ManualTrigger trigger;
  stream::LatchedCancel latch(trigger);
  std::size_t read = 0;
  auto input = platform::make_fn_stream<InputEmbedding>([&]() -> std::optional<InputEmbedding> {
    if (read == 20000) return std::nullopt;
    // The reader waits until the latch itself reports cancellation, so the stream sees it before
    // asking for the next record.
    if (read == 5006) {
      trigger.fire();
      while (!latch.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t i = read++;
    return InputEmbedding{"r" + std::to_string(i), generated_vector(i, 4)};
  });
  ScopedCapture capture;
  metrics::SharedMetrics shared = metrics::make_shared_metrics();
  std::vector<LabelledEmbedding> findings = drain(collect_findings(std::move(input), *svm, *forest, latch, shared));
  // Flagged indices below 5006 are 3, 10, ..., 5001; (5001 - 3) / 7 + 1 = 715.
  ASSERT_EQ(findings.size(), 715u);  // i % 7 == 3 below 5006
  // The collected finding keeps its vector; clear_inversion_marks below is what drops it.
  EXPECT_EQ(findings[0].embedding, generated_vector(3, 4));
  EXPECT_EQ(read, 5007u);
  EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "Processing batch"),
            (std::vector<std::string>{"Processing batch of 5000", "Processing batch of 6"}));
  auto staging = output::ScanReportExt::StagedFindings::create();
  ASSERT_TRUE(staging.has_value());
  // Builds the report by hand from the drained findings. The metadata already carries @TIMESTAMP@,
  // so the file is compared without masking, and the latch becomes the sink's cancelled flag.
  auto metrics = output::ScanReportExt::scan_report_json_sink(
      *std::move(staging), inversion::clear_inversion_marks(stream_of(std::move(findings))),
      output::ScanMetadata{"@TIMESTAMP@", "svm.json", {"embeddings.jsonl", std::nullopt}}, std::move(shared),
      [&latch] { return latch.is_cancelled(); }, "embeddings");
  ASSERT_TRUE(metrics.has_value());
  Expected e;
  // The count includes r5006, the record read while the latch was set.
  e.total = 5007;
  e.cancelled = true;
  add_generated(e, 0, 5006);
  EXPECT_EQ(read_file("quorvane_pii_audit_embeddings.json"), expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  while (capture.messages(Level::Warn).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The collection hands the findings on with their vectors, and lets go of
// the scan stream, with its references to the metrics, as soon as it has
// ended; clearing the inversion marks drops every vector as it passes.
TEST_F(ScanCommandTest, CollectionReleasesTheStreamAtItsEndAndClearingDropsTheVectors) {
  // Runs the same 20 records twice: once keeping vectors and once passing them through
  // clear_inversion_marks.
  auto svm = quorvane_marrowgate_core::svm::Svm::load_from_file("svm.json");
  auto forest = quorvane_marrowgate_core::forest::RandomForestClassifier::load_from_file("forest.json");
  ASSERT_TRUE(svm.has_value() && forest.has_value());
  for (bool clear : {false, true}) {
    std::size_t i = 0;
    auto input = platform::make_fn_stream<InputEmbedding>([&]() -> std::optional<InputEmbedding> {
      if (i == 20) return std::nullopt;
      const std::size_t k = i++;
      return InputEmbedding{"r" + std::to_string(k), generated_vector(k, 4)};
    });
    metrics::SharedMetrics shared = metrics::make_shared_metrics();
    platform::BoxStream<LabelledEmbedding> findings =
        collect_findings(std::move(input), *svm, *forest, quiet_latch(), shared);
    if (clear) findings = inversion::clear_inversion_marks(std::move(findings));
    std::vector<std::string> ids;
    // The flagged ids below 20 are 3, 10 and 17, in input order.
    while (std::optional<LabelledEmbedding> f = findings->next()) {
      ids.push_back(f->id);
      EXPECT_EQ(f->embedding.has_value(), !clear) << f->id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r10", "r17"}));
    // Only the test's own handle remains after the last finding, so every reference the stream's
    // stages took is already gone.
    EXPECT_EQ(shared.use_count(), 1);  // while `findings` still exists
  }
}

// Ctrl+C during a run of records that screening cannot take: the record
// read after the latch is set is counted and dropped, as ever, and the
// input is not read further.
TEST_F(ScanCommandTest, LatchEndsTheInputAmidUnscreenableRecords) {
  // r0 is 4 wide and sets the width, and r1 and r2 are 3 wide and skipped. The latch is set before
  // r3 is returned, so r3 is counted and dropped, and reading stops at 4.
  auto svm = quorvane_marrowgate_core::svm::Svm::load_from_file("svm.json");
  auto forest = quorvane_marrowgate_core::forest::RandomForestClassifier::load_from_file("forest.json");
  ASSERT_TRUE(svm.has_value() && forest.has_value());
  stream::ManualTrigger trigger;
  stream::LatchedCancel latch(trigger);
  std::size_t read = 0;
  auto input = platform::make_fn_stream<InputEmbedding>([&]() -> std::optional<InputEmbedding> {
    if (read == 1000) return std::nullopt;
    if (read == 3) {
      trigger.fire();
      while (!latch.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t i = read++;
    // r0 is not flagged (0 % 7 != 3), which is why no finding is expected.
    return InputEmbedding{"r" + std::to_string(i), generated_vector(i, i == 0 ? 4 : 3)};
  });
  ScopedCapture capture;
  metrics::SharedMetrics shared = metrics::make_shared_metrics();
  const std::vector<LabelledEmbedding> findings =
      drain(collect_findings(std::move(input), *svm, *forest, latch, shared));
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(read, 4u);
  // All four records read count toward the total, including the two skipped ones and the one read
  // after cancelling.
  EXPECT_EQ(shared->with_lock([](metrics::ScanMetrics& m) { return m.total_embeddings; }), 4u);
  EXPECT_EQ(with_prefix(capture.messages(Level::Warn), "Skipping"),
            (std::vector<std::string>{
                "Skipping embedding \"r1\": it has 3 values, but this scan screens 4-dim embeddings",
                "Skipping embedding \"r2\": it has 3 values, but this scan screens 4-dim embeddings"}));
  // Only r0 is classified, in a batch of 1.
  EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "Processing batch"),
            (std::vector<std::string>{"Processing batch of 1"}));
  // Waits for a WARN starting with "Execution" before the capture ends, so it is captured rather
  // than lost.
  while (with_prefix(capture.messages(Level::Warn), "Execution").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// With the latch set before the scan, one record is read and counted and
// none classified. A first record that cannot be screened ends the search
// for a width there: it is dropped unchecked, without a WARN, and no width
// check runs (the labelling model here needs 512 values).
TEST_F(ScanCommandTest, LatchSetBeforeTheScanCountsOneRecord) {
  // Both cases expect a total of 1 and cancelled true. The second shows that a first record
  // holding an infinity is dropped without a WARN and without a width check.
  struct Case {
    const char* what;
    std::string forest;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"screenable first record", forest_json(), generated_jsonl(20, 4)},
      {"first record with an infinity", forest_json(R"(,"n_features":512)"),
       R"({"id":"odd","embedding":[1e39,0.25,0.5,0]})" "\n" + generated_jsonl(20, 4)},
  };
  for (const Case& c : cases) {
    write_file("forest.json", c.forest);
    write_file("embeddings.jsonl", c.input);
    ScopedCapture capture;
    // The loop that follows waits until this latch reports cancellation, so the scan starts
    // already cancelled.
    stream::LatchedCancel latch([] {});
    while (!latch.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto result = scan(JsonlFile{"embeddings.jsonl"}, std::nullopt, latch);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    Expected e;
    e.total = 1;
    e.cancelled = true;
    EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
              expected_report("svm.json", "jsonl", "embeddings.jsonl", e))
        << c.what;
    // The cancellation reaches the returned metrics as well as the report.
    EXPECT_TRUE(result->cancelled);
    while (capture.messages(Level::Warn).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(with_prefix(capture.messages(Level::Warn), "Skipping").empty()) << c.what;
  }
}

// Records are 1024 wide and the model 512, so each is cut to its first 512 values. "short" has
// only 300 values, so it cannot be cut; it is dropped without being counted, which gives a total
// of 9 of 10.
TEST_F(ScanCommandTest, NarrowerScreeningModelReducesAndDropsShortRecords) {
  write_file("svm.json", svm_json(512));
  std::string text;
  for (std::size_t i = 0; i < 10; ++i) {
    // All non-zero values of a generated record lie in the prefix. For r3, the values 1, 0.75, 0.5
    // keep value 0 at least 0.5 and value 1 above 0.5 whether or not they are rescaled by their
    // length of about 1.35, so the findings match the unreduced input.
    text += i == 5 ? jsonl_line("short", std::vector<float>(300, 0.5f)) : jsonl_line("r" + std::to_string(i), generated_vector(i, 1024));
  }
  write_file("embeddings.jsonl", text);
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 9;
  add_generated(e, 0, 10);
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  EXPECT_EQ(with_prefix(capture.messages(Level::Warn), "Skipping"),
            (std::vector<std::string>{
                "Skipping embedding that could not be reduced: cannot reduce a 300-dim embedding to 512 dimensions"}));
}

// With every record reduced to the model's prefix, a value that is not
// finite still costs its record, wherever it sits (r3's lies beyond the
// prefix) and even in the first record, whose place in setting the data
// width r1 takes; such a record is counted, unlike one that cannot be
// reduced.
TEST_F(ScanCommandTest, NarrowerScreeningModelSkipsRecordsWithValuesThatAreNotFinite) {
  write_file("svm.json", svm_json(512));
  // Formats the 1024 generated values as text and replaces the one at `odd_at` with a literal such
  // as "1e39". That gives a record no float vector could express directly.
  const auto line = [](std::size_t i, std::size_t odd_at, const char* odd) {
    std::vector<std::string> values;
    for (float v : generated_vector(i, 1024)) values.push_back(fmt::format("{}", v));
    values[odd_at] = odd;
    return fmt::format(R"({{"id":"r{}","embedding":[{}]}})", i, fmt::join(values, ",")) + "\n";
  };
  std::string text;
  // r0 holds -inf at index 0, r3 holds inf at index 700 beyond the 512 prefix, and r5 is 300 wide.
  // Only r5 goes uncounted, giving a total of 11 of 12.
  for (std::size_t i = 0; i < 12; ++i) {
    if (i == 0) {
      text += line(0, 0, "-1e39");
    } else if (i == 3) {
      text += line(3, 700, "1e39");
    } else if (i == 5) {
      text += jsonl_line("r5", std::vector<float>(300, 0.5f));
    } else {
      text += jsonl_line("r" + std::to_string(i), generated_vector(i, 1024));
    }
  }
  write_file("embeddings.jsonl", text);
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 11;
  add_generated(e, 4, 12);  // r3 would have been a finding
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  EXPECT_EQ(with_prefix(capture.messages(Level::Warn), "Skipping"),
            (std::vector<std::string>{
                "Skipping embedding \"r0\": its value at index 0 is -inf, not a finite 32-bit float",
                "Skipping embedding \"r3\": its value at index 700 is inf, not a finite 32-bit float",
                "Skipping embedding that could not be reduced: cannot reduce a 300-dim embedding to 512 dimensions"}));
}

TEST_F(ScanCommandTest, EveryBatchFailingTheLabellingGateLeavesNoFindings) {
  // Screening reduces records to 32 values, while the labelling tiers start at 64. Each batch
  // therefore fails labelling: 5001 records make two batches and two identical WARNs.
  write_file("svm.json", svm_json(32));
  write_file("forest.json", forest_json(tiers_json({64, 128})));
  write_file("embeddings.jsonl", generated_jsonl(5001, 128));
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 5001;
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  EXPECT_EQ(with_prefix(capture.messages(Level::Warn), "Failed"),
            (std::vector<std::string>(2, "Failed to process batch: Contact Quorvane Labs to request a compatible model.")));
  // The DEBUG note about the width mismatch is logged once, not once per batch.
  EXPECT_EQ(with_prefix(capture.messages(Level::Debug), "the labelling model"),
            (std::vector<std::string>{"the labelling model supports dimensions up to 128 but inputs are reduced to 32 "
                                      "for screening; dimensions above that will not contribute to labelling"}));
}

// The staging file is made before the scan: without it, nothing is read,
// nothing is classified and no report is written.
TEST_F(ScanCommandTest, StagingDirectoryMissingFailsBeforeTheScan) {
  write_file("embeddings.jsonl", generated_jsonl(20, 4));
  // Points the staging folder at a folder that does not exist, so creating the staging file fails
  // with NotFound.
  qmg_test::ScopedEnv env("TMPDIR", (fs::current_path() / "missing").string());
  ScopedCapture capture;
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_TRUE(with_prefix(capture.messages(Level::Debug), "Processing batch").empty());
  // Failing before the scan means no INFO line and no report file.
  EXPECT_TRUE(capture.messages(Level::Info).empty());
  EXPECT_FALSE(fs::exists("quorvane_pii_audit_embeddings.json"));
}

// Each finding reaches the staging file as the scan yields it: while the
// scan is under way, the findings of the batches classified so far are
// already there.
TEST_F(ScanCommandTest, FindingsAreStagedAsTheyAreFound) {
  auto svm = quorvane_marrowgate_core::svm::Svm::load_from_file("svm.json");
  auto forest = quorvane_marrowgate_core::forest::RandomForestClassifier::load_from_file("forest.json");
  ASSERT_TRUE(svm.has_value() && forest.has_value());
  auto staged = output::ScanReportExt::StagedFindings::create();
  ASSERT_TRUE(staged.has_value());
  metrics::SharedMetrics shared = metrics::make_shared_metrics();
  std::size_t read = 0;
  std::uint64_t staged_bytes = 0;
  auto input = platform::make_fn_stream<InputEmbedding>([&]() -> std::optional<InputEmbedding> {
    if (read == 15000) return std::nullopt;
    // At 12000 records read, batches r0..r4999 and r5000..r9999 are classified and r10000.. is
    // filling. Only the first two batches' findings can be staged by then.
    if (read == 12000) staged_bytes = temporary_bytes();
    const std::size_t i = read++;
    return InputEmbedding{"r" + std::to_string(i), generated_vector(i, 4)};
  });
  platform::BoxStream<LabelledEmbedding> findings =
      inversion::clear_inversion_marks(collect_findings(std::move(input), *svm, *forest, quiet_latch(), shared));
  auto metrics = output::ScanReportExt::scan_report_json_sink(
      *std::move(staged), std::move(findings),
      output::ScanMetadata{"@TIMESTAMP@", "svm.json", {"embeddings.jsonl", std::nullopt}}, std::move(shared),
      [] { return false; }, "embeddings");
  ASSERT_TRUE(metrics.has_value());
  Expected e;
  add_generated(e, 0, 10000);
  // While the third batch is read: the first two batches' findings, commas
  // between them, but for what the 8 KiB buffer holds.
  EXPECT_GT(staged_bytes + 8192, e.details.size());
  EXPECT_LE(staged_bytes, e.details.size());
  EXPECT_EQ(metrics->total_embeddings, 15000u);
  // The staging file is gone once the sink has written the report.
  EXPECT_TRUE(staging_empty());
}

TEST_F(ScanCommandTest, HiddenFileStem) {
  // The stem of ".hidden" is the whole name, because a leading dot alone does not start an
  // extension.
  write_file("dir/.hidden", generated_jsonl(4, 4));
  auto result = scan(JsonlFile{"dir/.hidden"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 4;
  add_generated(e, 0, 4);
  EXPECT_EQ(masked_report("quorvane_pii_audit_.hidden.json"), expected_report("svm.json", "jsonl", "dir/.hidden", e));
}

TEST_F(ScanCommandTest, PathWithoutFileNameFailsBeforeWriting) {
  // None of these paths has a file name, so report_stem yields none. The error must quote the
  // path, and the work and staging folders must stay as they were.
  for (const char* path : {"/", "..", "."}) {
    const std::size_t before = files_in_work();
    auto result = scan(JsonlFile{path});
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_NE(result.error().message().find(path), std::string::npos) << result.error().message();
    EXPECT_EQ(files_in_work(), before);
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(ScanCommandTest, ModelLoadFailuresCarryTheHint) {
  const std::string hint =
      "If the model names a newer embedding model than this build of marrowgate supports, upgrade or contact Quorvane "
      "Labs to request support for it.";
  write_file("embeddings.jsonl", generated_jsonl(4, 4));
  // A missing screening model fails with the hint, and its cause carries the file read error.
  auto no_svm = handle_command(JsonlFile{"embeddings.jsonl"}, "missing.json", "forest.json", std::nullopt,
                               std::nullopt, quiet_latch(), 5);
  ASSERT_FALSE(no_svm.has_value());
  EXPECT_EQ(no_svm.error().message(), "Failed to load the screening model. " + hint);
  ASSERT_NE(no_svm.error().cause(), nullptr);
  EXPECT_TRUE(no_svm.error().cause()->message().starts_with("File read error: ")) << no_svm.error().cause()->message();

  // With the screening model in place, a missing labelling model fails the same way under its own
  // message. No report is written for either.
  auto no_forest = handle_command(JsonlFile{"embeddings.jsonl"}, "svm.json", "missing.json", std::nullopt,
                                  std::nullopt, quiet_latch(), 5);
  ASSERT_FALSE(no_forest.has_value());
  EXPECT_EQ(no_forest.error().message(), "Failed to load the labelling model. " + hint);
  ASSERT_NE(no_forest.error().cause(), nullptr);
  EXPECT_EQ(no_forest.error().cause()->io_kind(), platform::IoKind::NotFound);
  EXPECT_FALSE(fs::exists("quorvane_pii_audit_embeddings.json"));
}

TEST_F(ScanCommandTest, MissingInputIsTheReadersError) {
  auto result = scan(JsonlFile{"absent.jsonl"});
  ASSERT_FALSE(result.has_value());
  // The reader's error, unchanged: its chain ends in the system's error.
  const platform::Error* last = &result.error();
  while (last->cause() != nullptr) last = last->cause();
  EXPECT_EQ(last->io_kind(), platform::IoKind::NotFound);
  EXPECT_FALSE(fs::exists("quorvane_pii_audit_absent.json"));
}

TEST_F(ScanCommandTest, LabellingModelNarrowerThanItsMinimumWidthFails) {
  write_file("embeddings.jsonl", generated_jsonl(3, 384));
  write_file("svm.json", svm_json(384));
  // Both ways of giving a minimum width, tiers starting at 512 and n_features 512, must give the
  // same message for 384-wide input, with no cause attached.
  for (const std::string& extra : {tiers_json({512, 1024}), std::string(R"(,"n_features":512)")}) {
    write_file("forest.json", forest_json(extra));
    auto result = scan(JsonlFile{"embeddings.jsonl"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Input embeddings are 384-dimensional, but the selected model requires at least 512 dimensions. Provide "
              "embeddings with at least 512 dimensions, or contact Quorvane Labs to request a model that supports "
              "384-dimensional embeddings.");
    EXPECT_EQ(result.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists("quorvane_pii_audit_embeddings.json"));
  }
}

TEST_F(ScanCommandTest, UnreconcilableScreeningModelFailsWithItsCause) {
  // An 8-wide screening model that names an embedding model, with 4-wide input. The scan must
  // fail, with the model's own complaint as the cause.
  write_file("svm.json", svm_json(8, R"(,"embedding_model":"gtr")"));
  write_file("embeddings.jsonl", generated_jsonl(3, 4));
  auto result = scan(JsonlFile{"embeddings.jsonl"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Unable to scan 4-dimensional embeddings with the selected model, which expects 8 dimensions. Provide "
            "8-dimensional embeddings, or contact Quorvane Labs to request a model that supports 4-dimensional "
            "embeddings.");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().cause()->message().starts_with("input embeddings are 4-dim but this SVM was trained on"));
}

TEST_F(ScanCommandTest, PdfFailureComesAfterTheCompleteJsonReport) {
  write_file("embeddings.jsonl", generated_jsonl(4, 4));
  ScopedCapture capture;
  // The PDF path lies under folders that do not exist, so the PDF write fails after the JSON
  // report is written.
  auto result = scan(JsonlFile{"embeddings.jsonl"}, fs::path("no/such/dir/report.pdf"));
  ASSERT_FALSE(result.has_value());
  Expected e;
  e.total = 4;
  add_generated(e, 0, 4);
  EXPECT_EQ(masked_report("quorvane_pii_audit_embeddings.json"),
            expected_report("svm.json", "jsonl", "embeddings.jsonl", e));
  // The JSON report is complete and announced even though the command as a whole fails.
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Scan report written to ./quorvane_pii_audit_embeddings.json."}));
}

}  // namespace
}  // namespace quorvane_marrowgate::scan::cli

namespace quorvane_marrowgate::scan::cli {
namespace {

// The row formulas of the Parquet fixtures (tools/parquet-fixtures).
std::string fixture_id(std::size_t i) {
  // Checked in this order. i = 4 or 54 gives an empty id, i = 3 or 10 a non-ASCII id, and i = 5
  // gives "id-5". An empty id still appears in pii_details as "".
  if (i % 50 == 4) return "";
  if (i % 7 == 3) return "ид-" + std::to_string(i) + "-é";
  return "id-" + std::to_string(i);
}
float fixture_value(std::size_t i, std::size_t j) {
  // The value is (i * 37 + j * 11) mod 997, divided by 16, minus 31, which ranges from -31 to
  // 31.25. For i = 1, j = 0: 37 / 16 - 31 = -28.6875.
  return static_cast<float>(static_cast<double>((i * 37 + j * 11) % 997) / 16.0 - 31);
}

// The finding of fixture row i, if the test models flag it.
void add_fixture_row(Expected& e, std::size_t i) {
  // The same rule as svm_json: a row is flagged only when value 0 is at least 0.5. Written as a
  // negation so that a NaN also counts as not flagged.
  if (!(fixture_value(i, 0) >= 0.5f)) return;
  ++e.pii;
  if (!e.details.empty()) e.details += ',';
  // The same split as tree_json: value 1 at most 0.5 gives Name, and anything above gives Email
  // and PhoneNumber.
  if (fixture_value(i, 1) <= 0.5f) {
    ++e.name;
    e.details += R"({"id":")" + fixture_id(i) + R"(","labels":["Name"]})";
  } else {
    ++e.email;
    ++e.phone;
    e.details += R"({"id":")" + fixture_id(i) + R"(","labels":["Email","PhoneNumber"]})";
  }
}

TEST_F(ScanCommandTest, ParquetScan) {
  // The fixture lies under the source folder, not the workspace, so the report records the full
  // input path under the "parquet" key.
  const fs::path input = fs::path(QMG_SOURCE_DIR) / "platform/parquet/testdata/pw_fsl_multi_rowgroup.parquet";
  ScopedCapture capture;
  auto result = scan(ParquetFile{input});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 2600;
  for (std::size_t i = 0; i < 2600; ++i) add_fixture_row(e, i);
  // Guards against a fixture with no flagged rows, which would make the comparison prove nothing
  // about findings.
  ASSERT_GT(e.pii, 0u);
  EXPECT_EQ(masked_report("quorvane_pii_audit_pw_fsl_multi_rowgroup.json"),
            expected_report("svm.json", "parquet", input.string(), e));
}

// A NaN or an infinity stored in a Parquet float column (written by
// DuckDB): the row is skipped like one read from JSON, in row order.
TEST_F(ScanCommandTest, ParquetRowsWithValuesThatAreNotFiniteAreSkipped) {
  // A 60-row Parquet fixture holding NaN and infinite values in its float column.
  const fs::path input = fs::path(QMG_SOURCE_DIR) / "platform/parquet/testdata/duck_list_nonfinite.parquet";
  ScopedCapture capture;
  auto result = scan(ParquetFile{input});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Expected e;
  e.total = 60;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < 60; ++i) {
    // Rows whose index ends in 5, 7 or 8 hold a NaN at index 2, inf at index 0 or -inf at index 3.
    // Every other row is expected to be classified as usual.
    const char* odd = i % 10 == 5   ? "2 is NaN"
                      : i % 10 == 7 ? "0 is inf"
                      : i % 10 == 8 ? "3 is -inf"
                                    : nullptr;
    if (odd == nullptr) {
      add_fixture_row(e, i);
    } else {
      // The skipped rows still count toward the total of 60, and their WARNs must come in row
      // order.
      warnings.push_back(fmt::format("Skipping embedding \"{}\": its value at index {}, not a finite 32-bit float",
                                     fixture_id(i), odd));
    }
  }
  ASSERT_GT(e.pii, 0u);
  EXPECT_EQ(masked_report("quorvane_pii_audit_duck_list_nonfinite.json"),
            expected_report("svm.json", "parquet", input.string(), e));
  EXPECT_EQ(capture.messages(Level::Warn), warnings);
}

}  // namespace
}  // namespace quorvane_marrowgate::scan::cli
