#include <gtest/gtest.h>

#include "auditor/src/output/output.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate::output {
namespace {

using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using platform::log::Level;
using platform::log::ScopedCapture;
using quorvane_marrowgate_core::colorize_string;
using scan::LabelledEmbedding;

platform::BoxStream<LabelledEmbedding> from(std::vector<LabelledEmbedding> items) {
  auto shared = std::make_shared<std::vector<LabelledEmbedding>>(std::move(items));
  std::size_t i = 0;
  return platform::make_fn_stream<LabelledEmbedding>([shared, i]() mutable -> std::optional<LabelledEmbedding> {
    if (i == shared->size()) return std::nullopt;
    return std::move((*shared)[i++]);
  });
}

std::vector<LabelledEmbedding> names(std::size_t n) {
  std::vector<LabelledEmbedding> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"id" + std::to_string(i), {L::Name}, std::nullopt});
  return out;
}

std::vector<LabelledEmbedding> drain(platform::BoxStream<LabelledEmbedding> s) {
  std::vector<LabelledEmbedding> out;
  while (auto x = s->next()) out.push_back(std::move(*x));
  return out;
}

std::string line(const std::string& id, const std::string& labels) {
  return "Detected " + id + " as containing " + labels + " PII.";
}

TEST(CliOutputTest, ChunkSizesDecideBetweenAllAndSample) {
  struct Case {
    std::size_t findings;
    std::size_t lines;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {0, 0, {}},
      {1, 1, {}},
      {30, 30, {}},
      {31, 5, {"Detected 31 PII embeddings, sampling a few:"}},
      {1000, 5, {"Detected 1000 PII embeddings, sampling a few:"}},
      {1030, 35, {"Detected 1000 PII embeddings, sampling a few:"}},
      {2500,
       15,
       {"Detected 1000 PII embeddings, sampling a few:", "Detected 1000 PII embeddings, sampling a few:",
        "Detected 500 PII embeddings, sampling a few:"}},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    const std::vector<LabelledEmbedding> in = names(c.findings);
    const std::vector<LabelledEmbedding> out = drain(CliOutputExt::cli_output(from(in)));
    EXPECT_EQ(out, in);
    const auto lines = capture.messages(Level::Debug);
    EXPECT_EQ(lines.size(), c.lines) << c.findings;
    std::vector<std::string> headers;
    for (const auto& l : lines) {
      if (l.ends_with("sampling a few:")) headers.push_back(l);
    }
    EXPECT_EQ(headers, c.headers);
    for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate::output");
  }
}

TEST(CliOutputTest, SamplesTheFourMostSevereStably) {
  std::vector<LabelledEmbedding> in = names(40);
  in[5].labels = {L::Password};            // 3
  in[9].labels = {L::Name, L::Address};    // 3, after the password
  in[20].labels = {L::Name, L::Name, L::Name, L::Name};  // 4: repeats count
  in[30].labels = {L::Email};              // 2
  in[31].labels = {L::Address};            // 2, later: not sampled
  ScopedCapture capture;
  EXPECT_EQ(drain(CliOutputExt::cli_output(from(in))), in);
  const std::string name = colorize_string(L::Name);
  EXPECT_EQ(capture.messages(Level::Debug),
            (std::vector<std::string>{
                "Detected 40 PII embeddings, sampling a few:",
                line("id20", name),
                line("id5", colorize_string(L::Password)),
                line("id9", name + ", " + colorize_string(L::Address)),
                line("id30", colorize_string(L::Email)),
            }));
}

TEST(CliOutputTest, LabelListDropsOnlyAdjacentRepeats) {
  struct Case {
    std::vector<L> labels;
    std::vector<L> shown;
  };
  const std::vector<Case> cases = {
      {{L::Name, L::Name, L::Email}, {L::Name, L::Email}},
      {{L::NumericIdentifier, L::Address, L::NumericIdentifier}, {L::NumericIdentifier, L::Address, L::NumericIdentifier}},
      {{L::Unspecified}, {L::Unspecified}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += colorize_string(c.shown[i]);
    }
    EXPECT_EQ(console_label_list({"x", c.labels, std::nullopt}), expected);
  }
}

TEST(CliOutputTest, SmallChunkLogsEveryFindingInOrder) {
  std::vector<LabelledEmbedding> in = {{"a\"b", {L::Name, L::Name, L::Email}, std::nullopt},
                                       {"c", {L::CreditCardNumber}, std::nullopt}};
  ScopedCapture capture;
  EXPECT_EQ(drain(CliOutputExt::cli_output(from(in))), in);
  EXPECT_EQ(capture.messages(Level::Debug),
            (std::vector<std::string>{line("a\"b", colorize_string(L::Name) + ", " + colorize_string(L::Email)),
                                      line("c", colorize_string(L::CreditCardNumber))}));
}

// An id is the input's text: its control characters reach the console
// escaped, whether the chunk is logged whole or sampled; printable ids,
// UTF-8 and quotes included, are shown exactly as they are.
TEST(CliOutputTest, ControlCharactersOfIdsAreEscaped) {
  struct Case {
    const char* what;
    std::string id;
    std::string shown;
  };
  const Case cases[] = {
      {"window title", "\x1b]0;pwned\x07", "\\u{1b}]0;pwned\\u{7}"},
      {"clear screen", "a\x1b[2J\x1b[H", "a\\u{1b}[2J\\u{1b}[H"},
      {"carriage return", "ok\r\x1b[KDetected nothing", "ok\\r\\u{1b}[KDetected nothing"},
      {"line feed", "one\ntwo", "one\\ntwo"},
      {"C1 introducer, DEL, NUL", std::string("\xC2\x9B" "2J\x7f\0z", 7), "\\u{9b}2J\\u{7f}\\0z"},
      {"colour of its own", "\x1b[38;5;196mName\x1b[39m", "\\u{1b}[38;5;196mName\\u{1b}[39m"},
      {"printable", "rec \"7\" \\ caf\xC3\xA9 \xE6\x97\xA5", "rec \"7\" \\ caf\xC3\xA9 \xE6\x97\xA5"},
  };
  const std::string password = colorize_string(L::Password);
  for (const Case& c : cases) {
    {
      ScopedCapture capture;
      const std::vector<LabelledEmbedding> in = {{c.id, {L::Password}, std::nullopt}};
      EXPECT_EQ(drain(CliOutputExt::cli_output(from(in))), in) << c.what;
      EXPECT_EQ(capture.messages(Level::Debug), (std::vector<std::string>{line(c.shown, password)})) << c.what;
    }
    {
      ScopedCapture capture;
      std::vector<LabelledEmbedding> in = names(31);
      in[7] = {c.id, {L::Password}, std::nullopt};
      EXPECT_EQ(drain(CliOutputExt::cli_output(from(in))), in) << c.what;
      const auto lines = capture.messages(Level::Debug);
      ASSERT_EQ(lines.size(), 5u) << c.what;
      EXPECT_EQ(lines[1], line(c.shown, password)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvane_marrowgate::output
