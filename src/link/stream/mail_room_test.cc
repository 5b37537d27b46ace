#include "link/stream/mail_room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>

#include "metrics/default_registry.h"
#include "testing/blocked_thread.h"
#include "testing/thread_start_failure.h"

namespace sentrel::link::stream {
namespace {

using namespace std::chrono_literals;

// A message addressed by its `box` text; `seq` orders messages of one test.
struct Msg {
  std::string box;
  int seq = 0;
};

Predicate<Msg> For(std::string box) {
  return [box](const Msg& m) { return m.box == box; };
}

// Records which processing saw which message, and lets a test hold
// processing back.
class Recorder {
 public:
  Processor<Msg> processor() {
    return [this](const Context&, const Msg& m) {
      {
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_.contains(m.box); });
        seen_.push_back(m);
        cv_.notify_all();
      }
      if (m.seq < 0) throw Error("refused");
    };
  }
  void Hold(const std::string& box) {
    std::lock_guard lock(mu_);
    held_.insert(box);
  }
  void Release(const std::string& box) {
    std::lock_guard lock(mu_);
    held_.erase(box);
    cv_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  std::vector<Msg> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<Msg> seen_;
  int started_ = 0;
};

// Which mailbox took a message: the room's processor is shared, so routing
// is observed through the per-mailbox enqueue histogram.
uint64_t EnqueueCount(const std::string& mailbox) {
  return GetMailMetrics().enqueue_time.WithLabelValues({mailbox})->Write().metric.sample_count;
}

TEST(MailRoomTest, RoutesToTheFirstAcceptingMailboxElseDefault) {
  struct Case {
    std::vector<std::string> registered;  // each accepts box "a" plus its own name
    std::string box;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"r1-first", "r1-second"}, "a", "r1-first"},
      {{"r2-first", "r2-second"}, "r2-second", "r2-second"},
      {{"r3-first"}, "nobody", "default"},
      {{}, "a", "default"},
  };
  MailExecutor executor;
  for (const auto& c : cases) {
    Recorder rec;
    Room<Msg> room(rec.processor(), executor);
    for (const auto& name : c.registered) {
      room.Register(
          name, [name](const Msg& m) { return m.box == "a" || m.box == name; }, false);
    }
    room.Open(Context());
    uint64_t before = EnqueueCount(c.want);
    std::vector<uint64_t> others_before;
    for (const auto& name : c.registered) others_before.push_back(EnqueueCount(name));
    room.Send(Context(), Msg{c.box, 1});
    rec.WaitFor(1);
    EXPECT_EQ(EnqueueCount(c.want), before + 1) << c.box;
    for (size_t i = 0; i < c.registered.size(); ++i) {
      if (c.registered[i] != c.want) {
        EXPECT_EQ(EnqueueCount(c.registered[i]), others_before[i]) << c.registered[i];
      }
    }
    room.Close(Context());
  }
}

// Out of threads for the executor: an error, and a room that opens once
// threads can be had again.
TEST(MailRoomTest, ExecutorThatCannotStartFailsTheOpeningAndLeavesItToBeTried) {
  Recorder rec;
  MailExecutor executor;
  Room<Msg> room(rec.processor(), executor);
  room.Register("first", For("first"), false);
  room.Register("second", For("second"), true);
  {
    testing::ScopedThreadStartFailure no_threads;
    try {
      room.Open(Context());
      FAIL() << "opened";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "failed to start mailbox task: Resource temporarily unavailable");
    }
    EXPECT_EQ(no_threads.refused(), 1);
  }
  room.Open(Context());
  for (const char* box : {"first", "second", "default"}) room.Send(Context(), Msg{box, 1});
  EXPECT_EQ(rec.WaitFor(3).size(), 3u);
  room.Close(Context());
}

TEST(MailRoomTest, DefaultMailboxProcessesInParallel) {
  constexpr int kMessages = 4;
  std::latch all_running(kMessages);
  MailExecutor executor;
  Room<Msg> room([&](const Context&, const Msg&) { all_running.arrive_and_wait(); }, executor);
  room.Register("seq", For("seq"), false);
  room.Open(Context());
  // Each processing waits for all the others: only parallel processing ends.
  for (int i = 0; i < kMessages; ++i) room.Send(Context(), Msg{"x", i});
  all_running.wait();
  room.Close(Context());
}

