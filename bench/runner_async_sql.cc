// What asynchronous SQL requests in flight cost the agent's process in
// threads: RUNNERS real runners (default 1,000) against the dispatcher's
// runner server on loopback in the same process, each sent REQUESTS
// asynchronous requests (default 11: its share of 10, and one more) of
// "SELECT pg_sleep(SLEEP)" (default 20 s), routed by the in-process fake
// server. The runners' databases are one PostgreSQL cluster that the program
// starts with max_connections for every request (one backend each), logged
// into over its owner-only socket as a runner next to its database does.
//
// Printed: the process's threads with every runner entered and idle (the
// baseline, measured in the same run), then with every request that was let
// in waiting on the server (their backends counted in pg_stat_activity),
// and the requests served (a result) and refused ("too many asynchronous
// sql requests running") per runner, at least and at most.
//
// One backend per request in flight: the default asks for 10,000 of them,
// which wants a machine to match (each idle backend is a process of its own);
// RUNNERS, REQUESTS and SLEEP scale it down.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_dispatcher.h"
#include "db/connect.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "link/runner/sql_executor.h"
#include "log/log.h"
#include "testing/postgres.h"
#include "testing/threads.h"

namespace {

using namespace sentrel;
using namespace std::chrono_literals;

size_t FromEnv(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoul(v) : fallback;
}

// What reached the server, per runner.
struct Tally {
  std::mutex mu;
  std::map<std::string, size_t> served, refused, failed, accepted;
  size_t served_all = 0, refused_all = 0, failed_all = 0, accepted_all = 0;
};

}  // namespace

