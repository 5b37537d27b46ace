// /healthz on the probe and metrics ports of the real agent (`sentrel-agent
// agent` with a default configuration), quiet and while one greedy client
// opens connections as fast as it can and holds every one of them (it sends
// the first line of a request and no more, and opens a new connection
// whenever the agent closes one). The greedy
// client comes from 127.0.0.2, the probes from 127.0.0.1, as a liveness probe
// of the orchestrator comes from another address than a misbehaving client;
// then from 127.0.0.1 too, as behind a NAT or on a shared node address the
// probe shares the client's address. Each probe is a new connection with a
// 1 s time-out, as the orchestrator's is. The quiet run is the baseline of
// the same run.
//
// Usage: http_greedy_peer [AGENT_BINARY...] [--probes N] [--greedy-threads T]
// Several binaries are measured one after the other (say, before and after a
// change); the default is the one of this build tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "healthz_probe.h"
#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kProbeTimeoutMs = 1000;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A non-blocking socket connecting to 127.0.0.1:`port` from `from` (null:
// 127.0.0.1), or -1.
int Connect(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    // The port is chosen at connect, by the whole address pair, so that the
    // thousands of closed connections waiting out their time do not run the
    // ports out.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One probe on a new connection: its time in ms, or a negative number when
// no 200 came within the time-out.
double Probe(int port) {
  auto start = Clock::now();
  auto deadline = start + std::chrono::milliseconds(kProbeTimeoutMs);
  int fd = Connect(port, nullptr);
  if (fd < 0) return -1;
  return sentrel::bench::ProbeHealthz(fd, start, deadline);
}

// Connects to both ports from `from` as fast as it can, sends the first
// line of a request on each connection, so that it counts as a request
// arriving, and keeps every connection until the agent closes it, up to
// `max_held` per thread.
class Greedy {
 public:
  Greedy(std::vector<int> ports, int threads, size_t max_held, const char* from) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, ports, max_held, from](std::stop_token stop) {
        Run(stop, ports, max_held, from);
      });
    }
  }
  long opened() const { return opened_.load(); }
  long closed_by_agent() const { return closed_.load(); }

 private:
  struct Held {
    int fd;
    bool sent;
  };

  void Run(std::stop_token stop, const std::vector<int>& ports, size_t max_held, const char* from) {
    static const std::string kLine = "GET /healthz HTTP/1.1\r\n";
    std::deque<Held> held;
    std::vector<pollfd> polls;
    size_t turn = 0;
    while (!stop.stop_requested()) {
      for (int i = 0; i < 32 && held.size() < max_held; ++i) {
        int fd = Connect(ports[turn++ % ports.size()], from);
        if (fd < 0) break;
        held.push_back({fd, false});
        ++opened_;
      }
      if (held.size() >= max_held) {
        // Beyond what this process may hold: let the oldest go.
        ::close(held.front().fd);
        held.pop_front();
      }
      polls.clear();
      for (const Held& h : held) {
        polls.push_back(pollfd{h.fd, static_cast<short>(h.sent ? POLLIN : POLLIN | POLLOUT), 0});
      }
      ::poll(polls.data(), polls.size(), 0);
      std::deque<Held> kept;
      for (size_t i = 0; i < polls.size(); ++i) {
        Held h = held[i];
        short got = polls[i].revents;
        if (got & (POLLIN | POLLHUP | POLLERR)) {
          ::close(h.fd);
          ++closed_;
          continue;
        }
        if (!h.sent && (got & POLLOUT)) {
          h.sent = ::send(h.fd, kLine.data(), kLine.size(), MSG_NOSIGNAL) > 0;
        }
        kept.push_back(h);
      }
      held.swap(kept);
    }
    for (const Held& h : held) ::close(h.fd);
  }

  std::atomic<long> opened_{0};
  std::atomic<long> closed_{0};
  std::vector<std::jthread> threads_;
};

struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

Figures Probes(int port, int count) {
  Figures f;
  for (int i = 0; i < count; ++i) {
    double ms = Probe(port);
    if (ms < 0) {
      ++f.failed;
    } else {
      f.ms.push_back(ms);
    }
  }
  std::sort(f.ms.begin(), f.ms.end());
  return f;
}

std::string Row(const std::string& name, const Figures& f) {
  auto at = [&](double q) {
    if (f.ms.empty()) return std::string("-");
    return fmt::format("{:.3f}",
                       f.ms[std::min(f.ms.size() - 1, static_cast<size_t>(q * f.ms.size()))]);
  };
  int total = static_cast<int>(f.ms.size()) + f.failed;
  return fmt::format("{:<50} {:>10} {:>10} {:>7}/{}\n", name, at(0.5), at(0.99), f.ms.size(),
                     total);
}

void Measure(const std::string& binary, int probes, int greedy_threads) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("sentrel-greedy-{}", ::getpid());
  std::filesystem::create_directories(dir);
  int probe_port = FreePort(), metrics_port = FreePort();
  std::ofstream((dir / "sentrel_agent.yaml").string())
      << "general:\n  metrics:\n    port: " << metrics_port
      << "\n  http:\n    listen_port: " << probe_port << "\n";
  sentrel::testing::Process agent({
      .args = {binary, "agent", "-c", (dir / "sentrel_agent.yaml").string()},
      .env = {{"HOME", dir.string()}},
      .cwd = dir.string(),
  });
  auto give_up = Clock::now() + 20s;
  while (Probe(probe_port) < 0 || Probe(metrics_port) < 0) {
    if (Clock::now() > give_up) {
      fmt::print("{}: the agent never answered\n", binary);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  Figures quiet = Probes(probe_port, probes);
  fmt::print("agent: {}\n", binary);
  fmt::print("{:<50} {:>10} {:>10} {:>9}\n", "/healthz, new connection each", "median ms", "p99 ms",
             "answered");
  fmt::print("{}", Row("quiet (probe port)", quiet));
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    Figures probe_port_figures, metrics_port_figures;
    long opened = 0, closed = 0;
    {
      Greedy greedy({probe_port, metrics_port}, greedy_threads, 4000, from);
      std::this_thread::sleep_for(1s);
      probe_port_figures = Probes(probe_port, probes);
      metrics_port_figures = Probes(metrics_port, probes);
      opened = greedy.opened();
      closed = greedy.closed_by_agent();
    }
    std::string who =
        std::string(from) == "127.0.0.1" ? "greedy peer at the probes' address" : "one greedy peer";
    fmt::print("{}", Row(who + ": probe port", probe_port_figures));
    fmt::print("{}", Row(who + ": metrics port", metrics_port_figures));
    fmt::print("  ({} connections opened from {}, {} of them closed by the agent)\n", opened, from,
               closed);
  }
  fmt::print("\n");
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  int probes = 40, greedy_threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--probes" && i + 1 < argc) {
      probes = std::atoi(argv[++i]);
    } else if (arg == "--greedy-threads" && i + 1 < argc) {
      greedy_threads = std::atoi(argv[++i]);
    } else {
      binaries.push_back(std::filesystem::absolute(arg).string());
    }
  }
  // The greedy client holds thousands of sockets.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);
  if (binaries.empty()) binaries.push_back(SENTREL_AGENT_BINARY);
  for (const std::string& b : binaries) Measure(b, probes, greedy_threads);
  return 0;
}
