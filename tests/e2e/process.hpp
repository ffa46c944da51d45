// Runs the built program as a child process and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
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

// Opens the FIFO at `path` for writing once a reader has opened it: tried
// every 5 ms without blocking, so that a program that never opens its input
// cannot hang the test; the descriptor blocks from then on. -1 when
// `give_up` was set first.
inline int open_fifo_writer(const std::filesystem::path& path, const std::atomic<bool>& give_up) {
  int fd = -1;
  while (fd < 0 && !give_up.load()) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace e2e
