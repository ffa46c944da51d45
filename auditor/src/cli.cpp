// The command line: one table of commands and options, read left to right.
//
// Reading rules, for every command of the tree:
// - `--name VALUE`, `--name=VALUE`, `-x VALUE`, `-xVALUE` and `-x=VALUE`
//   give an option its value. A flag (`-d`, `-h`, `-V`) takes none, and
//   short flags may be run together (`-dv silent`, `-dm gtr`).
// - The word after an option that takes a value is its value, unless the
//   word is itself an option of the command line in any of its forms (`-d`,
//   `--model`, `--path=x`, `-dm`, `-px`, `-p=x`, `--`): that is the
//   option's missing value. A value that starts with `-` is given after
//   `=`: `--path=-x`, `-p=-x`.
// - A usage error echoes the words of the line with their control
//   characters escaped, and whole characters only.
// - The options of `scan` and the top-level ones are accepted at every
//   level below the command that defines them; each level may give an
//   option once, and the deepest level that gives one wins.
// - `--` ends the options: every word after it is positional, and only the
//   `help` subcommand takes positional words.
// - `-h`/`--help` and `-V`/`--version` answer at once, where they stand.
#include "auditor/src/cli.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

#include "qmg_version.hpp"

namespace quorvane_marrowgate {

namespace {

constexpr std::string_view kProgram = "quorvane-marrowgate";
constexpr std::string_view kVersionText = "quorvane-marrowgate " QMG_VERSION "\n";

// ---------------------------------------------------------------------------
// The option table

enum class Id : std::uint8_t { Verbosity, Debug, SvmWeights, ForestWeights, Model, ReportPath, Path, Help, Version };
constexpr std::size_t kIdCount = 9;

// What an option takes: nothing (a flag), one of the verbosity names, a
// path (not empty) or a text (UTF-8).
enum class Takes : std::uint8_t { Nothing, Verbosity, Path, Text };

struct Option {
  Id id;
  char short_name;
  std::string_view long_name;
  Takes takes;
  std::string_view value_name;  // shown in help and in the missing-value error
  std::string_view help;
  bool hidden = false;
};

constexpr std::string_view kVerbosityNames = "{silent,summary,default}";

constexpr Option kVerbosity{Id::Verbosity, 'v', "verbosity", Takes::Verbosity, "VERBOSITY:{silent,summary,default}",
                            "Possible values:\n"
                            "  - silent:  No human output at all, only the exit code and any written files will be "
                            "produced\n"
                            "  - summary: Print a summary of what happened at the end, no in-progress output\n"
                            "  - default: Print progress while running along with a summary at the end and "
                            "information about found PII along the way"};
constexpr Option kDebug{Id::Debug, 'd', "debug", Takes::Nothing, "",
                        "Produces JSON debug output in a log file (./quorvane_marrowgate_debug.log)"};
constexpr Option kSvmWeights{Id::SvmWeights, 's', "svm-weights", Takes::Path, "SVM_WEIGHTS",
                             "Path to custom SVM weights, overriding the default for the given model", true};
constexpr Option kForestWeights{Id::ForestWeights, 'f', "forest-weights", Takes::Path, "FOREST_WEIGHTS",
                                "Path to custom forest weights, overriding the default for the given model", true};
constexpr Option kModel{Id::Model, 'm', "model", Takes::Text, "MODEL",
                        "Model to scan with. Weights are fetched automatically"};
constexpr Option kReportPath{Id::ReportPath, 'r', "report-path", Takes::Path, "REPORT_PATH",
                             "If present a shareable PDF report will be generated and placed at the indicated path"};
constexpr Option kPath{Id::Path, 'p', "path", Takes::Path, "PATH", ""};
constexpr Option kHelp{Id::Help, 'h', "help", Takes::Nothing, "", "Print help"};
constexpr Option kVersion{Id::Version, 'V', "version", Takes::Nothing, "",
                          "Display program version information and exit"};

constexpr std::array<const Option*, 9> kAllOptions = {&kVerbosity, &kDebug, &kSvmWeights, &kForestWeights, &kModel,
                                                      &kReportPath, &kPath,  &kHelp,       &kVersion};

// Each command's options in the order its help lists them: its own, then
// those of `scan`, then the top-level ones, then help (and version).
constexpr std::array<const Option*, 4> kTopOptions = {&kVerbosity, &kDebug, &kHelp, &kVersion};
constexpr std::array<const Option*, 7> kScanOptions = {&kSvmWeights, &kForestWeights, &kModel, &kReportPath,
                                                       &kVerbosity,  &kDebug,         &kHelp};
constexpr std::array<const Option*, 8> kSourceOptions = {&kPath,       &kSvmWeights, &kForestWeights, &kModel,
                                                         &kReportPath, &kVerbosity,  &kDebug,         &kHelp};
constexpr std::array<const Option*, 1> kHelpOptions = {&kHelp};

// ---------------------------------------------------------------------------
// The command tree

enum class Cmd : std::uint8_t { Top, Scan, JsonlFile, ParquetFile, TopHelp, ScanHelp };

struct Command {
  std::string_view name;
  std::string_view about;
  std::optional<Cmd> parent;
  std::span<const Option* const> options;
  std::span<const Cmd> subcommands;
  std::string_view default_path;  // input sources only
  bool takes_names = false;       // the `help` subcommand
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::array<Cmd, 2> kTopSubcommands = {Cmd::Scan, Cmd::TopHelp};
constexpr std::array<Cmd, 3> kScanSubcommands = {Cmd::JsonlFile, Cmd::ParquetFile, Cmd::ScanHelp};

constexpr std::array<Command, 6> kCommands = {{
    {kProgram, "", std::nullopt, kTopOptions, kTopSubcommands, ""},
    {"scan", "Scan for PII from various sources", Cmd::Top, kScanOptions, kScanSubcommands, ""},
    {"jsonl-file",
     "Scan the specified JSONL file for embeddings containing PII. Expects an `embedding` and `id` field", Cmd::Scan,
     kSourceOptions, {}, "./embeddings.jsonl"},
    {"parquet-file",
     "Scan the specified Parquet file for embeddings containing PII. Expects `id` and `embedding` columns", Cmd::Scan,
     kSourceOptions, {}, "./embeddings.parquet"},
    {"help", kHelpAbout, Cmd::Top, kHelpOptions, {}, "", true},
    {"help", kHelpAbout, Cmd::Scan, kHelpOptions, {}, "", true},
}};

const Command& command(Cmd c) { return kCommands[static_cast<std::size_t>(c)]; }

// The command's name as typed: its parents' names, then its own.
std::string full_name(Cmd c) {
  const Command& cmd = command(c);
  if (!cmd.parent) return std::string(cmd.name);
  return full_name(*cmd.parent) + " " + std::string(cmd.name);
}

// ---------------------------------------------------------------------------
// Help and usage text

constexpr std::size_t kColumn = 30;

// One row of a help list: the label indented by two, the description from
// column 30 (on the next line when the label reaches it), each further line
// of the description indented to that column.
void append_row(std::string& out, std::string_view label, std::string_view description) {
  std::string row = "  ";
  row += label;
  out += row;
  if (row.size() < kColumn) out.append(kColumn - row.size(), ' ');
  if (!description.empty()) {
    if (row.size() >= kColumn) out += "\n" + std::string(kColumn, ' ');
    for (char c : description) {
      out += c;
      if (c == '\n') out.append(kColumn, ' ');
    }
  }
  out += '\n';
}

std::string option_label(const Option& o, std::string_view default_path) {
  std::string label = "-";
  label += o.short_name;
  label += ",--";
  label += o.long_name;
  if (o.takes != Takes::Nothing) {
    label += ' ';
    label += o.value_name;
  }
  if (o.id == Id::Verbosity) label += "=default";
  if (o.id == Id::Path) label += "=" + std::string(default_path);
  return label;
}

std::string usage_line(Cmd c) {
  const Command& cmd = command(c);
  std::string line = "Usage: " + full_name(c) + " [OPTIONS]";
  if (cmd.takes_names) line += " [subcommand...]";
  if (!cmd.subcommands.empty()) line += " SUBCOMMAND";
  return line;
}

std::string help_text(Cmd c) {
  const Command& cmd = command(c);
  std::string out;
  if (!cmd.about.empty()) out += std::string(cmd.about) + "\n";
  out += usage_line(c) + "\n";
  if (cmd.takes_names) {
    out += "\nPositionals:\n";
    append_row(out, "subcommand COMMAND ...", "Print help for the subcommand(s)");
  }
  out += "\nOptions:\n";
  for (const Option* o : cmd.options) {
    if (!o->hidden) append_row(out, option_label(*o, cmd.default_path), o->help);
  }
  if (!cmd.subcommands.empty()) {
    out += "\nSubcommands:\n";
    for (Cmd sub : cmd.subcommands) append_row(out, command(sub).name, command(sub).about);
  }
  return out + "\n";
}

ParseExit help_page(Cmd c, ParseExit::Stream stream, int status) { return ParseExit{help_text(c), stream, status}; }

// A usage error: the message, the usage line of the command where it
// arose, and the pointer to the help.
ParseExit usage_error(Cmd where, std::string_view message) {
  std::string text = "error: ";
  text += message;
  text += "\n\n" + usage_line(where) + "\n\nFor more information, try '--help'.\n";
  return ParseExit{std::move(text), ParseExit::Stream::Err, 2};
}

std::string option_name(const Option& o) { return "--" + std::string(o.long_name); }

// ---------------------------------------------------------------------------
// Reading the arguments

// Whether `token` is an option of the command line in any of its forms:
// `--`; `--name` or `--name=VALUE` of a known long name; or `-` and known
// short letters, flags run together and ended by the last flag, by an
// option that takes a value (with its value attached or not: `-dm`,
// `-mgtr`, `-m=gtr`) or by `=` after a flag (`-d=x`, which then fails).
// Such a word is never taken as the value of the option before it.
bool is_option_token(std::string_view token) {
  if (token == "--") return true;
  if (token.starts_with("--")) {
    const std::size_t eq = token.find('=');
    const std::string_view name = token.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    return std::ranges::any_of(kAllOptions, [&](const Option* o) { return name == o->long_name; });
  }
  if (token.size() < 2 || token[0] != '-') return false;
  for (std::size_t i = 1; i < token.size(); ++i) {
    const char letter = token[i];
    const auto o = std::ranges::find_if(kAllOptions, [letter](const Option* opt) { return opt->short_name == letter; });
    if (o == kAllOptions.end()) return false;
    if ((*o)->takes != Takes::Nothing) return true;
    if (i + 1 < token.size() && token[i + 1] == '=') return true;
  }
  return true;
}

// A word of the command line as a usage error echoes it: its control
// characters (and bytes that are not UTF-8) escaped, so that it cannot act
// on the terminal.
std::string shown(std::string_view word) { return platform::text::escape_controls(word); }

// The short option as typed at `token[i]`: `-` and the whole character
// there, which may take several bytes.
std::string spelled_short(std::string_view token, std::size_t i) {
  return "-" + std::string(token.substr(i, platform::text::utf8::decode(token.substr(i)).length));
}

// The options one level of the line gave, by id.
using Given = std::array<std::optional<std::string>, kIdCount>;

struct Level {
  Cmd cmd;
  Given given;
};

class Reader {
 public:
  Reader(int argc, char** argv) : args_(argv + 1, argv + argc) {}

