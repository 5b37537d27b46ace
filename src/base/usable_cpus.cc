/*
 * Takes the smaller of two counts: the CPUs the scheduler lets the calling thread run on, and the
 * lowest bandwidth limit in the cgroup files. The process's cgroup list gives a directory per
 * hierarchy, which is walked up to its mount point while quota and period are parsed at each
 * level. A limit that is absent, unreadable or malformed travels as nullopt and lowers nothing.
 * Text stays in stack buffers and is handed on as views, so a buffer must outlive its parsing.
 */
#include "base/usable_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sentrel {
namespace {

// Digits only, no sign, no overflow.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  // Eighteen digits stay below 10^18, so neither `v` nor the sum of two such values in CpusOfQuota
  // can wrap 64 bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A small file read whole into `buf` (the kernel's pseudo files are short).
// Empty when it cannot be read.
std::string_view ReadSmall(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t n = 0;
  // A read may return less than asked or be interrupted by a signal, so it repeats until end of
  // file, an error or a full buffer.
  while (n < size) {
    ssize_t r = ::read(fd, buf + n, size - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  return std::string_view(buf, n);
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails where the kernel's mask is larger than `set`;
  // the online count then stands in.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long conf = ::sysconf(_SC_NPROCESSORS_ONLN);
  return conf > 0 ? static_cast<unsigned>(conf) : 1;
}

// The lowest limit found in `file` of the cgroup at `dir` (a path under
// `mount`) and of each cgroup above it.
template <typename Read>
std::optional<unsigned> LowestOnPath(std::string_view mount, std::string_view dir, Read read) {
  char path[4096];
  std::optional<unsigned> lowest;
  while (true) {
    // The 64 spare bytes hold the file name that `read` appends in place, and its terminator. The
    // path is rebuilt on every round because `read` overwrites its tail.
    if (mount.size() + dir.size() + 64 > sizeof(path)) return lowest;
    std::memcpy(path, mount.data(), mount.size());
    std::memcpy(path + mount.size(), dir.data(), dir.size());
    path[mount.size() + dir.size()] = '\0';
    if (auto cpus = read(path, mount.size() + dir.size())) {
      lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
    }
    if (dir.empty() || dir == "/") return lowest;
    size_t slash = dir.rfind('/');
    // "/a/b" is followed by "/a", then by the empty path, which reads the mount point itself and
    // ends the walk.
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
  }
}

std::optional<unsigned> CgroupCpus() {
  char cgroups[4096];
  std::string_view text = ReadSmall("/proc/self/cgroup", cgroups, sizeof(cgroups));
  std::optional<unsigned> lowest;
  auto lower = [&](std::optional<unsigned> cpus) {
    if (cpus) lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
  };
  // Lines "<id>:<controllers>:<path>": "0::<path>" is the v2 hierarchy; a v1
  // line whose controllers name "cpu" holds the bandwidth files.
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t c1 = line.find(':');
    // Only the first two colons separate fields; a colon further on belongs to the path.
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view dir = line.substr(c2 + 1);
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      lower(LowestOnPath("/sys/fs/cgroup", dir, [](char* path, size_t len) {
        std::memcpy(path + len, "/cpu.max", sizeof("/cpu.max"));
        char buf[128];
        return CpusOfCpuMax(ReadSmall(path, buf, sizeof(buf)));
      }));
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      size_t comma = rest.find(',');
      // Whole names are compared, so "cpuset" and "cpuacct" do not count as "cpu".
      if (rest.substr(0, comma) == "cpu") cpu = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!cpu) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      std::optional<unsigned> found =
          LowestOnPath(mount, dir, [](char* path, size_t len) -> std::optional<unsigned> {
            // Two buffers, because both views must still be valid when CpusOfQuota parses them.
            char qbuf[64], pbuf[64];
            std::memcpy(path + len, "/cpu.cfs_quota_us", sizeof("/cpu.cfs_quota_us"));
            std::string_view quota = ReadSmall(path, qbuf, sizeof(qbuf));
            std::memcpy(path + len, "/cpu.cfs_period_us", sizeof("/cpu.cfs_period_us"));
            std::string_view period = ReadSmall(path, pbuf, sizeof(pbuf));
            return CpusOfQuota(quota, period);
          });
      if (found) {
        lower(found);
        break;
      }
    }
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> CpusOfQuota(std::string_view quota, std::string_view period) {
  quota = Trim(quota);
  auto q = ParseUnsigned(quota);  // "max" and "-1" are no limit
  auto p = ParseUnsigned(Trim(period));
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. The upper bound keeps the cast to
  // unsigned from cutting off high bits.
  uint64_t cpus = (*q + *p - 1) / *p;
  return static_cast<unsigned>(std::clamp<uint64_t>(cpus, 1, 1u << 20));
}

std::optional<unsigned> CpusOfCpuMax(std::string_view cpu_max) {
  cpu_max = Trim(cpu_max);
  size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return CpusOfQuota(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

unsigned UsableCpus() {
  unsigned cpus = AffinityCpus();
  if (auto limit = CgroupCpus()) cpus = std::min(cpus, *limit);
  return std::max(cpus, 1u);
}

}  // namespace sentrel
