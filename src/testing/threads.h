// The threads of the test's own process, as /proc lists them, for tests and
// benchmarks that check what a component costs in threads.
#pragma once

#include <dirent.h>
#include <sched.h>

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

// The kernel's ids of the process's threads now.
inline std::set<long> ThreadIdsOfThisProcess() {
  std::set<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(dir);
  }
  return ids;
}

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// One line per thread name ("  name count"), sorted by name.
inline std::string ThreadNamesOfThisProcess() {
  std::map<std::string, int> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    closedir(dir);
  }
  std::string out;
  for (const auto& [name, n] : names) out += "  " + name + " " + std::to_string(n) + "\n";
  return out;
}

}  // namespace sentrel::testing
