// Memory and start-up cost of the protocol schema set: the process that links
// the core protocol only against the one that links the whole set, each
// running the agent's start-up registration check and idling.
//
//   proto_footprint CORE_CHILD ALL_CHILD [RUNS]
//
// Per run and child: the time from fork to the child's "ready" line, then its
// VmRSS and anonymous memory (Private_Dirty of smaps_rollup) at idle, then the
// anonymous memory once the child has built every file's descriptor. Prints
// the medians and the ratios whole set / core.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Sample {
  double ready_ms = 0;
  double rss_kib = 0, anon_kib = 0, anon_built_kib = 0;
};

double ProcField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  std::fprintf(stderr, "no %s in %s\n", key.c_str(), path.c_str());
  std::exit(1);
}

void ReadLine(int fd, const std::string& want) {
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
  if (got != want) {
    std::fprintf(stderr, "child said \"%s\", not \"%s\"\n", got.c_str(), want.c_str());
    std::exit(1);
  }
}

Sample RunOnce(const char* child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(child, child, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  ReadLine(fds[0], "ready");
  Sample s;
  s.ready_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string proc = "/proc/" + std::to_string(pid);
  s.rss_kib = ProcField(proc + "/status", "VmRSS");
  s.anon_kib = ProcField(proc + "/smaps_rollup", "Private_Dirty");
  ::kill(pid, SIGUSR1);
  ReadLine(fds[0], "built");
  s.anon_built_kib = ProcField(proc + "/smaps_rollup", "Private_Dirty");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double ready_ms, rss_mib, anon_mib, anon_built_mib;
};

Figures Measure(const char* child, int runs) {
  std::vector<double> ready, rss, anon, built;
  for (int i = 0; i < runs; ++i) {
    Sample s = RunOnce(child);
    ready.push_back(s.ready_ms);
    rss.push_back(s.rss_kib / 1024);
    anon.push_back(s.anon_kib / 1024);
    built.push_back(s.anon_built_kib / 1024);
  }
  return {Median(ready), Median(rss), Median(anon), Median(built)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: proto_footprint CORE_CHILD ALL_CHILD [RUNS]\n");
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 15;
  // Interleaved warm-up so that both start from a warm page cache.
  RunOnce(argv[1]);
  RunOnce(argv[2]);
  Figures core = Measure(argv[1], runs);
  Figures all = Measure(argv[2], runs);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("%-34s %10s %10s %8s\n", "", "core", "whole set", "ratio");
  std::printf("%-34s %10.2f %10.2f %8.2f\n", "exec to ready (ms)", core.ready_ms, all.ready_ms,
              all.ready_ms / core.ready_ms);
  std::printf("%-34s %10.2f %10.2f %8.2f\n", "idle VmRSS (MiB)", core.rss_mib, all.rss_mib,
              all.rss_mib / core.rss_mib);
  std::printf("%-34s %10.2f %10.2f %8.2f\n", "idle anonymous (MiB)", core.anon_mib, all.anon_mib,
              all.anon_mib / core.anon_mib);
  std::printf("%-34s %10.2f %10.2f %8.2f\n", "anonymous, every descriptor built",
              core.anon_built_mib, all.anon_built_mib, all.anon_built_mib / core.anon_built_mib);
  return 0;
}
