/*
 * Turns the text files of a proc directory into OTLP metrics: one resource for the host and one
 * per reported process. The constructor checks the scraper settings and throws on bad ones, while
 * a scrape collects read failures as strings and carries on with what it could read. Scrape first
 * parses /stat into a ScrapeRound, which the scrapers then share along with the output message and
 * the error list. The order counts, because the process scraper needs the boot time and CPU count
 * from /stat and the memory total from /meminfo. CPU and process samples are kept from one scrape
 * to the next, since utilisation is a difference between two scrapes and so is missing from the
 * first.
 */
#include "platform/otelcol/hostmetrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "platform/otelcol/component.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
namespace {

// Largest proc file read (a process's command line is capped by the kernel
// at a page or so; /proc/stat of a large host stays far below).
constexpr size_t kMaxProcFileBytes = 1 << 20;
// Most processes looked at per scrape.
constexpr size_t kMaxProcesses = 100000;

struct HmEnabled {
  bool enabled = false;
  static constexpr auto kFields = json::Fields{json::Field{"enabled", &HmEnabled::enabled}};
};

struct HmScraperSettings {
  std::map<std::string, HmEnabled> metrics;
  static constexpr auto kFields = json::Fields{json::Field{"metrics", &HmScraperSettings::metrics}};
};

struct HmMatch {
  std::vector<std::string> names;
  std::string match_type;
  static constexpr auto kFields = json::Fields{json::Field{"names", &HmMatch::names},
                                               json::Field{"match_type", &HmMatch::match_type}};
};

// The four mute flags silence error strings and change nothing else. A process whose stat or
// executable cannot be read is left out either way; one whose io or owner cannot be read is still
// reported without that part.
struct HmProcessSettings {
  std::map<std::string, HmEnabled> metrics;
  std::optional<HmMatch> include, exclude;
  bool mute_process_name_error = false;
  bool mute_process_exe_error = false;
  bool mute_process_io_error = false;
  bool mute_process_user_error = false;
  static constexpr auto kFields = json::Fields{
      json::Field{"metrics", &HmProcessSettings::metrics},
      json::Field{"include", &HmProcessSettings::include},
      json::Field{"exclude", &HmProcessSettings::exclude},
      json::Field{"mute_process_name_error", &HmProcessSettings::mute_process_name_error},
      json::Field{"mute_process_exe_error", &HmProcessSettings::mute_process_exe_error},
      json::Field{"mute_process_io_error", &HmProcessSettings::mute_process_io_error},
      json::Field{"mute_process_user_error", &HmProcessSettings::mute_process_user_error}};
};

// Each scraper's metrics and whether they are on by default.
const std::map<std::string, std::map<std::string, bool>>& HmKnownMetrics() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed. The outer keys double as the list of scraper names the constructor accepts.
  static const auto* known = new std::map<std::string, std::map<std::string, bool>>{
      {"cpu",
       {{"system.cpu.time", true},
        {"system.cpu.utilization", false},
        {"system.cpu.logical.count", false}}},
      {"memory",
       {{"system.memory.usage", true},
        {"system.memory.utilization", false},
        {"system.linux.memory.available", false}}},
      {"load",
       {{"system.cpu.load_average.1m", true},
        {"system.cpu.load_average.5m", true},
        {"system.cpu.load_average.15m", true}}},
      {"disk",
       {{"system.disk.io", true},
        {"system.disk.operations", true},
        {"system.disk.io_time", true},
        {"system.disk.operation_time", true},
        {"system.disk.weighted_io_time", true},
        {"system.disk.pending_operations", true},
        {"system.disk.merged", true}}},
      {"network",
       {{"system.network.packets", true},
        {"system.network.dropped", true},
        {"system.network.errors", true},
        {"system.network.io", true}}},
      {"process",
       {{"process.cpu.time", true},
        {"process.memory.usage", true},
        {"process.memory.virtual", true},
        {"process.disk.io", true},
        {"process.cpu.utilization", false},
        {"process.disk.operations", false},
        {"process.memory.utilization", false},
        {"process.paging.faults", false},
        {"process.threads", false},
        {"process.open_file_descriptors", false}}},
  };
  return *known;
}

// Starts from the scraper's defaults and applies the settings on top. For "cpu" with
// system.cpu.utilization enabled, the result is that metric plus the default system.cpu.time. The
// scraper must be a known one, because `at` throws otherwise; the constructor checks this first.
std::set<std::string> HmEnabledSet(const std::string& scraper,
                                   const std::map<std::string, HmEnabled>& overrides) {
  const auto& known = HmKnownMetrics().at(scraper);
  std::set<std::string> out;
  for (const auto& [name, on] : known) {
    if (on) out.insert(name);
  }
  for (const auto& [name, e] : overrides) {
    // A misspelt metric name stops construction here instead of being silently ignored.
    if (!known.contains(name)) {
      throw Error(fmt::format("scraper {:?}: unknown metric {:?}", scraper, name));
    }
    if (e.enabled) {
      out.insert(name);
    } else {
      out.erase(name);
    }
  }
  return out;
}

