/*
 * Tests the logging module end to end: the directive filter, the coloured console line, the JSON
 * debug-file line, the escaped-ANSI stripper and the byte writers. Console output is caught by
 * swapping descriptors 1 and 2 for datagram sockets, so each write call of the logger can be
 * counted. Debug-file tests read the file back from the working directory. Loggers are built
 * directly and become the dispatcher only while an Installed object lives, so platform::log calls
 * reach them without init. The stripper is checked against fixed cases, against a plain reference
 * search loop over random token mixes, and against time bounds on inputs that would make a
 * backtracking search slow.
 */
#include "auditor/src/logging/logging.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The reference loop below compiles its own copy of the pattern, so it needs the same 8-bit PCRE2
// code unit width as the module.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace quorvane_marrowgate::logging {
namespace {

using qmg_test::read_file;

namespace fs = std::filesystem;
using platform::log::Level;

constexpr std::string_view kEsc = "\x1b";

// Replaces file descriptor `fd` (1 or 2) by one end of a datagram socket
// pair, so that every write(2) to it arrives as one datagram.
class FdCapture {
 public:
  // Flushes the matching stdio stream first, so output buffered before the swap still reaches the
  // original destination. Then it keeps a duplicate of the original in saved_, puts one socket end
  // on fd and keeps the other end in reader_. It aborts if the socket pair cannot be made.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) std::abort();
    ::dup2(sv[0], fd);
    ::close(sv[0]);
    reader_ = sv[1];
  }
  // Puts the original descriptor back unless restore already did, then closes the reading end;
  // datagrams not yet read are dropped with it.
  ~FdCapture() {
    restore();
    ::close(reader_);
  }
  // Runs once: saved_ is -1 afterwards, so the destructor's call does nothing after an explicit
  // one. dup2 also closes the socket end that sat on fd_.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Everything written so far, one entry per write call.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // Each recv takes one whole datagram, that is one write call of the logger, into a 1 MiB
    // buffer. MSG_DONTWAIT makes recv fail instead of blocking once the queue is empty, and that
    // ends the loop.
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  // -1 while there is nothing to restore.
  int saved_ = -1;
  int reader_ = -1;
};

using qmg_test::TempCwd;

// Splits at each line feed. A final line feed adds no empty entry, so "a\nb\n" gives two lines and
// an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Installs `logger` for the life of the object.
class Installed {
 public:
  // set_dispatcher returns the dispatcher it replaces, which the destructor puts back, so
  // installations nest and each one undoes itself.
  explicit Installed(Logger& logger) : previous_(platform::log::set_dispatcher(&logger)) {}
  ~Installed() { platform::log::set_dispatcher(previous_); }

 private:
  platform::log::Dispatcher* previous_;
};

// What `emit` writes to standard output and standard error, write by
// write, with `logger` installed while it runs.
struct ConsoleWrites {
  std::vector<std::string> out, err;
};
template <class Emit>
ConsoleWrites console_writes(Logger& logger, Emit&& emit) {
  // Capture starts before the logger is installed and both descriptors are restored only after the
  // Installed scope ends, so every console line of emit lands in a datagram; reading happens only
  // after the restore.
  ConsoleWrites w;
  FdCapture out(1), err(2);
  {
    Installed installed(logger);
    emit();
  }
  out.restore();
  err.restore();
  w.out = out.writes();
  w.err = err.writes();
  return w;
}

