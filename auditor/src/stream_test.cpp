/*
 * Tests for try_batched_stream and LatchedCancel. counting_input counts every record pulled from
 * upstream, identity_batches passes each batch through unchanged, and the captured DEBUG lines
 * show how the records were split into batches. In the cancellation tests a ManualTrigger is fired
 * from inside a read callback or a batch callback. The test then waits until the watcher thread
 * has set the latch, so the stream's next latch test is certain to see it. The reads counted past
 * the last classified record show exactly where the latch cut the input.
 */
#include "auditor/src/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <numeric>
#include <thread>

namespace quorvane_marrowgate::stream {
namespace {

using platform::log::Level;
using platform::log::ScopedCapture;

// Nothing ever fires this trigger, so the watcher waits forever and the latch stays false; its
// thread is detached once the last copy is gone.
LatchedCancel never_cancelled() { return LatchedCancel(ManualTrigger()); }

// Polls every millisecond for up to five seconds. The closing assert fails the test rather than
// letting it hang, though it only returns from wait_for itself.
void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done());
}

const char* kCancelWarn = "Execution cancelled, gracefully exiting by finishing current batch.";

// Records 0..n-1; `on_read(i)` runs before record i is handed out.
platform::BoxStream<int> counting_input(int n, int& read, std::function<void(int)> on_read = {}) {
  // `read` is held by reference, so the test also sees a record that the stream read and then
  // dropped at cancellation.
  return platform::make_fn_stream<int>([n, &read, on_read]() -> std::optional<int> {
    // At the end of the input `read` is not advanced, so `read == n` afterwards proves nothing was
    // pulled past the end.
    if (read == n) return std::nullopt;
    // The hook runs before the increment, so on_read(i) fires while record i is being read, before
    // the latch is tested for it.
    if (on_read) on_read(read);
    return read++;
  });
}

auto identity_batches() {
  return [](std::vector<int> batch) -> platform::Result<std::vector<int>> { return batch; };
}

std::vector<int> drain(platform::BoxStream<int>& s) {
  std::vector<int> out;
  while (auto x = s->next()) out.push_back(*x);
  return out;
}

std::vector<std::string> batch_lines(const ScopedCapture& capture) { return capture.messages(Level::Debug); }

// Count alone cuts batches here. Zero records give no batch and no DEBUG line. 5001 records give a
// full batch of 5000 and then a short batch of 1.
TEST(TryBatchedStreamTest, BatchSizesAtTheEdges) {
  struct Case {
    int records;
    std::size_t batch_size;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {0, 5000, {}},
      {1, 5000, {"Processing batch of 1"}},
      {5000, 5000, {"Processing batch of 5000"}},
      {5001, 5000, {"Processing batch of 5000", "Processing batch of 1"}},
      {10000, 5000, {"Processing batch of 5000", "Processing batch of 5000"}},
      {7, 3, {"Processing batch of 3", "Processing batch of 3", "Processing batch of 1"}},
      {3, 1, {"Processing batch of 1", "Processing batch of 1", "Processing batch of 1"}},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    int read = 0;
    // never_cancelled keeps the latch out of play, so only batch_size decides where batches end.
    auto s = try_batched_stream(counting_input(c.records, read), c.batch_size, never_cancelled(), identity_batches());
    const std::vector<int> out = drain(s);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i) ASSERT_EQ(out[i], i);
    EXPECT_EQ(batch_lines(capture), c.lines) << c.records;
    for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate::stream");
    EXPECT_EQ(read, c.records);
  }
}

