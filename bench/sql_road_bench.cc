// The road of one SQL request through the agent: the fake platform server
// sends it on the Dispatch stream, the dispatcher routes it to a runner over
// loopback gRPC, the runner runs it on PostgreSQL (a connection per request
// as the mapped login, as in production) and the result travels back, with
// every acknowledgement.
//
// The baseline does the same work directly over libpq, in the same run: a new
// connection as the mapped login with the runner's connection settings,
// BEGIN, the time limits and the role in the text the runner sends, the
// statement, the column type lookup of the runner's result, COMMIT, close
// ("libpq-equal"). "libpq-lean" does the same in the fewest round trips
// (BEGIN with the set-up in one simple query, no type lookup: the type of
// SELECT 1 is built in). "agent-exec" is the runner's executor called
// directly, without the stream hops; "agent-road" is the whole road.
//
// At one request in flight the paths take turns for several rounds; the
// figures are the medians over the rounds of each round's p50 and p99, and
// the agent-added latency (road minus baseline) is checked against the goal.
// The process's CPU time per request (user and system, over every thread:
// the agent, the fake server and this driver; the PostgreSQL backends are
// other processes) is printed beside each path. Then 16 and 64 requests in
// flight, one round each: the runner runs its synchronous requests one at a
// time, so there the road mostly measures its queue.
//
// Starts a throwaway PostgreSQL and connects over its Unix socket.
#include <grpcpp/create_channel.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/runner_server.h"
#include "log/log.h"
#include "runner/runner.h"
#include "runner/runner_client.h"
#include "runner/sql_executor.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"