// Digits and fixed characters: `shape` holds '9' where any ASCII digit
// stands and the literal character elsewhere.
bool matches_shape(std::string_view text, std::string_view shape) {
  // '9' matches any of 0 to 9 and any other shape character must match exactly, with equal
  // lengths, so "12:05:59" fits "99:99:99".
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

// ESC "[" colour "m" HH:MM:SS ESC "[39m " rest
::testing::AssertionResult is_console_line(std::string_view line, std::string_view colour, std::string_view rest) {
  // For a two-digit colour the head is 5 bytes, such as ESC [ 3 2 m. Then come exactly 8 time
  // characters and the 6-byte reset with its space, and rest must be the whole remainder, line
  // feed included.
  const std::string head = "\x1b[" + std::string(colour) + "m";
  const std::string_view reset = "\x1b[39m ";
  if (line.size() < head.size() + 8 + reset.size() || !line.starts_with(head) ||
      !matches_shape(line.substr(head.size(), 8), "99:99:99") || line.substr(head.size() + 8, reset.size()) != reset ||
      line.substr(head.size() + 8 + reset.size()) != rest)
    return ::testing::AssertionFailure() << "unexpected console line: " << ::testing::PrintToString(std::string(line));
  return ::testing::AssertionSuccess();
}

// {"timestamp":"YYYY-MM-DDTHH:MM:SS.ffffffZ","level":"L","fields":{...},"target":"..."}
::testing::AssertionResult is_json_line(std::string_view line) {
  constexpr std::string_view head = "{\"timestamp\":\"";
  constexpr std::string_view level = "\",\"level\":\"";
  // 27 is the length of the timestamp shape YYYY-MM-DDTHH:MM:SS.ffffffZ. The rest of the line is
  // only searched for its fixed keys and closing text; it is not parsed here.
  bool ok = line.starts_with(head) && line.size() > head.size() + 27 &&
            matches_shape(line.substr(head.size(), 27), "9999-99-99T99:99:99.999999Z") &&
            line.substr(head.size() + 27).starts_with(level) && line.ends_with("\"}") &&
            line.find("\",\"fields\":{") != std::string_view::npos &&
            line.find("},\"target\":\"") != std::string_view::npos;
  if (ok) {
    // The level value must be one of the five upper-case names, followed by its closing quote and
    // a comma.
    const std::string_view rest = line.substr(head.size() + 27 + level.size());
    ok = false;
    for (std::string_view name : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"})
      ok = ok || rest.starts_with(std::string(name) + "\",");
  }
  if (!ok) return ::testing::AssertionFailure() << "unexpected JSON line: " << line;
  return ::testing::AssertionSuccess();
}

// A debug line as the project's JSON reader reads it back.
struct LineFields {
  // Optional, so a line whose fields object has no "message" still reads back, with nullopt.
  std::optional<std::string> message;
  static auto json_record() {
    namespace json = platform::json;
    return json::record<LineFields>("fields", json::optional("message", &LineFields::message));
  }
};

struct DebugLine {
  std::string timestamp;
  std::string level;
  LineFields fields;
  std::string target;
  // All four top-level keys are required, so a line whose stripping removed a key or a quote fails
  // to read.
  static auto json_record() {
    namespace json = platform::json;
    return json::record<DebugLine>("line", json::required("timestamp", &DebugLine::timestamp),
                                   json::required("level", &DebugLine::level),
                                   json::required("fields", &DebugLine::fields),
                                   json::required("target", &DebugLine::target));
  }
};

// ---------------------------------------------------------------------------
// Directive filter

struct FilterCase {
  std::string_view directive;
  Level level;
  std::string_view target;
  bool shown;
};

TEST(ConsoleFilterTest, DirectivesAndPrefixRules) {
  // Worked through parse and enabled: for "quorvane_marrowgate=off,trace" items sort longest
  // target first, so the target "quorvane_marrowgate_core" meets the off item before the bare
  // trace, and Error is refused. For "x=loud,info" the first item is dropped and the bare info
  // refuses Debug. For "info,error" both items have the empty target, so error replaces info.
  const FilterCase cases[] = {
      // The initial directive.
      {"warn,quorvane_marrowgate=debug", Level::Debug, "quorvane_marrowgate_core::dataset", true},
      {"warn,quorvane_marrowgate=debug", Level::Debug, "quorvane_marrowgate::scan::cli", true},
      {"warn,quorvane_marrowgate=debug", Level::Debug, "example_lib::client", false},
      {"warn,quorvane_marrowgate=debug", Level::Info, "example_lib::client", false},
      {"warn,quorvane_marrowgate=debug", Level::Warn, "example_lib::client", true},
      {"warn,quorvane_marrowgate=debug", Level::Trace, "quorvane_marrowgate::scan", false},
      {"warn,quorvane_marrowgate=debug", Level::Error, "", true},
      // Plain-text prefix: no module boundary needed.
      {"warn,quorvane_marrowgate=debug", Level::Debug, "quorvane_marrowgatex", true},
      {"warn,quorvane_marrowgate=debug", Level::Debug, "quorvane_marrow", false},
      // Summary verbosity.
      {"warn,quorvane_marrowgate=info", Level::Info, "quorvane_marrowgate::cli_tables", true},
      {"warn,quorvane_marrowgate=info", Level::Debug, "quorvane_marrowgate::cli_tables", false},
      {"warn,quorvane_marrowgate=info", Level::Info, "example_http", false},
      // Off lets nothing through.
      {"off", Level::Error, "quorvane_marrowgate::scan", false},
      {"off", Level::Error, "anything", false},
      {"off", Level::Error, "", false},
      // The most specific item wins, whatever the order.
      {"quorvane_marrowgate::scan=error,quorvane_marrowgate=debug", Level::Debug, "quorvane_marrowgate::scan::cli", false},
      {"quorvane_marrowgate=debug,quorvane_marrowgate::scan=error", Level::Debug, "quorvane_marrowgate::util", true},
      {"quorvane_marrowgate=off,trace", Level::Error, "quorvane_marrowgate_core", false},
      {"quorvane_marrowgate=off,trace", Level::Trace, "other", true},
      // Without a matching item nothing passes.
      {"a=info", Level::Error, "b", false},
      {"", Level::Error, "x", false},
      // Level names in any case; items that do not parse are ignored.
      {"WARN", Level::Warn, "x", true},
      {"bogus,info", Level::Info, "x", true},
      {"x=loud,info", Level::Debug, "x", false},
      // A later item for the same target replaces the earlier one.
      {"info,error", Level::Info, "x", false},
  };
  // Each directive is parsed afresh for its case, so no case affects another.
  for (const FilterCase& c : cases) {
    const ConsoleFilter filter = ConsoleFilter::parse(c.directive);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.shown)
        << "directive '" << c.directive << "' level " << platform::log::level_name(c.level) << " target '"
        << c.target << "'";
  }
}

// ---------------------------------------------------------------------------
// Console line

Event message_event(Level level, std::string_view target, const Field& field) {
  // The span points at `field`, so the caller's Field must outlive the returned Event.
  return Event{level, target, std::span<const Field>(&field, 1)};
}

TEST(ColorFormatterTest, LevelColoursAndLayout) {
  // The colour code expected for each level.
  const std::pair<Level, std::string_view> colours[] = {
      {Level::Trace, "35"}, {Level::Debug, "34"}, {Level::Info, "32"}, {Level::Warn, "33"}, {Level::Error, "31"}};
  for (const auto& [level, colour] : colours) {
    const Field field{"message", "Scan report written to x.json."};
    // The line starts with text of its own to show that format_event appends rather than replaces;
    // the 5 bytes of "kept|" are skipped before the layout check.
    std::string line = "kept|";
    ASSERT_TRUE(ColorFormatter{}.format_event(line, message_event(level, "t", field)));
    ASSERT_TRUE(line.starts_with("kept|"));
    EXPECT_TRUE(is_console_line(std::string_view(line).substr(5), colour, "Scan report written to x.json.\n"));
  }
}

TEST(ColorFormatterTest, OnlyTheMessageFieldIsWritten) {
  // The message sits between other fields; only its value reaches the line, and neither the target
  // nor a level name is written.
  const Field fields[] = {{"count", "7"}, {"message", "hello"}, {"other", "x"}};
  std::string line;
  ColorFormatter{}.format_event(line, Event{Level::Info, "quorvane_marrowgate::x", fields});
  // 7 is the length of " hello\n": the space after the colour reset, the message and the line
  // feed.
  EXPECT_EQ(line.substr(line.size() - 7), " hello\n");
  EXPECT_EQ(line.find("count"), std::string::npos);
  EXPECT_EQ(line.find("quorvane"), std::string::npos);
  EXPECT_EQ(line.find("INFO"), std::string::npos);
}

TEST(ColorFormatterTest, EventWithoutMessageField) {
  std::string line;
  // With no fields at all the line still has its colour, time and reset, followed only by the line
  // feed.
  ColorFormatter{}.format_event(line, Event{Level::Info, "t", {}});
  EXPECT_TRUE(is_console_line(line, "32", "\n"));
}

TEST(ColorFormatterTest, MessageColoursPassThrough) {
  // Sequences inside the message reach the console unchanged; only the debug file strips them.
  const std::string msg = std::string(kEsc) + "[38;5;196mName" + std::string(kEsc) + "[39m";
  const Field field{"message", msg};
  std::string line;
  ColorFormatter{}.format_event(line, message_event(Level::Debug, "t", field));
  // msg.size() + 2 covers the space before the message and the line feed after it.
  EXPECT_EQ(line.substr(line.size() - msg.size() - 2), " " + msg + "\n");
}

// TZ set for the life of the object, with the C library told each time.
class ScopedTz {
 public:
  // tzset makes localtime_r see the new TZ. The destructor restores the variable and calls tzset
  // again, so later tests use the previous zone.
  explicit ScopedTz(const char* tz) {
    env_.set("TZ", tz);
    ::tzset();
  }
  ~ScopedTz() {
    env_.restore();
    ::tzset();
  }

 private:
  qmg_test::ScopedEnv env_;
};

TEST(ColorFormatterTest, TimeIsLocal) {
  ScopedTz tz("XYZ-3");  // three hours east of UTC
  // Up to five tries. A try counts only when the second did not change across format_event, so the
  // expected time is the one that was formatted.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    std::string line;
    ColorFormatter{}.format_event(line, Event{Level::Info, "t", {}});
    if (std::time(nullptr) != before) continue;
    // With TZ three hours east, local time is UTC plus 10800 seconds, so gmtime_r of the shifted
    // value gives the expected HH:MM:SS.
    const std::time_t shifted = before + 3 * 3600;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The time starts at byte 5, after ESC [ 3 2 m.
    EXPECT_EQ(line.substr(5, 8), expected);
    return;
  }
  FAIL() << "clock kept moving";
}

TEST(ColorFormatterTest, UnknownTime) {
  // A time that localtime_r cannot convert, or one with a field out of range, prints the fixed
  // text instead of digits.
  std::string out;
  detail::append_local_hms(out, static_cast<std::time_t>(1) << 62);  // year beyond any tm
  EXPECT_EQ(out, "<unknown time>");
  out.clear();
  ScopedTz tz("UTC0");
  // 3600*14 + 60*3 + 7 = 50587 seconds after the epoch reads as 14:03:07 in UTC.
  detail::append_local_hms(out, 3600 * 14 + 60 * 3 + 7);
  EXPECT_EQ(out, "14:03:07");
}

// ---------------------------------------------------------------------------
// Console sink through the logger

TEST(LoggerConsoleTest, StreamChoiceColourAndOneWritePerLine) {
  ::setenv("NO_COLOR", "1", 1);
  // The debug file is never enabled, so only the console sink writes, under the initial directive.
  // NO_COLOR is set around the emits, yet every line below still carries its colour code.
  auto logger = std::make_shared<Logger>(DebugFileWriter());
  const auto [out_writes, err_writes] = console_writes(*logger, [] {
    platform::log::info("quorvane_marrowgate::scan::cli", "info line");
    platform::log::warn("quorvane_marrowgate::scan::cli", "warn line");
    platform::log::error("quorvane_marrowgate_core::dataset", "error line");
    platform::log::debug("quorvane_marrowgate_core::dataset", "table\n| a | b |\n| 1 | 2 |");
    platform::log::trace("quorvane_marrowgate_core::dataset", "hidden trace");
    platform::log::info("example_lib::client", "hidden library info");
    platform::log::warn("example_lib::client", "library warn");
  });
  ::unsetenv("NO_COLOR");

  // Under warn,quorvane_marrowgate=debug the info line and the debug table pass
  // (quorvane_marrowgate_core starts with the quorvane_marrowgate prefix) and go to standard
  // output. The trace is below debug, and the library's info is below the bare warn.
  ASSERT_EQ(out_writes.size(), 2u);
  EXPECT_TRUE(is_console_line(out_writes[0], "32", "info line\n"));
  // The multi-line message is one write; only its first line has the time.
  EXPECT_TRUE(is_console_line(out_writes[1], "34", "table\n| a | b |\n| 1 | 2 |\n"));
  // WARN and ERROR go to standard error in emit order; the library warn passes through the bare
  // warn item.
  ASSERT_EQ(err_writes.size(), 3u);
  EXPECT_TRUE(is_console_line(err_writes[0], "33", "warn line\n"));
  EXPECT_TRUE(is_console_line(err_writes[1], "31", "error line\n"));
  EXPECT_TRUE(is_console_line(err_writes[2], "33", "library warn\n"));
}

TEST(LoggerConsoleTest, ReloadReplacesTheFilter) {
  auto logger = std::make_shared<Logger>(DebugFileWriter());
  // The handle holds only a weak reference; the test's shared_ptr keeps the logger alive.
  ConsoleFilterHandle handle(logger);
  // With no debug file open, enabled reflects only the console filter.
  EXPECT_TRUE(logger->enabled(Level::Debug, "quorvane_marrowgate::x"));
  ASSERT_TRUE(handle.reload("warn,quorvane_marrowgate=info").has_value());
  EXPECT_FALSE(logger->enabled(Level::Debug, "quorvane_marrowgate::x"));
  EXPECT_TRUE(logger->enabled(Level::Info, "quorvane_marrowgate::x"));
  ASSERT_TRUE(handle.reload("off").has_value());
  EXPECT_FALSE(logger->enabled(Level::Error, "quorvane_marrowgate::x"));
}

TEST(LoggerConsoleTest, ReloadAfterTheLoggerIsGone) {
  ConsoleFilterHandle handle;
  {
    auto logger = std::make_shared<Logger>(DebugFileWriter());
    handle = ConsoleFilterHandle(logger);
  }
  // The logger died at the end of the block, so the weak reference locks to null and reload fails
  // without parsing.
  auto r = handle.reload("off");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "subscriber no longer exists");
}

