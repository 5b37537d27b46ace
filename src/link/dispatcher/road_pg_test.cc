// The whole road of a SQL request: the fake platform server sends it on the
// Dispatch stream, the dispatcher routes it to a real runner over loopback
// gRPC, the runner runs it on a real PostgreSQL and every hop reports back.
#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "db/connect.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/grpcclient/dial.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"
#include "testing/within.h"

namespace sentrel::link::dispatcher {
namespace {

using testing::Within;

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
using google::protobuf::util::TimeUtil;

constexpr const char* kKey = "road-key";
constexpr const char* kCustomLogin = "sentrel_road_custom";

// What the server saw for one request.
struct Outcome {
  // Statuses in arrival order. The receive task sends "enqueued" while a
  // worker may already send the later ones, so only the final status of each
  // series has a fixed place.
  std::vector<int> dispatcher;
  std::vector<int> runner;
  int dispatcher_final = 0, runner_final = 0;
  std::string runner_final_details;
  std::optional<v1::SQLMessageResponseMessage> result;
  size_t result_at = 0, runner_final_at = 0;  // positions in the whole series
};

class Road {
 public:
  explicit Road(testing::FakeServer& server) {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.location_id = "loc-road";
    cfg.heartbeat_interval = 1h;
    RunnerAuthentication auth;
    auth.access_key = kKey;
    dispatcher_ = std::make_unique<Dispatcher>(
        // The agent's channel settings, message limits included.
        GrpcDispatchConnector(grpc::CreateCustomChannel(server.address(),
                                                        grpc::InsecureChannelCredentials(),
                                                        link::grpcclient::BuildChannelArguments())),
        cfg, std::vector<DispatcherOption>{WithRunnerAuthentication(auth)});
    runner_server_ = std::make_unique<RunnerServer>(*dispatcher_, 0, std::nullopt);
    dispatcher_->Start(root_);
    stream_ = server.AcceptDispatch(Within(30s));
    if (!stream_) throw Error("no Dispatch stream");
    stream_->Receive(Within(30s));  // the heartbeat on connect
  }
  ~Road() {
    root_.Cancel();
    runners_.clear();
    runner_server_->Shutdown();
    dispatcher_.reset();
  }

  // A runner for `resource`/`id` on the database `dsn`; waits until the
  // dispatcher has its heartbeat.
  void AddRunner(const std::string& resource, const std::string& id, const std::string& dsn,
                 const std::string& key = kKey,
                 std::shared_ptr<link::runner::ResultBudgets> budgets = nullptr) {
    config::RunnerConfiguration settings;
    settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server_->port());
    settings.resource_id = resource;
    settings.runner_id = id;
    settings.heartbeat_interval = 1h;
    auto client = link::runner::NewRunnerClient(settings, {.access_key = key});
    std::shared_ptr<db::Pgx> pool = db::Connect(Context::Background(), dsn, "sentrel-runner");
    auto r = link::runner::NewRunner(client, pool, nullptr, settings);
    if (budgets) r->handler().set_result_budgets(std::move(budgets));
    r->Connect(root_);
    runners_.push_back({std::move(r), pool});
  }

  bool WaitForRunner(const std::string& connection_id, Duration limit = 10s) {
    auto ctx = Within(limit);
    while (!ctx.Done()) {
      auto info = dispatcher_->runners().Get(connection_id);
      if (info && info->Metadata()) return true;
      ctx.SleepFor(5ms);
    }
    return false;
  }

