// The typeset PDF report of a finished scan.
//
// output_human_report fills the report template (markup of the typesetting
// engine) with the run's metadata and counters, compiles it through the
// engine bridge (platform/typeset) and writes the PDF to the report path.
// The PDF is made in memory first, so a failed compile or export leaves an
// existing file at that path untouched.
//
// PdfGenerationEnvironment is the document's world for one report: the
// main source under /main.typ, one embedded file ("logo.png", the logo
// compiled into the program), the engine's standard library and its
// seventeen standard font faces, and the instant the environment was built.
// The engine runs out of process, so the library, the font book and the
// font slots are the engine's own (its standard library with default
// settings and its embedded standard fonts); the bridge gives the engine
// exactly the main source and the embedded-file map of this environment,
// and no other file or font.
//
// Thread-safety: every function here works on its own values; a report may
// be generated from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auditor/src/inversion.hpp"
#include "auditor/src/output/metadata.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "platform/error/error.hpp"
#include "platform/typeset/typeset.hpp"

namespace quorvane_marrowgate::output {

// One category row of the report's table: "    [{title}], [{count}],
// [{share of PII}], [{share of total}],". Each share is count divided by
// the total and multiplied by 100 in 32-bit float arithmetic, written with
// one decimal and "%", or "0.0%" when that total is 0.
std::string form_table_rows(std::uint64_t total_embeddings, std::uint64_t total_pii_embeddings,
                            std::string_view title, std::uint64_t count);

// The ten category rows (Address, Credit Card Number, Date of Birth, Email,
// Name, Numeric ID, Password, Phone Number, SSN, Unspecified), joined by
// line feeds with no final one.
std::string form_category_rows(const scan::metrics::ScanMetrics& metrics);

// An inverted text as the report shows it: cut to 57 characters and "..."
// when longer than 60 characters, the text escaped for the markup
// (platform::typeset::markup_text: a backslash before each syntax
// character, so "a[b]" becomes "a\[b\]" and "\" becomes "\\").
std::string report_inverted_text(std::string_view text);

// The inversion block over the samples, or empty text when there are none.
// A sample's id is shown verbatim (platform::typeset::raw_span).
std::string form_inversion_block(const std::vector<inversion::InversionSample>& samples);

// The main source: the report template filled with the model, the
// timestamp, the data source, the rows scanned, the PII detected, the
// cancelled notice, the category rows and the inversion block. The model
// and data-source paths are shown verbatim (platform::typeset::raw_span):
// whatever they hold, they enter the source as text, never as markup.
std::string fill_report_template(const ScanMetadata& metadata, const scan::metrics::ScanMetrics& metrics);

// The logo PNG compiled into the program (1281 x 1281, 8-bit RGBA).
std::span<const unsigned char> report_logo_png();

// A calendar date, as the environment's `today` answers.
struct ReportDate {
  std::int32_t year;
  std::uint32_t month;  // 1..12
  std::uint32_t day;    // 1..31

  bool operator==(const ReportDate&) const = default;
};

class PdfGenerationEnvironment {
 public:
  // The identity of the main source.
  static constexpr std::string_view kMainPath = "/main.typ";

  // Builds the environment of one report: the embedded-file map, the
  // filled template as the main source, the creation instant (now, UTC).
  PdfGenerationEnvironment(const ScanMetadata& metadata, const scan::metrics::ScanMetrics& metrics);

  // The same with a given creation instant.
  PdfGenerationEnvironment(const ScanMetadata& metadata, const scan::metrics::ScanMetrics& metrics,
                           std::chrono::system_clock::time_point creation_instant);

  // The identity of the main source, "/main.typ".
  std::string_view main() const { return kMainPath; }

  // The main source for its identity; any other identity is a not-found
  // error naming the path without its leading "/".
  platform::Result<std::string> source(std::string_view identity) const;

  // A fresh copy of an embedded file's bytes, looked up by the identity's
  // path without its leading "/"; a miss is the same not-found error.
  platform::Result<std::string> file(std::string_view identity) const;

  // With an offset: the date of the creation instant at that UTC offset
  // (whole seconds; none beyond +-25:59:59). Without: the date of the
  // current instant in the local time zone (none when it cannot be had).
  std::optional<ReportDate> today(std::optional<std::chrono::nanoseconds> offset) const;

  const std::string& main_source() const { return main_source_; }
  std::chrono::system_clock::time_point creation_instant() const { return creation_instant_; }

  // What the engine bridge is given: the main source and every embedded
  // file under its path.
  platform::typeset::Job job() const;

 private:
  std::string main_source_;
  std::map<std::string, std::string, std::less<>> files_;
  std::chrono::system_clock::time_point creation_instant_;
};

// Writes the PDF report of a scan to `report_path`: to a new file beside
// it, renamed over it once whole (platform::io::Replacement), with the
// permission bits of the file it replaces, else 0666 before the umask; a
// failure leaves an earlier report as it was. Fails with
// "Typst compilation failed: {diagnostics}" or "PDF export failed:
// {diagnostics}" when the engine refuses the document, with the bridge's
// error when the engine cannot be run, and with the operating system's
// error, unchanged, when the file cannot be created, written or flushed.
// Emits no log events.
platform::Result<void> output_human_report(std::filesystem::path report_path, ScanMetadata metadata,
                                           const scan::metrics::ScanMetrics& metrics);

}  // namespace quorvane_marrowgate::output
