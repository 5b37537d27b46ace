// Start-up of the real executable beside databases in trouble: one that
// answers its login and its ping and then never answers a statement, one that
// accepts connections and never answers, and one whose port is closed. The
// healthy databases report, serve their runners and send their schemas and
// settings meanwhile, and the location heartbeat goes out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

uint32_t ReadInt32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return ntohl(v);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A proxy in front of a real PostgreSQL that passes on each connection's
// login and its pings (the empty statement "-- ping") and holds whatever the
// client sends next: from then on the connection stays open and silent, as
// a server that stalls after its login would. One thread serves every
// connection until the proxy goes.
class StallingProxy {
 public:
  explicit StallingProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot set up the stalling proxy");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingProxy() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& c : conns_) {
      ::close(c.client);
      ::close(c.server);
    }
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int port() const { return port_; }

 private:
  struct Conn {
    int client = -1, server = -1;
    std::string pending;  // from the client, not yet a whole message
    bool logged_in = false;
    bool held = false;
    bool closed = false;
  };

  void Serve() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto& c : conns_) {
        fds.push_back({c.client, POLLIN, 0});
        fds.push_back({c.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) Accept();
      for (size_t i = 0; i < conns_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        Conn& c = conns_[i];
        if (fds[2 + 2 * i].revents != 0) FromClient(c);
        if (!c.closed && fds[3 + 2 * i].revents != 0) FromServer(c);
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (!it->closed) {
          ++it;
          continue;
        }
        ::close(it->client);
        ::close(it->server);
        it = conns_.erase(it);
      }
    }
  }

  void Accept() {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    conns_.push_back({.client = client, .server = server});
  }

  void FromServer(Conn& c) {
    char buf[16384];
    ssize_t n = ::read(c.server, buf, sizeof(buf));
    if (n <= 0 || !SendAll(c.client, buf, static_cast<size_t>(n))) c.closed = true;
  }

  void FromClient(Conn& c) {
    char buf[16384];
    ssize_t n = ::read(c.client, buf, sizeof(buf));
    if (n <= 0) {
      c.closed = true;
      return;
    }
    if (c.held) return;  // swallowed
    c.pending.append(buf, static_cast<size_t>(n));
    for (;;) {
      // Before the login: untyped packets (SSL or GSS requests, the startup
      // message); then messages of a type byte and a length.
      const size_t head = c.logged_in ? 5 : 4;
      if (c.pending.size() < head) return;
      const size_t size = (c.logged_in ? 1 : 0) + ReadInt32(c.pending, c.logged_in ? 1 : 0);
      if (c.pending.size() < size) return;
      std::string message = c.pending.substr(0, size);
      if (!c.logged_in) {
        const uint32_t code = ReadInt32(message, 4);
        // 80877103: SSL, 80877104: GSS encryption; anything else logs in.
        c.logged_in = code != 80877103 && code != 80877104;
      } else {
        const char type = message[0];
        const bool ping =
            type == 'Q' && message.compare(5, std::string::npos, std::string("-- ping\0", 8)) == 0;
        // Password and SASL answers, pings and the goodbye pass; the first
        // other statement is held, and everything after it.
        if (type != 'p' && type != 'X' && !ping) {
          c.held = true;
          c.pending.clear();
          return;
        }
      }
      if (!SendAll(c.server, message.data(), message.size())) {
        c.closed = true;
        return;
      }
      c.pending.erase(0, size);
    }
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<Conn> conns_;  // the serving thread's
  std::thread thread_;
};

