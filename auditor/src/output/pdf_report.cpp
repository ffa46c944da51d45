/*
 * Builds the PDF form of a scan report and writes it to disk. fill_report_template fills the fixed
 * typesetting template with the overview, an optional cancellation notice, one row per PII
 * category and an optional table of inversion samples. PdfGenerationEnvironment holds that source
 * and the logo image, answers the engine's requests for sources, files and today's date, and packs
 * both into a job. output_human_report compiles the job, turns failed diagnostics into an error
 * naming the failing stage, and writes the PDF bytes through write_report_file so that a failed
 * write leaves any older file as it was.
 */
#include "auditor/src/output/pdf_report.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "platform/io/io.hpp"
#include "platform/text/utf8.hpp"
#include "platform/typeset/markup.hpp"

namespace quorvane_marrowgate::output {

// Defined in the source file generated from auditor/assets/logo.png.
extern const unsigned char kReportLogoPng[];
// The pair is wrapped as a span by report_logo_png and stored as the logo file the template's
// image call names.
extern const std::size_t kReportLogoPngSize;

namespace {

using quorvane_marrowgate_core::CollapsedPiiLabel;
using scan::metrics::ScanMetrics;
namespace utf8 = platform::text::utf8;
namespace typeset = platform::typeset;

// The report template and the blocks that go into it. Every "{}" is a slot, filled in
// order; the texts are kept byte for byte, blank lines and lines of spaces
// included.
constexpr std::string_view kPiiDetectedTemplate = R"qmg(#text(fill: rgb("#CC0000"), weight: "bold")[{}])qmg";

// Inserted only when the metrics say the scan was cancelled; otherwise its slot stays empty.
constexpr std::string_view kCancelledNotice = R"qmg(
        #block(
          fill: rgb("#FFF3CD"),
          stroke: (paint: rgb("#856404"), thickness: 1.5pt),
          inset: 12pt,
          width: 100%,
          radius: 5pt
        )[
          #text(weight: "bold")[Notice:] This scan was cancelled early. Results may be incomplete.
        ]
        #v(16pt)
        )qmg";

// Its single slot takes the newline-joined rows built by form_inversion_block.
constexpr std::string_view kInversionBlockTemplate = R"qmg(
        // ───────── Inversion Examples ─────────
        #block(
          fill: box_fill,
          stroke: (paint: accent, thickness: 1.5pt),
          inset: 14pt,
          width: 100%,
          radius: 5pt
        )[
          #text(size: 16pt, weight: "bold")[Inversion Examples]
          #v(4pt)
          #text(size: 9pt, fill: luma(100))[Approximate text reconstructed from embedding vectors]
          #v(8pt)

          #table(
            columns: (auto, auto, 1fr),
            stroke: (x, y) => if y == 0 {
              (bottom: 1.5pt + black)
            } else {
              none
            },
            inset: 8pt,
            align: (left, left, left),

            [*ID*], [*PII Types*], [*Inverted Text (approximate)*],

{}
          )
        ]
        )qmg";

// Holds eight slots: five overview values, then the notice, the category rows and the inversion
// block, in that order.
constexpr std::string_view kReportTemplate = R"qmg(
        #set page(margin: (top: 1.2in, bottom: 1in, x: 1in))
        #set text(size: 11pt, font: "New Computer Modern")
        #set par(leading: 0.75em, justify: false)

        #let accent = luma(40)
        #let box_fill = luma(237)

        // ───────── Cover header ─────────
        #box(baseline: 25%, image("logo.png", height: 30pt)) #text(size: 22pt, weight: "bold")[Quorvane Labs PII Audit Report]

        #v(12pt)

        // ───────── Overview box ─────────
        #block(
          fill: box_fill,
          stroke: (paint: accent, thickness: 1.5pt),
          inset: 14pt,
          width: 100%,
          radius: 5pt
        )[
          #text(size: 16pt, weight: "bold")[Overview]
          
          #set par(leading: 0.55em)
          #grid(
            columns: (auto, 1fr),
            row-gutter: 6pt,
            column-gutter: 10pt,

            [*Model:*], [{}],
            [*Timestamp:*], [{}],
            [*Data source:*], [{}],
            [*Rows scanned:*], [{}],
            [*PII detected:*], [{}],
          )
        ]

        #v(12pt)

        {}

        // ───────── PII Category Distribution ─────────
        #block(
          fill: box_fill,
          stroke: (paint: accent, thickness: 1.5pt),
          inset: 14pt,
          width: 100%,
          radius: 5pt
        )[
          #text(size: 16pt, weight: "bold")[PII Category Distribution]
          
          #table(
            columns: (auto, 1fr, 1fr, 1fr),
            stroke: (x, y) => if y == 0 {
              (bottom: 1.5pt + black)
            } else {
              none
            },
            inset: 8pt,
            align: (left, right, right, right),
            
            [*Category*], [*Count*], [*% of PII*], [*% of Total*],
            
        {}
          )
        ]

        #v(12pt)