  // Sends `request` and reads until the dispatcher's final status, the
  // runner's final status and (when `want_result`) the result arrived.
  Outcome Send(const ServerMessage& request, bool want_result) {
    EXPECT_TRUE(stream_->Send(request));
    const std::string& id = request.runner_message().message_id();
    const std::string& corr = request.runner_message().correlation_id();
    Outcome o;
    auto ctx = Within(30s);
    auto saw = [](const std::vector<int>& series, int status) {
      return std::find(series.begin(), series.end(), status) != series.end();
    };
    size_t position = 0;
    // A request the dispatcher could not route never reaches a runner; a
    // failed one has no result to wait for.
    auto done = [&] {
      if (o.dispatcher_final == 0 || !saw(o.dispatcher, v1::STATUS_DISPATCHER_ENQUEUED)) {
        return false;
      }
      if (o.dispatcher_final == v1::STATUS_ERROR) return true;
      if (o.runner_final == 0 || !saw(o.runner, v1::STATUS_RUNNER_ENQUEUED)) return false;
      return o.runner_final == v1::STATUS_ERROR || !want_result || o.result.has_value();
    };
    while (!done()) {
      auto m = stream_->Receive(ctx);
      if (!m) {
        ADD_FAILURE() << "no more messages";
        return o;
      }
      ++position;
      if (m->has_location_message() && m->location_message().has_ack()) {
        const auto& ack = m->location_message().ack();
        if (ack.message_id() != id) continue;
        o.dispatcher.push_back(ack.status());
        if (ack.status() == v1::STATUS_DISPATCHED || ack.status() == v1::STATUS_ERROR) {
          o.dispatcher_final = ack.status();
        }
      } else if (m->has_runner_message()) {
        const auto& r = m->runner_message();
        EXPECT_EQ(r.target_resource(), request.runner_message().target_resource());
        EXPECT_EQ(r.correlation_id(), corr);
        if (r.has_ack() && r.ack().message_id() == id) {
          o.runner.push_back(r.ack().status());
          if (r.ack().status() == v1::STATUS_COMPLETE || r.ack().status() == v1::STATUS_ERROR) {
            o.runner_final = r.ack().status();
            o.runner_final_details = r.ack().details();
            o.runner_final_at = position;
          }
        } else if (r.has_sql()) {
          o.result = r.sql();
          o.result_at = position;
        }
      }
    }
    return o;
  }

  // Sends every request at once, then reads until each has its runner's
  // final status and, when it completed, its result (an asynchronous one's
  // follows its completion). By correlation id.
  std::map<std::string, Outcome> SendAll(const std::vector<ServerMessage>& requests) {
    std::map<std::string, Outcome> out;
    std::map<std::string, bool> async;
    for (const auto& r : requests) {
      out[r.runner_message().correlation_id()];
      async[r.runner_message().correlation_id()] = r.runner_message().has_async_sql();
    }
    for (const auto& r : requests) EXPECT_TRUE(stream_->Send(r));
    auto ctx = Within(120s);
    auto done = [&] {
      for (const auto& [corr, o] : out) {
        if (o.runner_final == 0) return false;
        if (o.runner_final == v1::STATUS_COMPLETE && !o.result) return false;
      }
      return true;
    };
    while (!done()) {
      auto m = stream_->Receive(ctx);
      if (!m) {
        ADD_FAILURE() << "no more messages";
        break;
      }
      if (!m->has_runner_message()) continue;
      const auto& r = m->runner_message();
      auto it = out.find(r.correlation_id());
      if (it == out.end()) continue;
      Outcome& o = it->second;
      if (r.has_ack()) {
        o.runner.push_back(r.ack().status());
        // An asynchronous request's error follows its completion.
        if (r.ack().status() == v1::STATUS_ERROR ||
            (r.ack().status() == v1::STATUS_COMPLETE && o.runner_final == 0)) {
          o.runner_final = r.ack().status();
          o.runner_final_details = r.ack().details();
        }
      } else if (r.has_sql()) {
        o.result = r.sql();
      }
    }
    return out;
  }

  Dispatcher& dispatcher() { return *dispatcher_; }
  testing::FakeDispatchStream& stream() { return *stream_; }
  // The stream the runner `connection_id` is served on now; null without one.
  auto RunnerStream(const std::string& connection_id) {
    auto info = dispatcher_->runners().Get(connection_id);
    return info ? info->Connection() : nullptr;
  }

