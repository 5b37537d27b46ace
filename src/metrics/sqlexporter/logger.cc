#include "metrics/sqlexporter/logger.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sentrel::metrics::sqlexporter {

namespace {

// The sink is swapped as a whole; emitters take a reference under the lock
// and call it without the lock, so a slow sink never blocks a replacement.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const LogSink>& SinkSlot() {
  static std::shared_ptr<const LogSink> slot;
  return slot;
}
std::atomic<bool> installed{false};

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "error";
}

void SetLogger(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  if (sink) {
    SinkSlot() = std::make_shared<const LogSink>(std::move(sink));
    installed.store(true, std::memory_order_release);
  } else {
    SinkSlot().reset();
    installed.store(false, std::memory_order_release);
  }
}

bool HasLogger() { return installed.load(std::memory_order_acquire); }

namespace internal {

void Emit(LogLevel level, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = SinkSlot();
  }
  if (sink) (*sink)(level, message);
}

}  // namespace internal

}  // namespace sentrel::metrics::sqlexporter
