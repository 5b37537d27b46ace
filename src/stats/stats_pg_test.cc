// Tests of the statistics collector against a real server: a cluster of the
// mimic tree (testing/pg_mimic) with the statistics extensions' mimics in
// vtl_internals, and, end to end, a real runner connected to a fake Run
// server. Scrapers tick on a fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/codec/string_codec.h"
#include "base/error.h"
#include "base/text.h"
#include "db/connect.h"
#include "db/errors.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "stats/collector.h"
#include "stats/query_stats.h"
#include "stats/query_text_json.h"
#include "stats/query_texts.h"
#include "stats/recommendations.h"
#include "stats/wait_states.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/runner/fake_run_server.h"
#include "testing/stats/scripted_provider.h"
#include "testing/test_scheduler.h"
#include "testing/within.h"

namespace sentrel::stats {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sentrel_stream::v1::RunnerMessage;
using testing::At;

using testing::Within;

// A mimic cluster (one per test process) and its databases.
class Mimic {
 public:
  // With `settings_module` false the cluster gets an empty module list; the last test uses this to
  // run the collector where the settings of vtl_stat_monitor are missing.
  explicit Mimic(bool settings_module = true)
      : cluster_(testing::MimicClusterOptions(settings_module
                                                  ? std::vector<std::string>{"vtl_stat_monitor"}
                                                  : std::vector<std::string>{})) {}

  // The test role's DSN into `dbname`.
  std::string Dsn(const std::string& dbname) const {
    // Swaps the database name inside the cluster's DSN. The name has 12 characters, so slash + 13
    // is the position of the '?': "/sentrel_test?a=b" with "r1" becomes "/r1?a=b". This relies on
    // the DSN naming sentrel_test and having a query part.
    std::string dsn = cluster_.dsn();
    size_t slash = dsn.find("/sentrel_test?");
    return dsn.substr(0, slash + 1) + dbname + dsn.substr(slash + 13);
  }
  std::unique_ptr<db::Pgx> Pool(const std::string& dbname, const std::string& app = "stats test") {
    return db::Connect(Within(30s), Dsn(dbname), app);
  }
  // The bootstrap superuser over the owner-only socket.
  std::unique_ptr<db::Pgx> Superuser(const std::string& dbname) {
    return db::Connect(Within(30s),
                       fmt::format("host={} port={} user=postgres dbname={}", cluster_.socket_dir(),
                                   cluster_.port(), dbname),
                       "stats test admin");
  }
  // A new database of the test role with `extensions` in vtl_internals.
  std::unique_ptr<db::Pgx> Database(const std::string& name,
                                    const std::vector<std::string>& extensions) {
    // The statement has to be sent from a database that already exists, hence the pool into
    // sentrel_test, which is destroyed at the end of this line. The name is joined into the text
    // because SQL takes no parameter for an identifier, so callers pass plain lower-case names.
    Pool("sentrel_test")->Exec(Within(30s), "CREATE DATABASE " + name);
    auto pool = Pool(name);
    pool->Exec(Within(30s), "CREATE SCHEMA vtl_internals");
    for (const auto& e : extensions) {
      // The schema matters: QueryPGExtensionVersion looks in vtl_internals alone, so an extension
      // created elsewhere would count as not installed.
      pool->Exec(Within(30s), "CREATE EXTENSION " + e + " SCHEMA vtl_internals");
    }
    return pool;
  }
  testing::PostgresCluster& cluster() { return cluster_; }

 private:
  testing::PostgresCluster cluster_;
};

json Parse(const Sample& s) { return json::parse(s.sample()); }

// Gives the field names as a set, so comparing it with an expected set fails on a missing field
// and on an extra one alike, whatever their order in the JSON.
std::set<std::string> Keys(const json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST(StatsFacts, SystemInfoExtensionVersionsAndTheClock) {
  Mimic pg;
  auto pool = pg.Database("facts", {"halvern"});
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  EXPECT_EQ(info.pg_distro, "PostgreSQL");
  // The check holds the major version alone, so a minor update of the server binaries does not
  // break it.
  EXPECT_TRUE(info.pg_version.starts_with("15.")) << info.pg_version;
  // An hour leaves room for a slow machine, yet a clock read in the wrong zone, say two hours off,
  // would still fail.
  EXPECT_LT(std::chrono::abs(info.ref_timestamp - SystemClock::now()), 1h);
  // NOW() is the start of its transaction, and this one begins after the transaction of
  // ReadSystemInfo. Equal times are allowed.
  EXPECT_LE(info.ref_timestamp, Now(Within(30s), *pool));

  EXPECT_EQ(QueryPGExtensionVersion(Within(30s), *pool, "halvern"), "1.1");
  EXPECT_THROW(QueryPGExtensionVersion(Within(30s), *pool, "vtl_wait_states"), db::NoRowsError);
  // Installed, but outside vtl_internals: not installed.
  pool->Exec(Within(30s), "CREATE SCHEMA elsewhere");
  pool->Exec(Within(30s), "CREATE EXTENSION vtl_wait_states SCHEMA elsewhere");
  EXPECT_THROW(QueryPGExtensionVersion(Within(30s), *pool, "vtl_wait_states"), db::NoRowsError);
}

TEST(WaitStatesProvider, BucketsByFloorLabelledByTheirEndAndWindowsDisjoint) {
  Mimic pg;
  auto pool = pg.Database("ws", {"vtl_wait_states"});
  // The sampling intervals are powers of two, so a sum tells which rows went into it: 3 can be 1 +
  // 2 and nothing else.
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_wait_states_fixture
      (sample_time, query_id, wait_event, wait_event_type, sampling_interval) VALUES
      ('2026-12-19 10:06:10+00', 7, NULL, NULL, 1),
      ('2026-12-19 10:06:40+00', 7, NULL, NULL, 2),
      ('2026-12-19 10:06:50+00', 7, 'DataFileRead', 'IO', 4),
      ('2026-12-19 10:07:50+00', 7, NULL, NULL, 8),
      ('2026-12-19 10:08:10+00', 7, NULL, NULL, 16))");
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  WaitStatesProvider provider(log::Logger(), *pool, info, 60s);

  // 119 s from 10:06:00 ends at 10:07:59, one second short of two buckets, so the row of 10:08:10
  // stays out and the next window can start at 10:08:00 without overlap. The four rows inside give
  // three samples, because two of them share bucket and event.
  TimeSeries first = provider.FetchTimeSeries(Within(30s), At("2026-12-19T10:06:00Z"), 119s);
  EXPECT_EQ(first.type, sentr::api::private_::Data::VTL_WAIT_STATES);
  ASSERT_EQ(first.samples.size(), 3u);
  // :10 and :40 share one bucket, labelled by its end.
  EXPECT_EQ(FormatRFC3339Nano(SampleTime(first.samples[0])), "2026-12-19T10:07:00Z");
  json j = Parse(first.samples[0]);
  EXPECT_EQ(Keys(j), (std::set<std::string>{"bucket_duration", "query_id", "wait_event",
                                            "wait_event_duration", "wait_event_type"}));
  // The rows of 10:06:10 and 10:06:40 add up to 1 + 2. The 4 of 10:06:50 is in the same bucket but
  // has another event, so it gets a sample of its own.
  EXPECT_EQ(j["wait_event_duration"], 3);
  // The fixture rows have NULL for event and type; the sample reports such time as CPU instead of
  // a null.
  EXPECT_EQ(j["wait_event"], "CPU");
  EXPECT_EQ(j["wait_event_type"], "CPU");
  EXPECT_EQ(j["bucket_duration"], 60);
  EXPECT_EQ(j["query_id"], 7);
  EXPECT_EQ(first.samples[0].version(), "1.0");
  EXPECT_EQ(Parse(first.samples[1])["wait_event"], "DataFileRead");
  // 10:07:50 is floored to the bucket of 10:07:00, whose end is 10:08:00.
  EXPECT_EQ(FormatRFC3339Nano(SampleTime(first.samples[2])), "2026-12-19T10:08:00Z");

  TimeSeries second = provider.FetchTimeSeries(Within(30s), At("2026-12-19T10:08:00Z"), 119s);
  ASSERT_EQ(second.samples.size(), 1u);
  EXPECT_EQ(FormatRFC3339Nano(SampleTime(second.samples[0])), "2026-12-19T10:09:00Z");
  // 16 is the row of 10:08:10 by itself. Had the windows overlapped, the 8 of 10:07:50 would show
  // up as a second sample.
  EXPECT_EQ(Parse(second.samples[0])["wait_event_duration"], 16);
}

TEST(WaitStatesProvider, AMissingExtensionIsAnEmptyWindowAStatementErrorFails) {
  Mimic pg;
  auto pool = pg.Database("wsfail", {"vtl_wait_states"});
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  testing::LogCapture logs;
  WaitStatesProvider provider(log::Default(), *pool, info, 60s);
  // The extension stays installed and keeps its version, so the version lookup still succeeds and
  // the failure comes from the statement that calls the function.
  pg.Superuser("wsfail")->Exec(Within(30s),
                               "ALTER FUNCTION vtl_internals.vtl_wait_states_samples(timestamptz, "
                               "timestamptz) RENAME TO gone");
  // The text is checked as well as the type, hence no EXPECT_THROW. FAIL() records a failure and
  // returns from the test, so the handler below does not catch it.
  try {
    provider.FetchTimeSeries(Within(30s), At("2026-12-19T10:06:00Z"), 119s);
    FAIL() << "a missing function was read";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "failed to get wait states data: failed to query wait states data: "))
        << e.what();
  }
  // Now the version lookup itself finds no row. That is taken as a window without data, not as an
  // error, and leaves one log line; the failed read above must not have added another, as the
  // count covers both calls.
  pool->Exec(Within(30s), "DROP EXTENSION vtl_wait_states");
  TimeSeries ts = provider.FetchTimeSeries(Within(30s), At("2026-12-19T10:06:00Z"), 119s);
  EXPECT_TRUE(ts.samples.empty());
  EXPECT_EQ(logs.Count("Failed to query extension version"), 1);
}

