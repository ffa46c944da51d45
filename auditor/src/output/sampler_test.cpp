/*
 * Tests of the console sampler: each builds findings in memory, wraps them with
 * CliOutputExt::cli_output, drains the result and checks both that every finding comes out
 * unchanged and which Debug lines ScopedCapture caught. The helpers make name-only findings, a
 * spill file and a reference model of the chunk rules, expected_lines, that the randomised test
 * compares against. Cases cover the 30/31 and 1000 boundaries, stable sampling by score, the label
 * list, escaping of ids, ids past the in-memory budget, a spill file that refuses writes, and when
 * lines appear relative to each pull.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "auditor/src/output/output.hpp"
#include "platform/log/log.hpp"
#include "platform/io/io.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

namespace quorvane_marrowgate::output {
namespace {

using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using platform::log::Level;
using platform::log::ScopedCapture;
using quorvane_marrowgate_core::colorize_string;
using scan::LabelledEmbedding;

platform::BoxStream<LabelledEmbedding> from(std::vector<LabelledEmbedding> items) {
  // The items live in a shared vector so the lambda stays copyable; `i` is captured by value and
  // mutated, so each call moves out the next item once and the end yields nullopt.
  auto shared = std::make_shared<std::vector<LabelledEmbedding>>(std::move(items));
  std::size_t i = 0;
  return platform::make_fn_stream<LabelledEmbedding>([shared, i]() mutable -> std::optional<LabelledEmbedding> {
    if (i == shared->size()) return std::nullopt;
    return std::move((*shared)[i++]);
  });
}

// A spill file for the sampler, as the scan makes it.
platform::io::Fd spill() {
  // A failure to make the file is recorded as a test failure and the sampler gets an empty Fd
  // instead.
  auto file = platform::io::unnamed_temp_file();
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return file ? *std::move(file) : platform::io::Fd();
}

std::vector<LabelledEmbedding> names(std::size_t n) {
  std::vector<LabelledEmbedding> out;
  // Ids "id0" to "id{n-1}", each labelled Name alone, so all scores tie and a sampled chunk shows
  // its first four in arrival order.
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
  // 1030 findings give a sampled chunk of 1000 (header plus four) and a whole chunk of 30, so 35
  // lines; 2500 give chunks of 1000, 1000 and 500, each sampled, so 15.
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
    const std::vector<LabelledEmbedding> out = drain(CliOutputExt::cli_output(from(in), spill()));
    // Logging must not alter or drop what is handed on.
    EXPECT_EQ(out, in);
    const auto lines = capture.messages(Level::Debug);
    EXPECT_EQ(lines.size(), c.lines) << c.findings;
    std::vector<std::string> headers;
    for (const auto& l : lines) {
      // Headers are picked out by their suffix so the check sees their counts and order apart from
      // the finding lines.
      if (l.ends_with("sampling a few:")) headers.push_back(l);
    }
    EXPECT_EQ(headers, c.headers);
    // Every captured event, not only Debug ones, must carry the output module's log target.
    for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate::output");
  }
}

TEST(CliOutputTest, SamplesTheFourMostSevereStably) {
  // Per the annotations, id20 ranks first; id5 and id9 tie and keep arrival order; id30 and id31
  // tie and only id30, arriving first, takes the fourth place.
  std::vector<LabelledEmbedding> in = names(40);
  in[5].labels = {L::Password};            // 3
  in[9].labels = {L::Name, L::Address};    // 3, after the password
  in[20].labels = {L::Name, L::Name, L::Name, L::Name};  // 4: repeats count
  in[30].labels = {L::Email};              // 2
  in[31].labels = {L::Address};            // 2, later: not sampled
  ScopedCapture capture;
  EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), spill())), in);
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
  // Only adjacent equal labels collapse: a label seen again after another one is shown again, and
  // no labels give an empty string.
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
  // A quote in the id is printable and must appear unescaped.
  std::vector<LabelledEmbedding> in = {{"a\"b", {L::Name, L::Name, L::Email}, std::nullopt},
                                       {"c", {L::CreditCardNumber}, std::nullopt}};
  ScopedCapture capture;
  EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), spill())), in);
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
      EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), spill())), in) << c.what;
      EXPECT_EQ(capture.messages(Level::Debug), (std::vector<std::string>{line(c.shown, password)})) << c.what;
    }
    {
      ScopedCapture capture;
      std::vector<LabelledEmbedding> in = names(31);
      in[7] = {c.id, {L::Password}, std::nullopt};
      EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), spill())), in) << c.what;
      const auto lines = capture.messages(Level::Debug);
      ASSERT_EQ(lines.size(), 5u) << c.what;
      EXPECT_EQ(lines[1], line(c.shown, password)) << c.what;
    }
  }
}

// The lines of a scan, as the sampler's rules give them: per chunk of 1000
// every finding of a chunk of at most 30, else the header and the first
// four of a stable sort by score.
std::vector<std::string> expected_lines(const std::vector<LabelledEmbedding>& in) {
  // Expected lines per chunk of up to 1000: all in order when it holds at most 30, otherwise the
  // header, then a stable sort by severity_score, larger first, cut to four; 2031 findings give
  // chunks of 1000, 1000 and 31, so 15 lines.
  std::vector<std::string> out;
  for (std::size_t start = 0; start < in.size(); start += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, in.size() - start);
    std::vector<const LabelledEmbedding*> chunk;
    for (std::size_t i = start; i < start + n; ++i) chunk.push_back(&in[i]);
    if (n > 30) {
      out.push_back("Detected " + std::to_string(n) + " PII embeddings, sampling a few:");
      std::stable_sort(chunk.begin(), chunk.end(), [](const auto* a, const auto* b) {
        return scan::severity_score(*a) > scan::severity_score(*b);
      });
      chunk.resize(4);
    }
    for (const LabelledEmbedding* f : chunk) out.push_back(line(f->id, console_label_list(*f)));
  }
  return out;
}

// Findings with random labels (scores tie often) and ids of random length,
// some longer than the memory the sampler keeps for ids.
std::vector<LabelledEmbedding> random_findings(std::size_t n, unsigned seed, std::size_t long_every) {
  // Seeded from the case's count, so each case draws the same findings on every run.
  std::mt19937 rng(seed);
  std::vector<LabelledEmbedding> out;
  for (std::size_t i = 0; i < n; ++i) {
    LabelledEmbedding f{"id" + std::to_string(i), {}, std::nullopt};
    const std::size_t labels = 1 + rng() % 3;
    for (std::size_t k = 0; k < labels; ++k) f.labels.push_back(static_cast<L>(rng() % 10));
    // A long id is over 300000 characters, so about four of them kept in one chunk pass the 1 MiB
    // budget and the later ones go to the spill file.
    if (long_every != 0 && i % long_every == 0) f.id += std::string(300'000 + rng() % 1000, static_cast<char>('a' + i % 26));
    out.push_back(std::move(f));
  }
  return out;
}

TEST(CliOutputTest, LinesFollowTheChunkRulesForAnyScoresAndIdLengths) {
  struct Case {
    std::size_t findings;
    std::size_t long_every;  // every n-th id is 300 KB long (0: none)
  };
  // The counts straddle the whole-or-sample boundary (29 to 32) and chunk ends (999 to 1001, 2030,
  // 2031), with and without long ids.
  const std::vector<Case> cases = {{0, 0},  {1, 0},   {29, 0},  {30, 3},  {31, 3},   {32, 0},
                                   {999, 7}, {1000, 0}, {1001, 5}, {2030, 11}, {2031, 50}, {3000, 0}};
  for (const Case& c : cases) {
    const std::vector<LabelledEmbedding> in = random_findings(c.findings, static_cast<unsigned>(c.findings), c.long_every);
    ScopedCapture capture;
    EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), spill())), in) << c.findings;
    EXPECT_EQ(capture.messages(Level::Debug), expected_lines(in)) << c.findings;
  }
}

// Ids that cannot be written to the spill file (here one open for reading
// only) are kept in memory: the lines are the same.
TEST(CliOutputTest, LongIdsThatTheSpillFileRefuses) {
  // The spill file is opened read-only, so every write to it fails and IdStore keeps each id in
  // memory.
  const qmg_test::TempDir tmp("sampler-refusing");
  const std::string path = (tmp.path() / "spill").string();
  qmg_test::write_file(path, "");
  auto read_only = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  ASSERT_TRUE(read_only.has_value());
  // Every second id is long: 20 of the 40, far past the budget.
  const std::vector<LabelledEmbedding> in = random_findings(40, 1, 2);
  ScopedCapture capture;
  EXPECT_EQ(drain(CliOutputExt::cli_output(from(in), *std::move(read_only))), in);
  EXPECT_EQ(capture.messages(Level::Debug), expected_lines(in));
}

// Each finding is handed on as soon as it arrives; a chunk's lines come
// when its 1000th finding arrives (before it is handed on) or when the
// stream ends.
TEST(CliOutputTest, HandsOnEachFindingAtOnce) {
  // 1002 findings: one full chunk of 1000, then a chunk of two that only the end of the stream
  // closes.
  const std::vector<LabelledEmbedding> in = names(1002);
  std::size_t pulled = 0;
  // `pulled` counts the wrapped stream's reads, so the test sees that each next reads exactly one
  // finding.
  auto counting = platform::make_fn_stream<LabelledEmbedding>([&]() -> std::optional<LabelledEmbedding> {
    if (pulled == in.size()) return std::nullopt;
    return in[pulled++];
  });
  ScopedCapture capture;
  auto sampled = CliOutputExt::cli_output(std::move(counting), spill());
  for (std::size_t i = 0; i < 999; ++i) {
    ASSERT_TRUE(sampled->next().has_value());
    EXPECT_EQ(pulled, i + 1);
  }
  // No line may appear before the chunk's 1000th finding arrives.
  EXPECT_TRUE(capture.messages(Level::Debug).empty());
  ASSERT_TRUE(sampled->next().has_value());
  // The 1000th pull inspects the chunk before handing the finding on: header plus four samples.
  EXPECT_EQ(capture.messages(Level::Debug).size(), 5u);
  ASSERT_TRUE(sampled->next().has_value());
  ASSERT_TRUE(sampled->next().has_value());
  // The two later findings are held back until the stream ends.
  EXPECT_EQ(capture.messages(Level::Debug).size(), 5u);
  EXPECT_FALSE(sampled->next().has_value());
  // The end logs the small chunk whole: five lines plus two.
  EXPECT_EQ(capture.messages(Level::Debug).size(), 7u);
  // A call after the end returns nullopt again without reading the wrapped stream.
  EXPECT_FALSE(sampled->next().has_value());
  EXPECT_EQ(pulled, in.size());
}

}  // namespace
}  // namespace quorvane_marrowgate::output
