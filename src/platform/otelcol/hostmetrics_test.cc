// The host-metrics sampler on fixture proc trees, and the file follower on
// files the test writes, renames and creates.
#include "platform/otelcol/hostmetrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/otelcol/filelog.h"
#include "testing/temp_dir.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lays out a small proc file system in a temporary directory. A sampler gets `root()`, the parent
// of `proc`, as its `root_path`, so it reads these files in place of the machine's own.
class ProcTree {
 public:
  ProcTree() { fs::create_directories(dir_.path() / "proc"); }
  // Opening the stream truncates an existing file, so writing the same path again replaces its
  // content. That is how a test moves from one sample to the next.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_.path() / "proc" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A process with the given name; its exe links to /usr/bin/<name>.
  void Process(int pid, const std::string& name, uint64_t utime, bool with_exe = true) {
    // The fields follow proc(5): `utime` is the 14th, the 20 after it the system time, and the 3
    // six places further on the thread count, which a test below expects back as
    // `process.threads`. Moving a field shifts everything behind it.
    Write(fmt::format("{}/stat", pid),
          fmt::format("{} ({}) S 1 {} {} 0 -1 4194304 50 0 2 0 {} 20 0 0 20 0 3 0 1000 "
                      "8192000 256 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                      pid, name, pid, pid, utime));
    // Arguments are separated by NUL bytes as in the kernel's file. They are added as single
    // characters because a NUL inside a C literal would end the string there.
    Write(fmt::format("{}/cmdline", pid),
          std::string("/usr/bin/") + name + '\0' + "-D" + '\0' + "/data");
    Write(fmt::format("{}/status", pid), "Name:\t" + name + "\nUid:\t0\t0\t0\t0\n");
    Write(fmt::format("{}/io", pid), "syscr: 7\nsyscw: 8\nread_bytes: 4096\nwrite_bytes: 8192\n");
    if (with_exe) {
      // The link's target need not exist on the test machine, since creating a symlink does not
      // look at it. A second call for the same pid throws here, because the link is already there.
      fs::create_symlink("/usr/bin/" + name, dir_.path() / "proc" / std::to_string(pid) / "exe");
    }
  }
  // Counts are in clock ticks, with user time in the first column and idle in the fourth. The
  // total line and `cpu0` carry the same numbers, as on a host with one CPU.
  void Stat(uint64_t user, uint64_t idle) {
    Write("stat", fmt::format("cpu  {0} 0 0 {1} 0 0 0 0 0 0\ncpu0 {0} 0 0 {1} 0 0 0 0 0 0\n"
                              "btime 1700000000\n",
                              user, idle));
  }
  std::string root() const { return dir_.str(); }

 private:
  testing::TempDir dir_{"sentrel-proc"};
};

std::map<std::string, json::Json> Scrapers(const std::string& json_text) {
  return json::Json::parse(json_text).get<std::map<std::string, json::Json>>();
}

// One data point with its metric's name and a copy of its resource's attributes, so that a test
// can tell the points of different processes apart without walking the nested messages.
struct SampledPoint {
  std::string metric;
  std::map<std::string, std::string> attrs;
  std::map<std::string, std::string> resource;
  double value;
};

// Flattens resources, scopes, metrics and points into one list, in their order. Integer attributes
// become decimal text, so a pid compares as "10"; a value that is neither integer nor string
// becomes the empty string.
std::vector<SampledPoint> Points(const otlp_metrics::MetricsData& d) {
  auto kv = [](const auto& list) {
    std::map<std::string, std::string> out;
    for (const auto& a : list) {
      out[a.key()] = a.value().has_int_value() ? std::to_string(a.value().int_value())
                                               : a.value().string_value();
    }
    return out;
  };
  std::vector<SampledPoint> out;
  for (const auto& rm : d.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        // A metric that is neither a gauge nor a sum adds no points, because `sum()` then returns
        // the empty default message.
        const auto& dps = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
        for (const auto& dp : dps) {
          double v = dp.has_as_double() ? dp.as_double() : static_cast<double>(dp.as_int());
          out.push_back({m.name(), kv(dp.attributes()), kv(rm.resource().attributes()), v});
        }
      }
    }
  }
  return out;
}

// Returns the first match. Attributes must be equal as a whole, so the default finds only points
// without attributes, and leaving one out finds nothing. The resource is not compared: with
// several processes sampled, the first one's value is returned. An absent point gives nullopt,
// which stays distinct from a value of 0.
std::optional<double> Value(const std::vector<SampledPoint>& points, const std::string& metric,
                            const std::map<std::string, std::string>& attrs = {}) {
  for (const auto& p : points) {
    if (p.metric == metric && p.attrs == attrs) return p.value;
  }
  return std::nullopt;
}