// Drives a scraper's ticks on a fake clock.
struct Ticks {
  // The scheduler is built on the clock, so the clock is declared first and destroyed last.
  testing::FakeClock clock;
  testing::TestScheduler scheduler{clock};
  CancelableContext ctx = WithCancel(Context::Background());
  // The passes of `s`, until the handle goes (before the scraper does).
  [[nodiscard]] Scheduler::Handle Start(Scraper& s, Sink sink) {
    // The scraper gets a new lane, so no other entry can delay its passes. Tests keep the handle
    // in a variable declared after the scraper; locals go in reverse order, which stops the passes
    // before the scraper is destroyed.
    return s.Start(ctx, scheduler, scheduler.scheduler().NewLane(), std::move(sink));
  }
  // Advances the clock once the scraper sleeps towards its next tick (not
  // the one just fired, which it may not have woken from yet).
  void Fire(Duration d) {
    WaitForNextSleep();
    clock.Advance(d);
  }
  void WaitForNextSleep() {
    // The limit is on the real clock, since the fake one stands still while this loop waits. A
    // scraper that stops ticking then fails the test instead of hanging it.
    auto give_up = SteadyClock::now() + 20s;
    for (;;) {
      clock.WaitForSleepers(1);
      auto next = clock.NextWakeUp();
      // One sleeper is not enough, as it may be the one whose time has just come and which has not
      // run yet. A wake-up strictly later than the fake now means that the pass is over and its
      // next tick is set.
      if (next && *next > clock.Now()) return;
      if (SteadyClock::now() > give_up) {
        ADD_FAILURE() << "the scraper does not sleep towards a next tick";
        return;
      }
      std::this_thread::yield();
    }
  }
  // Ends the context before the members go, so that nothing started with it goes on waiting on a
  // clock that is about to be destroyed.
  ~Ticks() { ctx.Cancel(); }
};

TEST(QueryStatsScraper, StartsAtTheOpenBucketAndStepsPastTheLastSent) {
  Mimic pg;
  auto pool = pg.Database("qs", {"vtl_stat_monitor"});
  // The open bucket gives the scraper its starting cursor, 10:03:00. The samples do not come from
  // this table but from the scripted provider below, so the row serves the start and the later
  // reset.
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid) VALUES
      (4, '2026-12-19 10:03:00+00', false, 0))");
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  // Per tick: what the read gives (a sample of the bucket after the start)
  // and the window asked for.
  enum Outcome { kSent, kReadFails, kSendFails, kEmpty };
  // The fake sample lies 60 s after the window's start, and the next window starts one bucket
  // after the last sample sent. Start 10:03 gives a sample at 10:04 and a next start of 10:05; the
  // two failures leave it there; the send after them has its sample at 10:06 and moves the start
  // to 10:07.
  struct Step {
    Outcome outcome;
    const char* want_start;
  } steps[] = {
      {kSent, "2026-12-19T10:03:00Z"},       // the open bucket; next: after 10:04
      {kReadFails, "2026-12-19T10:05:00Z"},  // the cursor stays
      {kSendFails, "2026-12-19T10:05:00Z"},  // the cursor stays
      {kSent, "2026-12-19T10:05:00Z"},       // next: after 10:06
      {kEmpty, "2026-12-19T10:07:00Z"},      // back to the open bucket
      {kSent, "2026-12-19T10:03:00Z"},
  };
  // Guards `script` and `sent`, which the scraper's pass uses on another thread while the test
  // takes steps off the script.
  std::mutex mu;
  std::deque<Outcome> script;
  for (const auto& st : steps) script.push_back(st.outcome);
  auto provider = std::make_shared<testing::ScriptedProvider>();
  // The provider and the sink of one pass both look at the front of the script, so a step covers
  // the whole pass: a failed send still has a successful read before it.
  provider->answer = [&](WallTime start, Duration) {
    std::lock_guard lock(mu);
    if (script.front() == kReadFails) throw Error("statement failed");
    TimeSeries ts{.type = sentr::api::private_::Data::VTL_STAT_MONITOR};
    if (script.front() != kEmpty) ts.samples.push_back(MakeSample(start + 60s, "{}", "1.0"));
    return ts;
  };
  testing::LogCapture logs;
  config::QueryStats conf{.buckets_count = 15};
  Ticks t;
  QueryStatsScraper scraper(conf, *pool, log::Default(), info, provider, 60s);
  int sent = 0;
  Scheduler::Handle running = t.Start(scraper, [&](const TimeSeries&) {
    std::lock_guard lock(mu);
    if (script.front() == kSendFails) throw Error("stream broken");
    ++sent;
  });
  for (size_t i = 0; i < std::size(steps); ++i) {
    t.Fire(540s);  // 15 clamped to max 10 - 1 = 9 buckets of 60 s
    auto calls = provider->WaitCalls(i + 1);
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(FormatRFC3339Nano(calls[i].start), steps[i].want_start) << "tick " << i;
    EXPECT_EQ(calls[i].interval, 540s);
    // The step may be removed only after the pass has ended. Popped right after the read, it would
    // leave the sink of the same pass looking at the outcome of the next step.
    t.WaitForNextSleep();  // the tick is handled
    std::lock_guard lock(mu);
    script.pop_front();
  }
  std::lock_guard lock(mu);
  // The three kSent steps. The empty read is not handed to the sink, or the count would be four.
  EXPECT_EQ(sent, 3);
  // Six ticks, one warning: the configured 15 buckets are brought down to the limit once and not
  // at each tick.
  EXPECT_EQ(logs.Count("configured num of bucket is greater than max allowed: falling back to "
                       "max value from settings"),
            1);
  EXPECT_EQ(logs.Count("cannot fetch query stats"), 1);
  EXPECT_EQ(logs.Count("cannot send query stats sample"), 1);
}

