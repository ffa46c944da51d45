// The JSON report: findings staged line by line in a temporary file, then
// copied into the report after the metadata and the summary, so the report
// is never built whole in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auditor/src/output/output.hpp"
#include "auditor/src/util.hpp"
#include "platform/io/io.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::output {

namespace {

constexpr std::size_t kBufferSize = 8192;

// Reads lines (without their line feed or a carriage return before it)
// through an 8192-byte buffer.
class BufferedLineReader {
 public:
  explicit BufferedLineReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // True with `line` filled, false at the end of the file.
  platform::Result<bool> read_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        auto n = platform::io::read(fd_, buffer_.data(), buffer_.size());
        if (!n) return platform::fail(std::move(n).error());
        if (*n == 0) break;
        pos_ = 0;
        len_ = *n;
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl != nullptr) {
        const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        line.append(start, take);
        pos_ += take + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The staging file: created with exclusive creation under a unique name in
// the system temporary directory, removed when this object goes.
class StagingFile {
 public:
  static platform::Result<StagingFile> create() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string pattern = (dir / "quorvane_pii_staging_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return platform::fail(platform::Error::last_os_error());
    StagingFile file;
    file.fd_ = platform::io::Fd(fd);
    file.path_ = std::string(name.data());
    return file;
  }

  StagingFile() = default;
  StagingFile(StagingFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Back to the start of the file, for reading what was staged.
  platform::Result<void> rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return platform::fail(platform::Error::last_os_error());
    return {};
  }

 private:
  platform::io::Fd fd_;
  std::string path_;
};

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::string ScanReportExt::report_file_name(const std::string& stem) { return "./quorvane_pii_audit_" + stem + ".json"; }

platform::Result<scan::metrics::ScanMetrics> ScanReportExt::scan_report_json_sink(
    platform::BoxStream<scan::LabelledEmbedding> findings, ScanMetadata metadata,
    scan::metrics::SharedMetrics metrics, bool cancelled, const std::string& stem) {
  auto staging = StagingFile::create();
  if (!staging) return platform::fail(staging.error());
  {
    platform::json::FdSink sink(staging->fd());
    platform::json::Writer writer(sink, kBufferSize);
    std::string line;
    while (std::optional<scan::LabelledEmbedding> finding = findings->next()) {
      line.clear();
      scan::append_json(line, *finding);
      line.push_back('\n');
      finding.reset();
      if (writer.raw(line).failed()) return platform::fail(writer.status().error());
    }
    findings.reset();
    if (auto r = writer.flush(); !r) return platform::fail(r.error());
  }
  if (auto r = staging->rewind(); !r) return platform::fail(r.error());
  BufferedLineReader reader(staging->fd());

  scan::metrics::ScanMetrics final_metrics = util::unwrap_final_metrics(std::move(metrics));
  final_metrics.cancelled = cancelled;

  const std::string file_name = report_file_name(stem);
  auto report = platform::io::open(file_name.c_str(), platform::io::OpenMode::CreateTruncate);
  if (!report) return platform::fail(std::move(report).error());
  platform::json::FdSink report_sink(report->get());
  platform::json::Writer out(report_sink, kBufferSize);

  std::string head = "{\"metadata\":";
  append_json(head, metadata);
  head.append(",\"pii_summary\":");
  scan::metrics::append_json(head, final_metrics);
  head.append(",\"pii_details\":[");
  if (out.raw(head).failed()) return platform::fail(out.status().error());

  std::string line;
  bool first = true;
  for (;;) {
    auto got = reader.read_line(line);
    if (!got) return platform::fail(got.error());
    if (!*got) break;
    if (is_blank(line)) continue;
    if (!first) out.raw(",");
    first = false;
    if (out.raw(line).failed()) return platform::fail(out.status().error());
  }
  out.raw("]}");
  if (auto r = out.flush(); !r) return platform::fail(r.error());
  platform::log::info(kLogTarget, "Scan report written to {}.", file_name);
  report->reset();
  return final_metrics;
}

}  // namespace quorvane_marrowgate::output
