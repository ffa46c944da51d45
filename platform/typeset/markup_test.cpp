/*
 * Pins down the three ways of putting arbitrary text into markup. string_literal gives a quoted
 * string for code, raw_span shows the text verbatim, and markup_text escapes it into plain markup.
 * The last test compiles every form of a set of hostile texts with compile_pdf. It then reads the
 * PDF back with pdftotext to check that each text shows as itself and at a single size.
 */
#include "platform/typeset/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/typeset/typeset.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace platform::typeset {
namespace {

using namespace std::string_literals;

TEST(StringLiteral, EscapesWhatEndsOrBendsTheLiteral) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"models/svm.json", "\"models/svm.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"`]#$*_<@[", "\"`]#$*_<@[\""},
      {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
      {"\x1b[2J\0\x7f"s, "\"\\u{1b}[2J\\u{0}\\u{7f}\""},
      {"\xC2\x9B\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{9b}\\u{2028}\\u{2029}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(string_literal(c.in), c.out) << c.in;
}

TEST(RawSpan, BackticksOnlyWhenTheSpanShowsTheTextAsItIs) {
  struct Case {
    std::string in, out;
  };
  // Backticks are used only for text with no backtick, no control or line-breaking character and
  // no invalid byte; inside them, quotes and backslashes stay as they are. Any other text goes
  // into #raw(...) around its string_literal form.
  const Case cases[] = {
      {"./embeddings.jsonl", "`./embeddings.jsonl`"},
      {"", "``"},
      {"a]b[#$*_\\\"<@ c", "`a]b[#$*_\\\"<@ c`"},
      {"caf\xC3\xA9.json", "`caf\xC3\xA9.json`"},
      {"x`y", "#raw(\"x`y\")"},
      {"`", "#raw(\"`\")"},
      {"a\nb", "#raw(\"a\\nb\")"},
      {"a\x1b]0;t\x07", "#raw(\"a\\u{1b}]0;t\\u{7}\")"},
      {"p\xE2\x80\xA8q", "#raw(\"p\\u{2028}q\")"},
      {"bad\xFF", "#raw(\"bad\xEF\xBF\xBD\")"},
      {"x`\"\\", "#raw(\"x`\\\"\\\\\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_span(c.in), c.out) << c.in;
}

TEST(MarkupText, EverySyntaxCharacterIsEscaped) {
  struct Case {
    std::string in, out;
  };
  // A backslash goes before each syntax character, the backslash itself included, so "\[" comes
  // out as four characters. Braces, parentheses, > and the rest of the listed punctuation pass
  // unchanged.
  const Case cases[] = {
      {"", ""},
      {"Call me at 5 o clock", "Call me at 5 o clock"},
      {"a[b]", "a\\[b\\]"},
      {"#x $y @z", "\\#x \\$y \\@z"},
      {"\\[", "\\\\\\["},
      {"*b* _e_ `r` <l>", "\\*b\\* \\_e\\_ \\`r\\` \\<l>"},
      {"- + = / : . ~ ' \"", "\\- \\+ \\= \\/ \\: \\. \\~ \\' \\\""},
      {"https://x.y", "https\\:\\/\\/x\\.y"},
      {"1. one", "1\\. one"},
      {"a\nb\tc\x1b", "a\\u{a}b\\u{9}c\\u{1b}"},
      {"\xE2\x80\xA8\xC2\x85", "\\u{2028}\\u{85}"},
      {"caf\xC3\xA9 {x} (y) 50% & | ^ ! ? , ; >", "caf\xC3\xA9 {x} (y) 50% & | ^ ! ? , ; >"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(markup_text(c.in), c.out) << c.in;
}

// What the real engine makes of hostile texts in each form: the PDF's text
// shows every one of them as itself, and nothing of them is typeset as
// markup (no heading, list, emphasis, link or size change).
TEST(MarkupForms, TheEngineShowsHostileTextsAsThemselves) {
  const std::vector<std::string> hostile = {
      "x`], text(size: 30pt, fill: red)[INJECTED], [`y.jsonl",
      "#strong[b] $x^2$ *s* _e_ <lab> @ref \\ back",
      "= Heading",
      "- item",
      "+ item",
      "/ term: description",
      "1. first",
      "// not a comment",
      "/* nor this */",
      "https://example.com/a",
      "'single' \"double\" -- --- ... ~ -1",
      "#let x = 1",
      "]",
      "[",
      "\"",
      "\\",
  };
  // The wide page keeps each tagged line unbroken, which the whole-line search below requires.
  std::string source = "#set page(width: 30cm, height: auto, margin: 1cm)\n#set text(size: 10pt)\n";
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Each form is tagged S, R or M with the text's index and framed by "| ", so its start and end
    // show in the PDF text. The string literal needs "#" to be read as code, and the blank line
    // after each form makes it a paragraph of its own.
    source += "S" + std::to_string(i) + "| #" + string_literal(hostile[i]) + " |\n\n";
    source += "R" + std::to_string(i) + "| " + raw_span(hostile[i]) + " |\n\n";
    source += "M" + std::to_string(i) + "| " + markup_text(hostile[i]) + " |\n\n";
  }
  // Control characters and line breaks compile too, in every form.
  const std::string controls = "a\nb\x1b]0;t\x07\rc\0d\x7f\xC2\x9B\xE2\x80\xA8" "e"s;
  source += "C| #" + string_literal(controls) + " " + raw_span(controls) + " " + markup_text(controls) + " |\n";

  auto outcome = compile_pdf(Job{source, {}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The outer result fails only when the helper cannot run; the inner one carries the engine's
  // diagnostics, printed with the source so the refused form can be found.
  ASSERT_TRUE(outcome->has_value()) << outcome->error().rendered << "\n" << source;

  qmg_test::TempDir dir;
  const auto pdf = dir.path() / "forms.pdf";
  qmg_test::write_file(pdf, **outcome);
  const std::string text = qmg_test::run_shell("pdftotext -q -raw '" + pdf.string() + "' -").out;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    for (const char* form : {"S", "R", "M"}) {
      const std::string line = form + std::to_string(i) + "| " + hostile[i] + " |\n";
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    }
  }
  // One size for every word: nothing was made a heading or resized.
  const std::string boxes = qmg_test::run_shell("pdftotext -q -bbox '" + pdf.string() + "' -").out;
  std::size_t words = 0;
  for (std::size_t at = boxes.find("<word "); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(boxes.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0, &y0,
                          &x1, &y1),
              4);
    // A heading or the injected 30pt size would give a box taller than 14 points, while the body
    // text is 10pt.
    EXPECT_LT(y1 - y0, 14.0) << boxes.substr(at, 120);
    ++words;
  }
  // This proves that word boxes were read at all, so the size check cannot pass on an empty
  // listing.
  EXPECT_GT(words, hostile.size() * 3);
}

}  // namespace
}  // namespace platform::typeset
