// Bridge to the typesetting engine: markup in, PDF bytes out.
//
// The engine runs as a Node.js program, a small helper script of ours
// (tools/typeset/compile.js) over the pinned engine package. compile_pdf
// starts the helper directly (no shell), hands it the main source and the
// embedded files through a pipe and reads back either the PDF bytes or the
// engine's diagnostics. The document sees only the files of its Job under
// their paths, and only the engine's own standard fonts; it carries no
// creation date.
//
// Three outcomes are told apart:
//   - the PDF bytes;
//   - EngineDiagnostics: the engine refused the document (compile stage) or
//     could not write it (export stage);
//   - an Error: the bridge could not run the engine at all (Node.js or the
//     helper missing, the helper crashed, a pipe failed).
//
// Thread-safety: compile_pdf keeps no state between calls and may be called
// from several threads at once; each call runs its own helper process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::typeset {

// The engine's name, as error messages start with it.
inline constexpr std::string_view kEngineName = "Typst";

// One file the document may read, by its path below the document root
// ("logo.png"; no leading "/", no "." or ".." parts).
struct EmbeddedFile {
  std::string path;
  std::string bytes;
};

// One document: the main source, read as "main.typ", and its files.
struct Job {
  std::string main_source;
  std::vector<EmbeddedFile> files;
};

enum class Stage { Compile, Export };

// The engine's answer when it produced no PDF: the stage that failed and the
// debug rendering of its list of diagnostics,
// "[Diagnostic { severity: Error, path: "main.typ", range: L:C-L:C, message: "..." }, ...]".
struct EngineDiagnostics {
  Stage stage;
  std::string rendered;
};

// PDF bytes, or the engine's diagnostics.
using Outcome = std::expected<std::string, EngineDiagnostics>;

// Compiles `job` and exports it as PDF (all pages, no creation date).
// Fails only when the engine cannot be run: Node.js not on PATH, the helper
// script or its package not installed, the helper ended abnormally, or the
// pipes to it failed. Each such error says what to install or what broke.
Result<Outcome> compile_pdf(const Job& job);

// The helper script the bridge runs: the first of
//   <program folder>/../share/quorvane-marrowgate/typeset/compile.js (installed),
//   <source tree>/tools/typeset/compile.js (build tree)
// that exists. Fails with a message naming both places when neither does.
Result<std::filesystem::path> find_helper_script();

// `name` looked up in the folders of `path_variable` (a PATH value) as an
// executable regular file; an empty entry stands for the current folder.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_variable);

}  // namespace platform::typeset