TEST(Scrapers, AWindowWhoseExtensionVersionCannotBeReadCountsAsEmpty) {
  Mimic pg;
  auto pool = pg.Database("noext", {});
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  // Replaces the real clock reading with a fixed one, which makes the starts of the windows below
  // predictable.
  info.ref_timestamp = At("2026-12-19T10:07:30Z");

  // Wait states: the windows keep advancing without data.
  {
    auto real = std::make_shared<WaitStatesProvider>(log::Logger(), *pool, info, 60s);
    auto provider = std::make_shared<testing::ScriptedProvider>();
    // The scripted provider hands each call to the real one and records it, so the test sees the
    // start that was asked for while the answer comes from the server. The answer gets no Context,
    // hence the deadline made here.
    provider->answer = [&](WallTime start, Duration d) {
      return real->FetchTimeSeries(Within(30s), start, d);
    };
    Ticks t;
    WaitStatesScraper scraper(log::Logger(), config::WaitStates{}, info.ref_timestamp, provider,
                              60s);
    // The sink throws, so an empty batch passed to it would be a failed send and hold the window
    // back.
    Scheduler::Handle running =
        t.Start(scraper, [](const TimeSeries&) { throw Error("nothing to send"); });
    for (int i = 0; i < 3; ++i) {
      t.Fire(120s);
      provider->WaitCalls(i + 1);
    }
    auto calls = provider->WaitCalls(3);
    // Two empty reads have moved the start on before this third one. A cursor that waited for data
    // would ask for the first start again.
    EXPECT_EQ(FormatRFC3339Nano(calls[2].start), "2026-12-19T10:10:00Z");
  }

  // Query statistics: an empty read resets the cursor to the open bucket;
  // without one the following ticks only retry the reset, until the
  // extension answers again.
  pool->Exec(Within(30s), "CREATE EXTENSION vtl_stat_monitor SCHEMA vtl_internals");
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid) VALUES
      (4, '2026-12-19 10:03:00+00', false, 0))");
  auto real = std::make_shared<QueryStatsProvider>(log::Logger(), *pool, info,
                                                   [](const Context&) { return Duration(60s); });
  auto provider = std::make_shared<testing::ScriptedProvider>();
  provider->answer = [&](WallTime start, Duration d) {
    return real->FetchTimeSeries(Within(30s), start, d);
  };
  testing::LogCapture logs;
  Ticks t;
  QueryStatsScraper scraper(config::QueryStats{}, *pool, log::Default(), info, provider, 60s);
  Scheduler::Handle running = t.Start(scraper, [](const TimeSeries&) {});
  t.clock.WaitForSleepers(1);  // started at the open bucket
  // Dropped only after the scraper sleeps, because it reads its starting bucket from the extension
  // when it starts. Dropped earlier, the window checked below would have no 10:03:00 to begin at.
  pool->Exec(Within(30s), "DROP EXTENSION vtl_stat_monitor");
  // This tick still has a valid start, so it reads; the read comes back empty, and the reset that
  // follows finds no open bucket because the extension is gone.
  t.Fire(120s);
  auto calls = provider->WaitCalls(1);
  EXPECT_EQ(FormatRFC3339Nano(calls[0].start), "2026-12-19T10:03:00Z");
  t.Fire(120s);  // no valid start: only the reset
  t.Fire(120s);
  t.WaitForNextSleep();
  // Three ticks but one read: without a start the second and third did not reach the provider.
  EXPECT_EQ(provider->WaitCalls(1).size(), 1u);
  // One line for each of the two ticks that had nothing but the reset to try.
  EXPECT_EQ(logs.Count("no success for last scraping: resetting start time"), 2);
  pool->Exec(Within(30s), "CREATE EXTENSION vtl_stat_monitor SCHEMA vtl_internals");
  // The new open bucket is at 10:05:00, not 10:03:00, so the next window shows whether its start
  // was read afresh or kept from before.
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid) VALUES
      (6, '2026-12-19 10:05:00+00', false, 0))");
  t.Fire(120s);  // the reset finds the open bucket
  // The tick before this one restored the cursor without reading samples, so the second call to
  // the provider belongs to this tick.
  t.Fire(120s);
  calls = provider->WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(FormatRFC3339Nano(calls[1].start), "2026-12-19T10:05:00Z");
}

TEST(QueryStatsProvider, ClosedBucketsOfTheWindowWithTheExtensionsSettings) {
  Mimic pg;
  auto pool = pg.Database("qsread", {"vtl_stat_monitor"});
  // The window below is 10:03:00 to 10:05:00. Bucket 1 is just before it, bucket 2 is on its lower
  // end, bucket 3 on its upper end, and bucket 4 is open and lies past it. The row with query id 0
  // shares bucket 2, so only its id can keep it out.
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid, calls, min_exec_time, max_exec_time,
       td_calls, td_means) VALUES
      (1, '2026-12-19 10:02:00+00', true, 11, 1, 0, 0, '{}', '{}'),
      (2, '2026-12-19 10:03:00+00', true, 11, 3, 0.5, 2.25, '{1,2}', '{0.5,1.5}'),
      (2, '2026-12-19 10:03:00+00', true, 0, 9, 0, 0, '{}', '{}'),
      (3, '2026-12-19 10:05:00+00', true, 12, 1, 0, 0, '{}', '{}'),
      (4, '2026-12-19 10:06:00+00', false, 12, 1, 0, 0, '{}', '{}'))");
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  QueryStatsProvider provider(log::Logger(), *pool, info,
                              [](const Context&) { return Duration(60s); });
  TimeSeries ts = provider.FetchTimeSeries(Within(30s), At("2026-12-19T10:03:00Z"), 120s);
  ASSERT_EQ(ts.samples.size(), 2u);  // both ends included; no open bucket, no query id 0
  EXPECT_EQ(FormatRFC3339Nano(SampleTime(ts.samples[0])), "2026-12-19T10:03:00Z");
  EXPECT_EQ(FormatRFC3339Nano(SampleTime(ts.samples[1])), "2026-12-19T10:05:00Z");
  json j = Parse(ts.samples[0]);
  EXPECT_EQ(Keys(j),
            (std::set<std::string>{"bucket_duration", "calls", "max_exec_time", "min_exec_time",
                                   "query_id", "td_calls", "td_compression", "td_means"}));
  // The compression is a JSON string while the bucket duration is a number. The comparison tells
  // the two apart, so a change of type would fail here even with the same digits.
  EXPECT_EQ(j["td_compression"], "100");
  EXPECT_EQ(j["bucket_duration"], 60);
  EXPECT_EQ(j["calls"], 3);
  // 2.25 has an exact binary form, so plain equality works without a tolerance.
  EXPECT_EQ(j["max_exec_time"], 2.25);
  EXPECT_EQ(ts.samples[0].version(), "1.0");
}

