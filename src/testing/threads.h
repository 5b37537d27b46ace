// The threads of a process as /proc lists them, for tests and benchmarks that
// check what a component costs in threads. A count is of one moment: a test
// compares it with a baseline taken in the same process, and allows growth
// only for what may add threads besides the component under test.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace sentrel::testing {

// The first CPU of `mask` alone, for pinning a thread to one CPU it may use.
inline cpu_set_t OneCpuOf(const cpu_set_t& mask) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

// The pid that names the calling process in the functions below.
inline constexpr pid_t kThisProcess = 0;

namespace threads_internal {

inline std::string TaskDir(pid_t pid) {
  return pid == kThisProcess ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
}

// Calls `each` with the id of every thread of `pid` (or kThisProcess). None
// when the process is gone.
template <typename F>
void ForEachThread(pid_t pid, F each) {
  if (DIR* dir = opendir(TaskDir(pid).c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') each(e->d_name);
    }
    closedir(dir);
  }
}

}  // namespace threads_internal

// The kernel's ids of the threads of process `pid` now (or kThisProcess).
inline std::set<long> ThreadIdsOf(pid_t pid) {
  std::set<long> ids;
  threads_internal::ForEachThread(
      pid, [&](const char* tid) { ids.insert(std::strtol(tid, nullptr, 10)); });
  return ids;
}
inline std::set<long> ThreadIdsOfThisProcess() { return ThreadIdsOf(kThisProcess); }

// How many threads process `pid` has now (or kThisProcess); 0 when it is gone.
inline size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  threads_internal::ForEachThread(pid, [&](const char*) { ++n; });
  return n;
}
inline size_t ThreadsOfThisProcess() { return ThreadsOf(kThisProcess); }

// The threads of process `pid` now (or kThisProcess) by name (a thread's
// name is its creator's unless it names itself).
inline std::map<std::string, int> ThreadsByName(pid_t pid) {
  std::map<std::string, int> names;
  const std::string dir = threads_internal::TaskDir(pid);
  threads_internal::ForEachThread(pid, [&](const char* tid) {
    std::ifstream comm(dir + "/" + tid + "/comm");
    // A thread that ended since the directory was read has no name to count.
    if (std::string name; std::getline(comm, name)) ++names[name];
  });
  return names;
}

// One line per thread name ("  name count"), sorted by name, for a failure's
// message.
inline std::string ListedThreads(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, n] : names) out += "  " + name + " " + std::to_string(n) + "\n";
  return out;
}
inline std::string ThreadNamesOfThisProcess() { return ListedThreads(ThreadsByName(kThisProcess)); }

}  // namespace sentrel::testing
