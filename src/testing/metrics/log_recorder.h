// Records the exporter's package log while alive (tests only), and removes
// the package logger afterwards.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/sqlexporter/logger.h"

namespace sentrel::metrics::sqlexporter {

class LogRecorder {
 public:
  struct Record {
    LogLevel level;
    std::string message;
  };

  LogRecorder() {
    SetLogger([this](LogLevel level, std::string_view message) {
      std::lock_guard lock(mu_);
      records_.push_back({level, std::string(message)});
      cv_.notify_all();
    });
  }
  ~LogRecorder() { SetLogger(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records at `level` whose message contains `part`.
  int Count(LogLevel level, const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
      return r.level == level && r.message.find(part) != std::string::npos;
    }));
  }
  bool Has(LogLevel level, const std::string& part) const { return Count(level, part) > 0; }
  // Waits (up to 30 s) for `n` such records; false when they did not come.
  bool WaitFor(LogLevel level, const std::string& part, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
               return r.level == level && r.message.find(part) != std::string::npos;
             }) >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace sentrel::metrics::sqlexporter
