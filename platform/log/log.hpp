// Log event facade.
//
// Code in every layer emits events through these functions: a level, a
// target (the namespace of the emitting code as text, for example
// "quorvane_marrowgate_core::dataset") and a message. One process-wide
// dispatcher, installed by the program at start-up, decides which events any
// sink takes and writes them. The formatting helpers test `enabled` first,
// so a message is formatted only when some sink will take it.
//
// Thread-safety: emitting is safe from any thread. The dispatcher is swapped
// atomically; a dispatcher must itself be safe to call concurrently and must
// outlive every event emitted through it (installed dispatchers are never
// destroyed by the facade).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

// Ordered from most to least verbose.
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Whether any sink would take an event of this level and target.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Writes one event to every sink that takes it.
  virtual void dispatch(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `dispatcher` process-wide and returns the one it replaces
// (nullptr when none). Passing nullptr uninstalls. The facade does not take
// ownership.
Dispatcher* set_dispatcher(Dispatcher* dispatcher);
Dispatcher* dispatcher();

// Whether an event of this level and target would reach any sink.
bool enabled(Level level, std::string_view target);

// Emits an already formatted message (no-op without a dispatcher).
void emit(Level level, std::string_view target, std::string_view message);

// Formats and emits, only when enabled.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}

// For tests: records every event while alive (all levels, all targets) and
// restores the previous dispatcher when destroyed.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const CapturedEvent&) const = default;
};

class ScopedCapture final : public Dispatcher {
 public:
  ScopedCapture();
  ~ScopedCapture() override;
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  bool enabled(Level, std::string_view) const override { return true; }
  void dispatch(Level level, std::string_view target, std::string_view message) override;

  std::vector<CapturedEvent> events() const;
  // Messages of the events at `level`, in order.
  std::vector<std::string> messages(Level level) const;
  void clear();

 private:
  Dispatcher* previous_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace platform::log
