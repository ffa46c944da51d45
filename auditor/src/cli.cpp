#include "auditor/src/cli.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/text/utf8.hpp"

#include "qmg_version.hpp"

namespace quorvane_marrowgate {

namespace {

constexpr const char* kProgram = "quorvane-marrowgate";
constexpr const char* kVersionText = "quorvane-marrowgate " QMG_VERSION;

constexpr const char* kScanAbout = "Scan for PII from various sources";
constexpr const char* kJsonlAbout =
    "Scan the specified JSONL file for embeddings containing PII. Expects an `embedding` and `id` field";
constexpr const char* kParquetAbout =
    "Scan the specified Parquet file for embeddings containing PII. Expects `id` and `embedding` columns";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr const char* kVerbosityHelp =
    "Possible values:\n"
    "  - silent:  No human output at all, only the exit code and any written files will be produced\n"
    "  - summary: Print a summary of what happened at the end, no in-progress output\n"
    "  - default: Print progress while running along with a summary at the end and information about found PII "
    "along the way";
constexpr const char* kDebugHelp = "Produces JSON debug output in a log file (./quorvane_marrowgate_debug.log)";
constexpr const char* kSvmHelp = "Path to custom SVM weights, overriding the default for the given model";
constexpr const char* kForestHelp = "Path to custom forest weights, overriding the default for the given model";
constexpr const char* kModelHelp = "Model to scan with. Weights are fetched automatically";
constexpr const char* kReportHelp =
    "If present a shareable PDF report will be generated and placed at the indicated path";

// The group of the two weight options. Its options are parsed like any
// other but never shown in help.
constexpr const char* kHiddenGroup = "custom_weights";

const CLI::Validator& non_empty_path() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        return value.empty() ? std::string("a value is required but none was supplied") : std::string();
      },
      "", "NONEMPTY");
  return v;
}

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        if (!platform::text::utf8::valid(value)) return "invalid UTF-8 was detected in one or more arguments";
        return {};
      },
      "", "UTF8");
  return v;
}

// Help pages as the parser lays them out, except that the hidden group is
// left out and one blank line follows the option list.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = make_description(app) + make_usage(app, name) + make_positionals(app);
    for (const std::string& group : app->get_groups()) {
      if (group.empty() || group == kHiddenGroup) continue;
      std::vector<const CLI::Option*> options = app->get_options(
          [&group](const CLI::Option* opt) { return opt->get_group() == group && opt->nonpositional(); });
      if (!options.empty()) out += make_group(group, false, options);
    }
    return out + make_subcommands(app, mode) + "\n" + make_footer(app);
  }
};

// The command's name as typed: its parents' names, then its own.
std::string full_name(const CLI::App* app) {
  std::string name;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return name;
}

