/*
 * Tests the report in three layers: the text builders (form_table_rows, form_category_rows,
 * report_inverted_text, form_inversion_block, fill_report_template) against exact strings or
 * reference files, PdfGenerationEnvironment against its lookups, job and dates, and
 * output_human_report end to end through the real engine. The end-to-end tests read the written
 * PDF back with the poppler tools pdftotext and pdfinfo through run_shell, so their results depend
 * on those tools and the engine being runnable. Each test that writes works in its own TempDir,
 * and the fixtures below are shared by several tests.
 */
#include "auditor/src/output/pdf_report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/report_samples.hpp"
#include "tests/support/scoped.hpp"

namespace quorvane_marrowgate::output {
namespace {

using qmg_test::read_file;
using qmg_test::run_shell;
using qmg_test::TempDir;

namespace fs = std::filesystem;
using quorvane_marrowgate_core::CollapsedPiiLabel;
using scan::metrics::ScanMetrics;

using L = CollapsedPiiLabel;

// A finished run; its model path, timestamp and data source are the strings the FinishedScan test
// looks for in the PDF's text.
ScanMetadata finished_metadata() { return qmg_test::sample_metadata(); }

// 10 embeddings, 3 with PII: Address 1 gives 1/3 = 33.3% of PII and 1/10 = 10.0% of all, Email 2
// gives 66.7% and 20.0%, Name 3 gives 100.0% and 30.0%.
ScanMetrics finished_metrics() { return qmg_test::sample_metrics(10, 3, {{L::Address, 1}, {L::Email, 2}, {L::Name, 3}}); }

ScanMetadata cancelled_metadata() {
  // Only the second field of ScanInputSource is set, so the overview shows "data/vectors.parquet";
  // when both are set the first one wins (see OverviewValues).
  return ScanMetadata{"2026-12-14 0:00:00.0 +00", "svm.json", ScanInputSource{std::nullopt, "data/vectors.parquet"}};
}

// A 61-character text holding every character the markup escapes.
const std::string kText61 = "Call me at a[b] #1 $5 @home \\ back " + std::string(26, 'x');

ScanMetrics cancelled_metrics_with_samples() {
  // 80 embeddings, 16 with PII: Credit Card Number 3 is 3/16 = 18.75, an exact tie in f32 that
  // rounds to even as 18.8%, which the cancelled PDF test looks for.
  ScanMetrics m = qmg_test::sample_metrics(80, 16,
                                           {{L::Name, 1}, {L::Address, 16}, {L::CreditCardNumber, 3}, {L::Email, 2},
                                            {L::DateOfBirth, 4}, {L::Unspecified, 5}});
  // A cancelled run makes the template insert the notice block.
  m.cancelled = true;
  std::string sixty_e_acute;
  // Sixty repetitions of a two-byte sequence: 120 bytes but exactly 60 characters, so the cut,
  // which counts characters, leaves this text whole.
  for (int i = 0; i < 60; ++i) sixty_e_acute += "\xc3\xa9";
  // rec-1 names Name twice; the block shows each label once in first-seen order ("Name, Email"),
  // and its 61-character text is cut to 57 plus "...", which still keeps every escaped character.
  m.inversion_samples = {
      {"rec-1", {CollapsedPiiLabel::Name, CollapsedPiiLabel::Email, CollapsedPiiLabel::Name}, kText61},
      {"rec-2", {CollapsedPiiLabel::CreditCardNumber}, sixty_e_acute},
  };
  return m;
}

// ---- category rows --------------------------------------------------------

TEST(FormTableRows, SharesInF32WithOneDecimal) {
  // total and pii are the two denominators, count the row's numerator.
  struct Case {
    std::uint64_t total, pii, count;
    std::string title, row;
  };
  // Each row's share of PII divides by pii and share of total by total; a zero denominator gives
  // "0.0%" instead of a division. In the last row the three equal maximums convert to the same f32
  // value, so both shares are exactly 100.0%.
  const Case cases[] = {
      {10, 3, 1, "Address", "    [Address], [1], [33.3%], [10.0%],"},
      {10, 3, 0, "Email", "    [Email], [0], [0.0%], [0.0%],"},
      {0, 0, 0, "Name", "    [Name], [0], [0.0%], [0.0%],"},
      {5, 0, 0, "SSN", "    [SSN], [0], [0.0%], [0.0%],"},
      {3, 3, 3, "Numeric ID", "    [Numeric ID], [3], [100.0%], [100.0%],"},
      // Exact binary ties round to even.
      {16, 16, 1, "Name", "    [Name], [1], [6.2%], [6.2%],"},
      {16, 16, 3, "Name", "    [Name], [3], [18.8%], [18.8%],"},
      // f32 arithmetic, not f64: 23/80*100 is exactly 28.75 in f32 (a tie,
      // to even) but just below it in f64; 47/80*100 falls just below
      // 58.75 in f32.
      {80, 80, 23, "Email", "    [Email], [23], [28.8%], [28.8%],"},
      {80, 80, 47, "Email", "    [Email], [47], [58.7%], [58.7%],"},
      {80, 80, 49, "Email", "    [Email], [49], [61.2%], [61.2%],"},
      {3, 3, 2, "Password", "    [Password], [2], [66.7%], [66.7%],"},
      {18446744073709551615ull, 18446744073709551615ull, 18446744073709551615ull, "Unspecified",
       "    [Unspecified], [18446744073709551615], [100.0%], [100.0%],"},
  };
  for (const auto& c : cases) {
    // The count and PII total are streamed so a failure names its case.
    EXPECT_EQ(form_table_rows(c.total, c.pii, c.title, c.count), c.row) << c.count << "/" << c.pii;
  }
}

TEST(FormCategoryRows, TenRowsInTableOrderWithoutFinalLineFeed) {
  // With finished_metrics all ten titles appear in a fixed order, zero counts included, and the
  // exact comparison also proves no line feed follows the last row.
  const std::string rows = form_category_rows(finished_metrics());
  EXPECT_EQ(rows,
            "    [Address], [1], [33.3%], [10.0%],\n"
            "    [Credit Card Number], [0], [0.0%], [0.0%],\n"
            "    [Date of Birth], [0], [0.0%], [0.0%],\n"
            "    [Email], [2], [66.7%], [20.0%],\n"
            "    [Name], [3], [100.0%], [30.0%],\n"
            "    [Numeric ID], [0], [0.0%], [0.0%],\n"
            "    [Password], [0], [0.0%], [0.0%],\n"
            "    [Phone Number], [0], [0.0%], [0.0%],\n"
            "    [SSN], [0], [0.0%], [0.0%],\n"
            "    [Unspecified], [0], [0.0%], [0.0%],");
}

TEST(FormCategoryRows, EachCounterFeedsItsOwnRow) {
  // Counts 1 to 10 over 100 embeddings, all with PII, make each row's count equal its share in
  // percent, so a counter feeding the wrong row shows at once.
  const ScanMetrics m = qmg_test::sample_metrics(
      100, 100,
      {{L::Address, 1}, {L::CreditCardNumber, 2}, {L::DateOfBirth, 3}, {L::Email, 4}, {L::Name, 5},
       {L::NumericIdentifier, 6}, {L::Password, 7}, {L::PhoneNumber, 8}, {L::SocialSecurityNumber, 9},
       {L::Unspecified, 10}});
  const std::string rows = form_category_rows(m);
  const char* titles[] = {"Address", "Credit Card Number", "Date of Birth", "Email", "Name",
                          "Numeric ID", "Password", "Phone Number", "SSN", "Unspecified"};
  // getline drops a final line feed, so this test checks only order and content; the exact
  // comparison above covers the ending.
  std::istringstream lines(rows);
  std::string line;
  int i = 0;
  while (std::getline(lines, line)) {
    // Stops before titles[i] would be read out of range if more than ten lines come back.
    ASSERT_LT(i, 10);
    // For the Email row (i = 3) this expects "    [Email], [4], [4.0%], [4.0%],", since both
    // totals are 100.
    EXPECT_EQ(line, fmt::format("    [{}], [{}], [{}.0%], [{}.0%],", titles[i], i + 1, i + 1, i + 1));
    ++i;
  }
  // Exactly ten rows, no more and no fewer.
  EXPECT_EQ(i, 10);
}

// ---- inversion block ------------------------------------------------------

TEST(ReportInvertedText, CutsAtSixtyCharactersAndEscapes) {
  struct Case {
    std::string in, out;
  };
  // A 60-character text is kept whole; one character more triggers the cut to 57 characters plus
  // "...".
  const std::string sixty(60, 'a');
  std::string sixty_one_e;
  // 61 two-byte repetitions are 61 characters, so the expected result is 57 of them plus "...":
  // the cut counts characters, never bytes.
  for (int i = 0; i < 61; ++i) sixty_one_e += "\xc3\xa9";
  std::string fifty_seven_e;
  for (int i = 0; i < 57; ++i) fifty_seven_e += "\xc3\xa9";
  std::string escaped_dots;
  // 61 dots are cut to 57, each escaped to a backslash and a dot, while the three dots the cut
  // appends stay unescaped.
  for (int i = 0; i < 57; ++i) escaped_dots += "\\.";
  const Case cases[] = {
      {sixty, sixty},
      {sixty + "b", std::string(57, 'a') + "..."},
      {sixty_one_e, fifty_seven_e + "..."},
      {"a[b]", "a\\[b\\]"},
      {"#x $y @z", "\\#x \\$y \\@z"},
      // The backslash is doubled first; the ones added later are not.
      {"\\[", "\\\\\\["},
      {"", ""},
      // The cut comes before the escaping: 57 characters, then "...".
      {std::string(56, 'a') + "[[[[[", std::string(56, 'a') + "\\[..."},
      // Every other syntax character of the markup is escaped too, and a
      // line break is a character escape; the "..." of the cut stays.
      {"*b* _e_ `r` <l> = - + / : ~ ' \" .", "\\*b\\* \\_e\\_ \\`r\\` \\<l> \\= \\- \\+ \\/ \\: \\~ \\' \\\" \\."},
      {"one\ntwo\x1b[2J", "one\\u{a}two\\u{1b}\\[2J"},
      {std::string(61, '.'), escaped_dots + "..."},
  };
  // The input is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(report_inverted_text(c.in), c.out) << c.in;
}

// No samples give empty text, so the template's inversion slot adds nothing.
TEST(FormInversionBlock, EmptyWithoutSamples) { EXPECT_EQ(form_inversion_block({}), ""); }

TEST(FormInversionBlock, RowsHoldRawIdDistinctLabelNamesAndEscapedText) {
  // The repeated NumericIdentifier is shown once, labels appear under their enum names rather than
  // the table's titles, and the text is escaped as report_inverted_text does.
  const std::string block = form_inversion_block(
      {{"id`raw", {CollapsedPiiLabel::NumericIdentifier, CollapsedPiiLabel::Address, CollapsedPiiLabel::NumericIdentifier}, "a[b]"},
       {"rec-2", {CollapsedPiiLabel::SocialSecurityNumber}, "plain"}});
  // The block opens with a line feed and the section's comment heading, and ends with the closing
  // bracket and eight spaces of indentation.
  EXPECT_TRUE(block.starts_with("\n        // ───────── Inversion Examples ─────────\n")) << block;
  // An id with a backtick cannot stand in a raw span: it is a string.
  EXPECT_NE(block.find("[*ID*], [*PII Types*], [*Inverted Text (approximate)*],\n\n"
                       "            [#raw(\"id`raw\")], [NumericIdentifier, Address], [a\\[b\\]],\n"
                       "            [`rec-2`], [SocialSecurityNumber], [plain],\n"
                       "          )\n        ]\n        "),
            std::string::npos)
      << block;
  EXPECT_TRUE(block.ends_with("\n        ]\n        "));
}

// ---- the main source ------------------------------------------------------

TEST(FillReportTemplate, FinishedRunMatchesTheReferenceText) {
  // read_file takes a relative path, resolved against the working directory of the run; any change
  // to the template, spacing included, must be matched in this reference file.
  EXPECT_EQ(fill_report_template(finished_metadata(), finished_metrics()), read_file("testdata/report_finished.typ"));
}

TEST(FillReportTemplate, CancelledRunWithSamplesMatchesTheReferenceText) {
  // The second reference covers the notice block, the cut and escaped sample texts and the second
  // data-source field together.
  EXPECT_EQ(fill_report_template(cancelled_metadata(), cancelled_metrics_with_samples()),
            read_file("testdata/report_cancelled_samples.typ"));
}

TEST(FillReportTemplate, NoEmbeddingsAtAll) {
  // A default ScanInputSource has neither field, so the data source is "unknown"; default
  // ScanMetrics are all zero.
  const std::string text = fill_report_template(ScanMetadata{"t", "m", ScanInputSource{}}, ScanMetrics{});
  EXPECT_NE(text.find("[*Data source:*], [`unknown`],"), std::string::npos);
  EXPECT_NE(text.find("[*Rows scanned:*], [0],"), std::string::npos);
  EXPECT_NE(text.find("[*PII detected:*], [0],"), std::string::npos);
  // A PII count of zero is shown without the colour #CC0000 that marks a nonzero count in
  // OverviewValues.
  EXPECT_EQ(text.find("#CC0000"), std::string::npos);
  std::size_t shares = 0;
  // Ten rows with two zero shares each give exactly 20 occurrences of "[0.0%]".
  for (std::size_t pos = text.find("[0.0%]"); pos != std::string::npos; pos = text.find("[0.0%]", pos + 1)) ++shares;
  EXPECT_EQ(shares, 20u);
}

TEST(FillReportTemplate, ThePlaceOfTheNotice) {
  // A finished run keeps the template's line of eight spaces between the overview's end and the
  // category heading, and holds no notice at all.
  const std::string finished = fill_report_template(finished_metadata(), finished_metrics());
  const std::string overview_end = "        #v(12pt)\n\n";
  const std::string categories = "\n\n        // ───────── PII Category Distribution ─────────\n";
  // A finished run keeps the template's own line of eight spaces there.
  EXPECT_NE(finished.find(overview_end + "        " + categories), std::string::npos);
  EXPECT_EQ(finished.find("Notice:"), std::string::npos);

  ScanMetrics cancelled = finished_metrics();
  cancelled.cancelled = true;
  const std::string text = fill_report_template(finished_metadata(), cancelled);
  // The notice must sit after the overview's last row and before the category heading.
  const std::size_t notice = text.find("#text(weight: \"bold\")[Notice:] This scan was cancelled early. Results may be incomplete.");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(text.find("[*PII detected:*]"), notice);
  EXPECT_GT(text.find("PII Category Distribution"), notice);
  // The notice adds exactly its 323 characters.
  EXPECT_EQ(text.size(), finished.size() + 323);
  // The notice block begins after a line of eight spaces, with its fill colour as its first
  // argument.
  EXPECT_NE(text.find("        \n"
                      "        #block(\n"
                      "          fill: rgb(\"#FFF3CD\"),\n"),
            std::string::npos);
}

TEST(FillReportTemplate, OverviewValues) {
  struct Case {
    ScanInputSource source;
    std::string shown;
  };
  // Only when both fields are absent is "unknown" shown; an empty first field is shown as empty
  // text, and when both are set the first wins.
  const Case cases[] = {
      {{"in.jsonl", std::nullopt}, "in.jsonl"},
      {{std::nullopt, "in.parquet"}, "in.parquet"},
      {{"both.jsonl", "both.parquet"}, "both.jsonl"},
      {{"", std::nullopt}, ""},
      {{std::nullopt, std::nullopt}, "unknown"},
  };
  for (const auto& c : cases) {
    // The model name holds braces, which must come through as written.
    const std::string text = fill_report_template(ScanMetadata{"ts", "model{}.json", c.source}, finished_metrics());
    EXPECT_NE(text.find("[*Data source:*], [`" + c.shown + "`],\n"), std::string::npos) << c.shown;
    // A slot marker inside a value is not filled again.
    EXPECT_NE(text.find("[*Model:*], [`model{}.json`],\n"), std::string::npos);
    EXPECT_NE(text.find("[*Timestamp:*], [ts],\n"), std::string::npos);
    EXPECT_NE(text.find("[*Rows scanned:*], [10],\n"), std::string::npos);
    // A nonzero PII count is shown bold in the colour #CC0000; rows scanned is plain.
    EXPECT_NE(text.find("[*PII detected:*], [#text(fill: rgb(\"#CC0000\"), weight: \"bold\")[3]],\n"), std::string::npos);
  }
}

// ---- the environment ------------------------------------------------------

TEST(ReportLogo, IsASquareRgbaPngOf1281Pixels) {
  const auto logo = report_logo_png();
  // An 8-byte signature plus the 25-byte IHDR chunk make 33 bytes, so every index read below is in
  // range.
  ASSERT_GT(logo.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), logo.begin()));
  // PNG stores its integers big-endian; IHDR holds the width at byte 16, the height at 20, the bit
  // depth at 24 and the colour type at 25.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(logo[at]) << 24) | (std::uint32_t(logo[at + 1]) << 16) | (std::uint32_t(logo[at + 2]) << 8) |
           std::uint32_t(logo[at + 3]);
  };
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(logo.data()) + 12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1281u);
  EXPECT_EQ(be32(20), 1281u);
  EXPECT_EQ(logo[24], 8);  // bit depth
  EXPECT_EQ(logo[25], 6);  // RGBA
}

