// Runs a program as a child process and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmg_test {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long max_rss_kb = 0;      // the child's peak resident memory
  double cpu_seconds = 0;  // the child's user and system time
};

struct RunOptions {
  std::filesystem::path cwd;                               // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes
  // Called with the child's pid and the output so far on every poll round;
  // lets a test send signals once the program has printed something.
  std::function<void(pid_t, const std::string& out, const std::string& err)> on_output;
  std::chrono::seconds timeout{60};
};

// This process's environment with `opts.env` applied, as "NAME=value"
// entries.
std::vector<std::string> merged_env(const RunOptions& opts);

// Runs the program at the absolute path `program` with `args`, standard
// input from /dev/null, and waits for it (killed after `opts.timeout`).
// Throws when it cannot be started.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// Runs `command` with /bin/sh -c.
Outcome run_shell(const std::string& command, const RunOptions& opts = {});

}  // namespace qmg_test