TEST(QueryTexts, OncePerIdPlainOrCompressedAndAFailedSendIsSentNextTick) {
  Mimic pg;
  auto pool = pg.Database("qt", {"vtl_wait_states", "vtl_stat_monitor"});
  // 40 statements of 21 characters make 840 very repetitive characters, a text that gains from
  // compression, unlike 'SELECT 1'.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "SELECT a, b FROM t" + std::to_string(i % 2) + "; ";
  // The first id is the largest 64-bit signed integer. Read through a double it would be rounded
  // to another number, and the lookup by id below would miss it. The same id goes into the second
  // extension too, with the same text.
  pool->Exec(Within(30s),
             R"(INSERT INTO vtl_internals.vtl_wait_states_fixture
                (sample_time, query_id, query, dbname, username) VALUES
                (NOW() - INTERVAL '20 seconds', 9223372036854775807, 'SELECT 1', 'qt', 'u'),
                (NOW() - INTERVAL '15 seconds', 5, $1, 'qt', 'u'))",
             {long_text});
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, queryid, query, relations, username, datname) VALUES
      (1, NOW() - INTERVAL '10 seconds', 9223372036854775807, 'SELECT 1', '{t}', 'u', 'qt'))");
  // Read after the rows are in. The first window starts 60 s before this time, so rows 10 to 20 s
  // old are inside it as long as the setup takes less than about 40 s.
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  auto cache = std::make_shared<QueryTexts>(200);
  std::shared_ptr<codec::StringCodec> codec = codec::NewBrotliBase64Codec(1'000'000'000);
  auto provider = std::make_shared<QueryTextsProvider>(*pool, log::Default(), cache, codec);
  config::QueryTexts conf{.scraping_interval = 120s, .scraping_offset = 60s};
  Ticks t;
  QueryTextsScraper scraper(conf, *pool, log::Default(), info, provider, cache);
  std::mutex mu;
  std::vector<TimeSeries> sent;
  bool fail_next = true;
  std::condition_variable cv;
  Scheduler::Handle running = t.Start(scraper, [&](const TimeSeries& ts) {
    std::lock_guard lock(mu);
    // The first batch is refused and the flag cleared under the lock. The waiting test is notified
    // before the throw, since nothing after it would run.
    if (fail_next) {
      fail_next = false;
      cv.notify_all();
      throw Error("stream broken");
    }
    sent.push_back(ts);
    cv.notify_all();
  });
  t.Fire(120s);  // the send fails
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !fail_next; }));
  }
  EXPECT_EQ(cache->Size(), 0u);  // a failed batch's ids stay eligible
  // Fire first waits for the scraper to sleep, so the failed send has been dealt with before the
  // clock moves on.
  t.Fire(120s);                  // the same window again
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !sent.empty(); }));
  }
  const TimeSeries& ts = sent[0];
  EXPECT_EQ(ts.type, sentr::api::private_::Data::QUERY_TEXT);
  ASSERT_EQ(ts.samples.size(), 2u);  // the id seen in both extensions once
  // Keyed by id so that the checks do not depend on the order of the samples.
  std::map<std::string, json> by_id;
  for (const auto& s : ts.samples) {
    EXPECT_EQ(s.version(), "2.0");
    by_id[std::to_string(QueryIDOf(s.sample()))] = Parse(s);
  }
  ASSERT_TRUE(by_id.contains("9223372036854775807"));
  EXPECT_EQ(by_id["9223372036854775807"]["query_text"], "SELECT 1");
  std::string enc = by_id["5"]["query_text"];
  // The prefix marks a compressed text; the short one above is sent as it is. Decoding must give
  // back all 840 characters, so nothing may be cut off.
  ASSERT_TRUE(enc.starts_with("C:")) << enc;
  EXPECT_EQ(codec->Decode(enc), long_text);
  // No `relations` here: id 5 is known from the wait states alone, whose row has no such value.
  EXPECT_EQ(Keys(by_id["5"]),
            (std::set<std::string>{"dbname", "query_id", "query_text", "username"}));
  t.clock.WaitForSleepers(1);  // the tick is handled
  // Both ids are in the set now that the batch was sent, where the refused send had left it at 0.
  // The count waits for the next sleep because the ids may be stored after the sink returns.
  EXPECT_EQ(cache->Size(), 2u);
}

TEST(QueryTextsScraper, CursorIsTheFirstSamplePlusAMicrosecondOrTheDatabaseClock) {
  Mimic pg;
  auto pool = pg.Database("qtcursor", {});
  SystemInfo info{.ref_timestamp = At("2026-12-19T10:00:00Z")};
  auto provider = std::make_shared<testing::ScriptedProvider>();
  // Atomic because the test switches it while the scraper's thread may read it.
  std::atomic<bool> give = true;
  provider->answer = [&](WallTime, Duration) {
    TimeSeries ts{.type = sentr::api::private_::Data::QUERY_TEXT};
    if (give) {
      ts.samples.push_back(
          MakeSample(At("2026-12-19T10:00:05.123456Z"), R"({"query_id":1})", "2.0"));
      ts.samples.push_back(MakeSample(At("2026-12-19T10:00:09Z"), R"({"query_id":2})", "2.0"));
    }
    return ts;
  };
  auto cache = std::make_shared<QueryTexts>(200);
  config::QueryTexts conf{.scraping_interval = 120s, .scraping_offset = 1s};
  Ticks t;
  QueryTextsScraper scraper(conf, *pool, log::Logger(), info, provider, cache);
  Scheduler::Handle running = t.Start(scraper, [](const TimeSeries&) {});
  t.Fire(120s);
  auto calls = provider->WaitCalls(1);
  // The clock fact of 10:00:00 less the offset of 1 s.
  EXPECT_EQ(FormatRFC3339Nano(calls[0].start), "2026-12-19T09:59:59Z");
  t.clock.WaitForSleepers(1);  // the tick is handled
  give = false;
  // Taken before the tick, this is the lower limit for the clock reading that the empty pass
  // makes; `after` is the upper one.
  WallTime before = Now(Within(30s), *pool);
  t.Fire(120s);  // empty: the cursor takes the database's clock
  calls = provider->WaitCalls(2);
  // The first sample, not the later one of 10:00:09, sets the cursor. Its 05.123456 is cut to
  // whole milliseconds, 05.123, and one microsecond is added, which gives 05.123001.
  EXPECT_EQ(FormatRFC3339Nano(calls[1].start), "2026-12-19T10:00:05.123001Z");
  t.clock.WaitForSleepers(1);
  WallTime after = Now(Within(30s), *pool);
  t.Fire(120s);
  calls = provider->WaitCalls(3);
  // The cursor holds whole milliseconds, so it may lie slightly before `before`; hence the floor
  // on this side. The millisecond on the other side covers the microsecond that is added to it.
  EXPECT_GE(calls[2].start, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(calls[2].start, after + 1ms);
  // Still the two ids of the first tick, as the empty one adds none and removes none.
  EXPECT_EQ(cache->Size(), 2u);
}

TEST(QueryTextsProvider, ANonStringTextFailsTheWindowAndAFullSetEmpties) {
  Mimic pg;
  auto pool = pg.Database("qtbad", {"vtl_stat_monitor"});
  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, queryid, query) VALUES
      (1, '2026-12-19 10:00:10+00', 1, 'SELECT 1'), (1, '2026-12-19 10:00:10+00', 2, 'SELECT 2'))");
  // Room for two ids, so the two rows above are just enough to fill it.
  auto cache = std::make_shared<QueryTexts>(2);
  std::shared_ptr<codec::StringCodec> codec = codec::NewBrotliBase64Codec(1000);
  QueryTextsProvider provider(*pool, log::Logger(), cache, codec);
  WallTime start = At("2026-12-19T10:00:00Z");
  // The read does not put ids into the set. They are added by hand below, in place of a scraper
  // whose batch was sent.
  EXPECT_EQ(provider.FetchTimeSeries(Within(30s), start, 60s).samples.size(), 2u);
  cache->PutIfAbsent(1);
  cache->PutIfAbsent(2);  // full: the next read empties it first
  EXPECT_EQ(provider.FetchTimeSeries(Within(30s), start, 60s).samples.size(), 2u);
  // The read before has emptied the set, so it now holds one id of two and is not full. It is kept
  // this time, and the row of id 1 is left out.
  cache->PutIfAbsent(1);
  EXPECT_EQ(provider.FetchTimeSeries(Within(30s), start, 60s).samples.size(), 1u);

  pool->Exec(Within(30s), R"(INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, queryid, query) VALUES (1, '2026-12-19 10:00:20+00', 3, NULL))");
  // Of an id already sent the row is dropped unread.
  cache->EvictAll();
  cache->PutIfAbsent(3);
  EXPECT_EQ(provider.FetchTimeSeries(Within(30s), start, 60s).samples.size(), 2u);
  // With id 3 unknown again its row has to be encoded. The NULL text then fails the whole window,
  // including the two good rows, instead of dropping one sample.
  cache->EvictAll();
  try {
    provider.FetchTimeSeries(Within(30s), start, 60s);
    FAIL() << "a NULL text was read";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "failed to get query texts: failed to encode query text: json_data does not "
                 "contain query_text field");
  }
  // That was the one extension installed here. With neither source left the read throws, unlike
  // the wait-states provider, which returns an empty window when its extension is gone.
  pool->Exec(Within(30s), "DROP EXTENSION vtl_stat_monitor");
  try {
    provider.FetchTimeSeries(Within(30s), start, 60s);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no target extensions found");
  }
}