// ---------------------------------------------------------------------------
// Debug file

TEST(DebugFileTest, OffConsoleStillWritesEveryEventToTheFile) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  ConsoleFilterHandle handle(logger);
  // With the console filter off, enabled depends only on whether the debug file is open.
  ASSERT_TRUE(handle.reload("off").has_value());
  EXPECT_FALSE(logger->enabled(Level::Trace, "lib"));  // no file yet: nothing to format for
  ASSERT_TRUE(writer.enable().has_value());
  EXPECT_TRUE(logger->enabled(Level::Trace, "lib"));

  const auto [out_writes, err_writes] = console_writes(*logger, [] {
    platform::log::trace("lib::a", "t");
    platform::log::debug("quorvane_marrowgate_core::dataset", "d");
    platform::log::info("quorvane_marrowgate::scan", "i");
    platform::log::warn("lib::b", "w");
    platform::log::error("quorvane_marrowgate", "e");
  });
  // Nothing reaches the console, yet every event, trace included, is in the file: the debug-file
  // sink has no filter.
  EXPECT_TRUE(out_writes.empty());
  EXPECT_TRUE(err_writes.empty());

  // One JSON line per event in emit order; each tail is compared literally with its level, message
  // and target.
  const auto lines = split_lines(read_file(DebugFileWriter::kFileName));
  ASSERT_EQ(lines.size(), 5u);
  const std::string expected[][3] = {{"TRACE", "t", "lib::a"},
                                     {"DEBUG", "d", "quorvane_marrowgate_core::dataset"},
                                     {"INFO", "i", "quorvane_marrowgate::scan"},
                                     {"WARN", "w", "lib::b"},
                                     {"ERROR", "e", "quorvane_marrowgate"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(is_json_line(lines[i]));
    const std::string tail = "\",\"level\":\"" + expected[i][0] + "\",\"fields\":{\"message\":\"" + expected[i][1] +
                             "\"},\"target\":\"" + expected[i][2] + "\"}";
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
  }
}

