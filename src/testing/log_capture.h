// Captures the process logger's entries (JSON, debug level and above) while
// alive, and restores the previous logger afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace sentrel::testing {

class LogCapture {
 public:
  LogCapture() : saved_(log::Default()) {
    log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kDebug));
  }
  ~LogCapture() { log::SetDefault(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  auto Entries() const { return sink_->Entries(); }
  void Clear() { sink_->Clear(); }
  std::string Text() const {
    std::string all;
    for (const auto& line : sink_->Lines()) all += line;
    return all;
  }
  // The values of `key` in the entries whose message is `msg`.
  std::vector<std::string> Values(const std::string& msg, const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e.value(key, ""));
    }
    return out;
  }
  bool Has(const std::string& msg, const std::string& key, const std::string& value) const {
    for (const auto& v : Values(msg, key)) {
      if (v == value) return true;
    }
    return false;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& e : sink_->Entries()) n += e.value("msg", "") == msg;
    return n;
  }
  // Waits up to ten seconds for an entry like `Has` asks for.
  bool WaitForEntry(const std::string& msg, const std::string& key,
                    const std::string& value) const {
    for (int i = 0; i < 10000; ++i) {
      if (Has(msg, key, value)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits up to ten seconds for `n` entries with message `msg`.
  bool WaitFor(const std::string& msg, int n) const {
    for (int i = 0; i < 10000; ++i) {
      if (Count(msg) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger saved_;
};

}  // namespace sentrel::testing