TEST(HostMetricsSamplerTest, CpuUtilizationComesFromTwoSamples) {
  ProcTree proc;
  proc.Stat(100, 300);
  HostMetricsSampler s(Scrapers(R"({"cpu": {"metrics": {"system.cpu.utilization": {"enabled": true},
                                             "system.cpu.logical.count": {"enabled": true}}}})"),
                       proc.root(), log::Logger());
  auto first = Points(s.Scrape(1));
  EXPECT_EQ(Value(first, "system.cpu.utilization", {{"cpu", "cpu0"}, {"state", "user"}}),
            std::nullopt);
  // The total line `cpu` is not counted as a processor; only `cpu0` is.
  EXPECT_EQ(Value(first, "system.cpu.logical.count"), 1);
  // The kernel counts in ticks, the metric in seconds: at 100 ticks a second, the 100 user ticks
  // are 1.0 s.
  double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(*Value(first, "system.cpu.time", {{"cpu", "cpu0"}, {"state", "user"}}),
                   100 / hz);
  proc.Stat(130, 370);  // 30 of 100 ticks busy
  // User time grew by 30 ticks and idle by 70, giving 30/100 and 70/100. The scrape times lie one
  // nanosecond apart, so these shares can only come from the tick counts, not from the time
  // between the scrapes.
  auto second = Points(s.Scrape(2));
  EXPECT_DOUBLE_EQ(*Value(second, "system.cpu.utilization", {{"cpu", "cpu0"}, {"state", "user"}}),
                   0.3);
  EXPECT_DOUBLE_EQ(*Value(second, "system.cpu.utilization", {{"cpu", "cpu0"}, {"state", "idle"}}),
                   0.7);
  EXPECT_THAT(s.errors(), IsEmpty());
}

TEST(HostMetricsSamplerTest, MemoryUsageUtilizationAndAvailable) {
  ProcTree proc;
  proc.Write("meminfo",
             "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\n"
             "Cached: 250 kB\nSReclaimable: 100 kB\nSUnreclaim: 20 kB\n");
  HostMetricsSampler s(
      Scrapers(R"({"memory": {"metrics": {"system.memory.utilization": {"enabled": true},
                                          "system.linux.memory.available": {"enabled": true}}}})"),
      proc.root(), log::Logger());
  auto p = Points(s.Scrape(1));
  EXPECT_THAT(s.errors(), IsEmpty());
  EXPECT_EQ(Value(p, "system.linux.memory.available"), 600 * 1024);
  // Used is what remains of the total without free, buffers, cached and reclaimable slab: 1000 -
  // 100 - 50 - 250 - 100 = 500 kB. `SUnreclaim` is not subtracted.
  EXPECT_EQ(Value(p, "system.memory.usage", {{"state", "used"}}), 500 * 1024);
  EXPECT_DOUBLE_EQ(*Value(p, "system.memory.utilization", {{"state", "free"}}), 0.1);
}

std::string Muted(std::string text, const std::string& value) {
  // Each search starts again at the front, so `value` must not contain "MUTE" itself or the loop
  // would not end. The lower-case `mute_` keys stay untouched, as the search minds case.
  for (size_t at; (at = text.find("MUTE")) != std::string::npos;) text.replace(at, 4, value);
  return text;
}

TEST(HostMetricsSamplerTest, ProcessesOfTheIncludedNamesOnlyAndVanishedOnesMuted) {
  ProcTree proc;
  proc.Stat(0, 0);
  proc.Process(10, "postgres", 500);
  proc.Process(11, "bash", 5);
  proc.Process(12, "postgres", 7, /*with_exe=*/false);  // exe unreadable
  // 13 vanished between the listing and its reads: only its directory is left.
  fs::create_directories(fs::path(proc.root()) / "proc" / "13");
  const char* config = R"({"process": {
      "metrics": {"process.threads": {"enabled": true}, "process.disk.operations": {"enabled": true}},
      "include": {"names": ["postgres"], "match_type": "regexp"},
      "mute_process_name_error": MUTE, "mute_process_exe_error": MUTE,
      "mute_process_io_error": true, "mute_process_user_error": true}})";
  {
    // With the failures muted, only 10 is left: 11 fails the name filter, 12 has no executable
    // link and 13 has no files to read.
    HostMetricsSampler s(Scrapers(Muted(config, "true")), proc.root(), log::Logger());
    auto p = Points(s.Scrape(1));
    std::set<std::string> pids;
    for (const auto& pt : p) {
      // `at` throws when a process point lacks its pid, which fails the test rather than passing
      // over the point.
      if (pt.metric.starts_with("process.")) pids.insert(pt.resource.at("process.pid"));
    }
    EXPECT_EQ(pids, (std::set<std::string>{"10"}));
    for (const auto& pt : p) {
      if (!pt.metric.starts_with("process.")) continue;
      EXPECT_EQ(pt.resource.at("process.executable.name"), "postgres");
      EXPECT_EQ(pt.resource.at("process.executable.path"), "/usr/bin/postgres");
      EXPECT_EQ(pt.resource.at("process.command_line"), "/usr/bin/postgres -D /data");
      EXPECT_EQ(pt.resource.at("process.owner"), "root");
    }
    EXPECT_EQ(Value(p, "process.threads"), 3);
    EXPECT_EQ(Value(p, "process.disk.operations", {{"direction", "write"}}), 8);
    // The configuration does not name `process.disk.io`, so this also shows that listing some
    // metrics leaves the scraper's other defaults on.
    EXPECT_EQ(Value(p, "process.disk.io", {{"direction", "read"}}), 4096);
    EXPECT_THAT(s.errors(), IsEmpty());
  }
  {
    HostMetricsSampler s(Scrapers(Muted(config, "false")), proc.root(), log::Logger());
    s.Scrape(1);
    // I/O and owner failures stay muted in both runs and cannot add to this count. The
    // filtered-out 11 reports nothing either.
    EXPECT_EQ(s.errors().size(), 2u);  // 12's executable, 13's name
  }
}

