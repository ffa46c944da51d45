// The command line and the start-up sequence, through the built program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

// Passed as the environment of the store server that StandInStore spawns.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One command line and what it must produce: the exit status, which streams carry text, and a
// substring to find.
struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool stdout_has_text;
  bool stderr_has_text;
  const char* expect;  // substring of the stream that has text
  // Makes test output show the case's name instead of a dump of its bytes.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, ExitStatusAndStreams) {
  const StatusCase& c = GetParam();
  const qmg_test::TempDir tmp("e2e-status");
  const auto& dir = tmp.path();
  // Runs in an empty folder, so no file there can change the outcome.
  e2e::Outcome o = e2e::run(c.args, {.cwd = dir});
  EXPECT_EQ(o.status, c.status) << o.out << o.err;
  EXPECT_EQ(!o.out.empty(), c.stdout_has_text) << o.out;
  EXPECT_EQ(!o.err.empty(), c.stderr_has_text) << o.err;
  // The expected text is searched for on stdout when the case expects text there, and on stderr
  // otherwise. When both streams are empty, as for empty_model_after_equals, the empty expectation
  // matches trivially.
  EXPECT_THAT(c.stdout_has_text ? o.out : o.err, HasSubstr(c.expect));
}

// The demo weights and embeddings, by absolute path: the cases run in an
// empty directory.
std::string example(const char* name) { return (e2e::source_dir() / "examples" / name).string(); }