 private:
  struct RunnerParts {
    std::unique_ptr<link::runner::Runner> runner;
    std::shared_ptr<db::Pgx> pool;
  };
  CancelableContext root_ = WithCancel(Context::Background());
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<RunnerServer> runner_server_;
  std::shared_ptr<testing::FakeDispatchStream> stream_;
  std::vector<RunnerParts> runners_;
};

v1::RunnerSelector Writer() {
  v1::RunnerSelector s;
  s.mutable_by_capability()->add_capabilities()->mutable_sql()->set_privilege(
      v1::SQLPRIVILEGE_WRITE);
  return s;
}

v1::RunnerSelector ById(const std::string& id) {
  v1::RunnerSelector s;
  s.mutable_by_id()->set_id(id);
  return s;
}

ServerMessage SqlRequest(const std::string& id, const std::string& sql,
                         v1::RunnerSelector selector = Writer(), bool async = false) {
  ServerMessage m;
  auto* r = m.mutable_runner_message();
  r->set_message_id(id);
  r->set_correlation_id("corr-" + id);
  r->set_target_resource("db-1");
  *r->mutable_selector() = std::move(selector);
  // The test clusters' database.
  if (async) {
    r->mutable_async_sql()->set_sql(sql);
    r->mutable_async_sql()->set_database_name("sentrel_test");
  } else {
    r->mutable_sql()->set_sql(sql);
    r->mutable_sql()->set_database_name("sentrel_test");
  }
  return m;
}

std::vector<std::vector<std::string>> Rows(const v1::SQLMessageResponseMessage& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : r.rows()) out.emplace_back(row.row().begin(), row.row().end());
  return out;
}

// The road with one runner, "db-1:primary", on the test database, behind a
// fake server made with `options`.
class RoadFixture : public ::testing::Test {
 protected:
  explicit RoadFixture(testing::FakeServerOptions options = {}) : server_(options) {}
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    testing::EnsureRunnerTestRoles(dsn_, {kCustomLogin});
    road_ = std::make_unique<Road>(server_);
    road_->AddRunner("db-1", "primary", dsn_);
    ASSERT_TRUE(road_->WaitForRunner("db-1:primary"));
  }
  void TearDown() override { road_.reset(); }

  std::string dsn_;
  testing::FakeServer server_;
  std::unique_ptr<Road> road_;
};

class RoadTest : public RoadFixture {};

std::multiset<int> AsSet(const std::vector<int>& v) { return {v.begin(), v.end()}; }

TEST_F(RoadTest, SynchronousRequestReportsEveryHop) {
  auto o = road_->Send(SqlRequest("s1", "SELECT 1 AS one, 'x'::text AS t"), true);
  EXPECT_EQ(AsSet(o.dispatcher), (std::multiset<int>{8, 2, 3}));
  EXPECT_EQ(o.dispatcher_final, v1::STATUS_DISPATCHED);
  EXPECT_EQ(AsSet(o.runner), (std::multiset<int>{9, 4, 5}));
  EXPECT_EQ(o.runner_final, v1::STATUS_COMPLETE);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(Rows(*o.result), (std::vector<std::vector<std::string>>{{"1", "\"x\""}}));
  EXPECT_EQ(o.result->total_row_count(), 1u);
}

TEST_F(RoadTest, AsynchronousRequestCompletesBeforeItsResult) {
  auto o = road_->Send(
      SqlRequest("a1", "SELECT pg_sleep(0.2)::text AS s, 42 AS n", Writer(), /*async=*/true), true);
  EXPECT_EQ(AsSet(o.dispatcher), (std::multiset<int>{8, 2, 3}));
  EXPECT_EQ(AsSet(o.runner), (std::multiset<int>{9, 4, 5}));
  ASSERT_TRUE(o.result);
  EXPECT_GT(o.result_at, o.runner_final_at);  // acknowledged when started
  EXPECT_EQ(Rows(*o.result), (std::vector<std::vector<std::string>>{{"\"\"", "42"}}));
}

TEST_F(RoadTest, FailingStatementEndsWithRunnerError) {
  auto o = road_->Send(SqlRequest("f1", "SELECT * FROM no_such_table_here"), false);
  EXPECT_EQ(o.dispatcher_final, v1::STATUS_DISPATCHED);
  EXPECT_EQ(o.runner_final, v1::STATUS_ERROR);
  EXPECT_EQ(o.runner_final_details.rfind("runner error: ", 0), 0u) << o.runner_final_details;
  EXPECT_NE(o.runner_final_details.find("[SQLSTATE:42P01]"), std::string::npos);
  EXPECT_FALSE(o.result);
}

