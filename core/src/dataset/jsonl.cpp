#include "core/src/dataset/jsonl.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate_core::dataset {

namespace {

constexpr std::string_view kTarget = "quorvane_marrowgate_core::dataset";

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (cp >= 0x2000 && cp <= 0x200A) || cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  }
}

}  // namespace

LineReader::LineReader(platform::io::Fd fd) : fd_(std::move(fd)), buf_(new char[kBufferSize]) {}

LineReader::Status LineReader::next(std::string& line, std::optional<platform::Error>& error) {
  line.clear();
  bool any = false;
  bool terminated = false;
  for (;;) {
    if (pos_ == len_) {
      auto n = platform::io::read(fd_.get(), buf_.get(), kBufferSize);
      if (!n) {
        error = std::move(n).error();
        return Status::ReadError;
      }
      pos_ = 0;
      len_ = *n;
      if (*n == 0) {
        if (!any) return Status::End;
        break;
      }
    }
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      const char* e = static_cast<const char*>(nl);
      line.append(start, e);
      pos_ = static_cast<std::size_t>(e + 1 - buf_.get());
      terminated = true;
      break;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
    any = true;
  }
  if (!platform::text::utf8::valid(line)) return Status::NotUtf8;
  if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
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
    ++number_;
    switch (status) {
      case LineReader::Status::ReadError:
        platform::log::error(kTarget, "Failed to read line {}: {}", number_, error->message());
        // The same read would fail again at the same place: stop here.
        done_ = true;
        break;
      case LineReader::Status::NotUtf8:
        platform::log::error(kTarget, "Failed to read line {}: {}", number_, "stream did not contain valid UTF-8");
        break;
      case LineReader::Status::Line:
        if (is_blank(line_)) break;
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

platform::Result<platform::io::Fd> open_input(const std::string& path) {
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  if (!fd) return platform::fail(platform::Error::context("Failed to open file", std::move(fd).error()));
  return fd;
}

}  // namespace detail
}  // namespace quorvane_marrowgate_core::dataset
