/*
 * Keeps the installed dispatcher in one atomic pointer; enabled and emit each load it and forward
 * the call, doing nothing when it is null. ScopedCapture installs itself on construction and puts
 * back the one it replaced on destruction, so captures nest last-in first-out.
 */
#include "platform/log/log.hpp"

#include <atomic>

namespace platform::log {

namespace {
// Release on exchange pairs with acquire on load, so a thread that sees the pointer also sees the
// dispatcher's constructed state.
std::atomic<Dispatcher*> g_dispatcher{nullptr};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for values outside the listed enumerators.
  return "ERROR";
}

Dispatcher* set_dispatcher(Dispatcher* d) { return g_dispatcher.exchange(d, std::memory_order_acq_rel); }

Dispatcher* dispatcher() { return g_dispatcher.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (d != nullptr) d->dispatch(level, target, message);
}

ScopedCapture::ScopedCapture() : previous_(set_dispatcher(this)) {}

ScopedCapture::~ScopedCapture() { set_dispatcher(previous_); }

void ScopedCapture::dispatch(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  // Copies target and message because the views last only for the call.
  events_.push_back({level, std::string(target), std::string(message)});
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> ScopedCapture::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.level == level) out.push_back(e.message);
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace platform::log