// The first subcommand that the parser entered below `app`, if any.
const CLI::App* entered_below(const CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// The deepest subcommand that the parser entered.
const CLI::App& deepest(const CLI::App& top) {
  const CLI::App* cur = &top;
  while (const CLI::App* next = entered_below(*cur)) cur = next;
  return *cur;
}

// The help page of one command, full name in its usage line.
ParseExit help_page(const CLI::App& app, ParseExit::Stream stream, int status) {
  return ParseExit{app.get_formatter()->make_help(&app, full_name(&app), CLI::AppFormatMode::Normal), stream, status};
}

// A usage error: the message, the usage line of the deepest command
// entered, and the pointer to the help.
ParseExit usage_error(const CLI::App& top, std::string_view message) {
  const CLI::App& where = deepest(top);
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(&where, full_name(&where));
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
  std::string text = "error: ";
  text += message;
  text += "\n\n";
  text += usage;
  text += "\n\nFor more information, try '--help'.\n";
  return ParseExit{std::move(text), ParseExit::Stream::Err, 2};
}

// One global option at one level: the value given there, if any.
struct GlobalValue {
  std::string text;
  const CLI::Option* option = nullptr;  // absent: the level does not take it
  bool given() const { return option != nullptr && option->count() > 0; }
};

// The options that every level below their defining command accepts as
// well, before or after the subcommand names. Each level holds its own
// copy; the deepest level that was given one wins.
struct GlobalOptions {
  GlobalValue verbosity, debug, svm_weights, forest_weights, model, report_path;
};

constexpr std::array kGlobalFields = {&GlobalOptions::verbosity,      &GlobalOptions::debug,
                                      &GlobalOptions::svm_weights,    &GlobalOptions::forest_weights,
                                      &GlobalOptions::model,          &GlobalOptions::report_path};

// Adds the four options of `scan` to `app`.
void attach_scan_globals(CLI::App& app, GlobalOptions& g) {
  g.svm_weights.option = app.add_option("-s,--svm-weights", g.svm_weights.text, kSvmHelp)
                             ->type_name("SVM_WEIGHTS")
                             ->check(non_empty_path())
                             ->group(kHiddenGroup);
  g.forest_weights.option = app.add_option("-f,--forest-weights", g.forest_weights.text, kForestHelp)
                                ->type_name("FOREST_WEIGHTS")
                                ->check(non_empty_path())
                                ->group(kHiddenGroup);
  g.model.option = app.add_option("-m,--model", g.model.text, kModelHelp)->type_name("MODEL")->check(utf8_text());
  g.report_path.option = app.add_option("-r,--report-path", g.report_path.text, kReportHelp)
                             ->type_name("REPORT_PATH")
                             ->check(non_empty_path());
}

// Adds the two top-level options to `app`.
void attach_top_globals(CLI::App& app, GlobalOptions& g) {
  g.verbosity.option = app.add_option("-v,--verbosity", g.verbosity.text, kVerbosityHelp)
                           ->type_name("VERBOSITY")
                           ->check(CLI::IsMember({"silent", "summary", "default"}))
                           ->default_str("default");
  g.debug.option = app.add_flag("-d,--debug", kDebugHelp);
}

// The global options of the levels entered, top first: a value given at a
// deeper level replaces the one given above it.
GlobalOptions overlay(std::initializer_list<const GlobalOptions*> levels) {
  GlobalOptions out;
  for (const GlobalOptions* level : levels) {
    for (auto field : kGlobalFields) {
      if ((level->*field).given()) out.*field = level->*field;
    }
  }
  return out;
}

// Ends the definition of one level: the help flag is listed after the
// level's options, no option may be given twice there, and arguments that
// the level does not know are kept for the error message.
void finish_level(CLI::App& app) {
  app.set_help_flag("-h,--help", "Print help");
  for (CLI::Option* opt : app.get_options()) {
    if (opt == app.get_help_ptr()) continue;
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  app.allow_extras();
}

// A `help` subcommand: prints the help of its parent, or of the named
// subcommand below it.
struct HelpCommand {
  CLI::App* app = nullptr;
  std::vector<std::string> names;
};

void add_help_command(CLI::App& parent, HelpCommand& h) {
  h.app = parent.add_subcommand("help", kHelpAbout);
  h.app->add_option("subcommand", h.names, "Print help for the subcommand(s)")->type_name("COMMAND");
}

// One command of the tree with its own copy of the global options.
struct Level {
  CLI::App* app = nullptr;
  GlobalOptions globals;
};

// The whole command definition. The parser keeps pointers into it, so it
// stays where it was built.
struct CommandTree {
  CLI::App top{"", kProgram};
  std::string jsonl_path = "./embeddings.jsonl";
  std::string parquet_path = "./embeddings.parquet";
  HelpCommand top_help, scan_help;
  Level top_level, scan, jsonl, parquet;

  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;
};

// Adds an input-source subcommand with its `--path` option.
CLI::App* add_input_source(CLI::App& scan, const char* name, const char* about, std::string& path) {
  CLI::App* app = scan.add_subcommand(name, about);
  app->add_option("-p,--path", path)->type_name("PATH")->check(non_empty_path())->default_str(path);
  return app;
}

CommandTree::CommandTree() {
  top.formatter(std::make_shared<HelpFormatter>());
  top.set_help_flag("-h,--help", "Print help");
  top.require_subcommand(1);
  top_level.app = &top;
  scan.app = top.add_subcommand("scan", kScanAbout);
  scan.app->require_subcommand(1);
  jsonl.app = add_input_source(*scan.app, "jsonl-file", kJsonlAbout, jsonl_path);
  parquet.app = add_input_source(*scan.app, "parquet-file", kParquetAbout, parquet_path);
  add_help_command(top, top_help);
  add_help_command(*scan.app, scan_help);
  // Each level's own options first, then those of `scan`, then the
  // top-level ones, then help.
  for (Level* level : {&top_level, &scan, &jsonl, &parquet}) {
    if (level != &top_level) attach_scan_globals(*level->app, level->globals);
    attach_top_globals(*level->app, level->globals);
    finish_level(*level->app);
  }
  top.set_version_flag("-V,--version", kVersionText);
}

// The long names and short letters of the options anywhere in the tree,
// split into those that take a value and the flags.
struct OptionNames {
  std::set<std::string, std::less<>> value_longs;
  std::string value_shorts;
  std::string flag_shorts;

  explicit OptionNames(const CLI::App& app) { add(app); }

  // Whether `token` is `--name` or `-x` of an option that takes a value,
  // or a run of short flags that ends in one (`-dm`): the parser then takes
  // the next argument as that value, whatever it looks like.
  bool takes_next_as_value(std::string_view token) const {
    if (token.starts_with("--")) return value_longs.contains(token.substr(2));
    if (token.size() < 2 || token[0] != '-') return false;
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (value_shorts.find(token[i]) != std::string::npos) return i + 1 == token.size();
      if (flag_shorts.find(token[i]) == std::string::npos) return false;
    }
    return false;
  }

 private:
  void add(const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_positional()) continue;
      const bool takes_value = opt->get_items_expected_max() > 0;
      if (takes_value) value_longs.insert(opt->get_lnames().begin(), opt->get_lnames().end());
      for (const std::string& s : opt->get_snames()) (takes_value ? value_shorts : flag_shorts) += s;
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) add(*sub);
  }
};

