// The fake provider's items, pauses and end.
#include "inventory/fake_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "base/error.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// A clock whose sleeps end at once, moving it on, and are recorded.
class PauseRecorder : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SystemClock::time_point SystemNow() const override { return SystemClock::now(); }
  // Returns false once the context has ended, as a real sleep would; without that the provider's
  // loop could miss its end.
  bool SleepUntil(const Context& ctx, TimePoint until) override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    // The pause is measured against the recorder's own time before that time moves on, so both
    // steps share one lock. The maximum keeps the time from running backwards when `until` already
    // lies in the past.
    pauses_.push_back(until - now_);
    now_ = std::max(now_, until);
    return true;
  }
  std::vector<Duration> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> pauses_;
};

// Draws 200 items and checks their fixed parts exactly and their random parts by pattern or range.
TEST(FakeProvider, ItemsOfTwoProjectsEachAfterAPauseUnderASecond) {
  PauseRecorder clock;
  FakeProvider provider(clock);
  EXPECT_EQ(provider.ID(), "fake");
  // A limit in real time, so that a provider that sends nothing fails the test instead of hanging
  // it.
  auto ctx = WithTimeout(Context::Background(), 20s);
  auto channel = provider.Start(ctx);

  std::set<std::string> projects, metadata_projects;
  for (int i = 0; i < 200; ++i) {
    auto any = channel->Receive(ctx);
    ASSERT_TRUE(any.has_value());
    auto item = std::any_cast<ProjectScopedIngestion>(*any);
    projects.insert(item.project_id);
    ASSERT_TRUE(item.ingestion && item.callbacks);
    EXPECT_EQ(item.ingestion->version(), "fake/v1");
    EXPECT_EQ(item.ingestion->type(), "dummy");
    EXPECT_TRUE(std::regex_match(item.ingestion->id(), std::regex("fake-[0-9]+")))
        << item.ingestion->id();
    const auto& data = item.ingestion->metadata().unspecified_metadata().data();
    // The copy into a std::map gives the entries a fixed order, which ElementsAre needs; a
    // protobuf map has none.
    std::map<std::string, std::string> entries(data.begin(), data.end());
    metadata_projects.insert(entries["project_id"]);
    // This value is random, so it is checked apart, through the set above.
    entries.erase("project_id");
    EXPECT_THAT(entries,
                ElementsAre(Pair("baz", "dum"), Pair("foo", "bar"), Pair("org_id", "fake_org"),
                            Pair("tags", "foo=bar,fake=true")));
  }
  const std::set<std::string> two{"fake_proj_0", "fake_proj_1"};
  // With 200 even draws, missing one of the two projects is practically impossible.
  EXPECT_EQ(projects, two);
  EXPECT_EQ(metadata_projects, two);
  provider.Shutdown();  // also while the task waits for the next receive

  // One pause before each item: whole milliseconds from 0 to 999.
  auto pauses = clock.Pauses();
  // At least 200, not exactly: the task may already have paused for the next item before Shutdown
  // stopped it.
  ASSERT_GE(pauses.size(), 200u);
  Duration total{0};
  for (Duration p : pauses) {
    EXPECT_GE(p, Duration::zero());
    EXPECT_LT(p, 1s);
    EXPECT_EQ(p % 1ms, Duration::zero());
    total += p;
  }
  // The bound is 20 s, while pauses averaging 499.5 ms add up to about 100 s, so chance does not
  // fail it.
  EXPECT_GT(total, 200 * 100ms);  // not all near zero: about half a second on average
}

TEST(FakeProvider, CallbacksOnlyLog) {
  sentrel::testing::LogCapture logs;
  sentrel::testing::FakeClock clock;
  // Without this the provider's first pause would wait for somebody to advance the clock.
  clock.set_auto_advance(true);
  FakeProvider provider(clock);
  auto ctx = WithTimeout(Context::Background(), 20s);
  auto item = std::any_cast<ProjectScopedIngestion>(*provider.Start(ctx)->Receive(ctx));
  // The callbacks are called after the provider has ended, which they must survive.
  provider.Shutdown();

  pb::IngestionResult result;
  *result.mutable_ingestion() = *item.ingestion;
  item.callbacks->Success(ctx, result);
  // A null result stands for a call that failed as a whole, hence the empty id expected below.
  item.callbacks->Failure(ctx, nullptr, std::make_exception_ptr(Error("transport down")));
  EXPECT_THAT(logs.Values("successfully ingested", "id"), ElementsAre(item.ingestion->id()));
  EXPECT_THAT(logs.Values("failed to ingest", "id"), ElementsAre(""));
  EXPECT_THAT(logs.Values("failed to ingest", "error"), ElementsAre("transport down"));
}

}  // namespace
}  // namespace sentrel::inventory
