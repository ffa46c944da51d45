// Scan output: the console sampler of findings and the JSON report. The
// report's metadata record lives in output/metadata.hpp; the PDF report in
// output/pdf_report.hpp.
//
// Thread-safety: both operations run on the thread that drives the scan.
#pragma once

#include <string>

#include "auditor/src/output/metadata.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/scan/scan.hpp"
#include "platform/error/error.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate::output {

inline constexpr const char* kLogTarget = "quorvane_marrowgate::output";

// The console sampler over the stream of findings.
namespace CliOutputExt {
// Yields exactly the items of `stream`, in order. Gathers them in chunks
// of 1000; for a chunk of at most 30 logs every finding at DEBUG, for a
// larger one a header and the four most severe (stable by severity). A
// finding's line shows its id with control characters escaped
// (platform::text::escape_controls).
platform::BoxStream<scan::LabelledEmbedding> cli_output(platform::BoxStream<scan::LabelledEmbedding> stream);
}  // namespace CliOutputExt

// The label list of a finding as the console shows it: coloured names,
// adjacent repeats shown once, joined by ", ".
std::string console_label_list(const scan::LabelledEmbedding& finding);

// The JSON report over the collected findings.
namespace ScanReportExt {
// The report file name for a stem: "./quorvane_pii_audit_{stem}.json".
std::string report_file_name(const std::string& stem);

// Stages the findings' JSON lines in a temporary file, takes the metrics
// out of `metrics` (which must be the last reference) with `cancelled`
// set, writes report_file_name(stem) in the working directory, logs
// "Scan report written to {}." and returns the metrics. The staging file
// is removed whether this succeeds or fails.
platform::Result<scan::metrics::ScanMetrics> scan_report_json_sink(platform::BoxStream<scan::LabelledEmbedding> findings,
                                                                   ScanMetadata metadata,
                                                                   scan::metrics::SharedMetrics metrics, bool cancelled,
                                                                   const std::string& stem);
}  // namespace ScanReportExt

}  // namespace quorvane_marrowgate::output
