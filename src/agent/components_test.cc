#include "agent/components.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/deadline_timer.h"
#include "base/error.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

// What the entries did, in order, from whichever thread.
class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

// A gate, a start and a stop that note themselves in `journal`.
Component Noted(Journal& journal, const std::string& name, std::vector<std::string> needs = {}) {
  return {.name = name,
          .needs = std::move(needs),
          .start = [&journal, name](const Context&) { journal.Add("start " + name); },
          .stop = [&journal, name](const Context&) { journal.Add("stop " + name); }};
}

// A latch a test opens.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ComponentRunnerTest, StartsTheOpenEntriesInOrderAndStopsThemInReverse) {
  Journal journal;
  std::optional<Context> start_ctx, stop_ctx;
  config::AgentConfiguration cfg;
  cfg.dispatcher.enabled = false;
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b"), Noted(journal, "c"),
                               Noted(journal, "d", {"a"})};
  table[0].start = [&](const Context& ctx) {
    start_ctx = ctx;
    journal.Add("start a");
  };
  table[0].stop = [&](const Context& ctx) {
    stop_ctx = ctx;
    journal.Add("stop a");
  };
  table[1].gate = [](const config::AgentConfiguration& c) { return c.dispatcher.enabled; };
  table[3].stop = nullptr;  // nothing to stop
  ComponentRunner runner(std::move(table));

  EXPECT_TRUE(runner.Start(Context::Background(), cfg));
  EXPECT_EQ(runner.Started(), (std::vector<std::string>{"a", "c", "d"}));
  ASSERT_TRUE(start_ctx);
  EXPECT_FALSE(start_ctx->Done());

  StopReport report = runner.Stop(Context::Background(), 1h);
  EXPECT_TRUE(report.overran.empty());
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"start a", "start c", "start d", "stop c", "stop a"}));
  // What the components run in the background ends when the stops begin;
  // the stops themselves have the budget.
  EXPECT_TRUE(start_ctx->Done());
  ASSERT_TRUE(stop_ctx && stop_ctx->Remaining());
  EXPECT_GT(*stop_ctx->Remaining(), 59min);
  EXPECT_TRUE(runner.Stop(Context::Background(), 1h).overran.empty());  // once only
  EXPECT_EQ(journal.Events().size(), 5u);
}

TEST(ComponentRunnerTest, RefusesNeedsThatAreNoEarlierEntry) {
  Journal journal;
  struct Case {
    const char* what;
    std::vector<Component> table;
  } cases[] = {
      {"later", {Noted(journal, "a", {"b"}), Noted(journal, "b")}},
      {"unknown", {Noted(journal, "a"), Noted(journal, "b", {"x"})}},
      {"itself", {Noted(journal, "a", {"a"})}},
      {"twice", {Noted(journal, "a"), Noted(journal, "a")}},
  };
  for (auto& c : cases) {
    EXPECT_THROW(ComponentRunner{std::move(c.table)}, std::logic_error) << c.what;
  }

  // A need that this configuration does not run is a mistake of the table.
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b", {"a"})};
  table[0].gate = [](const config::AgentConfiguration&) { return false; };
  ComponentRunner runner(std::move(table));
  try {
    runner.Start(Context::Background(), {});
    ADD_FAILURE() << "started";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "component b needs a, which this configuration does not run");
  }
  EXPECT_TRUE(journal.Events().empty());
}

TEST(ComponentRunnerTest, AFailedStartLeavesWhatStartedBeforeItToStop) {
  Journal journal;
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b"), Noted(journal, "c")};
  table[1].start = [](const Context&) { throw Error("no port"); };
  ComponentRunner runner(std::move(table));
  EXPECT_THROW(runner.Start(Context::Background(), {}), Error);
  EXPECT_EQ(runner.Started(), std::vector<std::string>{"a"});
  runner.Stop(Context::Background(), 1h);
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start a", "stop a"}));
}

