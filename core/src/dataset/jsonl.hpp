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
// A failed read of the file ends the stream after its ERROR event (a read
// error recurs at the same place, as with a path naming a directory).
// The size hint is always (0, unknown); skip(n) applies the same rules and
// logs. The file is closed when the stream is destroyed.
//
// T is any type the JSON reader reads (platform/json/reader.hpp).
// Log target: "quorvane_marrowgate_core::dataset". Thread-safety: a stream
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Lines of a file through an 8192-byte buffer.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  enum class Status { Line, End, NotUtf8, ReadError };

  explicit LineReader(platform::io::Fd fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its terminator. NotUtf8 consumes the line;
  // ReadError fills `error`.
  Status next(std::string& line, std::optional<platform::Error>& error);

 private:
  platform::io::Fd fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Whether every character of the (valid UTF-8) text is white space.
bool is_blank(std::string_view text);

namespace detail {

// The record-independent half of the stream: lines, numbers and logging.
class JsonlLines {
 public:
  explicit JsonlLines(platform::io::Fd fd) : reader_(std::move(fd)) {}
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
// its cause.
platform::Result<platform::io::Fd> open_input(const std::string& path);

}  // namespace detail

template <class T>
class JsonlStream final : public platform::Stream<T> {
 public:
  explicit JsonlStream(platform::io::Fd fd) : lines_(std::move(fd)), reader_(std::string_view()) {}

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
platform::Result<platform::BoxStream<T>> stream_jsonl(std::string path) {
  auto fd = detail::open_input(path);
  if (!fd) return platform::fail(std::move(fd.error()));
  return platform::BoxStream<T>(std::make_unique<JsonlStream<T>>(*std::move(fd)));
}

}  // namespace quorvane_marrowgate_core::dataset
