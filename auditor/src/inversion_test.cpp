/*
 * Runs TopKSelection through mark_top_k_for_inversion with findings whose score is set by how many
 * Name labels they carry, and checks which positions keep their vectors. kept() is the shared
 * check: it drains the wrapped stream, confirms every finding passed through in order without its
 * vector, and maps the chosen findings back to their inputs. Other tests cover lazy pulling,
 * clear_inversion_marks, and the JSON form of a sample.
 */
#include "auditor/src/inversion.hpp"

#include <gtest/gtest.h>

#include "tests/support/report_samples.hpp"

namespace quorvane_marrowgate::inversion {
namespace {

using L = quorvane_marrowgate_core::CollapsedPiiLabel;
using scan::LabelledEmbedding;

// Labels whose severity sums to `score` (Name weighs 1).
std::vector<L> labels_scoring(std::uint64_t score) { return std::vector<L>(score, L::Name); }

// Finding i is named "f<i>" and gets the one-element vector {i}, so each chosen vector can be
// matched back to its own position.
std::vector<LabelledEmbedding> candidates(const std::vector<std::uint64_t>& scores) {
  std::vector<LabelledEmbedding> out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    out.push_back({"f" + std::to_string(i), labels_scoring(scores[i]), std::vector<float>{float(i)}});
  }
  return out;
}

using qmg_test::drain;
using qmg_test::stream_of;

// The findings as mark_top_k_for_inversion hands them on, checked against
// what went in: the same order, ids and labels, and no vector.
void expect_handed_on_without_vectors(const std::vector<LabelledEmbedding>& out,
                                      const std::vector<LabelledEmbedding>& in) {
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].id, in[i].id);
    EXPECT_EQ(out[i].labels, in[i].labels);
    EXPECT_FALSE(out[i].embedding.has_value()) << i;
  }
}

// Which findings keep their vector after the selection over `findings`:
// the chosen ones, each checked to be the finding at its place, vector
// included, and given in order.
std::vector<bool> kept(const std::vector<LabelledEmbedding>& findings, std::uint64_t k) {
  // The selection is drained fully before take_chosen, as the wrapper requires.
  TopKSelection selection(k);
  expect_handed_on_without_vectors(drain(mark_top_k_for_inversion(stream_of(findings), selection)), findings);
  std::vector<bool> out(findings.size(), false);
  std::size_t previous = 0;
  for (const TopKSelection::Chosen& c : std::move(selection).take_chosen()) {
    EXPECT_LT(c.position, findings.size());
    // Stops after a failed bound check, so an out-of-range position never indexes `out` or
    // `findings`.
    if (c.position >= findings.size()) break;
    // A position lower than the previous one would mean take_chosen broke offer order.
    EXPECT_GE(c.position, previous);
    previous = c.position;
    out[c.position] = true;
    // Compares the whole finding, vector included, which proves the kept vector is the one taken
    // at that position.
    EXPECT_EQ(c.finding, findings[c.position]);
  }
  return out;
}

TEST(InversionTest, TopKSelection) {
  struct Case {
    std::vector<std::uint64_t> scores;
    std::uint64_t k;
    std::vector<bool> kept;
  };
  // Trace {5, 5, 3, 3, 9} with k = 2: both 5s enter, and the 3s are not above the minimum 5, so
  // they are refused. The 9 evicts the front, which is the earlier 5 (lowest score, then lowest
  // ordinal), leaving positions 1 and 4. For {9, 5, 5, 9} with k = 1, the second 9 only ties, so
  // position 0 stays.
  const std::vector<Case> cases = {
      {{}, 3, {}},
      {{5, 5, 5}, 2, {true, true, false}},
      {{5, 5, 3, 3, 9}, 2, {false, true, false, false, true}},
      {{3, 5, 5, 9}, 2, {false, false, true, true}},
      {{3, 5, 5, 9}, 0, {false, false, false, false}},
      {{3, 5, 5, 9}, 4, {true, true, true, true}},
      {{3, 5, 5, 9}, 100, {true, true, true, true}},
      {{1, 2, 3}, 1, {false, false, true}},
      {{9, 5, 5, 9}, 1, {true, false, false, false}},
      {{1, 4, 2, 8, 5, 7, 3, 6, 8, 1, 9}, 3, {false, false, false, true, false, false, false, false, true, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(candidates(c.scores), c.k), c.kept);
}

TEST(InversionTest, SeverityFollowsLabelWeights) {
  std::vector<LabelledEmbedding> findings = {
      {"two", {L::Name, L::NumericIdentifier}, std::vector<float>{1}},
      {"ccn", {L::CreditCardNumber}, std::vector<float>{2}},
      {"addr", {L::Address, L::Address}, std::vector<float>{3}},
  };
  // With k = 1 "addr" wins and with k = 2 "ccn" joins it, so two Address labels outscore one
  // CreditCardNumber, which outscores Name plus NumericIdentifier.
  EXPECT_EQ(kept(findings, 1), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(kept(findings, 2), (std::vector<bool>{false, true, true}));
}

TEST(InversionTest, AbsentVectorsAreNotCandidates) {
  // The absent ones take no ordinal: among the equal scores the earliest
  // candidate (position 1) wins.
  std::vector<LabelledEmbedding> findings = candidates({9, 5, 5, 9});
  findings[0].embedding.reset();
  findings[3].embedding.reset();
  // The candidates are positions 1 and 2, both scoring 5, with ordinals 0 and 1. With k = 1 the
  // second only ties and is refused; with k = 5 both fit.
  EXPECT_EQ(kept(findings, 1), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(kept(findings, 5), (std::vector<bool>{false, true, true, false}));
}

// Each finding is handed on as it arrives, not held back for the selection.
TEST(InversionTest, SelectionHandsOnEachFindingAtOnce) {
  std::vector<LabelledEmbedding> findings = candidates({1, 2, 3});
  std::size_t pulled = 0;
  TopKSelection selection(1);
  auto marked = mark_top_k_for_inversion(
      platform::make_fn_stream<LabelledEmbedding>([&]() -> std::optional<LabelledEmbedding> {
        if (pulled == findings.size()) return std::nullopt;
        return findings[pulled++];
      }),
      selection);
  // After each next() exactly one more finding has been pulled from the source, so the wrapper
  // never reads ahead.
  for (std::size_t i = 0; i < findings.size(); ++i) {
    ASSERT_TRUE(marked->next().has_value());
    EXPECT_EQ(pulled, i + 1);
  }
  // The source's end passes straight through as the wrapper's end.
  EXPECT_FALSE(marked->next().has_value());
}

TEST(InversionTest, ClearDropsEveryVector) {
  std::vector<LabelledEmbedding> findings = candidates({1, 2, 3});
  findings[1].embedding.reset();
  // Finding 1 already lacks a vector and must come out the same, with nothing added.
  expect_handed_on_without_vectors(drain(clear_inversion_marks(stream_of(findings))), findings);
  EXPECT_TRUE(drain(clear_inversion_marks(stream_of({}))).empty());
}

TEST(InversionTest, SampleJsonKeepsRepeats) {
  std::string out;
  // The quote in the id and the newline in the text come out escaped, and both Name labels appear.
  append_json(out, InversionSample{"i\"d", {L::Name, L::Name}, "t\n"});
  EXPECT_EQ(out, R"({"id":"i\"d","labels":["Name","Name"],"inverted_text":"t\n"})");
}

}  // namespace
}  // namespace quorvane_marrowgate::inversion
