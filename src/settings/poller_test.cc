// The poll loop's export decisions, on a manual clock with a scripted
// fetcher, and many pollers on the threads of one provider.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "settings/export.h"
#include "settings/provider.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/threads.h"

namespace sentrel::settings {
namespace {

using namespace std::chrono_literals;

// Returns the payload the test set, or throws when told to.
class ScriptedFetcher : public Fetcher {
 public:
  struct Script {
    std::mutex mu;
    Payload payload;
    bool fail = false;
  };
  explicit ScriptedFetcher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Payload Settings(const Context&) override {
    std::lock_guard lock(script_->mu);
    if (script_->fail) throw Error("server gone");
    return script_->payload;
  }

 private:
  std::shared_ptr<Script> script_;
};

Payload OneSetting(const std::string& value) {
  Payload p;
  auto* g = p.add_gucs();
  g->set_name("work_mem");
  g->set_current_value(value);
  return p;
}

// Blocks until `n` entries of `threads` wait for a time to come and its
// scheduler sleeps on `clock`; a test failure after 20 s.
void WaitIdle(PollThreads& threads, testing::FakeClock& clock, size_t n) {
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (threads.scheduler().Waiting() != n) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << threads.scheduler().Waiting() << " entries wait, not " << n;
      return;
    }
    std::this_thread::yield();
  }
  clock.WaitForSleepers(1);
}

class PollerTest : public ::testing::Test {
 protected:
  void Start(PollIntervals intervals, Payload first) {
    script_->payload = std::move(first);
    poller_ = std::make_unique<SettingsPoller>(
        SettingsPoller::Kind::kWorker, Identity{"p1", "c1", "", "n1", "SELF_HOSTED_ON_PREM"},
        intervals, std::make_unique<ScriptedFetcher>(script_), threads_);
    poller_->Start(ctx_, out_);
  }
  // Moves to the next tick once the poller sleeps.
  void Tick() {
    WaitIdle(threads_, clock_, 1);
    clock_.Advance(1min);
  }
  ProjectScopedSettings Receive() {
    auto item = out_->Receive(WithTimeout(ctx_, 20s));
    EXPECT_TRUE(item.has_value());
    return item ? std::any_cast<ProjectScopedSettings>(*item) : ProjectScopedSettings{};
  }
  // Waits for the n-th entry with `msg` since the start.
  void Expect(const std::string& msg, int n) { ASSERT_TRUE(logs_.WaitFor(msg, n)) << msg; }

  testing::LogCapture logs_;
  testing::FakeClock clock_;
  PollThreads threads_{{}, clock_};
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::shared_ptr<workpool::ItemChannel> out_ = std::make_shared<workpool::ItemChannel>(0);
  std::shared_ptr<ScriptedFetcher::Script> script_ = std::make_shared<ScriptedFetcher::Script>();
  std::unique_ptr<SettingsPoller> poller_;

  void TearDown() override {
    ctx_.Cancel();
    poller_.reset();
  }
};

constexpr const char* kChanged = "detected changed settings; exporting";
constexpr const char* kSkipped = "no changes in settings; skipping export";
constexpr const char* kForced = "forcing export at interval with unchanged hash";

TEST_F(PollerTest, ExportsChangesAndForcesOnlyAfterMoreThanTheForceInterval) {
  Start({1min, 3min}, OneSetting("4MB"));
  Tick();
  ProjectScopedSettings item = Receive();
  EXPECT_EQ(item.project_id, "p1");
  EXPECT_EQ(item.settings.gucs(0).current_value(), "4MB");
  EXPECT_EQ(poller_->CachedHash(), ComputeSettingsHash(&item.settings));
  for (int i = 1; i <= 3; ++i) {  // 1, 2 and 3 minutes after the export
    Tick();
    Expect(kSkipped, i);
  }
  Tick();  // 4 minutes: more than 3
  Receive();
  Expect(kForced, 1);
  {
    std::lock_guard lock(script_->mu);
    script_->payload = OneSetting("8MB");
  }
  Tick();
  EXPECT_EQ(Receive().settings.gucs(0).current_value(), "8MB");
  EXPECT_EQ(logs_.Count(kChanged), 2);
}

TEST_F(PollerTest, ZeroForceIntervalNeverForcesAndAnEmptyPayloadIsNotSent) {
  Start({1min, Duration::zero()}, Payload());
  for (int i = 1; i <= 3; ++i) {
    Tick();
    Expect(kSkipped, i);
  }
  EXPECT_FALSE(out_->TryReceive());
  EXPECT_EQ(logs_.Values(kSkipped, "settings_hash"), (std::vector<std::string>{"", "", ""}));
}

TEST_F(PollerTest, AnEmptyPayloadIsSentAtTheFirstPollWhenForcing) {
  Start({1min, 1h}, Payload());
  Tick();
  EXPECT_EQ(Receive().settings.gucs_size(), 0);
  Expect(kForced, 1);
}

TEST_F(PollerTest, AnExportErrorClearsTheHashAndAFetchErrorWaitsForTheNextTick) {
  Start({1min, 1h}, OneSetting("4MB"));
  Tick();
  ProjectScopedSettings item = Receive();
  item.callbacks.Failure(ctx_, &item.settings, std::make_exception_ptr(Error("refused")));
  EXPECT_EQ(poller_->CachedHash(), "");
  Expect("processing error handler for settings provider, resetting cache", 1);
  {
    std::lock_guard lock(script_->mu);
    script_->fail = true;
  }
  Tick();
  Expect("failed fetching settings", 1);
  {
    std::lock_guard lock(script_->mu);
    script_->fail = false;
  }
  Tick();  // unchanged, but sent again
  Receive();
  EXPECT_EQ(logs_.Count(kChanged), 2);
}

