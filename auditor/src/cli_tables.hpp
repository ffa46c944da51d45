// The console summary printed after a scan: the metrics table, the
// inversion-examples table, the PII-share line and the cancellation
// warning, all as log events of target "quorvane_marrowgate::cli_tables".
//
// The table renderer draws rounded box borders with one separator line under
// the first row; widths are display widths (colour escapes count zero, each
// character its terminal width). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auditor/src/inversion.hpp"
#include "auditor/src/scan/metrics.hpp"

namespace quorvane_marrowgate::cli_tables {

// Display width of `text`: ANSI escape sequences count zero, every other
// character its terminal column width.
std::size_t display_width(std::string_view text);

// `text` cut to its first `columns` display columns (escapes kept).
std::string truncate_to_width(std::string_view text, std::size_t columns);

// Renders `rows` (all of the same length) in the rounded-border layout,
// without a line feed after the bottom line.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

// `value` wrapped in the red 256-colour escape, unless it is "0", "false",
// empty or all white space.
std::string colorize_value(std::string_view value);

// Logs the metrics table, the inversion table (when there are samples), the
// share line (DEBUG, share of at least 1%) and the cancelled WARN.
void print_scan_metrics_table(scan::metrics::ScanMetrics metrics);

// Logs the inversion-examples table of `samples`.
void print_inversion_table(const std::vector<inversion::InversionSample>& samples);

}  // namespace quorvane_marrowgate::cli_tables