// Record i weighs sizes[i] bytes.
TEST(TryBatchedStreamTest, ByteBudgetEndsABatchBeforeTheRecordThatWouldPassIt) {
  // kHuge is more than half of SIZE_MAX, so two such records cannot fit under a SIZE_MAX budget.
  // The check `batch_bytes_ > budget - bytes` compares 2^63 with 2^63-1 instead of adding the two
  // sizes, so nothing wraps.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max() / 2 + 1;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t batch_size;
    std::size_t budget;
    std::vector<std::string> lines;
  };
  // Traced with budget 10. Sizes 4,4 give 8, and the next 4 fails because 8 > 10-4. Sizes 5,5
  // exactly fill 10. In "count and budget together" the count of 3 cuts first, then 9+1 fits, then
  // the last 1 is cut.
  const std::vector<Case> cases = {
      {"cut before the record past it", {4, 4, 4, 4, 4}, 5000, 10,
       {"Processing batch of 2", "Processing batch of 2", "Processing batch of 1"}},
      {"exactly the budget fits", {5, 5, 5}, 5000, 10, {"Processing batch of 2", "Processing batch of 1"}},
      {"oversize record alone", {3, 20, 3}, 5000, 10,
       {"Processing batch of 1", "Processing batch of 1", "Processing batch of 1"}},
      {"oversize first, then small ones", {20, 3, 3}, 5000, 10, {"Processing batch of 1", "Processing batch of 2"}},
      {"oversize records in a row", {20, 20}, 5000, 10, {"Processing batch of 1", "Processing batch of 1"}},
      {"count cuts first", {1, 1, 1, 1, 1, 1, 1}, 3, 100,
       {"Processing batch of 3", "Processing batch of 3", "Processing batch of 1"}},
      {"count and budget together", {1, 1, 1, 9, 1, 1}, 3, 10,
       {"Processing batch of 3", "Processing batch of 2", "Processing batch of 1"}},
      {"sums that overflow do not fit", {kHuge, kHuge}, 5000, std::numeric_limits<std::size_t>::max(),
       {"Processing batch of 1", "Processing batch of 1"}},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    int read = 0;
    std::size_t weighed = 0;
    // The counter checks that item_bytes runs exactly once per record, including records that
    // start a new batch.
    auto weigh = [&c, &weighed](const int& i) {
      ++weighed;
      return c.sizes[static_cast<std::size_t>(i)];
    };
    const int n = static_cast<int>(c.sizes.size());
    auto s = try_batched_stream(counting_input(n, read), c.batch_size, c.budget, weigh, never_cancelled(),
                                identity_batches());
    std::vector<int> expected(c.sizes.size());
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(drain(s), expected) << c.name;
    EXPECT_EQ(batch_lines(capture), c.lines) << c.name;
    EXPECT_EQ(read, n) << c.name;
    EXPECT_EQ(weighed, c.sizes.size()) << c.name;
  }
}

// The record that ends a batch by its size was read and passed the latch:
// it is classified in the next batch, and the record read after it meets
// the latch.
TEST(TryBatchedStreamTest, RecordThatEndsABatchBySizeStaysGatheredWhenCancelled) {
  // Each record weighs 4 against a budget of 10. Records 0 and 1 form a batch of 8, and record 2
  // is held back to start the next batch. The batch callback then fires the latch. Record 3 is
  // read, meets the latch and is dropped. Record 2 still goes out alone as a batch of 1, so `read`
  // is 4.
  ScopedCapture capture;
  ManualTrigger trigger;
  LatchedCancel latch(trigger);
  int read = 0;
  std::vector<std::size_t> sizes;
  auto fn = [&](std::vector<int> batch) -> platform::Result<std::vector<int>> {
    sizes.push_back(batch.size());
    trigger.fire();
    wait_for([&] { return latch.is_cancelled(); });
    return batch;
  };
  auto s = try_batched_stream(counting_input(10, read), 5000, 10, [](const int&) { return std::size_t{4}; }, latch, fn);
  EXPECT_EQ(drain(s), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(read, 4);
  EXPECT_EQ(batch_lines(capture), (std::vector<std::string>{"Processing batch of 2", "Processing batch of 1"}));
}

// Seven records in batches of 3 give [0,1,2], [3,4,5] and [6]. The second batch fails, so its
// records vanish and the stream moves on to [6]. The WARN line shows only the outer context "A",
// not the inner "B".
TEST(TryBatchedStreamTest, FailedBatchIsLoggedWithItsOwnMessageAndSkipped) {
  ScopedCapture capture;
  int read = 0;
  int calls = 0;
  auto fn = [&calls](std::vector<int> batch) -> platform::Result<std::vector<int>> {
    if (++calls == 2) return platform::fail(platform::Error::context("A", platform::Error("B")));
    return batch;
  };
  auto s = try_batched_stream(counting_input(7, read), 3, never_cancelled(), fn);
  EXPECT_EQ(drain(s), (std::vector<int>{0, 1, 2, 6}));
  EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{"Failed to process batch: A"}));
  EXPECT_EQ(read, 7);
  EXPECT_EQ(calls, 3);
}

