/*
 * Checks the console summary through captured log events. The tests cover the exact bytes of the
 * metrics table, which share and cancellation lines follow it, how wide values and the uncoloured
 * first row are laid out, width measurement with escapes and wide characters, and the inversion
 * table. Each test reads its events from a ScopedCapture. R and E repeat the red and reset escapes
 * the renderer uses, so expected strings can be spelled out in full.
 */
#include "auditor/src/cli_tables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/support/report_samples.hpp"

namespace quorvane_marrowgate::cli_tables {
namespace {

using platform::log::Level;
using platform::log::ScopedCapture;
using quorvane_marrowgate_core::CollapsedPiiLabel;
using scan::metrics::ScanMetrics;

const std::string R = "\x1b[38;5;196m";
const std::string E = "\x1b[39m";

using L = CollapsedPiiLabel;

ScanMetrics example_metrics() {
  // 240 of 12000 embeddings is 2.00%, enough for the share line; labels not listed show as 0 in
  // the table.
  return qmg_test::sample_metrics(12000, 240,
                                  {{L::Address, 31}, {L::DateOfBirth, 12}, {L::Email, 85}, {L::Name, 97},
                                   {L::Password, 4}, {L::PhoneNumber, 40}, {L::SocialSecurityNumber, 9},
                                   {L::Unspecified, 18}});
}

TEST(CliTablesTest, ExampleTableByteForByte) {
  ScopedCapture capture;
  print_scan_metrics_table(example_metrics());
  // The key column has 24 rules: the 22 characters of social_security_number plus padding. The
  // value column has 7, for the five digits of 12000. Coloured cells are padded by visible width,
  // so "240" gets two spaces before " │".
  const std::string expected =
      "\n"
      "╭────────────────────────┬───────╮\n"
      "│ total_embeddings       │ 12000 │\n"
      "├────────────────────────┼───────┤\n"
      "│ total_pii_embeddings   │ " + R + "240" + E + "   │\n"
      "│ address                │ " + R + "31" + E + "    │\n"
      "│ credit_card_number     │ 0     │\n"
      "│ date_of_birth          │ " + R + "12" + E + "    │\n"
      "│ email                  │ " + R + "85" + E + "    │\n"
      "│ name                   │ " + R + "97" + E + "    │\n"
      "│ numeric_identifier     │ 0     │\n"
      "│ password               │ " + R + "4" + E + "     │\n"
      "│ phone_number           │ " + R + "40" + E + "    │\n"
      "│ social_security_number │ " + R + "9" + E + "     │\n"
      "│ unspecified            │ " + R + "18" + E + "    │\n"
      "│ cancelled              │ false │\n"
      "╰────────────────────────┴───────╯";
  auto events = capture.events();
  // There are two events, the table and the share line, and no warning because the run was not
  // cancelled.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "quorvane_marrowgate::cli_tables");
  EXPECT_EQ(events[0].message, expected);
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(events[1].message, R + "2.00%" + E + " of the scanned embeddings contained PII");
}

struct ShareCase {
  std::uint64_t total, pii;
  bool cancelled;
  std::vector<std::string> tail;  // messages after the table
  // Names each case as "pii of total" in gtest output.
  friend void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.pii << " of " << c.total; }
};

class ShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareTest, ShareLineAndCancelledWarning) {
  const ShareCase& c = GetParam();
  ScopedCapture capture;
  ScanMetrics m;
  m.total_embeddings = c.total;
  m.total_pii_embeddings = c.pii;
  m.cancelled = c.cancelled;
  print_scan_metrics_table(m);
  auto events = capture.events();
  ASSERT_GE(events.size(), 1u);
  std::vector<std::string> tail;
  for (std::size_t i = 1; i < events.size(); ++i) tail.push_back(events[i].message);
  EXPECT_EQ(tail, c.tail);
}

const std::string kCancelled = "Run was cancelled via Ctrl + C. Statistics might not be entirely correct.";

// The cases sit on either side of the 1% floor. 0 of 0 logs nothing, 1 of 100 is exactly 1.00%,
// and 99 of 10000 is 0.99% and logs nothing. A cancelled run adds the warning after any share
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareTest,
    ::testing::Values(ShareCase{0, 0, false, {}}, ShareCase{100, 1, false, {R + "1.00%" + E + " of the scanned embeddings contained PII"}},
                      ShareCase{10000, 99, false, {}}, ShareCase{0, 0, true, {kCancelled}},
                      ShareCase{3, 3, true, {R + "100.00%" + E + " of the scanned embeddings contained PII", kCancelled}}));

TEST(CliTablesTest, RowOneNeverColouredAndWideValuesWidenTheColumn) {
  ScopedCapture capture;
  ScanMetrics m;
  m.total_embeddings = 5;
  m.cancelled = true;
  m.email = 1234567;
  print_scan_metrics_table(m);
  const std::string table = capture.events().at(0).message;
  // Five embeddings with no PII log no share line. The seven digits of email widen the value
  // column to 7, so "5" gets six padding spaces and the red "true" gets three.
  EXPECT_THAT(table, ::testing::HasSubstr("│ total_embeddings       │ 5       │"));
  EXPECT_THAT(table, ::testing::HasSubstr("│ cancelled              │ " + R + "true" + E + "    │"));
  EXPECT_THAT(table, ::testing::HasSubstr("│ email                  │ " + R + "1234567" + E + " │"));
  EXPECT_EQ(capture.events().back().level, Level::Warn);
}

TEST(CliTablesTest, DisplayWidthIgnoresEscapesAndCountsWideCharacters) {
  EXPECT_EQ(display_width(R + "abc" + E), 3u);
  // Each of these two characters takes two columns.
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("é"), 1u);
  // Adding the third wide character would make 6 columns, past the limit of 5.
  EXPECT_EQ(truncate_to_width("日本語", 5), "日本");
  EXPECT_EQ(colorize_value("0"), "0");
  EXPECT_EQ(colorize_value("false"), "false");
  EXPECT_EQ(colorize_value("  "), "  ");
  EXPECT_EQ(colorize_value("7"), R + "7" + E);
}

TEST(CliTablesTest, InversionTable) {
  ScopedCapture capture;
  std::vector<inversion::InversionSample> samples = {
      {"a", {CollapsedPiiLabel::Email, CollapsedPiiLabel::Name, CollapsedPiiLabel::Email}, std::string(80, 'x')},
      {"b", {CollapsedPiiLabel::Password}, "short"},
  };
  print_inversion_table(samples);
  ASSERT_EQ(capture.events().size(), 1u);
  const std::string msg = capture.events()[0].message;
  EXPECT_THAT(msg, ::testing::StartsWith("\n\x1b[38;5;51mInversion Examples (Top by severity):\x1b[39m\n╭"));
  // The 80-character text becomes 57 characters plus "...", 60 columns in all.
  EXPECT_THAT(msg, ::testing::HasSubstr(std::string(57, 'x') + "... │"));
  // The repeated Email label is listed only once. The ID column is as wide as its header "ID", so
  // "a" gets one padding space.
  EXPECT_THAT(msg, ::testing::HasSubstr("│ a  │ \x1b[38;5;208memail\x1b[39m, \x1b[38;5;226mname\x1b[39m │ "));
  EXPECT_THAT(msg, ::testing::HasSubstr("│ ID │ PII Types"));
}

}  // namespace
}  // namespace quorvane_marrowgate::cli_tables