// A name filter of the process scraper.
class HmNameFilter {
 public:
  // A default-made filter has no patterns and is not strict, so it matches nothing.
  HmNameFilter() = default;
  explicit HmNameFilter(const HmMatch& m) : strict_(m.match_type == "strict") {
    if (m.match_type != "strict" && m.match_type != "regexp") {
      throw Error(fmt::format("process: match_type must be \"strict\" or \"regexp\", not {:?}",
                              m.match_type));
    }
    if (m.names.empty()) throw Error("process: a filter needs at least one name");
    names_ = m.names;
    if (!strict_) {
      for (const auto& n : m.names) {
        // Held by shared_ptr because an RE2 cannot be copied, and the filter should stay copyable.
        // Quiet keeps the library from logging a bad pattern, which the exception below reports
        // instead.
        auto re = std::make_shared<RE2>(n, RE2::Quiet);
        if (!re->ok()) {
          throw Error(fmt::format("process: invalid regexp {:?}: {}", n, re->error()));
        }
        regexps_.push_back(std::move(re));
      }
    }
  }
  bool Matches(const std::string& name) const {
    if (strict_) return std::find(names_.begin(), names_.end(), name) != names_.end();
    for (const auto& re : regexps_) {
      // The pattern may match anywhere in the name: "ssh" accepts "sshd" unless it is anchored.
      // Strict mode compares the whole name.
      if (RE2::PartialMatch(name, *re)) return true;
    }
    return false;
  }

 private:
  bool strict_ = false;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<RE2>> regexps_;
};

// Whitespace-separated fields of a text.
std::vector<std::string> HmFields(std::string_view line) {
  // A newline is not a separator here, so a caller that passes a whole file gets the newline as
  // part of the last field.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Runs of blanks yield no empty fields. With trailing blanks, i reaches the end of the line, j
    // equals i and nothing is added.
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The views returned below point into the caller's string. Deleting the overload for temporaries
// makes a call such as HmLines(Read(...)) fail to compile rather than leave dangling views, so
// callers keep the text in a named variable.
std::vector<std::string_view> HmLines(std::string&&) = delete;
std::vector<std::string_view> HmLines(const std::string& whole) {
  std::string_view text = whole;
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    // Stepping past the newline means a final newline adds no empty line, while blank lines in
    // between are kept: "a\n\nb\n" gives "a", "" and "b".
    pos = nl + 1;
  }
  return out;
}

// Text that does not start with a number, or a number too large for the type, counts as 0, so one
// odd field does not abort a scrape. Trailing text is ignored: "12\n" gives 12.
uint64_t HmU64(const std::string& s) {
  try {
    return std::stoull(s);
  } catch (...) {
    return 0;
  }
}

using HmAttrs = std::vector<std::pair<std::string, std::string>>;

// Builds the metrics of one resource.
class HmMetricsOut {
 public:
  HmMetricsOut(otlp_metrics::ScopeMetrics* scope, uint64_t start, uint64_t now)
      : scope_(scope), start_(start), now_(now) {}

  // Adds one data point to the metric of that name, creating the metric on first use. The caller
  // must set the value on the returned point, as an int or a double.
  otlp_metrics::NumberDataPoint* Sum(const std::string& name, const char* unit, bool monotonic,
                                     const HmAttrs& attrs) {
    auto* m = Metric(name, unit, [&](otlp_metrics::Metric* m) {
      auto* s = m->mutable_sum();
      s->set_is_monotonic(monotonic);
      s->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    });
    auto* dp = m->mutable_sum()->add_data_points();
    Fill(dp, attrs);
    return dp;
  }
  otlp_metrics::NumberDataPoint* Gauge(const std::string& name, const char* unit,
                                       const HmAttrs& attrs) {
    auto* m = Metric(name, unit, [](otlp_metrics::Metric* m) { m->mutable_gauge(); });
    auto* dp = m->mutable_gauge()->add_data_points();
    Fill(dp, attrs);
    return dp;
  }

 private:
  template <typename Init>
  otlp_metrics::Metric* Metric(const std::string& name, const char* unit, Init init) {
    // Points with the same name share one Metric. The unit and kind come from the first call, so
    // later calls for that name must pass the same ones and must not mix Sum with Gauge.
    auto it = by_name_.find(name);
    if (it != by_name_.end()) return it->second;
    auto* m = scope_->add_metrics();
    m->set_name(name);
    m->set_unit(unit);
    init(m);
    // The pointer can be kept because protobuf does not move the elements of a repeated message
    // field when more are added.
    by_name_[name] = m;
    return m;
  }
  void Fill(otlp_metrics::NumberDataPoint* dp, const HmAttrs& attrs) {
    dp->set_start_time_unix_nano(start_);
    dp->set_time_unix_nano(now_);
    for (const auto& [k, v] : attrs) {
      auto* kv = dp->add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    }
  }

  otlp_metrics::ScopeMetrics* scope_;
  uint64_t start_, now_;
  std::map<std::string, otlp_metrics::Metric*> by_name_;
};

// The states stand in the column order of /proc/stat, so two samples of one CPU can be compared
// index by index.
struct CpuTimes {
  std::vector<std::pair<std::string, double>> states;  // seconds per state
  double Total() const {
    double t = 0;
    for (const auto& s : states) t += s.second;
    return t;
  }
};

