// The road of one SQL request through the agent: the fake platform server
// sends it on the Dispatch stream, the dispatcher routes it to a runner over
// loopback gRPC, the runner runs it on PostgreSQL (a connection per request
// as the mapped login, as in production) and the result travels back, with
// every acknowledgement. The agent (dispatcher, runner server and runner)
// runs in a process of its own, forked at the start, as the platform's
// server is not in the agent's process; this process holds the fake server,
// the baselines and the driver.
//
// The baseline does the same work directly over libpq, in the same run: a new
// connection as the mapped login with the runner's connection settings,
// BEGIN, the time limits and the role in the text the runner sends, the
// statement, the column type lookup of the runner's result, COMMIT, close
// ("libpq-equal"). "libpq-lean" does the same in the fewest round trips
// (BEGIN with the set-up in one simple query, no type lookup: the type of
// SELECT 1 is built in). "agent-exec" is the runner's executor called
// directly in this process, without the stream hops; "agent-road" is the
// whole road, timed from the request's send to its result's arrival.
//
// At one request in flight the paths take turns request by request, in a
// rotating order, for several rounds; the figures are the medians over the
// rounds of each round's p50 and p99, and the agent-added latency (road
// minus baseline) is checked against the goal. Beside each path: this
// process's CPU time per request ("cpu_us/req": the libpq client, or the fake
// server and driver) and the agent process's ("agent_cpu", user and system
// over all its threads; the PostgreSQL backends are other processes), and for
// the road the median time at which each acknowledgement reached the server.
// Then 16 and 64 requests in flight, one round each: the runner runs its
// synchronous requests one at a time, so there the road mostly measures its
// queue. SQL_ROAD_BENCH_QUICK=1 skips those. The agent's process turns
// Abseil's mutex deadlock detection off as the agent's main does;
// SQL_ROAD_BENCH_ABSL_DEADLOCK_DETECTION=1 leaves it on, for the figure
// without that switch.
//
// SQL_ROAD_BENCH_LARGE_ROWS=N: instead, one synchronous request for N rows of
// one text column SQL_ROAD_BENCH_LARGE_WIDTH characters wide (1000 unless
// set), on the road, with the agent process's peak resident memory (VmHWM)
// before and after it and what reached the server (the result and its size,
// or the runner's error).
//
// Starts a throwaway PostgreSQL and connects over its Unix socket.
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/grpcclient/dial.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "link/runner/sql_executor.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"

