// The program's logging: the process-wide dispatcher behind platform::log.
//
// `logging::init` installs one logger with two sinks, in this order:
//   - the console sink: filtered by a replaceable directive (initially
//     "warn,quorvane_marrowgate=debug"), one coloured line per event
//     (`ColorFormatter`), WARN and ERROR to standard error, the rest to
//     standard output, each line in one write call;
//   - the debug-file sink: unfiltered, one compact JSON object per line with
//     escaped ANSI sequences removed; silent until `DebugFileWriter::enable`
//     opens "quorvane_marrowgate_debug.log" in the working directory.
//
// Directive syntax: a comma-separated list of items, each a bare level (the
// default for every target) or `target=level`; levels are trace, debug,
// info, warn, error (any case) and off. An event passes when its level is at
// least that of the item with the longest target that is a plain-text prefix
// of the event's target (the bare level counts as the empty prefix); with no
// such item it does not pass. Items that do not parse are ignored.
//
// Thread-safety: events may be emitted from any thread. Each line is built
// in a buffer of the emitting thread and written in one call, so lines never
// mix. The console filter sits behind a read-write lock, the debug file's
// slot behind another; `reload` and `enable` may run while other threads log.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/io/io.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::logging {

using platform::log::Level;

// One named field of an event. Events of the program's own code carry
// exactly one, "message".
struct Field {
  std::string_view name;
  std::string_view value;
};

// What every sink receives.
struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
};

// A parsed console filter directive.
class ConsoleFilter {
 public:
  // Never fails: items that do not parse are skipped.
  static ConsoleFilter parse(std::string_view directive);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Item {
    std::string target;  // empty for a bare level
    int max_level;       // most verbose level let through; -1 lets none
  };
  std::vector<Item> items_;  // longest target first; later items win ties
};

// Writes the value of the "message" field into the line being built; every
// other field is ignored.
class RawFieldVisitor {
 public:
  explicit RawFieldVisitor(std::string& line) : line_(line) {}
  void record_debug(std::string_view field, std::string_view value);

 private:
  std::string& line_;
};

// The console line formatter:
//   ESC "[" colour "m" HH:MM:SS ESC "[39m" " " message "\n"
// with colour 35, 34, 32, 33, 31 for TRACE ... ERROR and the local time
// (or "<unknown time>"). Colours are written unconditionally.
class ColorFormatter {
 public:
  // Appends the console line for `event` to `line`.
  bool format_event(std::string& line, const Event& event) const;
};

// A byte sink.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Accepts some prefix of `bytes`; returns how many bytes were taken.
  virtual platform::Result<std::size_t> write(std::string_view bytes) = 0;
  virtual platform::Result<void> flush() = 0;

  // Repeated `write` calls until everything is taken; an interrupted call
  // is retried, a call that takes nothing fails.
  platform::Result<void> write_all(std::string_view bytes);
  // Writes the first non-empty buffer (this writer is not vectored).
  platform::Result<std::size_t> write_vectored(std::span<const std::string_view> buffers);
};

// Discards everything and reports it all taken.
class DiscardWriter final : public ByteWriter {
 public:
  platform::Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
  platform::Result<void> flush() override { return {}; }
};

// An owned file descriptor written with write(2); closed on destruction.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(platform::io::Fd fd) : fd_(std::move(fd)) {}

  platform::Result<std::size_t> write(std::string_view bytes) override;
  platform::Result<void> flush() override { return {}; }

 private:
  platform::io::Fd fd_;
};

// Removes JSON-escaped ANSI sequences from everything written through it,
// then writes the rest whole to the sink it owns. Input that is not valid
// UTF-8 passes unchanged. A successful write reports the input's full
// length.
class AnsiStrippingWriter final : public ByteWriter {
 public:
  explicit AnsiStrippingWriter(std::unique_ptr<ByteWriter> inner) : inner_(std::move(inner)) {}

  platform::Result<std::size_t> write(std::string_view bytes) override;
  platform::Result<void> flush() override { return {}; }

