// One poll of the on-premises provider over 50 databases of one server,
// against a plain libpq loop that runs the same query on one kept connection
// per database, in one run; then the same poll with one more database whose
// server is stopped with SIGSTOP, which must end within the source deadline
// (the poll interval here) instead of holding back the other 50, and with 16
// more such databases, against that one. Last, the provider's start-up of
// the 50 runners (Stream) alone, against the same with the 16 stopped
// databases (connect_timeout=2 each): one deadline more, not 16.
//
// Starts its own throwaway servers (scripts/test-postgres). Prints medians of
// 20 warm polls and the cold first poll (connections opened), with ratios.
#include <dirent.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <vector>

#include "db/connect.h"
#include "inventory/onprem/onprem_config.h"
#include "inventory/onprem/provider.h"
#include "log/log.h"
#include "testing/postgres.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace onprem = sentrel::inventory::onprem;

constexpr int kDatabases = 50;
constexpr int kRounds = 20;
constexpr char kQuery[] =
    "SELECT (pg_database_size(current_database()) / 1024.0 / 1024.0)::float8 AS database_size, "
    "pg_is_in_recovery() AS is_in_recovery, version() AS pg_full_version";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Dsn(const sentrel::testing::PostgresCluster& pg, const std::string& db) {
  return fmt::format("host={} port={} user=postgres dbname={}", pg.socket_dir(), pg.port(), db);
}

// The server's processes: the postmaster (first line of postmaster.pid) and
// its children.
std::vector<pid_t> ServerProcesses(const sentrel::testing::PostgresCluster& pg) {
  std::ifstream pidfile(pg.data_dir() + "/postmaster.pid");
  pid_t postmaster = 0;
  pidfile >> postmaster;
  std::vector<pid_t> out{postmaster};
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    pid_t ppid = 0;
    if (sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == postmaster)
      out.push_back(pid);
  }
  closedir(proc);
  return out;
}

sentrel::config::OnPremConfiguration Config(const sentrel::testing::PostgresCluster& pg) {
  sentrel::config::OnPremConfiguration cfg;
  cfg.host.skip_data_source = true;
  for (int i = 0; i < kDatabases; ++i) {
    sentrel::config::DBConfig d;
    d.resource_id = fmt::format("db{:02}", i);
    d.dsn = Dsn(pg, fmt::format("bench_{}", i));
    cfg.databases.push_back(d);
  }
  return cfg;
}

}  // namespace

