// Pull-based streams.
//
// A Stream<T> hands out items one at a time through next(); it knows a size
// estimate and can skip ahead. Pipelines are chains of streams, each stage
// owning the one before it (BoxStream). A stream is used by one thread at a
// time; nothing here is synchronised.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

// Lower bound of the items still to come, and an upper bound when known.
struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
  bool operator==(const SizeHint&) const = default;
};

template <typename T>
class Stream {
 public:
  using Item = T;
  virtual ~Stream() = default;

  // The next item, or nullopt once the stream has ended. After the first
  // nullopt a stream keeps returning nullopt.
  virtual std::optional<T> next() = 0;

  virtual SizeHint size_hint() const { return {}; }

  // Discards up to n items, applying the same rules (and logs) as next().
  // Returns how many were discarded; fewer than n means the stream ended.
  virtual std::size_t skip(std::size_t n) {
    std::size_t done = 0;
    while (done < n && next().has_value()) ++done;
    return done;
  }
};

template <typename T>
using BoxStream = std::unique_ptr<Stream<T>>;

// A stream over a function that yields optional items (handy in tests and
// for small adapter stages).
template <typename T, typename F>
class FnStream final : public Stream<T> {
 public:
  explicit FnStream(F f) : f_(std::move(f)) {}
  std::optional<T> next() override { return f_(); }

 private:
  F f_;
};

template <typename T, typename F>
BoxStream<T> make_fn_stream(F f) {
  return std::make_unique<FnStream<T, F>>(std::move(f));
}

}  // namespace platform
