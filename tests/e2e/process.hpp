// Runs the built program as a child process and collects what it wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace e2e {

using qmg_test::Outcome;
using qmg_test::RunOptions;
using qmg_test::run_program;

// Runs the program under test.
inline Outcome run(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  return run_program(QMG_PROGRAM, args, opts);
}

inline std::filesystem::path source_dir() { return QMG_SOURCE_DIR; }

// How often `what` stands in `text`, without overlaps.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace e2e
