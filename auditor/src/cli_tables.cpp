/*
 * Renders the console summary printed after a scan as text tables and sends it to the log.
 * for_each_piece walks text as escape sequences of width zero and code points of their terminal
 * width. display_width and truncate_to_width are built on that walk, and render_table uses
 * display_width to size its columns, so coloured cells still line up. print_scan_metrics_table
 * builds two-column metrics rows, colours every row but the first through colorize_value, and
 * renders them; print_inversion_table does the same for inversion samples. No state is shared
 * between calls.
 */
#include "auditor/src/cli_tables.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <utf8proc.h>

#include "auditor/src/util.hpp"
#include "core/src/lib.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::cli_tables {

namespace {

constexpr std::string_view kTarget = "quorvane_marrowgate::cli_tables";
constexpr std::string_view kRed = "\x1b[38;5;196m";
constexpr std::string_view kReset = "\x1b[39m";

// Length of the escape sequence starting at text[i] (text[i] == ESC), or 0.
std::size_t escape_length(std::string_view text, std::size_t i) {
  // A lone ESC at the very end counts as one byte, so the caller still moves forward.
  if (i + 1 >= text.size()) return 1;
  const char next = text[i + 1];
  if (next == '[') {
    // CSI: parameters and intermediates, then one final byte 0x40..0x7E.
    std::size_t j = i + 2;
    while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7e))
      ++j;
    // Example: for "\x1b[39m" at i, j stops on 'm' at i+4, which gives 5. A sequence with no final
    // byte runs to the end of the text.
    return j < text.size() ? j - i + 1 : text.size() - i;
  }
  if (next == ']') {
    // OSC: up to BEL or ESC backslash.
    std::size_t j = i + 2;
    while (j < text.size()) {
      if (text[j] == '\x07') return j - i + 1;
      // The ESC backslash terminator is two bytes long, hence the +2.
      if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') return j - i + 2;
      ++j;
    }
    return text.size() - i;
  }
  // Any other escape is taken as ESC plus one byte.
  return 2;
}

// Visits the text as (piece, width) steps: escapes with width 0, each code
// point with its column width; invalid bytes count one column each.
template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      std::size_t n = escape_length(text, i);
      // The callback returns false to stop the walk; truncate_to_width relies on this to cut at
      // the first piece that would overflow.
      if (!f(text.substr(i, n), 0)) return;
      i += n;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                          static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A byte that does not start valid UTF-8 is passed on alone, counting one column, so the walk
    // always moves forward.
    if (n <= 0) {
      if (!f(text.substr(i, 1), 1)) return;
      i += 1;
      continue;
    }
    int w = utf8proc_charwidth(cp);
    // Negative widths are clamped to zero so they can never shrink an unsigned sum.
    if (w < 0) w = 0;
    if (!f(text.substr(i, static_cast<std::size_t>(n)), static_cast<std::size_t>(w))) return;
    i += static_cast<std::size_t>(n);
  }
}

void append_repeat(std::string& out, std::string_view piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out += piece;
}

std::string border(const std::vector<std::size_t>& widths, std::string_view left, std::string_view mid,
                   std::string_view right) {
  std::string out(left);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out += mid;
    // Each column gets two more rules than its width, one for the padding space on each side of a
    // cell.
    append_repeat(out, "\u2500", widths[c] + 2);
  }
  out += right;
  return out;
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_piece(text, [&](std::string_view, std::size_t w) {
    width += w;
    return true;
  });
  return width;
}

std::string truncate_to_width(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t width = 0;
  for_each_piece(text, [&](std::string_view piece, std::size_t w) {
    // Stops at the first piece past the limit. "日本語" with 5 columns keeps 2+2=4 columns and gives
    // "日本"; any escape after the cut is dropped as well.
    if (width + w > columns) return false;
    width += w;
    out += piece;
    return true;
  });
  return out;
}

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return {};
  // The first row fixes the column count. Shorter rows get empty cells, and cells past that count
  // are ignored.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], display_width(row[c]));

  std::string out = border(widths, "\u256d", "\u252c", "\u256e");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "\n\u2502";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string& cell = c < rows[r].size() ? rows[r][c] : std::string();
      out += ' ';
      out += cell;
      // Padding is counted in display width, not bytes, so coloured cells line up with plain ones.
      // The subtraction cannot wrap, because widths[c] is the column maximum.
      append_repeat(out, " ", widths[c] - display_width(cell));
      out += " \u2502";
    }
    // Only a table with more than one row gets a separator, drawn under the first row.
    if (r == 0 && rows.size() > 1) {
      out += '\n';
      out += border(widths, "\u251c", "\u253c", "\u2524");
    }
  }
  out += '\n';
  out += border(widths, "\u2570", "\u2534", "\u256f");
  return out;
}

