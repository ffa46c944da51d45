// Shared pieces of the libFuzzer targets in this folder.
//
// - MemFile: the fuzz input as a file that the loaders open by path. It is
//   a memfd (no disk I/O), opened through /proc/self/fd; a per-process file
//   under TMPDIR where memfd_create is not available. One per target,
//   rewritten for every input.
// - QuietLog: a log dispatcher that formats nothing and only counts WARN and
//   ERROR events, so targets run fast and can still tell a skipped record
//   or a failed batch.
// - QMG_REQUIRE(ok, what[, detail]): a property check; a broken property
//   aborts, which libFuzzer reports as a crash with the input that broke
//   it. `detail` is evaluated only then.
// - strict_json_text(): what every text a strict JSON reader accepted must
//   be: UTF-8 throughout, and every \u escape of a surrogate in a pair.
// - gzip(): the bytes as one gzip member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace qmg_fuzz {

class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the file's contents.
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // A path that opens the current contents from the start.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool unlink_ = false;
};

class QuietLog final : public platform::log::Dispatcher {
 public:
  // Installs itself process-wide (for the life of the process).
  QuietLog();
  bool enabled(platform::log::Level level, std::string_view) const override {
    return level >= platform::log::Level::Warn;
  }
  void dispatch(platform::log::Level level, std::string_view, std::string_view message) override;

  void reset() { warns_ = errors_ = 0; last_warn_.clear(); }
  std::size_t warns() const { return warns_; }
  std::size_t errors() const { return errors_; }
  const std::string& last_warn() const { return last_warn_; }

 private:
  std::size_t warns_ = 0;
  std::size_t errors_ = 0;
  std::string last_warn_;
};

// Writes `what` (and `detail`) to standard error and aborts.
[[noreturn]] void fail(const char* what, std::string_view detail = {});

#define QMG_REQUIRE(ok, ...)                            \
  do {                                                  \
    if (!(ok)) ::qmg_fuzz::fail(__VA_ARGS__);           \
  } while (0)

// Whether the bytes are UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF).
bool valid_utf8(std::string_view text);

// For a text that parsed as JSON: valid_utf8, and every \uD800-\uDBFF
// escape directly followed by a \uDC00-\uDFFF escape (and no low one alone).
bool strict_json_text(std::string_view text);

std::string gzip(std::string_view bytes);

// The same floats bit for bit (so -0.0 differs from 0.0).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Keeps OpenMP and OpenBLAS on one thread: a fuzz run is one process per
// core.
void single_thread();

// What a target sets up once, in LLVMFuzzerInitialize: one thread, its
// input file and the quiet log.
struct Harness {
  explicit Harness(const char* name) : file(name) { single_thread(); }
  MemFile file;
  QuietLog log;
};

}  // namespace qmg_fuzz