TEST(DebugFileTest, ColouredLabelIsStrippedInTheFile) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  ASSERT_TRUE(writer.enable().has_value());
  std::vector<std::string> out_writes;
  {
    FdCapture out(1);
    {
      Installed installed(*logger);
      platform::log::debug("quorvane_marrowgate::scan::cli", "{}[38;5;196mName{}[39m", kEsc, kEsc);
    }
    out.restore();
    out_writes = out.writes();
  }
  ASSERT_EQ(out_writes.size(), 1u);
  EXPECT_NE(out_writes[0].find("\x1b[38;5;196mName\x1b[39m\n"), std::string::npos);
  const std::string file = read_file(DebugFileWriter::kFileName);
  EXPECT_NE(file.find(",\"fields\":{\"message\":\"Name\"},"), std::string::npos) << file;
  // No escaped escape character of any form survives in the file.
  EXPECT_EQ(file.find("u001b"), std::string::npos);
}

TEST(DebugFileTest, EscapeTextInAMessageStaysJsonInTheFile) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  // With the console off, only the debug file receives these events.
  ConsoleFilterHandle(logger).reload("off");
  ASSERT_TRUE(writer.enable().has_value());
  {
    Installed installed(*logger);
    platform::log::error("quorvane_marrowgate_core::dataset", R"(bad line {{"id": "\u001b[31m"}})");
    // Here a typed backslash stands before a raw ESC. The JSON then holds three backslashes before
    // u001b: the first two are an escaped backslash, so the third starts a real escape, and the
    // sequence goes, leaving \Name\.
    platform::log::debug("quorvane_marrowgate::scan", R"(\{}[31mName{}[39m\)", kEsc, kEsc);
  }
  const auto lines = split_lines(read_file(DebugFileWriter::kFileName));
  ASSERT_EQ(lines.size(), 2u);
  const std::string messages[] = {R"(bad line {"id": "\u001b[31m"})", R"(\Name\)"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(is_json_line(lines[i]));
    // Reading each line back with the JSON reader shows the stripping kept it valid JSON.
    auto parsed = platform::json::from_text<DebugLine>(lines[i]);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << lines[i];
    EXPECT_EQ(parsed->fields.message, messages[i]);
  }
}

TEST(DebugFileTest, JsonLineFormat) {
  const std::string message = "q\" b\\ n\n t\t c\x01 e\x1b z\x7f \xc3\xa9";
  const Field field{"message", message};
  std::string line;
  // 5999 nanoseconds at the epoch print as microseconds 000005, since tv_nsec / 1000 truncates.
  format_json_line(line, message_event(Level::Warn, "quorvane_marrowgate::x", field), std::timespec{0, 5999});
  EXPECT_EQ(line,
            "{\"timestamp\":\"1970-01-01T00:00:00.000005Z\",\"level\":\"WARN\","
            "\"fields\":{\"message\":\"q\\\" b\\\\ n\\n t\\t c\\u0001 e\\u001b z\x7f \xc3\xa9\"},"
            "\"target\":\"quorvane_marrowgate::x\"}\n");

  line.clear();
  // 3723 seconds past midnight give 01:02:03 and 123456789 ns give 123456 µs; an event with no
  // fields writes an empty fields object.
  format_json_line(line, Event{Level::Info, "lib", {}}, std::timespec{1797292800 + 3723, 123456789});
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-12-15T01:02:03.123456Z\",\"level\":\"INFO\",\"fields\":{},\"target\":\"lib\"}\n");
}