int main() {
  sentrel::log::Configure("error", false);
  sentrel::testing::PostgresCluster pg;
  auto bg = sentrel::Context::Background();
  {
    auto admin = sentrel::db::Connect(bg, Dsn(pg, "postgres"), "");
    for (int i = 0; i < kDatabases; ++i)
      admin->Exec(bg, fmt::format("CREATE DATABASE bench_{}", i));
    admin->Close();
  }
  auto cfg = Config(pg);

  // Plain libpq: connect each database (cold), then rounds on kept connections.
  std::vector<PGconn*> conns;
  auto t0 = Clock::now();
  for (const auto& d : cfg.databases) {
    PGconn* c = PQconnectdb(d.dsn.c_str());
    PQclear(PQexec(c, kQuery));
    conns.push_back(c);
  }
  double libpq_cold = Ms(Clock::now() - t0);
  std::vector<double> libpq;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    for (PGconn* c : conns) {
      PGresult* res = PQexecParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_TUPLES_OK) std::cerr << PQerrorMessage(c);
      PQclear(res);
    }
    libpq.push_back(Ms(Clock::now() - t));
  }
  for (PGconn* c : conns) PQfinish(c);

  // The sources, polled as the provider's task does: each under its deadline.
  onprem::StaticOnPremConfig onprem_cfg(cfg, "loc-1");
  auto sources = onprem_cfg.DataSources();
  for (auto& s : sources) s->Init(bg);
  auto poll = [&] {
    auto t = Clock::now();
    for (auto& s : sources) {
      auto ctx = sentrel::WithTimeout(bg, onprem::kSourceDeadline);
      s->Data(ctx);
    }
    return Ms(Clock::now() - t);
  };
  double agent_cold = poll();
  std::vector<double> agent;
  for (int r = 0; r < kRounds; ++r) agent.push_back(poll());
  for (auto& s : sources) s->Close();

  std::cout << fmt::format(
      "poll of {} databases, median of {} warm rounds: agent {:.2f} ms, libpq {:.2f} ms, "
      "ratio {:.2f}\n",
      kDatabases, kRounds, Median(agent), Median(libpq), Median(agent) / Median(libpq));
  std::cout << fmt::format(
      "first poll (connections opened): agent {:.2f} ms, libpq {:.2f} ms, ratio {:.2f}\n",
      agent_cold, libpq_cold, agent_cold / libpq_cold);

  // One more database on a server stopped with SIGSTOP, sorted first; the
  // provider's first poll must deliver the other 50 within the deadline.
  sentrel::testing::PostgresCluster stopped;
  sentrel::config::AgentConfiguration agent_cfg;
  agent_cfg.provider.onprem = cfg;
  agent_cfg.provider.onprem.poll_interval = 2s;  // the per-source deadline
  sentrel::config::DBConfig frozen;
  frozen.resource_id = "a-frozen";
  frozen.dsn = Dsn(stopped, "postgres");
  agent_cfg.provider.onprem.databases.push_back(frozen);
  auto processes = ServerProcesses(stopped);
  for (pid_t p : processes) kill(p, SIGSTOP);
  {
    onprem::Provider provider("p1", agent_cfg);
    auto root = sentrel::WithCancel(bg);
    auto t = Clock::now();
    auto channel = provider.Start(root);
    int received = 0;
    auto limit = sentrel::WithTimeout(root, 60s);
    while (received < kDatabases && channel->Receive(limit)) ++received;
    double ms = Ms(Clock::now() - t);
    std::cout << fmt::format(
        "poll with one SIGSTOPped server: {} of {} records in {:.0f} ms (deadline {} ms)\n",
        received, kDatabases, ms, 2000);
    root.Cancel();
    provider.Shutdown();
  }
  constexpr int kFrozen = 16;
  for (int i = 1; i < kFrozen; ++i) {
    frozen.resource_id = fmt::format("a-frozen-{:02}", i);
    agent_cfg.provider.onprem.databases.push_back(frozen);
  }
  {
    onprem::Provider provider("p1", agent_cfg);
    auto root = sentrel::WithCancel(bg);
    auto t = Clock::now();
    auto channel = provider.Start(root);
    int received = 0;
    auto limit = sentrel::WithTimeout(root, 120s);
    while (received < kDatabases && channel->Receive(limit)) ++received;
    double ms = Ms(Clock::now() - t);
    std::cout << fmt::format(
        "poll with {} SIGSTOPped servers: {} of {} records in {:.0f} ms (deadline {} ms each)\n",
        kFrozen, received, kDatabases, ms, 2000);
    root.Cancel();
    provider.Shutdown();
  }

  // Start-up of the runners: the 50 alone, then with the stopped ones.
  auto stream_startup = [&](int frozen_count) {
    sentrel::config::AgentConfiguration c;
    c.provider.onprem = cfg;
    auto& onprem = c.provider.onprem;
    onprem.runner.enabled = true;
    onprem.runner.dispatcher_server = "127.0.0.1:1";  // the runners retry in the background
    for (auto& d : onprem.databases) {
      d.skip_data_source = true;
      d.metrics.stats.enabled = false;
    }
    for (int i = 0; i < frozen_count; ++i) {
      sentrel::config::DBConfig d;
      d.resource_id = fmt::format("a-frozen-{:02}", i);
      d.dsn = Dsn(stopped, "postgres") + " connect_timeout=2";
      d.skip_data_source = true;
      d.metrics.stats.enabled = false;
      onprem.databases.push_back(d);
    }
    onprem::Provider provider("p1", c, {onprem::WithRunnerAuth({.access_key = "bench"})});
    auto root = sentrel::WithCancel(bg);
    auto t = Clock::now();
    provider.Stream(root, c);
    double ms = Ms(Clock::now() - t);
    size_t started = provider.StreamingDatabases().size();
    root.Cancel();
    provider.Shutdown();
    return std::pair(ms, started);
  };
  auto [alone_ms, alone_started] = stream_startup(0);
  auto [frozen_ms, frozen_started] = stream_startup(kFrozen);
  std::cout << fmt::format(
      "start-up of {} runners: {:.0f} ms; with {} SIGSTOPped servers (connect_timeout 2 s): "
      "{:.0f} ms, {} runners, difference {:.0f} ms\n",
      alone_started, alone_ms, kFrozen, frozen_ms, frozen_started, frozen_ms - alone_ms);
  for (pid_t p : processes) kill(p, SIGCONT);
  return 0;
}