TEST_F(RoadTest, MaxRowsCountsAllAndKeepsTheFirst) {
  struct Case {
    std::optional<uint32_t> max_rows;
    size_t kept;
  } cases[] = {{std::nullopt, 5}, {0, 0}, {2, 2}};
  int n = 0;
  for (const auto& c : cases) {
    auto m = SqlRequest("m" + std::to_string(n++), "SELECT g FROM generate_series(1, 5) g");
    if (c.max_rows) m.mutable_runner_message()->mutable_sql()->set_max_rows(*c.max_rows);
    auto o = road_->Send(m, true);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(static_cast<size_t>(o.result->rows_size()), c.kept);
    EXPECT_EQ(o.result->total_row_count(), 5u);
  }
}

// A result travels whole as far as the link to the server carries it; a
// larger one is answered with an error that says so, and the runner's
// stream goes on serving either way.
TEST_F(RoadTest, LargeResultsArriveWholeOrAsAnErrorOnTheSameStream) {
  auto before = road_->RunnerStream("db-1:primary");
  ASSERT_TRUE(before);
  struct Case {
    std::string name;
    std::string sql;
    size_t rows;  // 0: too large to send
  } cases[] = {
      // About 17 MB: 200,000 rows of 4 columns.
      {"fits", "SELECT g, md5(g::text), g * 2, now() FROM generate_series(1, 200000) g", 200000},
      // About 70 MB.
      {"too-large", "SELECT g, repeat('x', 1000) FROM generate_series(1, 70000) g", 0},
  };
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (async ? " async" : " sync"));
      std::string id = c.name + (async ? "-a" : "-s");
      auto o = road_->Send(SqlRequest(id, c.sql, Writer(), async), true);
      EXPECT_EQ(o.dispatcher_final, v1::STATUS_DISPATCHED);
      if (c.rows > 0) {
        EXPECT_EQ(o.runner_final, v1::STATUS_COMPLETE) << o.runner_final_details;
        ASSERT_TRUE(o.result);
        EXPECT_EQ(static_cast<size_t>(o.result->rows_size()), c.rows);
        EXPECT_EQ(o.result->total_row_count(), c.rows);
        EXPECT_EQ(o.result->rows(0).row(1), "\"c4ca4238a0b923820dcc509a6f75849b\"");
      } else {
        EXPECT_EQ(o.runner_final, v1::STATUS_ERROR);
        EXPECT_FALSE(o.result);
        EXPECT_THAT(o.runner_final_details,
                    ::testing::ContainsRegex("sql result of [0-9]{8} bytes exceeds the limit of " +
                                             std::to_string(link::runner::kMaxResultMessageBytes) +
                                             " bytes"));
        EXPECT_THAT(o.runner_final_details, ::testing::HasSubstr("max_rows"));
      }
      auto next = road_->Send(SqlRequest(id + "-next", "SELECT 1 AS one"), true);
      ASSERT_TRUE(next.result);
      EXPECT_EQ(Rows(*next.result), (std::vector<std::vector<std::string>>{{"1"}}));
      auto now = road_->RunnerStream("db-1:primary");
      EXPECT_EQ(now, before) << "the runner's stream was replaced";
      ASSERT_TRUE(now);
      EXPECT_FALSE(now->Closed());
    }
  }
}

// A server that admits less than a result (gRPC's default 4 MiB) ends the
// Dispatch stream naming only a size: the log names the request, the runner
// and the size of the result it refused.
class RoadLimitTest : public RoadFixture {
 protected:
  RoadLimitTest() : RoadFixture({.max_receive_message_bytes = 4 << 20}) {}

  testing::LogCapture logs_;
};

