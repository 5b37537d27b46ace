/*
 * Checks the retry sequence with send functions that fail on purpose, a fake clock and fixed
 * random values, so each wait can be compared exactly and none takes real time. Tests of Stream
 * run it on a second thread, because it blocks in the fake clock until the test advances the time
 * or cancels the Context. Tests of TryStream need no thread, since it returns the wait instead of
 * sleeping.
 */
#include "schema/exporter/schema_streamer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "link/stream/client.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace sentrel::schema::exporter {
namespace {

using namespace std::chrono_literals;

// The preset message id lets a test show that the streamer replaces it; the table name tells
// messages apart.
RunnerMessage TableMessage(const std::string& table) {
  RunnerMessage m;
  m.set_message_id("given-id");
  m.mutable_table_schema()->set_resource_id("res-1");
  m.mutable_table_schema()->mutable_schema()->set_name(table);
  return m;
}

TEST(SchemaStreamerTest, WithoutStreamMakesTwentyAttemptsWithDoublingWaits) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  std::mutex mu;  // guards attempts
  std::vector<RunnerMessage> attempts;
  auto made = [&] {
    std::lock_guard lock(mu);
    return attempts.size();
  };
  // The random value 0.5 makes the jitter half of 100 ms, so 50 ms is added to every wait.
  SchemaStreamer streamer(
      [&](const RunnerMessage& m) {
        std::lock_guard lock(mu);
        attempts.push_back(m);
        // This error carries no retry hint, so each throw counts as an attempt.
        throw link::stream::ClientNotStartedError();
      },
      clock, [] { return 0.5; });
  std::string thrown;
  std::jthread task([&] {
    try {
      streamer.Stream(Context::Background(), TableMessage("t1"));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  });
  // Twenty attempts have nineteen waits between them. The inner polling loop is limited, so a
  // missing attempt makes the test go on and fail rather than spin forever.
  for (int k = 0; k < SchemaStreamer::kAttempts - 1; ++k) {
    // Attempt k+1 was made, so the previous wait has ended: the next sleeper
    // is the wait before attempt k+2.
    for (int i = 0; i < 20000 && made() < static_cast<size_t>(k + 1); ++i)
      std::this_thread::sleep_for(1ms);
    clock.WaitForSleepers(1);
    Duration wait = *clock.NextWakeUp() - clock.Now();
    // From 5.05 s at k = 0, doubling the 5 s part each round and leaving the jitter as it is.
    EXPECT_EQ(wait, 5s * (int64_t{1} << k) + 50ms) << "before attempt " << k + 1;
    clock.Advance(wait);
  }
  // After the join, `attempts` and `thrown` can be read without the lock.
  task.join();
  ASSERT_EQ(attempts.size(), 20u);
  std::set<std::string> ids;
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.has_table_schema());
    EXPECT_EQ(a.table_schema().schema().name(), "t1");
    EXPECT_NE(a.message_id(), "given-id");
    ids.insert(a.message_id());
    ids.insert(a.correlation_id());
  }
  // Two ids for each of 20 envelopes; any reuse would make the set smaller.
  EXPECT_EQ(ids.size(), 40u);  // fresh ids on every attempt
  std::vector<int> numbers;
  for (const auto& e : logs.Entries()) {
    // The -1 default makes an entry without an attempt number fail the comparison below.
    if (e.value("msg", "") == "failed to send table schema")
      numbers.push_back(e.value("attempt", -1));
  }
  ASSERT_EQ(numbers.size(), 20u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(numbers[k], k);
  EXPECT_NE(thrown.find("client not started"), std::string::npos) << thrown;
}

// A dispatcher that has no stream to the server yet refuses the runner with
// the retry trailer: the send waits for the runner's stream, quietly and
// without using up attempts; any other failure after it is an attempt again.
TEST(SchemaStreamerTest, ASendRefusedWithTheRetryTrailerWaitsForTheStreamBelowErrorLevel) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  // Drives the script of the send function: calls 1 to 30 are refused with the retry hint, call 31
  // fails in the ordinary way, and call 32 succeeds.
  int sends = 0;
  SchemaStreamer streamer(
      [&](const RunnerMessage&) {
        ++sends;
        if (sends <= 30) {
          throw link::stream::StreamError(
              grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           "dispatcher has no stream to the server yet"),
              2s);
        }
        if (sends == 31) throw Error("broken");
      },
      clock, [] { return 0.0; });
  SchemaStreamer::Attempts attempts;
  // Thirty is more than kAttempts, so the loop would throw if refusals used up attempts. The hint
  // of 2 s comes back as the 250 ms cap.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts),
              SchemaStreamer::kStreamPoll);
  }
  EXPECT_EQ(attempts.made, 0);
  EXPECT_EQ(logs.Count("failed to send table schema"), 0);
  // The first failure that counts is still attempt 0 after all the refusals, so its wait is the
  // first delay, with no jitter because the random value is 0.
  EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts), 5s);
  EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts), std::nullopt);
  EXPECT_EQ(logs.Count("failed to send table schema"), 1);
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "table schema send waits for the runner's stream") {
      EXPECT_EQ(e.value("level", ""), "debug");
    }
  }
}