// User plus system time of one process, and the scrape time at which it was read. The next scrape
// divides the growth of the first by the growth of the second.
struct ProcSample {
  double cpu_seconds = 0;
  uint64_t at_unix_nano = 0;
};

// What the scrapers of one scrape share.
struct ScrapeRound {
  // In nanoseconds since the epoch, like `boot`. The pointers further down are borrowed from
  // Scrape and are valid for that one call.
  uint64_t now = 0;
  // Stays 0 when /stat could not be read or has no btime line.
  uint64_t boot = 0;                     // when the host booted: the counters' start
  std::map<std::string, CpuTimes> cpus;  // "cpu0" -> times, from /stat
  // While this is 0, no process memory utilisation is written, which also avoids a division by
  // zero.
  uint64_t mem_total = 0;                // from /meminfo, when read
  otlp_metrics::MetricsData* data = nullptr;
  otlp_metrics::ResourceMetrics* host = nullptr;
  std::vector<std::string>* errors = nullptr;
};

otlp_metrics::ScopeMetrics* ScraperScope(otlp_metrics::ResourceMetrics* rm,
                                         const std::string& scraper) {
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("otelcol/hostmetricsreceiver/" + scraper);
  return sm;
}

// What one process's files tell, before its metrics are built.
struct ProcessFacts {
  int64_t pid = 0;
  std::string name;
  // The pid and the name are cut off before splitting, so index 0 holds field 3, the process
  // state.
  std::vector<std::string> stat_fields;  // fields 3 on of proc(5)'s stat
  std::vector<std::string> args;
  std::string exe_path;
  std::string owner;

  // Field `n` (numbered as in proc(5)) of the process's stat.
  uint64_t Field(size_t n) const {
    // Field(14), for example, reads stat_fields[11]. An `n` below 3 wraps to a huge unsigned
    // number and fails the bounds check, so it gives 0, as does a field past the end.
    return n - 3 < stat_fields.size() ? HmU64(stat_fields[n - 3]) : 0;
  }
};

}  // namespace

struct HostMetricsSampler::State {
  std::string proc;
  log::Logger log;
  // Ticks per second of the kernel's CPU counters; 100 is kept when sysconf gives no answer.
  double clock_ticks = 100;
  // A scraper's key is present when it is configured, even if its metric set is empty. Has tests
  // the key, On tests the metric.
  std::map<std::string, std::set<std::string>> enabled;  // scraper -> metrics
  HmProcessSettings process;
  std::optional<HmNameFilter> include, exclude;
  std::map<std::string, CpuTimes> last_cpu;                         // "cpu0" -> times
  // The start time is part of the key because the kernel reuses pids. A new process with an old
  // pid then finds no earlier sample, instead of being compared with its predecessor's CPU time.
  std::map<std::pair<int64_t, uint64_t>, ProcSample> last_process;  // (pid, start) -> sample

  bool On(const std::string& scraper, const std::string& metric) const {
    auto it = enabled.find(scraper);
    return it != enabled.end() && it->second.contains(metric);
  }
  bool Has(const std::string& scraper) const { return enabled.contains(scraper); }
  // `rel` must begin with a slash, since it is appended directly to the proc directory. Callers
  // catch exceptions from here and decide whether to report them.
  std::string Read(const std::string& rel) const {
    return ReadFileWithin(proc + rel, kMaxProcFileBytes);
  }

  void ReadStat(ScrapeRound& r) const;
  void ScrapeCpu(ScrapeRound& r);
  void ScrapeMemory(ScrapeRound& r) const;
  void ScrapeLoad(ScrapeRound& r) const;
  void ScrapeDisk(ScrapeRound& r) const;
  void ScrapeNetwork(ScrapeRound& r) const;
  void ScrapeProcesses(ScrapeRound& r);
  std::optional<ProcessFacts> ReadProcess(ScrapeRound& r, int64_t pid) const;
  void AddProcess(ScrapeRound& r, const ProcessFacts& p,
                  std::map<std::pair<int64_t, uint64_t>, ProcSample>& seen) const;
  void AddProcessIo(ScrapeRound& r, const ProcessFacts& p, HmMetricsOut& out) const;
};

HostMetricsSampler::HostMetricsSampler(const std::map<std::string, json::Json>& scrapers,
                                       std::string root_path, log::Logger log)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  // With trailing slashes removed, an empty root and "/" both lead to "/proc", and "/hostfs/"
  // leads to "/hostfs/proc".
  std::string root = root_path.empty() ? std::string() : root_path;
  while (!root.empty() && root.back() == '/') root.pop_back();
  s.proc = root + "/proc";
  s.log = std::move(log);
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) s.clock_ticks = static_cast<double>(ticks);
  for (const auto& [name, cfg] : scrapers) {
    if (!HmKnownMetrics().contains(name)) {
      throw Error(fmt::format("scraper {:?} is not supported by this collector", name));
    }
    // The process scraper has filters and mute flags besides its metrics, so it is decoded into
    // its own settings type. Building the filters here makes an invalid pattern fail at
    // construction rather than at a scrape.
    if (name == "process") {
      s.process = DecodeSettings<HmProcessSettings>(cfg);
      s.enabled[name] = HmEnabledSet(name, s.process.metrics);
      if (s.process.include) s.include.emplace(*s.process.include);
      if (s.process.exclude) s.exclude.emplace(*s.process.exclude);
    } else {
      s.enabled[name] = HmEnabledSet(name, DecodeSettings<HmScraperSettings>(cfg).metrics);
    }
  }
}