TEST(PdfGenerationEnvironment, SourcesAndFiles) {
  // source answers only for "/main.typ", and file only for embedded files, so each refuses the
  // other's identity.
  const PdfGenerationEnvironment env(finished_metadata(), finished_metrics());
  EXPECT_EQ(env.main(), "/main.typ");
  auto main = env.source("/main.typ");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(*main, fill_report_template(finished_metadata(), finished_metrics()));

  auto other = env.source("/other.typ");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_NE(other.error().message().find("other.typ"), std::string::npos);
  // The not-found message names the path without its leading slash.
  EXPECT_EQ(other.error().message().find("/other.typ"), std::string::npos);

  auto logo = env.file("/logo.png");
  ASSERT_TRUE(logo.has_value());
  const auto embedded = report_logo_png();
  EXPECT_EQ(*logo, std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));
  // The main source is not among the embedded files, so file refuses its path.
  EXPECT_FALSE(env.file("/main.typ").has_value());
  auto missing = env.file("/images/x.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_NE(missing.error().message().find("images/x.png"), std::string::npos);

  // The job carries the main source and exactly one file, keyed "logo.png" without the leading
  // slash.
  const auto job = env.job();
  EXPECT_EQ(job.main_source, *main);
  ASSERT_EQ(job.files.size(), 1u);
  EXPECT_EQ(job.files[0].path, "logo.png");
  EXPECT_EQ(job.files[0].bytes, *logo);
}