  ParseOutcome read() {
    for (next_ = 0; next_ < args_.size();) {
      const std::string_view token = args_[next_++];
      std::optional<ParseExit> exit;
      if (after_separator_) {
        exit = positional(token);
      } else if (token == "--") {
        after_separator_ = true;
      } else if (token.starts_with("--")) {
        exit = long_option(token);
      } else if (token.size() > 1 && token[0] == '-') {
        exit = short_options(token);
      } else {
        exit = word(token);
      }
      if (exit) return *std::move(exit);
    }
    return finish();
  }

 private:
  Cmd here() const { return levels_.back().cmd; }

  const Option* find(auto matches) const {
    const auto& options = command(here()).options;
    auto it = std::ranges::find_if(options, matches);
    return it == options.end() ? nullptr : *it;
  }

  ParseExit unexpected(std::string_view argument) const {
    return usage_error(here(), "unexpected argument '" + shown(argument) + "' found");
  }

  ParseExit flag_value(std::string_view spelled, std::string_view value) const {
    return usage_error(here(), "unexpected value '" + shown(value) + "' for '" + shown(spelled) +
                                   "' found; no more were expected");
  }

  // The word after the option, unless there is none or it is an option.
  std::optional<std::string> following_value() {
    if (next_ >= args_.size() || is_option_token(args_[next_])) return std::nullopt;
    return args_[next_++];
  }

