// The cancellation latch and the batched, cancellable stream of the scan.
//
// LatchedCancel is a one-way flag shared by every copy: a watcher thread
// waits for its trigger (the interrupt signal, in the program), sets the
// flag and logs a WARN line once. The flag is a relaxed atomic; nothing else
// is handed over through it, so reading it from the scan thread while the
// watcher writes it is safe.
//
// try_batched_stream turns a stream of records into a stream of results,
// one batch at a time, testing the latch once per record read; a batch may
// also be capped by the bytes its records hold. It runs on the thread that
// pulls from it; it is not itself synchronised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/log/log.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate::stream {

inline constexpr const char* kLogTarget = "quorvane_marrowgate::stream";

class LatchedCancel {
 public:
  // Starts the watcher on its own thread: it calls trigger() (which blocks
  // until the event; its result and any exception it throws count the same),
  // sets the flag and logs "Execution cancelled, gracefully exiting by
  // finishing current batch." at WARN. A trigger that returns at once sets
  // the latch at once. The thread is detached when the last copy goes; it
  // keeps waiting until the process ends.
  template <typename Trigger>
  explicit LatchedCancel(Trigger trigger) : flag_(std::make_shared<std::atomic<bool>>(false)) {
    auto flag = flag_;
    task_ = std::shared_ptr<std::thread>(
        new std::thread([flag, t = std::move(trigger)]() mutable {
          try {
            static_cast<void>(t());
          } catch (...) {
          }
          flag->store(true, std::memory_order_relaxed);
          platform::log::warn(kLogTarget, "Execution cancelled, gracefully exiting by finishing current batch.");
        }),
        [](std::thread* thread) {
          if (thread->joinable()) thread->detach();
          delete thread;
        });
  }

  // True once the watcher has set the flag. Never blocks.
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<std::thread> task_;
};

// A trigger fired by hand: copies share one state; calling it blocks until
// some copy's fire() has run.
class ManualTrigger {
 public:
  ManualTrigger() : state_(std::make_shared<State>()) {}
  void fire() const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->fired = true;
    }
    state_->cv.notify_all();
  }
  void operator()() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->fired; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

namespace detail {

// Every item counts 0 bytes: batches are cut by count alone.
struct NoBudget {
  template <typename T>
  std::size_t operator()(const T&) const noexcept {
    return 0;
  }
};

template <typename T, typename R, typename F, typename Size>
class TryBatched final : public platform::Stream<R> {
 public:
  TryBatched(platform::BoxStream<T> input, std::size_t batch_size, std::size_t byte_budget, Size item_bytes,
             LatchedCancel latch, F batch_fn)
      : input_(std::move(input)),
        latch_(std::move(latch)),
        batch_size_(batch_size),
        byte_budget_(byte_budget),
        item_bytes_(std::move(item_bytes)),
        batch_fn_(std::move(batch_fn)) {
    batch_.reserve(batch_size_);
  }

  std::optional<R> next() override {
    for (;;) {
      if (pos_ < results_.size()) return std::move(results_[pos_++]);
      results_.clear();
      pos_ = 0;
      std::optional<std::vector<T>> batch = next_batch();
      if (!batch.has_value()) return std::nullopt;
      platform::log::debug(kLogTarget, "Processing batch of {}", batch->size());
      platform::Result<std::vector<R>> out = batch_fn_(std::move(*batch));
      if (out.has_value()) {
        results_ = std::move(*out);
      } else {
        platform::log::warn(kLogTarget, "Failed to process batch: {}", out.error().message());
      }
    }
  }

 private:
  // Take-while on the latch: the next record, read and counted upstream;
  // nothing once the latch was seen set.
  std::optional<T> take_next() {
    if (done_) return std::nullopt;
    std::optional<T> record = input_->next();
    if (!record.has_value()) return std::nullopt;
    if (latch_.is_cancelled()) {
      done_ = true;
      return std::nullopt;
    }
    return record;
  }

  // The gathered batch, and a new one started, pre-sized.
  std::vector<T> hand_on() {
    std::vector<T> full = std::exchange(batch_, {});
    batch_.reserve(batch_size_);
    batch_bytes_ = 0;
    return full;
  }

  // Batch assembly: full batches, then one final short batch. A record that
  // would take a non-empty batch past the byte budget ends that batch and
  // opens the next one; a record over the budget on its own is a batch of
  // its own.
  std::optional<std::vector<T>> next_batch() {
    for (;;) {
      if (input_ended_) {
        if (batch_.empty()) return std::nullopt;
        return hand_on();
      }
      std::optional<T> record = take_next();
      if (!record.has_value()) {
        input_ended_ = true;
        continue;
      }
      const std::size_t bytes = item_bytes_(std::as_const(*record));
      if (!batch_.empty() && (bytes > byte_budget_ || batch_bytes_ > byte_budget_ - bytes)) {
        std::vector<T> full = hand_on();
        batch_.push_back(std::move(*record));
        batch_bytes_ = bytes;
        return full;
      }
      batch_.push_back(std::move(*record));
      batch_bytes_ += bytes;
      if (batch_.size() >= batch_size_) return hand_on();
    }
  }

  platform::BoxStream<T> input_;
  LatchedCancel latch_;
  bool done_ = false;
  std::size_t batch_size_;
  std::size_t byte_budget_;
  Size item_bytes_;
  std::vector<T> batch_;
  std::size_t batch_bytes_ = 0;
  bool input_ended_ = false;
  F batch_fn_;
  std::vector<R> results_;
  std::size_t pos_ = 0;
};

template <typename T, typename F>
using BatchResult = typename std::invoke_result_t<F&, std::vector<T>>::value_type::value_type;

}  // namespace detail

// The results of batch_fn over consecutive batches of `input`, in order.
// batch_fn takes a std::vector<T> by value and returns
// platform::Result<std::vector<R>>. A batch ends when it holds batch_size
// (>= 1) records, or before the record that would take the sum of
// item_bytes(record) over its records past byte_budget; it always takes at
// least one record, so a record larger than the budget is a batch of its
// own. None is empty. item_bytes takes a const T& and returns a
// std::size_t; it is called once per record, after the latch test. Each
// batch is logged at DEBUG ("Processing batch of {}"); a failed batch is
// logged at WARN with its outermost message and yields nothing. Once the
// latch is found set, the record in hand is dropped and no further record
// is read.
template <typename T, typename F, typename Size>
platform::BoxStream<detail::BatchResult<T, F>> try_batched_stream(platform::BoxStream<T> input,
                                                                  std::size_t batch_size, std::size_t byte_budget,
                                                                  Size item_bytes, LatchedCancel latch, F batch_fn) {
  using R = detail::BatchResult<T, F>;
  if (batch_size == 0) batch_size = 1;
  return std::make_unique<detail::TryBatched<T, R, F, Size>>(std::move(input), batch_size, byte_budget,
                                                              std::move(item_bytes), std::move(latch),
                                                              std::move(batch_fn));
}

// The same without a byte budget: every batch but the last holds
// batch_size records.
template <typename T, typename F>
platform::BoxStream<detail::BatchResult<T, F>> try_batched_stream(platform::BoxStream<T> input,
                                                                  std::size_t batch_size, LatchedCancel latch,
                                                                  F batch_fn) {
  return try_batched_stream(std::move(input), batch_size, std::numeric_limits<std::size_t>::max(), detail::NoBudget{},
                            std::move(latch), std::move(batch_fn));
}

}  // namespace quorvane_marrowgate::stream