// Prefixes silent verbosity and the demo SVM and forest weights by absolute path, then appends the
// tail. Cases built on it reach a real scan, so only the tail decides between status 0 and an
// option error.
std::vector<std::string> demo_scan(std::vector<std::string> tail) {
  std::vector<std::string> args = {"-v", "silent", "scan", "-s", example("demo-svm.json"),
                                   "-f", example("demo-forest.json.gz")};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// Every refused command line exits with status 2 and writes only to stderr, while help and version
// write only to stdout and exit 0; --version is accepted only at the top level. Errors name the
// long form of the option, as in "error: --name: ...", even when the short form was given. The
// last argument names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTest,
    ::testing::Values(
        StatusCase{"no_arguments", {}, 2, false, true, "Subcommands:"},
        StatusCase{"scan_alone", {"scan"}, 2, false, true, "Scan for PII from various sources"},
        StatusCase{"scan_alone_after_globals", {"-d", "-v", "silent", "scan"}, 2, false, true,
                   "Usage: quorvane-marrowgate scan [OPTIONS] SUBCOMMAND\n"},
        StatusCase{"version_short", {"-V"}, 0, true, false, "quorvane-marrowgate 0.2.1\n"},
        StatusCase{"version_long", {"--version"}, 0, true, false, "quorvane-marrowgate 0.2.1\n"},
        StatusCase{"version_on_scan", {"scan", "--version"}, 2, false, true, "--version"},
        StatusCase{"help", {"--help"}, 0, true, false, "scan"},
        StatusCase{"help_subcommand", {"help", "scan"}, 0, true, false, "jsonl-file"},
        StatusCase{"help_unknown_name", {"help", "bogus"}, 2, false, true, "unrecognized subcommand 'bogus'"},
        StatusCase{"capital_verbosity", {"-v", "Silent", "scan", "jsonl-file"}, 2, false, true, "Silent"},
        // A refused -v value before `scan` is the value error, not the help
        // of `scan` given alone.
        StatusCase{"bogus_verbosity_before_scan_alone", {"-v", "bogus", "scan"}, 2, false, true,
                   "error: --verbosity: bogus not in {silent,summary,default}\n"},
        StatusCase{"capital_verbosity_before_scan_alone", {"-v", "Silent", "scan"}, 2, false, true,
                   "error: --verbosity: Silent not in {silent,summary,default}\n"},
        StatusCase{"capital_verbosity_after_scan", {"scan", "-v", "Silent", "jsonl-file"}, 2, false, true,
                   "error: --verbosity: Silent not in {silent,summary,default}\n"},
        StatusCase{"unknown_option", {"scan", "jsonl-file", "--bogus"}, 2, false, true, "--bogus"},
        StatusCase{"missing_input_source", {"scan", "-m", "gtr"}, 2, false, true, "Usage:"},
        StatusCase{"option_twice", {"scan", "-m", "a", "-m", "b", "jsonl-file"}, 2, false, true, "Usage:"},
        StatusCase{"empty_path", {"scan", "jsonl-file", "-p", ""}, 2, false, true, "--path"},
        // The hidden weight options are named in their errors like any other.
        StatusCase{"empty_svm_weights", {"scan", "-s", "", "jsonl-file"}, 2, false, true,
                   "error: --svm-weights: a value is required but none was supplied\n"},
        StatusCase{"svm_weights_twice", {"scan", "-s", "a", "-s", "b", "jsonl-file"}, 2, false, true,
                   "error: --svm-weights: At Most 1 required but received 2\n"},
        StatusCase{"empty_forest_weights", {"scan", "-f", "", "jsonl-file"}, 2, false, true,
                   "error: --forest-weights: a value is required but none was supplied\n"},
        StatusCase{"forest_weights_twice", {"scan", "jsonl-file", "-f", "a", "-f", "b"}, 2, false, true,
                   "error: --forest-weights: At Most 1 required but received 2\n"},
        // `--name=` with nothing after `=` is an empty value; it never takes
        // the next argument.
        StatusCase{"empty_path_after_equals", demo_scan({"jsonl-file", "--path=", example("embeddings.jsonl")}), 2,
                   false, true, "error: --path: a value is required but none was supplied\n"},
        StatusCase{"empty_path_after_equals_before_option", {"scan", "jsonl-file", "--path=", "-m", "x"}, 2, false,
                   true, "error: --path: a value is required but none was supplied\n"},
        StatusCase{"empty_path_after_equals_last", {"scan", "-m", "x", "parquet-file", "--path="}, 2, false, true,
                   "error: --path: a value is required but none was supplied\n"},
        StatusCase{"empty_report_path_after_equals", {"scan", "--report-path=", "jsonl-file"}, 2, false, true,
                   "error: --report-path: a value is required but none was supplied\n"},
        StatusCase{"empty_svm_weights_after_equals", {"scan", "--svm-weights=", "jsonl-file"}, 2, false, true,
                   "error: --svm-weights: a value is required but none was supplied\n"},
        StatusCase{"empty_forest_weights_after_equals", {"scan", "jsonl-file", "--forest-weights="}, 2, false, true,
                   "error: --forest-weights: a value is required but none was supplied\n"},
        StatusCase{"empty_verbosity_after_equals", {"scan", "jsonl-file", "--verbosity="}, 2, false, true,
                   "not in {silent,summary,default}"},
        StatusCase{"empty_model_after_equals",
                   demo_scan({"--model=", "jsonl-file", "-p", example("embeddings.jsonl")}), 0, false, false, ""},
        // `--name=`, an option given an empty value, is an option and never
        // the value of the option before it.
        StatusCase{"model_named_like_an_option",
                   demo_scan({"-m", "--path=", "jsonl-file", "-p", example("embeddings.jsonl")}), 2, false, true,
                   "error: --model: 1 required MODEL missing\n"},
        // Short options take the value after `=`.
        StatusCase{"short_values_after_equals",
                   demo_scan({"-m=demo", "jsonl-file", "-p=" + example("embeddings.jsonl")}), 0, false, false, ""},
        StatusCase{"debug_with_a_value", {"scan", "jsonl-file", "--debug=false"}, 2, false, true,
                   "unexpected value 'false' for '--debug'"},
        // An option where a value belongs is the missing value, not the value.
        StatusCase{"model_then_flag", {"scan", "jsonl-file", "-m", "-d"}, 2, false, true,
                   "error: --model: 1 required MODEL missing\n"},
        StatusCase{"path_then_option", demo_scan({"jsonl-file", "-p", "-m", "demo"}), 2, false, true,
                   "error: --path: 1 required PATH missing\n"},
        StatusCase{"flag_after_separator", {"scan", "jsonl-file", "-m", "y", "--", "-d"}, 2, false, true,
                   "error: unexpected argument '-d' found\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every help page: where it is asked for, the usage line naming the whole
// command, and the layout.
struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  const char* usage;  // the page's usage line
  friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
};

class HelpPageTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpPageTest, PageOfTheCommandAskedFor) {
  const HelpCase& c = GetParam();
  e2e::Outcome o = e2e::run(c.args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // A newline is put before the output so that a usage line on the very first line still matches.
  // The usage line must be a whole line followed by a blank one.
  EXPECT_THAT("\n" + o.out, HasSubstr(std::string("\n") + c.usage + "\n\n")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("\n\nOptions:\n")) << o.out;
  // Only pages whose usage line names SUBCOMMAND list subcommands.
  if (std::string(c.usage).find("SUBCOMMAND") != std::string::npos) {
    EXPECT_THAT(o.out, HasSubstr("\n\nSubcommands:\n")) << o.out;
  }
  // One blank line after each list, never two.
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("\n\n\n"))) << o.out;
  EXPECT_THAT(o.out, ::testing::EndsWith("\n\n")) << o.out;
  // The weight options stay hidden on every page.
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("svm-weights")));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("forest-weights")));
}