  // A flag, where it stands.
  std::optional<ParseExit> flag(const Option& o) {
    if (o.id == Id::Help) return help_page(here(), ParseExit::Stream::Out, 0);
    if (o.id == Id::Version) return ParseExit{std::string(kVersionText), ParseExit::Stream::Out, 0};
    return record(o, "");
  }

  // An option given `value` at this level (nullopt: no value came).
  std::optional<ParseExit> set(const Option& o, std::optional<std::string> value) {
    if (!value) return usage_error(here(), option_name(o) + ": 1 required " + std::string(o.value_name) + " missing");
    switch (o.takes) {
      case Takes::Verbosity:
        if (*value != "silent" && *value != "summary" && *value != "default") {
          return usage_error(here(), option_name(o) + ": " + shown(*value) + " not in " + std::string(kVerbosityNames));
        }
        break;
      case Takes::Path:
        if (value->empty()) return usage_error(here(), option_name(o) + ": a value is required but none was supplied");
        break;
      case Takes::Text:
        if (!platform::text::utf8::valid(*value)) {
          return usage_error(here(), option_name(o) + ": invalid UTF-8 was detected in one or more arguments");
        }
        break;
      case Takes::Nothing:
        break;
    }
    return record(o, std::move(*value));
  }

  std::optional<ParseExit> record(const Option& o, std::string value) {
    std::optional<std::string>& slot = levels_.back().given[static_cast<std::size_t>(o.id)];
    if (slot) return usage_error(here(), option_name(o) + ": At Most 1 required but received 2");
    slot = std::move(value);
    return std::nullopt;
  }

