/*
 * Reads a file one line at a time through a fixed buffer and turns the lines into numbered,
 * checked text for the JSON Lines stream. LineReader::next pulls bytes through fill, which asks
 * the cancellation test before each read and, on descriptors whose reads can wait, polls in
 * kIdleWakeMs steps. It returns each line without its LF and without a CR just before that LF, or
 * a status for an over-long, non-UTF-8, failed or cancelled read. JsonlLines::next numbers every
 * line the reader yields, logs the bad ones and drops blank ones through is_blank. It hands back a
 * view into its own buffer that stays valid until its next call.
 */
#include "core/src/dataset/jsonl.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate_core::dataset {

namespace {

constexpr std::string_view kTarget = "quorvane_marrowgate_core::dataset";

// How often a read that waits for a pipe or device wakes up to ask
// whether it is cancelled.
constexpr int kIdleWakeMs = 50;

// Space, or the control range from tab to carriage return.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Takes a decoded code point: the listed values, the range in the default branch, and the ASCII
// space and controls again.
bool unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (cp >= 0x2000 && cp <= 0x200A) || cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  }
}

}  // namespace

// The limit is clamped one below the largest size_t, so the `max_line_bytes_ + 1` in next cannot
// wrap.
LineReader::LineReader(platform::io::Fd fd, std::size_t max_line_bytes, Cancelled cancelled)
    : fd_(std::move(fd)),
      buf_(new char[kBufferSize]),
      max_line_bytes_(std::min(max_line_bytes, std::numeric_limits<std::size_t>::max() - 1)),
      cancelled_(std::move(cancelled)) {
  // Polling is only worth it when there is a test to ask while idle and the descriptor's reads can
  // block.
  wait_ = cancelled_ && platform::io::reads_can_wait(fd_.get());
}

bool LineReader::grace_over() {
  // An empty test, or one that is false, never ends the reading.
  if (!cancelled_ || !cancelled_()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Only the first true answer is recorded, so the grace runs from the moment cancellation was
  // first seen.
  if (!cancel_seen_) cancel_seen_ = now;
  return now - *cancel_seen_ >= kCancelGrace;
}

LineReader::Fill LineReader::fill(std::optional<platform::Error>& error) {
  for (;;) {
    if (grace_over()) return Fill::Cancelled;
    if (wait_) {
      auto ready = platform::io::wait_readable(fd_.get(), kIdleWakeMs);
      if (!ready) {
        error = std::move(ready).error();
        return Fill::Failed;
      }
      // A timeout with no data goes back to the top, which asks the test again.
      if (!*ready) continue;
    }
    auto n = platform::io::read(fd_.get(), buf_.get(), kBufferSize);
    if (!n) {
      error = std::move(n).error();
      return Fill::Failed;
    }
    // A read of zero bytes leaves len_ at 0; next takes that as the end of the input.
    pos_ = 0;
    len_ = *n;
    return Fill::Data;
  }
}

LineReader::Status LineReader::next(std::string& line, std::optional<platform::Error>& error) {
  // Swapping with an empty string frees a large buffer, where clear() would keep its capacity.
  if (line.capacity() > kRetainedCapacity) {
    std::string().swap(line);
  } else {
    line.clear();
  }
  bool any = false;
  bool terminated = false;
  // Once the line is known to be too long its bytes are passed over. One
  // byte more than the limit is kept, in case it is the CR of a CR LF.
  bool too_long = false;
  for (;;) {
    if (pos_ == len_) {
      switch (fill(error)) {
        case Fill::Data: break;
        case Fill::Failed: return Status::ReadError;
        case Fill::Cancelled: return Status::Cancelled;
      }
      if (len_ == 0) {
        // Bytes read since the last LF form a last line without LF; a bare end gives End.
        if (!any) return Status::End;
        break;
      }
    }
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const char* stop = nl ? static_cast<const char*>(nl) : buf_.get() + len_;
    const auto size = static_cast<std::size_t>(stop - start);
    if (!too_long) {
      // The line holds at most limit + 1 bytes, so the subtraction cannot wrap. With limit 32: 33
      // bytes plus CR LF gives 34 > 33, so the line is too long; 32 bytes plus CR gives 33 ≤ 33
      // and is kept.
      if (size > max_line_bytes_ + 1 - line.size()) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(start, stop);
      }
    }
    if (nl) {
      // Resumes just past the LF for the next call.
      pos_ = static_cast<std::size_t>(stop + 1 - buf_.get());
      terminated = true;
      break;
    }
    // No LF in what is buffered: all of it belongs to this line, and the loop refills.
    pos_ = len_;
    any = true;
  }
  // A CR is only dropped before an LF; a last line ending in a bare CR keeps it.
  if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
  // Catches a line kept at limit + 1 whose extra byte was not a CR before an LF.
  if (too_long || line.size() > max_line_bytes_) {
    std::string().swap(line);
    return Status::TooLong;
  }
  if (!platform::text::utf8::valid(line)) return Status::NotUtf8;
  return Status::Line;
}