// The usage lines of the four commands that have pages; the pages of the help subcommand itself
// are spelled out in their cases.
constexpr const char* kTopUsage = "Usage: quorvane-marrowgate [OPTIONS] SUBCOMMAND";
constexpr const char* kScanUsage = "Usage: quorvane-marrowgate scan [OPTIONS] SUBCOMMAND";
constexpr const char* kJsonlUsage = "Usage: quorvane-marrowgate scan jsonl-file [OPTIONS]";
constexpr const char* kParquetUsage = "Usage: quorvane-marrowgate scan parquet-file [OPTIONS]";

// -h and --help show the page of the command they follow and ignore anything after them, even an
// unknown option. help followed by names shows the page of the command those names reach from
// where help stands.
INSTANTIATE_TEST_SUITE_P(
    Pages, HelpPageTest,
    ::testing::Values(
        HelpCase{"top_long", {"--help"}, kTopUsage},
        HelpCase{"top_short", {"-h"}, kTopUsage},
        // `-h` belongs to the level at which it stands.
        HelpCase{"top_short_before_scan", {"-h", "scan"}, kTopUsage},
        HelpCase{"top_long_before_input_source", {"--help", "scan", "jsonl-file"}, kTopUsage},
        HelpCase{"top_short_before_unknown", {"-h", "scan", "--bogus"}, kTopUsage},
        HelpCase{"scan_short", {"scan", "-h"}, kScanUsage},
        HelpCase{"scan_short_before_input_source", {"scan", "-h", "jsonl-file"}, kScanUsage},
        HelpCase{"jsonl_short", {"scan", "jsonl-file", "-h"}, kJsonlUsage},
        HelpCase{"parquet_long", {"scan", "parquet-file", "--help"}, kParquetUsage},
        // The `help` subcommand alone shows the command it stands under.
        HelpCase{"help_alone", {"help"}, kTopUsage},
        HelpCase{"scan_help_alone", {"scan", "help"}, kScanUsage},
        HelpCase{"help_scan", {"help", "scan"}, kScanUsage},
        HelpCase{"help_scan_jsonl", {"help", "scan", "jsonl-file"}, kJsonlUsage},
        HelpCase{"scan_help_parquet", {"scan", "help", "parquet-file"}, kParquetUsage},
        HelpCase{"help_help", {"help", "help"}, "Usage: quorvane-marrowgate help [OPTIONS] [subcommand...]"},
        HelpCase{"help_short", {"help", "-h"}, "Usage: quorvane-marrowgate help [OPTIONS] [subcommand...]"},
        HelpCase{"scan_help_short", {"scan", "help", "-h"},
                 "Usage: quorvane-marrowgate scan help [OPTIONS] [subcommand...]"}),
    [](const auto& info) { return std::string(info.param.name); });

