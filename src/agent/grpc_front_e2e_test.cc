// The plaintext gRPC ports' front in the real executable, through the life
// of a connection: whichever side ends it, and however, the connection is
// closed and costs nothing after; many connections from one address take
// only its share; and a low soft descriptor limit does not let idle clients
// take the probe port or new exports.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/agent_process.h"
#include "testing/free_port.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

constexpr char kExport[] = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: what a client sends after the preface.
const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9);
// A PING frame without data, as a client that pings too often sends it.
const std::string kPing = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + std::string(8, 'p');

// The process's CPU time (user and system) in clock ticks.
int64_t CpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
  return std::stoll(fields.at(11)) + std::stoll(fields.at(12));
}

// The cores the process used over `window`.
double CoresOver(pid_t pid, std::chrono::milliseconds window) {
  const int64_t before = CpuTicks(pid);
  std::this_thread::sleep_for(window);
  const int64_t ticks = CpuTicks(pid) - before;
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         std::chrono::duration<double>(window).count();
}

size_t Descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    ++n;
  }
  return n;
}

// The process's descriptors once they are back to `bound` or fewer, or
// after `patience`.
size_t DescriptorsWithin(pid_t pid, size_t bound, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  size_t n = Descriptors(pid);
  while (n > bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    n = Descriptors(pid);
  }
  return n;
}

// A TCP connection from `from` (a loopback address) to `port`; -1 when
// refused.
int Connect(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The agent's TCP sockets whose peer is `from` (an IPv4 address), from
// /proc: what the front holds for that address's connections, whatever
// else the agent opens meanwhile.
size_t SocketsFrom(pid_t pid, const std::string& from) {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  in_addr addr{};
  inet_pton(AF_INET, from.c_str(), &addr);
  // /proc/net/tcp writes the address as the host-order hex of its 32 bits,
  // tcp6 a mapped one (a dual-stack listener's) after ::ffff:.
  const std::string peer = fmt::format("{:08X}", addr.s_addr);
  size_t n = 0;
  for (const auto& [table, prefix] : {std::pair{"tcp", ""}, {"tcp6", "0000000000000000FFFF0000"}}) {
    std::ifstream tcp(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(tcp, line);  // the head
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
      if (f.size() > 9 && f[2].starts_with(std::string(prefix) + peer + ":") &&
          inodes.contains(f[9]))
        ++n;
    }
  }
  return n;
}

// The sockets from `from` once they are down to `bound` or fewer, or after
// `patience`.
size_t SocketsFromWithin(pid_t pid, const std::string& from, size_t bound,
                         std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  size_t n = SocketsFrom(pid, from);
  while (n > bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    n = SocketsFrom(pid, from);
  }
  return n;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Sockets of the test, closed when it goes.
struct Held {
  std::vector<int> fds;
  ~Held() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
};

grpc::Status Export(const std::string& address) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Slice empty("", 0);
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, kExport, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  return done.get_future().get();
}

// The status line of GET `path`, or "" when there is none within 5 s.
std::string Get(int port, const std::string& path) {
  int fd = Connect("127.0.0.1", port);
  if (fd < 0) return "";
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[256];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (got <= 0) return "";
  std::string text(buf, static_cast<size_t>(got));
  return text.substr(0, text.find("\r\n"));
}

// Whether the gRPC port `port` serves within `patience`: a connection is
// accepted and an HTTP/1 request on it is answered by gRPC closing it. The
// front logs that it listens before it binds, and sets up its loop after:
// only a connection served says that all of it is there.
bool ServesWithin(int port, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  while (std::chrono::steady_clock::now() < until) {
    int fd = Connect("127.0.0.1", port);
    if (fd < 0) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t got;
    while ((got = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    close(fd);
    if (got == 0) return true;
  }
  return false;
}

// The soft limit on descriptors of a process, from /proc.
int64_t SoftDescriptorLimit(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      int64_t soft = -1;
      fields >> soft;
      return soft;
    }
  }
  return -1;
}

// What runs the executable under a soft descriptor limit of 1,024 and the
// test's own hard limit, as a service manager starts it.
std::vector<std::string> UnderLowSoftLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return {
      "/usr/bin/prlimit",
      fmt::format("--nofile=1024:{}",
                  files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max)),
      "--"};
}

