// The cancellation latch and the batched, cancellable stream of the scan.
//
// LatchedCancel is a one-way flag shared by every copy: a watcher thread
// waits for its trigger (the interrupt signal, in the program), sets the
// flag and logs a WARN line once. The flag is a relaxed atomic; nothing else
// is handed over through it, so reading it from the scan thread while the
// watcher writes it is safe.
//
// try_batched_stream turns a stream of records into a stream of results,
// one batch at a time, testing the latch once per record read. It runs on
// the thread that pulls from it; it is not itself synchronised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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

template <typename T, typename R, typename F>
class TryBatched final : public platform::Stream<R> {
 public:
  TryBatched(platform::BoxStream<T> input, std::size_t batch_size, LatchedCancel latch, F batch_fn)
      : input_(std::move(input)), latch_(std::move(latch)), batch_size_(batch_size), batch_fn_(std::move(batch_fn)) {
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

  // Batch assembly: full batches, then one final short batch.
  std::optional<std::vector<T>> next_batch() {
    for (;;) {
      if (input_ended_) {
        if (batch_.empty()) return std::nullopt;
        return std::exchange(batch_, {});
      }
      std::optional<T> record = take_next();
      if (!record.has_value()) {
        input_ended_ = true;
        continue;
      }
      batch_.push_back(std::move(*record));
      if (batch_.size() >= batch_size_) {
        std::vector<T> full = std::exchange(batch_, {});
        batch_.reserve(batch_size_);
        return full;
      }
    }
  }

  platform::BoxStream<T> input_;
  LatchedCancel latch_;
  bool done_ = false;
  std::size_t batch_size_;
  std::vector<T> batch_;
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
// platform::Result<std::vector<R>>. Every batch but the last holds
// batch_size (>= 1) records; none is empty. Each batch is logged at DEBUG
// ("Processing batch of {}"); a failed batch is logged at WARN with its
// outermost message and yields nothing. Once the latch is found set, the
// record in hand is dropped and no further record is read.
template <typename T, typename F>
platform::BoxStream<detail::BatchResult<T, F>> try_batched_stream(platform::BoxStream<T> input,
                                                                  std::size_t batch_size, LatchedCancel latch,
                                                                  F batch_fn) {
  using R = detail::BatchResult<T, F>;
  if (batch_size == 0) batch_size = 1;
  return std::make_unique<detail::TryBatched<T, R, F>>(std::move(input), batch_size, std::move(latch),
                                                        std::move(batch_fn));
}

}  // namespace quorvane_marrowgate::stream