HostMetricsSampler::~HostMetricsSampler() = default;

otlp_metrics::MetricsData HostMetricsSampler::Scrape(uint64_t now) {
  auto& s = *state_;
  // The list covers the latest scrape alone; errors of earlier ones are gone from here on.
  errors_.clear();
  otlp_metrics::MetricsData data;
  ScrapeRound r;
  r.now = now;
  r.data = &data;
  r.errors = &errors_;
  // Must run before the scrapers, which take the boot time and the CPU times from the round.
  s.ReadStat(r);
  // The host resource is added before any process resource, so it is the first in the message. It
  // is there even when no host scraper is configured.
  r.host = data.add_resource_metrics();
  r.host->mutable_resource();
  // These two are called without a Has check because they also serve others: ScrapeCpu keeps the
  // sample for the next scrape, and ScrapeMemory supplies the total for process memory
  // utilisation. They do their own checks inside.
  s.ScrapeCpu(r);
  s.ScrapeMemory(r);
  if (s.Has("load")) s.ScrapeLoad(r);
  if (s.Has("disk")) s.ScrapeDisk(r);
  if (s.Has("network")) s.ScrapeNetwork(r);
  if (s.Has("process")) s.ScrapeProcesses(r);
  return data;
}

// The boot time and each CPU's times, which the CPU and process scrapers use.
void HostMetricsSampler::State::ReadStat(ScrapeRound& r) const {
  std::string stat;
  try {
    stat = Read("/stat");
  } catch (const std::exception& e) {
    // After a failed read the text stays empty, so the loop below does nothing and the round keeps
    // boot at 0 and no CPUs.
    if (Has("cpu") || Has("process")) r.errors->push_back(e.what());
  }
  // In the order of the columns after the CPU's name. Columns past the eighth are not read; the
  // kernel already counts guest time within user and nice.
  static const char* const kStates[] = {"user", "nice",      "system",  "idle",
                                        "wait", "interrupt", "softirq", "steal"};
  for (auto line : HmLines(stat)) {
    auto f = HmFields(line);
    if (f.empty()) continue;
    // btime is in whole seconds since the epoch.
    if (f[0] == "btime" && f.size() > 1) r.boot = HmU64(f[1]) * 1000000000ull;
    // The longer-than-3 test skips the "cpu" line that sums up the host. Taken in, it would appear
    // as one more CPU and raise the logical count by one.
    if (f[0].size() > 3 && f[0].starts_with("cpu")) {
      CpuTimes t;
      for (size_t i = 0; i < std::size(kStates) && i + 1 < f.size(); ++i) {
        // Ticks become seconds: 250 ticks at 100 per second are 2.5. The offset of 1 steps over
        // the CPU's name in f[0].
        t.states.emplace_back(kStates[i], static_cast<double>(HmU64(f[i + 1])) / clock_ticks);
      }
      r.cpus[f[0]] = std::move(t);
    }
  }
}

void HostMetricsSampler::State::ScrapeCpu(ScrapeRound& r) {
  if (Has("cpu") && !r.cpus.empty()) {
    HmMetricsOut out(ScraperScope(r.host, "cpu"), r.boot, r.now);
    for (const auto& [cpu, t] : r.cpus) {
      if (On("cpu", "system.cpu.time")) {
        for (const auto& [state, secs] : t.states) {
          out.Sum("system.cpu.time", "s", true, {{"cpu", cpu}, {"state", state}})
              ->set_as_double(secs);
        }
      }
      // A CPU without an earlier sample, as at the first scrape or just after coming online, gets
      // no utilisation this time.
      auto prev = last_cpu.find(cpu);
      if (On("cpu", "system.cpu.utilization") && prev != last_cpu.end()) {
        double total = t.Total() - prev->second.Total();
        for (size_t i = 0; i < t.states.size() && i < prev->second.states.size(); ++i) {
          double d = t.states[i].second - prev->second.states[i].second;
          // The state's share of the time that passed on this CPU. If its states grew by 10 s
          // together and idle by 8 s, idle is 0.8. Two scrapes within one clock tick give a total
          // of 0, which is reported as 0 rather than divided by.
          out.Gauge("system.cpu.utilization", "1", {{"cpu", cpu}, {"state", t.states[i].first}})
              ->set_as_double(total > 0 ? d / total : 0);
        }
      }
    }
    if (On("cpu", "system.cpu.logical.count")) {
      out.Sum("system.cpu.logical.count", "{cpu}", false, {})
          ->set_as_int(static_cast<int64_t>(r.cpus.size()));
    }
  }
  // Runs whether or not the cpu scraper is on. It replaces the whole map, so CPUs that went
  // offline are forgotten. It must copy and not move, because AddProcess still needs r.cpus for
  // the number of CPUs.
  last_cpu = r.cpus;
}

