#include "link/stream/mailbox.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <mutex>
#include <vector>

#include "testing/log_capture.h"

namespace sentrel::stream {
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

TEST(MailboxTest, FloodRunsOnAtMostItsWorkersAndLosesNothing) {
  struct Case {
    MailboxLimits limits;
  };
  const std::vector<Case> cases = {
      {{.workers = 3, .max_workers = 3, .stall_interval = 1ms}},
      // Stalled handlers bring extra workers, never more than the limit.
      {{.workers = 2, .max_workers = 5, .stall_interval = 1ms}},
  };
  constexpr int kMessages = 200;  // several queue lengths
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.max_workers);
    sentrel::testing::LogCapture logs;
    Gate gate;
    auto box = NewMailbox<int>("flood", MatchAllPredicate<int>(), gate.processor(), true, c.limits);
    std::jthread task([&] { box->Open(Context()); });
    std::jthread feeder([&] {
      for (int i = 0; i < kMessages; ++i) box->Enqueue(Context(), i);
    });
    const int limit = static_cast<int>(c.limits.max_workers);
    gate.WaitRunning(limit);
    // The box has seen every thread it may have busy and said so.
    ASSERT_TRUE(logs.WaitForEntry("mailbox workers all busy at their limit", "name", "flood"));
    gate.Open();
    feeder.join();
    box->Close(Context());  // waits for what was queued
    EXPECT_EQ(gate.peak(), limit);
    auto seen = gate.seen();
    EXPECT_EQ(seen.size(), size_t{kMessages});
    for (const auto& [seq, times] : seen) EXPECT_EQ(times, 1) << seq;
    task.join();  // closed and drained: the task and its workers end
  }
}

TEST(MailboxTest, HandlersWaitingOnLaterMessagesOfTheirBoxComplete) {
  struct Case {
    MailboxLimits limits;
    int messages;  // each but the last waits until the next one is processed
  };
  const std::vector<Case> cases = {
      {{.workers = 4, .max_workers = 4, .stall_interval = 1ms}, 4},
      // More waiting handlers than steady workers.
      {{.workers = 1, .max_workers = 4, .stall_interval = 1ms}, 4},
      {{.workers = 2, .max_workers = 8, .stall_interval = 1ms}, 8},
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
    auto box = NewMailbox<int>("waits", MatchAllPredicate<int>(), processor, true, c.limits);
    std::jthread task([&] { box->Open(Context()); });
    for (int i = 0; i < c.messages; ++i) box->Enqueue(Context(), i);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done[0]; });
      EXPECT_EQ(timed_out, 0);
    }
    box->Close(Context());
  }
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
  auto box = NewMailbox<int>("starved", MatchAllPredicate<int>(), processor, true,
                             {.workers = 2, .max_workers = 2, .stall_interval = 1ms});
  std::jthread task([&] { box->Open(Context()); });
  {
    NoNewThreads no_threads;
    box->Enqueue(Context(), 1);
    wait_seen(1);  // processed on the Open task itself
  }
  EXPECT_TRUE(logs.Has("failed to start mailbox worker", "name", "starved"));
  EXPECT_EQ(logs.Values("failed to start mailbox worker", "level").at(0), "error");
  // Threads can be had again: the box takes up its workers.
  box->Enqueue(Context(), 2);
  wait_seen(2);
  box->Close(Context());
  task.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace sentrel::stream