TEST(DebugFileTest, SilentUntilEnabledThenTruncates) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  ConsoleFilterHandle(logger).reload("off");
  {
    // A file already in place, which must stay untouched until enable.
    std::ofstream(DebugFileWriter::kFileName) << "old content\n";
  }
  {
    Installed installed(*logger);
    platform::log::error("quorvane_marrowgate", "before enable");
  }
  // Before enable the event reaches no file, and the old content is still there.
  EXPECT_EQ(read_file(DebugFileWriter::kFileName), "old content\n");
  EXPECT_FALSE(writer.is_enabled());

  ASSERT_TRUE(writer.enable().has_value());
  // enable truncates when it opens, before any event is written.
  EXPECT_EQ(read_file(DebugFileWriter::kFileName), "");
  {
    Installed installed(*logger);
    platform::log::info("quorvane_marrowgate", "first");
  }
  EXPECT_EQ(split_lines(read_file(DebugFileWriter::kFileName)).size(), 1u);

  // A second enable truncates anew; copies of the handle share the slot.
  DebugFileWriter copy = writer;
  // The copy shares the slot, so enabling through it reopens and truncates the file the logger
  // writes to; only the second event remains.
  ASSERT_TRUE(copy.enable().has_value());
  {
    Installed installed(*logger);
    platform::log::info("quorvane_marrowgate", "second");
  }
  const auto lines = split_lines(read_file(DebugFileWriter::kFileName));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"second\""), std::string::npos);
}

TEST(DebugFileTest, CreatedWithMode0666BeforeUmask) {
  TempCwd cwd;
  struct stat st {};
  // Mode 0666 is asked for at creation and the umask removes bits: with umask 0 the file is 0666,
  // with umask 027 it is 0666 & ~027 = 0640.
  const mode_t old = ::umask(0);
  auto r = DebugFileWriter().enable();
  const int rc = ::stat(DebugFileWriter::kFileName, &st);
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  ::unlink(DebugFileWriter::kFileName);
  // The file was removed first so that this enable creates it again; an existing file would keep
  // its earlier mode.
  const mode_t old2 = ::umask(027);
  auto r2 = DebugFileWriter().enable();
  const int rc2 = ::stat(DebugFileWriter::kFileName, &st);
  ::umask(old2);
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(DebugFileTest, EnableInRemovedDirectoryFailsAndKeepsDiscarding) {
  TempCwd cwd;
  const fs::path gone = cwd.dir() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);  // the working directory no longer exists: nothing can be created in it, not even by root

  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  // open fails with ENOENT, which the platform error reports as NotFound and describes with the OS
  // error number.
  auto r = writer.enable();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error(), ENOENT);
  EXPECT_EQ(r.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_THAT(r.error().message(), ::testing::EndsWith(" (os error 2)"));
  EXPECT_FALSE(writer.is_enabled());
  // With the slot still empty, make_writer falls back to a DiscardWriter, which reports all 9
  // bytes of "discarded" taken.
  auto w = writer.make_writer();
  auto n = w->write("discarded");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 9u);
  // Back to a directory that exists before the test ends.
  fs::current_path(cwd.dir());
}

TEST(DebugFileTest, EnableInDirectoryWithoutWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions (covered by the other failure tests)";
  TempCwd cwd;
  // Read and search only, for the owner, so a non-root user cannot create the file there.
  fs::permissions(cwd.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  DebugFileWriter writer;
  auto r = writer.enable();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), platform::IoKind::PermissionDenied);
  EXPECT_FALSE(writer.is_enabled());
}