// A stop signal during start-up: the entry that was starting returns, counts
// as started (its stop undoes what it did), and nothing after it starts.
TEST(ComponentRunnerTest, AStopDuringStartUpEndsItAndTheStartedEntriesStop) {
  Journal journal;
  CancelableContext root = WithCancel(Context::Background());
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b"), Noted(journal, "c")};
  table[1].start = [&](const Context& ctx) {
    root.Cancel();
    journal.Add(ctx.Done() ? "start b, stopped" : "start b");
  };
  ComponentRunner runner(std::move(table));
  EXPECT_FALSE(runner.Start(root, {}));
  runner.Stop(Context::Background(), 1h);
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"start a", "start b, stopped", "stop b", "stop a"}));
}

TEST(ComponentRunnerTest, AFailingStopIsLoggedAndTheRestStillStop) {
  testing::LogCapture logs;
  Journal journal;
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b")};
  table[1].stop = [](const Context&) { throw Error("socket gone"); };
  ComponentRunner runner(std::move(table));
  ASSERT_TRUE(runner.Start(Context::Background(), {}));
  EXPECT_TRUE(runner.Stop(Context::Background(), 1h).overran.empty());
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start a", "start b", "stop a"}));
  EXPECT_TRUE(logs.Has("failed to stop component", "component", "b"));
  EXPECT_TRUE(logs.Has("failed to stop component", "error", "socket gone"));
}

// A stop that does not end within the budget is logged and left running; the
// entries after it still stop (with the budget's Context already ended), and
// the shut-down does not wait for it.
TEST(ComponentRunnerTest, AStopPastTheBudgetIsLeftAndTheRestStillStop) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  Context base = WithDeadlineTimer(Context::Background(), timer);
  Journal journal;
  Latch stuck, release;
  std::optional<bool> a_had_time;
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b"), Noted(journal, "c")};
  table[0].stop = [&](const Context& ctx) {
    a_had_time = !ctx.Done();
    journal.Add("stop a");
  };
  table[1].stop = [&](const Context&) {
    journal.Add("stop b");
    stuck.Open();
    release.Wait();  // a stop that does not watch its Context
  };
  {
    ComponentRunner runner(std::move(table));
    ASSERT_TRUE(runner.Start(Context::Background(), {}));
    std::optional<StopReport> report;
    std::thread stopper([&] { report = runner.Stop(base, 30s); });
    stuck.Wait();
    clock.Advance(30s);
    stopper.join();
    EXPECT_EQ(report->overran, std::vector<std::string>{"b"});
    EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start a", "start b", "start c", "stop c",
                                                          "stop b", "stop a"}));
    EXPECT_EQ(a_had_time, false);
    EXPECT_TRUE(logs.Has("component did not stop within the shut-down budget", "component", "b"));
    EXPECT_TRUE(logs.Has("component did not stop within the shut-down budget", "budget", "30s"));
    release.Open();  // the runner joins what it left when it goes
  }
}

// Once the budget is spent, the stops still to run share a short grace; one
// that overruns it is left too.
TEST(ComponentRunnerTest, LateStopsShareTheGraceAfterTheBudget) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  Context base = WithDeadlineTimer(Context::Background(), timer);
  Journal journal;
  Latch b_stuck, a_stuck, release;
  std::vector<Component> table{Noted(journal, "a"), Noted(journal, "b")};
  table[0].stop = [&](const Context&) {
    a_stuck.Open();
    release.Wait();
  };
  table[1].stop = [&](const Context&) {
    b_stuck.Open();
    release.Wait();
  };
  ComponentRunner runner(std::move(table), {.late_grace = 2s});
  ASSERT_TRUE(runner.Start(Context::Background(), {}));
  std::optional<StopReport> report;
  std::thread stopper([&] { report = runner.Stop(base, 30s); });
  b_stuck.Wait();
  clock.Advance(30s);
  a_stuck.Wait();
  clock.Advance(2s);
  stopper.join();
  EXPECT_EQ(report->overran, (std::vector<std::string>{"b", "a"}));
  release.Open();
}

}  // namespace
}  // namespace sentrel::agent