TEST_F(RoadLimitTest, AResultTheServerRefusesAsTooLargeIsNamedInTheLog) {
  // About 6 MB.
  ASSERT_TRUE(road_->stream().Send(
      SqlRequest("big", "SELECT g, repeat('x', 1000) FROM generate_series(1, 6000) g")));
  constexpr const char* kRefused = "the server refused a message as too large";
  ASSERT_TRUE(logs_.WaitForEntry(kRefused, "correlation_id", "corr-big")) << logs_.Text();
  for (const auto& e : logs_.Entries()) {
    if (e.value("msg", "") != kRefused) continue;
    EXPECT_EQ(e.value("stream", ""), "dispatch");
    EXPECT_EQ(e.value("runner_id", ""), "primary");
    EXPECT_FALSE(e.value("message_id", "").empty());
    EXPECT_GT(e.value("size", size_t{0}), size_t{6'000'000});
    EXPECT_LT(e.value("size", size_t{0}), size_t{6'200'000});
    EXPECT_EQ(e.value("limit", size_t{0}), size_t{4 << 20});
  }
}

TEST_F(RoadTest, DeadlineCancelsTheStatement) {
  auto m = SqlRequest("d1", "SELECT pg_sleep(30)");
  *m.mutable_runner_message()->mutable_sql()->mutable_transaction_options()->mutable_timeout() =
      TimeUtil::MillisecondsToDuration(300);
  auto o = road_->Send(m, false);
  EXPECT_EQ(o.runner_final, v1::STATUS_ERROR);
  // The runner's deadline and the server's statement timeout are the same
  // 300 ms: whichever ends the statement first names the error.
  EXPECT_THAT(o.runner_final_details,
              ::testing::AnyOf(::testing::Eq("runner error: context deadline exceeded"),
                               ::testing::HasSubstr("statement timeout")));
}

TEST_F(RoadTest, MappedRolesRunAsTheirLogins) {
  struct Case {
    v1::QueryRoleOptions role;
    std::string current_user;
  };
  auto managed = [](v1::SQLQueryRole r) {
    v1::QueryRoleOptions o;
    o.set_managed(r);
    return o;
  };
  v1::QueryRoleOptions custom;
  custom.set_custom(kCustomLogin);
  std::vector<Case> cases = {
      {managed(v1::SQLQueryRoleReader), "vtl_reader"},
      {managed(v1::SQLQueryRoleWriter), "vtl_writer"},
      {managed(v1::SQLQueryRoleAdministrator), "vtl_admin"},
      {custom, kCustomLogin},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto m = SqlRequest("r" + std::to_string(n++), "SELECT current_user::text");
    *m.mutable_runner_message()->mutable_sql()->mutable_role_options() = c.role;
    auto o = road_->Send(m, true);
    ASSERT_TRUE(o.result) << c.current_user << " " << o.runner_final_details;
    EXPECT_EQ(Rows(*o.result),
              (std::vector<std::vector<std::string>>{{"\"" + c.current_user + "\""}}));
  }
}

TEST_F(RoadTest, RoutingByIdAndRefusedRunners) {
  // The bare runner id names no runner; "resource:runner" does.
  auto bare = road_->Send(SqlRequest("i1", "SELECT 1", ById("primary")), false);
  EXPECT_EQ(bare.dispatcher_final, v1::STATUS_ERROR);
  EXPECT_TRUE(bare.runner.empty());
  auto full = road_->Send(SqlRequest("i2", "SELECT 1", ById("db-1:primary")), true);
  EXPECT_EQ(full.dispatcher_final, v1::STATUS_DISPATCHED);

  // A runner with a wrong key never joins the table.
  road_->AddRunner("db-1", "intruder", dsn_, "wrong-key");
  // (The refusal is immediate; a second is plenty for it to show.)
  EXPECT_FALSE(road_->WaitForRunner("db-1:intruder", 1s));
}