TEST(SchemaStreamerTest, CancelEndsTheWaitAtOnceAndAnEndedContextMakesNoAttempt) {
  testing::FakeClock clock;
  int attempts = 0;
  SchemaStreamer streamer(
      [&](const RunnerMessage&) {
        ++attempts;
        throw Error("broken");
      },
      clock);
  // Never cancelled by time: the fake clock is not advanced in this test, so only Cancel can end
  // the wait.
  CancelableContext ctx = WithCancel(Context::Background());
  std::string thrown;
  std::jthread task([&] {
    try {
      streamer.Stream(ctx, TableMessage("t1"));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  });
  // Makes sure the first attempt has failed and the wait has begun; an earlier Cancel could stop
  // the attempt itself.
  clock.WaitForSleepers(1);
  ctx.Cancel();
  task.join();
  EXPECT_EQ(attempts, 1);
  EXPECT_NE(thrown.find("context canceled"), std::string::npos) << thrown;

  // The Context has already ended, so this throws before calling the send function and the count
  // stays at 1.
  EXPECT_THROW(streamer.Stream(ctx, TableMessage("t2")), Error);
  EXPECT_EQ(attempts, 1);
}

TEST(SchemaStreamerTest, TryStreamMakesOneAttemptACallAndReturnsTheWaitBeforeTheNext) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  std::vector<std::string> ids;
  SchemaStreamer streamer(
      [&](const RunnerMessage& m) {
        ids.push_back(m.message_id());
        if (ids.size() <= 2) throw Error(fmt::format("down {}", ids.size()));
      },
      clock, [] { return 0.25; });
  SchemaStreamer::Attempts attempts;
  // A random value of 0.25 gives 25 ms of jitter. The base doubles from 5 s to 10 s on the next
  // call because `attempts` is passed along.
  EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts), 5s + 25ms);
  EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts), 10s + 25ms);
  EXPECT_EQ(streamer.TryStream(Context::Background(), TableMessage("t1"), attempts), std::nullopt);
  // The successful attempt is counted too: two failures and one send.
  EXPECT_EQ(attempts.made, 3);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);  // fresh envelopes
  EXPECT_EQ(logs.Count("failed to send table schema"), 2);
  EXPECT_FALSE(clock.NextWakeUp().has_value()) << "TryStream never sleeps";

  // An ended Context: no attempt, the errors so far in what is thrown.
  SchemaStreamer::Attempts failed{2, "down 1\ndown 2"};
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  try {
    streamer.TryStream(ctx, TableMessage("t2"), failed);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The Context's reason comes first, then the earlier errors, one a line.
    EXPECT_STREQ(e.what(), "table schema message not sent: context canceled: down 1\ndown 2");
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(SchemaStreamerTest, ConsumeEndsWithItsChannelOrItsContext) {
  std::vector<std::string> sent;
  SchemaStreamer streamer(
      [&](const RunnerMessage& m) { sent.push_back(m.table_schema().schema().name()); });
  // Room for four, so both sends finish although nobody is receiving yet.
  Channel<RunnerMessage> messages(4);
  ASSERT_TRUE(messages.Send(Context::Background(), TableMessage("a")));
  ASSERT_TRUE(messages.Send(Context::Background(), TableMessage("b")));
  messages.Close();
  // Messages still buffered when the channel closes are delivered before Consume returns.
  EXPECT_NO_THROW(streamer.Consume(Context::Background(), messages));
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));

  // Empty and never closed, so only the ended Context can make Consume leave, and it does so with
  // the Context's own error type.
  Channel<RunnerMessage> open(1);
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_THROW(streamer.Consume(ctx, open), CanceledError);
}

}  // namespace
}  // namespace sentrel::schema::exporter
