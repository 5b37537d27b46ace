// The road of one SQL request through the agent: the fake platform server
// sends it on the Dispatch stream, the dispatcher routes it to a runner over
// loopback gRPC, the runner runs it on PostgreSQL (a connection per request
// as the mapped login, as in production) and the result travels back. The
// baseline is "SELECT 1" on a kept libpq connection, in the same run, at the
// same concurrency. Prints p50 and p99 latency and requests per second at 1,
// 16 and 64 requests in flight, and the agent-added latency (road minus
// baseline). A second baseline opens a new connection per "SELECT 1", as
// the runner does for each request.
//
// Starts a throwaway PostgreSQL and connects over its Unix socket.
#include <grpcpp/create_channel.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/runner_server.h"
#include "log/log.h"
#include "runner/runner.h"
#include "runner/runner_client.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"

namespace {

using namespace std::chrono_literals;
using namespace sentrel;
namespace v1 = sentrel_stream::v1;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us, p99_us, per_second;
};

Figures Summarise(std::vector<double> us, Clock::duration wall) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  double seconds = std::chrono::duration<double>(wall).count();
  return {at(0.50), at(0.99), us.size() / seconds};
}

// `clients` tasks, each doing `per_client` calls of `call` one after another.
template <typename Call>
Figures Drive(int clients, int per_client, Call call) {
  std::vector<std::vector<double>> lat(clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        call(c, i);
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto wall = Clock::now() - start;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(std::move(all), wall);
}

// Matches results on the Dispatch stream to waiting callers.
class Results {
 public:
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> done_;
};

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
      if (m->has_runner_message() && m->runner_message().has_sql()) {
        results.Deliver(m->runner_message().correlation_id());
      }
    }
  });

  std::atomic<int64_t> next{0};
  auto road = [&](int, int) {
    std::string id = "q" + std::to_string(next++);
    v1::ServerMessage m;
    auto* rm = m.mutable_runner_message();
    rm->set_message_id(id);
    rm->set_correlation_id(id);
    rm->set_target_resource("db-1");
    rm->mutable_selector()->mutable_by_id()->set_id("db-1:r1");
    rm->mutable_sql()->set_sql("SELECT 1");
    rm->mutable_sql()->set_database_name("sentrel_test");
    stream->Send(m);
    results.Wait(id);
  };

  std::printf("%-12s %-8s %10s %10s %10s\n", "path", "inflight", "p50_us", "p99_us", "req/s");
  for (int clients : {1, 16, 64}) {
    int per_client = clients == 1 ? 300 : std::max(10, 1200 / clients);
    std::vector<PGconn*> conns(clients);
    for (auto& c : conns) c = PQconnectdb(dsn.c_str());
    Figures base = Drive(clients, per_client * 4, [&](int c, int) {
      PGresult* res = PQexec(conns[c], "SELECT 1");
      PQclear(res);
    });
    for (auto* c : conns) PQfinish(c);
    // What the runner does per request, on raw libpq: connect, query, close.
    Figures fresh = Drive(clients, per_client, [&](int, int) {
      PGconn* c = PQconnectdb(dsn.c_str());
      PQclear(PQexec(c, "SELECT 1"));
      PQfinish(c);
    });
    Drive(clients, 5, road);  // warm-up
    Figures via = Drive(clients, per_client, road);
    std::printf("%-12s %-8d %10.0f %10.0f %10.0f\n", "libpq", clients, base.p50_us, base.p99_us,
                base.per_second);
    std::printf("%-12s %-8d %10.0f %10.0f %10.0f\n", "libpq-fresh", clients, fresh.p50_us,
                fresh.p99_us, fresh.per_second);
    std::printf("%-12s %-8d %10.0f %10.0f %10.0f\n", "agent-road", clients, via.p50_us, via.p99_us,
                via.per_second);
    std::printf("%-12s %-8d %10.0f %10.0f\n", "added", clients, via.p50_us - base.p50_us,
                via.p99_us - base.p99_us);
  }
  root.Cancel();
  receiver.join();
  return 0;
}