// The memory scraper; also reads the total that the process scraper's
// memory utilisation needs.
void HostMetricsSampler::State::ScrapeMemory(ScrapeRound& r) const {
  // The file is read for either of two users, the memory scraper itself or process memory
  // utilisation.
  if (!Has("memory") && !On("process", "process.memory.utilization")) return;
  try {
    std::map<std::string, uint64_t> mem;
    const std::string text = Read("/meminfo");
    for (auto line : HmLines(text)) {
      auto f = HmFields(line);
      if (f.size() >= 2 && f[0].ends_with(':')) {
        // The key loses its colon and kB values become bytes: "MemTotal: 2048 kB" is stored as
        // MemTotal = 2097152. Lines without a unit, such as huge page counts, are kept as they
        // are.
        mem[f[0].substr(0, f[0].size() - 1)] =
            HmU64(f[1]) * (f.size() > 2 && f[2] == "kB" ? 1024 : 1);
      }
    }
    // Set before the early return below, so the process scraper gets its total even when the
    // memory scraper is off.
    r.mem_total = mem["MemTotal"];
    if (!Has("memory")) return;
    const uint64_t mem_total = r.mem_total;
    // The start time is 0, unlike for CPU, disk and network, because these values are current
    // levels and do not count up from boot.
    HmMetricsOut out(ScraperScope(r.host, "memory"), 0, r.now);
    uint64_t cached = mem["Cached"];
    // Used memory is what remains after free, buffers, page cache and reclaimable slab. With a
    // total of 1000, 200 free, 50 in buffers, 300 cached and 50 reclaimable, 400 is used. A line
    // absent from the file counts as 0.
    uint64_t used_minus = mem["MemFree"] + mem["Buffers"] + cached + mem["SReclaimable"];
    // The subtraction is unsigned, so without this check a sum above the total would wrap to a
    // huge number.
    uint64_t used = mem_total > used_minus ? mem_total - used_minus : 0;
    // Unreclaimable slab is still contained in "used", so the states are not a partition of the
    // total.
    std::vector<std::pair<std::string, uint64_t>> states = {
        {"used", used},
        {"free", mem["MemFree"]},
        {"buffered", mem["Buffers"]},
        {"cached", cached},
        {"slab_reclaimable", mem["SReclaimable"]},
        {"slab_unreclaimable", mem["SUnreclaim"]}};
    for (const auto& [state, v] : states) {
      if (On("memory", "system.memory.usage")) {
        out.Sum("system.memory.usage", "By", false, {{"state", state}})
            ->set_as_int(static_cast<int64_t>(v));
      }
      if (On("memory", "system.memory.utilization") && mem_total > 0) {
        out.Gauge("system.memory.utilization", "1", {{"state", state}})
            ->set_as_double(static_cast<double>(v) / static_cast<double>(mem_total));
      }
    }
    if (On("memory", "system.linux.memory.available")) {
      out.Sum("system.linux.memory.available", "By", false, {})
          ->set_as_int(static_cast<int64_t>(mem["MemAvailable"]));
    }
  } catch (const std::exception& e) {
    r.errors->push_back(e.what());
  }
}

void HostMetricsSampler::State::ScrapeLoad(ScrapeRound& r) const {
  try {
    // Just the first three fields, the averages, are used; the trailing newline sits in the last
    // field and does no harm.
    auto f = HmFields(Read("/loadavg"));
    if (f.size() < 3) throw Error("malformed loadavg");
    HmMetricsOut out(ScraperScope(r.host, "load"), 0, r.now);
    const char* names[] = {"system.cpu.load_average.1m", "system.cpu.load_average.5m",
                           "system.cpu.load_average.15m"};
    for (int i = 0; i < 3; ++i) {
      if (On("load", names[i])) out.Gauge(names[i], "{thread}", {})->set_as_double(std::stod(f[i]));
    }
  } catch (const std::exception& e) {
    r.errors->push_back(fmt::format("load: {}", e.what()));
  }
}

