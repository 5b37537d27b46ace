#include "link/stream/mailbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvo-api-sentrel-stream/stream.pb.h"
#include "testing/log_capture.h"

namespace sentrel::link::stream {
namespace {

using namespace std::chrono_literals;

// Counts the handlers running at once and keeps them at a gate until the
// test opens it.
class Gate {
 public:
  Processor<int> processor() {
    return [this](const Context&, const int& seq) {
      std::unique_lock lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++seen_[seq];
      --running_;
      cv_.notify_all();
    };
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::map<int, int> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int peak_ = 0;
  std::map<int, int> seen_;  // seq -> times processed
};

TEST(MailboxTest, FloodRunsOnAtMostItsBoundOrThePoolsAndLosesNothing) {
  struct Case {
    MailExecutorOptions pool;
    MailboxLimits limits;
    int want_peak;
    bool pool_at_limit;  // the pool, not the box, holds the flood back
  };
  const std::vector<Case> cases = {
      // The box's own bound, on a pool with threads to spare.
      {{.name = "roomy", .threads = 8, .max_threads = 8, .stall_interval = 1ms}, {3}, 3, false},
      {{.name = "tight", .threads = 3, .max_threads = 3, .stall_interval = 1ms}, {32}, 3, true},
      // Stalled tasks bring extra threads, never more than the limit.
      {{.name = "growing", .threads = 2, .max_threads = 5, .stall_interval = 1ms}, {32}, 5, true},
  };
  constexpr int kMessages = 200;  // several queue lengths
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool.name);
    sentrel::testing::LogCapture logs;
    Gate gate;
    MailExecutor pool(c.pool);
    auto box =
        NewMailbox<int>("flood", MatchAllPredicate<int>(), gate.processor(), true, pool, c.limits);
    pool.Start();
    box->Open(Context());
    std::jthread feeder([&] {
      for (int i = 0; i < kMessages; ++i) box->Enqueue(Context(), i);
    });
    gate.WaitRunning(c.want_peak);
    if (c.pool_at_limit) {
      // The pool has seen every thread it may have busy and said so.
      ASSERT_TRUE(
          logs.WaitForEntry("mailbox workers all busy at their limit", "name", c.pool.name));
    }
    gate.Open();
    feeder.join();
    box->Close(Context());  // waits for what was queued
    EXPECT_EQ(gate.peak(), c.want_peak);
    EXPECT_LE(pool.Workers(), c.pool.max_threads);
    auto seen = gate.seen();
    EXPECT_EQ(seen.size(), size_t{kMessages});
    for (const auto& [seq, times] : seen) EXPECT_EQ(times, 1) << seq;
    box->Join();  // closed and drained: no task holds it any more
  }
}

TEST(MailboxTest, HandlersWaitingOnLaterMessagesOfTheirBoxComplete) {
  struct Case {
    MailExecutorOptions pool;
    int messages;  // each but the last waits until the next one is processed
  };
  const std::vector<Case> cases = {
      {{.threads = 4, .max_threads = 4, .stall_interval = 1ms}, 4},
      // More waiting handlers than steady threads.
      {{.threads = 1, .max_threads = 4, .stall_interval = 1ms}, 4},
      {{.threads = 2, .max_threads = 8, .stall_interval = 1ms}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<bool> done(c.messages, false);
    int timed_out = 0;
    auto processor = [&](const Context& ctx, const int& seq) {
      std::unique_lock lock(mu);
      if (seq + 1 < c.messages) {
        // Bounded only so that a deadlock fails instead of hanging the test.
        CancelableContext bounded = WithTimeout(ctx, 60s);
        if (!WaitUntil(bounded, cv, lock, [&] { return done[seq + 1]; })) ++timed_out;
      }
      done[seq] = true;
      cv.notify_all();
    };
    MailExecutor pool(c.pool);
    pool.Start();
    auto box = NewMailbox<int>("waits", MatchAllPredicate<int>(), processor, true, pool);
    box->Open(Context());
    for (int i = 0; i < c.messages; ++i) box->Enqueue(Context(), i);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done[0]; });
      EXPECT_EQ(timed_out, 0);
    }
    box->Close(Context());
    box->Join();
  }
}