 private:
  std::unique_ptr<ByteWriter> inner_;
};

// `text` with every match of the escaped-ANSI pattern removed. A match
// counts only where its first backslash starts an escape, that is, follows
// an even number of backslashes: in "\\u001b[31m" (the text \u001b[31m
// itself, JSON-escaped) the second backslash is the escaped character of
// the first, and removing a sequence from there would leave a lone
// backslash. Text that is not valid UTF-8 is returned unchanged. Linear in
// the length of `text`.
std::string strip_json_escaped_ansi(std::string_view text);

// The escaped-ANSI pattern as compiled.
std::string escaped_ansi_pattern();

// Shared handle to the debug file's slot. Copies share one slot; it is
// empty until `enable` succeeds, and a file once open stays open.
class DebugFileWriter {
 public:
  static constexpr const char* kFileName = "quorvane_marrowgate_debug.log";

  DebugFileWriter();

  // Opens kFileName in the working directory (create, truncate, mode 0666
  // before the umask) and, only once that succeeded, puts it in the slot,
  // closing the previous file. Fails with the operating system's error and
  // leaves the slot as it was.
  platform::Result<void> enable();

  // The writer for one event's line: a discarding sink while no file is
  // open, otherwise an AnsiStrippingWriter over a duplicate of the file
  // descriptor (the lock is held only while duplicating).
  std::unique_ptr<ByteWriter> make_writer() const;

  // Whether a file is open.
  bool is_enabled() const;

 private:
  friend class Logger;
  // nullptr while no file is open; an error when the descriptor could not
  // be duplicated.
  platform::Result<std::unique_ptr<ByteWriter>> open_line_writer() const;

  struct Slot {
    mutable std::shared_mutex lock;
    platform::io::Fd fd;
  };
  std::shared_ptr<Slot> slot_;
};

// Appends the debug file's line for `event` (compact JSON and a line feed):
//   {"timestamp":"YYYY-MM-DDTHH:MM:SS.ffffffZ","level":"INFO",
//    "fields":{"message":"..."},"target":"..."}
// `now` is the event's time (UTC).
void format_json_line(std::string& line, const Event& event, const std::timespec& now);

class Logger;

// Replaces the console filter of the installed logger. Does not own it.
class ConsoleFilterHandle {
 public:
  ConsoleFilterHandle() = default;
  explicit ConsoleFilterHandle(std::weak_ptr<Logger> logger) : logger_(std::move(logger)) {}

  // Parses `directive` and makes it the console filter. Fails with
  // "subscriber no longer exists" when the logger is gone.
  platform::Result<void> reload(std::string_view directive);

 private:
  std::weak_ptr<Logger> logger_;
};

// The dispatcher: console sink first, then the debug-file sink. Built by
// `init` over file descriptors 1 and 2; tests may build and install their
// own (the descriptors are those of the process and may be redirected).
class Logger final : public platform::log::Dispatcher {
 public:
  static constexpr std::string_view kInitialDirective = "warn,quorvane_marrowgate=debug";

  explicit Logger(DebugFileWriter debug_file);

  bool enabled(Level level, std::string_view target) const override;
  void dispatch(Level level, std::string_view target, std::string_view message) override;

  // Sends one event to both sinks.
  void handle(const Event& event);

  void set_console_filter(ConsoleFilter filter);

 private:
  bool console_enabled(Level level, std::string_view target) const;

  mutable std::shared_mutex filter_lock_;
  ConsoleFilter filter_;
  DebugFileWriter debug_file_;
};

// Installs the process-wide logger and returns the handle that replaces its
// console filter and the debug file's writer. Must be called once, before
// any event; a second call, or a call while another dispatcher is
// installed, stops the program with "failed to set global default
// subscriber" (status 101).
std::pair<ConsoleFilterHandle, DebugFileWriter> init();

namespace detail {
// Appends the local time of `t` as HH:MM:SS, or "<unknown time>".
void append_local_hms(std::string& out, std::time_t t);
// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
}  // namespace detail

}  // namespace quorvane_marrowgate::logging