TEST(Recommendations, EveryDatabaseWithTheExtensionIndexRowsFirstNoConnectionLeft) {
  Mimic pg;
  // The pass opens its pools with this pool's configuration, application name included. The name
  // is used nowhere else in this test, so the session count at the end can pick out the pass's
  // connections.
  auto pool = pg.Pool("sentrel_test", "stats recommendations");
  for (const char* name : {"r1", "r2", "r3"}) {
    auto db = pg.Database(name, std::string(name) == "r2" ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"halvern"});
    if (std::string(name) == "r2") continue;
    // fmt puts the database name in place of {0} and turns doubled braces into single ones, so
    // '{{1,2}}' reaches the server as the array '{1,2}'. Without the doubling fmt would take it
    // for a placeholder.
    db->Exec(Within(30s), fmt::format(R"(
        INSERT INTO vtl_internals.halvern_index_fixture(index, benefited_queryids)
          VALUES ('CREATE INDEX ON {0}.t (a)', '{{1,2}}');
        INSERT INTO vtl_internals.halvern_statistics_fixture(statistics, weight)
          VALUES ('CREATE STATISTICS ON a, b FROM {0}.t', 0.5))",
                                      name));
    db->Close();
  }
  SystemInfo info = ReadSystemInfo(Within(30s), *pool);
  HalvernRecommendationsProvider provider(log::Logger(), *pool, info);
  TimeSeries ts = provider.Recommendations(Within(30s));
  EXPECT_EQ(ts.type, sentr::api::private_::Data::HALVERN);
  std::vector<std::string> got;
  for (const auto& s : ts.samples) {
    json j = Parse(s);
    got.push_back(j["dbname"].get<std::string>() + ":" + j["type"].get<std::string>());
    EXPECT_EQ(j["pg_distro"], "PostgreSQL");
    EXPECT_EQ(j["ext_version"], "1.1");
    EXPECT_EQ(s.version(), "1.0");
    if (j["type"] == "INDEX") {
      EXPECT_EQ(Keys(j), (std::set<std::string>{"abs_benefit", "benefited_queryids", "dbname",
                                                "estimated_pct_cost_reduction",
                                                "estimated_size_in_bytes", "ext_version", "index",
                                                "pg_distro", "pg_version", "total_cost", "type"}));
    } else {
      EXPECT_EQ(Keys(j),
                (std::set<std::string>{"benefited_queryids", "dbname", "ext_version", "pg_distro",
                                       "pg_version", "statistics", "type", "weight"}));
    }
  }
  // The databases come in the order of their names, and within one the index rows precede the
  // statistics rows. r2 and sentrel_test lack the extension and add nothing, without ending the
  // pass.
  EXPECT_EQ(got,
            (std::vector<std::string>{"r1:INDEX", "r1:STATISTIC", "r3:INDEX", "r3:STATISTIC"}));
  // The pass's pools are closed: none of their sessions stays (a backend
  // leaves pg_stat_activity shortly after its client went).
  auto admin = pg.Superuser("postgres");
  // Starts at -1 so that the loop asks at least once. 2000 tries with 5 ms between them allow the
  // server about ten seconds to drop the sessions.
  int64_t left = -1;
  for (int i = 0; i < 2000 && left != 0; ++i) {
    admin
        ->QueryRow(Within(30s),
                   "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                   "'stats recommendations' AND datname <> 'sentrel_test'")
        .Scan(left);
    if (left != 0) Context::Background().SleepFor(5ms);
  }
  EXPECT_EQ(left, 0);
}

TEST(Recommendations, OnlyPostgresGivesNothing) {
  Mimic pg;
  // The test adds no database of its own, and sentrel_test is marked as a template here. That
  // leaves postgres, which the pass skips.
  pg.Superuser("postgres")->Exec(Within(30s), "ALTER DATABASE sentrel_test IS_TEMPLATE true");
  auto pool = pg.Pool("sentrel_test");
  HalvernRecommendationsProvider provider(log::Logger(), *pool, ReadSystemInfo(Within(30s), *pool));
  EXPECT_TRUE(provider.Recommendations(Within(30s)).samples.empty());
}

// Two databases' providers on one server with shared visits: a pass begun
// after another's visits reads again (it sees the change made in between),
// and each pass logs its own outcome of every database.
TEST(Recommendations, SharedVisitsAreNeverOlderThanThePass) {
  Mimic pg;
  auto pool_a = pg.Pool("sentrel_test", "stats recommendations");
  for (const char* name : {"r1", "r2"}) {
    auto db = pg.Database(name, std::string(name) == "r2" ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"halvern"});
    db->Close();
  }
  // The second provider's own database is r2, but both passes cover the whole server, so both want
  // a visit of r1 and could share it.
  auto pool_b = pg.Pool("r2", "stats recommendations");
  // One object for both providers; with one each there would be nothing to share and the test
  // would show nothing.
  auto shared = std::make_shared<db::SharedReads>();
  SystemInfo info = ReadSystemInfo(Within(30s), *pool_a);
  testing::LogCapture logs;
  HalvernRecommendationsProvider a(log::Default(), *pool_a, info, shared);
  HalvernRecommendationsProvider b(log::Default(), *pool_b, info, shared);
  auto indexes = [](const TimeSeries& ts) {
    std::vector<std::string> out;
    for (const auto& s : ts.samples) {
      json j = Parse(s);
      if (j["type"] == "INDEX")
        out.push_back(j["dbname"].get<std::string>() + ":" + j["index"].get<std::string>());
    }
    return out;
  };
  EXPECT_TRUE(indexes(a.Recommendations(Within(30s))).empty());
  // Written after the pass of `a` has returned and before that of `b` begins.
  pg.Pool("r1")->Exec(Within(30s), R"(
      INSERT INTO vtl_internals.halvern_index_fixture(index, benefited_queryids)
        VALUES ('CREATE INDEX ON t (a)', '{1}'))");
  // Had `b` been given the visit that `a` made, this list would be empty.
  EXPECT_EQ(indexes(b.Recommendations(Within(30s))),
            (std::vector<std::string>{"r1:CREATE INDEX ON t (a)"}));
  // sentrel_test and r2, once in each pass.
  EXPECT_EQ(logs.Count("Failed to query extension version"), 4);
  // The results are dropped once no pass is waiting for them, so a later pass has nothing stale to
  // take.
  EXPECT_EQ(shared->Kept(), 0u);
}