// The runner with budgets small enough for results of a few MiB to meet
// them, on a cluster of its own whose superuser it logs in as (over the
// socket), so that requests may run as the superuser.
class RoadBudgetTest : public ::testing::Test {
 protected:
  static constexpr size_t kCached = 8 << 20;
  void SetUp() override {
    std::string shared;
    SENTREL_REQUIRE_TEST_PG(shared);
    cluster_ = std::make_unique<testing::PostgresCluster>();
    dsn_ = "host=" + cluster_->socket_dir() + " port=" + std::to_string(cluster_->port()) +
           " user=postgres dbname=sentrel_test";
    road_ = std::make_unique<Road>(server_);
    road_->AddRunner("db-1", "primary", dsn_, kKey, budgets_);
    ASSERT_TRUE(road_->WaitForRunner("db-1:primary"));
  }
  void TearDown() override { road_.reset(); }

  static ServerMessage Superuser(ServerMessage m) {
    auto* r = m.mutable_runner_message();
    auto* role = r->has_async_sql() ? r->mutable_async_sql()->mutable_role_options()
                                    : r->mutable_sql()->mutable_role_options();
    role->set_managed(v1::SQLQueryRoleSuperuser);
    return m;
  }

  std::unique_ptr<testing::PostgresCluster> cluster_;
  std::string dsn_;
  // In flight: a result past its first MiB takes the whole budget, so such
  // results are built one at a time.
  std::shared_ptr<link::runner::ResultBudgets> budgets_ =
      std::make_shared<link::runner::ResultBudgets>(3 << 20, kCached);
  testing::FakeServer server_;
  std::unique_ptr<Road> road_;
};

// About 2.4 MB.
constexpr const char* kFewMiB =
    "SELECT g, md5(g::text), md5((g + 1)::text) FROM generate_series(1, 30000) g";

// Finished results share the cache's bytes; one that made way for others
// is not run again when its request is repeated, so a write happens once.
TEST_F(RoadBudgetTest, CachedResultsStayWithinTheirBudgetAndADroppedOneIsNotRunAgain) {
  auto admin = db::Connect(Context::Background(), dsn_, "test");
  std::string table = "road_writes_" + std::to_string(getpid());
  admin->Exec(Context::Background(), "DROP TABLE IF EXISTS " + table);
  admin->Exec(Context::Background(), "CREATE TABLE " + table + " (n int)");
  auto write = Superuser(SqlRequest("w",
                                    "INSERT INTO " + table +
                                        " SELECT g FROM generate_series(1, 30000) g RETURNING n, " +
                                        "md5(n::text), md5((n + 1)::text)",
                                    Writer(), /*async=*/true));
  auto first = road_->Send(write, true);
  ASSERT_TRUE(first.result) << first.runner_final_details;
  EXPECT_EQ(first.result->rows_size(), 30000);
  for (int i = 0; i < 6; ++i) {
    auto o =
        road_->Send(Superuser(SqlRequest("r" + std::to_string(i), kFewMiB, Writer(), true)), true);
    ASSERT_TRUE(o.result) << o.runner_final_details;
    EXPECT_EQ(o.result->rows_size(), 30000);
    EXPECT_LE(budgets_->cache_ledger()->held(), kCached);
  }
  EXPECT_GT(budgets_->cache_ledger()->held(), kCached / 2);
  // The write's result went first; its request again is told so.
  write.mutable_runner_message()->set_correlation_id("corr-w-again");
  auto again = road_->Send(write, false);
  EXPECT_EQ(again.runner_final, v1::STATUS_ERROR);
  EXPECT_THAT(again.runner_final_details, ::testing::HasSubstr("result no longer held"));
  EXPECT_FALSE(again.result);
  int64_t rows = 0;
  admin->QueryRow(Context::Background(), "SELECT count(*) FROM " + table).Scan(rows);
  EXPECT_EQ(rows, 30000);
  // The most recent result is still held and answered from the cache.
  auto recent = Superuser(SqlRequest("r5", "SELECT 'not run'", Writer(), true));
  recent.mutable_runner_message()->set_correlation_id("corr-r5-again");
  auto cached = road_->Send(recent, true);
  ASSERT_TRUE(cached.result);
  EXPECT_EQ(cached.result->rows_size(), 30000);
  admin->Exec(Context::Background(), "DROP TABLE " + table);
}

