// Unit tests of the statistics collector: banners, clamps, the query-text
// JSON, the id set, and the window arithmetic of the wait-states scraper
// driven by a fake clock.
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/codec/string_codec.h"
#include "base/error.h"
#include "base/text.h"
#include "stats/query_stats.h"
#include "stats/query_text_json.h"
#include "stats/query_texts.h"
#include "stats/wait_states.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/stats/scripted_provider.h"
#include "testing/test_scheduler.h"

namespace sentrel::stats {
namespace {

using namespace std::chrono_literals;
using testing::At;

// The third case puts a word before the distribution name, so the name need not open the banner.
// "17devel" has no dotted version after the name and has to fail with the whole banner quoted in
// the error, not be read as version 17.
TEST(ParseBanner, ReadsDistributionAndVersion) {
  struct Case {
    std::string banner;
    std::string distro, version;
  } cases[] = {
      {"PostgreSQL 16.4 on x86_64-pc-linux-gnu, compiled by gcc", "PostgreSQL", "16.4"},
      {"Vantorel 15.3 (build 7) on aarch64", "Vantorel", "15.3"},
      {"x PostgreSQL 15.10", "PostgreSQL", "15.10"},
  };
  for (const auto& c : cases) {
    auto [d, v] = ParseBanner(c.banner);
    EXPECT_EQ(d, c.distro) << c.banner;
    EXPECT_EQ(v, c.version) << c.banner;
  }
  try {
    ParseBanner("PostgreSQL 17devel on x86_64");
    FAIL() << "a development banner was read";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "cannot extract pg distribution and version from version()=\"PostgreSQL 17devel "
                 "on x86_64\"");
  }
}

// The result stays strictly below a non-zero maximum: 15 of 10 becomes 9, and 9 of 10 is kept. The
// lower bound of 1 wins over the upper one, so 2 of 1 gives 1 and not 0.
TEST(CheckBucketsCount, ClampsToTheExtensionsMaximum) {
  struct Case {
    uint32_t count;
    uint64_t max;
    uint32_t want;
  } cases[] = {
      {2, 10, 2}, {15, 10, 9}, {0, 10, 1},
      {2, 1, 1},  {9, 10, 9},  {7, 0, 7},  // max 0: no upper bound
  };
  log::Logger quiet;
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBucketsCount(quiet, c.count, c.max), c.want) << c.count << " of " << c.max;
  }
}

TEST(QueryTextJson, KeepsEveryNumbersDigits) {
  std::string in =
      R"({"query_id": 9223372036854775807, "z": [1.50, -7, 1e300, 0.1000], "query_text": "x\u00e9\n", "a": {"b": null, "c": true}})";
  EXPECT_EQ(
      WriteJson(ParseJsonKeepingNumbers(in)),
      R"({"a":{"b":null,"c":true},"query_id":9223372036854775807,"query_text":"xé\n","z":[1.50,-7,1e300,0.1000]})");
  EXPECT_EQ(QueryIDOf(in), INT64_MAX);
  // A missing id reads as 0, while an id that is present but is a fraction or a string is an
  // error.
  EXPECT_EQ(QueryIDOf(R"({"query_text": "x"})"), 0);
  EXPECT_THROW(QueryIDOf(R"({"query_id": 1.5})"), Error);
  EXPECT_THROW(QueryIDOf(R"({"query_id": "12"})"), Error);
}

TEST(QueryTextJson, RefusesDeepNesting) {
  // One level more than allowed is refused, and exactly kMaxJsonDepth levels still parse. Both
  // inputs are balanced, so depth is the only thing that can make the first one fail.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  try {
    ParseJsonKeepingNumbers(deep);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("limit of 64"), std::string::npos) << e.what();
  }
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(ParseJsonKeepingNumbers(ok));
}

// A short row comes back byte for byte, with its spaces and key order. A long one is written anew
// with sorted keys, and only the text of query_text changes; the other numbers keep their digits.
TEST(EncodeQueryText, ShortPlainLongCompressedNumbersKept) {
  auto codec = codec::NewBrotliBase64Codec(1'000'000);
  log::Logger quiet;
  std::string short_row =
      R"({"query_id": 9223372036854775807, "query_text": "SELECT 1", "x": 1.50})";
  EXPECT_EQ(EncodeQueryText(quiet, *codec, short_row), short_row);

  std::string text;
  // Fifty pieces of 23 characters make a text of 1150 characters. With just three column names in
  // turn it is very repetitive and compresses well.
  for (int i = 0; i < 50; ++i) text += "SELECT col_" + std::to_string(i % 3) + " FROM tab; ";
  std::string long_row = R"({"query_id": 9223372036854775807, "query_text": ")" + text +
                         R"(", "x": 1.50, "dbname": "d"})";
  std::string out = EncodeQueryText(quiet, *codec, long_row);
  JsonValue v = ParseJsonKeepingNumbers(out);
  EXPECT_EQ(v.members["query_id"].text, "9223372036854775807");
  EXPECT_EQ(v.members["x"].text, "1.50");
  const std::string& sent = v.members["query_text"].text;
  ASSERT_TRUE(sent.starts_with("C:")) << sent;
  // Decode is given the field with its "C:" prefix still on.
  EXPECT_EQ(codec->Decode(sent), text);
  EXPECT_TRUE(out.starts_with(R"({"dbname":"d","query_id":)")) << out;  // keys sorted
}