TEST(DebugFileTest, FailedEnableKeepsThePreviousFile) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  ConsoleFilterHandle(logger).reload("off");
  ASSERT_TRUE(writer.enable().has_value());

  // In the second directory the file name is taken by a directory, which
  // cannot be opened for writing by anyone.
  const fs::path other = cwd.dir() / "other";
  fs::create_directories(other / DebugFileWriter::kFileName);
  fs::current_path(other);
  // Opening a directory for writing fails with EISDIR. enable returns before it touches the slot,
  // so the file opened in cwd.dir() stays in use.
  auto r = writer.enable();
  fs::current_path(cwd.dir());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error(), EISDIR);

  {
    Installed installed(*logger);
    platform::log::info("quorvane_marrowgate", "still here");
  }
  // The event lands in the first file, read back from the first directory.
  EXPECT_NE(read_file(DebugFileWriter::kFileName).find("\"still here\""), std::string::npos);
}

TEST(DebugFileTest, LinesFromManyThreadsDoNotMix) {
  TempCwd cwd;
  DebugFileWriter writer;
  auto logger = std::make_shared<Logger>(writer);
  ConsoleFilterHandle(logger).reload("off");
  ASSERT_TRUE(writer.enable().has_value());
  {
    Installed installed(*logger);
    std::vector<std::thread> threads;
    // 4 threads times 200 events give 800 lines of over 100 bytes each. Each line goes out through
    // its own duplicate descriptor in one write_all, and every line must still read as a whole
    // JSON line.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          platform::log::info("quorvane_marrowgate::t", "thread {} event {} {}", t, i, std::string(100, 'x'));
      });
    for (auto& th : threads) th.join();
  }
  const auto lines = split_lines(read_file(DebugFileWriter::kFileName));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_TRUE(is_json_line(line));
}

// ---------------------------------------------------------------------------
// Escaped-ANSI stripping

class MemoryWriter final : public ByteWriter {
 public:
  // Counts every write call in *calls, then either appends and reports everything taken, or fails
  // with ENOSPC before appending anything.
  MemoryWriter(std::string* out, int* calls, bool fail = false) : out_(out), calls_(calls), fail_(fail) {}
  platform::Result<std::size_t> write(std::string_view bytes) override {
    ++*calls_;
    if (fail_) return platform::fail(platform::Error::from_errno(ENOSPC));
    out_->append(bytes);
    return bytes.size();
  }
  platform::Result<void> flush() override { return {}; }

 private:
  std::string* out_;
  int* calls_;
  bool fail_;
};

TEST(EscapedAnsiTest, PatternReadsAsWritten) {
  // Pins the composed pattern: the OSC piece, an alternation bar, then the CSI introducer and body
  // pieces, as they are joined for compiling.
  EXPECT_EQ(
      escaped_ansi_pattern(),
      R"((?:\\u001[bB]\][\s\S]*?(?:\\u0007|\\u001[bB]\\\\|\\u009[cC]))|(?:\\u001[bB]\[|\\u009[bB])[\[\\\]()#;?]*(?:\d{1,4}(?:[;:]\d{0,4})*)?[\dA-PR-TZcf-nq-uy=><~])");
}

TEST(EscapedAnsiTest, StrippingCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Colour sequences, either case of the escape's hex digit.
      {R"(\u001b[38;5;196mName\u001b[39m)", "Name"},
      {R"(a\u001B[0mb)", "ab"},
      {R"(\u009b31mred\u009B0m)", "red"},
      {R"(x\u001b[?25hy\u001b[2Jz\u001b[K)", "xyz"},
      {R"(\u001b[1;2:3;;4Hq)", "q"},
      {R"(\u001b[(B!)", "!"},
      // Operating-system commands with each terminator; shortest run.
      {R"(\u001b]8;;x\u0007)", ""},
      {R"(<\u001b]0;title\u001b\\>)", "<>"},
      {R"(<\u001B]0;t\u009C>)", "<>"},
      {R"(\u001b]a\u0007keep\u0007)", "keep\\u0007"},
      // A Unicode decimal digit counts as a digit (U+0663, U+0664).
      {"\\u001b[\xd9\xa3\xd9\xa4m!", "!"},
      // Not sequences: unterminated OSC, excluded final byte, raw ESC.
      {R"(\u001b]abc)", R"(\u001b]abc)"},
      {R"(\u001b[Qx)", R"(\u001b[Qx)"},
      {"\x1b[31mraw", "\x1b[31mraw"},
      // An escape whose backslash is itself escaped is text, not a
      // sequence: after an odd number of backslashes nothing is removed.
      {R"(\\u001b[31m)", R"(\\u001b[31m)"},
      {R"(\\\u001b[31mx)", R"(\\x)"},
      {R"(\\\\u001b[31m)", R"(\\\\u001b[31m)"},
      {R"(\\u009b31m)", R"(\\u009b31m)"},
      {R"(\\u001b]8;;x\u0007)", R"(\\u001b]8;;x\u0007)"},
      {R"(a\\\u001b]0;t\u0007b)", R"(a\\b)"},
      {R"(\\u001b[1m\u001b[2mx)", R"(\\u001b[1mx)"},
      {"", ""},
      {"plain text", "plain text"},
  };
  // Each input is checked whole against its expected output.
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_json_escaped_ansi(input), expected) << input;
}