void HostMetricsSampler::State::ScrapeDisk(ScrapeRound& r) const {
  try {
    HmMetricsOut out(ScraperScope(r.host, "disk"), r.boot, r.now);
    const std::string text = Read("/diskstats");
    for (auto line : HmLines(text)) {
      auto f = HmFields(line);
      // The highest column read below is f[13]. Columns 0 to 2 are the major number, the minor
      // number and the device name.
      if (f.size() < 14) continue;
      const std::string& dev = f[2];
      auto n = [&](size_t i) { return static_cast<int64_t>(HmU64(f[i])); };
      // The kernel gives these times in milliseconds.
      auto secs = [&](size_t i) { return static_cast<double>(HmU64(f[i])) / 1000.0; };
      // Writes a read and a write point from columns `rd` and `wr`. With `dbl` set the columns are
      // times and `scale` is not used; otherwise the count is multiplied by it.
      auto rw = [&](const char* metric, const char* unit, bool dbl, size_t rd, size_t wr,
                    double scale) {
        if (!On("disk", metric)) return;
        for (auto [dir, i] : {std::pair{"read", rd}, std::pair{"write", wr}}) {
          auto* dp = out.Sum(metric, unit, true, {{"device", dev}, {"direction", dir}});
          if (dbl) {
            dp->set_as_double(secs(i));
          } else {
            dp->set_as_int(n(i) * static_cast<int64_t>(scale));
          }
        }
      };
      // Sectors in diskstats are 512 bytes whatever the device's own block size, so 8 sectors read
      // are 4096 bytes.
      rw("system.disk.io", "By", false, 5, 9, 512);
      rw("system.disk.operations", "{operation}", false, 3, 7, 1);
      rw("system.disk.merged", "{operation}", false, 4, 8, 1);
      rw("system.disk.operation_time", "s", true, 6, 10, 1);
      if (On("disk", "system.disk.io_time"))
        out.Sum("system.disk.io_time", "s", true, {{"device", dev}})->set_as_double(secs(12));
      if (On("disk", "system.disk.weighted_io_time"))
        out.Sum("system.disk.weighted_io_time", "s", true, {{"device", dev}})
            ->set_as_double(secs(13));
      // Requests in flight rise and fall, hence a sum that is not monotonic.
      if (On("disk", "system.disk.pending_operations"))
        out.Sum("system.disk.pending_operations", "{operation}", false, {{"device", dev}})
            ->set_as_int(n(11));
    }
  } catch (const std::exception& e) {
    r.errors->push_back(fmt::format("disk: {}", e.what()));
  }
}

void HostMetricsSampler::State::ScrapeNetwork(ScrapeRound& r) const {
  try {
    HmMetricsOut out(ScraperScope(r.host, "network"), r.boot, r.now);
    const std::string text = Read("/net/dev");
    for (auto line : HmLines(text)) {
      // Splitting at the colon first matters because the byte count may follow it without a space,
      // as in "eth0:123". The two header lines have no colon and are skipped.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto dev = HmFields(line.substr(0, colon));
      auto f = HmFields(line.substr(colon + 1));
      if (dev.size() != 1 || f.size() < 16) continue;
      // receive: bytes packets errs drop ...; transmit from field 8 on.
      auto two = [&](const char* metric, const char* unit, size_t i) {
        if (!On("network", metric)) return;
        for (auto [dir, off] :
             {std::pair{"receive", size_t{0}}, std::pair{"transmit", size_t{8}}}) {
          // `i` counts within one direction's half of the row. For errors, i = 2 reads f[2] for
          // receive and f[10] for transmit.
          out.Sum(metric, unit, true, {{"device", dev[0]}, {"direction", dir}})
              ->set_as_int(static_cast<int64_t>(HmU64(f[off + i])));
        }
      };
      two("system.network.io", "By", 0);
      two("system.network.packets", "{packet}", 1);
      two("system.network.errors", "{error}", 2);
      two("system.network.dropped", "{packet}", 3);
    }
  } catch (const std::exception& e) {
    r.errors->push_back(fmt::format("network: {}", e.what()));
  }
}