// A null, a missing field and a number share one error message. An empty string is different: the
// row comes back unchanged and the problem only shows up in the log.
TEST(EncodeQueryText, ANonStringTextFailsAndAnEmptyOneStaysAsItIs) {
  auto codec = codec::NewBrotliBase64Codec(1'000'000);
  log::Logger quiet;
  for (std::string row : {R"({"query_id": 1, "query_text": null})", R"({"query_id": 1})",
                          R"({"query_id": 1, "query_text": 5})"}) {
    try {
      EncodeQueryText(quiet, *codec, row);
      FAIL() << row;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "json_data does not contain query_text field");
    }
  }
  testing::LogCapture logs;
  std::string empty = R"({"query_id": 1, "query_text": ""})";
  // This call uses the default logger instead of the quiet one, since the captured log is checked
  // below.
  EXPECT_EQ(EncodeQueryText(log::Default(), *codec, empty), empty);
  EXPECT_TRUE(logs.Has("failed to encode the query_text field", "error", "input string is empty"));
}

// Inserting never evicts. With a maximum of 2, the call at size 1 removes nothing, two more ids
// bring the set to 3, and only the next EvictAllIfFull clears it, all at once.
TEST(QueryTextsSet, EmptiesWhenFull) {
  QueryTexts set(2);
  EXPECT_TRUE(set.PutIfAbsent(1));
  EXPECT_FALSE(set.PutIfAbsent(1));
  set.EvictAllIfFull();
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_TRUE(set.PutIfAbsent(2));
  EXPECT_TRUE(set.PutIfAbsent(3));  // beyond the maximum within one read
  EXPECT_TRUE(set.IsFull());
  set.EvictAllIfFull();
  EXPECT_EQ(set.Size(), 0u);
}

// The first window is 10:07:30 less 120s, which is 10:05:30, cut to 10:05 and moved on to
// 10:06:00. A success moves the start by 120s to 10:08:00. The failed send and the failed read
// leave it there, and the empty read of that window lets the last tick go on to 10:10:00.
TEST(WaitStatesScraper, WindowsFollowTheClockAndRepeatUntilDone) {
  testing::FakeClock clock;
  auto provider = std::make_shared<testing::ScriptedProvider>();
  config::WaitStates conf{.buckets_count = 2, .bucket_duration = 60s, .bucket_offset = 1s};
  testing::TestScheduler scheduler(clock);
  WaitStatesScraper scraper(log::Logger(), conf, At("2026-12-19T10:07:30Z"), provider, 60s);
  EXPECT_EQ(scraper.interval(), 120s);

  // Per tick: what the read gives and whether the send fails.
  enum Outcome { kSent, kSendFails, kReadFails, kEmpty };
  struct Step {
    Outcome outcome;
    const char* want_start;
  } steps[] = {
      {kSent, "2026-12-19T10:06:00Z"},      {kSendFails, "2026-12-19T10:08:00Z"},
      {kReadFails, "2026-12-19T10:08:00Z"}, {kEmpty, "2026-12-19T10:08:00Z"},
      {kSent, "2026-12-19T10:10:00Z"},
  };
  // The front entry is the outcome of the current tick. The provider and the sink both look at it
  // without removing it, so that they agree; the loop below pops it once the tick is over.
  std::deque<Outcome> script;
  for (const auto& s : steps) script.push_back(s.outcome);
  std::mutex mu;
  provider->answer = [&](WallTime start, Duration) {
    std::lock_guard lock(mu);
    Outcome o = script.front();
    if (o == kReadFails) throw Error("read failed");
    TimeSeries ts{.type = sentr::api::private_::Data::VTL_WAIT_STATES};
    if (o != kEmpty) ts.samples.push_back(MakeSample(start, "{}", "1.0"));
    return ts;
  };
  int sends = 0;
  Sink sink = [&](const TimeSeries&) {
    std::lock_guard lock(mu);
    // The count goes up before the throw, so the broken send is included: two good sends and one
    // failed make 3.
    ++sends;
    Outcome o = script.front();
    if (o == kSendFails) throw Error("stream broken");
  };
  CancelableContext ctx = WithCancel(Context::Background());
  Scheduler::Handle task = scraper.Start(ctx, scheduler, scheduler.scheduler().NewLane(), sink);
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The clock is advanced only once the scheduler sleeps on it, so that each step of one
    // interval brings one tick.
    clock.WaitForSleepers(1);
    clock.Advance(120s);
    auto calls = provider->WaitCalls(i + 1);
    // This must stop the test on a mismatch, because calls[i] is read right after it.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(FormatRFC3339Nano(calls[i].start), steps[i].want_start) << "tick " << i;
    // The read covers the 120s interval less the offset of 1s.
    EXPECT_EQ(calls[i].interval, 119s);
    clock.WaitForSleepers(1);  // the tick is handled
    // The mutex is taken only after the wait. The callbacks need it to finish the tick, so holding
    // it while waiting would block them.
    std::lock_guard lock(mu);
    script.pop_front();
  }
  ctx.Cancel();
  // The task is stopped first because the count below is read without the mutex.
  task.Stop();
  EXPECT_EQ(sends, 3);
}

// Zero buckets give an interval of 0 and a duration of -1s gives a negative one; both are refused
// in the constructor, before anything is scheduled.
TEST(Scrapers, RefuseDisabledSectionsAndIntervalsThatCannotTick) {
  auto provider = std::make_shared<testing::ScriptedProvider>();
  EXPECT_THROW(
      WaitStatesScraper(log::Logger(), config::WaitStates{.enabled = false}, {}, provider, 60s),
      Error);
  EXPECT_THROW(
      WaitStatesScraper(log::Logger(), config::WaitStates{.buckets_count = 0}, {}, provider, 60s),
      Error);
  EXPECT_THROW(WaitStatesScraper(log::Logger(), config::WaitStates{}, {}, provider, -1s), Error);
}

}  // namespace
}  // namespace sentrel::stats