  // `--name` or `--name=value`.
  std::optional<ParseExit> long_option(std::string_view token) {
    const std::size_t eq = token.find('=');
    const std::string_view name = token.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    const Option* o = find([name](const Option* opt) { return opt->long_name == name; });
    if (o == nullptr) return unexpected(token.substr(0, eq));
    if (o->takes == Takes::Nothing) {
      if (eq != std::string_view::npos) return flag_value(token.substr(0, eq), token.substr(eq + 1));
      return flag(*o);
    }
    if (eq != std::string_view::npos) return set(*o, std::string(token.substr(eq + 1)));
    return set(*o, following_value());
  }

  // `-x`, a run of flags `-dh`, or a run ending in an option that takes a
  // value: `-dm`, `-dmgtr`, `-dm=gtr`.
  std::optional<ParseExit> short_options(std::string_view token) {
    for (std::size_t i = 1; i < token.size(); ++i) {
      const char letter = token[i];
      const Option* o = find([letter](const Option* opt) { return opt->short_name == letter; });
      if (o == nullptr) return unexpected(spelled_short(token, i));
      const std::string spelled = {'-', letter};
      const std::string_view rest = token.substr(i + 1);
      if (o->takes != Takes::Nothing) {
        if (rest.empty()) return set(*o, following_value());
        return set(*o, std::string(rest.starts_with('=') ? rest.substr(1) : rest));
      }
      if (rest.starts_with('=')) return flag_value(spelled, rest.substr(1));
      if (auto exit = flag(*o)) return exit;
    }
    return std::nullopt;
  }