bool is_blank(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!ascii_space(c)) return false;
      ++i;
      continue;
    }
    // Decode one (valid) multi-byte sequence.
    std::uint32_t cp;
    std::size_t len;
    // The lead byte alone picks the length; input is assumed valid UTF-8, as the reader has
    // checked.
    if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // A sequence cut short at the end of the text is not white space.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    if (!unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

namespace detail {

bool JsonlLines::next(std::string_view& line, std::uint64_t& number) {
  while (!done_) {
    std::optional<platform::Error> error;
    LineReader::Status status = reader_.next(line_, error);
    if (status == LineReader::Status::End) {
      done_ = true;
      break;
    }
    // Counted before the status is looked at, so skipped, unreadable and blank lines all keep the
    // numbers of the later lines right.
    ++number_;
    switch (status) {
      case LineReader::Status::ReadError:
        platform::log::error(kTarget, "Failed to read line {}: {}", number_, error->message());
        // The same read would fail again at the same place: stop here.
        done_ = true;
        break;
      case LineReader::Status::TooLong:
        platform::log::warn(kTarget, "Skipping line {}: longer than {} bytes", number_, reader_.max_line_bytes());
        break;
      case LineReader::Status::Cancelled:
        done_ = true;
        break;
      case LineReader::Status::NotUtf8:
        platform::log::error(kTarget, "Failed to read line {}: {}", number_, "stream did not contain valid UTF-8");
        break;
      case LineReader::Status::Line:
        // Blank lines are dropped without a log.
        if (is_blank(line_)) break;
        // Views line_, which the next call overwrites.
        line = line_;
        number = number_;
        return true;
      case LineReader::Status::End:
        break;
    }
  }
  return false;
}

void JsonlLines::report_parse_failure(std::uint64_t number, std::string_view line,
                                      const platform::json::Error& error) {
  platform::log::warn(kTarget, "Skipping line {}: failed to parse JSON - {}", number, error.message());
  // The line is the input's own text: it is echoed as a bounded prefix,
  // cut as the JSON reader cuts the texts it quotes, with its control
  // characters escaped so that none of them reaches the terminal.
  if (!platform::log::enabled(platform::log::Level::Debug, kTarget)) return;
  platform::log::emit(platform::log::Level::Debug, kTarget,
                      fmt::format("Failed line content: {}",
                                  platform::text::escape_controls(
                                      platform::text::cut_with_ellipsis(line, platform::json::kQuotedTextBytes))));
}

platform::Result<platform::io::Fd> open_input(const std::string& path, bool poll_first) {
  // Without waiting, open(2) of a FIFO does not block until a writer appears.
  const auto mode = poll_first ? platform::io::OpenMode::ReadWithoutWaiting : platform::io::OpenMode::Read;
  auto fd = platform::io::open(path.c_str(), mode);
  // The system error is kept as the cause under a fixed message.
  if (!fd) return platform::fail(platform::Error::context("Failed to open file", std::move(fd).error()));
  return fd;
}

}  // namespace detail
}  // namespace quorvane_marrowgate_core::dataset
