// /healthz on the probe port of the real agent (`sentrel-agent agent` with a
// default configuration), quiet and while 256 peers trickle a header line
// every 2 s and 256 more stay idle, each reopened as soon as the agent closes
// it. The peers come from 16 addresses (127.0.0.2 to 127.0.0.17, 32 from
// each, within what one address may hold), the probes from 127.0.0.1. Each probe is a new
// connection with a 1 s time-out, as a liveness probe of the orchestrator makes it. Also: a chunked
// POST of 300 MiB to the same port, and the agent's memory (VmRSS and anonymous memory) through it
// all.
//
// Usage: http_slow_peers [AGENT_BINARY...] [--probes N]
// Several binaries are measured one after the other (say, before and after a
// change); the default is the one of this build tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "healthz_probe.h"
#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kProbeTimeoutMs = 1000;
// A scenario stops after this many failed probes (each costs a second).
constexpr int kMaxFailures = 20;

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

// A connected socket, or -1; the connect waits at most 200 ms. `from`: the
// address it comes from (null: 127.0.0.1).
int Connect(int port, bool nonblocking, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from != nullptr) {
    // The port is chosen at connect, by the whole address pair.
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One probe on a new connection: its time in ms, or a negative number when
// no 200 came within the time-out.
double Probe(int port) {
  auto start = Clock::now();
  auto deadline = start + std::chrono::milliseconds(kProbeTimeoutMs);
  int fd = Connect(port, true);
  if (fd < 0) return -1;
  return sentrel::bench::ProbeHealthz(fd, start, deadline);
}

// 256 trickling and 256 idle connections, reopened when closed, on a thread
// of their own.
class Attack {
 public:
  Attack(int port, int trickling, int idle) {
    for (int i = 0; i < trickling + idle; ++i) {
      slots_.push_back(
          Slot{.trickle = i < trickling, .from = fmt::format("127.0.0.{}", 2 + i % 16)});
    }
    thread_ = std::jthread([this, port](std::stop_token stop) { Run(stop, port); });
  }
  int open() const { return open_.load(); }
  int reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    bool trickle = false;
    std::string from;
    int fd = -1;
    int lines = 0;
    Clock::time_point next;
  };

  void Run(std::stop_token stop, int port) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitter(0, 2000);
    std::vector<pollfd> polls;
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (Slot& s : slots_) {
        if (s.fd < 0) {
          s.fd = Connect(port, true, s.from.c_str());
          s.lines = 0;
          s.next = now + std::chrono::milliseconds(jitter(rng) % 50);
          if (s.fd < 0) continue;
        }
        if (s.trickle && now >= s.next) {
          std::string line = s.lines == 0 ? "GET /healthz HTTP/1.1\r\n"
                                          : fmt::format("X-Trickle-{}: x\r\n", s.lines);
          if (::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            Drop(s);
            continue;
          }
          ++s.lines;
          s.next = now + 2s;
        }
      }
      polls.clear();
      int open = 0;
      for (const Slot& s : slots_) {
        polls.push_back(pollfd{s.fd, POLLIN, 0});
        open += s.fd >= 0;
      }
      open_.store(open);
      ::poll(polls.data(), polls.size(), 20);
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        char buf[4096];
        if (::recv(polls[i].fd, buf, sizeof buf, 0) <= 0) Drop(slots_[i]);
      }
    }
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  void Drop(Slot& s) {
    ::close(s.fd);
    s.fd = -1;
    ++reopened_;
  }

  std::vector<Slot> slots_;
  std::atomic<int> open_{0};
  std::atomic<int> reopened_{0};
  std::jthread thread_;
};

struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