// On both input-source pages the weight options are absent and the other options come in a fixed
// order.
TEST(HelpTest, HiddenWeightOptionsAndOrder) {
  for (const char* source : {"jsonl-file", "parquet-file"}) {
    e2e::Outcome o = e2e::run({"scan", source, "--help"});
    ASSERT_EQ(o.status, 0);
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("svm-weights")));
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("forest-weights")));
    auto options = o.out.find("Options:\n"), path = o.out.find("--path"), model = o.out.find("--model"),
         report = o.out.find("--report-path"), verbosity = o.out.find("--verbosity"), debug = o.out.find("--debug"),
         help = o.out.find("--help");
    ASSERT_NE(debug, std::string::npos);
    ASSERT_NE(help, std::string::npos);
    // find('\n', options) + 1 is the start of the line after Options:, which must begin with the
    // short and long forms of --path.
    EXPECT_EQ(o.out.find('\n', options) + 1, o.out.find("  -p,--path")) << "--path comes first\n" << o.out;
    EXPECT_LT(path, model);
    EXPECT_LT(model, report);
    EXPECT_LT(report, verbosity);
    EXPECT_LT(verbosity, debug);
    EXPECT_LT(path, help);
  }
}

TEST(StartupTest, MissingModelIsOneLine) {
  const qmg_test::TempDir tmp("e2e-nomodel");
  const auto& dir = tmp.path();
  // With or without weight files, which do not exist here, the missing model is reported alone on
  // one line. So the model check comes before any loading, and this runtime error exits 1 rather
  // than 2.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"scan", "jsonl-file"},
        std::vector<std::string>{"scan", "-s", "a.json", "-f", "b.json", "jsonl-file"}}) {
    e2e::Outcome o = e2e::run(args, {.cwd = dir});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: --model is required for scan\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(StartupTest, DebugFileCreatedBeforeModelError) {
  const qmg_test::TempDir tmp("e2e-debug");
  const auto& dir = tmp.path();
  // With -d the debug log must already exist in the working folder when the model error ends the
  // run.
  e2e::Outcome o = e2e::run({"-d", "scan", "jsonl-file"}, {.cwd = dir});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: --model is required for scan\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "quorvane_marrowgate_debug.log"));
}

TEST(StartupTest, DebugFileThatCannotBeOpened) {
  // Tests run as root, for whom permission bits do not stop a write; a
  // directory standing where the log file goes stops everybody.
  const qmg_test::TempDir tmp("e2e-debugdir");
  const auto& dir = tmp.path();
  std::filesystem::create_directory(dir / "quorvane_marrowgate_debug.log");
  e2e::Outcome o = e2e::run({"-d", "scan", "jsonl-file"}, {.cwd = dir});
  EXPECT_EQ(o.status, 1);
  // The error chain is the top message, a blank line, "Caused by:" and then the cause indented
  // four spaces.
  EXPECT_EQ(o.err, "Error: Failed to create or open debug file.\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST(StartupTest, SilentPrintsOnlyTheTopLevelError) {
  const qmg_test::TempDir tmp("e2e-silent");
  const auto& dir = tmp.path();
  // HOME is given no value for this run. With silent verbosity only the top-level error reaches
  // stderr, and no home-directory warning joins it.
  e2e::Outcome o = e2e::run({"-v", "silent", "scan", "-m", "x", "jsonl-file", "-p", "missing.jsonl", "-s",
                             "missing-svm.json", "-f", "missing-forest.json"},
                            {.cwd = dir, .env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("Error: "));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Home directory")));
}

}  // namespace

namespace {

TEST(StartupTest, ScanErrorWithItsCause) {
  const qmg_test::TempDir tmp("e2e-causes");
  const auto& dir = tmp.path();
  // The demo model with weight files that do not exist makes loading fail, and its single cause is
  // shown unnumbered.
  e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", "missing-svm.json", "-f", "missing-forest.json",
                             "jsonl-file", "-p", "missing.jsonl"},
                            {.cwd = dir});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("Error: Failed to load the screening model. If the model names a newer embedding model"));
  EXPECT_THAT(o.err, HasSubstr("\n\nCaused by:\n    File read error: No such file or directory (os error 2)\n"));
}

