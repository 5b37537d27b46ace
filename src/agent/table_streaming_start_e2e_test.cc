// Table-schema streaming of the real executable where the platform server or
// a neighbour is slow: a server that takes its time over the table hashes
// delays the streaming only, never the database's start, a database that
// accepts its connections and never answers costs its neighbours none of
// their first pass, and a server that restarts mid-pass loses none of it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/configuration.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "testing/agent_process.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/runner/test_roles.h"
#include "testing/silent_listener.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
namespace pb = ::sentr::api::private_;

constexpr int kTables = 3;

// One pass interval of the table streamer (60 s), and the pass itself.
constexpr Duration kOnePass = 90s;

// Databases of `tables` tables each on a server of their own. Each
// database's table streamer reports every database of its server: on a
// server shared with other tests, their databases would lengthen the pass
// past the test's stop, and one dropped mid-pass would end the pass and put
// the test's tables off to the next one, a minute later.
class Databases {
 public:
  explicit Databases(const std::vector<std::string>& suffixes, int tables = kTables) {
    auto pool = db::Connect(testing::Within(60s), dsn(), "");
    for (const auto& suffix : suffixes) {
      names_.push_back(fmt::format("sentrel_tsstart_{}", suffix));
      pool->Exec(testing::Within(60s), fmt::format("CREATE DATABASE {}", names_.back()));
    }
    pool->Close();
    for (const auto& name : names_) {
      auto in = db::Connect(testing::Within(60s), Dsn(name), "");
      in->Exec(testing::Within(60s),
               fmt::format("DO $$ BEGIN FOR i IN 0..{} LOOP "
                           "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, v "
                           "text)', i); END LOOP; END $$",
                           tables - 1));
      in->Close();
    }
  }
  // The server's own database.
  const std::string& dsn() const { return cluster_.dsn(); }
  const std::vector<std::string>& names() const { return names_; }
  std::string Dsn(const std::string& name) const {
    db::ConnConfig c = db::ParseConfig(dsn());
    c.database = name;
    return db::URLFromConfig(c);
  }

 private:
  testing::PostgresCluster cluster_;
  std::vector<std::string> names_;
};

// The agent with the "onprem" provider over `databases`, its runners on a
// dispatcher connected to `server`.
testing::AgentProcess::Options Agent(testing::FakeServer& server,
                                     std::vector<config::DBConfig> databases) {
  testing::AgentProcess::Options o =
      testing::AgentProcess::OnPremRunners(server.address(), "loc-tsstart", "k-tsstart");
  o.config.dispatcher.heartbeat_interval = 1s;
  auto& onprem = o.config.provider.onprem;
  onprem.poll_interval = 3s;
  onprem.databases = std::move(databases);
  return o;
}

// A database whose tables stream.
config::DBConfig DatabaseEntry(const std::string& resource_id, const std::string& dsn) {
  config::DBConfig db;
  db.resource_id = resource_id;
  db.dsn = dsn;
  db.table_streaming.enabled = true;
  return db;
}

using TableKey = std::tuple<std::string, std::string, std::string>;  // resource, database, table

// Reads the Dispatch stream until it carries a table-schema message of every
// table in `want` or `ctx` ends; what arrived of `want`.
std::set<TableKey> ReceiveTables(const Context& ctx, testing::FakeDispatchStream& stream,
                                 const std::set<TableKey>& want) {
  std::set<TableKey> got;
  while (got != want) {
    auto m = stream.Receive(ctx);
    if (!m) break;
    if (!m->has_runner_message() || !m->runner_message().has_table_schema()) continue;
    const auto& t = m->runner_message().table_schema();
    TableKey key{t.resource_id(), t.database_name(), t.schema().name()};
    if (want.contains(key)) got.insert(key);
  }
  return got;
}

std::set<TableKey> TablesOf(const std::string& resource_id, const std::string& database,
                            int tables = kTables) {
  std::set<TableKey> out;
  for (int t = 0; t < tables; ++t) out.insert({resource_id, database, fmt::format("t{}", t)});
  return out;
}

// Every table-schema message of a table in `want` that `stream` carries,
// until it has ended (and been read to its end) or `ctx` ends, or `stop`
// holds after a message; into `got`, counting them in `received`.
template <typename Stop>
void Collect(const Context& ctx, testing::FakeDispatchStream& stream,
             const std::set<TableKey>& want, std::set<TableKey>& got, size_t& received, Stop stop) {
  while (!stop()) {
    auto m = stream.Receive(ctx);
    if (!m) return;
    if (!m->has_runner_message() || !m->runner_message().has_table_schema()) continue;
    const auto& t = m->runner_message().table_schema();
    TableKey key{t.resource_id(), t.database_name(), t.schema().name()};
    if (!want.contains(key)) continue;
    got.insert(key);
    ++received;
  }
}