Figures Probes(int port, int count) {
  Figures f;
  for (int i = 0; i < count && f.failed < kMaxFailures; ++i) {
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
  return fmt::format("{:<34} {:>10} {:>10} {:>10} {:>7}/{}{}\n", name, at(0.5), at(0.99),
                     f.ms.empty() ? "-" : fmt::format("{:.3f}", f.ms.back()), f.failed, total,
                     f.failed >= kMaxFailures ? " (stopped)" : "");
}

// "VmRSS / anonymous" of a process, in MiB, and its peak VmRSS.
std::string Memory(pid_t pid) {
  auto field = [](const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string k;
    double v = 0;
    while (in >> k) {
      if (k == key + ":") {
        in >> v;
        return v / 1024;
      }
    }
    return 0.0;
  };
  return fmt::format("{:.1f} / {:.1f} MiB (peak VmRSS so far {:.1f} MiB)",
                     field(fmt::format("/proc/{}/status", pid), "VmRSS"),
                     field(fmt::format("/proc/{}/smaps_rollup", pid), "Private_Dirty"),
                     field(fmt::format("/proc/{}/status", pid), "VmHWM"));
}

// A chunked POST of `total` bytes: how it ended and how much went out first.
std::string ChunkedFlood(int port, size_t total) {
  int fd = Connect(port, true);
  if (fd < 0) return "connect failed";
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto start = Clock::now();
  std::string head = "POST /healthz HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  size_t sent = 0, at = 0;
  std::string got, ending = "all sent";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  while (sent < total) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ending = "stalled";
      break;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      ending = n > 0 ? "answered" : "closed";
      break;
    }
    ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      ending = "send failed";
      break;
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      at = (at + static_cast<size_t>(n)) % chunk.size();
    }
  }
  if (ending == "all sent") {
    ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 10000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string status = got.size() >= 12 ? got.substr(9, 3) : "none";
  return fmt::format("{} after {:.1f} MiB sent, {:.0f} ms, status {}", ending,
                     static_cast<double>(sent) / (1 << 20), ms, status);
}

void Measure(const std::string& binary, int probes) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("sentrel-slow-peers-{}", ::getpid());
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
  while (Probe(probe_port) < 0) {
    if (Clock::now() > give_up) {
      fmt::print("{}: the probe port never answered\n", binary);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  std::string idle_memory = Memory(agent.pid());
  Figures quiet = Probes(probe_port, probes);
  std::string attacked_memory;
  Figures attacked;
  int open = 0, reopened = 0;
  {
    Attack attack(probe_port, 256, 256);
    // Let the peers connect and the trickling ones start.
    std::this_thread::sleep_for(3s);
    open = attack.open();
    attacked = Probes(probe_port, probes);
    attacked_memory = Memory(agent.pid());
    reopened = attack.reopened();
  }
  std::string flood = ChunkedFlood(probe_port, size_t{300} << 20);
  std::this_thread::sleep_for(500ms);
  std::string flood_memory = Memory(agent.pid());

  fmt::print("agent: {}\n", binary);
  fmt::print("{:<34} {:>10} {:>10} {:>10} {:>9}\n", "/healthz, new connection each", "median ms",
             "p99 ms", "max ms", "failed");
  fmt::print("{}", Row("quiet", quiet));
  fmt::print("{}", Row("256 trickling + 256 idle peers", attacked));
  fmt::print("peers open when probing began: {}; reopened after the agent closed them: {}\n", open,
             reopened);
  fmt::print("agent VmRSS / anonymous: idle {}\n", idle_memory);
  fmt::print("                         under the peers {}\n", attacked_memory);
  fmt::print("chunked POST of 300 MiB: {}\n", flood);
  fmt::print("                         agent after it {}\n\n", flood_memory);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  int probes = 300;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--probes" && i + 1 < argc) {
      probes = std::atoi(argv[++i]);
    } else {
      binaries.push_back(std::filesystem::absolute(arg).string());
    }
  }
  if (binaries.empty()) binaries.push_back(SENTREL_AGENT_BINARY);
  for (const std::string& b : binaries) Measure(b, probes);
  return 0;
}