// One resource per process of /proc that passes the filters, in the order of
// their ids.
void HostMetricsSampler::State::ScrapeProcesses(ScrapeRound& r) {
  // Filled anew at each scrape, so samples of processes that have ended do not pile up.
  std::map<std::pair<int64_t, uint64_t>, ProcSample> seen;
  DIR* dir = ::opendir(proc.c_str());
  std::vector<int64_t> pids;
  if (dir == nullptr) {
    r.errors->push_back(fmt::format("open {}: {}", proc, std::strerror(errno)));
  } else {
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      // Process directories are the entries named with digits alone. The empty test is needed
      // because all_of is true for an empty range.
      if (n.empty() ||
          !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      pids.push_back(std::stoll(std::string(n)));
      // The cap applies in directory order, before sorting, so it need not keep the lowest pids.
      if (pids.size() >= kMaxProcesses) break;
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  for (int64_t pid : pids) {
    if (auto p = ReadProcess(r, pid)) AddProcess(r, *p, seen);
  }
  // Swapped in after the loop, because AddProcess compares against the previous scrape's samples
  // while it fills this one's.
  last_process = std::move(seen);
}

// A process's name, counters, command, executable and owner, or nothing when
// it cannot be read or the filters leave it out.
std::optional<ProcessFacts> HostMetricsSampler::State::ReadProcess(ScrapeRound& r,
                                                                   int64_t pid) const {
  const auto& ps = process;
  ProcessFacts p;
  p.pid = pid;
  std::string base = fmt::format("/{}", pid);
  // Name and counters from stat: "pid (comm) state ppid ...".
  std::string st;
  try {
    st = Read(base + "/stat");
  } catch (const std::exception& e) {
    // A process may end between the directory listing and this read, so a failure here can be
    // quite ordinary.
    if (!ps.mute_process_name_error)
      r.errors->push_back(fmt::format("error reading process name for pid {}: {}", pid, e.what()));
    return std::nullopt;
  }
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")": "42 (a) b) S 1" gives "a) b". Splitting the whole line at blanks would shift the fields
  // after it.
  size_t open = st.find('('), close = st.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    if (!ps.mute_process_name_error)
      r.errors->push_back(
          fmt::format("error reading process name for pid {}: malformed stat", pid));
    return std::nullopt;
  }
  p.name = st.substr(open + 1, close - open - 1);
  p.stat_fields = HmFields(std::string_view(st).substr(close + 1));
  // Fields 3 to 24 make 22 entries, and 24, the resident set, is the highest that AddProcess
  // reads.
  if (p.stat_fields.size() < 22) {
    if (!ps.mute_process_name_error)
      r.errors->push_back(
          fmt::format("error reading process name for pid {}: malformed stat", pid));
    return std::nullopt;
  }
  std::string cmdline;
  // A failed read is treated like an empty command line, which kernel threads have: the process
  // simply gets no arguments.
  try {
    cmdline = Read(base + "/cmdline");
  } catch (const std::exception&) {
  }
  size_t pos = 0;
  while (pos < cmdline.size()) {
    // Arguments are separated by NUL bytes. Empty ones are kept, and a last one without its NUL is
    // taken too.
    size_t z = cmdline.find('\0', pos);
    if (z == std::string::npos) z = cmdline.size();
    p.args.push_back(cmdline.substr(pos, z - pos));
    pos = z + 1;
  }
  // The kernel keeps 15 characters of the name; the command tells the rest.
  if (p.name.size() == 15 && !p.args.empty()) {
    // Without a slash, rfind gives npos, and npos + 1 is 0, so the whole argument is used. The
    // name "containerd-shim" with "/usr/bin/containerd-shim-runc-v2" becomes
    // "containerd-shim-runc-v2". The prefix test keeps the kernel's name when the process has
    // rewritten its arguments.
    std::string arg0 = p.args[0].substr(p.args[0].rfind('/') + 1);
    if (arg0.starts_with(p.name)) p.name = arg0;
  }
  // The filters see the completed name, not the shortened one. They come before the executable and
  // owner lookups, so a process left out here causes no errors from those.
  if (include && !include->Matches(p.name)) return std::nullopt;
  if (exclude && exclude->Matches(p.name)) return std::nullopt;
  char exe[4096];
  ssize_t len = ::readlink((proc + base + "/exe").c_str(), exe, sizeof exe - 1);
  // Kernel threads have no executable to link to, so they end here and are not reported.
  if (len < 0) {
    if (!ps.mute_process_exe_error)
      r.errors->push_back(fmt::format("error reading process executable for pid {}: {}", pid,
                                      std::strerror(errno)));
    return std::nullopt;
  }
  // readlink writes no terminating NUL, so the length must be passed along.
  p.exe_path.assign(exe, static_cast<size_t>(len));
  try {
    std::string status = Read(base + "/status");
    for (auto line : HmLines(status)) {
      if (!line.starts_with("Uid:")) continue;
      auto uf = HmFields(line.substr(4));
      if (uf.empty()) break;
      // The first of the numbers on the Uid line is the real user id.
      uid_t uid = static_cast<uid_t>(HmU64(uf[0]));
      passwd pw{}, *res = nullptr;
      char buf[4096];
      // A return of 0 with a null result means that no such user exists, so both must be checked.
      // The lookup uses the user database the collector itself sees, even when proc lies under
      // another root. Any failure leaves the owner empty and keeps the process.
      if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
        p.owner = res->pw_name;
      } else {
        throw Error(fmt::format("user: unknown userid {}", uid));
      }
    }
  } catch (const std::exception& e) {
    if (!ps.mute_process_user_error)
      r.errors->push_back(
          fmt::format("error reading username for process pid {}: {}", pid, e.what()));
  }
  return p;
}

