// The on-premises provider through the real executable: its data sources
// reach the fake platform server as ingestion records, and every configured
// PostgreSQL database gets a runner that answers the server's SQL through
// the agent's own dispatcher; an Oracle entry and a database that does not
// answer at start-up leave the others serving, and the late one joins once
// it answers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "db/connect.h"
#include "db/dsn.h"
#include "testing/agent_process.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"
#include "testing/silent_listener.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;

// The agent running the on-premises provider with runners, reporting to
// `server` for location `location`, its databases (id, DSN) in that order.
testing::AgentProcess::Options OnPremAgent(
    const testing::FakeServer& server, const std::string& location,
    const std::vector<std::pair<std::string, std::string>>& databases) {
  testing::AgentProcess::Options o =
      testing::AgentProcess::OnPremRunners(server.address(), location, "k-onprem");
  auto& onprem = o.config.provider.onprem;
  for (const auto& [id, dsn] : databases) {
    config::DBConfig& db = onprem.databases.emplace_back();
    db.resource_id = id;
    db.dsn = dsn;
  }
  return o;
}

// Sends SQL to the runner of `resource` until one answers; the first value
// of its first row, or a text in angle brackets saying what went wrong.
std::string OnPremAsk(testing::FakeDispatchStream& stream, const std::string& resource,
                      const std::string& database, const std::string& sql) {
  return testing::AskRunner(testing::Within(30s), stream, resource, database, sql, resource);
}

