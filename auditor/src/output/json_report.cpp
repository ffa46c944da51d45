// The JSON report: findings staged line by line in a temporary file as the
// scan yields them, then copied into the report after the metadata and the
// summary, so that neither the findings nor the report are ever held in
// memory whole, nor a line of either, however long an id is.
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
#include "platform/text/escape.hpp"

namespace quorvane_marrowgate::output {

namespace {

constexpr std::size_t kBufferSize = 8192;
// An id is escaped this many bytes at a time.
constexpr std::size_t kIdSlice = 4096;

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

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Copies the staged lines into `out` one block at a time: each line
// without its line feed (nor a carriage return before it, nor one that
// ends the file), lines that are empty or white space only skipped, a
// comma between two lines written. Holds back only a line's leading white
// space until the line shows whether it is blank, and a carriage return
// until the next byte shows whether it ends the line.
class StagedLineCopier {
 public:
  explicit StagedLineCopier(platform::json::Writer& out) : out_(&out) {}

  void feed(std::string_view block) {
    std::size_t run = 0;  // start of the bytes of a written line not yet passed on
    for (std::size_t i = 0; i < block.size(); ++i) {
      const char c = block[i];
      if (!in_line_) {
        if (c == '\n') {
          held_.clear();
        } else if (is_blank_byte(c)) {
          held_.push_back(c);
        } else {
          if (!first_) out_->raw(",");
          first_ = false;
          out_->raw(held_);
          held_.clear();
          in_line_ = true;
          run = i;
        }
        continue;
      }
      if (cr_held_) {
        cr_held_ = false;
        if (c != '\n') out_->raw("\r");
      }
      if (c == '\n' || c == '\r') {
        out_->raw(block.substr(run, i - run));
        run = i + 1;
        if (c == '\n') {
          in_line_ = false;
        } else {
          cr_held_ = true;
        }
      }
    }
    if (in_line_ && run < block.size()) out_->raw(block.substr(run));
  }

 private:
  platform::json::Writer* out_;
  std::string held_;
  bool in_line_ = false;
  bool cr_held_ = false;
  bool first_ = true;
};

}  // namespace

struct ScanReportExt::StagedFindings::State {
  StagingFile file;
  platform::json::FdSink sink;
  platform::json::Writer writer;
  std::string scratch;

  explicit State(StagingFile staging) : file(std::move(staging)), sink(file.fd()), writer(sink, kBufferSize) {}
};

platform::Result<ScanReportExt::StagedFindings> ScanReportExt::StagedFindings::create() {
  auto file = StagingFile::create();
  if (!file) return platform::fail(file.error());
  StagedFindings staged;
  staged.state_ = std::make_unique<State>(std::move(*file));
  return staged;
}

ScanReportExt::StagedFindings::StagedFindings() = default;
ScanReportExt::StagedFindings::StagedFindings(StagedFindings&&) noexcept = default;
ScanReportExt::StagedFindings::~StagedFindings() = default;

platform::Result<void> ScanReportExt::StagedFindings::stage(const scan::LabelledEmbedding& finding) {
  platform::json::Writer& writer = state_->writer;
  std::string& scratch = state_->scratch;
  scratch.assign("{\"id\":\"");
  const std::string_view id = finding.id;
  for (std::size_t at = 0; at < id.size(); at += kIdSlice) {
    platform::json::append_escaped(scratch, id.substr(at, kIdSlice));
    if (scratch.size() >= kBufferSize) {
      writer.raw(scratch);
      scratch.clear();
    }
  }
  scratch.append("\",\"labels\":");
  scan::append_json_labels(scratch, finding.labels);
  scratch.append("}\n");
  if (writer.raw(scratch).failed()) return platform::fail(writer.status().error());
  return {};
}

platform::Result<scan::metrics::ScanMetrics> ScanReportExt::StagedFindings::write_report(
    const ScanMetadata& metadata, scan::metrics::SharedMetrics metrics, bool cancelled, const std::string& stem) {
  if (auto r = state_->writer.flush(); !r) return platform::fail(r.error());
  if (auto r = state_->file.rewind(); !r) return platform::fail(r.error());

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

  StagedLineCopier copier(out);
  std::vector<char> block(kBufferSize);
  for (;;) {
    auto n = platform::io::read(state_->file.fd(), block.data(), block.size());
    if (!n) return platform::fail(std::move(n).error());
    if (*n == 0) break;
    copier.feed(std::string_view(block.data(), *n));
    if (out.failed()) return platform::fail(out.status().error());
  }
  out.raw("]}");
  if (auto r = out.flush(); !r) return platform::fail(r.error());
  platform::log::info(kLogTarget, "Scan report written to {}.", platform::text::escape_controls(file_name));
  report->reset();
  state_.reset();
  return final_metrics;
}

std::string ScanReportExt::report_file_name(const std::string& stem) { return "./quorvane_pii_audit_" + stem + ".json"; }

platform::Result<scan::metrics::ScanMetrics> ScanReportExt::scan_report_json_sink(
    platform::BoxStream<scan::LabelledEmbedding> findings, ScanMetadata metadata,
    scan::metrics::SharedMetrics metrics, bool cancelled, const std::string& stem) {
  auto staged = StagedFindings::create();
  if (!staged) return platform::fail(staged.error());
  while (std::optional<scan::LabelledEmbedding> finding = findings->next()) {
    if (auto r = staged->stage(*finding); !r) return platform::fail(r.error());
  }
  findings.reset();
  return staged->write_report(metadata, std::move(metrics), cancelled, stem);
}

}  // namespace quorvane_marrowgate::output