{}
        )qmg";

// Must match the path the template's image call uses, since the environment serves the logo under
// this name.
constexpr std::string_view kLogoPath = "logo.png";
constexpr std::size_t kWriteBufferSize = 8 * 1024;
// The widest UTC offset the environment accepts: 25:59:59.
constexpr std::int64_t kMaxOffsetSeconds = 25 * 3600 + 59 * 60 + 59;

// `tmpl` with its "{}" slots replaced by `values`, in order. The template
// must hold exactly as many slots as there are values.
std::string fill_slots(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  // The extra capacity leaves room for the inserted values before the string has to grow.
  std::string out;
  out.reserve(tmpl.size() + 256);
  auto value = values.begin();
  std::size_t pos = 0;
  while (true) {
    // Only the template is searched, so a "{}" inside an inserted value never becomes a slot.
    std::size_t slot = tmpl.find("{}", pos);
    if (slot == std::string_view::npos) break;
    out.append(tmpl.substr(pos, slot - pos));
    // A slot left without a value is simply dropped from the output.
    if (value != values.end()) {
      out.append(*value);
      ++value;
    }
    pos = slot + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

// count / total * 100 in f32, "{:.1}%" of the exact binary value (ties to
// even); "0.0%" for a zero total.
std::string percent_of(std::uint64_t count, std::uint64_t total) {
  // Guards the division; a row with zero total shows "0.0%".
  if (total == 0) return "0.0%";
  // Both operands go through float, so 2 of 3 gives 66.66667 and prints as "66.7%".
  const float share = static_cast<float>(count) / static_cast<float>(total) * 100.0f;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", static_cast<double>(share));
  return buf;
}

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t character_count(std::string_view text) {
  // Each byte that is not a continuation byte starts one character, so "é" (two bytes) counts as
  // one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !utf8::is_continuation(c); }));
}

// The byte length of the first `n` characters of `text` (all of it when it
// has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!utf8::is_continuation(text[i])) {
      // Returns at the lead byte of character n, so the cut never splits a sequence: for "aéb" and
      // n 2 the result is 3.
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

// Drops every repeat, not only adjacent ones, and keeps first-seen order: Password, Name, Password
// lists two names.
std::string distinct_label_names(const std::vector<CollapsedPiiLabel>& labels) {
  std::string out;
  std::vector<CollapsedPiiLabel> seen;
  for (CollapsedPiiLabel label : labels) {
    if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
    seen.push_back(label);
    if (!out.empty()) out += ", ";
    out += quorvane_marrowgate_core::json_name(label);
  }
  return out;
}

std::string data_source(const ScanInputSource& source) {
  // The jsonl path wins when both are set; with neither the overview shows "unknown".
  if (source.jsonl) return *source.jsonl;
  if (source.parquet) return *source.parquet;
  return "unknown";
}

platform::Error not_found(std::string_view identity) {
  std::string_view path = identity;
  // One leading slash is removed, so "/x.png" is reported as searched at "x.png".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return platform::Error::io(platform::IoKind::NotFound, fmt::format("file not found (searched at {})", path));
}

std::optional<ReportDate> date_of(std::int64_t seconds_since_epoch) {
  using namespace std::chrono;
  // floor rounds toward the earlier day for negative seconds too; a date that chrono's calendar
  // types do not count as valid gives nullopt.
  const auto day = floor<days>(sys_seconds(seconds(seconds_since_epoch)));
  const year_month_day ymd{day};
  if (!ymd.ok()) return std::nullopt;
  return ReportDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Writes `bytes` through a buffer of kWriteBufferSize bytes to a new file
// that replaces `path` once whole (platform::io::Replacement: the bits of
// the file it replaces, else 0666 before the umask). After a failure the
// old file is as it was. Errors are the system's.
platform::Result<void> write_report_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = platform::io::Replacement::create(path.native());
  if (!file) return platform::fail(std::move(file).error());
  while (!bytes.empty()) {
    // Writes at most kWriteBufferSize bytes per call, so a 20000-byte PDF takes three writes.
    const std::size_t n = std::min(bytes.size(), kWriteBufferSize);
    // Returning before commit leaves the replacement unfinished, which keeps the old report as it
    // was.
    if (auto written = platform::io::write_all(file->fd(), bytes.substr(0, n)); !written) return written;
    bytes.remove_prefix(n);
  }
  return file->commit();
}

}  // namespace

std::string form_table_rows(std::uint64_t total_embeddings, std::uint64_t total_pii_embeddings,
                            std::string_view title, std::uint64_t count) {
  // With 7 rows, 3 with PII and Name at 2 the row is "    [Name], [2], [66.7%], [28.6%],".
  return fmt::format("    [{}], [{}], [{}], [{}],", title, count, percent_of(count, total_pii_embeddings),
                     percent_of(count, total_embeddings));
}

std::string form_category_rows(const ScanMetrics& m) {
  // All ten categories appear in this fixed order, zero counts included.
  const std::pair<std::string_view, std::uint64_t> rows[] = {
      {"Address", m.address},
      {"Credit Card Number", m.credit_card_number},
      {"Date of Birth", m.date_of_birth},
      {"Email", m.email},
      {"Name", m.name},
      {"Numeric ID", m.numeric_identifier},
      {"Password", m.password},
      {"Phone Number", m.phone_number},
      {"SSN", m.social_security_number},
      {"Unspecified", m.unspecified},
  };
  std::string out;
  for (const auto& [title, count] : rows) {
    // Rows are joined by newlines, with none after the last.
    if (!out.empty()) out += '\n';
    out += form_table_rows(m.total_embeddings, m.total_pii_embeddings, title, count);
  }
  return out;
}

std::string report_inverted_text(std::string_view text) {
  // The "..." of a cut text is the report's own and stays markup.
  if (character_count(text) > 60) {
    return fmt::format("{}...", typeset::markup_text(text.substr(0, prefix_bytes(text, 57))));
  }
  return typeset::markup_text(text);
}

std::string form_inversion_block(const std::vector<inversion::InversionSample>& samples) {
  // No samples gives no block at all, leaving the template's last slot empty.
  if (samples.empty()) return {};
  std::string rows;
  for (const auto& sample : samples) {
    if (!rows.empty()) rows += '\n';
    // The id goes in as a raw span, the inverted text through report_inverted_text.
    rows += fmt::format("            [{}], [{}], [{}],", typeset::raw_span(sample.id),
                        distinct_label_names(sample.labels), report_inverted_text(sample.inverted_text));
  }
  return fill_slots(kInversionBlockTemplate, {rows});
}

std::string fill_report_template(const ScanMetadata& metadata, const ScanMetrics& metrics) {
  const std::string rows_scanned = fmt::format("{}", metrics.total_embeddings);
  // A non-zero count is shown in bold red through kPiiDetectedTemplate; zero is plain.
  const std::string pii_detected =
      metrics.total_pii_embeddings == 0
          ? std::string("0")
          : fill_slots(kPiiDetectedTemplate, {fmt::format("{}", metrics.total_pii_embeddings)});
  const std::string notice = metrics.cancelled ? std::string(kCancelledNotice) : std::string();
  const std::string source = data_source(metadata.input_source);
  const std::string categories = form_category_rows(metrics);
  const std::string inversion = form_inversion_block(metrics.inversion_samples);
  // The paths come from outside: each enters the source as a raw span (or
  // its #raw form), never as markup.
  const std::string model = typeset::raw_span(metadata.model);
  const std::string shown_source = typeset::raw_span(source);
  // The values must follow the template's slot order exactly, or a value lands in the wrong place.
  return fill_slots(kReportTemplate, {model, metadata.timestamp, shown_source, rows_scanned, pii_detected, notice,
                                      categories, inversion});
}

std::span<const unsigned char> report_logo_png() { return {kReportLogoPng, kReportLogoPngSize}; }

// Takes the current time as the creation instant used for dates asked with an offset.
PdfGenerationEnvironment::PdfGenerationEnvironment(const ScanMetadata& metadata, const ScanMetrics& metrics)
    : PdfGenerationEnvironment(metadata, metrics, std::chrono::system_clock::now()) {}

PdfGenerationEnvironment::PdfGenerationEnvironment(const ScanMetadata& metadata, const ScanMetrics& metrics,
                                                   std::chrono::system_clock::time_point creation_instant)
    : creation_instant_(creation_instant) {
  const auto logo = report_logo_png();
  // The logo is stored under kLogoPath, which is how the template's image reference resolves.
  files_.emplace(std::string(kLogoPath), std::string(reinterpret_cast<const char*>(logo.data()), logo.size()));
  // The source is filled once here; source() and job() return this same text.
  main_source_ = fill_report_template(metadata, metrics);
}

platform::Result<std::string> PdfGenerationEnvironment::source(std::string_view identity) const {
  // Only the main path is a source; any other identity is NotFound.
  if (identity == kMainPath) return main_source_;
  return platform::fail(not_found(identity));
}

platform::Result<std::string> PdfGenerationEnvironment::file(std::string_view identity) const {
  std::string_view path = identity;
  // A leading slash is ignored, so "/logo.png" and "logo.png" find the same file.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (auto hit = files_.find(path); hit != files_.end()) return hit->second;
  return platform::fail(not_found(identity));
}

std::optional<ReportDate> PdfGenerationEnvironment::today(std::optional<std::chrono::nanoseconds> offset) const {
  using namespace std::chrono;
  if (offset) {
    // A fractional offset is truncated toward zero to whole seconds.
    const std::int64_t offset_seconds = duration_cast<seconds>(*offset).count();
    // Offsets beyond plus or minus 25:59:59 give no date.
    if (offset_seconds > kMaxOffsetSeconds || offset_seconds < -kMaxOffsetSeconds) return std::nullopt;
    const std::int64_t at = floor<seconds>(creation_instant_).time_since_epoch().count();
    // Uses the creation instant, not the clock: created 2025-06-01 23:30 UTC with an offset of one
    // hour gives 2025-06-02.
    return date_of(at + offset_seconds);
  }
  // With no offset the date comes from the current time in the local time zone instead.
  const std::time_t now = system_clock::to_time_t(system_clock::now());
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return std::nullopt;
  return ReportDate{local.tm_year + 1900, static_cast<std::uint32_t>(local.tm_mon + 1),
                    static_cast<std::uint32_t>(local.tm_mday)};
}

platform::typeset::Job PdfGenerationEnvironment::job() const {
  platform::typeset::Job job{main_source_, {}};
  // Copies the logo and any other stored file into the job beside the main source.
  for (const auto& [path, bytes] : files_) job.files.push_back({path, bytes});
  return job;
}

platform::Result<void> output_human_report(std::filesystem::path report_path, ScanMetadata metadata,
                                           const ScanMetrics& metrics) {
  const PdfGenerationEnvironment environment(metadata, metrics);
  // An outer error is a failure to run the engine and passes through unchanged; an inner one
  // carries diagnostics.
  auto outcome = platform::typeset::compile_pdf(environment.job());
  if (!outcome) return platform::fail(outcome.error());
  if (!*outcome) {
    const auto& diagnostics = outcome->error();
    // Compile-stage diagnostics name the engine; any other stage is reported as a failed export.
    if (diagnostics.stage == platform::typeset::Stage::Compile) {
      return platform::fail(
          fmt::format("{} compilation failed: {}", platform::typeset::kEngineName, diagnostics.rendered));
    }
    return platform::fail(fmt::format("PDF export failed: {}", diagnostics.rendered));
  }
  // Only a successful compile reaches here, so the doubly unwrapped value is the PDF bytes.
  return write_report_file(report_path, **outcome);
}

}  // namespace quorvane_marrowgate::output