// One process's resource and metrics; its CPU sample goes into `seen` for
// the next scrape's utilisation.
void HostMetricsSampler::State::AddProcess(
    ScrapeRound& r, const ProcessFacts& p,
    std::map<std::pair<int64_t, uint64_t>, ProcSample>& seen) const {
  const uint64_t now = r.now;
  // Field 22 is the start time in ticks after boot: 500 ticks at 100 per second put the start 5 s,
  // or 5000000000 ns, after boot.
  uint64_t start =
      r.boot + static_cast<uint64_t>(static_cast<double>(p.Field(22)) / clock_ticks * 1e9);
  auto* rm = r.data->add_resource_metrics();
  auto attr = [&](const char* k, const std::string& v) {
    auto* kv = rm->mutable_resource()->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  };
  auto iattr = [&](const char* k, int64_t v) {
    auto* kv = rm->mutable_resource()->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_int_value(v);
  };
  iattr("process.pid", p.pid);
  iattr("process.parent_pid", static_cast<int64_t>(p.Field(4)));
  attr("process.executable.name", p.name);
  attr("process.executable.path", p.exe_path);
  if (!p.args.empty()) attr("process.command", p.args[0]);
  std::string joined;
  // Arguments are joined with single spaces and no quoting, so an argument that contains a space
  // cannot be told from two.
  for (const auto& a : p.args) joined += (joined.empty() ? "" : " ") + a;
  attr("process.command_line", joined);
  if (!p.owner.empty()) attr("process.owner", p.owner);

  // A process's counters begin when it starts, so its points carry its own start time and not the
  // host's boot time.
  HmMetricsOut out(ScraperScope(rm, "process"), start, now);
  double utime = static_cast<double>(p.Field(14)) / clock_ticks;
  double stime = static_cast<double>(p.Field(15)) / clock_ticks;
  if (On("process", "process.cpu.time")) {
    out.Sum("process.cpu.time", "s", true, {{"state", "user"}})->set_as_double(utime);
    out.Sum("process.cpu.time", "s", true, {{"state", "system"}})->set_as_double(stime);
  }
  auto key = std::pair{p.pid, p.Field(22)};
  // Stored even when utilisation is off. It goes into `seen` because last_process must keep the
  // older sample for the lookup below.
  seen[key] = ProcSample{utime + stime, now};
  auto prev = last_process.find(key);
  // The time check keeps the unsigned subtraction from wrapping and the division from hitting zero
  // if the clock stood still or went back.
  if (On("process", "process.cpu.utilization") && prev != last_process.end() &&
      now > prev->second.at_unix_nano) {
    double wall = static_cast<double>(now - prev->second.at_unix_nano) / 1e9;
    // Dividing by the CPU count makes 1 mean the whole host: 3 s of CPU time in 10 s on 4 CPUs is
    // 0.075. At least one CPU is assumed, for when /stat gave none.
    double ncpu = std::max<double>(1, static_cast<double>(r.cpus.size()));
    out.Gauge("process.cpu.utilization", "1", {})
        ->set_as_double((utime + stime - prev->second.cpu_seconds) / wall / ncpu);
  }
  // The kernel gives the resident set in pages: 100 pages of 4096 bytes are 409600 bytes. The
  // virtual size in field 23 is already in bytes.
  int64_t rss = static_cast<int64_t>(p.Field(24)) * ::sysconf(_SC_PAGESIZE);
  if (On("process", "process.memory.usage"))
    out.Sum("process.memory.usage", "By", false, {})->set_as_int(rss);
  if (On("process", "process.memory.virtual"))
    out.Sum("process.memory.virtual", "By", false, {})
        ->set_as_int(static_cast<int64_t>(p.Field(23)));
  if (On("process", "process.memory.utilization") && r.mem_total > 0)
    out.Gauge("process.memory.utilization", "1", {})
        ->set_as_double(static_cast<double>(rss) / static_cast<double>(r.mem_total));
  if (On("process", "process.paging.faults")) {
    out.Sum("process.paging.faults", "{fault}", true, {{"type", "major"}})
        ->set_as_int(static_cast<int64_t>(p.Field(12)));
    out.Sum("process.paging.faults", "{fault}", true, {{"type", "minor"}})
        ->set_as_int(static_cast<int64_t>(p.Field(10)));
  }
  if (On("process", "process.threads"))
    out.Sum("process.threads", "{thread}", false, {})
        ->set_as_int(static_cast<int64_t>(p.Field(20)));
  // Both metrics come from the same file, so it is read once if either is on, and not at all
  // otherwise.
  if (On("process", "process.disk.io") || On("process", "process.disk.operations"))
    AddProcessIo(r, p, out);
  if (On("process", "process.open_file_descriptors")) {
    int64_t fds = 0;
    // If the directory cannot be opened, as for another user's process without the needed rights,
    // the metric is left out and no error is recorded.
    if (DIR* d = ::opendir(fmt::format("{}/{}/fd", proc, p.pid).c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Skips the "." and ".." entries; the others are one per open descriptor.
        if (e->d_name[0] != '.') ++fds;
      }
      ::closedir(d);
      out.Sum("process.open_file_descriptors", "{count}", false, {})->set_as_int(fds);
    }
  }
}

void HostMetricsSampler::State::AddProcessIo(ScrapeRound& r, const ProcessFacts& p,
                                             HmMetricsOut& out) const {
  try {
    std::map<std::string, uint64_t> io;
    const std::string text = Read(fmt::format("/{}/io", p.pid));
    for (auto line : HmLines(text)) {
      auto iof = HmFields(line);
      if (iof.size() == 2 && iof[0].ends_with(':'))
        io[iof[0].substr(0, iof[0].size() - 1)] = HmU64(iof[1]);
    }
    auto pair = [&](const char* metric, const char* unit, const char* rd, const char* wr) {
      if (!On("process", metric)) return;
      // A key that the file did not have reads as 0.
      out.Sum(metric, unit, true, {{"direction", "read"}})
          ->set_as_int(static_cast<int64_t>(io[rd]));
      out.Sum(metric, unit, true, {{"direction", "write"}})
          ->set_as_int(static_cast<int64_t>(io[wr]));
    };
    // read_bytes and write_bytes count traffic with the storage layer, while syscr and syscw count
    // read and write system calls, including those served from the page cache. The two metrics
    // therefore need not move together.
    pair("process.disk.io", "By", "read_bytes", "write_bytes");
    pair("process.disk.operations", "{operation}", "syscr", "syscw");
  } catch (const std::exception& e) {
    if (!process.mute_process_io_error)
      r.errors->push_back(
          fmt::format("error reading disk usage for process pid {}: {}", p.pid, e.what()));
  }
}

}  // namespace sentrel::platform::otelcol
