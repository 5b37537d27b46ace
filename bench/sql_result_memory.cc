// What SQL results cost the agent's memory, and what it keeps of them: the
// dispatcher with its runner server and two runners (two databases of one
// PostgreSQL cluster), in a process of their own, forked at the start, as
// the platform's server is not in the agent's process; this process holds
// the fake server and the driver, and samples the agent's VmRSS every
// millisecond.
//
// Four loads, each after the one before has been answered, and each
// printed as the agent's VmRSS before it, its peak during it and what it
// keeps once its last answer has arrived (and the agent has been idle for a
// second), with the results' encoded bytes beside them:
//   one:    one synchronous result of 200,000 rows of 4 columns (about 17 MB);
//   cached: one asynchronous result of the same size, which the runner then
//           keeps for a repeated request;
//   async:  14 asynchronous results of the same size in a row on one runner;
//   wide:   10 concurrent asynchronous requests of about 60 MB, 5 on each
//           runner.
// LOADS (e.g. "one,wide") runs only those named. Figures are what the
// agent's budgets allow (README: a result's memory).
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/grpcclient/dial.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"

namespace {

using namespace sentrel;
using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;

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

// Reads "<server address>\t<dsn 1>\t<dsn 2>\n", writes "ready\n" once both
// runners are registered, ends when `in` ends.
void RunAgentOrThrow(int in, int out) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The heap as the agent's executable sets it up (agent/main.cc): two
  // arenas, not one per thread, each keeping freed memory of its own.
  mallopt(M_ARENA_MAX, 2);
  // The agent's errors, on stderr.
  log::SetDefault(log::Logger(log::FdSink(2), log::Format::kJson, log::Level::kError));
  std::string line = ReadLine(in);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    parts.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (parts.size() != 3) throw std::runtime_error("no settings from the driver");
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.location_id = "bench";
  cfg.heartbeat_interval = 1h;
  link::dispatcher::RunnerAuthentication auth;
  auth.access_key = "bench-key";
  link::dispatcher::Dispatcher d(
      link::dispatcher::GrpcDispatchConnector(grpc::CreateCustomChannel(
          parts[0], grpc::InsecureChannelCredentials(), link::grpcclient::BuildChannelArguments())),
      cfg, {link::dispatcher::WithRunnerAuthentication(auth)});
  link::dispatcher::RunnerServer runner_server(d, 0, std::nullopt);
  CancelableContext root = WithCancel(Context::Background());
  d.Start(root);
  std::vector<std::unique_ptr<link::runner::Runner>> runners;
  for (int i = 1; i <= 2; ++i) {
    config::RunnerConfiguration settings;
    settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server.port());
    settings.resource_id = "db-" + std::to_string(i);
    settings.runner_id = "r";
    settings.heartbeat_interval = 1h;
    auto client = link::runner::NewRunnerClient(settings, {.access_key = "bench-key"});
    std::shared_ptr<db::Pgx> pool = db::Connect(root, parts[i], "sentrel-runner");
    runners.push_back(link::runner::NewRunner(client, pool, nullptr, settings));
    runners.back()->Connect(root);
  }
  for (const char* id : {"db-1:r", "db-2:r"}) {
    while (!(d.runners().Get(id) && d.runners().Get(id)->Metadata())) {
      std::this_thread::sleep_for(5ms);
    }
  }
  WriteAll(out, "ready\n");
  char c;
  while (read(in, &c, 1) > 0) {
  }
  root.Cancel();
  runners.clear();
}

long RssKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The agent's VmRSS, sampled until stopped; the peak since the last reset.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  void Reset() { peak_ = RssKiB(pid_); }
  long peak() const { return peak_; }

 private:
  void Run() {
    while (!stop_) {
      long now = RssKiB(pid_);
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(1ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// 200,000 rows of 4 columns: about 17 MB encoded.
constexpr const char* k17MB =
    "SELECT g, md5(g::text), g * 2, now() FROM generate_series(1, 200000) g";
// About 60 MB encoded.
constexpr const char* k60MB =
    "SELECT g, md5(g::text), repeat(md5(g::text), 4), now() FROM generate_series(1, 270000) g";

v1::ServerMessage Request(const std::string& id, const std::string& runner, const char* sql,
                          bool async) {
  v1::ServerMessage m;
  auto* r = m.mutable_runner_message();
  r->set_message_id(id);
  r->set_correlation_id(id);
  r->set_target_resource(runner.substr(0, runner.find(':')));
  r->mutable_selector()->mutable_by_id()->set_id(runner);
  auto* q = async ? r->mutable_async_sql() : nullptr;
  if (q != nullptr) {
    q->set_sql(sql);
    q->set_database_name("sentrel_test");
    q->mutable_role_options()->set_managed(v1::SQLQueryRoleSuperuser);
  } else {
    r->mutable_sql()->set_sql(sql);
    r->mutable_sql()->set_database_name("sentrel_test");
    r->mutable_sql()->mutable_role_options()->set_managed(v1::SQLQueryRoleSuperuser);
  }
  return m;
}

// Sends `requests` at once and waits for each one's result or error; returns
// the results' encoded bytes and counts what failed.
size_t Answer(testing::FakeDispatchStream& stream, const std::vector<v1::ServerMessage>& requests,
              int& failed) {
  std::map<std::string, bool> open;
  for (const auto& r : requests) {
    open[r.runner_message().correlation_id()] = true;
    if (!stream.Send(r)) throw std::runtime_error("the Dispatch stream ended");
  }
  size_t bytes = 0;
  CancelableContext wait = WithTimeout(Context::Background(), 120s);
  while (!open.empty()) {
    auto m = stream.Receive(wait);
    if (!m) throw std::runtime_error("no answer in time");
    if (!m->has_runner_message()) continue;
    const auto& r = m->runner_message();
    auto it = open.find(r.correlation_id());
    if (it == open.end()) continue;
    if (r.has_sql()) {
      bytes += r.sql().ByteSizeLong();
      open.erase(it);
    } else if (r.has_ack() && r.ack().status() == v1::STATUS_ERROR) {
      ++failed;
      open.erase(it);
    }
  }
  return bytes;
}

int Measure(pid_t agent, int to_agent, int from_agent) {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  testing::PostgresCluster cluster(testing::PostgresCluster::Options{{"max_connections=100"}});
  std::string base = "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()) +
                     " user=postgres dbname=";
  {
    auto admin = db::Connect(Context::Background(), base + "sentrel_test", "bench");
    admin->Exec(Context::Background(), "CREATE DATABASE bench_two");
  }
  testing::FakeServer server;
  WriteAll(to_agent, server.address() + "\t" + base + "sentrel_test\t" + base + "bench_two\n");
  auto stream = server.AcceptDispatch(WithTimeout(Context::Background(), 30s));
  if (!stream || ReadLine(from_agent) != "ready") throw std::runtime_error("no agent");
  Sampler sampler(agent);
  const char* only = std::getenv("LOADS");
  auto load = [&](const char* name, const std::vector<std::vector<v1::ServerMessage>>& waves) {
    if (only != nullptr && *only != '\0' && std::string(only).find(name) == std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(1s);
    long before = RssKiB(agent);
    sampler.Reset();
    int failed = 0;
    size_t bytes = 0;
    for (const auto& wave : waves) bytes += Answer(*stream, wave, failed);
    long peak = sampler.peak();
    std::this_thread::sleep_for(1s);
    long kept = RssKiB(agent);
    std::printf(
        "%-6s results %6.1f MB (%d failed)  VmRSS before %7.1f MiB  peak %7.1f MiB  "
        "kept %7.1f MiB\n",
        name, bytes / 1e6, failed, before / 1024.0, peak / 1024.0, kept / 1024.0);
    std::fflush(stdout);
  };
  load("one", {{Request("one", "db-1:r", k17MB, false)}});
  load("cached", {{Request("cached", "db-1:r", k17MB, true)}});
  std::vector<std::vector<v1::ServerMessage>> in_a_row;
  for (int i = 0; i < 14; ++i) {
    in_a_row.push_back({Request("a" + std::to_string(i), "db-1:r", k17MB, true)});
  }
  load("async", in_a_row);
  std::vector<v1::ServerMessage> wide;
  const char* wide_n = std::getenv("WIDE");
  for (int i = 0, n = wide_n != nullptr && *wide_n != '\0' ? std::atoi(wide_n) : 10; i < n; ++i) {
    wide.push_back(Request("w" + std::to_string(i), i % 2 == 0 ? "db-1:r" : "db-2:r", k60MB, true));
  }
  load("wide", {wide});
  close(to_agent);
  waitpid(agent, nullptr, 0);
  return 0;
}

}  // namespace

int main() {
  // The agent's process is forked first, before this one starts any thread.
  int to_agent[2], from_agent[2];
  if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) return 1;
  pid_t agent = fork();
  if (agent < 0) return 1;
  if (agent == 0) {
    close(to_agent[1]);
    close(from_agent[0]);
    try {
      RunAgentOrThrow(to_agent[0], from_agent[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sql_result_memory agent: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  close(to_agent[0]);
  close(from_agent[1]);
  try {
    return Measure(agent, to_agent[1], from_agent[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_result_memory: %s\n", e.what());
    return 1;
  }
}
