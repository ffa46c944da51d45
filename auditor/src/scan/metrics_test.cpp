/*
 * Tests the metrics value, its JSON form and the counting stream step. The cases cover zeroed
 * defaults, one count per distinct kind per finding, and key order with the sample list added only
 * when it is not empty. They also cover per-item counting before each item is yielded, and the
 * program stopping when a cell is unwrapped while still shared or after it is poisoned.
 */
#include "auditor/src/scan/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "auditor/src/util.hpp"
#include "tests/support/report_samples.hpp"

namespace quorvane_marrowgate::scan::metrics {
namespace {

using L = CollapsedPiiLabel;

// Builds a finding with no vector, so only its id and labels matter to the recorder.
LabelledEmbedding finding(std::string id, std::vector<L> labels) {
  return LabelledEmbedding{std::move(id), std::move(labels), std::nullopt};
}

TEST(ScanMetricsTest, NewMetricsAreZero) {
  const ScanMetrics m;
  std::string out;
  append_json(out, m);
  // With no inversion samples the key is left out entirely, so "cancelled" closes the object.
  EXPECT_EQ(out,
            R"({"total_embeddings":0,"total_pii_embeddings":0,"address":0,"credit_card_number":0,"date_of_birth":0,)"
            R"("email":0,"name":0,"numeric_identifier":0,"password":0,"phone_number":0,"social_security_number":0,)"
            R"("unspecified":0,"cancelled":false})");
}

TEST(ScanMetricsTest, FindingCountsEachKindOnce) {
  struct Case {
    std::vector<L> labels;
    std::vector<L> counted;
  };
  // Each case pairs a finding's labels with the kinds expected to be counted: Name, Email, Name
  // adds one to name, not two.
  const std::vector<Case> cases = {
      {{L::Name, L::Email, L::Name}, {L::Name, L::Email}},
      {{L::NumericIdentifier, L::Address, L::NumericIdentifier}, {L::NumericIdentifier, L::Address}},
      {{L::Unspecified}, {L::Unspecified}},
      {{L::Password, L::Password, L::Password}, {L::Password}},
      {{L::CreditCardNumber, L::SocialSecurityNumber, L::DateOfBirth, L::PhoneNumber},
       {L::CreditCardNumber, L::SocialSecurityNumber, L::DateOfBirth, L::PhoneNumber}},
  };
  for (const Case& c : cases) {
    ScanMetrics m;
    ScanMetrics::record_labelled_embedding(m, finding("x", c.labels));
    ScanMetrics expected;
    expected.total_pii_embeddings = 1;
    // Every other counter stays zero, so comparing whole values also proves no unlisted kind was
    // touched.
    for (L l : c.counted) expected.count_for(l) = 1;
    EXPECT_EQ(m, expected);
  }
}

TEST(ScanMetricsTest, JsonKeysInOrderWithSamplesLast) {
  // The expected text shows the helper's arguments landing as total_embeddings 12000,
  // total_pii_embeddings 9 and the listed per-kind counts.
  ScanMetrics m = qmg_test::sample_metrics(
      12000, 9, {{L::Address, 1}, {L::Email, 4}, {L::Name, 6}, {L::PhoneNumber, 2}, {L::Unspecified, 1}});
  std::string out;
  append_json(out, m);
  EXPECT_EQ(out,
            R"({"total_embeddings":12000,"total_pii_embeddings":9,"address":1,"credit_card_number":0,)"
            R"("date_of_birth":0,"email":4,"name":6,"numeric_identifier":0,"password":0,"phone_number":2,)"
            R"("social_security_number":0,"unspecified":1,"cancelled":false})");

  m.cancelled = true;
  // Sample labels are written with repeats kept, unlike a finding's labels, and the inverted text
  // is JSON-escaped.
  m.inversion_samples.push_back({"s1", {L::Name, L::Name}, "hello \"world\""});
  m.inversion_samples.push_back({"s2", {L::Email}, ""});
  out.clear();
  append_json(out, m);
  // Only the tail is checked, because the counters before it are unchanged from the first
  // assertion.
  EXPECT_TRUE(out.ends_with(
      R"("unspecified":1,"cancelled":true,"inversion_samples":[{"id":"s1","labels":["Name","Name"],)"
      R"("inverted_text":"hello \"world\""},{"id":"s2","labels":["Email"],"inverted_text":""}]})"))
      << out;
}

TEST(ScanMetricsTest, CollectMetricsCountsEveryItemInOrder) {
  SharedMetrics shared = make_shared_metrics();
  std::vector<LabelledEmbedding> items = {finding("a", {L::Name}), finding("b", {L::Email, L::Name}),
                                          finding("c", {L::Email})};
  std::size_t i = 0;
  auto source = platform::make_fn_stream<LabelledEmbedding>([&]() -> std::optional<LabelledEmbedding> {
    if (i == items.size()) return std::nullopt;
    return items[i++];
  });
  auto counted =
      StreamStatsExt::collect_metrics(std::move(source), shared, &ScanMetrics::record_labelled_embedding);
  std::vector<std::string> seen;
  while (auto item = counted->next()) {
    seen.push_back(item->id);
    // The count already equals the number of items seen when each item arrives, since the recorder
    // runs inside next() before the item is returned.
    EXPECT_EQ(shared->with_lock([](ScanMetrics& m) { return m.total_pii_embeddings; }), seen.size());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // Dropping the stream releases its reference to the cell; without this, the unwrap below would
  // find the cell still shared and stop the program.
  counted.reset();
  const ScanMetrics m = util::unwrap_final_metrics(std::move(shared));
  EXPECT_EQ(m.total_pii_embeddings, 3u);
  EXPECT_EQ(m.name, 2u);
  EXPECT_EQ(m.email, 2u);
}

TEST(ScanMetricsDeathTest, UnwrapWhileSharedStops) {
  SharedMetrics shared = make_shared_metrics();
  SharedMetrics other = shared;
  // The copy held in other keeps a second reference alive, so unwrapping stops the program with
  // the expected message.
  EXPECT_EXIT(util::unwrap_final_metrics(shared), testing::ExitedWithCode(101), "Arc unwrap failed");
}

TEST(ScanMetricsDeathTest, PoisonedLockStops) {
  SharedMetrics shared = make_shared_metrics();
  // The throwing holder marks the cell poisoned, and the exception still reaches the caller.
  EXPECT_THROW(shared->with_lock([](ScanMetrics&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  // Once the cell is poisoned, any later lock attempt and the final unwrap each stop the program
  // with their own message.
  EXPECT_EXIT(shared->with_lock([](ScanMetrics& m) { ++m.total_embeddings; }), testing::ExitedWithCode(101),
              "Mutex was poisoned by an unknown second actor\\.");
  EXPECT_EXIT(util::unwrap_final_metrics(std::move(shared)), testing::ExitedWithCode(101),
              "Mutex was poisoned even though no concurrent access should exist");
}

}  // namespace
}  // namespace quorvane_marrowgate::scan::metrics