// Every match of the pattern that starts an escape (after an even number
// of backslashes) removed, by the plain search loop over the whole text.
std::string naive_strip(std::string_view text) {
  // The full pattern compiled once, with no offset limit and without the split into two patterns;
  // it searches the rest of the text from each offset, and PCRE2 checks the UTF-8 on every call.
  static pcre2_code* code = [] {
    const std::string pattern = escaped_ansi_pattern();
    int err = 0;
    PCRE2_SIZE off = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                         &off, nullptr);
  }();
  // Match data sized from the pattern and freed at the end of each call.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  std::string out;
  std::size_t offset = 0, copied = 0;
  while (offset < text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    std::size_t backslashes = 0;
    while (backslashes < ov[0] && text[ov[0] - backslashes - 1] == '\\') ++backslashes;
    // After an odd run of backslashes the match is escaped text, so the search restarts at the
    // next byte, the 'u', as in the module.
    if (backslashes % 2 == 1) {
      offset = ov[0] + 1;
      continue;
    }
    out.append(text.substr(copied, ov[0] - copied));
    // After a removal the search resumes at the match end; neither alternative can match empty, so
    // the loop always advances.
    copied = offset = ov[1];
  }
  out.append(text.substr(copied));
  pcre2_match_data_free(data);
  return out;
}

TEST(EscapedAnsiTest, SameResultAsThePlainSearchLoop) {
  // The tokens mix openers, terminators, digits, final bytes, a two-byte letter, a Unicode decimal
  // digit, single and paired backslashes and the bare text u001b, so escapes, escaped escapes and
  // unterminated commands interleave.
  const std::string_view tokens[] = {
      R"(\u001b])", R"(\u001B])", R"(\u001b[)", R"(\u009b)", R"(\u0007)", R"(\u001b\\)", R"(\u009c)", R"(\u009C)",
      "1",          "12345",      ";",          ":",          "m",          "x",          "[",          "?",
      "Q",          "\xc3\xa9",   "\xd9\xa3",   " ",          "\\",         "u001b",      "\\\\"};
  // A fixed seed keeps the 3000 texts, each of 0 to 39 tokens, the same on every run.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) text += tokens[rng() % std::size(tokens)];
    // Equality shows that the offset-limited search before the last terminator, with the
    // control-sequence-only search after it, finds the same matches as one full search.
    ASSERT_EQ(strip_json_escaped_ansi(text), naive_strip(text)) << text;
  }
}

// The debug-file line of `message`, stripped as the file writer strips it.
std::string stripped_debug_line(std::string_view message) {
  // The line is formatted at time zero and stripped whole, so the stripper also sees the keys,
  // quotes and target around the message.
  const Field field{"message", message};
  std::string line;
  format_json_line(line, message_event(Level::Info, "quorvane_marrowgate::x", field), std::timespec{0, 0});
  return strip_json_escaped_ansi(line);
}