namespace {

using namespace std::chrono_literals;
using namespace sentrel;
namespace v1 = sentrel_stream::v1;
using Steady = std::chrono::steady_clock;

// The goal for what the agent adds at one request in flight.
constexpr double kGoalP50Us = 1000;
constexpr double kGoalP99Us = 2000;
constexpr int kRounds = 7;
constexpr int kPerRound = 200;

struct Figures {
  double p50_us = 0, p99_us = 0, per_second = 0;
  double cpu_us = 0;        // this process (driver, fake server, baseline client) per request
  double agent_cpu_us = 0;  // the agent's process per request
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Figures Summarise(std::vector<double> us, Steady::duration wall, double cpu_seconds) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  double seconds = std::chrono::duration<double>(wall).count();
  return {at(0.50), at(0.99), us.size() / seconds, cpu_seconds * 1e6 / us.size()};
}

// `clients` tasks, each doing `per_client` calls of `call` one after another;
// `agent_cpu` reads the agent process's CPU time.
template <typename Call>
Figures Drive(int clients, int per_client, Call call, const std::function<double()>& agent_cpu) {
  std::vector<std::vector<double>> lat(clients);
  double cpu0 = CpuSeconds(), agent0 = agent_cpu();
  auto start = Steady::now();
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> failures(clients);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(per_client);
      try {
        for (int i = 0; i < per_client; ++i) {
          auto t0 = Steady::now();
          call(c);
          lat[c].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
      } catch (...) {
        failures[c] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  auto wall = Steady::now() - start;
  double cpu = CpuSeconds() - cpu0, agent = agent_cpu() - agent0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  size_t n = all.size();
  Figures f = Summarise(std::move(all), wall, cpu);
  f.agent_cpu_us = agent * 1e6 / n;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figures MedianOf(const std::vector<Figures>& rounds) {
  std::vector<double> p50, p99, rate, cpu, agent;
  for (const auto& f : rounds) {
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
    rate.push_back(f.per_second);
    cpu.push_back(f.cpu_us);
    agent.push_back(f.agent_cpu_us);
  }
  return {Median(p50), Median(p99), Median(rate), Median(cpu), Median(agent)};
}

[[noreturn]] void Die(const std::string& what, PGconn* c) {
  throw std::runtime_error("baseline: " + what + ": " + (c ? PQerrorMessage(c) : ""));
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
  static constexpr int kResult = 5, kComplete = 6;

  void Sent(const std::string& correlation) {
    std::lock_guard lock(mu_);
    sent_[correlation] = Steady::now();
  }
  void Saw(const std::string& correlation, int hop) {
    auto now = Steady::now();
    std::lock_guard lock(mu_);
    auto it = sent_.find(correlation);
    if (it == sent_.end() || hop < 0) return;
    hops_[hop].push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
  }
  // `hop` of request `correlation` reached the server.
  void Deliver(const std::string& correlation, int hop) {
    std::lock_guard lock(mu_);
    done_.insert({correlation, hop});
    cv_.notify_all();
  }
  // Throws once the stream has ended (Abort).
  void Wait(const std::string& correlation, int hop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return aborted_ || done_.count({correlation, hop}) > 0; });
    if (done_.erase({correlation, hop}) == 0) throw std::runtime_error("the Dispatch stream ended");
  }
  void Abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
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
  std::set<std::pair<std::string, int>> done_;
  bool aborted_ = false;
  std::map<std::string, Steady::time_point> sent_;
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

void PrintHeader() {
  std::printf("%-12s %-8s %10s %10s %10s %10s %10s\n", "path", "inflight", "p50_us", "p99_us",
              "req/s", "cpu_us/req", "agent_cpu");
}

void PrintRow(const char* path, int inflight, const Figures& f) {
  std::printf("%-12s %-8d %10.0f %10.0f %10.0f %10.0f %10.0f\n", path, inflight, f.p50_us, f.p99_us,
              f.per_second, f.cpu_us, f.agent_cpu_us);
}

void PrintAdded(const char* path, int inflight, const Figures& agent, const Figures& base) {
  std::printf("%-12s %-8d %10.0f %10.0f\n", path, inflight, agent.p50_us - base.p50_us,
              agent.p99_us - base.p99_us);
}

// ---- the agent's process ----------------------------------------------------------------

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("the pipe to the other process broke");
    done += static_cast<size_t>(n);
  }
}

// The agent as it runs next to the database: the dispatcher with its runner
// server and one runner on the database, in a process of its own, as the
// platform's server is not in the agent's process. Reads "<server
// address>\t<dsn>\n" from `in`, writes "ready\n" to `out` once the runner is
// registered, and ends when `in` ends.
void RunAgentOrThrow(int in, int out) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // As the agent's main does; SQL_ROAD_BENCH_ABSL_DEADLOCK_DETECTION=1 keeps
  // Abseil's default, for the figure without the switch.
  const char* detection = std::getenv("SQL_ROAD_BENCH_ABSL_DEADLOCK_DETECTION");
  if (detection == nullptr || std::string(detection) != "1") {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  }
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  std::string line = ReadLine(in);
  size_t tab = line.find('\t');
  if (tab == std::string::npos) throw std::runtime_error("no settings from the driver");
  std::string address = line.substr(0, tab), dsn = line.substr(tab + 1);
  {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.location_id = "bench";
    cfg.heartbeat_interval = 1h;
    link::dispatcher::RunnerAuthentication auth;
    auth.access_key = "bench-key";
    // The agent's channel settings, message limits included.
    link::dispatcher::Dispatcher d(
        link::dispatcher::GrpcDispatchConnector(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                      link::grpcclient::BuildChannelArguments())),
        cfg, {link::dispatcher::WithRunnerAuthentication(auth)});
    link::dispatcher::RunnerServer runner_server(d, 0, std::nullopt);
    CancelableContext root = WithCancel(Context::Background());
    d.Start(root);

