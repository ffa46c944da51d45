// Cli::parse: the records a command line fills, and what it asks the
// process to print instead. What the built program shows is covered end to
// end in tests/e2e/cli_test.cpp.
#include "auditor/src/cli.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane_marrowgate {
namespace {

using ::testing::HasSubstr;

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvane-marrowgate");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Cli::parse(static_cast<int>(args.size()), argv.data());
}

Cli parsed(std::vector<std::string> args) {
  ParseOutcome outcome = parse(args);
  if (const ParseExit* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->text;
    return Cli{Scan{}};
  }
  return std::get<Cli>(std::move(outcome));
}

const Scan& scan_of(const Cli& cli) { return std::get<Scan>(cli.command); }

TEST(CliParseTest, DefaultsOfTheSmallestScan) {
  Cli cli = parsed({"scan", "jsonl-file"});
  const Scan& scan = scan_of(cli);
  ASSERT_TRUE(std::holds_alternative<JsonlFile>(scan.input_source));
  EXPECT_EQ(std::get<JsonlFile>(scan.input_source).path, "./embeddings.jsonl");
  EXPECT_FALSE(scan.model.has_value());
  EXPECT_FALSE(scan.svm_weights.has_value());
  EXPECT_FALSE(scan.forest_weights.has_value());
  EXPECT_FALSE(scan.report_path.has_value());
  EXPECT_EQ(scan.inversion_top_k, 5u);
  EXPECT_FALSE(scan.vec2text_models_dir.has_value());
  EXPECT_EQ(cli.verbosity, Verbosity::Default);
  EXPECT_FALSE(cli.debug);

  Cli parquet_cli = parsed({"scan", "parquet-file"});
  const Scan& parquet = scan_of(parquet_cli);
  ASSERT_TRUE(std::holds_alternative<ParquetFile>(parquet.input_source));
  EXPECT_EQ(std::get<ParquetFile>(parquet.input_source).path, "./embeddings.parquet");
}

TEST(CliParseTest, GlobalOptionsAtEveryLevelGiveTheSameRecords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"scan", "jsonl-file", "-m", "gtr", "-v", "summary", "-d"},
        std::vector<std::string>{"-d", "-v", "summary", "scan", "-m", "gtr", "jsonl-file"},
        std::vector<std::string>{"scan", "-d", "--model=gtr", "jsonl-file", "--verbosity=summary"}}) {
    Cli cli = parsed(args);
    EXPECT_EQ(scan_of(cli).model, "gtr");
    EXPECT_EQ(cli.verbosity, Verbosity::Summary);
    EXPECT_TRUE(cli.debug);
  }
}

TEST(CliParseTest, TheDeepestLevelWins) {
  Cli cli = parsed({"-v", "silent", "scan", "-v", "summary", "-m", "a", "-r", "one.pdf", "-s", "top.json",
                    "parquet-file", "-m", "b", "-r", "two.pdf", "-f", "forest.json", "-p", "data.parquet"});
  const Scan& scan = scan_of(cli);
  EXPECT_EQ(cli.verbosity, Verbosity::Summary);
  EXPECT_EQ(scan.model, "b");
  EXPECT_EQ(scan.report_path, std::filesystem::path("two.pdf"));
  EXPECT_EQ(scan.svm_weights, std::filesystem::path("top.json"));
  EXPECT_EQ(scan.forest_weights, std::filesystem::path("forest.json"));
  EXPECT_EQ(std::get<ParquetFile>(scan.input_source).path, "data.parquet");
}

TEST(CliParseTest, EmptyValueAfterEqualsNeverTakesTheNextArgument) {
  // An empty model is accepted as given, and `jsonl-file` stays the input source.
  Cli cli = parsed({"scan", "--model=", "jsonl-file"});
  EXPECT_EQ(scan_of(cli).model, "");
  // A value that looks like `--name=` is the value of the option before it.
  EXPECT_EQ(scan_of(parsed({"scan", "-m", "--path=", "jsonl-file"})).model, "--path=");
  EXPECT_EQ(scan_of(parsed({"scan", "-dm", "--path=", "jsonl-file"})).model, "--path=");
  EXPECT_EQ(std::get<JsonlFile>(scan_of(parsed({"scan", "jsonl-file", "--path=a=b"})).input_source).path, "a=b");

  ParseOutcome empty_path = parse({"scan", "jsonl-file", "--path=", "embeddings.jsonl"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(empty_path));
  EXPECT_THAT(std::get<ParseExit>(empty_path).text, HasSubstr("--path: a value is required"));
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  ParseExit::Stream stream;
  int status;
  const char* text;  // substring of the text
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class CliExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CliExitTest, WhatToPrintAndTheStatus) {
  const ExitCase& c = GetParam();
  ParseOutcome outcome = parse(c.args);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const ParseExit& exit = std::get<ParseExit>(outcome);
  EXPECT_EQ(exit.stream, c.stream);
  EXPECT_EQ(exit.status, c.status);
  EXPECT_THAT(exit.text, HasSubstr(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliExitTest,
    ::testing::Values(
        ExitCase{"no_arguments", {}, ParseExit::Stream::Err, 2, "Usage: quorvane-marrowgate [OPTIONS] SUBCOMMAND\n"},
        ExitCase{"scan_alone", {"scan"}, ParseExit::Stream::Err, 2, "Usage: quorvane-marrowgate scan [OPTIONS]"},
        ExitCase{"help", {"scan", "jsonl-file", "--help"}, ParseExit::Stream::Out, 0,
                 "Usage: quorvane-marrowgate scan jsonl-file [OPTIONS]\n"},
        ExitCase{"version", {"-V"}, ParseExit::Stream::Out, 0, "quorvane-marrowgate 0.2.1\n"},
        ExitCase{"unknown_argument", {"scan", "bogus"}, ParseExit::Stream::Err, 2, "unexpected argument 'bogus'"},
        ExitCase{"missing_input_source", {"-d"}, ParseExit::Stream::Err, 2, "error: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane_marrowgate
