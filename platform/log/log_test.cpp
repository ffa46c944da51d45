/*
 * Checks that messages are formatted only when the dispatcher enables their level, and that
 * ScopedCapture records events and restores the dispatcher it replaced.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

class CountingDispatcher : public Dispatcher {
 public:
  // Enables Warn and Error only, so the debug call in the test is dropped before formatting.
  bool enabled(Level level, std::string_view) const override { return level >= Level::Warn; }
  void dispatch(Level, std::string_view, std::string_view message) override { last = std::string(message); }
  std::string last;
};

struct Noisy {
  int* formatted;
};

}  // namespace
}  // namespace platform::log

template <>
struct fmt::formatter<platform::log::Noisy> : fmt::formatter<std::string_view> {
  // Counts each formatting, which lets the test prove that debug never formatted and warn
  // formatted once.
  auto format(const platform::log::Noisy& n, format_context& ctx) const {
    ++*n.formatted;
    return fmt::formatter<std::string_view>::format("noisy", ctx);
  }
};

namespace platform::log {
namespace {

TEST(LogFacadeTest, FormatsOnlyWhenEnabled) {
  CountingDispatcher d;
  // Saved and restored at the end so later tests see the dispatcher they started with.
  Dispatcher* previous = set_dispatcher(&d);
  int formatted = 0;
  debug("t", "{}", Noisy{&formatted});
  EXPECT_EQ(formatted, 0);
  warn("t", "{} {}", Noisy{&formatted}, 7);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(d.last, "noisy 7");
  set_dispatcher(previous);
}

TEST(LogFacadeTest, CaptureRecordsAndRestores) {
  Dispatcher* before = dispatcher();
  {
    ScopedCapture capture;
    info("a::b", "x={}", 1);
    warn("a", "w");
    EXPECT_EQ(capture.events().size(), 2u);
    EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{"w"});
    EXPECT_EQ(capture.events()[0], (CapturedEvent{Level::Info, "a::b", "x=1"}));
  }
  EXPECT_EQ(dispatcher(), before);
}

}  // namespace
}  // namespace platform::log
