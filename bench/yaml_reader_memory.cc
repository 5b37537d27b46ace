// Peak memory and time of the bounded YAML reader on documents at and past
// its limits, each in a fresh child process:
//
//   * a 4 MiB flow list [1,1,...], which the configuration reader refuses
//     (more than 500,000 nodes);
//   * a 32 MiB flow list, which the image-set reader refuses (more than
//     1,000,000 nodes);
//   * a flow list of 499,999 nodes and a flow mapping of 166,666 keys, which
//     the configuration reader reads.
//
// The baseline of the same run is yaml-cpp's node graph of the same text
// (YAML::Load), in a child whose address space is capped at 4 GiB. Figures:
// the outcome, the time, and the child's peak resident memory (VmHWM) above
// its memory once the text was built.
//
// Usage: yaml_reader_memory
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/yaml.h"
#include "images/imageset/image_set.h"

namespace {

using namespace sentrel;

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return 0;
}

// [1,1,...,1] of at most `bytes` bytes.
std::string FlowList(size_t bytes) {
  std::string t = "[";
  while (t.size() + 4 <= bytes) t += "1,";
  t += "1]";
  return t;
}

std::string FlowMap(int keys) {
  std::string t = "{";
  for (int i = 0; i < keys; ++i) t += fmt::format("k{}: 1, ", i);
  t += "}";
  return t;
}

struct Result {
  char outcome[160];
  double seconds;
  int64_t idle_kib;
  int64_t peak_kib;
};

// Runs `run` on `text` in a child; `run` returns the outcome's text.
Result InChild(const std::string& text, const std::function<std::string(const std::string&)>& run,
               bool capped) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (capped) {
      rlimit limit{size_t{4} << 30, size_t{4} << 30};
      setrlimit(RLIMIT_AS, &limit);
    }
    Result r{};
    r.idle_kib = StatusKiB("VmHWM:");
    auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      outcome = run(text);
    } catch (const std::bad_alloc&) {
      outcome = "out of memory (4 GiB address space)";
    } catch (const std::exception& e) {
      outcome = std::string("refused: ") + e.what();
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = StatusKiB("VmHWM:");
    std::snprintf(r.outcome, sizeof(r.outcome), "%s", outcome.c_str());
    if (write(fds[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r{};
  if (read(fds[0], &r, sizeof(r)) != sizeof(r)) {
    std::snprintf(r.outcome, sizeof(r.outcome), "child failed");
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

void Print(const std::string& name, const Result& r) {
  fmt::print("  {:<30} {:>6.2f} s  VmHWM {:>7.1f} MiB ({:>7.1f} above idle)  {}\n", name, r.seconds,
             r.peak_kib / 1024.0, (r.peak_kib - r.idle_kib) / 1024.0,
             std::string(r.outcome).substr(0, 80));
}

std::string Graph(const std::string& text) {
  YAML::Node node = YAML::Load(text);
  return fmt::format("yaml-cpp graph of {} entries", node.size());
}

}  // namespace

int main() {
  struct Case {
    std::string name;
    std::string text;
    std::function<std::string(const std::string&)> read;
    bool baseline;
  } cases[] = {
      {"4 MiB flow list, configuration", FlowList(size_t{4} << 20),
       [](const std::string& t) { return fmt::format("read {}", YamlToJson(t).size()); }, true},
      {"32 MiB flow list, image set", FlowList(size_t{32} << 20),
       [](const std::string& t) {
         std::istringstream in(t);
         return fmt::format("read {} types", images::imageset::ParseImageset(in).images.size());
       },
       true},
      {"flow list of 499,999 nodes", FlowList(999'997),
       [](const std::string& t) { return fmt::format("read {} entries", YamlToJson(t).size()); },
       true},
      {"flow mapping of 166,666 keys", FlowMap(166'666),
       [](const std::string& t) { return fmt::format("read {} keys", YamlToJson(t).size()); },
       true},
  };
  for (const auto& c : cases) {
    fmt::print("{} ({} bytes)\n", c.name, c.text.size());
    Print("bounded reader", InChild(c.text, c.read, false));
    if (c.baseline) Print("baseline: yaml-cpp node graph", InChild(c.text, Graph, true));
  }
}