// Record 5006 fires the trigger while it is being read. After the read `read` is 5007, but the
// latch drops record 5006. The second batch therefore holds records 5000 to 5005, which is 6
// records.
TEST(TryBatchedStreamTest, CancelAfterSixthRecordOfSecondBatch) {
  ScopedCapture capture;
  ManualTrigger trigger;
  LatchedCancel latch(trigger);
  int read = 0;
  // Fired while record 5006 (the 7th after the first full batch) is read,
  // before the latch is tested for it.
  auto input = counting_input(20000, read, [&](int i) {
    if (i == 5006) {
      trigger.fire();
      wait_for([&] { return latch.is_cancelled(); });
    }
  });
  std::size_t classified = 0;
  auto fn = [&classified](std::vector<int> batch) -> platform::Result<std::vector<int>> {
    classified += batch.size();
    return batch;
  };
  auto s = try_batched_stream(std::move(input), 5000, latch, fn);
  const std::vector<int> out = drain(s);
  EXPECT_EQ(classified, 5006u);
  EXPECT_EQ(out.size(), 5006u);
  EXPECT_EQ(read, 5007);
  EXPECT_EQ(batch_lines(capture), (std::vector<std::string>{"Processing batch of 5000", "Processing batch of 6"}));
  // Once done_ and input_ended_ are set, a further next() reads nothing more from upstream, so
  // `read` stays at 5007.
  EXPECT_FALSE(s->next().has_value());
  EXPECT_EQ(read, 5007);
  // The watcher logs its WARN only after setting the flag, so the test waits for the line instead
  // of expecting it at once.
  wait_for([&] { return !capture.messages(Level::Warn).empty(); });
  EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{kCancelWarn}));
}

// The trigger returns at once, so the latch is already set before the stream exists. Since the
// latch is tested only after a read, one record is still pulled and then dropped. The batch stays
// empty, so no DEBUG line appears.
TEST(TryBatchedStreamTest, LatchSetBeforeFirstRecordReadsOneAndClassifiesNothing) {
  ScopedCapture capture;
  LatchedCancel latch([] {});
  wait_for([&] { return latch.is_cancelled(); });
  wait_for([&] { return !capture.messages(Level::Warn).empty(); });
  int read = 0;
  auto s = try_batched_stream(counting_input(10, read), 5000, latch, identity_batches());
  EXPECT_TRUE(drain(s).empty());
  EXPECT_EQ(read, 1);
  EXPECT_TRUE(batch_lines(capture).empty());
}

// The watcher calls its trigger only once, so the second fire() changes nothing. The 20 ms pause
// gives any duplicate WARN line time to show up before the count is checked.
TEST(LatchedCancelTest, CopiesShareOneFlagAndTheWarnIsLoggedOnce) {
  ScopedCapture capture;
  ManualTrigger trigger;
  LatchedCancel latch(trigger);
  LatchedCancel copy = latch;
  EXPECT_FALSE(latch.is_cancelled());
  EXPECT_FALSE(copy.is_cancelled());
  trigger.fire();
  wait_for([&] { return copy.is_cancelled(); });
  EXPECT_TRUE(latch.is_cancelled());
  trigger.fire();
  wait_for([&] { return !capture.messages(Level::Warn).empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{kCancelWarn}));
  for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate::stream");
}

// A trigger that throws still sets the latch. Its int result type shows that the return value is
// ignored as well.
TEST(LatchedCancelTest, FailingTriggerCountsAsTheEvent) {
  ScopedCapture capture;
  LatchedCancel latch([]() -> int { throw std::runtime_error("no handler"); });
  wait_for([&] { return latch.is_cancelled(); });
  wait_for([&] { return !capture.messages(Level::Warn).empty(); });
}

// The watcher holds its own share of the flag, and the thread is detached only when the last copy
// goes. So a copy keeps working after the original has left its scope.
TEST(LatchedCancelTest, OutlivesItsCreatorScope) {
  ScopedCapture capture;
  ManualTrigger trigger;
  std::optional<LatchedCancel> copy;
  {
    LatchedCancel latch(trigger);
    copy = latch;
  }
  trigger.fire();
  wait_for([&] { return copy->is_cancelled(); });
  wait_for([&] { return !capture.messages(Level::Warn).empty(); });
}

}  // namespace
}  // namespace quorvane_marrowgate::stream