namespace {

using namespace std::chrono_literals;
using namespace sentrel;
namespace v1 = sentrel_stream::v1;
using Clock = std::chrono::steady_clock;

// The goal for what the agent adds at one request in flight.
constexpr double kGoalP50Us = 1000;
constexpr double kGoalP99Us = 2000;
constexpr int kRounds = 5;
constexpr int kPerRound = 300;

struct Figures {
  double p50_us = 0, p99_us = 0, per_second = 0, cpu_us = 0;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Figures Summarise(std::vector<double> us, Clock::duration wall, double cpu_seconds) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  double seconds = std::chrono::duration<double>(wall).count();
  return {at(0.50), at(0.99), us.size() / seconds, cpu_seconds * 1e6 / us.size()};
}

// `clients` tasks, each doing `per_client` calls of `call` one after another.
template <typename Call>
Figures Drive(int clients, int per_client, Call call) {
  std::vector<std::vector<double>> lat(clients);
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(per_client);
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        call(c);
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto wall = Clock::now() - start;
  double cpu = CpuSeconds() - cpu0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(std::move(all), wall, cpu);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figures MedianOf(const std::vector<Figures>& rounds) {
  std::vector<double> p50, p99, rate, cpu;
  for (const auto& f : rounds) {
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
    rate.push_back(f.per_second);
    cpu.push_back(f.cpu_us);
  }
  return {Median(p50), Median(p99), Median(rate), Median(cpu)};
}

[[noreturn]] void Die(const std::string& what, PGconn* c) {
  std::fprintf(stderr, "baseline: %s: %s\n", what.c_str(), c ? PQerrorMessage(c) : "");
  std::exit(1);
}

void Expect(PGconn* c, PGresult* r, const char* what) {
  ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Die(what, c);
  PQclear(r);
}

// The runner's work for one request, directly on libpq: a connection with
// the runner's settings as the mapped login (vtl_sentrel, role vtl_reader).
class Baseline {
 public:
  Baseline(const std::string& socket_dir, int port)
      : host_(socket_dir), port_(std::to_string(port)) {
    keys_ = {"host", "port", "user", "dbname", "application_name", nullptr};
    values_ = {host_.c_str(),  port_.c_str(),    "vtl_sentrel",
               "sentrel_test", "sentrel-runner", nullptr};
  }

  // The statements the runner's executor sends, each its own round trip.
  void Equal(const char* sql) const {
    PGconn* c = Connect();
    Expect(c, PQexec(c, "BEGIN"), "BEGIN");
    Expect(c, PQexec(c, kSetUp), "set-up");
    PGresult* r = PQexecParams(c, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("statement", c);
    std::string oids = "{";
    for (int i = 0; i < PQnfields(r); ++i) {
      if (i > 0) oids += ',';
      oids += std::to_string(PQftype(r, i));
    }
    oids += '}';
    PQclear(r);
    const char* params[] = {oids.c_str()};
    Expect(c,
           PQexecParams(c, "SELECT oid, typname FROM pg_type WHERE oid = ANY($1)", 1, nullptr,
                        params, nullptr, nullptr, 0),
           "type lookup");
    Expect(c, PQexec(c, "COMMIT"), "COMMIT");
    PQfinish(c);
  }

  // The same effects in the fewest round trips.
  void Lean(const char* sql) const {
    PGconn* c = Connect();
    Expect(c, PQexec(c, (std::string("BEGIN; ") + kSetUp).c_str()), "BEGIN and set-up");
    PGresult* r = PQexecParams(c, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("statement", c);
    PQclear(r);
    Expect(c, PQexec(c, "COMMIT"), "COMMIT");
    PQfinish(c);
  }

 private:
  // The runner's time limits for a synchronous request (10 minutes) and its
  // default role.
  static constexpr const char* kSetUp =
      "SET LOCAL idle_in_transaction_session_timeout = '600000'; "
      "SET LOCAL lock_timeout = '600000'; SET LOCAL statement_timeout = '600000'; "
      "SET LOCAL idle_session_timeout = '600000'; SET LOCAL ROLE \"vtl_reader\"";

  PGconn* Connect() const {
    PGconn* c = PQconnectdbParams(keys_.data(), values_.data(), 0);
    if (PQstatus(c) != CONNECTION_OK) Die("connect", c);
    return c;
  }

  std::string host_, port_;
  std::vector<const char*> keys_, values_;
};

// Matches results on the Dispatch stream to waiting callers, and notes when
// each message of a request reached the server.
class Results {
 public:
  // What the server receives for one request, in the order of the road.
  static constexpr const char* kHops[] = {"dispatcher enqueued (8)", "dispatcher started (2)",
                                          "dispatched (3)",          "runner enqueued (9)",
                                          "runner started (4)",      "result",
                                          "runner complete (5)"};
  static constexpr int kHopCount = sizeof kHops / sizeof kHops[0];

  void Sent(const std::string& correlation) {
    std::lock_guard lock(mu_);
    sent_[correlation] = Clock::now();
  }
  void Saw(const std::string& correlation, int hop) {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto it = sent_.find(correlation);
    if (it == sent_.end() || hop < 0) return;
    hops_[hop].push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
  }
  void Deliver(const std::string& correlation) {
    std::lock_guard lock(mu_);
    done_[correlation] = true;
    cv_.notify_all();
  }
  void Wait(const std::string& correlation) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.count(correlation) > 0; });
    done_.erase(correlation);
  }
  // The median time after sending at which each hop reached the server.
  void PrintHops() {
    std::lock_guard lock(mu_);
    std::printf("# the road at 1 in flight: median us after sending at which the server saw\n");
    for (int i = 0; i < kHopCount; ++i) {
      if (hops_[i].empty()) continue;
      std::printf("#   %-26s %8.0f\n", kHops[i], Median(hops_[i]));
    }
  }
  void ClearHops() {
    std::lock_guard lock(mu_);
    for (auto& h : hops_) h.clear();
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> done_;
  std::map<std::string, Clock::time_point> sent_;
  std::vector<double> hops_[kHopCount];
};

// The hop of a message the agent sent, or -1.
int HopOf(const v1::DispatcherMessage& m) {
  if (m.has_location_message() && m.location_message().has_ack()) {
    switch (m.location_message().ack().status()) {
      case v1::STATUS_DISPATCHER_ENQUEUED:
        return 0;
      case v1::STATUS_DISPATCHER_STARTED:
        return 1;
      case v1::STATUS_DISPATCHED:
        return 2;
      default:
        return -1;
    }
  }
  if (!m.has_runner_message()) return -1;
  if (m.runner_message().has_sql()) return 5;
  if (!m.runner_message().has_ack()) return -1;
  switch (m.runner_message().ack().status()) {
    case v1::STATUS_RUNNER_ENQUEUED:
      return 3;
    case v1::STATUS_RUNNER_STARTED:
      return 4;
    case v1::STATUS_COMPLETE:
      return 6;
    default:
      return -1;
  }
}

std::string CorrelationOf(const v1::DispatcherMessage& m) {
  if (m.has_location_message()) return m.location_message().correlation_id();
  if (m.has_runner_message()) return m.runner_message().correlation_id();
  return "";
}

void PrintRow(const char* path, int inflight, const Figures& f) {
  std::printf("%-12s %-8d %10.0f %10.0f %10.0f %10.0f\n", path, inflight, f.p50_us, f.p99_us,
              f.per_second, f.cpu_us);
}

void PrintAdded(const char* path, int inflight, const Figures& agent, const Figures& base) {
  std::printf("%-12s %-8d %10.0f %10.0f %10s %10.0f\n", path, inflight, agent.p50_us - base.p50_us,
              agent.p99_us - base.p99_us, "", agent.cpu_us - base.cpu_us);
}

}  // namespace

int main() {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  // Over the cluster's owner-only Unix socket logins need no password, as
  // with the peer authentication of a database pod's socket: connecting
  // costs what it costs in production.
  testing::PostgresCluster cluster(testing::PostgresCluster::Options{{"max_connections=200"}});
  std::string dsn = "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()) +
                    " user=sentrel_test dbname=sentrel_test";
  testing::EnsureRunnerTestRoles(cluster.dsn());
  Baseline baseline(cluster.socket_dir(), cluster.port());

  testing::FakeServer server;
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.location_id = "bench";
  cfg.heartbeat_interval = 1h;
  dispatcher::RunnerAuthentication auth;
  auth.access_key = "bench-key";
  dispatcher::Dispatcher d(dispatcher::GrpcDispatchConnector(grpc::CreateChannel(
                               server.address(), grpc::InsecureChannelCredentials())),
                           cfg, {dispatcher::WithRunnerAuthentication(auth)});
  dispatcher::RunnerServer runner_server(d, 0, std::nullopt);
  CancelableContext root = WithCancel(Context::Background());
  d.Start(root);
  auto stream = server.AcceptDispatch(WithTimeout(root, 10s));
  if (!stream) return 1;

  config::RunnerConfiguration settings;
  settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server.port());
  settings.resource_id = "db-1";
  settings.runner_id = "r1";
  settings.heartbeat_interval = 1h;
  auto client = runner::NewRunnerClient(settings, {.access_key = "bench-key"});
  std::shared_ptr<db::Pgx> pool = db::Connect(root, dsn, "sentrel-runner");
  auto r = runner::NewRunner(client.client, pool, nullptr, settings);
  r->Connect(root);
  while (!(d.runners().Get("db-1:r1") && d.runners().Get("db-1:r1")->Metadata())) {
    std::this_thread::sleep_for(5ms);
  }