// A database whose recommendations wait on a lock costs the pass its visit
// deadline, not the pass: the databases after it are still visited, and the
// passes of the server's other databases that take the shared visit wait no
// longer either.
TEST(Recommendations, ALockedDatabaseCostsThePassItsVisitDeadlineOnly) {
  Mimic pg;
  auto pool_a = pg.Pool("sentrel_test", "stats recommendations");
  // a_locked sorts before r1, so the blocked visit comes first and r1 shows up only if the pass
  // goes on after it.
  for (const char* name : {"a_locked", "r1"}) {
    auto db = pg.Database(name, {"halvern"});
    db->Exec(Within(30s), R"(
        INSERT INTO vtl_internals.halvern_index_fixture(index, benefited_queryids)
          VALUES ('CREATE INDEX ON t (a)', '{1}'))");
    db->Close();
  }
  auto pool_b = pg.Pool("r1", "stats recommendations");
  auto locker = pg.Pool("a_locked", "stats locker");
  // The transaction stays open until the end of the test and keeps its lock for both passes.
  // ACCESS EXCLUSIVE is the mode that blocks even a plain SELECT.
  db::Tx lock = locker->Begin(Within(30s));
  lock.Exec(Within(30s), "LOCK TABLE vtl_internals.halvern_index_fixture IN ACCESS EXCLUSIVE MODE");
  auto shared = std::make_shared<db::SharedReads>();
  SystemInfo info = ReadSystemInfo(Within(30s), *pool_a);
  testing::LogCapture logs;
  // 300 ms in place of the 30 s default keeps the test short, and is small beside the 10 s given
  // to the passes below.
  HalvernRecommendationsProvider a(log::Default(), *pool_a, info, shared, 300ms);
  HalvernRecommendationsProvider b(log::Default(), *pool_b, info, shared, 300ms);
  auto databases = [](const TimeSeries& ts) {
    std::set<std::string> out;
    for (const auto& s : ts.samples) out.insert(Parse(s)["dbname"].get<std::string>());
    return out;
  };
  // Both passes at once, each within a deadline far longer than the visit's:
  // without the visit's own, the locked database holds them to it.
  TimeSeries got_b;
  // `got_b` is written on this thread and read only after the join, so it needs no lock.
  std::thread other([&] { got_b = b.Recommendations(Within(10s)); });
  TimeSeries got_a = a.Recommendations(Within(10s));
  other.join();
  // a_locked has an index row as r1 does, so its absence is the work of the deadline. sentrel_test
  // has no extension and gives nothing either way.
  EXPECT_EQ(databases(got_a), (std::set<std::string>{"r1"}));
  EXPECT_EQ(databases(got_b), (std::set<std::string>{"r1"}));
  // One line for each pass: a failure that came through a shared visit is logged by the pass that
  // took it as well as by the one that made it.
  EXPECT_EQ(logs.Count("failed to fetch index recommendations"), 2);
}

// A runner of the fake Run server; connected when the test says.
struct RunnerOfFake {
  explicit RunnerOfFake(std::shared_ptr<db::Pgx> pool) {
    settings.dispatcher_server = server.address();
    settings.resource_id = "res";
    settings.runner_id = "run";
    // An hour is far more than the tests here advance a clock by, so the heartbeat that Connect
    // waits for is the one that opens the stream.
    settings.heartbeat_interval = 1h;
    client = link::runner::NewRunnerClient(settings, {});
    runner =
        link::runner::NewRunner(client, std::move(pool), nullptr, settings,
                                {link::stream::WithClock<sentrel_stream::v1::ServerRunnerMessage>(
                                    stream_clock, [] { return 0.5; })});
  }
  std::shared_ptr<testing::FakeRunStream> Connect() {
    runner->Connect(ctx);
    auto stream = server.Accept(Within(30s));
    // An ASSERT needs a function that returns void, so this throws; gtest reports the exception as
    // a failure of the test.
    if (stream == nullptr) throw Error("the runner did not connect");
    // The runner's first message on a new stream is its heartbeat: from then
    // on its sends go to this stream.
    stream->WaitFor(Within(30s), 1, [](const RunnerMessage& m) { return m.has_heartbeat(); });
    return stream;
  }
  ~RunnerOfFake() {
    // The context is cancelled before the runner is destroyed, so work started with it is told to
    // end first. The client, the clock and the server the runner was built on are still there at
    // that point.
    ctx.Cancel();
    runner.reset();
  }

  testing::FakeRunServer server;
  testing::FakeClock stream_clock;
  config::RunnerConfiguration settings;
  link::runner::RunnerClient client;
  CancelableContext ctx = WithCancel(Context::Background());
  std::unique_ptr<link::runner::Runner> runner;
};

bool IsStats(const RunnerMessage& m) { return m.has_stats_collector(); }

// One database with all three extensions and rows for each kind, written
// around the database's clock so that every scraper's first window holds
// some.
std::shared_ptr<db::Pgx> FilledDatabase(Mimic& pg, const std::string& name) {
  std::shared_ptr<db::Pgx> pool =
      pg.Database(name, {"vtl_wait_states", "vtl_stat_monitor", "halvern"});
  // The open bucket five minutes back is where query statistics start, and the closed one a minute
  // later is the bucket they send. The wait-state row is 30 s old. No row goes into the statistics
  // fixture of `halvern`, so a failed index read leaves that kind with nothing to send.
  pool->Exec(Within(30s), R"(
    INSERT INTO vtl_internals.vtl_wait_states_fixture
      (sample_time, query_id, wait_event, wait_event_type, query, dbname, username)
      VALUES (NOW() - INTERVAL '30 seconds', 77, 'ClientRead', 'Client', 'SELECT 77', 'e2e', 'u');
    INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid, query, calls) VALUES
      (1, NOW() - INTERVAL '5 minutes', false, 0, NULL, 1),
      (2, NOW() - INTERVAL '4 minutes', true, 77, 'SELECT 77', 4);
    INSERT INTO vtl_internals.halvern_index_fixture(index) VALUES ('CREATE INDEX ON t (a)');)");
  return pool;
}

config::StatsCollectorConfiguration E2EConf() {
  config::StatsCollectorConfiguration conf;
  // With these intervals one advance of 120 s makes all four scrapers due at once, which the tests
  // below rely on.
  conf.recommendations.interval = 120s;
  conf.query_texts.scraping_interval = 120s;
  // The first window of query texts starts 270 s back. It takes in the bucket written at 240 s and
  // leaves out the one at 300 s, whose text is NULL.
  conf.query_texts.scraping_offset = 270s;
  conf.query_texts.eviction_interval = 24h;
  return conf;
}

// Keeps the last message of each data type, so the size of the result is the number of different
// kinds that arrived, not the number of messages.
std::map<int, RunnerMessage> ByType(const std::vector<RunnerMessage>& all) {
  std::map<int, RunnerMessage> out;
  for (const auto& m : all) {
    if (IsStats(m)) out[m.stats_collector().data().data().type()] = m;
  }
  return out;
}

TEST(StatsCollectorE2E, FourKindsArriveOnTheRunStream) {
  Mimic pg;
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "e2e");
  RunnerOfFake fake(pool);
  auto stream = fake.Connect();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  auto collector = NewStatsCollector(E2EConf(), *pool, *fake.runner, "proj", std::nullopt,
                                     std::nullopt, sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  // All four scrapers must be asleep before the clock moves. One that was still starting would set
  // its first tick from the later time and not be due with the others.
  scheduler.WaitIdle(4);
  clock.Advance(120s);
  auto got = ByType(stream->WaitFor(Within(30s), 4, IsStats));
  ASSERT_EQ(got.size(), 4u);
  // All four fell due at once and, each quick, read one after another on
  // one connection of the database's pool.
  EXPECT_EQ(pool->Stat().total_conns, 1);
  // The data type's number, the version of its samples, and the exact fields of the first one. The
  // query text has `relations` here because its id is also in vtl_stat_monitor.
  struct Want {
    int type;
    const char* version;
    std::set<std::string> keys;
  } wants[] = {
      {1,
       "1.0",
       {"bucket_duration", "query_id", "wait_event", "wait_event_duration", "wait_event_type"}},
      {2, "2.0", {"dbname", "query_id", "query_text", "relations", "username"}},
      {3,
       "1.0",
       {"abs_benefit", "benefited_queryids", "dbname", "estimated_pct_cost_reduction",
        "estimated_size_in_bytes", "ext_version", "index", "pg_distro", "pg_version", "total_cost",
        "type"}},
      {4,
       "1.0",
       {"bucket_duration", "calls", "max_exec_time", "min_exec_time", "query_id", "td_calls",
        "td_compression", "td_means"}},
  };
  for (const auto& w : wants) {
    // The subscript would create an empty message for a type that did not arrive; the ASSERT on
    // the number of samples then ends the test.
    const RunnerMessage& m = got[w.type];
    const auto& data = m.stats_collector().data().data();
    ASSERT_GE(data.samples_size(), 1) << w.type;
    EXPECT_EQ(data.samples(0).version(), w.version) << w.type;
    EXPECT_EQ(Keys(json::parse(data.samples(0).sample())), w.keys) << w.type;
    const auto& origin = m.stats_collector().data().origin();
    EXPECT_EQ(origin.type(), sentr::model::SELF_HOSTED_ON_PREM);
    EXPECT_EQ(origin.project_id(), "proj");
    // Without values the cluster id is sent as an empty string, while the group id is left unset;
    // a receiver can tell the two cases apart.
    EXPECT_EQ(origin.cluster_id(), "");
    EXPECT_FALSE(origin.has_group_id());
    EXPECT_EQ(origin.node_id(), "");
    EXPECT_EQ(m.message_id().size(), 36u);
    EXPECT_TRUE(m.has_correlation_id());
    EXPECT_EQ(m.correlation_id().size(), 36u);
    EXPECT_NE(m.message_id(), m.correlation_id());
  }
  // The collector works with references to the pool, the runner and the scheduler, so it is
  // stopped and destroyed while they still exist.
  ctx.Cancel();
  collector.reset();
}