void AcceptIngestions(testing::FakeServer& server) {
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
}

// 50 pages of table hashes at 250 ms each take longer than a database's
// start may: the database starts all the same, its runner serves, and its
// tables stream once the hashes are in.
TEST(TableStreamingStartTest, ASlowTableHashListingDelaysTheStreamingNotTheStart) {
  Databases dbs({"slow"});
  testing::EnsureRunnerTestRoles(dbs.dsn());
  testing::FakeServer server;
  AcceptIngestions(server);
  constexpr int kPages = 50;
  server.list_table_hashes().Handle(
      [](const testing::ReceivedCall<pb::ListTableHashesRequest>& call,
         pb::ListTableHashesResponse* out) {
        std::this_thread::sleep_for(250ms);
        const int page = static_cast<int>(call.request.page_index());
        for (int i = 0; i < 250; ++i) {
          auto* e = out->add_data();
          e->set_database_name("elsewhere");
          e->set_schema_name("public");
          e->set_table_name(fmt::format("p{}_{}", page, i));
          e->set_hash("h");
        }
        if (page + 1 < kPages) out->set_next_page_index(page + 1);
        return grpc::Status::OK;
      });
  testing::AgentProcess agent(Agent(server, {DatabaseEntry("db-slow", dbs.Dsn(dbs.names()[0]))}));
  auto within = testing::Within(90s);
  auto stream = server.AcceptDispatch(within);
  ASSERT_TRUE(stream);

  // Its runner serves while the hashes are still loading.
  EXPECT_EQ(testing::AskRunner(within, *stream, "db-slow", dbs.names()[0],
                               "SELECT current_database()", "db-slow"),
            "\"" + dbs.names()[0] + "\"");
  EXPECT_LT(server.list_table_hashes().Calls().size(), static_cast<size_t>(kPages));

  const std::set<TableKey> want = TablesOf("db-slow", dbs.names()[0]);
  EXPECT_EQ(ReceiveTables(within, *stream, want), want);
  EXPECT_GE(server.list_table_hashes().Calls().size(), static_cast<size_t>(kPages));

  EXPECT_EQ(agent.Stop(30s), 0);
  for (const auto& l : agent.Log()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    EXPECT_NE(j.value("msg", ""), "database did not start in time, retrying in the background")
        << l;
  }
}

// Two databases beside one that accepts its connections and never answers:
// the start-up round waits for that one's deadline before the dispatcher
// connects, and the first pass of the two, made meanwhile, still reaches the
// server.
TEST(TableStreamingStartTest, TheFirstPassBesideADatabaseThatNeverAnswersReachesTheServer) {
  Databases dbs({"a", "b"});
  testing::SilentListener silent;
  testing::FakeServer server;
  AcceptIngestions(server);
  testing::AgentProcess agent(Agent(
      server, {DatabaseEntry("silent", fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable",
                                                   silent.port())),
               DatabaseEntry("db-a", dbs.Dsn(dbs.names()[0])),
               DatabaseEntry("db-b", dbs.Dsn(dbs.names()[1]))}));
  auto stream = server.AcceptDispatch(testing::Within(90s));
  ASSERT_TRUE(stream);

  std::set<TableKey> want = TablesOf("db-a", dbs.names()[0]);
  want.merge(TablesOf("db-b", dbs.names()[1]));
  auto minute = testing::Within(60s);
  EXPECT_EQ(ReceiveTables(minute, *stream, want), want);
}

