// Update subscriptions on a fake clock: hand-over, acknowledgement, timeout
// and stale subscribers.
#include "ai/subscription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/within.h"

namespace sentrel::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A reference as the managers use them: a name in a database.
struct SubscriptionTestRef {
  std::string name;
};
using SubscriptionTestUpdate = Update<SubscriptionTestRef>;

// Turns each name into one kActionUpdated update, keeping the order: {"a", "b"} gives two updates
// for a single Notify call.
std::vector<SubscriptionTestUpdate> Batch(std::vector<std::string> names) {
  std::vector<SubscriptionTestUpdate> out;
  for (auto& n : names) out.push_back({kActionUpdated, {n}});
  return out;
}

using testing::Within;

class SubscriptionTest : public ::testing::Test {
 protected:
  // Declared before subs_, which takes it in its initializer: members are built in this order and
  // destroyed in reverse, so the clock outlives the subscribers.
  sentrel::testing::FakeClock clock_;
  UpdateSubscribers<SubscriptionTestRef> subs_{"mnex model", clock_};
};

TEST_F(SubscriptionTest, ReaderGetsTheBatchAndItCountsOnceAcknowledged) {
  auto ch = subs_.Subscribe(Context::Background());
  std::vector<std::string> got;
  // Receiving needs its own thread because Notify, called below on the test thread, does not
  // return until the batch is acknowledged.
  std::thread reader([&] {
    auto d = ch->Receive(Within());
    ASSERT_TRUE(d.has_value());
    for (const auto& u : d->updates()) got.push_back(u.ref.name);
    d->Sent();
  });
  // The result counts subscribers, not updates: two updates to one reader give 1.
  EXPECT_EQ(subs_.Notify(Batch({"a", "b"})), 1u);
  // The join comes before got is read, since the reader thread writes it without a lock.
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SubscriptionTest, SilentSubscriberTimesOutAfterFiveSecondsAndStaysRegistered) {
  sentrel::testing::LogCapture logs;
  auto ch = subs_.Subscribe(Context::Background());
  auto notify = std::async(std::launch::async, [&] { return subs_.Notify(Batch({"a"})); });
  // Advancing before Notify sleeps on the clock would start its timeout from the later time, and
  // the 4999 ms + 1 ms below would no longer add up to the limit.
  clock_.WaitForSleepers(1);
  clock_.Advance(4999ms);
  // These 50 ms are real time, giving a wrongly early timeout the chance to show; the fake clock
  // stands at 4999 ms meanwhile.
  EXPECT_EQ(notify.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  try {
    notify.get();
    FAIL() << "a silent subscriber must fail the notification";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to notify 1 subscribers: timeout sending update to subscriber");
  }
  EXPECT_EQ(logs.Count("failed to notify mnex model subscriber"), 1);
  // A timeout is reported but does not remove the subscriber, unlike a cancelled context.
  EXPECT_EQ(subs_.Count(), 1u);
  // The batch was withdrawn: a late reader does not get it.
  EXPECT_FALSE(ch->Receive(WithTimeout(Context::Background(), 50ms)).has_value());
}

TEST_F(SubscriptionTest, TakenButUnacknowledgedBatchTimesOutToo) {
  auto ch = subs_.Subscribe(Context::Background());
  std::optional<UpdateDelivery<SubscriptionTestRef>> held;
  std::thread reader([&] { held = ch->Receive(Within()); });
  auto notify = std::async(std::launch::async, [&] { return subs_.Notify(Batch({"a"})); });
  // Once joined, held is set and the batch has left the channel, so the timeout that follows can
  // only come from the missing acknowledgement.
  reader.join();
  ASSERT_TRUE(held.has_value());
  clock_.WaitForSleepers(1);
  clock_.Advance(5s);
  EXPECT_THROW(notify.get(), Error);
  held->Sent();  // too late; changes nothing
}

TEST_F(SubscriptionTest, FailedSendAndDroppedDeliveryAreErrors) {
  auto ch = subs_.Subscribe(Context::Background());
  // The first pass reports a failure explicitly; the second lets the delivery go out of scope with
  // neither Sent nor Failed. Both use the same channel, so the second also shows that a failed
  // subscriber stays registered.
  for (bool drop : {false, true}) {
    std::thread reader([&] {
      auto d = ch->Receive(Within());
      ASSERT_TRUE(d.has_value());
      if (!drop) d->Failed("stream broken");
    });
    try {
      subs_.Notify(Batch({"a"}));
      ADD_FAILURE() << "a failed send must fail the notification";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed to notify 1 subscribers: subscriber failed to send "
                                      "update: "));
      if (!drop) {
        EXPECT_THAT(e.what(), HasSubstr("stream broken"));
      }
    }
    reader.join();
  }
}

TEST_F(SubscriptionTest, CancelledSubscriberIsDroppedWithoutError) {
  sentrel::testing::LogCapture logs;
  CancelableContext sub_ctx = WithCancel(Context::Background());
  auto stale = subs_.Subscribe(sub_ctx);
  // Cancelled before Notify runs, so the batch finds a stale subscriber: it is removed, not
  // counted, and no error is thrown.
  sub_ctx.Cancel();
  EXPECT_EQ(subs_.Notify(Batch({"a"})), 0u);
  EXPECT_EQ(subs_.Count(), 0u);
  EXPECT_TRUE(stale->Closed());
  EXPECT_EQ(logs.Count("unregistered stale mnex model subscriber"), 1);
  subs_.Unsubscribe(stale);  // already gone: nothing happens
  EXPECT_EQ(logs.Count("unsubscribed mnex model subscriber"), 0);
}

TEST_F(SubscriptionTest, SubscriberCancelledWhileOfferedIsDroppedWithoutError) {
  CancelableContext sub_ctx = WithCancel(Context::Background());
  auto ch = subs_.Subscribe(sub_ctx);
  auto notify = std::async(std::launch::async, [&] { return subs_.Notify(Batch({"a"})); });
  // Makes sure Notify is already waiting on the offer when the cancel arrives. The clock is not
  // advanced, so cancellation alone ends the wait.
  clock_.WaitForSleepers(1);
  sub_ctx.Cancel();
  EXPECT_EQ(notify.get(), 0u);
  EXPECT_TRUE(ch->Closed());
}

TEST_F(SubscriptionTest, NoSubscriberOrEmptyBatchDeliversNothing) {
  EXPECT_EQ(subs_.Notify(Batch({"a"})), 0u);
  auto ch = subs_.Subscribe(Context::Background());
  // No reader exists and the clock stands still, so this returns only because an empty batch is
  // not offered at all.
  EXPECT_EQ(subs_.Notify({}), 0u);
}

TEST_F(SubscriptionTest, UnsubscribeClosesTheChannelAndEndsAWaitingReader) {
  auto ch = subs_.Subscribe(Context::Background());
  // The reader may reach Receive before or after Unsubscribe; either order must end with no
  // delivery.
  auto reader = std::async(std::launch::async, [&] { return ch->Receive(Within()); });
  subs_.Unsubscribe(ch);
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(subs_.Count(), 0u);
}

}  // namespace
}  // namespace sentrel::ai