// The message of a stripped debug line, read back; a line that is not
// JSON, or lost a key, fails the test.
std::optional<std::string> message_read_back(const std::string& line) {
  auto parsed = platform::json::from_text<DebugLine>(line);
  // EXPECT rather than ASSERT so the helper can still return nullopt to its caller; the fixed keys
  // are checked on every read.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message()) << "\n" << line;
  if (!parsed) return std::nullopt;
  EXPECT_EQ(parsed->timestamp, "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(parsed->level, "INFO");
  EXPECT_EQ(parsed->target, "quorvane_marrowgate::x");
  return parsed->fields.message;
}

TEST(EscapedAnsiTest, DebugLinesStayJson) {
  const std::string esc = "\x1b";
  const std::pair<std::string, std::string> cases[] = {
      // The text of an escape, typed as text, stays as it is.
      {R"(\u001b[31m)", R"(\u001b[31m)"},
      {R"(\\u001b[31m)", R"(\\u001b[31m)"},
      {R"(path C:\u001b[1m\)", R"(path C:\u001b[1m\)"},
      {R"(\u009b31m and \u001b]0;t\u0007)", R"(\u009b31m and \u001b]0;t\u0007)"},
      {R"("\u001b[31m")", R"("\u001b[31m")"},
      // Real sequences go, whatever backslashes and quotes stand around.
      {esc + "[31mred" + esc + "[0m", "red"},
      {R"(\)" + esc + "[31mx", R"(\x)"},
      {R"(\\)" + esc + "[31m\"q\"", R"(\\"q")"},
      {"\"" + esc + "[1m\"", "\"\""},
      {esc + "]8;;http://x\x07link" + esc + "]8;;\x07", "link"},
      {esc + "]0;title" + esc + R"(\)" + "after", "after"},
      // A command's shortest run ends at the text of a terminator too.
      {esc + R"(]0;a\u0007b)" + "\x07", "b\x07"},
      // A sequence whose final byte is an escape's letter takes only the letter.
      {esc + "[\n", ""},
      {esc + "[\x01z", "0001z"},
  };
  for (const auto& [message, expected] : cases) {
    // Each message goes through the real formatter and the stripper, then is read back and
    // compared.
    const std::string line = stripped_debug_line(message);
    EXPECT_EQ(message_read_back(line), expected) << ::testing::PrintToString(message) << "\n" << line;
  }
}

TEST(EscapedAnsiTest, RandomDebugLinesStayJson) {
  // Raw ESC and BEL bytes, quotes, braces, control bytes and typed escape texts, so JSON escaping
  // and stripping meet in many orders.
  const std::string_view tokens[] = {
      "\x1b",  "\x1b[",   "\x1b]",   "\x07",   "\\",    "\\\\",   "\"",    R"(\u001b[)", R"(\u001b])",
      R"(\u0007)", R"(\u009b)", R"(\u009c)", "u001b", "[",       "]",      "31m",   "38;5;196m",  ";",
      "m",      "x",       "\n",      "\t",      "\x01",    "\xc3\xa9", "\xd9\xa3", "{",        "}"};
  // 4000 messages of 0 to 23 tokens from a fixed seed.
  std::mt19937 rng(2026);
  for (int trial = 0; trial < 4000; ++trial) {
    std::string message;
    const int count = static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) message += tokens[rng() % std::size(tokens)];
    const std::string line = stripped_debug_line(message);
    const auto read = message_read_back(line);
    ASSERT_TRUE(read.has_value()) << ::testing::PrintToString(message);
    // Without an escape character there is nothing to strip.
    if (message.find('\x1b') == std::string::npos) {
      // The formatter writes an escape character only for a raw ESC byte, and typed opener text
      // gets its backslash doubled, so a message without ESC has nothing removed and reads back
      // unchanged.
      ASSERT_EQ(*read, message) << ::testing::PrintToString(message);
    }
  }
}

TEST(EscapedAnsiTest, ManyUnterminatedCommandsStayLinear) {
  std::string text;
  // 40000 openers with no terminator anywhere, 320000 characters: no terminator is found, so only
  // the control-sequence pattern runs over this text.
  for (int i = 0; i < 40000; ++i) text += R"(\u001b]x)";
  text += R"(\u001b[31mend)";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = strip_json_escaped_ansi(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.size(), text.size() - 10);
  EXPECT_TRUE(out.ends_with("\\u001b]xend"));
  // The bound checks that the run stays close to linear on this input.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(EscapedAnsiTest, EscapedBackslashesStayLinear) {
  std::string text;
  // Each repeat holds two openers after a single backslash each, so both are escaped text and
  // stay.
  for (int i = 0; i < 40000; ++i) text += R"(\\u001b[1m\\u001b]x)";
  // One long run of backslashes before a sequence, counted once.
  text += std::string(1000000, '\\') + R"(\u001b[31mend)";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = strip_json_escaped_ansi(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The opener's backslash follows a run of 1000000 backslashes, an even count, so it starts a
  // real escape; removing its 10 characters leaves the run followed by end.
  EXPECT_EQ(out.size(), text.size() - 10);
  EXPECT_TRUE(out.ends_with("\\end"));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(EscapedAnsiTest, WriterStripsAndReportsFullLength) {
  std::string out;
  int calls = 0;
  AnsiStrippingWriter writer(std::make_unique<MemoryWriter>(&out, &calls));
  const std::string_view osc = R"(\u001b]8;;x\u0007)";
  // An OSC alone is stripped to nothing, yet write reports the input's full length, so callers
  // count it as taken.
  auto n = writer.write(osc);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, osc.size());
  EXPECT_EQ(out, "");

  // Callers looping until everything is taken stop after one call.
  const std::string_view coloured = R"({"m":"\u001b[38;5;196mName\u001b[39m"})";
  ASSERT_TRUE(writer.write_all(coloured).has_value());
  EXPECT_EQ(out, R"({"m":"Name"})");
  // A single call on the inner sink: the stripped text went down whole.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(writer.flush().has_value());
}

TEST(EscapedAnsiTest, InvalidUtf8PassesUnchanged) {
  // Each input puts an escape text beside bytes that are not valid UTF-8. The search runs with
  // PCRE2_NO_UTF_CHECK, so such input skips it and is written as it is.
  const std::string inputs[] = {
      std::string("\xff") + R"(\u001b[31mred)",
      std::string(R"(\u001b[31m)") + "\xc3",         // truncated sequence
      std::string(R"(\u001b[31m)") + "\xed\xa0\x80",  // surrogate
      std::string(R"(\u001b[31m)") + "\xc0\xaf",      // overlong
  };
  for (const std::string& input : inputs) {
    std::string out;
    int calls = 0;
    AnsiStrippingWriter writer(std::make_unique<MemoryWriter>(&out, &calls));
    auto n = writer.write(input);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, input.size());
    // Both the reported length and the written bytes equal the input.
    EXPECT_EQ(out, input);
  }
}

TEST(EscapedAnsiTest, WriterPassesSinkFailures) {
  std::string out;
  int calls = 0;
  // The inner sink fails, and write returns that ENOSPC error instead of a length.
  AnsiStrippingWriter writer(std::make_unique<MemoryWriter>(&out, &calls, true));
  auto n = writer.write("abc");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().os_error(), ENOSPC);
}

TEST(EscapedAnsiTest, VectoredWriteTakesFirstNonEmptyBuffer) {
  std::string out;
  int calls = 0;
  AnsiStrippingWriter writer(std::make_unique<MemoryWriter>(&out, &calls));
  const std::string_view bufs[] = {"", "ab", "cd"};
  // write_vectored skips the empty first buffer and writes only "ab"; "cd" is left for the caller.
  auto n = writer.write_vectored(bufs);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(out, "ab");
}

TEST(Utf8Test, Validation) {
  EXPECT_TRUE(detail::is_valid_utf8(""));
  // ASCII plus two-, three- and four-byte sequences; below, F4 8F BF BF is U+10FFFF, the highest
  // code point.
  EXPECT_TRUE(detail::is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(detail::is_valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(detail::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(detail::is_valid_utf8("\xe0\x80\x80"));      // overlong
  // A lone continuation byte; below it, a three-byte sequence cut off after two bytes.
  EXPECT_FALSE(detail::is_valid_utf8("\x80"));
  EXPECT_FALSE(detail::is_valid_utf8("\xe2\x82"));
}

}  // namespace
}  // namespace quorvane_marrowgate::logging