// The arguments after the program name, in reverse order for the parser,
// with every `--name=` of an option that takes a value split into `--name`
// and an empty value, so that the empty value is read as given and the next
// argument stays an argument of its own. An argument that is the value of
// the option before it, and everything after `--`, is passed unchanged.
std::vector<std::string> parser_arguments(const CLI::App& top, int argc, char** argv) {
  const OptionNames names(top);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view token = argv[i];
    if (token == "--") {
      args.insert(args.end(), argv + i, argv + argc);
      break;
    }
    if (token.starts_with("--") && token.ends_with('=') &&
        names.value_longs.contains(token.substr(2, token.size() - 3))) {
      args.emplace_back(token.substr(0, token.size() - 1));
      args.emplace_back();
      continue;
    }
    args.emplace_back(token);
    if (names.takes_next_as_value(token) && i + 1 < argc) args.emplace_back(argv[++i]);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

// The first argument that no command entered knows, if any.
std::optional<std::string> first_extra(const CLI::App& top) {
  std::vector<std::string> extras = top.remaining(true);
  if (extras.empty()) return std::nullopt;
  return extras.front();
}

ParseExit unexpected_argument(const CLI::App& top, const std::string& argument) {
  return usage_error(top, "unexpected argument '" + argument + "' found");
}

// The command that `-h` or `--help` was given to: the first level on the
// line that holds it.
const CLI::App& level_asking_for_help(const CLI::App& top) {
  for (const CLI::App* cur = &top; cur != nullptr; cur = entered_below(*cur)) {
    if (cur->get_help_ptr() != nullptr && cur->get_help_ptr()->count() > 0) return *cur;
  }
  return deepest(top);
}

// Whether the parser entered `app` and it was given nothing of its own: no
// option and no subcommand.
bool given_alone(const CLI::App& app) {
  if (!app.parsed() || entered_below(app) != nullptr) return false;
  auto options = app.get_options();
  return std::none_of(options.begin(), options.end(), [](const CLI::Option* opt) { return opt->count() > 0; });
}

// What a refused parse shows. A refused value or a repeated option is the
// parser's message. An unknown argument or a missing subcommand is told as
// the first unexpected argument, if there is one; `scan` given nothing of
// its own shows its help as an error.
ParseExit parse_failure(const CommandTree& tree, const CLI::ParseError& e) {
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  const bool missing_subcommand = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
  if (extras || missing_subcommand) {
    if (auto extra = first_extra(tree.top)) return unexpected_argument(tree.top, *extra);
  }
  if (missing_subcommand && given_alone(*tree.scan.app)) return help_page(*tree.scan.app, ParseExit::Stream::Err, 2);
  return usage_error(tree.top, e.what());
}

// The help that a `help` subcommand asks for: its parent's with no names,
// else that of the command the names lead to from the parent.
ParseExit help_command_page(const CommandTree& tree, const HelpCommand& help) {
  const CLI::App* target = help.app->get_parent();
  for (const std::string& name : help.names) {
    auto found = target->get_subcommands([&name](const CLI::App* sub) { return sub->get_name() == name; });
    if (found.empty()) return usage_error(tree.top, "unrecognized subcommand '" + name + "'");
    target = found.front();
  }
  return help_page(*target, ParseExit::Stream::Out, 0);
}

std::optional<std::filesystem::path> path_of(const GlobalValue& value) {
  if (!value.given()) return std::nullopt;
  return std::filesystem::path(value.text);
}

Verbosity verbosity_named(const GlobalValue& value) {
  if (!value.given() || value.text == "default") return Verbosity::Default;
  return value.text == "silent" ? Verbosity::Silent : Verbosity::Summary;
}

// The records of a successful parse: the input source with its path, the
// global options from the deepest level that gave each, the fixed fields.
ParseOutcome fill_records(const CommandTree& tree) {
  const bool is_jsonl = tree.jsonl.app->parsed();
  if (!is_jsonl && !tree.parquet.app->parsed()) {
    return usage_error(tree.top, "a subcommand is required but one was not provided");
  }
  const Level& source = is_jsonl ? tree.jsonl : tree.parquet;
  const GlobalOptions given = overlay({&tree.top_level.globals, &tree.scan.globals, &source.globals});

  Scan scan;
  if (is_jsonl) {
    scan.input_source = JsonlFile{tree.jsonl_path};
  } else {
    scan.input_source = ParquetFile{tree.parquet_path};
  }
  scan.svm_weights = path_of(given.svm_weights);
  scan.forest_weights = path_of(given.forest_weights);
  if (given.model.given()) scan.model = given.model.text;
  scan.report_path = path_of(given.report_path);
  scan.inversion_top_k = 5;
  scan.vec2text_models_dir.reset();

  Cli cli{std::move(scan)};
  cli.verbosity = verbosity_named(given.verbosity);
  cli.debug = given.debug.given();
  return cli;
}

}  // namespace

ParseOutcome Cli::parse(int argc, char** argv) {
  CommandTree tree;
  if (argc <= 1) return help_page(tree.top, ParseExit::Stream::Err, 2);
  try {
    tree.top.parse(parser_arguments(tree.top, argc, argv));
  } catch (const CLI::CallForHelp&) {
    return help_page(level_asking_for_help(tree.top), ParseExit::Stream::Out, 0);
  } catch (const CLI::CallForAllHelp&) {
    return help_page(level_asking_for_help(tree.top), ParseExit::Stream::Out, 0);
  } catch (const CLI::CallForVersion&) {
    return ParseExit{std::string(kVersionText) + "\n", ParseExit::Stream::Out, 0};
  } catch (const CLI::ParseError& e) {
    return parse_failure(tree, e);
  }
  if (auto extra = first_extra(tree.top)) return unexpected_argument(tree.top, *extra);
  for (const HelpCommand* help : {&tree.top_help, &tree.scan_help}) {
    if (help->app->parsed()) return help_command_page(tree, *help);
  }
  return fill_records(tree);
}

}  // namespace quorvane_marrowgate