// More requests than the in-flight budget holds, and than a runner's share
// of asynchronous requests: they wait their turn and every one answers
// whole.
TEST_F(RoadBudgetTest, RequestsPastTheInFlightBudgetWaitAndAllAnswerWhole) {
  std::vector<ServerMessage> requests;
  for (int i = 0; i < 12; ++i) {
    requests.push_back(
        Superuser(SqlRequest("a" + std::to_string(i), kFewMiB, Writer(), /*async=*/true)));
  }
  auto outcomes = road_->SendAll(requests);
  for (const auto& [corr, o] : outcomes) {
    SCOPED_TRACE(corr);
    EXPECT_EQ(o.runner_final, v1::STATUS_COMPLETE) << o.runner_final_details;
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->rows_size(), 30000);
    EXPECT_EQ(o.result->total_row_count(), 30000u);
    EXPECT_EQ(o.result->rows(29999).row(1), "\"5ecc613150de01b7e6824594426f24f4\"");
  }
  Context ctx = Within(30s);
  while (budgets_->in_flight_reserved() > 0 && !ctx.Done()) ctx.SleepFor(5ms);
  EXPECT_EQ(budgets_->in_flight_reserved(), 0u);
}

// Twenty superuser requests at once, on the local pool the runner shares
// with its heartbeat: every one returns.
TEST_F(RoadBudgetTest, TwentyConcurrentSuperuserSleepsAllReturn) {
  std::vector<ServerMessage> requests;
  for (int i = 0; i < 20; ++i) {
    requests.push_back(Superuser(SqlRequest(
        "p" + std::to_string(i), "SELECT pg_sleep(0.3)::text, " + std::to_string(i) + " AS i",
        Writer(), /*async=*/true)));
  }
  auto outcomes = road_->SendAll(requests);
  int i = 0;
  for (const auto& r : requests) {
    const auto& o = outcomes[r.runner_message().correlation_id()];
    SCOPED_TRACE(r.runner_message().correlation_id());
    EXPECT_EQ(o.runner_final, v1::STATUS_COMPLETE) << o.runner_final_details;
    ASSERT_TRUE(o.result);
    EXPECT_EQ(Rows(*o.result)[0][1], std::to_string(i++));
  }
}

// A real standby answers only for READ; WRITE goes to the primary.
TEST(RoadStandbyTest, CapabilitiesFollowRecovery) {
  std::string shared;
  SENTREL_REQUIRE_TEST_PG(shared);
  testing::PostgresCluster primary;
  testing::EnsureRunnerTestRoles(primary.dsn());
  testing::PostgresCluster::Options standby_options;
  standby_options.standby_of = &primary;
  testing::PostgresCluster standby(standby_options);
  testing::FakeServer server;
  Road road(server);
  road.AddRunner("db-1", "standby", standby.dsn());
  ASSERT_TRUE(road.WaitForRunner("db-1:standby"));

  auto no_writer = road.Send(SqlRequest("w1", "SELECT 1"), false);
  EXPECT_EQ(no_writer.dispatcher_final, v1::STATUS_ERROR);

  v1::RunnerSelector read;
  read.mutable_by_capability()->add_capabilities()->mutable_sql()->set_privilege(
      v1::SQLPRIVILEGE_READ);
  auto on_standby = road.Send(SqlRequest("r1", "SELECT pg_is_in_recovery()::text", read), true);
  ASSERT_TRUE(on_standby.result);
  EXPECT_EQ(Rows(*on_standby.result), (std::vector<std::vector<std::string>>{{"\"true\""}}));

  road.AddRunner("db-1", "primary", primary.dsn());
  ASSERT_TRUE(road.WaitForRunner("db-1:primary"));
  auto on_primary = road.Send(SqlRequest("w2", "SELECT pg_is_in_recovery()::text"), true);
  ASSERT_TRUE(on_primary.result);
  EXPECT_EQ(Rows(*on_primary.result), (std::vector<std::vector<std::string>>{{"\"false\""}}));
}

}  // namespace
}  // namespace sentrel::link::dispatcher