  Results results;
  std::thread receiver([&] {
    while (auto m = stream->Receive(root)) {
      results.Saw(CorrelationOf(*m), HopOf(*m));
      if (m->has_runner_message() && m->runner_message().has_sql()) {
        results.Deliver(m->runner_message().correlation_id());
      }
    }
  });

  constexpr const char* kStatement = "SELECT 1";
  std::atomic<int64_t> next{0};
  auto road = [&](int) {
    std::string id = "q" + std::to_string(next++);
    v1::ServerMessage m;
    auto* rm = m.mutable_runner_message();
    rm->set_message_id(id);
    rm->set_correlation_id(id);
    rm->set_target_resource("db-1");
    rm->mutable_selector()->mutable_by_id()->set_id("db-1:r1");
    rm->mutable_sql()->set_sql(kStatement);
    rm->mutable_sql()->set_database_name("sentrel_test");
    results.Sent(id);
    stream->Send(m);
    results.Wait(id);
  };
  auto exec = [&](int) {
    v1::SQLMessageRequestMessage request;
    request.set_sql(kStatement);
    request.set_database_name("sentrel_test");
    runner::ExecutorPool executor_pool =
        runner::BuildExecutorPool(root, pool, nullptr, request.database_name());
    runner::TransactionOptions options =
        runner::ConfigureTransactionOptions(nullptr, runner::kSyncSQLTimeout);
    runner::NewQueryExecutor(executor_pool, request, options).Run(root);
  };
  auto equal = [&](int) { baseline.Equal(kStatement); };
  auto lean = [&](int) { baseline.Lean(kStatement); };

