// Scan output: the console sampler of findings and the JSON report. The
// report's metadata record lives in output/metadata.hpp; the PDF report in
// output/pdf_report.hpp.
//
// Thread-safety: both operations run on the thread that drives the scan.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auditor/src/output/metadata.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/scan/scan.hpp"
#include "platform/error/error.hpp"
#include "platform/io/io.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate::output {

inline constexpr const char* kLogTarget = "quorvane_marrowgate::output";

// The console sampler over the stream of findings.
namespace CliOutputExt {
// Yields exactly the items of `stream`, in order, each as it arrives.
// Counts them in chunks of 1000; when a chunk is complete (or the stream
// ends) logs every finding of a chunk of at most 30 at DEBUG, or for a
// larger one a header and the four most severe (stable by severity). Of a
// chunk it keeps only what those lines need. A finding's line shows its id
// in console form (util::console_id: at most its first 256 bytes and "...",
// control characters escaped).
platform::BoxStream<scan::LabelledEmbedding> cli_output(platform::BoxStream<scan::LabelledEmbedding> stream);
}  // namespace CliOutputExt

// The label list of a finding as the console shows it: coloured names,
// adjacent repeats shown once, joined by ", ".
std::string console_label_list(const scan::LabelledEmbedding& finding);

// The JSON report over the findings of a scan.
namespace ScanReportExt {
// The report file name for a stem: "./quorvane_pii_audit_{stem}.json".
std::string report_file_name(const std::string& stem);

// The findings of a report, staged in a temporary file while the scan runs
// and copied into the report when it has ended: only the staging buffer and
// the finding in hand are held in memory, whatever the number of findings
// and the length of their ids.
class StagedFindings {
 public:
  // Creates the staging file (platform::io::unnamed_temp_file: in TMPDIR,
  // else /tmp, with no name that outlives its creation), written through an
  // 8192-byte buffer.
  static platform::Result<StagedFindings> create();

  StagedFindings(StagedFindings&&) noexcept;
  StagedFindings& operator=(StagedFindings&&) = delete;
  ~StagedFindings();

 private:
  friend platform::Result<scan::metrics::ScanMetrics> scan_report_json_sink(
      StagedFindings, platform::BoxStream<scan::LabelledEmbedding>, ScanMetadata, scan::metrics::SharedMetrics,
      const std::function<bool()>&, const std::string&);
  struct State;
  StagedFindings();

  // Appends the finding's compact JSON, after a comma unless it is the
  // first: the staged bytes are the report's list of findings as it stands.
  platform::Result<void> stage(const scan::LabelledEmbedding& finding);

  // Once, after the last finding: takes the metrics out of `metrics` with
  // `cancelled` set, writes the report and returns the metrics.
  platform::Result<scan::metrics::ScanMetrics> write_report(const ScanMetadata& metadata,
                                                            scan::metrics::SharedMetrics metrics, bool cancelled,
                                                            const std::string& stem);

  std::unique_ptr<State> state_;
};

// The JSON report of a scan. Stages each finding of `findings` in
// `staging` as the stream yields it, so that the findings are never held
// together; once the stream has ended it is released (and with it any
// reference to `metrics` that its stages hold), `cancelled` is asked once,
// and the metrics are taken out of `metrics` (which must then be the last
// reference) with that answer as their `cancelled`. Writes
// report_file_name(stem) in the working directory: metadata, summary, then
// the staged findings, to a new file renamed over the report once whole
// (platform::io::Replacement), so that a reader or a second scan sees the
// old report or the new one, never a mix. Logs "Scan report written to
// {}." and returns the metrics. Errors are the I/O errors unchanged; after
// one the old report, if any, is as it was.
platform::Result<scan::metrics::ScanMetrics> scan_report_json_sink(StagedFindings staging,
                                                                   platform::BoxStream<scan::LabelledEmbedding> findings,
                                                                   ScanMetadata metadata,
                                                                   scan::metrics::SharedMetrics metrics,
                                                                   const std::function<bool()>& cancelled,
                                                                   const std::string& stem);
}  // namespace ScanReportExt

}  // namespace quorvane_marrowgate::output