// Many streams' boxes on one small pool: each sequential box processes its
// messages one at a time and in order, each parallel one never more than its
// bound at once, and the pool never goes beyond its threads.
TEST(MailboxTest, BoxesSharingOnePoolKeepTheirOrderAndBounds) {
  constexpr int kSequential = 20, kParallel = 5, kMessages = 120;
  constexpr size_t kBound = 3;
  MailExecutor pool({.name = "shared", .threads = 4, .max_threads = 6, .stall_interval = 1ms});
  pool.Start();
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> order;  // box -> messages in processing order
  std::map<std::string, size_t> running, peak;
  size_t total = 0, pool_peak = 0;
  auto processor = [&](const std::string& name) {
    return [&, name](const Context&, const int& seq) {
      {
        std::lock_guard lock(mu);
        peak[name] = std::max(peak[name], ++running[name]);
        pool_peak = std::max(pool_peak, pool.Workers());
      }
      std::this_thread::yield();
      std::lock_guard lock(mu);
      --running[name];
      order[name].push_back(seq);
      ++total;
      cv.notify_all();
    };
  };
  std::vector<std::unique_ptr<Mailbox<int>>> boxes;
  for (int i = 0; i < kSequential + kParallel; ++i) {
    const bool parallel = i >= kSequential;
    std::string name = (parallel ? "par-" : "seq-") + std::to_string(i);
    boxes.push_back(NewMailbox<int>(name, MatchAllPredicate<int>(), processor(name), parallel, pool,
                                    {.max_workers = kBound}));
    boxes.back()->Open(Context());
  }
  // One feeder per box, all at once, as the receive sides of many streams.
  {
    std::vector<std::jthread> feeders;
    for (auto& box : boxes) {
      feeders.emplace_back([&box] {
        for (int m = 0; m < kMessages; ++m) box->Enqueue(Context(), m);
      });
    }
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return total == size_t{(kSequential + kParallel) * kMessages}; });
  }
  for (auto& box : boxes) {
    box->Close(Context());
    box->Join();
  }
  std::vector<int> in_order(kMessages);
  for (int m = 0; m < kMessages; ++m) in_order[m] = m;
  for (int i = 0; i < kSequential + kParallel; ++i) {
    const std::string name = boxes[i]->Name();
    if (i < kSequential) {
      EXPECT_EQ(order[name], in_order) << name;
      EXPECT_EQ(peak[name], 1u) << name;
    } else {
      EXPECT_EQ(order[name].size(), size_t{kMessages}) << name;
      EXPECT_LE(peak[name], kBound) << name;
    }
  }
  EXPECT_LE(pool_peak, 6u);
}

// A receive side that must not block: an offer that finds the queue full
// waits, is queued as soon as a message is taken and says so, and keeps its
// place in the order; one that is dropped never says so.
TEST(MailboxTest, OfferWaitsForSpaceWithoutBlocking) {
  Gate gate;
  MailExecutor pool({.threads = 1, .max_threads = 1});
  pool.Start();
  std::vector<int> processed;
  std::mutex mu;
  auto box = NewMailbox<int>(
      "offers", MatchAllPredicate<int>(),
      [&](const Context& ctx, const int& seq) {
        gate.processor()(ctx, seq);
        std::lock_guard lock(mu);
        processed.push_back(seq);
      },
      false, pool);
  box->Open(Context());
  std::atomic<int> queued_calls = 0;
  auto count = [&] { ++queued_calls; };
  ASSERT_TRUE(box->Offer(0, count));
  gate.WaitRunning(1);  // taken: the queue is empty again
  for (int i = 1; i <= static_cast<int>(kMailboxCapacity); ++i) ASSERT_TRUE(box->Offer(i, count));
  std::latch queued(1);
  EXPECT_FALSE(box->Offer(51, [&] { queued.count_down(); }));
  EXPECT_EQ(queued_calls, 0);
  gate.Open();
  queued.wait();  // space freed by the next take
  box->Close(Context());
  box->Join();
  std::vector<int> want(52);
  for (int i = 0; i < 52; ++i) want[i] = i;
  EXPECT_EQ(processed, want);

  // Dropped while it waits: no callback, nothing processed.
  Gate held;
  auto other =
      NewMailbox<int>("offers-dropped", MatchAllPredicate<int>(), held.processor(), false, pool);
  other->Open(Context());
  ASSERT_TRUE(other->Offer(0, nullptr));
  held.WaitRunning(1);
  for (int i = 1; i <= static_cast<int>(kMailboxCapacity); ++i) ASSERT_TRUE(other->Offer(i, {}));
  EXPECT_FALSE(other->Offer(99, [] { ADD_FAILURE() << "dropped offer was queued"; }));
  EXPECT_TRUE(other->DropWaiting());
  EXPECT_FALSE(other->DropWaiting());
  held.Open();
  other->Close(Context());
  other->Join();
  EXPECT_EQ(held.seen().count(99), 0u);
  EXPECT_EQ(held.seen().size(), kMailboxCapacity + 1);
}