TEST(PdfGenerationEnvironment, TodayAtAnOffsetOfTheCreationInstant) {
  using namespace std::chrono;
  // 2025-06-01 23:30:00 UTC.
  const system_clock::time_point instant{seconds(1748820600)};
  // The given instant fixes the date for every offset; no clock is read.
  const PdfGenerationEnvironment env(finished_metadata(), finished_metrics(), instant);
  EXPECT_EQ(env.creation_instant(), instant);
  // +1 hour moves 23:30 past midnight to June 2; -24 hours gives May 31; +29:59.999 lands at
  // 23:59:59.999, still June 1.
  EXPECT_EQ(env.today(nanoseconds(0)), (ReportDate{2025, 6, 1}));
  EXPECT_EQ(env.today(hours(1)), (ReportDate{2025, 6, 2}));
  EXPECT_EQ(env.today(-hours(24)), (ReportDate{2025, 5, 31}));
  EXPECT_EQ(env.today(minutes(29) + seconds(59) + milliseconds(999)), (ReportDate{2025, 6, 1}));
  // ±25:59:59 is the widest offset accepted: +25:59:59 lands at 01:29:59 on June 3, the negative
  // one at 21:30:01 on May 31; 26 hours gives no date.
  EXPECT_EQ(env.today(hours(25) + minutes(59) + seconds(59)), (ReportDate{2025, 6, 3}));
  EXPECT_EQ(env.today(-(hours(25) + minutes(59) + seconds(59))), (ReportDate{2025, 5, 31}));
  EXPECT_EQ(env.today(hours(26)), std::nullopt);
  EXPECT_EQ(env.today(-hours(26)), std::nullopt);
  // Without an offset: the local date of now.
  auto local = env.today(std::nullopt);
  ASSERT_TRUE(local.has_value());
  EXPECT_GE(local->year, 2024);
}

