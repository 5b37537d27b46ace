/*
 * Turns the text files under /proc into process metrics. The helpers parse one source each and
 * signal a missing value with an empty list, 0 or -1, which Collect uses to skip the metrics
 * concerned. The start time cannot change, so the constructor works it out once; the other values
 * are read anew at each collection.
 */
#include "platform/prom/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sentrel::platform::prom {

namespace {

// The fields of /proc/self/stat after the command name, from field 3 on.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text;
  std::getline(in, text);
  // Searching from the end matters because the name may itself contain a closing parenthesis.
  auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return {};
  // The first field kept is field 3, so field N of the stat line is at index N - 3.
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Boot time in seconds since the Unix epoch, or 0 when there is no btime line.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // Counted while the directory was open, so 8 entries mean 7 descriptors in use otherwise.
  return n - 1;  // the directory stream's own descriptor
}

// Returns the soft limit, or -1 both when it cannot be read and when it is unlimited; Collect then
// emits no sample.
double MaxFds() {
  std::ifstream in("/proc/self/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // 14 is the length of "Max open files"; the first word after it is the soft limit.
      std::istringstream s(line.substr(14));
      std::string soft;
      s >> soft;
      if (soft == "unlimited") return -1;
      return std::stod(soft);
    }
  }
  return -1;
}

}  // namespace

ProcessCollector::ProcessCollector()
    : cpu_(NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   {})),
      open_fds_(NewDesc("process_open_fds", "Number of open file descriptors.", {})),
      max_fds_(NewDesc("process_max_fds", "Maximum number of open file descriptors.", {})),
      virtual_bytes_(NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
      resident_bytes_(
          NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
      start_time_(NewDesc("process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.", {})) {
  auto fields = StatFields();
  long ticks = sysconf(_SC_CLK_TCK);
  // Field 22 (starttime) is at index 19 of the fields from field 3 on.
  if (fields.size() > 19 && ticks > 0) {
    double boot = BootTimeSeconds();
    // The start time is given in clock ticks after boot: boot at 1000 s and 500 ticks at 100 per
    // second give 1005.
    if (boot > 0) start_time_seconds_ = boot + std::stod(fields[19]) / static_cast<double>(ticks);
  }
}

void ProcessCollector::Describe(const DescSink& out) {
  for (const auto& d : {cpu_, open_fds_, max_fds_, virtual_bytes_, resident_bytes_, start_time_}) {
    out(d);
  }
}

void ProcessCollector::Collect(const MetricSink& out) {
  // One read serves the CPU and both memory metrics, so they belong to the same moment and are
  // left out together if the line is too short.
  auto fields = StatFields();
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  // utime (14), stime (15), vsize (23), rss (24) at indexes 11, 12, 20, 21.
  if (fields.size() > 21 && ticks > 0 && page > 0) {
    // Both times are in ticks: 250 user and 50 system ticks at 100 per second make 3 seconds.
    double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(ticks);
    out(NewConstMetric(cpu_, MetricType::kCounter, cpu));
    out(NewConstMetric(virtual_bytes_, MetricType::kGauge, std::stod(fields[20])));
    // Resident memory is given in pages, unlike the virtual size, which is already in bytes.
    out(NewConstMetric(resident_bytes_, MetricType::kGauge,
                       std::stod(fields[21]) * static_cast<double>(page)));
  }
  if (int fds = OpenFds(); fds >= 0) {
    out(NewConstMetric(open_fds_, MetricType::kGauge, fds));
  }
  if (double max = MaxFds(); max >= 0) {
    out(NewConstMetric(max_fds_, MetricType::kGauge, max));
  }
  if (start_time_seconds_ > 0) {
    out(NewConstMetric(start_time_, MetricType::kGauge, start_time_seconds_));
  }
}

}  // namespace sentrel::platform::prom