// Large messages fill a queue by their bytes before their count: three of
// 300 KiB wait, the fourth is held back until one is taken; a message larger
// than the whole bound still goes in alone.
TEST(MailboxTest, AQueueHoldsItsBytesBoundAsWellAsItsCount) {
  MailExecutor pool({.threads = 1, .max_threads = 1});
  pool.Start();
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int running = 0;
  std::vector<std::string> processed;
  using Big = sentrel_stream::v1::RunnerMessage;
  auto box = NewMailbox<Big>(
      "big", MatchAllPredicate<Big>(),
      [&](const Context&, const Big& m) {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        processed.push_back(m.message_id());
      },
      false, pool);
  box->Open(Context());
  auto big = [](const std::string& id, size_t bytes) {
    Big m;
    m.set_message_id(id);
    m.mutable_echo()->set_content(std::string(bytes, 'x'));
    return m;
  };
  ASSERT_TRUE(box->Offer(big("taken", 10), nullptr));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 1; });
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box->Offer(big(std::to_string(i), 300 << 10), nullptr));
  std::latch queued(1);
  EXPECT_FALSE(box->Offer(big("3", 300 << 10), [&] { queued.count_down(); }));
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  queued.wait();
  box->Close(Context());
  box->Join();
  EXPECT_EQ(processed, (std::vector<std::string>{"taken", "0", "1", "2", "3"}));

  auto alone = NewMailbox<Big>(
      "alone", MatchAllPredicate<Big>(), [](const Context&, const Big&) {}, false, pool);
  EXPECT_TRUE(alone->Offer(big("huge", kMailboxByteCapacity * 2), nullptr));
  alone->Open(Context());
  alone->Close(Context());
  alone->Join();
}

// Closing and stopping without waiting: told once the taken messages are
// processed and once no task holds the box, and told at once when nothing
// is left to wait for.
TEST(MailboxTest, CloseThenAndWhenStoppedTellWithoutWaiting) {
  MailExecutor pool;
  pool.Start();
  Gate gate;
  auto box = NewMailbox<int>("told", MatchAllPredicate<int>(), gate.processor(), true, pool);
  CancelableContext run = WithCancel(Context());
  box->Open(run);
  box->Enqueue(Context(), 1);
  gate.WaitRunning(1);
  std::latch closed(1), stopped(1);
  EXPECT_FALSE(box->CloseThen([&] { closed.count_down(); }));
  run.Cancel();
  EXPECT_FALSE(box->WhenStopped([&] { stopped.count_down(); }));
  gate.Open();
  closed.wait();
  stopped.wait();
  EXPECT_TRUE(box->CloseThen([] { ADD_FAILURE() << "told again"; }));
  EXPECT_TRUE(box->WhenStopped([] { ADD_FAILURE() << "told again"; }));

  // Never opened: nothing to wait for.
  auto idle = NewMailbox<int>("idle", MatchAllPredicate<int>(), gate.processor(), false, pool);
  EXPECT_TRUE(idle->CloseThen(nullptr));
  EXPECT_TRUE(idle->WhenStopped(nullptr));
}

// Makes every thread started while it lives fail to start: no stack of the
// size it asks for can be had.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(MailboxTest, ThreadThatCannotStartIsLoggedAndItsMessageStillProcessed) {
  sentrel::testing::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  auto processor = [&](const Context&, const int& seq) {
    std::lock_guard lock(mu);
    seen.push_back(seq);
    cv.notify_all();
  };
  auto wait_seen = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= n; });
  };
  MailExecutor pool({.name = "starved", .threads = 2, .max_threads = 2, .stall_interval = 1ms});
  pool.Start();  // the supervisor runs
  auto box = NewMailbox<int>("box", MatchAllPredicate<int>(), processor, true, pool);
  box->Open(Context());
  {
    NoNewThreads no_threads;
    box->Enqueue(Context(), 1);
    wait_seen(1);  // processed on the supervisor itself
  }
  EXPECT_TRUE(logs.Has("failed to start mailbox worker", "name", "starved"));
  EXPECT_EQ(logs.Values("failed to start mailbox worker", "level").at(0), "error");
  // Threads can be had again: the pool takes up its workers.
  box->Enqueue(Context(), 2);
  wait_seen(2);
  box->Close(Context());
  box->Join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// Out of threads for the pool's supervisor: the start fails with an error,
// and succeeds once threads can be had again.
TEST(MailExecutorTest, SupervisorThatCannotStartFailsTheStart) {
  MailExecutor pool;
  {
    NoNewThreads no_threads;
    try {
      pool.Start();
      FAIL() << "started";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("failed to start mailbox task: "));
    }
  }
  std::latch ran(1);
  pool.Submit([&] { ran.count_down(); });
  pool.Start();
  ran.wait();
}

}  // namespace
}  // namespace sentrel::link::stream