TEST(StartupIsolationTest, HealthyDatabasesServeBesideOnesThatStallOrNeverAnswer) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::EnsureRunnerTestRoles(dsn);
  const db::ConnConfig base = db::ParseConfig(dsn);
  ASSERT_FALSE(base.hosts.empty());
  const std::vector<std::string> healthy = {"db-a", "db-b", "db-c"};
  std::vector<std::string> names;
  {
    auto pool = db::Connect(testing::Within(60s), dsn, "");
    for (const auto& id : healthy) {
      names.push_back(fmt::format("sentrel_isolation_{}_{}", id.substr(3), getpid()));
      pool->Exec(testing::Within(60s), fmt::format("DROP DATABASE IF EXISTS {}", names.back()));
      pool->Exec(testing::Within(60s), fmt::format("CREATE DATABASE {}", names.back()));
    }
    pool->Close();
  }
  StallingProxy stalling(std::stoi(base.hosts[0].port));
  testing::SilentListener silent;
  const int closed = testing::ClosedLoopbackPort();

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  testing::AgentProcess::Options options =
      testing::AgentProcess::OnPremRunners(server.address(), "loc-isolation", "k-isolation");
  auto& c = options.config;
  c.agent.schema_providers = {"onprem-schema"};
  c.agent.settings_providers = {"onprem-settings"};
  c.dispatcher.heartbeat_interval = 1s;
  auto& onprem = c.provider.onprem;
  // Bounds each source's poll: past the troubled ones' waits.
  onprem.poll_interval = 3s;
  // The troubled entries come first (the standalone databases start before
  // the clusters' nodes).
  db::ConnConfig held = base;
  held.hosts[0] = {"127.0.0.1", std::to_string(stalling.port())};
  for (auto [id, dsn] : std::vector<std::pair<std::string, std::string>>{
           {"stalls", db::URLFromConfig(held)},
           {"silent", fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable&connect_timeout=2",
                                  silent.port())},
           {"closed", fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", closed)}}) {
    config::DBConfig& db = onprem.databases.emplace_back();
    db.resource_id = id;
    db.dsn = dsn;
  }
  // The healthy ones are the nodes of a cluster: settings are collected
  // for nodes only.
  config::ClusterConfig& cluster = onprem.clusters.emplace_back();
  cluster.resource_id = "c1";
  for (size_t i = 0; i < healthy.size(); ++i) {
    db::ConnConfig conn = base;
    conn.database = names[i];
    config::DBConfig& node = cluster.nodes.emplace_back();
    node.resource_id = healthy[i];
    node.dsn = db::URLFromConfig(conn);
    node.schema.enabled = true;
    node.schema.poll_interval = 1s;
    node.settings.enabled = true;
    node.settings.poll_interval = 1s;
  }
  testing::AgentProcess p(options);
  // Start-up waits for the stalled start's deadline, not for the database.
  ASSERT_TRUE(p.WaitReady(60s));
  auto within = testing::Within(60s);
  auto stream = server.AcceptDispatch(within);
  ASSERT_TRUE(stream);

  // A location heartbeat lists every healthy database with its runner.
  const std::set<std::string> want(healthy.begin(), healthy.end());
  std::set<std::string> connected;
  while (connected != want) {
    auto m = stream->Receive(within);
    ASSERT_TRUE(m) << "runners connected: " << connected.size();
    if (!m->has_location_message() || !m->location_message().has_heartbeat()) continue;
    connected.clear();
    for (const auto& r : m->location_message().heartbeat().resources()) {
      if (want.contains(r.id()) && !r.runners().empty()) connected.insert(r.id());
    }
  }
  for (size_t i = 0; i < healthy.size(); ++i) {
    EXPECT_EQ(testing::AskRunner(within, *stream, healthy[i], names[i], "SELECT current_database()",
                                 healthy[i]),
              "\"" + names[i] + "\"");
  }

  // Their records, schemas and settings reach the server.
  std::set<std::string> reported, schemas, settings;
  while (!within.Done() && (reported != want || schemas != want || settings != want)) {
    for (const auto& call : server.send().Calls()) {
      for (const auto& ing : call.request.ingestions()) {
        if (ing.type() == "onprem/postgres-db" && want.contains(ing.id()))
          reported.insert(ing.id());
      }
    }
    for (const auto& call : server.send_schema().Calls()) {
      for (const auto& s : call.request.schemas()) schemas.insert(s.resource_id());
    }
    for (const auto& call : server.send_settings().Calls()) {
      settings.insert(call.request.pg_instance().node_id());
    }
    within.SleepFor(100ms);
  }
  EXPECT_EQ(reported, want);
  EXPECT_EQ(schemas, want);
  EXPECT_EQ(settings, want);

  // A stop ends the retries, the stalled start's among them.
  EXPECT_EQ(p.Stop(30s), 0);
  std::set<std::string> late, unreachable;
  for (const auto& l : p.Log()) {
    EXPECT_EQ(l.find(base.password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    if (msg == "database did not start in time, retrying in the background") {
      late.insert(j.value("resource_id", ""));
    }
    if (msg == "failed to connect to db, retrying in the background") {
      unreachable.insert(j.value("resource_id", ""));
    }
  }
  EXPECT_EQ(late, std::set<std::string>{"stalls"});
  EXPECT_EQ(unreachable, (std::set<std::string>{"silent", "closed"}));

  auto pool = db::Connect(testing::Within(60s), dsn, "");
  for (const auto& name : names) {
    pool->Exec(testing::Within(60s), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  }
  pool->Close();
}

}  // namespace
}  // namespace sentrel::agent