std::string colorize_value(std::string_view value) {
  // An empty value counts as blank, so it also stays uncoloured.
  if (value == "0" || value == "false" || is_blank(value)) return std::string(value);
  return fmt::format("{}{}{}", kRed, value, kReset);
}

void print_scan_metrics_table(scan::metrics::ScanMetrics metrics) {
  // Example: 240 of 12000 gives 2.0. With zero embeddings this is 0/0, a NaN; floor(NaN) > 0 is
  // false below, so no share line is logged.
  const double share =
      static_cast<double>(metrics.total_pii_embeddings) / static_cast<double>(metrics.total_embeddings) * 100.0;

  const std::pair<std::string_view, std::string> cells[] = {
      {"total_embeddings", fmt::format("{}", metrics.total_embeddings)},
      {"total_pii_embeddings", fmt::format("{}", metrics.total_pii_embeddings)},
      {"address", fmt::format("{}", metrics.address)},
      {"credit_card_number", fmt::format("{}", metrics.credit_card_number)},
      {"date_of_birth", fmt::format("{}", metrics.date_of_birth)},
      {"email", fmt::format("{}", metrics.email)},
      {"name", fmt::format("{}", metrics.name)},
      {"numeric_identifier", fmt::format("{}", metrics.numeric_identifier)},
      {"password", fmt::format("{}", metrics.password)},
      {"phone_number", fmt::format("{}", metrics.phone_number)},
      {"social_security_number", fmt::format("{}", metrics.social_security_number)},
      {"unspecified", fmt::format("{}", metrics.unspecified)},
      {"cancelled", metrics.cancelled ? "true" : "false"},
  };
  std::vector<std::vector<std::string>> rows;
  bool first = true;
  for (const auto& [key, value] : cells) {
    // The first cell, total_embeddings, is never coloured; any later non-zero count, and a true
    // cancelled flag, is shown in red.
    rows.push_back({std::string(key), first ? value : colorize_value(value)});
    first = false;
  }
  platform::log::info(kTarget, "\n{}", render_table(rows));

  if (!metrics.inversion_samples.empty()) print_inversion_table(metrics.inversion_samples);

  // floor(share) > 0 holds only from 1% upward. 99 of 10000 is 0.99%, which floors to 0 and logs
  // nothing, while 1 of 100 logs 1.00%.
  if (std::floor(share) > 0.0) {
    platform::log::debug(kTarget, "{}{:.2f}%{} of the scanned embeddings contained PII", kRed, share, kReset);
  }
  if (metrics.cancelled) {
    platform::log::warn(kTarget, "Run was cancelled via Ctrl + C. Statistics might not be entirely correct.");
  }
}

void print_inversion_table(const std::vector<inversion::InversionSample>& samples) {
  using quorvane_marrowgate_core::CollapsedPiiLabel;
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "PII Types", "Inverted Text (approximate)"});
  for (const auto& sample : samples) {
    std::vector<CollapsedPiiLabel> seen;
    std::string types;
    for (CollapsedPiiLabel label : sample.labels) {
      // Repeated labels are skipped and first-seen order is kept, so Email, Name, Email is listed
      // as two types.
      if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
      seen.push_back(label);
      if (!types.empty()) types += ", ";
      types += quorvane_marrowgate_core::colorize_string(label);
    }
    std::string text = sample.inverted_text;
    // Text wider than 60 columns is cut to 57 columns plus three dots, exactly 60 in all.
    if (display_width(text) > 60) text = truncate_to_width(text, 57) + "...";
    rows.push_back({util::console_id(sample.id), std::move(types), std::move(text)});
  }
  platform::log::info(kTarget, "\n{}\n{}", "\x1b[38;5;51mInversion Examples (Top by severity):\x1b[39m",
                      render_table(rows));
}

}  // namespace quorvane_marrowgate::cli_tables