// Two agents started with a soft limit of 1,024: one in standalone mode with
// the collector's OTLP receiver, one with the dispatcher, whose runner port
// is up while it waits for a server that never answers (and so is never
// ready: its port serving is what the test waits for).
class GrpcFrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::AgentProcess::Options otlp;
    otlp.prefix = UnderLowSoftLimit();
    auto& push = otlp.config.general.metrics.push;
    push.enabled = true;
    push.plaintext = true;
    push.push_endpoint = fmt::format("127.0.0.1:{}", testing::FreePort());
    push.receiver.port = otlp_port_ = testing::FreePort();
    otlp.config.agent.project_id = "p1";
    probe_port_ = otlp.config.general.http.listen_port;
    otlp_agent_ = new testing::AgentProcess(otlp);

    testing::AgentProcess::Options runner;
    runner.prefix = UnderLowSoftLimit();
    runner.config.agent.sentrel_server = fmt::format("127.0.0.1:{}", testing::FreePort());
    runner.config.agent.plaintext = true;
    runner.config.agent.access_key = "k-secret";
    runner.config.dispatcher.enabled = true;
    runner.config.dispatcher.location_id = "loc-e2e";
    runner_port_ = runner.config.dispatcher.listen_port;
    runner_agent_ = new testing::AgentProcess(runner);

    ASSERT_TRUE(otlp_agent_->WaitReady(60s)) << "the standalone agent is not ready";
    ASSERT_TRUE(ServesWithin(otlp_port_, 60s)) << "the OTLP port does not serve";
    ASSERT_TRUE(ServesWithin(runner_port_, 60s)) << "the runner port does not serve";
  }
  static void TearDownTestSuite() {
    for (testing::AgentProcess* p : {otlp_agent_, runner_agent_}) {
      EXPECT_EQ(p->Stop(30s), 0);
      delete p;
    }
  }

  static testing::AgentProcess* otlp_agent_;
  static testing::AgentProcess* runner_agent_;
  static int otlp_port_, runner_port_, probe_port_;
};
testing::AgentProcess* GrpcFrontTest::otlp_agent_ = nullptr;
testing::AgentProcess* GrpcFrontTest::runner_agent_ = nullptr;
int GrpcFrontTest::otlp_port_ = 0;
int GrpcFrontTest::runner_port_ = 0;
int GrpcFrontTest::probe_port_ = 0;

// The share of one address on each plaintext gRPC port, as README states it.
constexpr size_t kOtlpShare = 64, kRunnerShare = 1024;
// The connections the test opens from one address.
constexpr size_t kMany = 200;