  std::printf("%-12s %-8s %10s %10s %10s %10s\n", "path", "inflight", "p50_us", "p99_us", "req/s",
              "cpu_us/req");

  // SQL_ROAD_BENCH_PROFILE=road (or exec, equal): that path alone, 2000
  // times, for a profiler; no figures.
  if (const char* only = std::getenv("SQL_ROAD_BENCH_PROFILE")) {
    std::map<std::string, std::function<void(int)>> paths = {
        {"road", road}, {"exec", exec}, {"equal", equal}};
    if (paths.count(only) == 0) return 2;
    Drive(1, 2000, paths[only]);
    root.Cancel();
    receiver.join();
    return 0;
  }

  // One in flight: the paths take turns, round after round.
  Drive(1, 20, equal);  // warm-up
  Drive(1, 20, road);
  results.ClearHops();
  std::vector<Figures> equal_rounds, lean_rounds, exec_rounds, road_rounds;
  for (int round = 0; round < kRounds; ++round) {
    equal_rounds.push_back(Drive(1, kPerRound, equal));
    lean_rounds.push_back(Drive(1, kPerRound, lean));
    exec_rounds.push_back(Drive(1, kPerRound, exec));
    road_rounds.push_back(Drive(1, kPerRound, road));
  }
  Figures eq = MedianOf(equal_rounds), le = MedianOf(lean_rounds), ex = MedianOf(exec_rounds),
          ro = MedianOf(road_rounds);
  std::printf("# 1 in flight: medians of %d rounds of %d requests per path\n", kRounds, kPerRound);
  PrintRow("libpq-equal", 1, eq);
  PrintRow("libpq-lean", 1, le);
  PrintRow("agent-exec", 1, ex);
  PrintRow("agent-road", 1, ro);
  PrintAdded("added", 1, ro, eq);
  PrintAdded("added-lean", 1, ro, le);
  bool met = ro.p50_us - eq.p50_us <= kGoalP50Us && ro.p99_us - eq.p99_us <= kGoalP99Us;
  std::printf("# goal: agent-added (road - libpq-equal) <= %.0f us p50 and <= %.0f us p99: %s\n",
              kGoalP50Us, kGoalP99Us, met ? "met" : "missed");
  std::printf("# per round (road - libpq-equal) p50/p99 us:");
  for (int round = 0; round < kRounds; ++round) {
    std::printf(" %.0f/%.0f", road_rounds[round].p50_us - equal_rounds[round].p50_us,
                road_rounds[round].p99_us - equal_rounds[round].p99_us);
  }
  std::printf("\n");
  results.PrintHops();
  results.ClearHops();

  // SQL_ROAD_BENCH_QUICK=1: one in flight only.
  const char* quick = std::getenv("SQL_ROAD_BENCH_QUICK");
  std::vector<int> more_clients = {16, 64};
  if (quick != nullptr && std::string(quick) == "1") more_clients.clear();
  for (int clients : more_clients) {
    int per_client = std::max(10, 1200 / clients);
    std::vector<PGconn*> conns(clients);
    for (auto& c : conns) c = PQconnectdb(dsn.c_str());
    Figures kept =
        Drive(clients, per_client * 4, [&](int c) { PQclear(PQexec(conns[c], "SELECT 1")); });
    for (auto* c : conns) PQfinish(c);
    Figures base = Drive(clients, per_client, equal);
    Drive(clients, 5, road);  // warm-up
    Figures via = Drive(clients, per_client, road);
    PrintRow("libpq-kept", clients, kept);
    PrintRow("libpq-equal", clients, base);
    PrintRow("agent-road", clients, via);
    PrintAdded("added", clients, via, base);
  }
  root.Cancel();
  receiver.join();
  return 0;
}