TEST(StartupTest, NoHomeFallsBackToTheUserDatabase) {
  const qmg_test::TempDir tmp("e2e-home");
  const auto& dir = tmp.path();
  // Runs once with HOME unset and once with it empty; neither run may bring the fallback warning.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    e2e::Outcome o = e2e::run({"scan", "-m", "demo", "-s", "missing-svm.json", "-f", "missing-forest.json",
                               "jsonl-file", "-p", "missing.jsonl"},
                              {.cwd = dir, .env = {{"HOME", home}}});
    EXPECT_EQ(o.status, 1);
    // root has a home in the user database, so no fallback warning.
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Home directory couldn't be determined")));
  }
}

}  // namespace

namespace {

// The stand-in object store of the store client's tests, run on 127.0.0.1
// for the life of one test.
class StandInStore {
 public:
  // Starts the store server script under python3 with the root folder as its argument and its
  // stdout sent to /dev/null.
  explicit StandInStore(const std::filesystem::path& root) : root_(root) {
    std::string script = (e2e::source_dir() / "core/src/remote_models/testdata/store_server.py").string();
    std::string py = "/usr/bin/python3";
    std::string root_s = root.string();
    char* argv[] = {py.data(), script.data(), root_s.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 400 rounds of 25 ms, 10 s in all, for a port number to appear in root/port. If
    // none does, port_ stays empty, which ready() reports.
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(root / "port");
      std::getline(in, port_);
    }
  }
  // Ends the server with SIGTERM and reaps it, so no server process outlives the test.
  ~StandInStore() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  bool ready() const { return !port_.empty(); }
  // Writes the given JSON to routes.json in the root folder, replacing any earlier content.
  void routes(const std::string& json) { std::ofstream(root_ / "routes.json") << json; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::string port_;
};

TEST(StartupTest, TwoCausesAreNumbered) {
  // A store whose listings are not JSON: the listing's error carries the
  // client's decoding error, which carries the JSON reader's error.
  const qmg_test::TempDir tmp("e2e-twocauses");
  const auto& dir = tmp.path();
  std::filesystem::create_directory(dir / "store");
  StandInStore store(dir / "store");
  ASSERT_TRUE(store.ready());
  // Both listing requests are answered with the body "{", which is cut-off JSON, so the JSON
  // reader fails at its end.
  store.routes(R"({"/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/gtr/": {"body": "{"},
                   "/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/&delimiter=/": {"body": "{"}})");
  // MARROWGATE_STORE_URL points the program's store requests at this server, and HOME is the test
  // folder.
  e2e::Outcome o = e2e::run({"scan", "-m", "gtr", "jsonl-file"},
                            {.cwd = dir, .env = {{"MARROWGATE_STORE_URL", store.url()}, {"HOME", dir.string()}}});
  EXPECT_EQ(o.status, 1);
  // With two causes each one is numbered, 0: then 1:, unlike the single unnumbered cause in
  // ScanErrorWithItsCause.
  EXPECT_THAT(o.err, HasSubstr("\n\nCaused by:\n    0: "));
  EXPECT_THAT(o.err, HasSubstr("\n    1: EOF while parsing"));
  // The failed run leaves no .quor folder behind in HOME.
  EXPECT_FALSE(std::filesystem::exists(dir / ".quor"));
}

}  // namespace