TEST_F(GrpcFrontTest, EveryWayAConnectionEndsFreesIt) {
  struct Case {
    std::string name;
    // Opens the case's connections from `from` to `port`; what it leaves
    // in `held` stays open, unread, until the agent's cost is measured.
    std::function<void(int port, const std::string& from, Held& held)> open;
    // Whether the front must end the held connections itself.
    bool front_ends = true;
  };
  auto opened = [](int port, const std::string& from, Held& held, const std::string& bytes) {
    int fd = Connect(from, port);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    Send(fd, bytes);
  };
  const std::string hello = kPreface + kSettings;
  const std::vector<Case> cases = {
      // gRPC closes its end at once, as its keep-alive does with a silent
      // client after 80 s; the client neither reads nor closes.
      {"gRPC ends first, the client stays silent",
       [&](int port, const std::string& from, Held& held) {
         opened(port, from, held, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
       }},
      // A client that pings without end and never reads what it is sent,
      // as one that vanished (no FIN, no answer) looks to gRPC: gRPC sends
      // GOAWAY and closes its end.
      {"gRPC gives up on a client that never reads nor closes",
       [&](int port, const std::string& from, Held& held) {
         std::string pings;
         for (int i = 0; i < 8; ++i) pings += kPing;
         opened(port, from, held, hello + pings);
       }},
      {"the client half-closes its write side and reads nothing",
       [&](int port, const std::string& from, Held& held) {
         opened(port, from, held, hello);
         shutdown(held.fds.back(), SHUT_WR);
       }},
      {"the client resets",
       [&](int port, const std::string& from, Held& held) {
         opened(port, from, held, hello);
         linger reset{.l_onoff = 1, .l_linger = 0};
         setsockopt(held.fds.back(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         close(held.fds.back());
         held.fds.pop_back();
       }},
      {"the client closes",
       [&](int port, const std::string& from, Held& held) {
         opened(port, from, held, hello);
         close(held.fds.back());
         held.fds.pop_back();
       }},
      // Idle HTTP/2 clients that gRPC keeps: only the address's share is
      // admitted, and they are freed when the client closes them.
      {"many connections from one address",
       [&](int port, const std::string& from, Held& held) {
         for (size_t i = 0; i < kMany; ++i) {
           int fd = Connect(from, port);
           if (fd < 0) continue;
           held.fds.push_back(fd);
           send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
         }
       },
       false},
  };
  struct Port {
    testing::AgentProcess* agent;
    int port;
    size_t share;
  };
  for (auto [agent, port, share] : {Port{otlp_agent_, otlp_port_, kOtlpShare},
                                    Port{runner_agent_, runner_port_, kRunnerShare}}) {
    const pid_t pid = agent->process().pid();
    int address = 10;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("port {}: {}", port, c.name));
      // An address of its own, so that no case counts against another's share.
      const std::string from = fmt::format("127.0.0.{}", address++);
      const size_t before = DescriptorsWithin(pid, 0, 0ms);
      Held held;
      c.open(port, from, held);
      const size_t holding = held.fds.size();
      // Settled: the front and gRPC have acted on what they were sent.
      std::this_thread::sleep_for(500ms);
      const double cores = CoresOver(pid, 3s);
      // What the agent's own work opens meanwhile is closed again within
      // the patience.
      const size_t during = c.front_ends ? DescriptorsWithin(pid, before, 10s) : Descriptors(pid);
      // The front's own sockets of this address's connections, which
      // nothing else the agent does opens.
      // (A connection whose connect the client gave up on may stay a moment.)
      const size_t own_during =
          SocketsFromWithin(pid, from, c.front_ends ? 0 : std::min(holding, share), 10s);
      held.CloseAll();
      const size_t after = DescriptorsWithin(pid, before, 10s);
      const size_t own_after = SocketsFromWithin(pid, from, 0, 10s);
      std::cout << fmt::format(
          "[ figures ] port {} {}: {:.3f} cores, descriptors {} before, {} "
          "while the client holds on, {} after it closed; sockets from {}: {} while it holds "
          "{} open, {} after\n",
          port, c.name, cores, before, during, after, from, own_during, holding, own_after);
      EXPECT_LT(cores, 0.1);
      if (c.front_ends) {
        EXPECT_LE(during, before);
        EXPECT_EQ(own_during, 0u);
      } else {
        // Three a connection admitted; the agent's own work may hold one or
        // two more for a moment.
        EXPECT_LE(during, before + 3 * std::min(kMany, share) + 2);
        EXPECT_LE(own_during, std::min(holding, share));
        EXPECT_GT(own_during, 0u);
      }
      EXPECT_LE(after, before);
      EXPECT_EQ(own_after, 0u);
    }
  }
}

TEST_F(GrpcFrontTest, IdleClientsUnderALowSoftLimitLeaveTheProbeAndExportsAnswered) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096) {
    GTEST_SKIP() << "the hard descriptor limit is too low to hold 600 clients";
  }
  const pid_t pid = otlp_agent_->process().pid();
  // The agent took all the hard limit allows.
  EXPECT_GT(SoftDescriptorLimit(pid), 1024);
  Held idle;
  const std::string hello = kPreface + kSettings;
  for (int i = 0; i < 600; ++i) {
    int fd = Connect("127.0.0.2", otlp_port_);
    if (fd < 0) continue;
    idle.fds.push_back(fd);
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Get(probe_port_, "/healthz"), "HTTP/1.1 200 OK");
  int exported = 0;
  for (int i = 0; i < 5; ++i) {
    grpc::Status st = Export(fmt::format("127.0.0.1:{}", otlp_port_));
    exported += st.ok();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  std::cout << fmt::format("[ figures ] 600 idle clients: {} of 5 exports, {} descriptors\n",
                           exported, Descriptors(pid));
}

}  // namespace
}  // namespace sentrel::agent
