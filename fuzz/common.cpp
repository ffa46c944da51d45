/*
 * Holds the helpers that the fuzz targets share. A target writes each input into its MemFile and
 * hands the file's path to the loader under test. Meanwhile QuietLog, installed as the
 * process-wide dispatcher, counts the warnings and errors that the loader logs. Property checks go
 * through QMG_REQUIRE into fail, which aborts so that libFuzzer keeps the input. The UTF-8, JSON,
 * gzip and float helpers build the expected side of those checks.
 */
#include "fuzz/common.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <omp.h>
#include <zlib.h>

namespace qmg_fuzz {

MemFile::MemFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  // The access check confirms that the /proc path actually opens; otherwise a named file is used.
  if (fd_ >= 0 && access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), R_OK) == 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return;
  }
  // Closing the memfd before falling back keeps it from leaking.
  if (fd_ >= 0) close(fd_);
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps parallel fuzz processes, one per core, from sharing a file.
  path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qmg-fuzz-" + name + "-" + std::to_string(getpid());
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QMG_REQUIRE(fd_ >= 0, "cannot create the input file", path_);
  // Only the fallback file has a name to remove in the destructor.
  unlink_ = true;
}

MemFile::~MemFile() {
  if (fd_ >= 0) close(fd_);
  if (unlink_) unlink(path_.c_str());
}

void MemFile::write(std::span<const std::uint8_t> bytes) {
  // Truncating first keeps a longer earlier input from leaving its tail behind a shorter one.
  QMG_REQUIRE(ftruncate(fd_, 0) == 0, "ftruncate of the input file failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite at an explicit offset does not depend on the descriptor's position. The loop finishes
    // short writes, and a result of 0 or -1 aborts.
    ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    QMG_REQUIRE(n > 0, "write of the input file failed");
    done += static_cast<std::size_t>(n);
  }
}

QuietLog::QuietLog() { platform::log::set_dispatcher(this); }

// Only WARN and ERROR are acted on; last_warn_ keeps just the newest warning.
void QuietLog::dispatch(platform::log::Level level, std::string_view, std::string_view message) {
  if (level == platform::log::Level::Warn) {
    ++warns_;
    last_warn_.assign(message);
  } else if (level == platform::log::Level::Error) {
    ++errors_;
  }
}

void fail(const char* what, std::string_view detail) {
  // %.*s with an explicit length prints a detail that is not NUL-terminated, capped at 2000 bytes.
  std::fprintf(stderr, "fuzz property broken: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* e = p + text.size();
  while (p < e) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp, min;
    // For example, C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
    // accepted. The overlong C0 80 gives 0, which falls below min and is rejected.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected.
    if (e - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[i] (the backslash), or -1.
long escape_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

bool strict_json_text(std::string_view text) {
  if (!valid_utf8(text)) return false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      // Outside strings only a quote matters; nothing else is checked beyond UTF-8.
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != 'u') {
        // Skipping the escaped byte keeps \" from ending the string.
        ++i;
        continue;
      }
      const long unit = escape_unit(text, i);
      if (unit < 0) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escape_unit(text, i + 6);
        // escape_unit returns -1 when no escape follows, which is below 0xDC00 and so also
        // rejected.
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 6;
      }
      i += 5;
    }
  }
  return true;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // Window bits 15 + 16 ask zlib for a gzip header and trailer.
  QMG_REQUIRE(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2 failed");
  // deflateBound plus slack gives room for one Z_FINISH call to end the stream.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  QMG_REQUIRE(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The empty case skips memcmp, whose pointers may then be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void single_thread() { omp_set_num_threads(1); }

}  // namespace qmg_fuzz