TEST(MailRoomTest, SequentialMailboxKeepsOrderAndSurvivesErrors) {
  Recorder rec;
  MailExecutor executor;
  Room<Msg> room(rec.processor(), executor);
  room.Register("seq", For("seq"), false);
  room.Open(Context());
  constexpr int kMessages = 300;  // several queue lengths
  for (int i = 0; i < kMessages; ++i) room.Send(Context(), Msg{"seq", i % 7 == 0 ? -i : i});
  auto seen = rec.WaitFor(kMessages);
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(std::abs(seen[i].seq), i);
  room.Close(Context());
}

TEST(MailRoomTest, FullQueueHoldsBackRoutingForEveryMailbox) {
  auto sink = std::make_shared<log::MemorySink>();
  auto saved = log::Default();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kDebug));

  Recorder rec;
  rec.Hold("slow");
  std::atomic<bool> released = false;
  std::atomic<bool> other_after_release = false;
  MailExecutor executor;
  Room<Msg> room(
      [&](const Context& ctx, const Msg& m) {
        if (m.box == "other") other_after_release = released.load();
        rec.processor()(ctx, m);
      },
      executor);
  room.Register("slow", For("slow"), false);
  room.Register("other", For("other"), false);
  room.Open(Context());

  // One message is taken and stalls; 50 more fill the queue.
  room.Send(Context(), Msg{"slow", 0});
  for (int i = 1; i <= 50; ++i) room.Send(Context(), Msg{"slow", i});

  // The 51st waits for space; given up when its token ends, it is dropped.
  room.Send(WithTimeout(Context(), 20ms), Msg{"slow", 51});
  sink->Clear();

  // A send that waits with the lock held keeps "other" out too.
  std::jthread blocked([&] { room.Send(Context(), Msg{"slow", 52}); });
  auto waiting = [&] {
    for (const auto& e : sink->Entries()) {
      if (e.value("msg", "") == "sending message to mailbox" && e.value("queue_length", 0) == 50 &&
          e.value("name", "") == "slow") {
        return true;
      }
    }
    return false;
  };
  for (auto give_up = SteadyClock::now() + 20s; !waiting() && SteadyClock::now() < give_up;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(waiting()) << "the send for the full mailbox never waited";
  pid_t other_tid = 0;
  std::latch other_started(1);
  std::jthread other([&] {
    other_tid = testing::ThisThreadId();
    other_started.count_down();
    room.Send(Context(), Msg{"other", 100});
  });
  other_started.wait();
  // Parked at the room lock; a room that let it pass would have it processed
  // and the thread ended instead.
  EXPECT_TRUE(testing::WaitUntilBlocked(other_tid)) << "\"other\" was not held back";
  released = true;
  rec.Release("slow");
  blocked.join();
  other.join();
  auto seen = rec.WaitFor(53);
  EXPECT_TRUE(other_after_release);
  std::vector<int> slow;
  for (const auto& m : seen) {
    if (m.box == "slow") slow.push_back(m.seq);
  }
  std::vector<int> want;
  for (int i = 0; i <= 50; ++i) want.push_back(i);
  want.push_back(52);
  EXPECT_EQ(slow, want);
  room.Close(Context());
  log::SetDefault(saved);
}

TEST(MailRoomTest, ClosedMailboxDropsWithWarningAndNoEnqueueTime) {
  auto sink = std::make_shared<log::MemorySink>();
  auto saved = log::Default();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kInfo));
  Recorder rec;
  MailExecutor executor;
  Room<Msg> room(rec.processor(), executor);
  room.Register("closing", For("closing"), false);
  room.Open(Context());
  room.Close(Context());
  uint64_t before = EnqueueCount("closing");
  room.Send(Context(), Msg{"closing", 1});
  EXPECT_EQ(EnqueueCount("closing"), before);
  bool warned = false;
  for (const auto& e : sink->Entries()) {
    if (e.value("level", "") == "warn" &&
        e.value("msg", "") == "attempted to enqueue message to closed mailbox" &&
        e.value("name", "") == "closing") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  log::SetDefault(saved);
}

TEST(MailboxTest, CloseWaitsForTakenMessagesWithinItsToken) {
  Recorder rec;
  rec.Hold("m");
  MailExecutor executor;
  executor.Start();
  auto box = NewMailbox<Msg>("m", MatchAllPredicate<Msg>(), rec.processor(), true, executor);
  box->Open(Context());
  box->Enqueue(Context(), Msg{"m", 1});
  rec.WaitStarted(1);
  // Still processing: a close whose token ends first reports the token's end.
  EXPECT_THROW(box->Close(WithTimeout(Context(), 20ms)), DeadlineExceededError);
  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    box->Close(Context());
    closed = true;
  });
  rec.Release("m");
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(rec.WaitFor(1).size(), 1u);
  box->Join();  // closed and drained: no task holds it any more
}

}  // namespace
}  // namespace sentrel::link::stream
