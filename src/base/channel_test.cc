#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody received yet
  EXPECT_EQ(ch.Receive(Context::Background()), 7);
  sender.join();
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
  std::thread sender([&] { EXPECT_FALSE(ch.Send(Context::Background(), 1)); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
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
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(ctx), std::nullopt); });
  ctx.Cancel();
  receiver.join();
}

}  // namespace
}  // namespace sentrel