TEST(HostMetricsSamplerTest, RefusesUnknownScrapersMetricsAndKeys) {
  for (const char* bad :
       {R"({"filesystem": {}})", R"({"cpu": {"metrics": {"system.cpu.nope": {"enabled": true}}}})",
        R"({"cpu": {"extra": 1}})",
        R"({"process": {"include": {"names": ["("], "match_type": "regexp"}}})",
        R"({"process": {"include": {"names": ["x"], "match_type": "glob"}}})"}) {
    // The constructor itself must throw, before any scrape. The cases are an unknown scraper,
    // metric and key, a regular expression with an unclosed group, and an unknown match type.
    EXPECT_THROW(HostMetricsSampler(Scrapers(bad), "", log::Logger()), Error) << bad;
  }
}

// ---- file follower ----

void Append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

// Joins the lines of all files in the order the poll returned them; which file a line came from is
// lost.
std::vector<std::string> AllLines(const std::vector<FileLines>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.insert(out.end(), f.lines.begin(), f.lines.end());
  return out;
}

TEST(FileFollowerTest, LinesAfterStartRotationAndLaterFiles) {
  testing::TempDir dir("sentrel-filelog");
  fs::path a = dir.path() / "a.log";
  Append(a, "old line\n");
  // The pattern matches `a.log` but not `a.log.1`, so after the rename below the old file's last
  // line can only arrive if the follower still keeps hold of the file it had.
  FileFollower f({.include = {(dir.path() / "*.log").string()}});
  EXPECT_THAT(f.Poll(), IsEmpty());  // starts at the end

  Append(a, "one\ntw");
  // The unfinished "tw" is held back until its newline arrives, and then comes out whole as "two".
  EXPECT_THAT(AllLines(f.Poll()), ElementsAre("one"));
  Append(a, "o\n");
  EXPECT_THAT(AllLines(f.Poll()), ElementsAre("two"));

  // Rotation: the file is renamed away with a last line, a new one appears.
  Append(a, "last of old\n");
  fs::rename(a, dir.path() / "a.log.1");
  Append(a, "first of new\n");
  // Both files deliver in the same poll, and the test leaves their order open.
  EXPECT_THAT(AllLines(f.Poll()), ::testing::UnorderedElementsAre("last of old", "first of new"));

  // A file created later is read from its beginning.
  Append(dir.path() / "b.log", "b1\nb2\n");
  auto polled = f.Poll();
  // Files without new lines get no entry. This is an ASSERT because the next lines index the first
  // element.
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].path, (dir.path() / "b.log").string());
  EXPECT_THAT(polled[0].lines, ElementsAre("b1", "b2"));

  // Truncation starts the file over.
  std::ofstream(dir.path() / "b.log", std::ios::trunc) << "b\n";
  // The file shrank from 6 bytes to 2, below the position already read. The poll after it must be
  // empty, so the line is not delivered twice.
  EXPECT_THAT(AllLines(f.Poll()), ElementsAre("b"));
  EXPECT_THAT(f.Poll(), IsEmpty());
}

TEST(FileFollowerTest, LongLinesAreCutAndExcludedFilesSkipped) {
  testing::TempDir dir("sentrel-filelog");
  FileFollower f({.include = {(dir.path() / "*").string()},
                  .exclude = {(dir.path() / "*.gz").string()},
                  .start_at_end = false,
                  .max_line_bytes = 4});
  Append(dir.path() / "x.log", "abcdefghij\n");
  Append(dir.path() / "x.gz", "zipped\n");
  // Ten characters at four a piece give 4, 4 and 2, with nothing dropped. `x.gz` matches both
  // patterns, and the exclusion wins.
  EXPECT_THAT(AllLines(f.Poll()), ElementsAre("abcd", "efgh", "ij"));
}

}  // namespace
}  // namespace sentrel::platform::otelcol