    config::RunnerConfiguration settings;
    settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server.port());
    settings.resource_id = "db-1";
    settings.runner_id = "r1";
    settings.heartbeat_interval = 1h;
    auto client = link::runner::NewRunnerClient(settings, {.access_key = "bench-key"});
    std::shared_ptr<db::Pgx> pool = db::Connect(root, dsn, "sentrel-runner");
    auto r = link::runner::NewRunner(client, pool, nullptr, settings);
    r->Connect(root);
    while (!(d.runners().Get("db-1:r1") && d.runners().Get("db-1:r1")->Metadata())) {
      std::this_thread::sleep_for(5ms);
    }
    WriteAll(out, "ready\n");
    char c;
    while (read(in, &c, 1) > 0) {
    }
    root.Cancel();
  }
}

[[noreturn]] void RunAgent(int in, int out) {
  try {
    RunAgentOrThrow(in, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_road_bench agent: %s\n", e.what());
    _exit(1);
  }
  _exit(0);
}

}  // namespace

namespace {

// The peak resident memory of process `pid`, in KiB.
long PeakKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// One request for `rows` rows of `width` characters, on the road.
int LargeResult(pid_t agent, testing::FakeDispatchStream& stream, long long rows, long long width) {
  long before = PeakKiB(agent);
  v1::ServerMessage m;
  auto* rm = m.mutable_runner_message();
  rm->set_message_id("large");
  rm->set_correlation_id("large");
  rm->set_target_resource("db-1");
  rm->mutable_selector()->mutable_by_id()->set_id("db-1:r1");
  rm->mutable_sql()->set_sql("SELECT repeat('x', " + std::to_string(width) +
                             ") FROM generate_series(1, " + std::to_string(rows) + ")");
  rm->mutable_sql()->set_database_name("sentrel_test");
  auto t0 = Steady::now();
  if (!stream.Send(m)) throw std::runtime_error("the Dispatch stream ended");
  CancelableContext wait = WithTimeout(Context::Background(), 60s);
  std::string outcome = "nothing";
  while (auto in = stream.Receive(wait)) {
    if (!in->has_runner_message()) continue;
    const auto& r = in->runner_message();
    if (r.has_sql()) {
      outcome = "result of " + std::to_string(r.sql().rows_size()) + " rows, " +
                std::to_string(r.ByteSizeLong()) + " bytes";
      break;
    }
    if (r.has_ack() && r.ack().message_id() == "large" && r.ack().status() == v1::STATUS_ERROR) {
      outcome = "error: " + r.ack().details();
      break;
    }
  }
  double s = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("large result: %lld rows of %lld characters: %s in %.2f s\n", rows, width,
              outcome.c_str(), s);
  std::printf("agent VmHWM: %.1f MiB before, %.1f MiB after\n", before / 1024.0,
              PeakKiB(agent) / 1024.0);
  return 0;
}

// Everything after the fork; the agent reads `to_agent` and writes
// `from_agent`. Throws on failures, so that the cluster is stopped.
int Measure(pid_t agent, int to_agent, int from_agent) {
  clockid_t agent_clock;
  if (clock_getcpuclockid(agent, &agent_clock) != 0) throw std::runtime_error("no agent clock");
  auto agent_cpu_seconds = [&] {
    timespec t{};
    clock_gettime(agent_clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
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
  CancelableContext root = WithCancel(Context::Background());
  WriteAll(to_agent, server.address() + "\t" + dsn + "\n");
  auto stream = server.AcceptDispatch(WithTimeout(root, 30s));
  if (!stream || ReadLine(from_agent) != "ready")
    throw std::runtime_error("the agent did not start");
  // The runner's executor, called directly in this process.
  std::shared_ptr<db::Pgx> pool = db::Connect(root, dsn, "sentrel-runner");

  Results results;
  // Reads the stream for callers on other threads (from start_receiver on).
  std::thread receiver;
  // On every way out: the agent told to end, the receiver joined.
  struct Cleanup {
    CancelableContext& root;
    std::thread& receiver;
    int to_agent;
    pid_t agent;
    ~Cleanup() {
      close(to_agent);
      waitpid(agent, nullptr, 0);
      root.Cancel();
      if (receiver.joinable()) receiver.join();
    }
  } cleanup{root, receiver, to_agent, agent};
  auto start_receiver = [&] {
    receiver = std::thread([&] {
      while (auto m = stream->Receive(root)) {
        int hop = HopOf(*m);
        results.Saw(CorrelationOf(*m), hop);
        if (hop == Results::kResult || hop == Results::kComplete) {
          results.Deliver(CorrelationOf(*m), hop);
        }
      }
      results.Abort();
    });
  };
  // Reads the stream on the caller's thread until `hop` of `id` has arrived.
  // (The dispatcher passes the runner's acknowledgements and its result on
  // from different mailboxes: the last acknowledgement may come first.)
  std::set<std::pair<std::string, int>> arrived;
  auto receive_until = [&](const std::string& id, int hop) {
    while (arrived.erase({id, hop}) == 0) {
      auto m = stream->Receive(root);
      if (!m) throw std::runtime_error("the Dispatch stream ended");
      int seen = HopOf(*m);
      results.Saw(CorrelationOf(*m), seen);
      if (seen == Results::kResult || seen == Results::kComplete) {
        arrived.insert({CorrelationOf(*m), seen});
      }
    }
  };

  constexpr const char* kStatement = "SELECT 1";
  std::atomic<int64_t> next{0};
  auto send = [&]() {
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
    return id;
  };
  // For callers on several threads, with the receiver running.
  auto road = [&](int) { results.Wait(send(), Results::kResult); };
  auto exec = [&](int) {
    v1::SQLMessageRequestMessage request;
    request.set_sql(kStatement);
    request.set_database_name("sentrel_test");
    link::runner::ExecutorPool executor_pool =
        link::runner::BuildExecutorPool(root, pool, nullptr, request.database_name());
    link::runner::TransactionOptions options =
        link::runner::ConfigureTransactionOptions(nullptr, link::runner::kSyncSQLTimeout);
    link::runner::NewQueryExecutor(executor_pool, request, options).Run(root);
  };
  auto equal = [&](int) { baseline.Equal(kStatement); };
  auto lean = [&](int) { baseline.Lean(kStatement); };

  if (const char* rows = std::getenv("SQL_ROAD_BENCH_LARGE_ROWS")) {
    const char* width = std::getenv("SQL_ROAD_BENCH_LARGE_WIDTH");
    return LargeResult(agent, *stream, std::atoll(rows), width ? std::atoll(width) : 1000);
  }

  PrintHeader();

  // SQL_ROAD_BENCH_PROFILE=road (or exec, equal): that path alone, 2000
  // times (SQL_ROAD_BENCH_PROFILE_COUNT), for a profiler; no figures.
  if (const char* only = std::getenv("SQL_ROAD_BENCH_PROFILE")) {
    std::map<std::string, std::function<void(int)>> paths = {
        {"road", road}, {"exec", exec}, {"equal", equal}};
    if (paths.count(only) == 0) return 2;
    start_receiver();
    const char* count = std::getenv("SQL_ROAD_BENCH_PROFILE_COUNT");
    Drive(1, count != nullptr ? std::atoi(count) : 2000, paths[only], agent_cpu_seconds);
    return 0;
  }

  // One in flight: the paths take turns request by request (in a rotating
  // order), so that the machine's load falls on all of them alike.
  struct Path {
    const char* name;
    std::function<void()> call;   // timed
    std::function<void()> after;  // untimed, but its CPU time counts
    std::vector<double> us;
    double cpu_seconds = 0, agent_cpu_seconds = 0;
    std::vector<Figures> rounds;
  };
  std::string pending;  // the road's request whose last acknowledgement is due
  std::vector<Path> paths;
  paths.push_back({"libpq-equal", [&] { equal(0); }, nullptr});
  paths.push_back({"libpq-lean", [&] { lean(0); }, nullptr});
  paths.push_back({"agent-exec", [&] { exec(0); }, nullptr});
  // The road reads the stream on the driver's thread, as a caller of the
  // server would, and waits for the runner's last acknowledgement untimed,
  // so that the road's work is over before whatever runs next.
  paths.push_back({"agent-road",
                   [&] {
                     pending = send();
                     receive_until(pending, Results::kResult);
                   },
                   [&] { receive_until(pending, Results::kComplete); }});
  for (int i = 0; i < 20; ++i) {  // warm-up
    for (auto& p : paths) {
      p.call();
      if (p.after) p.after();
    }
  }
  results.ClearHops();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      for (size_t k = 0; k < paths.size(); ++k) {
        Path& p = paths[(i + k) % paths.size()];
        double cpu0 = CpuSeconds(), agent0 = agent_cpu_seconds();
        auto t0 = Steady::now();
        p.call();
        p.us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        if (p.after) p.after();
        p.cpu_seconds += CpuSeconds() - cpu0;
        p.agent_cpu_seconds += agent_cpu_seconds() - agent0;
      }
    }
    for (auto& p : paths) {
      size_t n = p.us.size();
      p.rounds.push_back(Summarise(std::move(p.us), Steady::duration::zero(), p.cpu_seconds));
      p.rounds.back().per_second = 0;
      p.rounds.back().agent_cpu_us = p.agent_cpu_seconds * 1e6 / n;
      p.us.clear();
      p.cpu_seconds = p.agent_cpu_seconds = 0;
    }
  }
  Figures eq = MedianOf(paths[0].rounds), le = MedianOf(paths[1].rounds),
          ex = MedianOf(paths[2].rounds), ro = MedianOf(paths[3].rounds);
  std::printf("# 1 in flight: medians of %d rounds of %d requests per path, taking turns\n",
              kRounds, kPerRound);
  for (auto& p : paths) PrintRow(p.name, 1, MedianOf(p.rounds));
  PrintAdded("added", 1, ro, eq);
  PrintAdded("added-lean", 1, ro, le);
  PrintAdded("exec-added", 1, ex, eq);
  bool met = ro.p50_us - eq.p50_us <= kGoalP50Us && ro.p99_us - eq.p99_us <= kGoalP99Us;
  std::printf("# goal: agent-added (road - libpq-equal) <= %.0f us p50 and <= %.0f us p99: %s\n",
              kGoalP50Us, kGoalP99Us, met ? "met" : "missed");
  std::printf("# per round (road - libpq-equal) p50/p99 us:");
  for (int round = 0; round < kRounds; ++round) {
    std::printf(" %.0f/%.0f", paths[3].rounds[round].p50_us - paths[0].rounds[round].p50_us,
                paths[3].rounds[round].p99_us - paths[0].rounds[round].p99_us);
  }
  std::printf("\n");
  results.PrintHops();
  results.ClearHops();

  // SQL_ROAD_BENCH_QUICK=1: one in flight only.
  const char* quick = std::getenv("SQL_ROAD_BENCH_QUICK");
  std::vector<int> more_clients = {16, 64};
  if (quick != nullptr && std::string(quick) == "1") more_clients.clear();
  start_receiver();
  for (int clients : more_clients) {
    int per_client = std::max(10, 1200 / clients);
    std::vector<PGconn*> conns(clients);
    for (auto& c : conns) c = PQconnectdb(dsn.c_str());
    Figures kept = Drive(
        clients, per_client * 4, [&](int c) { PQclear(PQexec(conns[c], "SELECT 1")); },
        agent_cpu_seconds);
    for (auto* c : conns) PQfinish(c);
    Figures base = Drive(clients, per_client, equal, agent_cpu_seconds);
    Drive(clients, 5, road, agent_cpu_seconds);  // warm-up
    Figures via = Drive(clients, per_client, road, agent_cpu_seconds);
    PrintRow("libpq-kept", clients, kept);
    PrintRow("libpq-equal", clients, base);
    PrintRow("agent-road", clients, via);
    PrintAdded("added", clients, via, base);
  }
  return 0;
}

}  // namespace

int main() {
  // The agent's process is forked first, before this one starts any thread.
  int to_agent[2], from_agent[2];
  // Close-on-exec: the cluster's processes must not hold the agent's end open.
  if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) return 1;
  pid_t agent = fork();
  if (agent < 0) return 1;
  if (agent == 0) {
    close(to_agent[1]);
    close(from_agent[0]);
    RunAgent(to_agent[0], from_agent[1]);
  }
  close(to_agent[0]);
  close(from_agent[1]);
  try {
    return Measure(agent, to_agent[1], from_agent[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_road_bench: %s\n", e.what());
    return 1;
  }
}