TEST(OnPremAgentTest, DatabasesReportAndServeTheirRunners) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::EnsureRunnerTestRoles(dsn);
  const std::string late = fmt::format("sentrel_onprem_e2e_{}", getpid());
  db::ConnConfig base = db::ParseConfig(dsn);
  db::ConnConfig late_config = base;
  late_config.database = late;
  {
    auto pool = db::Connect(testing::Within(30s), dsn, "");
    pool->Exec(testing::Within(30s), fmt::format("DROP DATABASE IF EXISTS {}", late));
    pool->Close();
  }

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  auto options = OnPremAgent(server, "loc-1",
                             {{"db1", dsn},
                              {"ora1", "oracle://scott:tiger@127.0.0.1:1/ORCL"},
                              {"db-late", db::URLFromConfig(late_config)}});
  options.config.provider.onprem.poll_interval = 1s;
  options.config.provider.onprem.databases.back().skip_data_source = true;
  testing::AgentProcess p(options);
  ASSERT_TRUE(p.WaitReady(30s));
  auto stream = server.AcceptDispatch(testing::Within(30s));
  ASSERT_TRUE(stream);
  EXPECT_EQ(OnPremAsk(*stream, "db1", base.database, "SELECT current_database()"),
            "\"" + base.database + "\"");

  // The late database joins once it is there.
  {
    auto pool = db::Connect(testing::Within(30s), dsn, "");
    pool->Exec(testing::Within(30s), fmt::format("CREATE DATABASE {}", late));
    pool->Close();
  }
  EXPECT_EQ(OnPremAsk(*stream, "db-late", late, "SELECT current_database()"), "\"" + late + "\"");

  // The database's record reaches the server, under the project's scope.
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    for (const auto& call : server.send().Calls()) {
      for (const auto& ing : call.request.ingestions()) {
        if (ing.type() == "onprem/postgres-db" && ing.id() == "db1") {
          reported = true;
          EXPECT_EQ(ing.version(), "v0.1.0");
          EXPECT_EQ(ing.metadata().on_prem_postgresql_metadata().location_id(), "loc-1");
          EXPECT_TRUE(ing.metadata().on_prem_postgresql_metadata().writable());
          EXPECT_EQ(testing::HeaderValue(call.headers, "x-auth-scope"), "p1");
        }
      }
    }
    if (!reported) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(p.Stop(20s), 0);
  bool oracle_skipped = false, late_retried = false, stopping = false;
  for (const auto& l : p.Log()) {
    // The dispatcher's runner server listens before the agent waits for the
    // server, so every runner's first connection is served.
    stopping = stopping || testing::IsLogEntry(l, "received stop signal, shutting down");
    if (!stopping) EXPECT_EQ(l.find("stream is broken"), std::string::npos) << l;
    EXPECT_EQ(l.find("k-onprem"), std::string::npos) << l;
    EXPECT_EQ(l.find(base.password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    oracle_skipped |= msg == "database is not a PostgreSQL database, starting no runner for it" &&
                      j.value("resource_id", "") == "ora1";
    late_retried |= msg == "failed to connect to db, retrying in the background" &&
                    j.value("resource_id", "") == "db-late";
  }
  EXPECT_TRUE(oracle_skipped);
  EXPECT_TRUE(late_retried);
  auto pool = db::Connect(testing::Within(30s), dsn, "");
  pool->Exec(testing::Within(30s), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", late));
  pool->Close();
}

// Fifty databases, each with its runner and its record, and ten more that
// accept connections and never answer: start-up waits for one deadline of
// theirs, not for ten, and every other database reports and serves.
TEST(OnPremAgentTest, FiftyDatabasesServeAndTenThatNeverAnswerHoldNoneBack) {
  constexpr int kDatabases = 50;
  constexpr int kSilent = 10;
  // A server of its own: the runners, sources and collectors of fifty
  // databases hold more connections than the shared one spares.
  testing::PostgresCluster pg({.settings = {"max_connections=500"}});
  testing::EnsureRunnerTestRoles(pg.dsn());
  db::ConnConfig base = db::ParseConfig(pg.dsn());
  std::vector<std::string> ids, names;
  {
    auto pool = db::Connect(testing::Within(30s), pg.dsn(), "");
    for (int i = 0; i < kDatabases; ++i) {
      ids.push_back(fmt::format("db-{:02}", i));
      names.push_back(fmt::format("sentrel_many_{:02}", i));
      pool->Exec(testing::Within(30s),
                 fmt::format("CREATE DATABASE {} STRATEGY FILE_COPY", names.back()));
    }
    pool->Close();
  }
  // One listener for all: past its backlog, connections hang unanswered too.
  testing::SilentListener silent;
  std::set<std::string> silent_ids;

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  std::vector<std::pair<std::string, std::string>> databases;
  for (int i = 0; i < kDatabases; ++i) {
    db::ConnConfig c = base;
    c.database = names[i];
    databases.emplace_back(ids[i], db::URLFromConfig(c));
    if (i % (kDatabases / kSilent) != 0) continue;
    // Among the others in the sources' order (db-00-silent after db-00).
    std::string id = ids[i] + "-silent";
    silent_ids.insert(id);
    databases.emplace_back(
        id, fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable&connect_timeout=2",
                        silent.port()));
  }
  auto options = OnPremAgent(server, "loc-many", databases);
  options.config.dispatcher.heartbeat_interval = 1s;
  // Each poll of a source is bounded by the interval: long enough for a
  // live database's poll on a busy machine, past the silent ones' 2 s.
  options.config.provider.onprem.poll_interval = 4s;
  TimePoint started = SteadyClock::now();
  testing::AgentProcess p(options);
  ASSERT_TRUE(p.WaitReady(30s));
  // The silent databases' connect_timeout (2 s) is the only wait; waited
  // for in turn it would be 20 s.
  EXPECT_LT(SteadyClock::now() - started, 12s);
  auto stream = server.AcceptDispatch(testing::Within(30s));
  ASSERT_TRUE(stream);

  // Every runner is connected: a location heartbeat lists them all.
  auto within = testing::Within(30s);
  std::set<std::string> connected;
  while (connected.size() < ids.size()) {
    auto m = stream->Receive(within);
    ASSERT_TRUE(m) << "runners connected: " << connected.size();
    if (!m->has_location_message() || !m->location_message().has_heartbeat()) continue;
    connected.clear();
    for (const auto& r : m->location_message().heartbeat().resources()) {
      EXPECT_FALSE(silent_ids.contains(r.id())) << r.id();
      if (!r.runners().empty()) connected.insert(r.id());
    }
  }
  EXPECT_EQ(connected, std::set<std::string>(ids.begin(), ids.end()));
  // Each runner answers for its own database.
  for (int i = 0; i < kDatabases; ++i) {
    EXPECT_EQ(OnPremAsk(*stream, ids[i], names[i], "SELECT current_database()"),
              "\"" + names[i] + "\"");
  }

  // Every database's record reaches the server.
  std::set<std::string> reported;
  for (size_t seen = 0; reported.size() < ids.size();) {
    ASSERT_TRUE(server.send().WaitForCalls(within, seen + 1)) << "reported: " << reported.size();
    auto calls = server.send().Calls();
    for (; seen < calls.size(); ++seen) {
      for (const auto& ing : calls[seen].request.ingestions()) {
        EXPECT_FALSE(silent_ids.contains(ing.id())) << ing.id();
        if (ing.type() == "onprem/postgres-db") reported.insert(ing.id());
      }
    }
  }
  EXPECT_EQ(reported, std::set<std::string>(ids.begin(), ids.end()));

  EXPECT_EQ(p.Stop(20s), 0);
  std::set<std::string> retried, silent_polled;
  for (const auto& l : p.Log()) {
    EXPECT_EQ(l.find(base.password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    if (msg == "failed to connect to db, retrying in the background") {
      retried.insert(j.value("resource_id", ""));
    }
    if (msg == "failed to get data from data source") silent_polled.insert(j.value("estate", ""));
  }
  EXPECT_EQ(retried, silent_ids);
  EXPECT_EQ(silent_polled, silent_ids);
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

long VmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One result of about 17 MB (200,000 rows of 4 columns) through the real
// executable: the agent holds it in its wire form while it is built and
// sent, and once it has been answered gives its memory back to the system.
TEST(OnPremAgentTest, ALargeResultIsGivenBackOnceAnswered) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::EnsureRunnerTestRoles(dsn);
  db::ConnConfig base = db::ParseConfig(dsn);
  testing::FakeServer server;
  testing::AgentProcess::Options o = OnPremAgent(server, "loc-1", {{"db1", dsn}});
  o.config.general.logging.level = "info";
  o.config.provider.onprem.poll_interval = std::chrono::hours(1);
  o.config.provider.onprem.databases[0].skip_data_source = true;
  testing::AgentProcess agent(std::move(o));
  testing::Process& p = agent.process();
  ASSERT_TRUE(agent.WaitReady());
  auto stream = server.AcceptDispatch(testing::Within());
  ASSERT_TRUE(stream);
  // The road is warm: the runner connected, a request answered.
  ASSERT_EQ(OnPremAsk(*stream, "db1", base.database, "SELECT 1"), "1");
  const long start = VmRSSKiB(p.pid());
  ASSERT_GT(start, 0);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{start};
  std::thread sampler([&] {
    while (sampling) {
      long now = VmRSSKiB(p.pid());
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string large =
      "SELECT g, md5(g::text), g * 2, now() FROM generate_series(1, 200000) g";
  std::string first = OnPremAsk(*stream, "db1", base.database, large);
  sampling = false;
  sampler.join();
  EXPECT_EQ(first, "1");
  // The result's encoded size, as the server receives it.
  constexpr long kResultKiB = 17 * 1000 * 1000 / 1024;
  // The result is never parsed and never copied whole within a process:
  // the runner builds it in its wire form and hands those bytes to gRPC as
  // they are, the dispatcher takes them out of what it received and hands
  // them on the same way. At its peak the agent holds it about twice: the
  // runner's bytes while the dispatcher's gRPC receives them, then what was
  // received while the dispatcher takes the result out of it. Three bounds
  // that with a result's worth of room for writes that end late on a busy
  // machine.
  EXPECT_LT(peak - start, 3 * kResultKiB) << "peak " << peak << " KiB, start " << start;
  // Afterwards no more than half of it stays (what the threads' arenas keep
  // of their own use): its pages go back to the system as the transport
  // lets go of each copy, where the agent used to keep ten copies. Told
  // when it is true, within seconds.
  constexpr long kKeptKiB = kResultKiB / 2;
  long after = VmRSSKiB(p.pid());
  for (auto ctx = testing::Within(10s); after - start >= kKeptKiB && !ctx.Done();
       ctx.SleepFor(20ms)) {
    after = VmRSSKiB(p.pid());
  }
  EXPECT_LT(after - start, kKeptKiB) << "after " << after << " KiB, start " << start;
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace sentrel::agent
