#include "usage/submitter/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "usage/submitter/agent_usage.h"

namespace sentrel::usage::submitter {
namespace {

using namespace std::chrono_literals;

class OneRecord : public Collector {
 public:
  std::unique_ptr<Usager> Collect(const Context&) override {
    auto u = std::make_unique<AgentUsage>();
    u->instances.emplace_back();
    return u;
  }
};

enum Outcome { kOk, kRetryable, kFinal };

// Fails as the script says for each call (by its index) and counts calls.
class ScriptedSubmitter : public Submitter {
 public:
  explicit ScriptedSubmitter(std::function<Outcome(int)> script) : script_(std::move(script)) {}
  void Submit(const Context&, const Usager&) override {
    Outcome o;
    {
      std::lock_guard lock(mu_);
      o = script_(calls_++);
      cv_.notify_all();
    }
    if (o == kRetryable) throw Error("endpoint down", true);
    if (o == kFinal) throw Error("Internal Server Error", false);
  }
  void WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return calls_ >= n; })) << "calls: " << calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<Outcome(int)> script_;
  int calls_ = 0;
};

// Runs a manager on a fake clock and steps it tick by tick.
class ManagerTest : public ::testing::Test {
 protected:
  void Start(std::function<Outcome(int)> script, Duration interval = 12h) {
    submitter_ = std::make_unique<ScriptedSubmitter>(std::move(script));
    manager_ = std::make_unique<Manager>(
        collector_, *submitter_,
        std::vector<ManagerOption>{WithSubmissionInterval(interval), WithClock(clock_)});
    runner_ = std::thread([this] {
      try {
        manager_->Run(ctx_);
      } catch (const std::exception& e) {
        run_error_ = std::current_exception();
      }
    });
    submitter_->WaitForCalls(1);  // the start-up submission
    calls_ = 1;
  }
  void TearDown() override {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }
  // Lets the next tick come; returns how long after the previous submission
  // it came.
  Duration Step() {
    clock_.WaitForSleepers(1);
    TimePoint now = clock_.Now();
    TimePoint wake = *clock_.NextWakeUp();
    clock_.Advance(wake - now);
    submitter_->WaitForCalls(++calls_);
    return wake - now;
  }

  testing::FakeClock clock_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  OneRecord collector_;
  std::unique_ptr<ScriptedSubmitter> submitter_;
  std::unique_ptr<Manager> manager_;
  std::thread runner_;
  std::exception_ptr run_error_;
  int calls_ = 0;
};

TEST_F(ManagerTest, RetryableFailuresBackOffWithinFifteenMinutesThenTheIntervalResumes) {
  std::atomic<bool> down = false;
  Start([&](int) { return down ? kRetryable : kOk; });
  down = true;
  EXPECT_EQ(Step(), 12h);  // the endpoint is down at a regular tick: a streak starts

  Duration streak{}, current = 1min;
  std::vector<Duration> delays;
  for (int i = 0; i < 20; ++i) {
    Duration d = Step();
    if (d == 12h) break;  // the streak is over: back to the interval
    delays.push_back(d);
    EXPECT_GE(d, current / 2) << i;
    EXPECT_LE(d, current * 3 / 2) << i;
    current = std::min<Duration>(std::chrono::duration_cast<Duration>(current * 1.5), 1h);
    streak += d;
    EXPECT_LE(streak, 15min) << i;
  }
  EXPECT_GE(delays.size(), 3u);  // 30 + 45 + 67.5 s fit even at the top of the jitter
  EXPECT_LT(delays.size(), 20u);

  // That regular tick failed too and starts a new streak, from one minute.
  Duration fresh = Step();
  EXPECT_GE(fresh, 30s);
  EXPECT_LE(fresh, 90s);
  down = false;
  Duration second = Step();  // the retry succeeds
  EXPECT_GE(second, 45s);
  EXPECT_LE(second, 135s);
  EXPECT_EQ(Step(), 12h);  // success: the interval again
  down = true;
  EXPECT_EQ(Step(), 12h);
  fresh = Step();  // the back-off was reset by the success
  EXPECT_GE(fresh, 30s);
  EXPECT_LE(fresh, 90s);
}

TEST_F(ManagerTest, StartUpFailureKeepsScheduleAndFinalFailuresKeepThePeriod) {
  testing::LogCapture logs;
  // Start-up retryable failure; tick 1 final (500); tick 2 retryable; tick 3
  // final right after it; then fine.
  Start([](int call) {
    switch (call) {
      case 0:
        return kRetryable;
      case 1:
        return kFinal;
      case 2:
        return kRetryable;
      case 3:
        return kFinal;
      default:
        return kOk;
    }
  });
  EXPECT_EQ(Step(), 12h);   // the start-up failure changed nothing
  EXPECT_EQ(Step(), 12h);   // a 500 waits the full interval
  Duration delay = Step();  // after the retryable failure
  EXPECT_GE(delay, 30s);
  EXPECT_LE(delay, 90s);
  EXPECT_EQ(Step(), delay);  // a final failure right after keeps the last delay
  EXPECT_EQ(Step(), 12h);    // success resets
  EXPECT_EQ(logs.Count("failed to submit usage telemetry"), 4);
}

TEST_F(ManagerTest, ZeroIntervalMeansTwelveHoursAndCancellationEndsRun) {
  testing::LogCapture logs;
  Start([](int) { return kOk; }, Duration::zero());
  EXPECT_EQ(manager_->interval(), 12h);
  EXPECT_TRUE(logs.Has("starting usage telemetry collector", "submission_interval", "12h0m0s"));
  EXPECT_EQ(Step(), 12h);
  clock_.WaitForSleepers(1);
  ctx_.Cancel();
  runner_.join();
  ASSERT_TRUE(run_error_);
  EXPECT_TRUE(IsError<CanceledError>(run_error_));
  for (const auto& e : logs.Entries()) EXPECT_NE(e.value("level", ""), "error") << e.dump();
  EXPECT_EQ(logs.Count("successfully submitted usage telemetry"), 2);
}

}  // namespace
}  // namespace sentrel::usage::submitter
