#include "auditor/src/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <utf8proc.h>

namespace quorvane_marrowgate {

namespace {

constexpr const char* kProgram = "quorvane-marrowgate";
constexpr const char* kVersionText = "quorvane-marrowgate 0.2.1";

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
        const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
        utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
        while (left > 0) {
          utf8proc_int32_t cp;
          utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
          if (n <= 0) return "invalid UTF-8 was detected in one or more arguments";
          p += n;
          left -= n;
        }
        return {};
      },
      "", "UTF8");
  return v;
}

// The options that every level below their defining command accepts as
// well. Each level gets its own copy; the deepest level that was given wins.
struct GlobalTop {
  std::string verbosity;
  bool debug = false;
  CLI::Option* verbosity_opt = nullptr;
  CLI::Option* debug_opt = nullptr;
};
struct GlobalScan {
  std::string svm_weights, forest_weights, model, report_path;
  CLI::Option *svm_opt = nullptr, *forest_opt = nullptr, *model_opt = nullptr, *report_opt = nullptr;
};

void add_scan_globals(CLI::App& app, GlobalScan& g) {
  g.svm_opt = app.add_option("-s,--svm-weights", g.svm_weights, kSvmHelp)
                  ->type_name("SVM_WEIGHTS")
                  ->check(non_empty_path())
                  ->group("");
  g.forest_opt = app.add_option("-f,--forest-weights", g.forest_weights, kForestHelp)
                     ->type_name("FOREST_WEIGHTS")
                     ->check(non_empty_path())
                     ->group("");
  g.model_opt = app.add_option("-m,--model", g.model, kModelHelp)->type_name("MODEL")->check(utf8_text());
  g.report_opt =
      app.add_option("-r,--report-path", g.report_path, kReportHelp)->type_name("REPORT_PATH")->check(non_empty_path());
}

void add_top_globals(CLI::App& app, GlobalTop& g) {
  g.verbosity_opt = app.add_option("-v,--verbosity", g.verbosity, kVerbosityHelp)
                        ->type_name("VERBOSITY")
                        ->check(CLI::IsMember({"silent", "summary", "default"}))
                        ->default_str("default");
  g.debug_opt = app.add_flag("-d,--debug", g.debug, kDebugHelp);
}

