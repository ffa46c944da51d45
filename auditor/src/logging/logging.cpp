#include "auditor/src/logging/logging.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate::logging {

namespace {

constexpr std::string_view kMessageField = "message";

// Offsets beyond this are not a usable local time.
constexpr long kMaxUtcOffsetSeconds = 25 * 3600 + 59 * 60 + 59;

[[noreturn]] void invariant_failure(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Least severe level let through by a level name: 0 (trace) to 4 (error),
// 5 for off; nullopt for anything else.
std::optional<int> parse_level(std::string_view text) {
  const std::string name = ascii_lower(trim(text));
  if (name == "trace") return 0;
  if (name == "debug") return 1;
  if (name == "info") return 2;
  if (name == "warn") return 3;
  if (name == "error") return 4;
  if (name == "off") return 5;
  return std::nullopt;
}

int console_colour(Level level) {
  switch (level) {
    case Level::Trace: return 35;
    case Level::Debug: return 34;
    case Level::Info: return 32;
    case Level::Warn: return 33;
    case Level::Error: return 31;
  }
  return 31;
}

// Writes all of `bytes` to a console stream (a line normally goes out in
// one call); a write that takes nothing reads as EIO here.
platform::Result<void> write_console(int fd, std::string_view bytes) {
  auto written = platform::io::write_all(fd, bytes);
  if (!written && written.error().io_kind() == platform::IoKind::WriteZero)
    return platform::fail(platform::Error::from_errno(EIO));
  return written;
}

// Diagnostic for a line that could not be written; the event is lost.
void report_write_failure(std::string_view where, const platform::Error& error) {
  const std::string text =
      fmt::format("[quorvane_marrowgate::logging] Unable to write an event to {}: {}\n", where, error.message());
  (void)write_console(STDERR_FILENO, text);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The three pieces the escaped-ANSI pattern is composed of: an
// operating-system command up to its first terminator, and a control
// sequence introducer followed by its body.
constexpr std::string_view kOscPiece =
    R"((?:\\u001[bB]\][\s\S]*?(?:\\u0007|\\u001[bB]\\\\|\\u009[cC])))";
constexpr std::string_view kCsiIntroPiece = R"((?:\\u001[bB]\[|\\u009[bB]))";
constexpr std::string_view kCsiBodyPiece = R"([\[\\\]()#;?]*(?:\d{1,4}(?:[;:]\d{0,4})*)?[\dA-PR-TZcf-nq-uy=><~])";

std::string compose_escaped_ansi_pattern() {
  std::string pattern;
  pattern.reserve(kOscPiece.size() + 1 + kCsiIntroPiece.size() + kCsiBodyPiece.size());
  pattern += kOscPiece;
  pattern += '|';
  pattern += kCsiIntroPiece;
  pattern += kCsiBodyPiece;
  return pattern;
}

pcre2_code* compile_or_die(const std::string& pattern, uint32_t options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) invariant_failure("the escaped ANSI pattern does not compile");
  return code;
}

// UTF mode with Unicode properties, so \d is any Unicode decimal digit.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP;

// The compiled pattern, built once on first use and then only read.
const pcre2_code* escaped_ansi_regex() {
  static const pcre2_code* const ESCAPED_ANSI_REGEX =
      compile_or_die(compose_escaped_ansi_pattern(), kCompileOptions | PCRE2_USE_OFFSET_LIMIT);
  return ESCAPED_ANSI_REGEX;
}

// The control-sequence alternative alone. A backtracking engine retries
// the lazy operating-system-command run at every start that has no
// terminator after it, each time to the end of the text: quadratic on
// text with many unterminated openers. Past the last terminator that
// alternative cannot match, so the search there uses this pattern, which
// then finds exactly the same matches.
const pcre2_code* escaped_csi_regex() {
  static const pcre2_code* const code =
      compile_or_die(std::string(kCsiIntroPiece) + std::string(kCsiBodyPiece), kCompileOptions);
  return code;
}

// Length of the escaped operating-system-command opener, \u001b].
constexpr std::size_t kOscOpenerLength = 7;

// Start of the last operating-system-command terminator in `text`.
std::optional<std::size_t> last_osc_terminator(std::string_view text) {
  static constexpr std::string_view kTerminators[] = {R"(\u0007)", R"(\u001b\\)", R"(\u001B\\)", R"(\u009c)",
                                                      R"(\u009C)"};
  std::optional<std::size_t> last;
  for (std::string_view t : kTerminators) {
    const std::size_t at = text.rfind(t);
    if (at != std::string_view::npos && (!last || at > *last)) last = at;
  }
  return last;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// Per-thread match state, reused from line to line.
struct MatchState {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context{pcre2_match_context_create(nullptr)};
};

MatchState& thread_match_state() {
  thread_local MatchState state;
  return state;
}

// The first character boundary at or after `offset`.
std::size_t char_boundary_from(std::string_view text, std::size_t offset) {
  while (offset < text.size() && platform::text::utf8::is_continuation(text[offset])) ++offset;
  return offset;
}

// Whether the character at `at` follows an odd number of backslashes: in
// JSON text it is then the escaped character of a "\\" pair, not the
// start of an escape of its own.
bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t run = 0;
  while (at > run && text[at - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// `text` (valid UTF-8) with every match removed that starts an escape of
// its own; see strip_json_escaped_ansi.
std::string strip_valid_utf8(std::string_view text);

}  // namespace

// ---------------------------------------------------------------------------
// Directive filter

ConsoleFilter ConsoleFilter::parse(std::string_view directive) {
  ConsoleFilter filter;
  std::size_t start = 0;
  while (start <= directive.size()) {
    std::size_t comma = directive.find(',', start);
    if (comma == std::string_view::npos) comma = directive.size();
    const std::string_view item = trim(directive.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    std::string target;
    std::optional<int> level;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      level = parse_level(item);
    } else {
      target = std::string(trim(item.substr(0, eq)));
      level = parse_level(item.substr(eq + 1));
      if (target.empty()) level.reset();
    }
    if (!level) continue;

    // A later item for the same target replaces the earlier one.
    auto same = std::find_if(filter.items_.begin(), filter.items_.end(),
                             [&](const Item& i) { return i.target == target; });
    if (same != filter.items_.end())
      same->max_level = *level;
    else
      filter.items_.push_back(Item{std::move(target), *level});
  }
  std::stable_sort(filter.items_.begin(), filter.items_.end(),
                   [](const Item& a, const Item& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool ConsoleFilter::enabled(Level level, std::string_view target) const {
  for (const Item& item : items_)
    if (target.starts_with(item.target)) return static_cast<int>(level) >= item.max_level;
  return false;
}

// ---------------------------------------------------------------------------
// Console line

void RawFieldVisitor::record_debug(std::string_view field, std::string_view value) {
  if (field == kMessageField) line_.append(value);
}

namespace detail {

void append_local_hms(std::string& out, std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_gmtoff > kMaxUtcOffsetSeconds ||
      tm.tm_gmtoff < -kMaxUtcOffsetSeconds || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
      tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    out += "<unknown time>";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_valid_utf8(std::string_view bytes) { return platform::text::utf8::valid(bytes); }

}  // namespace detail

bool ColorFormatter::format_event(std::string& line, const Event& event) const {
  fmt::format_to(std::back_inserter(line), "\x1b[{}m", console_colour(event.level));
  detail::append_local_hms(line, std::time(nullptr));
  line += "\x1b[39m ";
  RawFieldVisitor visitor(line);
  for (const Field& field : event.fields) visitor.record_debug(field.name, field.value);
  line.push_back('\n');
  return true;
}

// ---------------------------------------------------------------------------
// Writers

platform::Result<void> ByteWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().io_kind() == platform::IoKind::Interrupted) continue;
      return platform::fail(std::move(n.error()));
    }
    if (*n == 0) return platform::fail(platform::Error::io(platform::IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

platform::Result<std::size_t> ByteWriter::write_vectored(std::span<const std::string_view> buffers) {
  for (std::string_view b : buffers)
    if (!b.empty()) return write(b);
  return write(std::string_view{});
}

platform::Result<std::size_t> FdWriter::write(std::string_view bytes) { return platform::io::write(fd_.get(), bytes); }

namespace {

std::string strip_valid_utf8(std::string_view text) {
  MatchState& state = thread_match_state();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // A match that begins with the operating-system-command alternative
  // needs a terminator at least kOscOpenerLength further on.
  const std::optional<std::size_t> terminator = last_osc_terminator(text);

  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    int rc;
    if (terminator && offset + kOscOpenerLength <= *terminator) {
      pcre2_set_offset_limit(state.context.get(), *terminator - kOscOpenerLength);
      rc = pcre2_match(escaped_ansi_regex(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, state.data.get(),
                       state.context.get());
      if (rc == PCRE2_ERROR_NOMATCH) {
        // No match starts at or before the limit; go on past it.
        offset = char_boundary_from(text, *terminator - kOscOpenerLength + 1);
        continue;
      }
    } else {
      rc = pcre2_match(escaped_csi_regex(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, state.data.get(),
                       nullptr);
    }
    if (rc < 0) break;  // no further match
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data.get());
    const std::size_t begin = ov[0], end = ov[1];
    if (is_escaped(text, begin)) {
      // The text "\u001b..." itself, written as "\\u001b...": not a
      // sequence. The search goes on after its backslash.
      offset = begin + 1;
      continue;
    }
    if (out.capacity() == 0) out.reserve(text.size());
    out.append(text.substr(copied, begin - copied));
    copied = end;
    // Every match takes at least two characters; guard all the same.
    offset = end > begin ? end : char_boundary_from(text, end + 1);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string strip_json_escaped_ansi(std::string_view text) {
  if (!detail::is_valid_utf8(text)) return std::string(text);
  return strip_valid_utf8(text);
}

std::string escaped_ansi_pattern() { return compose_escaped_ansi_pattern(); }

platform::Result<std::size_t> AnsiStrippingWriter::write(std::string_view bytes) {
  if (!detail::is_valid_utf8(bytes)) {
    if (auto r = inner_->write_all(bytes); !r) return platform::fail(std::move(r.error()));
    return bytes.size();
  }
  const std::string stripped = strip_valid_utf8(bytes);
  if (auto r = inner_->write_all(stripped); !r) return platform::fail(std::move(r.error()));
  return bytes.size();
}

// ---------------------------------------------------------------------------
// Debug file

DebugFileWriter::DebugFileWriter() : slot_(std::make_shared<Slot>()) {}

platform::Result<void> DebugFileWriter::enable() {
  auto fd = platform::io::open(kFileName, platform::io::OpenMode::CreateTruncate);
  if (!fd) return platform::fail(std::move(fd).error());
  std::unique_lock lock(slot_->lock);
  slot_->fd = *std::move(fd);
  return {};
}

platform::Result<std::unique_ptr<ByteWriter>> DebugFileWriter::open_line_writer() const {
  int dup = -1;
  {
    std::shared_lock lock(slot_->lock);
    if (!slot_->fd) return std::unique_ptr<ByteWriter>();
    dup = ::fcntl(slot_->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return platform::fail(platform::Error::last_os_error());
  }
  return std::unique_ptr<ByteWriter>(std::make_unique<AnsiStrippingWriter>(std::make_unique<FdWriter>(platform::io::Fd(dup))));
}

std::unique_ptr<ByteWriter> DebugFileWriter::make_writer() const {
  auto writer = open_line_writer();
  if (writer && *writer) return std::move(*writer);
  return std::make_unique<DiscardWriter>();
}

bool DebugFileWriter::is_enabled() const {
  std::shared_lock lock(slot_->lock);
  return static_cast<bool>(slot_->fd);
}

void format_json_line(std::string& line, const Event& event, const std::timespec& now) {
  std::tm tm{};
  const std::time_t secs = now.tv_sec;
  ::gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(line), "{{\"timestamp\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\",\"level\":\"{}\",",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 now.tv_nsec / 1000, platform::log::level_name(event.level));
  line += "\"fields\":{";
  bool first = true;
  for (const Field& field : event.fields) {
    if (!first) line.push_back(',');
    first = false;
    append_json_string(line, field.name);
    line.push_back(':');
    append_json_string(line, field.value);
  }
  line += "},\"target\":";
  append_json_string(line, event.target);
  line += "}\n";
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(DebugFileWriter debug_file)
    : filter_(ConsoleFilter::parse(kInitialDirective)), debug_file_(std::move(debug_file)) {}

bool Logger::console_enabled(Level level, std::string_view target) const {
  std::shared_lock lock(filter_lock_);
  return filter_.enabled(level, target);
}

bool Logger::enabled(Level level, std::string_view target) const {
  // The debug file takes every event; while it is closed its sink would
  // only format and discard, so only the console decides.
  return console_enabled(level, target) || debug_file_.is_enabled();
}

void Logger::dispatch(Level level, std::string_view target, std::string_view message) {
  const Field field{kMessageField, message};
  handle(Event{level, target, std::span<const Field>(&field, 1)});
}

void Logger::handle(const Event& event) {
  thread_local std::string line;

  if (console_enabled(event.level, event.target)) {
    line.clear();
    ColorFormatter{}.format_event(line, event);
    const bool to_stderr = event.level >= Level::Warn;
    // Keep order with anything written through stdio before this line.
    std::fflush(to_stderr ? stderr : stdout);
    if (auto r = write_console(to_stderr ? STDERR_FILENO : STDOUT_FILENO, line); !r)
      report_write_failure(to_stderr ? "standard error" : "standard output", r.error());
  }

  auto writer = debug_file_.open_line_writer();
  if (!writer) {
    report_write_failure("the debug file", writer.error());
    return;
  }
  if (!*writer) return;
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  line.clear();
  format_json_line(line, event, now);
  if (auto r = (*writer)->write_all(line); !r) report_write_failure("the debug file", r.error());
}

void Logger::set_console_filter(ConsoleFilter filter) {
  std::unique_lock lock(filter_lock_);
  filter_ = std::move(filter);
}

platform::Result<void> ConsoleFilterHandle::reload(std::string_view directive) {
  std::shared_ptr<Logger> logger = logger_.lock();
  if (!logger) return platform::fail("subscriber no longer exists");
  logger->set_console_filter(ConsoleFilter::parse(directive));
  return {};
}

namespace {
// The installed logger. Never destroyed: events may arrive from any thread
// until the process ends.
std::shared_ptr<Logger>* g_installed = nullptr;
}  // namespace

std::pair<ConsoleFilterHandle, DebugFileWriter> init() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true) || platform::log::dispatcher() != nullptr)
    invariant_failure("failed to set global default subscriber");
  DebugFileWriter writer;
  g_installed = new std::shared_ptr<Logger>(std::make_shared<Logger>(writer));
  platform::log::set_dispatcher(g_installed->get());
  return {ConsoleFilterHandle(*g_installed), writer};
}

}  // namespace quorvane_marrowgate::logging