// A recommendations pass that another session's lock holds for ticks on
// end: the wait-state and query-statistics scrapers of the database read and
// send at every tick all the same, and the pass sends once the lock goes.
TEST(StatsCollectorE2E, ARecommendationsPassHeldByALockCostsTheOtherScrapersNoTick) {
  Mimic pg;
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "e2e");
  // Wait-state samples every 20 s and closed statistics buckets every
  // minute, over the next half hour: every tick's window holds some.
  pool->Exec(Within(30s), R"(
    INSERT INTO vtl_internals.vtl_wait_states_fixture
      (sample_time, query_id, wait_event, wait_event_type, query, dbname, username)
      SELECT t, 78, 'ClientRead', 'Client', 'SELECT 78', 'e2e', 'u'
      FROM generate_series(NOW() - INTERVAL '10 minutes', NOW() + INTERVAL '30 minutes',
                           INTERVAL '20 seconds') t;
    INSERT INTO vtl_internals.vtl_stat_monitor_fixture
      (bucket, bucket_start_time, bucket_done, queryid, query, calls)
      SELECT 3 + k, NOW() - INTERVAL '3 minutes' + k * INTERVAL '1 minute', true, 78,
             'SELECT 78', 1
      FROM generate_series(0, 30) k;)");
  RunnerOfFake fake(pool);
  auto stream = fake.Connect();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  auto collector = NewStatsCollector(E2EConf(), *pool, *fake.runner, "proj", std::nullopt,
                                     std::nullopt, sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  auto locker = pg.Pool("e2e", "stats locker");
  // Taken before the collector starts, so that the very first recommendations pass runs into it.
  db::Tx lock = locker->Begin(Within(30s));
  lock.Exec(Within(30s), "LOCK TABLE vtl_internals.halvern_index_fixture IN ACCESS EXCLUSIVE MODE");
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  scheduler.WaitIdle(4);
  const TimePoint start = clock.Now();
  auto of_type = [](int type) {
    return [type](const RunnerMessage& m) {
      return IsStats(m) && m.stats_collector().data().data().type() == type;
    };
  };
  auto admin = pg.Superuser("postgres");
  for (int tick = 1; tick <= 3; ++tick) {
    const TimePoint due = start + tick * 120s;
    // Earlier rounds have also moved the clock by kSiblingPatience. Advancing to a time counted
    // from `start`, not by a fixed 120 s, keeps each round on its tick: in round two the step is
    // 120 s less that patience.
    clock.Advance(due - clock.Now());
    // The passes that fell due with the one held wait for it as long as the
    // collector lets them, then read beside it.
    const TimePoint gives_up = due + kSiblingPatience;
    auto give_up = SteadyClock::now() + 20s;
    // Waits until the next wake-up is the moment at which the waiting passes lose patience.
    // Advancing before they sleep towards it would let them set a later one and miss it. The limit
    // is on the real clock.
    while (clock.NextWakeUp() != gives_up && SteadyClock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_EQ(clock.NextWakeUp(), gives_up) << "tick " << tick;
    clock.Advance(kSiblingPatience);
    for (int type : {1, 4}) {
      // The messages are counted from the start of the stream, so round two expects two of a type.
      // One missed tick would leave the count short for good.
      EXPECT_EQ(stream->WaitFor(Within(30s), tick, of_type(type)).size(), static_cast<size_t>(tick))
          << "type " << type << ", tick " << tick;
    }
    if (tick == 1) {
      // The recommendations' read is the one the lock holds.
      int64_t waiting = 0;
      for (int i = 0; i < 2000 && waiting == 0; ++i) {
        // The filter on datname keeps this query from counting itself: its own text matches the
        // pattern, but it runs in postgres.
        admin
            ->QueryRow(Within(30s),
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = 'e2e' AND "
                       "wait_event_type = 'Lock' AND query LIKE '%halvern_index_recommendations%'")
            .Scan(waiting);
        if (waiting == 0) Context::Background().SleepFor(5ms);
      }
      EXPECT_EQ(waiting, 1);
    }
    // Everything but the pass held waits for its next tick.
    scheduler.WaitIdle(3);
  }
  // Three ticks have gone by without a recommendations message; the 1 ms wait just looks at what
  // has arrived.
  EXPECT_TRUE(stream->WaitFor(Within(1ms), 1, of_type(3)).empty());
  // Ends the locker's transaction and with it the lock. The clock is not advanced again, so the
  // message that follows comes from the pass that was held, not from a new tick.
  lock.Rollback(Within(30s));
  auto recommendations = stream->WaitFor(Within(30s), 1, of_type(3));
  ASSERT_EQ(recommendations.size(), 1u);
  EXPECT_EQ(
      json::parse(recommendations[0].stats_collector().data().data().samples(0).sample())["index"],
      "CREATE INDEX ON t (a)");
  ctx.Cancel();
  collector.reset();
}

TEST(StatsCollectorE2E, BeforeTheFirstConnectionEveryKindReSendsItsWindowNextTick) {
  Mimic pg;
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "e2e");
  RunnerOfFake fake(pool);
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  testing::LogCapture logs;
  auto collector = NewStatsCollector(E2EConf(), *pool, *fake.runner, "proj", "cw-1", "g-1",
                                     sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  scheduler.WaitIdle(4);
  clock.Advance(120s);
  // One failure for each kind. The text checked next is the runner's answer while no stream has
  // been opened yet.
  ASSERT_TRUE(logs.WaitFor("failed to send stats", 4));
  EXPECT_TRUE(logs.Has("failed to send stats", "error", "client not started"));
  auto stream = fake.Connect();
  // Waits for the failed passes to finish and set their next tick; an advance before that would
  // not make all four due.
  scheduler.WaitIdle(4);
  clock.Advance(120s);
  auto got = ByType(stream->WaitFor(Within(30s), 4, IsStats));
  ASSERT_EQ(got.size(), 4u);
  // The windows of the failed tick: the wait-state sample and the query
  // statistics bucket come again, as does the query text.
  EXPECT_EQ(json::parse(got[1].stats_collector().data().data().samples(0).sample())["query_id"],
            77);
  EXPECT_EQ(json::parse(got[2].stats_collector().data().data().samples(0).sample())["query_text"],
            "SELECT 77");
  // The 4 belongs to the closed bucket that the failed tick had already read, so the cursor did
  // not step past it.
  EXPECT_EQ(json::parse(got[4].stats_collector().data().data().samples(0).sample())["calls"], 4);
  const auto& origin = got[3].stats_collector().data().origin();
  // The two ids given to NewStatsCollector, here present where the first end-to-end test passes
  // none.
  EXPECT_EQ(origin.cluster_id(), "cw-1");
  EXPECT_EQ(origin.group_id(), "g-1");
  ctx.Cancel();
  collector.reset();
}

TEST(StatsCollectorE2E, AfterStatementErrorsEveryKindReadsItsWindowAgain) {
  Mimic pg;
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "e2e");
  RunnerOfFake fake(pool);
  auto stream = fake.Connect();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  testing::LogCapture logs;
  auto collector = NewStatsCollector(E2EConf(), *pool, *fake.runner, "proj", std::nullopt,
                                     std::nullopt, sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  scheduler.WaitIdle(4);
  auto admin = pg.Superuser("e2e");
  // Three renames stop all four kinds, because the query texts are read from the same wait-states
  // function and statistics view. The extensions remain installed, so these are statement errors
  // and not missing extensions.
  admin->Exec(Within(30s), R"(
      ALTER FUNCTION vtl_internals.vtl_wait_states_samples(timestamptz, timestamptz)
        RENAME TO vtl_wait_states_samples_off;
      ALTER VIEW vtl_internals.vtl_stat_monitor RENAME TO vtl_stat_monitor_off;
      ALTER FUNCTION vtl_internals.halvern_index_recommendations(integer, integer)
        RENAME TO halvern_index_recommendations_off;)");
  clock.Advance(120s);
  for (const char* msg :
       {"error reading wait states data from the database", "cannot fetch query stats",
        "cannot fetch query texts", "failed to fetch index recommendations"}) {
    EXPECT_TRUE(logs.WaitFor(msg, 1)) << msg;
  }
  // The failed index read does not throw out of the pass. It ends with no samples, as there are no
  // statistics rows either, and an empty batch is not sent.
  ASSERT_TRUE(logs.WaitFor("no recommendation data to send", 1));
  scheduler.WaitIdle(4);
  // The stream has received the heartbeat, which ByType leaves out, so this says that no
  // statistics message went out.
  EXPECT_EQ(ByType(stream->Received()).size(), 0u);
  // Gives the objects their old names back. Done while all four scrapers sleep, so no pass sees
  // half of the change.
  admin->Exec(Within(30s), R"(
      ALTER FUNCTION vtl_internals.vtl_wait_states_samples_off(timestamptz, timestamptz)
        RENAME TO vtl_wait_states_samples;
      ALTER VIEW vtl_internals.vtl_stat_monitor_off RENAME TO vtl_stat_monitor;
      ALTER FUNCTION vtl_internals.halvern_index_recommendations_off(integer, integer)
        RENAME TO halvern_index_recommendations;)");
  clock.Advance(120s);
  auto got = ByType(stream->WaitFor(Within(30s), 4, IsStats));
  ASSERT_EQ(got.size(), 4u);
  // The row belongs to the window of the failed tick; getting it now shows that the failure did
  // not move the window on.
  EXPECT_EQ(json::parse(got[1].stats_collector().data().data().samples(0).sample())["query_id"],
            77);
  EXPECT_EQ(json::parse(got[2].stats_collector().data().data().samples(0).sample())["query_text"],
            "SELECT 77");
  EXPECT_EQ(json::parse(got[4].stats_collector().data().data().samples(0).sample())["calls"], 4);
  ctx.Cancel();
  collector.reset();
}

TEST(StatsCollectorE2E, AfterABrokenStreamEveryKindReSendsItsWindowOnTheNextOne) {
  Mimic pg;
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "e2e");
  RunnerOfFake fake(pool);
  testing::LogCapture logs;
  auto first = fake.Connect();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  auto collector = NewStatsCollector(E2EConf(), *pool, *fake.runner, "proj", std::nullopt,
                                     std::nullopt, sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  // The server ends the stream; the runner waits out its back-off on its
  // own (fake) clock, so every send of the next tick meets the broken stream.
  first->Cancel();
  // The runner must have noticed the break before the tick; otherwise a send might still go to the
  // old stream and succeed.
  ASSERT_TRUE(logs.WaitFor("error receiving request", 1));
  scheduler.WaitIdle(4);
  clock.Advance(120s);
  ASSERT_TRUE(logs.WaitFor("failed to send stats", 4));
  EXPECT_TRUE(first->Received().size() >= 1);
  // The first stream got its heartbeat and no statistics, so what arrives later was not delivered
  // twice.
  EXPECT_EQ(ByType(first->Received()).size(), 0u);
  fake.stream_clock.Advance(1min);  // the back-off ends: a new stream
  auto second = fake.server.Accept(Within(30s));
  ASSERT_NE(second, nullptr);
  // As in Connect, the heartbeat shows that the runner's sends now go to the new stream. A tick
  // fired sooner could fail once more.
  second->WaitFor(Within(30s), 1, [](const RunnerMessage& m) { return m.has_heartbeat(); });
  scheduler.WaitIdle(4);
  clock.Advance(120s);
  auto got = ByType(second->WaitFor(Within(30s), 4, IsStats));
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(json::parse(got[1].stats_collector().data().data().samples(0).sample())["query_id"],
            77);
  ctx.Cancel();
  collector.reset();
}

TEST(StatsCollector, ADevelopmentBannerFailsRun) {
  Mimic pg;
  pg.Database("banner", {});
  pg.Superuser("banner")->Exec(Within(30s), R"(
      CREATE FUNCTION public.version() RETURNS text LANGUAGE sql
        AS $$ SELECT 'PostgreSQL 17devel on x86_64'::text $$)");
  db::ConnConfig cfg = pg.Pool("banner")->Config();
  // PostgreSQL searches pg_catalog first unless the path names it. Listing it after public lets
  // the function created above hide the built-in version().
  cfg.runtime_params["search_path"] = "public, pg_catalog";
  std::shared_ptr<db::Pgx> pool = db::ConnectConfig(Within(30s), cfg);
  RunnerOfFake fake(pool);
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  auto collector =
      NewStatsCollector(config::StatsCollectorConfiguration{}, *pool, *fake.runner, "p",
                        std::nullopt, std::nullopt, sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  try {
    collector->Run(Within(30s));
    FAIL() << "Run accepted a development banner";
  } catch (const Error& e) {
    // Checks both layers of the message: the prefix that Run adds and the quoted banner from
    // ParseBanner. "17devel" has no minor number, so the pattern does not match.
    EXPECT_STREQ(e.what(),
                 "failed to read system information: cannot extract pg distribution and version "
                 "from version()=\"PostgreSQL 17devel on x86_64\"");
  }
  // A disabled configuration is refused when the collector is made, so there is no object on which
  // Run could be called.
  EXPECT_THROW(NewStatsCollector(config::StatsCollectorConfiguration{.enabled = false}, *pool,
                                 *fake.runner, "p", std::nullopt, std::nullopt,
                                 sentr::model::SELF_HOSTED_ON_PREM, scheduler),
               Error);
}

TEST(StatsCollector, WithoutTheSettingsModuleWaitStatesUseTheConfiguredBucketAndQueryStatsEnd) {
  Mimic pg(/*settings_module=*/false);
  std::shared_ptr<db::Pgx> pool = FilledDatabase(pg, "nomodule");
  RunnerOfFake fake(pool);
  auto stream = fake.Connect();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  testing::LogCapture logs;
  config::StatsCollectorConfiguration conf;
  // With these two kinds off, just wait states and query statistics start, the two that use the
  // bucket settings of the extension.
  conf.recommendations.enabled = false;
  conf.query_texts.enabled = false;
  // 30 s differs from the 60 s buckets of the other tests, so the sample shows that the value came
  // from the configuration. Four such buckets span the 120 s the clock is advanced by.
  conf.wait_states.bucket_duration = 30s;
  conf.wait_states.buckets_count = 4;
  auto collector = NewStatsCollector(conf, *pool, *fake.runner, "p", std::nullopt, std::nullopt,
                                     sentr::model::SELF_HOSTED_ON_PREM, scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  collector->Run(ctx);
  ASSERT_TRUE(logs.WaitFor("cannot get bucket max from ext settings: exiting...", 1));
  // One entry instead of two: the query statistics scraper has given up for lack of its settings,
  // and waiting for a second sleeper would not succeed.
  scheduler.WaitIdle(1);
  clock.Advance(120s);
  auto got = stream->WaitFor(Within(30s), 1, IsStats);
  ASSERT_EQ(got.size(), 1u);
  const auto& sample = got[0].stats_collector().data().data().samples(0);
  // The configured duration is used for the read and also reported in the sample.
  EXPECT_EQ(json::parse(sample.sample())["bucket_duration"], 30);
  ctx.Cancel();
  collector.reset();
}

}  // namespace
}  // namespace sentrel::stats
