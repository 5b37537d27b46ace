#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "testing/blocked_thread.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

// Bounds the waits of a test whose channel operation never comes, so that the
// test fails instead of hanging.
CancelableContext Bounded() { return WithTimeout(Context::Background(), 20s); }

// Runs `body` on a thread of its own and returns once it is parked in the
// blocking call that `body` makes first.
class BlockedThread {
 public:
  explicit BlockedThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = testing::ThisThreadId();
          started_.count_down();
          body();
        }) {
    started_.wait();
    EXPECT_TRUE(testing::WaitUntilBlocked(tid_)) << "the thread did not block";
  }
  void Join() { thread_.join(); }

 private:
  std::latch started_{1};
  pid_t tid_ = 0;
  std::jthread thread_;  // declared last: starts once the members above exist
};

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  BlockedThread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  EXPECT_FALSE(sent.load());  // parked in Send: nobody received yet
  EXPECT_EQ(ch.Receive(Bounded()), 7);
  sender.Join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, CancelledSendWithdrawsValue) {
  Channel<int> ch;
  auto ctx = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(ctx, 1));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // the value was not left behind
}

TEST(ChannelTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(Context::Background(), 1));
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  auto ctx = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(ctx, 3));
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
}

TEST(ChannelTest, CloseDrainsBufferThenEnds) {
  Channel<std::string> ch(4);
  ch.Send(Context::Background(), "a");
  ch.Close();
  EXPECT_FALSE(ch.Send(Context::Background(), "b"));
  EXPECT_EQ(ch.Receive(Context::Background()), "a");
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedUnbufferedSender) {
  Channel<int> ch;
  CancelableContext bounded = Bounded();
  BlockedThread sender([&] { EXPECT_FALSE(ch.Send(bounded, 1)); });
  ch.Close();
  sender.Join();
  EXPECT_FALSE(bounded.Done());  // released by the close, not by the bound
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch;
  constexpr int kPerProducer = 200;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch.Send(Context::Background(), p * kPerProducer + i);
    });
  }
  long sum = 0;
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += *ch.Receive(Context::Background());
  constexpr long n = 4 * kPerProducer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(ChannelTest, ReceiveEndsOnCancel) {
  Channel<int> ch;
  CancelableContext ctx = WithCancel(Context::Background());
  // Cancelled while parked, not before: a Receive that looked at its Context
  // only on entry would never return.
  BlockedThread receiver([&] { EXPECT_EQ(ch.Receive(ctx), std::nullopt); });
  ctx.Cancel();
  receiver.Join();
}

}  // namespace
}  // namespace sentrel
