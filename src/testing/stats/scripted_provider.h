// A scripted time-series provider for tests of the statistics scrapers'
// windows: it records every window asked for and answers as the test says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "stats/stats.h"

namespace sentrel::testing {

inline stats::WallTime At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(stats::WallTime());
}

class ScriptedProvider : public stats::TimeSeriesProvider {
 public:
  struct Call {
    stats::WallTime start;
    Duration interval;
  };
  // Answers a read; may throw. Default: an empty window.
  std::function<stats::TimeSeries(stats::WallTime, Duration)> answer =
      [](stats::WallTime, Duration) { return stats::TimeSeries{}; };

  stats::TimeSeries FetchTimeSeries(const Context&, stats::WallTime start,
                                    Duration interval) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({start, interval});
      cv_.notify_all();
    }
    return answer(start, interval);
  }

  // Waits (up to 20 s) for `n` reads and returns them all.
  std::vector<Call> WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace sentrel::testing
