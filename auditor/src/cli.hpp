// The records that parsing the command line yields. Cli::parse (cli.cpp)
// fills them from the process arguments; the start-up sequence, the
// scan-start block and the scan command read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quorvane_marrowgate {

enum class Verbosity : std::uint8_t { Silent = 0, Summary = 1, Default = 2 };

// The input-source subcommand of `scan`.
struct JsonlFile {
  std::filesystem::path path;
};
struct ParquetFile {
  std::filesystem::path path;
};
using InputSource = std::variant<JsonlFile, ParquetFile>;

// The options of the `scan` command.
struct Scan {
  InputSource input_source;
  std::optional<std::filesystem::path> svm_weights;
  std::optional<std::filesystem::path> forest_weights;
  std::optional<std::string> model;
  std::optional<std::filesystem::path> report_path;
  std::uint64_t inversion_top_k = 5;                        // no option sets it
  std::optional<std::filesystem::path> vec2text_models_dir;  // no option sets it
};

// The one command variant.
using Commands = std::variant<Scan>;

// What the process does instead of running a command: help, version and
// usage errors are a text for one standard stream and an exit status.
struct ParseExit {
  enum class Stream : std::uint8_t { Out, Err };
  std::string text;
  Stream stream = Stream::Out;
  int status = 0;
};

struct Cli;
using ParseOutcome = std::variant<Cli, ParseExit>;

struct Cli {
  Commands command;
  Verbosity verbosity = Verbosity::Default;
  bool debug = false;

  // Parses the process arguments into the records, or into what to print
  // and the status to end with (help, version, usage errors). It writes
  // nothing and never ends the process itself.
  static ParseOutcome parse(int argc, char** argv);
};

}  // namespace quorvane_marrowgate