  // A word that is not an option: a subcommand of this level, or a name
  // for `help`.
  std::optional<ParseExit> word(std::string_view token) {
    for (Cmd sub : command(here()).subcommands) {
      if (command(sub).name == token) {
        levels_.push_back(Level{sub, {}});
        return std::nullopt;
      }
    }
    return positional(token);
  }

  std::optional<ParseExit> positional(std::string_view token) {
    if (!command(here()).takes_names) return unexpected(token);
    help_names_.emplace_back(token);
    return std::nullopt;
  }

  // The help that a `help` subcommand asks for: its parent's with no
  // names, else that of the command the names lead to from the parent.
  ParseExit help_command_page() const {
    Cmd target = *command(here()).parent;
    for (const std::string& name : help_names_) {
      const auto& subs = command(target).subcommands;
      auto found = std::ranges::find_if(subs, [&name](Cmd sub) { return command(sub).name == name; });
      if (found == subs.end()) return usage_error(here(), "unrecognized subcommand '" + shown(name) + "'");
      target = *found;
    }
    return help_page(target, ParseExit::Stream::Out, 0);
  }

  // The value of `id` from the deepest level that gave it.
  const std::optional<std::string>& deepest(Id id) const {
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      if (level->given[static_cast<std::size_t>(id)]) return level->given[static_cast<std::size_t>(id)];
    }
    static const std::optional<std::string> none;
    return none;
  }

  std::optional<std::filesystem::path> path(Id id) const {
    if (const auto& value = deepest(id)) return std::filesystem::path(*value);
    return std::nullopt;
  }

  ParseOutcome finish() const {
    switch (here()) {
      case Cmd::TopHelp:
      case Cmd::ScanHelp:
        return help_command_page();
      case Cmd::Top:
        return usage_error(here(), "A subcommand is required");
      case Cmd::Scan: {
        // `scan` given nothing of its own shows its help, as an error.
        const Given& own = levels_.back().given;
        if (std::ranges::none_of(own, [](const auto& v) { return v.has_value(); })) {
          return help_page(Cmd::Scan, ParseExit::Stream::Err, 2);
        }
        return usage_error(here(), "A subcommand is required");
      }
      case Cmd::JsonlFile:
      case Cmd::ParquetFile:
        break;
    }
    const std::filesystem::path source_path = path(Id::Path).value_or(command(here()).default_path);
    Scan scan;
    if (here() == Cmd::JsonlFile) {
      scan.input_source = JsonlFile{source_path};
    } else {
      scan.input_source = ParquetFile{source_path};
    }
    scan.svm_weights = path(Id::SvmWeights);
    scan.forest_weights = path(Id::ForestWeights);
    scan.model = deepest(Id::Model);
    scan.report_path = path(Id::ReportPath);
    scan.inversion_top_k = 5;
    scan.vec2text_models_dir.reset();

    Cli cli{std::move(scan)};
    const std::string verbosity = deepest(Id::Verbosity).value_or("default");
    cli.verbosity = verbosity == "silent"    ? Verbosity::Silent
                    : verbosity == "summary" ? Verbosity::Summary
                                             : Verbosity::Default;
    cli.debug = deepest(Id::Debug).has_value();
    return cli;
  }

  std::vector<std::string> args_;
  std::size_t next_ = 0;
  std::vector<Level> levels_ = {Level{Cmd::Top, {}}};
  std::vector<std::string> help_names_;
  bool after_separator_ = false;
};

}  // namespace

ParseOutcome Cli::parse(int argc, char** argv) {
  if (argc <= 1) return help_page(Cmd::Top, ParseExit::Stream::Err, 2);
  return Reader(argc, argv).read();
}

}  // namespace quorvane_marrowgate