// The server restarts in the middle of the first pass of thousands of table
// messages, then again every kRestartPeriod (a rolling deploy): what the
// runners send while the dispatcher reconnects waits for the next stream,
// and after the last reconnect the server holds every table of every
// database within one pass.
TEST(TableStreamingRestartTest, AfterRestartsMidPassTheServerHoldsEveryTableWithinOnePass) {
  constexpr int kManyTables = 1500;
  constexpr int kRestarts = 3;
  constexpr Duration kRestartPeriod = 3s;
  Databases dbs({"ra", "rb"}, kManyTables);
  testing::EnsureRunnerTestRoles(dbs.dsn());
  testing::FakeServer server;
  AcceptIngestions(server);
  testing::AgentProcess agent(Agent(server, {DatabaseEntry("db-ra", dbs.Dsn(dbs.names()[0])),
                                             DatabaseEntry("db-rb", dbs.Dsn(dbs.names()[1]))}));
  std::set<TableKey> want = TablesOf("db-ra", dbs.names()[0], kManyTables);
  want.merge(TablesOf("db-rb", dbs.names()[1], kManyTables));

  auto within = testing::Within(180s);
  std::set<TableKey> got;
  size_t received = 0;
  auto stream = server.AcceptDispatch(within);
  ASSERT_TRUE(stream);
  // The first end comes in the middle of the first pass.
  Collect(within, *stream, want, got, received, [&] { return received >= want.size() / 5; });
  ASSERT_LT(got.size(), want.size()) << "the pass was over before the server restarted";
  for (int restart = 0;; ++restart) {
    stream->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server restarting"));
    Collect(within, *stream, want, got, received, [] { return false; });  // what it read before
    stream = server.AcceptDispatch(within);
    ASSERT_TRUE(stream) << "no reconnect after restart " << restart;
    if (restart + 1 == kRestarts) break;
    auto period = WithTimeout(within, kRestartPeriod);
    Collect(period, *stream, want, got, received, [] { return false; });
  }
  const size_t before_last = got.size();
  auto pass = WithTimeout(within, kOnePass);
  Collect(pass, *stream, want, got, received, [&] { return got == want; });
  EXPECT_EQ(got.size(), want.size()) << "held at the last reconnect: " << before_last;
  EXPECT_EQ(got, want);
  ::testing::Test::RecordProperty("tables", static_cast<int>(want.size()));
  ::testing::Test::RecordProperty("received", static_cast<int>(received));
  std::cerr << "tables " << want.size() << ", table messages received " << received << ", distinct "
            << got.size() << ", distinct before the last reconnect " << before_last << "\n";
  EXPECT_EQ(agent.Stop(30s), 0);
  std::map<std::string, int> logged;  // level and message of warnings and errors
  for (const auto& l : agent.Log()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string level = j.value("level", "");
    if (level == "warn" || level == "error") ++logged[level + " " + j.value("msg", "")];
  }
  for (const auto& [entry, count] : logged) std::cerr << count << " x " << entry << "\n";
}

// Two databases beside a silent one at start: the dispatcher refuses their
// runners until its stream to the server opens, and their first pass, which
// waits for the runners' streams rather than backing off, reaches the server
// within 5 s of that opening, with no error logged for the refused sends.
// SENTREL_TEST_SILENT_DATABASES sets how many silent ones (1).
TEST(TableStreamingStartTest, TheFirstPassReachesTheServerSoonAfterTheStreamFirstOpens) {
  Databases dbs({"fa", "fb"});
  testing::SilentListener silent;
  testing::FakeServer server;
  AcceptIngestions(server);
  int silent_count = 1;
  if (const char* n = std::getenv("SENTREL_TEST_SILENT_DATABASES")) silent_count = std::atoi(n);
  std::vector<config::DBConfig> databases;
  for (int i = 0; i < silent_count; ++i) {
    databases.push_back(DatabaseEntry(
        fmt::format("silent-{}", i),
        fmt::format("postgres://u@127.0.0.1:{}/db{}?sslmode=disable", silent.port(), i)));
  }
  databases.push_back(DatabaseEntry("db-fa", dbs.Dsn(dbs.names()[0])));
  databases.push_back(DatabaseEntry("db-fb", dbs.Dsn(dbs.names()[1])));
  testing::AgentProcess agent(Agent(server, std::move(databases)));
  auto stream = server.AcceptDispatch(testing::Within(300s));
  ASSERT_TRUE(stream);
  const auto opened = std::chrono::steady_clock::now();

  std::set<TableKey> want = TablesOf("db-fa", dbs.names()[0]);
  want.merge(TablesOf("db-fb", dbs.names()[1]));
  // The pass of each database reports the other database too: the stop
  // comes once both passes are over, so that a send it cuts short is not
  // taken for a refused one.
  std::set<TableKey> pass = want;
  pass.merge(TablesOf("db-fa", dbs.names()[1]));
  pass.merge(TablesOf("db-fb", dbs.names()[0]));
  auto minute = testing::Within(120s);
  std::set<TableKey> got;
  size_t received = 0;
  std::optional<std::chrono::steady_clock::duration> delay;
  Collect(minute, *stream, pass, got, received, [&] {
    if (!delay && std::includes(got.begin(), got.end(), want.begin(), want.end())) {
      delay = std::chrono::steady_clock::now() - opened;
    }
    return got == pass;
  });
  std::set<TableKey> wanted;
  std::set_intersection(got.begin(), got.end(), want.begin(), want.end(),
                        std::inserter(wanted, wanted.end()));
  EXPECT_EQ(wanted, want);
  const auto first = delay.value_or(std::chrono::steady_clock::now() - opened);
  std::cerr << "silent databases " << silent_count << ", first pass "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first).count()
            << " ms after the stream opened\n";
  EXPECT_LT(first, 5s);
  EXPECT_EQ(got, pass) << "the passes were not over before the stop";
  EXPECT_EQ(agent.Stop(60s), 0);
  for (const auto& l : agent.Log()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || j.value("level", "") != "error") continue;
    const std::string msg = j.value("msg", "");
    EXPECT_NE(msg, "failed to send table schema") << l;
    EXPECT_NE(msg, "error streaming table schema message") << l;
  }
}

}  // namespace
}  // namespace sentrel::agent