void throw_on_repeat(CLI::App& app) {
  for (CLI::Option* opt : app.get_options()) {
    if (opt->get_name() == "--help" || opt->get_name() == "--version") continue;
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

// A `help` subcommand: prints the help of its parent, or of the named
// subcommand below it.
struct HelpCommand {
  CLI::App* app = nullptr;
  std::vector<std::string> names;
};

HelpCommand add_help_command(CLI::App& parent) {
  HelpCommand h;
  h.app = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h.app->add_option("subcommand", h.names, "Print help for the subcommand(s)")->type_name("COMMAND");
  return h;
}

[[noreturn]] void show_help_and_exit(const CLI::App& app, bool as_error) {
  const std::string text = app.help();
  std::fputs(text.c_str(), as_error ? stderr : stdout);
  std::fflush(as_error ? stderr : stdout);
  std::exit(as_error ? 2 : 0);
}

// The deepest subcommand that the parser entered.
const CLI::App* deepest(const CLI::App& app) {
  const CLI::App* cur = &app;
  while (true) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

std::string full_name(const CLI::App* app) {
  std::string name;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return name;
}

[[noreturn]] void usage_error(const CLI::App& top, std::string_view message) {
  const CLI::App* where = deepest(top);
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(where, full_name(where));
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
  std::string text = "error: ";
  text += message;
  text += "\n\n";
  text += usage;
  text += "\n\nFor more information, try '--help'.\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

// Whether the arguments are `scan` alone at the top level (global flags
// before it allowed), so that the help of `scan` is shown as an error.
bool scan_without_arguments(int argc, char** argv) {
  int i = 1;
  while (i < argc) {
    std::string_view a = argv[i];
    if (a == "-d" || a == "--debug") {
      ++i;
    } else if (a == "-v" || a == "--verbosity") {
      i += 2;
    } else if (a.starts_with("--verbosity=") || (a.starts_with("-v") && a.size() > 2)) {
      ++i;
    } else {
      break;
    }
  }
  return i == argc - 1 && std::string_view(argv[i]) == "scan";
}

}  // namespace

Cli Cli::parse(int argc, char** argv) {
  CLI::App app("", kProgram);
  app.set_version_flag("-V,--version", kVersionText);
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);

  GlobalTop top_globals;
  CLI::App* scan = app.add_subcommand("scan", "Scan for PII from various sources");
  scan->require_subcommand(1);
  GlobalScan scan_globals;
  add_scan_globals(*scan, scan_globals);

  CLI::App* jsonl = scan->add_subcommand(
      "jsonl-file",
      "Scan the specified JSONL file for embeddings containing PII. Expects an `embedding` and `id` field");
  std::string jsonl_path = "./embeddings.jsonl";
  jsonl->add_option("-p,--path", jsonl_path)->type_name("PATH")->check(non_empty_path())->default_str("./embeddings.jsonl");
  GlobalScan jsonl_scan_globals;
  add_scan_globals(*jsonl, jsonl_scan_globals);

  CLI::App* parquet = scan->add_subcommand(
      "parquet-file",
      "Scan the specified Parquet file for embeddings containing PII. Expects `id` and `embedding` columns");
  std::string parquet_path = "./embeddings.parquet";
  parquet->add_option("-p,--path", parquet_path)
      ->type_name("PATH")
      ->check(non_empty_path())
      ->default_str("./embeddings.parquet");
  GlobalScan parquet_scan_globals;
  add_scan_globals(*parquet, parquet_scan_globals);

  HelpCommand top_help = add_help_command(app);
  HelpCommand scan_help = add_help_command(*scan);

  // The top-level globals come last at every level, so help lists them
  // after each command's own options.
  GlobalTop scan_top_globals, jsonl_top_globals, parquet_top_globals;
  add_top_globals(app, top_globals);
  add_top_globals(*scan, scan_top_globals);
  add_top_globals(*jsonl, jsonl_top_globals);
  add_top_globals(*parquet, parquet_top_globals);
  for (CLI::App* a : {&app, scan, jsonl, parquet}) {
    throw_on_repeat(*a);
    a->allow_extras();
  }

  if (argc <= 1) show_help_and_exit(app, true);
  if (scan_without_arguments(argc, argv)) show_help_and_exit(*scan, true);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    show_help_and_exit(*deepest(app), false);
  } catch (const CLI::CallForAllHelp&) {
    show_help_and_exit(*deepest(app), false);
  } catch (const CLI::CallForVersion&) {
    std::fputs(kVersionText, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    // An unexpected argument is the better message than the missing
    // subcommand that the parser reports first.
    std::vector<std::string> extras;
    for (const CLI::App* a = &app; a != nullptr;) {
      for (const std::string& x : a->remaining()) extras.push_back(x);
      auto subs = a->get_subcommands();
      a = subs.empty() ? nullptr : subs.front();
    }
    if (!extras.empty()) usage_error(app, "unexpected argument '" + extras.front() + "' found");
    usage_error(app, e.what());
  }
  for (const CLI::App* a = &app; a != nullptr;) {
    if (!a->remaining().empty()) usage_error(app, "unexpected argument '" + a->remaining().front() + "' found");
    auto subs = a->get_subcommands();
    a = subs.empty() ? nullptr : subs.front();
  }

  for (HelpCommand* h : {&top_help, &scan_help}) {
    if (!h->app->parsed()) continue;
    const CLI::App* target = h->app->get_parent();
    for (const std::string& name : h->names) {
      const CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        next = nullptr;
      }
      if (next == nullptr) usage_error(app, "unrecognized subcommand '" + name + "'");
      target = next;
    }
    show_help_and_exit(*target, false);
  }

  Scan scan_record;
  if (jsonl->parsed()) {
    scan_record.input_source = JsonlFile{jsonl_path};
  } else if (parquet->parsed()) {
    scan_record.input_source = ParquetFile{parquet_path};
  } else {
    usage_error(app, "a subcommand is required but one was not provided");
  }

  // The deepest level at which a global option was given wins.
  const GlobalScan* scan_levels[] = {&scan_globals, jsonl->parsed() ? &jsonl_scan_globals : &parquet_scan_globals};
  auto pick_path = [&](CLI::Option* GlobalScan::*opt, std::string GlobalScan::*value) {
    std::optional<std::filesystem::path> out;
    for (const GlobalScan* g : scan_levels)
      if ((g->*opt)->count() > 0) out = std::filesystem::path(g->*value);
    return out;
  };
  scan_record.svm_weights = pick_path(&GlobalScan::svm_opt, &GlobalScan::svm_weights);
  scan_record.forest_weights = pick_path(&GlobalScan::forest_opt, &GlobalScan::forest_weights);
  scan_record.report_path = pick_path(&GlobalScan::report_opt, &GlobalScan::report_path);
  for (const GlobalScan* g : scan_levels)
    if (g->model_opt->count() > 0) scan_record.model = g->model;
  scan_record.inversion_top_k = 5;
  scan_record.vec2text_models_dir.reset();

  Cli cli{Scan{}};
  cli.command = std::move(scan_record);
  const GlobalTop* top_levels[] = {&top_globals, &scan_top_globals,
                                   jsonl->parsed() ? &jsonl_top_globals : &parquet_top_globals};
  std::string verbosity = "default";
  for (const GlobalTop* g : top_levels) {
    if (g->verbosity_opt->count() > 0) verbosity = g->verbosity;
    if (g->debug_opt->count() > 0) cli.debug = true;
  }
  if (verbosity == "silent") {
    cli.verbosity = Verbosity::Silent;
  } else if (verbosity == "summary") {
    cli.verbosity = Verbosity::Summary;
  } else {
    cli.verbosity = Verbosity::Default;
  }
  return cli;
}

}  // namespace quorvane_marrowgate
