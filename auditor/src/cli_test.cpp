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

// Builds the argv that main would get: the program name first (usage lines echo it), then pointers
// into `args`' own strings, then a terminating nullptr. `args` is a by-value copy so those buffers
// stay alive and writable for the call. argc counts the program name but not the nullptr.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvane-marrowgate");
  std::vector<char*> argv;
  // a.data() points into the vector's elements, so `args` must not grow after this loop; the
  // insert above happens before any pointer is taken.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Cli::parse(static_cast<int>(args.size()), argv.data());
}

// For lines expected to parse: a ParseExit becomes a non-fatal failure showing its status and
// text, and a Cli made from a default Scan is returned so the caller's checks still run instead of
// std::get throwing.
Cli parsed(std::vector<std::string> args) {
  ParseOutcome outcome = parse(args);
  if (const ParseExit* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->text;
    return Cli{Scan{}};
  }
  // Only a Cli can remain here, since the ParseExit case returned above.
  return std::get<Cli>(std::move(outcome));
}

// std::get throws std::bad_variant_access unless the command is a Scan; every test that calls this
// parses a scan line.
const Scan& scan_of(const Cli& cli) { return std::get<Scan>(cli.command); }

TEST(CliParseTest, DefaultsOfTheSmallestScan) {
  // Only the subcommand and an input source are given. Every optional field stays absent,
  // inversion_top_k is 5, verbosity is Default, and debug is off.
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

  // Each input source carries its own default path: ./embeddings.jsonl for jsonl-file,
  // ./embeddings.parquet for parquet-file.
  Cli parquet_cli = parsed({"scan", "parquet-file"});
  const Scan& parquet = scan_of(parquet_cli);
  ASSERT_TRUE(std::holds_alternative<ParquetFile>(parquet.input_source));
  EXPECT_EQ(std::get<ParquetFile>(parquet.input_source).path, "./embeddings.parquet");
}

TEST(CliParseTest, GlobalOptionsAtEveryLevelGiveTheSameRecords) {
  // -d, -v and -m go before, between and after the subcommands, in separate and `--name=value`
  // forms. Each placement must fill the same three fields.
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
  // -v is given at the top level and again under scan, -m and -r under scan and again under
  // parquet-file; the later, deeper value replaces the earlier one. -s under scan and -f under
  // parquet-file each appear once and keep their values.
  Cli cli = parsed({"-v", "silent", "scan", "-v", "summary", "-m", "a", "-r", "one.pdf", "-s", "top.json",
                    "parquet-file", "-m", "b", "-r", "two.pdf", "-f", "forest.json", "-p", "data.parquet"});
  const Scan& scan = scan_of(cli);
  EXPECT_EQ(cli.verbosity, Verbosity::Summary);
  EXPECT_EQ(scan.model, "b");
  EXPECT_EQ(scan.report_path, std::filesystem::path("two.pdf"));
  // -s reaches svm_weights from the scan level although the input source's help page lists no such
  // option.
  EXPECT_EQ(scan.svm_weights, std::filesystem::path("top.json"));
  EXPECT_EQ(scan.forest_weights, std::filesystem::path("forest.json"));
  EXPECT_EQ(std::get<ParquetFile>(scan.input_source).path, "data.parquet");
}

