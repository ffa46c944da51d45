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

}  // namespace e2e
