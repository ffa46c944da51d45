// The JSON report: findings staged in a temporary file as the scan yields
// them, commas included, then copied as they are into the report after the
// metadata and the summary, so that neither the findings nor the report are
// ever held in memory whole, nor a finding of either, however long an id is.
#include <unistd.h>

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

// Used as the writer buffer size, as the point at which staged text is handed to the writer, and
// as the size of each copy block.
constexpr std::size_t kBufferSize = 8192;
// An id is escaped this many bytes at a time.
constexpr std::size_t kIdSlice = 4096;

}  // namespace

// Declaration order matters: sink takes the descriptor of `file` and writer takes `sink`, so
// `file` must be built first. `scratch` is reused for every finding, and `first` keeps the comma
// off the first finding only.
struct ScanReportExt::StagedFindings::State {
  platform::io::Fd file;
  platform::json::FdSink sink;
  platform::json::Writer writer;
  std::string scratch;
  bool first = true;

  explicit State(platform::io::Fd staging) : file(std::move(staging)), sink(file.get()), writer(sink, kBufferSize) {}
};

// The staging file is an unnamed temporary, and a failure to create it is returned as is.
platform::Result<ScanReportExt::StagedFindings> ScanReportExt::StagedFindings::create() {
  auto file = platform::io::unnamed_temp_file();
  if (!file) return platform::fail(file.error());
  StagedFindings staged;
  staged.state_ = std::make_unique<State>(std::move(*file));
  return staged;
}

ScanReportExt::StagedFindings::StagedFindings() = default;
ScanReportExt::StagedFindings::StagedFindings(StagedFindings&&) noexcept = default;
ScanReportExt::StagedFindings::~StagedFindings() = default;

// Builds one finding in scratch. Each id slice is escaped and appended, and scratch goes to the
// writer once it reaches 8192 bytes. For a 10000-byte id needing no escapes, the 8-byte prefix
// plus two slices of 4096 reach 8200 and are written. The last 1808 bytes then stay in scratch
// with the labels.
platform::Result<void> ScanReportExt::StagedFindings::stage(const scan::LabelledEmbedding& finding) {
  platform::json::Writer& writer = state_->writer;
  std::string& scratch = state_->scratch;
  // Leading commas make the staged bytes a ready-made list body that write_report copies between
  // "[" and "]".
  scratch.assign(state_->first ? "{\"id\":\"" : ",{\"id\":\"");
  state_->first = false;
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
  scratch.push_back('}');
  if (writer.raw(scratch).failed()) return platform::fail(writer.status().error());
  return {};
}

platform::Result<scan::metrics::ScanMetrics> ScanReportExt::StagedFindings::write_report(
    const ScanMetadata& metadata, scan::metrics::SharedMetrics metrics, bool cancelled, const std::string& stem) {
  // Flushing puts every staged byte into the file before it is rewound and read back from the
  // start.
  if (auto r = state_->writer.flush(); !r) return platform::fail(r.error());
  if (::lseek(state_->file.get(), 0, SEEK_SET) < 0) return platform::fail(platform::Error::last_os_error());

  // The final metrics are taken from the shared ones, and the cancelled flag is recorded in them.
  scan::metrics::ScanMetrics final_metrics = util::unwrap_final_metrics(std::move(metrics));
  final_metrics.cancelled = cancelled;

  const std::string file_name = report_file_name(stem);
  // The report is only committed at the end; every failure before commit returns early without
  // committing it.
  auto report = platform::io::Replacement::create(file_name);
  if (!report) return platform::fail(std::move(report).error());
  platform::json::FdSink report_sink(report->fd());
  platform::json::Writer out(report_sink, kBufferSize);

  // Metadata and summary come first in one string, so the findings can be streamed after them.
  std::string head = "{\"metadata\":";
  append_json(head, metadata);
  head.append(",\"pii_summary\":");
  scan::metrics::append_json(head, final_metrics);
  head.append(",\"pii_details\":[");
  if (out.raw(head).failed()) return platform::fail(out.status().error());

  // Copies the staged findings in 8192-byte blocks until read returns 0, so memory use stays fixed
  // whatever the number of findings.
  std::vector<char> block(kBufferSize);
  for (;;) {
    auto n = platform::io::read(state_->file.get(), block.data(), block.size());
    if (!n) return platform::fail(std::move(n).error());
    if (*n == 0) break;
    if (out.raw(std::string_view(block.data(), *n)).failed()) return platform::fail(out.status().error());
  }
  out.raw("]}");
  if (auto r = out.flush(); !r) return platform::fail(r.error());
  if (auto r = report->commit(); !r) return platform::fail(r.error());
  platform::log::info(kLogTarget, "Scan report written to {}.", platform::text::escape_controls(file_name));
  // Releasing the state closes the staging file, so neither stage nor write_report may be called
  // on this object afterwards.
  state_.reset();
  return final_metrics;
}

// Relative to the working directory: stem "in" gives "./quorvane_pii_audit_in.json".
std::string ScanReportExt::report_file_name(const std::string& stem) { return "./quorvane_pii_audit_" + stem + ".json"; }

// Drains the stream into staging and stops at the first failure to stage. The stream is released
// before the report is written, and cancelled() is read only once the stream has ended.
platform::Result<scan::metrics::ScanMetrics> ScanReportExt::scan_report_json_sink(
    StagedFindings staging, platform::BoxStream<scan::LabelledEmbedding> findings, ScanMetadata metadata,
    scan::metrics::SharedMetrics metrics, const std::function<bool()>& cancelled, const std::string& stem) {
  while (std::optional<scan::LabelledEmbedding> finding = findings->next()) {
    if (auto r = staging.stage(*finding); !r) return platform::fail(r.error());
  }
  findings.reset();
  return staging.write_report(metadata, std::move(metrics), cancelled(), stem);
}

}  // namespace quorvane_marrowgate::output