TEST(CliParseTest, EmptyValueAfterEqualsNeverTakesTheNextArgument) {
  // An empty model is accepted as given, and `jsonl-file` stays the input source.
  Cli cli = parsed({"scan", "--model=", "jsonl-file"});
  EXPECT_EQ(scan_of(cli).model, "");
  // `--path=` is an option, given an empty value: it is never the value of
  // the option before it.
  for (const char* option : {"-m", "-dm"}) {
    // "-dm" is a run of letters: d sets debug and m still needs a value. The next word cannot
    // supply it, because `--path=` is an option even when its value is empty.
    ParseOutcome outcome = parse({"scan", option, "--path=", "jsonl-file"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << option;
    EXPECT_THAT(std::get<ParseExit>(outcome).text, HasSubstr("error: --model: 1 required MODEL missing\n")) << option;
  }
  // Only the first `=` splits name from value, so `--path=a=b` sets the path to "a=b".
  EXPECT_EQ(std::get<JsonlFile>(scan_of(parsed({"scan", "jsonl-file", "--path=a=b"})).input_source).path, "a=b");

  // Unlike the model, an empty path is refused, and the following embeddings.jsonl is not taken in
  // its place.
  ParseOutcome empty_path = parse({"scan", "jsonl-file", "--path=", "embeddings.jsonl"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(empty_path));
  EXPECT_THAT(std::get<ParseExit>(empty_path).text, HasSubstr("--path: a value is required"));
}

TEST(CliParseTest, ValuesAfterEqualsAndAttachedToShortOptions) {
  // `-x=value` and `-xvalue` give the value after the letter, without the `=`.
  Cli cli = parsed({"scan", "-m=gtr", "-dv=summary", "jsonl-file", "-p=in.jsonl", "-rout.pdf"});
  const Scan& scan = scan_of(cli);
  EXPECT_EQ(scan.model, "gtr");
  EXPECT_EQ(std::get<JsonlFile>(scan.input_source).path, "in.jsonl");
  EXPECT_EQ(scan.report_path, std::filesystem::path("out.pdf"));
  EXPECT_EQ(cli.verbosity, Verbosity::Summary);
  EXPECT_TRUE(cli.debug);
  // A value that starts with `-` is given after `=`.
  EXPECT_EQ(std::get<JsonlFile>(scan_of(parsed({"scan", "jsonl-file", "-p=-m"})).input_source).path, "-m");
  EXPECT_EQ(std::get<JsonlFile>(scan_of(parsed({"scan", "jsonl-file", "--path=-x"})).input_source).path, "-x");
  EXPECT_EQ(scan_of(parsed({"scan", "jsonl-file", "--model=-d"})).model, "-d");
  // A word that is no option of the line is a value, whatever it starts
  // with: an unknown letter, a run of flags broken by one, `-` alone, an
  // unknown long name.
  for (const char* value : {"-x", "-", "-dx", "-d\xC3\xA9", "--pathx=y", "---path", "--=x"}) {
    // None of these words is an option of this line, so -m takes each one whole: "-dx" breaks at
    // an unknown letter, "--pathx=y" has a different name, and "---path" and "--=x" name no
    // option.
    EXPECT_EQ(scan_of(parsed({"scan", "jsonl-file", "-m", value})).model, value);
  }
  // `--` with nothing after it changes nothing.
  EXPECT_EQ(scan_of(parsed({"scan", "jsonl-file", "-m", "y", "--"})).model, "y");
}

TEST(CliHelpTest, PageOfAnInputSource) {
  // Help ends the parse with a ParseExit; the exit cases show it goes to Out with status 0.
  ParseOutcome outcome = parse({"scan", "jsonl-file", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  // Descriptions start at column 30. A short option line is padded to that column (2 + 16
  // characters of "-m,--model MODEL", then 12 spaces), while a long one breaks, and its
  // description and any possible values continue on the next line after pad. The whole page is
  // compared exactly, so any change to wording, option order or spacing fails here.
  const std::string pad(30, ' ');
  EXPECT_EQ(std::get<ParseExit>(outcome).text,
            "Scan the specified JSONL file for embeddings containing PII. Expects an `embedding` and `id` field\n"
            "Usage: quorvane-marrowgate scan jsonl-file [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -p,--path PATH=./embeddings.jsonl\n"
            "  -m,--model MODEL            Model to scan with. Weights are fetched automatically\n"
            "  -r,--report-path REPORT_PATH\n" +
                pad + "If present a shareable PDF report will be generated and placed at the indicated path\n" +
                "  -v,--verbosity VERBOSITY:{silent,summary,default}=default\n" + pad + "Possible values:\n" + pad +
                "  - silent:  No human output at all, only the exit code and any written files will be produced\n" +
                pad + "  - summary: Print a summary of what happened at the end, no in-progress output\n" + pad +
                "  - default: Print progress while running along with a summary at the end and information about "
                "found PII along the way\n"
                "  -d,--debug                  Produces JSON debug output in a log file "
                "(./quorvane_marrowgate_debug.log)\n"
                "  -h,--help                   Print help\n"
                "\n");
}

// One command line expected to end the parse: the stream to print on, the exit status, and a piece
// of the text. name labels the generated test and, through PrintTo, the parameter in failure
// output.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  ParseExit::Stream stream;
  int status;
  // Matched with HasSubstr, so each case pins only the part of the message it is about.
  const char* text;  // substring of the text
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class CliExitTest : public ::testing::TestWithParam<ExitCase> {};

// Every case must yield a ParseExit, never a Cli, and the stream, status and text piece are
// checked together.
TEST_P(CliExitTest, WhatToPrintAndTheStatus) {
  const ExitCase& c = GetParam();
  ParseOutcome outcome = parse(c.args);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const ParseExit& exit = std::get<ParseExit>(outcome);
  EXPECT_EQ(exit.stream, c.stream);
  EXPECT_EQ(exit.status, c.status);
  EXPECT_THAT(exit.text, HasSubstr(c.text));
}

// Help and version go to Out with status 0, and every usage error goes to Err with status 2. A
// value-taking option followed by any option word (separate, `=`, attached, a flag run, a hidden
// option, `--`) reports "1 required NAME missing", then a blank line and the usage of the
// subcommand level where it arose. The final lambda names each test after its case, so names must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExitTest,
    ::testing::Values(
        ExitCase{"no_arguments", {}, ParseExit::Stream::Err, 2, "Usage: quorvane-marrowgate [OPTIONS] SUBCOMMAND\n"},
        ExitCase{"scan_alone", {"scan"}, ParseExit::Stream::Err, 2, "Usage: quorvane-marrowgate scan [OPTIONS]"},
        ExitCase{"help", {"scan", "jsonl-file", "--help"}, ParseExit::Stream::Out, 0,
                 "Usage: quorvane-marrowgate scan jsonl-file [OPTIONS]\n"},
        ExitCase{"version", {"-V"}, ParseExit::Stream::Out, 0, "quorvane-marrowgate 0.2.1\n"},
        ExitCase{"unknown_argument", {"scan", "bogus"}, ParseExit::Stream::Err, 2, "unexpected argument 'bogus'"},
        ExitCase{"missing_input_source", {"-d"}, ParseExit::Stream::Err, 2, "error: "},
        // A flag takes no value, not even an empty one.
        ExitCase{"debug_false", {"--debug=false", "scan", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "error: unexpected value 'false' for '--debug' found; no more were expected\n"},
        ExitCase{"debug_true", {"scan", "jsonl-file", "--debug=true"}, ParseExit::Stream::Err, 2,
                 "unexpected value 'true' for '--debug'"},
        ExitCase{"debug_empty", {"scan", "jsonl-file", "--debug="}, ParseExit::Stream::Err, 2,
                 "unexpected value '' for '--debug'"},
        ExitCase{"short_debug_value", {"scan", "-d=1", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "unexpected value '1' for '-d'"},
        ExitCase{"help_value", {"scan", "--help=x"}, ParseExit::Stream::Err, 2, "unexpected value 'x' for '--help'"},
        // An option of the line is never the value of the option before it.
        ExitCase{"model_then_flag", {"scan", "jsonl-file", "-m", "-d"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n\nUsage: quorvane-marrowgate scan jsonl-file [OPTIONS]\n"},
        ExitCase{"path_then_option", {"scan", "jsonl-file", "-p", "-m"}, ParseExit::Stream::Err, 2,
                 "error: --path: 1 required PATH missing\n"},
        ExitCase{"model_then_long_option", {"scan", "-m", "--debug", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_flag_run", {"scan", "-m", "-dv", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_help", {"scan", "-m", "-h"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_separator", {"scan", "jsonl-file", "-m", "--", "x"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"verbosity_then_option", {"-v", "-m", "scan", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "error: --verbosity: 1 required VERBOSITY:{silent,summary,default} missing\n"},
        // ... in any of its forms: `--name=value`, `-x=value`, `-xvalue`,
        // a hidden option, a flag given a value.
        ExitCase{"model_then_long_with_value", {"scan", "-m", "--path=data.jsonl", "jsonl-file"},
                 ParseExit::Stream::Err, 2, "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_short_with_value", {"scan", "jsonl-file", "-m", "-p=x"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_short_with_attached_value", {"scan", "jsonl-file", "-m", "-pdata.jsonl"},
                 ParseExit::Stream::Err, 2, "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_flags_and_attached_value", {"scan", "jsonl-file", "-m", "-dpdata.jsonl"},
                 ParseExit::Stream::Err, 2, "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_hidden_with_value", {"scan", "-m", "--svm-weights=s.json", "jsonl-file"},
                 ParseExit::Stream::Err, 2, "error: --model: 1 required MODEL missing\n"},
        ExitCase{"model_then_flag_with_value", {"scan", "jsonl-file", "-m", "-d=x"}, ParseExit::Stream::Err, 2,
                 "error: --model: 1 required MODEL missing\n"},
        ExitCase{"path_then_long_with_value", {"scan", "jsonl-file", "-p", "--model=x"}, ParseExit::Stream::Err, 2,
                 "error: --path: 1 required PATH missing\n"},
        // A usage error echoes words with their controls escaped, and whole
        // characters only.
        ExitCase{"unknown_letter_of_two_bytes", {"scan", "-d\xC3\xA9"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '-\xC3\xA9' found\n"},
        ExitCase{"unknown_letter_of_four_bytes", {"scan", "-\xF0\x9F\x98\x80x"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '-\xF0\x9F\x98\x80' found\n"},
        ExitCase{"unknown_byte_not_utf8", {"scan", "-d\xFF"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '-\\xFF' found\n"},
        ExitCase{"unknown_letter_a_control", {"scan", "-\x1b[2J"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '-\\u{1b}' found\n"},
        ExitCase{"word_with_controls", {"scan", "jsonl-file", "bo\x1b]0;x\x07gus\r"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument 'bo\\u{1b}]0;x\\u{7}gus\\r' found\n"},
        ExitCase{"long_option_with_controls", {"scan", "--\x1b[2J=x"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '--\\u{1b}[2J' found\n"},
        ExitCase{"flag_value_with_controls", {"scan", "--debug=\x1b[2J"}, ParseExit::Stream::Err, 2,
                 "error: unexpected value '\\u{1b}[2J' for '--debug' found"},
        ExitCase{"verbosity_with_controls", {"-v", "\x1b[2J", "scan"}, ParseExit::Stream::Err, 2,
                 "error: --verbosity: \\u{1b}[2J not in {silent,summary,default}\n"},
        ExitCase{"help_name_with_controls", {"help", "sc\nan"}, ParseExit::Stream::Err, 2,
                 "error: unrecognized subcommand 'sc\\nan'\n"},
        // After `--` every word is positional, and only `help` takes any.
        ExitCase{"flag_after_separator", {"scan", "jsonl-file", "-m", "y", "--", "-d"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument '-d' found\n"},
        ExitCase{"subcommand_after_separator", {"scan", "--", "jsonl-file"}, ParseExit::Stream::Err, 2,
                 "error: unexpected argument 'jsonl-file' found\n\nUsage: quorvane-marrowgate scan [OPTIONS] "
                 "SUBCOMMAND\n"},
        ExitCase{"help_names_after_separator", {"help", "--", "scan"}, ParseExit::Stream::Out, 0,
                 "Usage: quorvane-marrowgate scan [OPTIONS] SUBCOMMAND\n"},
        // `-v=silent` is the value after `=`, so a capital letter is still refused.
        ExitCase{"capital_verbosity_after_equals", {"scan", "jsonl-file", "-v=Silent"}, ParseExit::Stream::Err, 2,
                 "error: --verbosity: Silent not in {silent,summary,default}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane_marrowgate