int main() {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  const size_t runners_n = FromEnv("RUNNERS", 1000);
  const size_t requests = FromEnv("REQUESTS", link::runner::kMaxAsyncSQLRequests + 1);
  const size_t sleep_s = FromEnv("SLEEP", 20);
  const size_t let_in = std::min(requests, link::runner::kMaxAsyncSQLRequests);

  testing::PostgresCluster cluster(
      {.settings = {"max_connections=" + std::to_string(runners_n * let_in + 50),
                    "shared_buffers=32MB"}});
  const std::string socket_dsn = "host=" + cluster.socket_dir() +
                                 " port=" + std::to_string(cluster.port()) +
                                 " user=postgres dbname=sentrel_test pool_max_conns=4";
  std::shared_ptr<db::Pgx> pool =
      db::Connect(Context::Background(), socket_dsn, link::runner::kRunnerApplicationName);
  pool->Exec(Context::Background(),
             "CREATE ROLE vtl_reader NOLOGIN; CREATE ROLE vtl_sentrel LOGIN IN ROLE vtl_reader");

  bench::BenchDispatcher bench("runner_async_sql");
  if (!bench.connected()) return 1;
  Tally tally;
  std::jthread reader([&] {
    while (auto m = bench.platform().Receive(bench.root())) {
      if (!m->has_runner_message()) continue;
      const auto& r = m->runner_message();
      std::lock_guard lock(tally.mu);
      if (r.has_sql()) {
        ++tally.served[r.target_resource()];
        ++tally.served_all;
      } else if (r.has_ack() && r.ack().status() == sentrel_stream::v1::STATUS_COMPLETE) {
        ++tally.accepted[r.target_resource()];
        ++tally.accepted_all;
      } else if (r.has_ack() && r.ack().status() == sentrel_stream::v1::STATUS_ERROR) {
        bool refusal = r.ack().details().find("too many asynchronous sql requests running") !=
                       std::string::npos;
        ++(refusal ? tally.refused : tally.failed)[r.target_resource()];
        ++(refusal ? tally.refused_all : tally.failed_all);
      }
    }
  });

  std::vector<std::unique_ptr<link::runner::Runner>> runners;
  for (size_t i = 0; i < runners_n; ++i) {
    config::RunnerConfiguration settings;
    settings.dispatcher_server = bench.runner_address();
    settings.resource_id = "db-" + std::to_string(i);
    settings.runner_id = "r";
    settings.heartbeat_interval = 1h;
    link::runner::RunnerClient client =
        link::runner::NewRunnerClient(settings, {.access_key = bench::kBenchAccessKey});
    runners.push_back(link::runner::NewRunner(client, pool, nullptr, settings));
    runners.back()->Connect(bench.root());
  }
  if (bench.WaitEntered(runners_n, 120s) < runners_n) {
    std::fprintf(stderr, "runner_async_sql: %zu of %zu runners registered\n",
                 bench.EnteredRunners(), runners_n);
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the heartbeats' capability checks settle
  const size_t idle = testing::ThreadsOfThisProcess();

  const auto start = std::chrono::steady_clock::now();
  const std::string sql = "SELECT pg_sleep(" + std::to_string(sleep_s) + ") /*bench-async*/";
  for (size_t k = 0; k < requests; ++k) {
    for (size_t i = 0; i < runners_n; ++i) {
      const std::string resource = "db-" + std::to_string(i);
      sentrel_stream::v1::ServerMessage m;
      auto* r = m.mutable_runner_message();
      r->set_message_id("a-" + std::to_string(i) + "-" + std::to_string(k));
      r->set_correlation_id(r->message_id());
      r->set_target_resource(resource);
      r->mutable_selector()->mutable_by_id()->set_id(resource + ":r");
      r->mutable_async_sql()->set_sql(sql);
      r->mutable_async_sql()->set_database_name("sentrel_test");
      if (!bench.platform().Send(m)) return 1;
    }
  }
  // Every request let in is acknowledged and waits on the server.
  const size_t want = runners_n * let_in;
  const size_t over_share = runners_n * (requests - let_in);
  auto limit = WithTimeout(bench.root(), std::chrono::seconds(sleep_s));
  int64_t backends = 0;
  while (!limit.Done()) {
    {
      std::lock_guard lock(tally.mu);
      if (tally.accepted_all >= want && tally.refused_all + tally.failed_all >= over_share) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pool->QueryRow(Context::Background(),
                 "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%/*bench-async*/' "
                 "AND pid <> pg_backend_pid()")
      .Scan(backends);
  const double in_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t in_flight_threads = testing::ThreadsOfThisProcess();
  if (std::getenv("THREAD_NAMES") != nullptr) {
    std::printf("%s", testing::ThreadNamesOfThisProcess().c_str());
  }

  auto done = WithTimeout(bench.root(), std::chrono::seconds(sleep_s + 120));
  while (!done.Done()) {
    {
      std::lock_guard lock(tally.mu);
      if (tally.served_all + tally.failed_all >= want) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double all_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto range = [&](std::map<std::string, size_t>& per) {
    size_t lo = SIZE_MAX, hi = 0;
    for (size_t i = 0; i < runners_n; ++i) {
      size_t n = per["db-" + std::to_string(i)];
      lo = std::min(lo, n);
      hi = std::max(hi, n);
    }
    return std::pair{lo, hi};
  };
  std::unique_lock lock(tally.mu);
  auto [served_lo, served_hi] = range(tally.served);
  auto [refused_lo, refused_hi] = range(tally.refused);
  std::printf(
      "runners  requests_each  waiting_backends  threads_idle  threads_in_flight  over_idle\n");
  std::printf("%7zu  %13zu  %16lld  %12zu  %17zu  %9ld\n", runners_n, requests,
              static_cast<long long>(backends), idle, in_flight_threads,
              static_cast<long>(in_flight_threads) - static_cast<long>(idle));
  std::printf(
      "served per runner %zu..%zu (%zu in all), refused per runner %zu..%zu (%zu), "
      "failed %zu; all in flight after %.1f s, all answered after %.1f s\n",
      served_lo, served_hi, tally.served_all, refused_lo, refused_hi, tally.refused_all,
      tally.failed_all, in_seconds, all_seconds);
  std::fflush(stdout);
  lock.unlock();
  runners.clear();
  bench.root().Cancel();
  reader.join();
  return 0;
}