TEST(SettingsPoller, RefusesANonPositiveInterval) {
  PollThreads threads;
  for (Duration interval : {Duration::zero(), Duration(-1s)}) {
    try {
      SettingsPoller(SettingsPoller::Kind::kSidecar, Identity{"p", "c", "", "pod-0", "X"},
                     {interval, 1h}, nullptr, threads);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("settings poll interval of node pod-0 must be positive", 0),
          0u)
          << e.what();
    }
  }
}

// Counts its polls; the payload names the node, or is empty.
class CountingFetcher : public Fetcher {
 public:
  CountingFetcher(std::string node, bool empty, std::atomic<int>& polls)
      : node_(std::move(node)), empty_(empty), polls_(polls) {}
  Payload Settings(const Context&) override {
    ++polls_;
    return empty_ ? Payload() : OneSetting(node_);
  }

 private:
  const std::string node_;
  const bool empty_;
  std::atomic<int>& polls_;
};

class ManyPollersTest : public ::testing::Test {
 protected:
  static constexpr int kPollers = 200;
  static constexpr size_t kThreads = 4;

  // Pollers n0..n199 on intervals of 1, 2 and 3 minutes in turn; payloads
  // that never change and are never forced when `empty`.
  void Start(bool empty) {
    for (int i = 0; i < kPollers; ++i) {
      std::string node = "n" + std::to_string(i);
      pollers_.push_back(std::make_unique<SettingsPoller>(
          SettingsPoller::Kind::kWorker, Identity{"p1", "c1", "", node, "SELF_HOSTED_ON_PREM"},
          PollIntervals{Interval(i), Duration::zero()},
          std::make_unique<CountingFetcher>(node, empty, polls_[i]), threads_));
      pollers_.back()->Start(ctx_, out_);
    }
  }
  static Duration Interval(int i) { return std::chrono::minutes(i % 3 + 1); }

  void TearDown() override {
    ctx_.Cancel();
    pollers_.clear();
  }

  testing::LogCapture logs_;
  testing::FakeClock clock_;
  const size_t threads_before_ = testing::ThreadsOfThisProcess();
  PollThreads threads_{{.threads = kThreads, .max_threads = kThreads, .handovers = 2}, clock_};
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::shared_ptr<workpool::ItemChannel> out_ = std::make_shared<workpool::ItemChannel>(0);
  std::atomic<int> polls_[kPollers] = {};
  std::vector<std::unique_ptr<SettingsPoller>> pollers_;
};

TEST_F(ManyPollersTest, EveryPollerPollsOnItsIntervalOnAFixedNumberOfThreads) {
  Start(/*empty=*/true);
  for (int minute = 1; minute <= 6; ++minute) {
    WaitIdle(threads_, clock_, kPollers);
    clock_.Advance(1min);
    WaitIdle(threads_, clock_, kPollers);
    for (int i = 0; i < kPollers; ++i) {
      ASSERT_EQ(polls_[i].load(), minute / (i % 3 + 1)) << "poller " << i << ", minute " << minute;
    }
    // The scheduler, the pool's supervisor and its workers.
    EXPECT_LE(testing::ThreadsOfThisProcess(), threads_before_ + 2 + kThreads);
    EXPECT_LE(threads_.PoolWorkers(), kThreads);
  }
  EXPECT_FALSE(out_->TryReceive());
}

TEST_F(ManyPollersTest, PollsWaitingToHandOverGiveTheirThreadsBack) {
  Start(/*empty=*/false);
  WaitIdle(threads_, clock_, kPollers);
  clock_.Advance(1min);
  // Nobody takes the items yet: two polls wait in their hand-over, and the
  // others still poll on the two threads left.
  auto give_up = std::chrono::steady_clock::now() + 20s;
  auto polled = [&] {
    int n = 0;
    for (int i = 0; i < kPollers; i += 3) n += polls_[i].load();
    return n;
  };
  const int due = (kPollers + 2) / 3;  // the pollers of one minute
  while (polled() < due && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(polled(), due);
  std::set<std::string> nodes;
  for (int i = 0; i < due; ++i) {
    auto item = out_->Receive(WithTimeout(ctx_, 20s));
    ASSERT_TRUE(item.has_value());
    nodes.insert(std::any_cast<ProjectScopedSettings>(*item).settings.gucs(0).current_value());
  }
  EXPECT_EQ(nodes.size(), static_cast<size_t>(due));
  WaitIdle(threads_, clock_, kPollers);
  EXPECT_FALSE(out_->TryReceive());
  EXPECT_LE(threads_.PoolWorkers(), kThreads);
}

TEST_F(ManyPollersTest, DestroyingPollersThatWaitToHandOverPassesTheirTurnOn) {
  Start(/*empty=*/false);
  WaitIdle(threads_, clock_, kPollers);
  clock_.Advance(1min);
  const int last = kPollers - 1 - (kPollers - 1) % 3;  // the last one-minute poller
  auto give_up = std::chrono::steady_clock::now() + 20s;
  auto all_polled = [&] {
    for (int i = 0; i <= last; i += 3) {
      if (polls_[i].load() == 0) return false;
    }
    return true;
  };
  while (!all_polled() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(all_polled());
  // Two of them wait in their hand-over, the others for their turn; all but
  // the last go, and the last gets its turn.
  for (int i = 0; i < last; i += 3) pollers_[i].reset();
  auto item = out_->Receive(WithTimeout(ctx_, 20s));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::any_cast<ProjectScopedSettings>(*item).settings.gucs(0).current_value(),
            "n" + std::to_string(last));
  WaitIdle(threads_, clock_, kPollers - last / 3);
  EXPECT_FALSE(out_->TryReceive());
}

}  // namespace
}  // namespace sentrel::settings
