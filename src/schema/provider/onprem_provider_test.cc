#include "schema/provider/onprem_provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sql/sql_handle.h"
#include "schema/ddl/migration_client.h"
#include "schema/exporter/schema_client.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/schema/scripted_fetcher.h"
#include "testing/within.h"

namespace sentrel::schema::provider {
namespace {

using namespace std::chrono_literals;
using schema::exporter::ProjectScopedSchema;

using testing::Within;

// Waits until the provider's timer sleeps until `t`: the run that scheduled
// it has ended.
void WaitForWakeUpAt(testing::FakeClock& clock, TimePoint t) {
  for (int i = 0; i < 20000 && clock.NextWakeUp() != t; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(clock.NextWakeUp(), t);
}

WorkerSpec Spec(const std::string& id, std::shared_ptr<ScriptedFetcher> f,
                Duration force = std::chrono::hours(1)) {
  WorkerSpec s;
  s.resource_id = id;
  s.interval = 1min;
  s.force_update_interval = force;
  s.fetcher.fetcher = std::move(f);
  return s;
}

TEST(OnpremProviderTest, TwelveWorkersRunAtMostTenAtOnceAndRestartOneIntervalAfterTheirRun) {
  testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int running = 0, most = 0;
  std::atomic<int> ended{0};
  std::map<std::string, std::vector<TimePoint>> starts;
  std::vector<WorkerSpec> specs;
  for (int i = 0; i < 12; ++i) {
    auto f = std::make_shared<ScriptedFetcher>();
    std::string id = "db" + std::to_string(i);
    f->on_summary = [&, id](const Context& ctx) {
      std::unique_lock lock(mu);
      starts[id].push_back(clock.Now());
      most = std::max(most, ++running);
      cv.notify_all();
      WaitUntil(ctx, cv, lock, [&] { return open; });
      --running;
    };
    WorkerSpec s = Spec(id, f);
    s.fetcher.schema_collection_allowed = true;
    s.fetcher.trigger_projects = [&](const Context&) {
      ++ended;
      throw Error("no answer");  // asked again every run
    };
    specs.push_back(std::move(s));
  }
  OnpremSchemaProvider provider("proj-1", std::move(specs), clock);
  auto ch = provider.Start(Context::Background(), 10);
  // Every first run is forced and sends; take the items.
  std::jthread drain([&](std::stop_token st) {
    auto ctx = WithCancel(Context::Background());
    std::stop_callback stop(st, [&] { ctx.Cancel(); });
    while (ch->Receive(ctx)) {
    }
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(WaitUntil(Within(), cv, lock, [&] { return running == 10; }));
    open = true;
    cv.notify_all();
  }
  const TimePoint t0 = clock.Now();
  for (int i = 0; i < 20000 && ended < 12; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended, 12);
  // A run has asked for its projects before it schedules its next run.
  for (int i = 0; i < 20000 && provider.WaitingWorkers() < 12; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(provider.WaitingWorkers(), 12);
  WaitForWakeUpAt(clock, t0 + 1min);
  clock.Advance(1min);
  for (int i = 0; i < 20000 && ended < 24; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended, 24);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 10);
  ASSERT_EQ(starts.size(), 12u);
  for (const auto& [id, times] : starts) {
    ASSERT_EQ(times.size(), 2u) << id;
    EXPECT_EQ(times[1] - times[0], 1min) << id;  // runs take no time on this clock
  }
}

TEST(OnpremProviderTest, SummaryHashGatesTheSendButProjectsAreStillRequested) {
  testing::FakeClock clock;
  auto f = std::make_shared<ScriptedFetcher>();
  int asked = 0;
  WorkerSpec s = Spec("db1", f);
  s.fetcher.trigger_projects = [&](const Context&) {
    ++asked;
    throw Error("unreachable");
  };
  OnpremSchemaProvider provider("proj-1", {s}, clock);
  auto ch = provider.Start(Context::Background(), 10);
  const TimePoint t0 = clock.Now();
  // First run: forced (never updated), sends and extracts.
  auto item = ch->Receive(Within());
  ASSERT_TRUE(item);
  EXPECT_EQ(std::any_cast<ProjectScopedSchema>(*item).project_id, "proj-1");
  WaitForWakeUpAt(clock, t0 + 1min);
  EXPECT_EQ(f->ddl_calls, 1);
  // Unchanged hash, force interval not passed: nothing sent or extracted.
  clock.Advance(1min);
  WaitForWakeUpAt(clock, t0 + 2min);
  EXPECT_FALSE(ch->TryReceive());
  EXPECT_EQ(f->ddl_calls, 1);
  EXPECT_EQ(asked, 2);
  // A new hash sends again.
  {
    std::lock_guard lock(f->mu);
    f->hash = "h2";
  }
  clock.Advance(1min);
  ASSERT_TRUE(ch->Receive(Within()));
  WaitForWakeUpAt(clock, t0 + 3min);
  EXPECT_EQ(f->ddl_calls, 2);
}

TEST(OnpremProviderTest, ExportFailingDuringTheRunsExtractionMakesTheNextRunSendAgain) {
  testing::FakeClock clock;
  auto f = std::make_shared<ScriptedFetcher>();
  std::mutex mu;
  std::condition_variable_any cv;
  bool failed = false;
  f->on_ddl = [&](const Context& ctx) {
    std::unique_lock lock(mu);
    WaitUntil(ctx, cv, lock, [&] { return failed; });
  };
  OnpremSchemaProvider provider("proj-1", {Spec("db1", f, Duration::zero())}, clock);
  auto ch = provider.Start(Context::Background(), 10);
  const TimePoint t0 = clock.Now();
  auto item = ch->Receive(Within());
  ASSERT_TRUE(item);
  auto scoped = std::any_cast<ProjectScopedSchema>(*item);
  scoped.callbacks->Failure(Context::Background(), &scoped.schema,
                            std::make_exception_ptr(Error("boom")));
  {
    std::lock_guard lock(mu);
    failed = true;
    cv.notify_all();
  }
  WaitForWakeUpAt(clock, t0 + 1min);
  clock.Advance(1min);
  EXPECT_TRUE(ch->Receive(Within())) << "the failed schema was not sent again";
}

TEST(OnpremProviderTest, RefusalsAreNotRepeatedButTransientFailuresAre) {
  struct Case {
    std::string name;
    std::exception_ptr export_error;  // reported through the item's error callback
    std::exception_ptr ddl_error;     // thrown by the DDL extraction
    bool sends_again;
  };
  auto refused_upload = [](grpc::StatusCode code) {
    return std::make_exception_ptr(
        Wrap("failed to stream schema public to server",
             std::make_exception_ptr(schema::ddl::RpcError(grpc::Status(code, "refused")))));
  };
  const Case cases[] = {
      {"unparsable schema",
       std::make_exception_ptr(schema::exporter::SchemaCallError(
           grpc::StatusCode::INTERNAL, "rpc error: code = 13 desc = failed to parse request")),
       nullptr, false},
      {"invalid schema",
       std::make_exception_ptr(schema::exporter::SchemaCallError(grpc::StatusCode::INVALID_ARGUMENT,
                                                                 "rpc error: code = 3 desc = no")),
       nullptr, false},
      {"refused upload", nullptr, refused_upload(grpc::StatusCode::INVALID_ARGUMENT), false},
      {"server away",
       std::make_exception_ptr(schema::exporter::SchemaCallError(
           grpc::StatusCode::UNAVAILABLE, "rpc error: code = 14 desc = down")),
       nullptr, true},
      {"error text in the answer", std::make_exception_ptr(Error("boom")), nullptr, true},
      {"upload interrupted", nullptr, refused_upload(grpc::StatusCode::UNAVAILABLE), true},
      {"extraction failed", nullptr, std::make_exception_ptr(Error("pg_dump: not found")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    auto f = std::make_shared<ScriptedFetcher>();
    std::atomic<int> extractions{0};
    f->on_ddl = [&](const Context&) {
      if (++extractions == 1 && c.ddl_error) std::rethrow_exception(c.ddl_error);
    };
    OnpremSchemaProvider provider("proj-1", {Spec("db1", f)}, clock);
    auto ch = provider.Start(Context::Background(), 10);
    const TimePoint t0 = clock.Now();
    auto item = ch->Receive(Within());
    ASSERT_TRUE(item);
    if (c.export_error) {
      auto scoped = std::any_cast<ProjectScopedSchema>(*item);
      scoped.callbacks->Failure(Context::Background(), &scoped.schema, c.export_error);
    }
    WaitForWakeUpAt(clock, t0 + 1min);
    clock.Advance(1min);
    if (c.sends_again) EXPECT_TRUE(ch->Receive(Within()));
    WaitForWakeUpAt(clock, t0 + 2min);
    EXPECT_FALSE(ch->TryReceive());
    EXPECT_EQ(extractions, c.sends_again ? 2 : 1);
  }
}

TEST(OnpremProviderTest, ProjectRequestOutcomes) {
  struct Case {
    std::optional<grpc::StatusCode> code;  // nullopt: success
    bool status = true;                    // false: an error without gRPC status
    bool asks_again;
    std::string logged;
  };
  const Case cases[] = {
      {std::nullopt, true, false, "automatic corvane project creation started"},
      {std::nullopt, false, true, ""},
      {grpc::StatusCode::INVALID_ARGUMENT, true, true,
       "schema size is zero or invalid arguments provided for triggering automatic corvane "
       "project creation - will retry on next schema collection"},
      {grpc::StatusCode::ALREADY_EXISTS, true, false,
       "corvane project already exist: it is in progress or done"},
      {grpc::StatusCode::PERMISSION_DENIED, true, false,
       "automatic corvane project creation is disabled on the server"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true, false,
       "schema size limit exceeded or max schema size for transmitting is smaller than the "
       "schema size limit, cannot trigger automatic corvane project (problem with "
       "CVProjectCreation)"},
      {grpc::StatusCode::FAILED_PRECONDITION, true, false,
       "precondition failed when triggering automatic corvane project creation"},
      {grpc::StatusCode::INTERNAL, true, true,
       "internal server error when triggering automatic corvane project creation - will retry on "
       "next schema collection"},
      {grpc::StatusCode::UNAVAILABLE, true, true,
       "unexpected error code when triggering automatic corvane project creation - will retry on "
       "next schema collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    testing::LogCapture logs;
    testing::FakeClock clock;
    auto f = std::make_shared<ScriptedFetcher>();
    int asked = 0;
    WorkerSpec s = Spec("db1", f);
    s.fetcher.schema_collection_allowed = false;
    s.fetcher.trigger_projects = [&](const Context&) {
      ++asked;
      if (!c.status) throw Error("connection reset");
      if (c.code) throw schema::ddl::RpcError(grpc::Status(*c.code, "refused"));
    };
    OnpremSchemaProvider provider("proj-1", {s}, clock);
    auto ch = provider.Start(Context::Background(), 10);
    const TimePoint t0 = clock.Now();
    WaitForWakeUpAt(clock, t0 + 1min);
    clock.Advance(1min);
    WaitForWakeUpAt(clock, t0 + 2min);
    EXPECT_EQ(asked, c.asks_again ? 2 : 1);
    if (!c.logged.empty()) {
      EXPECT_GE(logs.Count(c.logged), 1);
    }
    if (c.code == grpc::StatusCode::UNAVAILABLE) {
      EXPECT_TRUE(logs.Has(c.logged, "error_code", "Unavailable"));
    }
  }
}

TEST(OnpremProviderTest, MaximumBelowOneIsRaisedToOneAndNoWorkersStaySilent) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  {
    OnpremSchemaProvider provider("proj-1", {Spec("db1", std::make_shared<ScriptedFetcher>())},
                                  clock);
    auto ch = provider.Start(Context::Background(), 0);
    EXPECT_TRUE(ch->Receive(Within()));  // it runs
    std::vector<int> limits;
    for (const auto& e : logs.Entries()) {
      if (e.value("msg", "") == "Workers count")
        limits.push_back(e.value("max_parallel_workers", 0));
    }
    EXPECT_EQ(limits, std::vector<int>{1});
    EXPECT_EQ(logs.Count("schema_export_max_workers below 1, using 1"), 1);
  }
  OnpremSchemaProvider none("proj-1", {}, clock);
  auto ch = none.Start(Context::Background(), 10);
  EXPECT_EQ(logs.Count("no DSN defined in the configuration file"), 1);
  EXPECT_FALSE(ch->Receive(WithTimeout(Context::Background(), 10ms)));
}

// A worker whose Oracle database does not answer at start leaves the others
// running and tries its Init in its own turns, one second apart and
// doubling, until its database answers and it runs; a driver that cannot be
// loaded still fails Start.
TEST(OnpremProviderTest, AnOracleDatabaseThatDoesNotAnswerIsTriedInItsOwnTurns) {
  testing::LogCapture logs;
  testing::FakeClock clock;
  auto up = std::make_shared<ScriptedFetcher>();
  up->schema.set_resource_id("up");
  auto late = std::make_shared<ScriptedFetcher>();
  late->schema.set_resource_id("late");
  std::atomic<int> inits{0};
  late->on_init = [&](const Context&) {
    if (++inits <= 3) {
      throw Wrap("failed to open Oracle database",
                 std::make_exception_ptr(platform::sql::NoAnswerError("odbc connect: 08001: x")));
    }
  };
  OnpremSchemaProvider provider("proj-1", {Spec("up", up), Spec("late", late)}, clock);
  const TimePoint t0 = clock.Now();
  auto ch = provider.Start(Context::Background(), 10);
  auto next = [&] {
    auto item = ch->Receive(Within());
    return item ? std::any_cast<ProjectScopedSchema>(*item).schema.resource_id()
                : std::string("<none>");
  };
  EXPECT_EQ(next(), "up");
  EXPECT_EQ(logs.Values("failed to start schema collection worker, retrying in the background",
                        "resource_id"),
            std::vector<std::string>{"late"});
  for (Duration at : {1s, 3s, 7s}) {
    WaitForWakeUpAt(clock, t0 + at);
    clock.Advance(t0 + at - clock.Now());
  }
  EXPECT_EQ(next(), "late");
  EXPECT_EQ(inits, 4);
  EXPECT_EQ(logs.Count("database still unreachable"), 2);
  EXPECT_EQ(logs.Values("database reachable, starting its schema collection worker", "resource_id"),
            std::vector<std::string>{"late"});

  auto missing = std::make_shared<ScriptedFetcher>();
  missing->init_error = "failed to open Oracle database: odbc connect: IM002: no such driver";
  OnpremSchemaProvider refused("proj-1", {Spec("up", up), Spec("missing", missing)}, clock);
  EXPECT_THROW(refused.Start(Context::Background(), 10), Error);
}

TEST(OnpremProviderTest, FailingInitFailsStart) {
  auto f = std::make_shared<ScriptedFetcher>();
  f->init_error = "no route to host";
  OnpremSchemaProvider provider("proj-1", {Spec("db1", f)});
  EXPECT_THROW(provider.Start(Context::Background(), 10), Error);
}

// Twenty workers whose Inits each wait until kInitConcurrency of them were
// under way at once (one at a time, the first would give up): Start takes
// them in order, and the first failing worker in that order, not the first to
// fail, ends it with its error, after every Init it began has ended.
TEST(OnpremProviderTest, InitsRunEightAtOnceTakenInConfigurationOrder) {
  constexpr int kWorkers = 20;
  struct Case {
    const char* name;
    std::map<int, std::string> failing;  // worker -> its Init's error
    std::string error;                   // Start's; empty: it succeeds
    int logged;                          // workers logged as starting
  };
  const std::vector<Case> cases = {
      {"all succeed", {}, "", kWorkers},
      // Worker 12 fails while worker 5 still waits.
      {"first failure in order", {{5, "db05 refused"}, {12, "db12 refused"}}, "db05 refused", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    int most = 0;
    std::vector<WorkerSpec> specs;
    std::vector<std::string> ids;
    for (int i = 0; i < kWorkers; ++i) {
      auto f = std::make_shared<ScriptedFetcher>();
      if (auto it = c.failing.find(i); it != c.failing.end()) f->init_error = it->second;
      const bool slow = i == 5;
      f->on_init = [&, slow](const Context&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++in_flight);
        cv.notify_all();
        bool together = cv.wait_for(lock, 10s, [&] { return most == int(kInitConcurrency); });
        if (slow) cv.wait_for(lock, 300ms, [] { return false; });
        --in_flight;
        if (!together) throw Error("the Inits ran one at a time");
      };
      ids.push_back(fmt::format("db{:02}", i));
      specs.push_back(Spec(ids.back(), f));
    }
    {
      OnpremSchemaProvider provider("proj-1", specs);
      if (c.error.empty()) {
        EXPECT_NO_THROW(provider.Start(Context::Background(), 4));
      } else {
        try {
          provider.Start(Context::Background(), 4);
          ADD_FAILURE() << "Start succeeded";
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), c.error.c_str());
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(in_flight, 0);
      }
      std::lock_guard lock(mu);
      EXPECT_EQ(most, int(kInitConcurrency));
    }
    EXPECT_EQ(logs.Values("starting schema collection worker", "resource_id"),
              std::vector<std::string>(ids.begin(), ids.begin() + c.logged));
    if (!c.error.empty()) EXPECT_EQ(logs.Count("starting schema fetcher"), 0);
  }
}

}  // namespace
}  // namespace sentrel::schema::provider