// ---- the real engine ------------------------------------------------------

std::string pdf_text(const fs::path& pdf) { return run_shell("pdftotext -q -layout '" + pdf.string() + "' -").out; }

TEST(OutputHumanReport, FinishedScan) {
  TempDir dir;
  const fs::path report = dir.path() / "report.pdf";
  // The whole path: fill, compile, export and write through the engine.
  auto written = output_human_report(report, finished_metadata(), finished_metrics());
  ASSERT_TRUE(written.has_value()) << written.error().message();

  const std::string pdf = read_file(report);
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  const std::string text = pdf_text(report);
  EXPECT_NE(text.find("Quorvane Labs PII Audit Report"), std::string::npos) << text;
  EXPECT_NE(text.find("models/svm.json"), std::string::npos) << text;
  EXPECT_NE(text.find("2025-06-01 9:05:03.25 +00"), std::string::npos) << text;
  EXPECT_NE(text.find("./embeddings.jsonl"), std::string::npos) << text;
  EXPECT_NE(text.find("Rows scanned:"), std::string::npos) << text;
  EXPECT_NE(text.find("PII Category Distribution"), std::string::npos) << text;
  for (const char* row : {"Address", "Credit Card Number", "Date of Birth", "Email", "Name", "Numeric ID",
                          "Password", "Phone Number", "SSN", "Unspecified"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
  EXPECT_NE(text.find("33.3%"), std::string::npos) << text;
  EXPECT_NE(text.find("66.7%"), std::string::npos) << text;
  // A finished run without samples shows neither the notice nor the inversion section.
  EXPECT_EQ(text.find("Notice:"), std::string::npos) << text;
  EXPECT_EQ(text.find("Inversion Examples"), std::string::npos);

  const std::string info = run_shell("pdfinfo '" + report.string() + "' 2>/dev/null").out;
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
  // The PDF carries no creation date entry.
  EXPECT_EQ(info.find("CreationDate"), std::string::npos) << info;

  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; with no earlier
  // file, the new report gets 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(OutputHumanReport, CancelledScanWithInversionSamples) {
  TempDir dir;
  const fs::path report = dir.path() / "cancelled.pdf";
  // Escaped markup in the sample text must show as plain characters once typeset.
  auto written = output_human_report(report, cancelled_metadata(), cancelled_metrics_with_samples());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const std::string text = pdf_text(report);
  EXPECT_NE(text.find("Notice:"), std::string::npos) << text;
  EXPECT_NE(text.find("This scan was cancelled early. Results may be incomplete."), std::string::npos) << text;
  EXPECT_NE(text.find("data/vectors.parquet"), std::string::npos) << text;
  EXPECT_NE(text.find("Inversion Examples"), std::string::npos) << text;
  EXPECT_NE(text.find("a[b] #1 $5 @home \\ back"), std::string::npos) << text;
  EXPECT_NE(text.find("rec-1"), std::string::npos) << text;
  // rec-1's repeated Name is shown once, before Email.
  EXPECT_NE(text.find("Name, Email"), std::string::npos) << text;
  EXPECT_NE(text.find("18.8%"), std::string::npos) << text;
}

// Words of the PDF's text with their heights, as poppler reads them back.
struct Word {
  // height is yMax minus yMin of the word's box in the page's units, used below to spot text
  // enlarged by markup.
  std::string text;
  double height;
};

std::vector<Word> pdf_words(const fs::path& pdf) {
  // -bbox writes each word as a <word> element with its box; -q silences warnings.
  const std::string boxes = run_shell("pdftotext -q -bbox '" + pdf.string() + "' -").out;
  std::vector<Word> words;
  for (std::size_t at = boxes.find("<word "); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // A word whose four attributes do not parse in this order is skipped.
    if (std::sscanf(boxes.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0, &y0, &x1,
                    &y1) != 4) {
      continue;
    }
    const std::size_t open = boxes.find('>', at) + 1;
    std::string text = boxes.substr(open, boxes.find("</word>", open) - open);
    // Undo the XML escapes of pdftotext's box output.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"},
                                   {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      // The search resumes after the inserted text, so a replacement is never scanned again.
      for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
        text.replace(p, from.size(), to);
      }
    }
    words.push_back({std::move(text), y1 - y0});
  }
  return words;
}

// The PDF's words joined by single spaces: line breaks and wraps aside.
std::string joined_words(const std::vector<Word>& words) {
  // Words joined by single spaces let a path that wraps, or holds a line feed, still be found as
  // one string.
  std::string out;
  for (const Word& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

TEST(FillReportTemplate, OutsideTextsStayText) {
  struct Case {
    std::string path;
    std::string cell;
  };
  // A path without a backtick or control character sits in a raw span; otherwise it becomes #raw
  // with a string literal whose line feed, backslash, quote and control characters are escaped.
  const Case cases[] = {
      {"models/svm.json", "[`models/svm.json`]"},
      {"a [b] #c $d *e* _f_ <g> @h \\i \"j\".jsonl", "[`a [b] #c $d *e* _f_ <g> @h \\i \"j\".jsonl`]"},
      {"x`], text(size: 30pt, fill: red)[INJECTED], [`y.jsonl",
       "[#raw(\"x`], text(size: 30pt, fill: red)[INJECTED], [`y.jsonl\")]"},
      {"two\nlines\\ \"q\"", "[#raw(\"two\\nlines\\\\ \\\"q\\\"\")]"},
      {"t\x1b]0;x\x07", "[#raw(\"t\\u{1b}]0;x\\u{7}\")]"},
  };
  for (const Case& c : cases) {
    // The same path is given as model and data source, so both cells are checked in one pass.
    const std::string text =
        fill_report_template(ScanMetadata{"ts", c.path, ScanInputSource{c.path, std::nullopt}}, finished_metrics());
    EXPECT_NE(text.find("[*Model:*], " + c.cell + ",\n"), std::string::npos) << c.path;
    EXPECT_NE(text.find("[*Data source:*], " + c.cell + ",\n"), std::string::npos) << c.path;
  }
}

// Paths of every kind of markup, through the real engine: each shows as
// itself in the overview, at the size of the text around it.
TEST(OutputHumanReport, PathsShowAsThemselvesNeverAsMarkup) {
  // Each path holds markup that would enlarge text or add cells if it were read as markup.
  const std::string hostile[] = {
      "x`], text(size: 30pt, fill: red)[INJECTED], [`y.jsonl",
      "#set text(size: 40pt) $x$ *b* _i_ <l> @r \\ \"q\" 'a' [c].jsonl",
      "`]#text(size: 40pt)[BIG]`",
      "line\nbreak.jsonl",
  };
  for (const std::string& path : hostile) {
    TempDir dir;
    const fs::path report = dir.path() / "report.pdf";
    ScanMetadata metadata = finished_metadata();
    metadata.model = "models/" + path;
    metadata.input_source = ScanInputSource{"data/" + path, std::nullopt};
    auto written = output_human_report(report, metadata, finished_metrics());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const std::vector<Word> words = pdf_words(report);
    std::string shown = path;
    // A line feed in a path reads back as a word break, which joined_words shows as a space.
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    const std::string text = joined_words(words);
    // The surrounding spaces make the match cover the whole cell, not a fragment.
    EXPECT_NE(text.find(" models/" + shown + " "), std::string::npos) << text;
    EXPECT_NE(text.find(" data/" + shown + " "), std::string::npos) << text;
    // Only the title is larger than the box headings (16pt).
    for (const Word& w : words) {
      // The title's words are the only ones allowed above 17, so any 30pt or 40pt text from a path
      // fails.
      if (w.text == "Quorvane" || w.text == "Labs" || w.text == "PII" || w.text == "Audit" || w.text == "Report") continue;
      EXPECT_LT(w.height, 17.0) << w.text << " in " << path;
    }
  }
}

TEST(OutputHumanReport, FailureOfTheEngineLeavesTheFileAlone) {
  TempDir dir;
  const fs::path report = dir.path() / "existing.pdf";
  {
    // An earlier report whose content must survive the failed run.
    std::ofstream f(report);
    f << "old contents";
  }
  // Without Node.js on the search path the engine cannot run.
  qmg_test::ScopedEnv path("PATH", dir.path().string());
  auto written = output_human_report(report, finished_metadata(), finished_metrics());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(read_file(report), "old contents");
}

TEST(OutputHumanReport, MissingDirectoryGivesTheSystemErrorAndNoFile) {
  TempDir dir;
  const fs::path report = dir.path() / "no-such-dir" / "report.pdf";
  // The parent directory does not exist, so creating the new file fails.
  auto written = output_human_report(report, finished_metadata(), finished_metrics());
  ASSERT_FALSE(written.has_value());
  // The operating system's message comes through unchanged, with no wrapping cause.
  EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(written.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_EQ(written.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(report));
  // The failure creates neither the file nor its directory.
  EXPECT_FALSE(fs::exists(report.parent_path()));
}

TEST(OutputHumanReport, ReplacesAnExistingFile) {
  TempDir dir;
  const fs::path report = dir.path() / "report.pdf";
  {
    std::ofstream f(report);
    // If the old file were written over in place without truncation, this tail of 'z' would remain
    // past the PDF's end.
    f << std::string(500000, 'z');
  }
  auto written = output_human_report(report, finished_metadata(), finished_metrics());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const std::string pdf = read_file(report);
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_EQ(pdf.find("zzzz"), std::string::npos);
  // The file ends at the PDF's own end marker, so nothing of the old content follows it.
  EXPECT_TRUE(pdf.ends_with("%%EOF") || pdf.ends_with("%%EOF\n")) << pdf.substr(pdf.size() - 16);
}

}  // namespace
}  // namespace quorvane_marrowgate::output
