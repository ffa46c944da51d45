// The JSON Lines input stream: one JSON record per line.
//
// stream_jsonl<T>(path) opens the file and returns a lazy stream of T, read
// through one 8192-byte buffer. Lines end with LF (a CR just before the LF
// goes with it; a last line without LF still counts) and are numbered from
// 1 over every line of the file. For each line:
//   - unreadable (not UTF-8, or the read fails): ERROR
//     "Failed to read line {n}: {reason}", the line is skipped;
//   - empty or only Unicode white space: skipped silently;
//   - otherwise the whole line is parsed as one T (platform/json); on
//     failure WARN "Skipping line {n}: failed to parse JSON - {error}", then
//     DEBUG "Failed line content: {line}", and the line is skipped.
// A line longer than a limit (kMaxLineBytes, 64 MiB, without its line end)
// is not kept: WARN "Skipping line {n}: longer than {limit} bytes", its
// bytes are passed over as they are read, and reading goes on at the next
// line.
// A failed read of the file ends the stream after its ERROR event (a read
// error recurs at the same place, as with a path naming a directory).
// The size hint is always (0, unknown); skip(n) applies the same rules and
// logs. The file is closed when the stream is destroyed.
//
// Cancellation: given a `cancelled` test (JsonlOptions), the reader asks it
// before every read of the file (every 8192 bytes at most), and on a pipe
// or device also every 50 ms while it waits for data. Once it has seen the
// test true, reading goes on for kCancelGrace, so that a record within
// reach (the one a cancelled scan still counts) arrives as before; after
// that the stream ends without a message. So an input that never yields a
// record (an endless line, /dev/zero, a pipe that stays silent or never
// ends a line, endless blank or bad lines) lets go within about a second.
// A FIFO that no writer has opened yet is opened without waiting in
// open(2), so that the 50 ms waits ask the test while it waits for one.
//
// T is any type the JSON reader reads (platform/json/reader.hpp).
// Log target: "quorvane_marrowgate_core::dataset". Thread-safety: a stream
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/reader.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate_core::dataset {

// The longest line read, in bytes without its line end (LF or CR LF).
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// How long a read goes on looking for its record once cancellation is seen.
inline constexpr std::chrono::milliseconds kCancelGrace{500};

// Whether the reader should stop; an empty test never stops it.
using Cancelled = std::function<bool()>;

struct JsonlOptions {
  std::size_t max_line_bytes = kMaxLineBytes;
  Cancelled cancelled;
};

// Lines of a file through an 8192-byte buffer.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // A line buffer that grew past this is released before the next line.
  static constexpr std::size_t kRetainedCapacity = std::size_t{4} << 20;
  enum class Status { Line, End, NotUtf8, TooLong, ReadError, Cancelled };

  explicit LineReader(platform::io::Fd fd, std::size_t max_line_bytes = kMaxLineBytes, Cancelled cancelled = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its terminator. NotUtf8 and TooLong consume the
  // line (a TooLong line is not kept: `line` is left empty); ReadError
  // fills `error`; Cancelled ends the reading as described above.
  Status next(std::string& line, std::optional<platform::Error>& error);

  std::size_t max_line_bytes() const { return max_line_bytes_; }

 private:
  enum class Fill { Data, Failed, Cancelled };
  // Refills the buffer with one read: Data (len_ 0 at the end of the
  // input), Failed with `error` set, or Cancelled.
  Fill fill(std::optional<platform::Error>& error);
  // Whether cancellation was seen more than kCancelGrace ago.
  bool grace_over();

  platform::io::Fd fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t max_line_bytes_;
  Cancelled cancelled_;
  bool wait_ = false;  // poll before reading, to ask `cancelled_` while idle
  std::optional<std::chrono::steady_clock::time_point> cancel_seen_;
};

// Whether every character of the (valid UTF-8) text is white space.
bool is_blank(std::string_view text);

namespace detail {

// The record-independent half of the stream: lines, numbers and logging.
class JsonlLines {
 public:
  JsonlLines(platform::io::Fd fd, JsonlOptions options)
      : reader_(std::move(fd), options.max_line_bytes, std::move(options.cancelled)) {}
  // The next line worth parsing, with its number; false at the end.
  bool next(std::string_view& line, std::uint64_t& number);
  static void report_parse_failure(std::uint64_t number, std::string_view line,
                                   const platform::json::Error& error);

 private:
  LineReader reader_;
  std::string line_;
  std::uint64_t number_ = 0;
  bool done_ = false;
};

// Opens the file read-only; "Failed to open file" with the system error as
// its cause. With `poll_first` (the reader waits with poll(2) before each
// read), a FIFO is opened without waiting for its writer in open(2): the
// reader's waits, which ask whether to stop, wait for it instead.
platform::Result<platform::io::Fd> open_input(const std::string& path, bool poll_first);

}  // namespace detail

template <class T>
class JsonlStream final : public platform::Stream<T> {
 public:
  JsonlStream(platform::io::Fd fd, JsonlOptions options)
      : lines_(std::move(fd), std::move(options)), reader_(std::string_view()) {}

  std::optional<T> next() override {
    std::string_view line;
    std::uint64_t number = 0;
    while (lines_.next(line, number)) {
      reader_.reset(line, platform::json::Utf8::Checked);  // the line reader has checked it
      T value{};
      if (reader_.read(value) && reader_.end()) return value;
      detail::JsonlLines::report_parse_failure(number, line, reader_.error());
    }
    return std::nullopt;
  }

 private:
  detail::JsonlLines lines_;
  platform::json::TextReader reader_;
};

template <class T>
platform::Result<platform::BoxStream<T>> stream_jsonl(std::string path, JsonlOptions options = {}) {
  auto fd = detail::open_input(path, static_cast<bool>(options.cancelled));
  if (!fd) return platform::fail(std::move(fd.error()));
  return platform::BoxStream<T>(std::make_unique<JsonlStream<T>>(*std::move(fd), std::move(options)));
}

}  // namespace quorvane_marrowgate_core::dataset
