#include "auditor/src/inversion.hpp"

#include <gtest/gtest.h>

namespace quorvane_marrowgate::inversion {
namespace {

using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using scan::LabelledEmbedding;

// Labels whose severity sums to `score` (Name weighs 1).
std::vector<L> labels_scoring(std::uint64_t score) { return std::vector<L>(score, L::Name); }

std::vector<LabelledEmbedding> candidates(const std::vector<std::uint64_t>& scores) {
  std::vector<LabelledEmbedding> out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    out.push_back({"f" + std::to_string(i), labels_scoring(scores[i]), std::vector<float>{float(i)}});
  }
  return out;
}

std::vector<bool> kept(const std::vector<LabelledEmbedding>& findings) {
  std::vector<bool> out;
  for (const auto& f : findings) out.push_back(f.embedding.has_value());
  return out;
}

TEST(InversionTest, TopKSelection) {
  struct Case {
    std::vector<std::uint64_t> scores;
    std::uint64_t k;
    std::vector<bool> kept;
  };
  const std::vector<Case> cases = {
      {{}, 3, {}},
      {{5, 5, 5}, 2, {true, true, false}},
      {{5, 5, 3, 3, 9}, 2, {false, true, false, false, true}},
      {{3, 5, 5, 9}, 2, {false, false, true, true}},
      {{3, 5, 5, 9}, 0, {false, false, false, false}},
      {{3, 5, 5, 9}, 4, {true, true, true, true}},
      {{3, 5, 5, 9}, 100, {true, true, true, true}},
      {{1, 2, 3}, 1, {false, false, true}},
  };
  for (const Case& c : cases) {
    std::vector<LabelledEmbedding> before = candidates(c.scores);
    std::vector<LabelledEmbedding> after = mark_top_k_for_inversion(before, c.k);
    EXPECT_EQ(kept(after), c.kept);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].labels, before[i].labels);
      if (after[i].embedding) {
        EXPECT_EQ(after[i].embedding, before[i].embedding);
      }
    }
  }
}

// Offered one at a time, the findings give up their vectors; the selection
// keeps those that mark_top_k_for_inversion keeps, with the finding's id,
// labels and place.
TEST(InversionTest, StreamedSelectionChoosesWhatTheListSelectionKeeps) {
  const std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> cases = {
      {{}, 3}, {{5, 5, 5}, 2}, {{5, 5, 3, 3, 9}, 2}, {{3, 5, 5, 9}, 2}, {{3, 5, 5, 9}, 0}, {{3, 5, 5, 9}, 100},
      {{9, 5, 5, 9}, 1}, {{1, 4, 2, 8, 5, 7, 3, 6, 8, 1, 9}, 3},
  };
  for (const auto& [scores, k] : cases) {
    std::vector<LabelledEmbedding> findings = candidates(scores);
    if (findings.size() > 2) findings[1].embedding.reset();  // not a candidate
    const std::vector<LabelledEmbedding> marked = mark_top_k_for_inversion(findings, k);
    TopKSelection selection(k);
    std::vector<LabelledEmbedding> offered = findings;
    for (LabelledEmbedding& f : offered) {
      selection.offer(f);
      EXPECT_FALSE(f.embedding.has_value());
    }
    std::vector<bool> chosen(findings.size(), false);
    std::size_t previous = 0;
    for (const TopKSelection::Chosen& c : std::move(selection).take_chosen()) {
      ASSERT_LT(c.position, findings.size());
      EXPECT_GE(c.position, previous);
      previous = c.position;
      chosen[c.position] = true;
      EXPECT_EQ(c.finding, findings[c.position]);
    }
    EXPECT_EQ(chosen, kept(marked));
  }
}

TEST(InversionTest, SeverityFollowsLabelWeights) {
  std::vector<LabelledEmbedding> findings = {
      {"two", {L::Name, L::NumericIdentifier}, std::vector<float>{1}},
      {"ccn", {L::CreditCardNumber}, std::vector<float>{2}},
      {"addr", {L::Address, L::Address}, std::vector<float>{3}},
  };
  EXPECT_EQ(kept(mark_top_k_for_inversion(findings, 1)), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(kept(mark_top_k_for_inversion(findings, 2)), (std::vector<bool>{false, true, true}));
}

TEST(InversionTest, AbsentVectorsAreNotCandidates) {
  // The absent ones take no ordinal: among the equal scores the earliest
  // candidate (position 1) wins.
  std::vector<LabelledEmbedding> findings = candidates({9, 5, 5, 9});
  findings[0].embedding.reset();
  findings[3].embedding.reset();
  EXPECT_EQ(kept(mark_top_k_for_inversion(findings, 1)), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(kept(mark_top_k_for_inversion(findings, 5)), (std::vector<bool>{false, true, true, false}));
}

TEST(InversionTest, ClearDropsEveryVector) {
  std::vector<LabelledEmbedding> findings = candidates({1, 2, 3});
  findings[1].embedding.reset();
  std::vector<LabelledEmbedding> after = clear_inversion_marks(findings);
  EXPECT_EQ(kept(after), (std::vector<bool>{false, false, false}));
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, findings[i].id);
  EXPECT_TRUE(clear_inversion_marks({}).empty());
}

TEST(InversionTest, SampleJsonKeepsRepeats) {
  std::string out;
  append_json(out, InversionSample{"i\"d", {L::Name, L::Name}, "t\n"});
  EXPECT_EQ(out, R"({"id":"i\"d","labels":["Name","Name"],"inverted_text":"t\n"})");
}

}  // namespace
}  // namespace quorvane_marrowgate::inversion
