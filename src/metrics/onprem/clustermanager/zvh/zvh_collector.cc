/*
 * Reports a cluster as its command line tool sees it, by running the tool and decoding the JSON it
 * prints. NewCollector finds the program, checks the cluster name and asks once for the local
 * node's address. Collect asks for the whole cluster's status at each scrape and uses that address
 * to pick the local node out of it. The tool runs and its output is decoded before the mutex is
 * taken; the lock covers just the gauges, from clearing to sending. A scrape without usable output
 * returns early, sends nothing and leaves the gauges as they were.
 */
#include "metrics/onprem/clustermanager/zvh/zvh_collector.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "config/configuration.h"
#include "log/log.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::onprem::clustermanager::zvh {
namespace {

namespace prom = platform::prom;

constexpr std::string_view kInstallPattern = "/usr/vtl/zvh-*/bin/zvh";

// Output of "node-status-json": every field a text.
struct ZVHLocalNodeStatus {
  std::string type;
  std::string address;
  std::string db;
  std::string vip;
  std::string vip_active;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &ZVHLocalNodeStatus::type},
      json::Field{"address", &ZVHLocalNodeStatus::address},
      json::Field{"db", &ZVHLocalNodeStatus::db},
      json::Field{"vip", &ZVHLocalNodeStatus::vip},
      json::Field{"vip_active", &ZVHLocalNodeStatus::vip_active},
  };
};

// One node of "cluster-status-json"; here `vip_active` is a boolean.
struct ZVHNodeStatus {
  std::string type;
  std::string db;
  std::string vip;
  bool vip_active = false;
  std::string lsn_receive;
  std::string lsn;
  std::string lsn_info;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &ZVHNodeStatus::type},
      json::Field{"db", &ZVHNodeStatus::db},
      json::Field{"vip", &ZVHNodeStatus::vip},
      json::Field{"vip_active", &ZVHNodeStatus::vip_active},
      json::Field{"lsn_receive", &ZVHNodeStatus::lsn_receive},
      json::Field{"lsn", &ZVHNodeStatus::lsn},
      json::Field{"lsnInfo", &ZVHNodeStatus::lsn_info},
  };
};

// The keys of nodes are compared with the local node's address. Being a std::map, it is walked in
// the order of its keys.
struct ZVHClusterStatus {
  std::map<std::string, ZVHNodeStatus> nodes;
  std::vector<std::string> allowed_nodes;
  std::string membership_coordinator;
  std::vector<std::string> failover_priority;
  int64_t minimum_standbys = 0;
  std::vector<std::string> missing_nodes;
  std::vector<std::string> messages;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodes", &ZVHClusterStatus::nodes},
      json::Field{"allowednodes", &ZVHClusterStatus::allowed_nodes},
      json::Field{"membershipcoordinator", &ZVHClusterStatus::membership_coordinator},
      json::Field{"failoverpriority", &ZVHClusterStatus::failover_priority},
      json::Field{"minimumstandbys", &ZVHClusterStatus::minimum_standbys},
      json::Field{"missingnodes", &ZVHClusterStatus::missing_nodes},
      json::Field{"messages", &ZVHClusterStatus::messages},
  };
};

// Puts the reason into why when it gives false and leaves it alone otherwise. One execute bit of
// the three is enough, whoever it is for, and a directory is refused although it usually has them.
bool IsExecutableFile(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    why = "permission denied";
    return false;
  }
  return true;
}

// A program name looked up as the shell would: a name with "/" is the file
// itself, any other is searched on PATH.
std::string LookPath(const std::string& name) {
  std::string why;
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name, why)) throw Error(fmt::format("exec: {}: {}", Quote(name), why));
    // Made absolute, so that later runs do not depend on the working directory.
    return std::filesystem::absolute(name).lexically_normal().string();
  }
  const char* path = std::getenv("PATH");
  // An unset PATH skips the loop, while an empty one still goes through it once. The loop ends at
  // the break after the last entry, not through its condition, so a trailing colon counts as one
  // more, empty entry: "/a:" tries "/a" and then ".".
  for (std::string_view rest = path ? path : ""; !rest.empty() || path;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate, why)) {
      return std::filesystem::absolute(candidate).lexically_normal().string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

// Makes one label value out of a list, so that the cluster stays a single series: {"a", "b"} gives
// "a,b" and an empty list gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    out += i;
  }
  return out;
}

// The name becomes an argument of the tool and a label. ASCII ranges are compared directly, so the
// locale has no say: "prod_1-a" passes, "prod 1" and "" do not.
bool ValidClusterName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Words for an error message about a run that did not succeed. The switch has no default, so
// compilers that check enum switches can point out an outcome that was added and not handled.
std::string Outcome(const CommandResult& r) {
  switch (r.outcome) {
    case CommandResult::Outcome::kNotStarted:
      return r.error;
    case CommandResult::Outcome::kExited:
      return fmt::format("exit status {}", r.exit_status);
    case CommandResult::Outcome::kSignaled:
      return fmt::format("signal: {}", ::strsignal(r.signal));
    case CommandResult::Outcome::kTimedOut:
      return "killed at the time limit";
    case CommandResult::Outcome::kCanceled:
      return "context canceled";
  }
  return "unknown outcome";
}

// Both commands take the cluster name as their one argument. The callers read the JSON from the
// captured standard output and judge the outcome themselves.
CommandResult RunTool(const Context& ctx, const std::string& cli, const char* command,
                      const std::string& cluster, Duration limit) {
  CommandOptions options;
  options.program = cli;
  options.capture_stdout = true;
  return RunCommand(ctx, {cli, command, cluster}, options, limit);
}

// Reads one half of an LSN as a signed hexadecimal number: "3000060" gives 50331744. The text is
// checked first because strtoll alone would skip leading blanks, accept "0x" and stop quietly at
// the first wrong character.
int64_t ParseHex(std::string_view part) {
  // strtoll needs a terminated text, which a view into the middle of an LSN is not.
  std::string text(part);
  std::string_view digits = part;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!ok) throw Error(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(text)));
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 16);
  if (errno == ERANGE) {
    throw Error(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
  }
  return v;
}

class ZvhCollector : public prom::Collector {
 public:
  // Gauges about the cluster get cluster_id as their resource id, those about a node get node_id.
  // Opts also reads cluster_name_, so that member must stay declared above the gauges.
  ZvhCollector(std::string cli, std::string cluster_name, std::string local_node,
               const std::string& cluster_id, const std::string& node_id,
               const std::string& project_id, Duration limit)
      : cli_(std::move(cli)),
        cluster_name_(std::move(cluster_name)),
        local_node_(std::move(local_node)),
        limit_(limit),
        cluster_info_(
            Opts("zvh_cluster_info", "Cluster information for an ZVH managed cluster", cluster_id,
                 cluster_id, project_id),
            {"allowed_nodes", "membership_coordinator", "failover_priority", "missing_nodes"}),
        node_info_(Opts("zvh_node_info", "Node information for an ZVH managed cluster", node_id,
                        cluster_id, project_id),
                   {"name", "type", "vip", "vip_active", "status"}),
        minimum_standbys_(Opts("zvh_cluster_minimum_standbys",
                               "Minimum standbys allowed for a cluster", cluster_id, cluster_id,
                               project_id)),
        total_db_nodes_(Opts("zvh_cluster_db_nodes_total", "Total ZVH nodes running a db",
                             cluster_id, cluster_id, project_id)),
        lsn_segment_(
            Opts("zvh_lsn_segment_file_number", "LSN segment file number for an ZVH managed node",
                 node_id, cluster_id, project_id),
            {"name"}),
        lsn_offset_(
            Opts("zvh_lsn_byte_offset", "LSN byte offset information for an ZVH managed node",
                 node_id, cluster_id, project_id),
            {"name"}) {}

  void Describe(const prom::DescSink& out) override {
    cluster_info_.Describe(out);
    node_info_.Describe(out);
    minimum_standbys_.Describe(out);
    total_db_nodes_.Describe(out);
    lsn_segment_.Describe(out);
    lsn_offset_.Describe(out);
  }

  void Collect(const prom::MetricSink& out) override {
    CommandResult r =
        RunTool(Context::Background(), cli_, "cluster-status-json", cluster_name_, limit_);
    // A timeout is logged but does not end the scrape here; whether it goes on depends on the
    // output below.
    if (r.outcome == CommandResult::Outcome::kTimedOut) {
      log::Error().Str("cluster", cluster_name_).Msg("timeout getting zvh cluster status");
    }
    const std::string& output = r.out;
    if (output.empty()) {
      log::Error()
          .Str("cluster", cluster_name_)
          .Msg("zvh cluster-status-json command returned empty output");
      return;
    }
    ZVHClusterStatus status;
    try {
      status = json::Decode<ZVHClusterStatus>(json::Parse(output));
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str("output", output)
          .Str("cluster", cluster_name_)
          .Msg("failed to unmarshal zvh cluster status");
      return;
    }

    // Taken only now, so a slow tool holds up no other scrape. status is local to this call and
    // needs no lock.
    std::lock_guard lock(mu_);
    // Without clearing, a changed list of missing nodes would add a second cluster series beside
    // the old one. The two plain gauges are overwritten in each scrape that gets this far.
    cluster_info_.Reset();
    node_info_.Reset();
    lsn_segment_.Reset();
    lsn_offset_.Reset();
    cluster_info_
        .WithLabelValues({Join(status.allowed_nodes), status.membership_coordinator,
                          Join(status.failover_priority), Join(status.missing_nodes)})
        ->Set(1);
    minimum_standbys_.Set(static_cast<double>(status.minimum_standbys));

    // Values go by position: the node's db text ends up under the label "status". The resource id
    // on the series stays the local node's, even when a witness is described.
    auto node_series = [&](const std::string& name, const ZVHNodeStatus& n) {
      node_info_.WithLabelValues({name, n.type, n.vip, n.vip_active ? "true" : "false", n.db})
          ->Set(1);
    };
    int db_nodes = 0;
    const ZVHNodeStatus* local = nullptr;
    for (const auto& [name, node] : status.nodes) {
      // Whatever is not exactly "Witness" counts, so a Primary, a Standby and a Witness give 2.
      // This stands before the name check because it concerns the whole cluster and not just the
      // local node.
      if (node.type != "Witness") ++db_nodes;
      if (name != local_node_) continue;
      // Points into status.nodes, which is not changed while the pointer is in use.
      local = &node;
      node_series(name, node);
      // A node without an LSN is no error: it keeps its info series and gets no LSN series.
      if (TrimSpace(node.lsn).empty()) continue;
      try {
        // Both halves are parsed before either gauge is set, so a bad LSN leaves out both series.
        // The failure is logged and the rest of the scrape goes on.
        auto [segment, offset] = ParseLSN(node.lsn);
        lsn_segment_.WithLabelValues({name})->Set(static_cast<double>(segment));
        lsn_offset_.WithLabelValues({name})->Set(static_cast<double>(offset));
      } catch (const std::exception& e) {
        log::Error().Err(e).Str("cluster", cluster_name_).Msg("failed to parse LSN");
      }
    }
    total_db_nodes_.Set(db_nodes);
    // Witnesses are described only where the local node is the Primary. This needs a second pass
    // because the first one goes by name: with a witness "a" and a local node "b", the local type
    // is not known yet when "a" comes up. If the local node is not in the status, no node series
    // is sent, but the cluster gauges still are.
    if (local != nullptr && local->type == "Primary") {
      for (const auto& [name, node] : status.nodes) {
        if (node.type == "Witness") node_series(name, node);
      }
    }

    cluster_info_.Collect(out);
    minimum_standbys_.Collect(out);
    total_db_nodes_.Collect(out);
    node_info_.Collect(out);
    lsn_segment_.Collect(out);
    lsn_offset_.Collect(out);
  }

 private:
  // The two ids are neighbouring texts of one type, so swapping them compiles and mislabels the
  // series. For cluster gauges the constructor passes the same id for both.
  prom::Opts Opts(const char* name, const char* help, const std::string& resource_id,
                  const std::string& cluster_id, const std::string& project_id) const {
    return prom::Opts{.ns = "sentrel",
                      .subsystem = "clustermanager",
                      .name = name,
                      .help = help,
                      .const_labels = {{"zvh_cluster_name", cluster_name_},
                                       {"sentrel_project_id", project_id},
                                       {"sentrel_resource_id", resource_id},
                                       {"sentrel_clusterwrapper_name", cluster_id}}};
  }

 private:
  const std::string cli_;
  const std::string cluster_name_;
  const std::string local_node_;
  const Duration limit_;
  std::mutex mu_;  // one scrape clears, refills and sends at a time
  prom::GaugeVec cluster_info_;
  prom::GaugeVec node_info_;
  prom::Gauge minimum_standbys_;
  prom::Gauge total_db_nodes_;
  prom::GaugeVec lsn_segment_;
  prom::GaugeVec lsn_offset_;
};

}  // namespace

// A configured path or name wins, and install_root plays no part then. Otherwise the usual install
// directories below the root are searched.
std::string ZvhPath(const std::string& configured, const std::string& install_root) {
  if (!configured.empty()) return LookPath(configured);
  std::string root = install_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The pattern begins with "/", hence the stripped slashes: a root of "/" becomes "" and gives
  // the plain pattern.
  std::string pattern = root + std::string(kInstallPattern);
  glob_t g{};
  std::vector<std::string> matches;
  // A result other than 0, which includes no match, leaves matches empty and ends in the error
  // below. Paths are copied because globfree releases them, and glob's own sorting is turned off
  // as the list is sorted afterwards.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (matches.empty()) throw Error("zvh binary not found, specify path in the config");
  // Text order, as the installations' directory names sort.
  std::sort(matches.begin(), matches.end());
  return matches.back();
}

// Splits "segment/offset" and reads both halves as hexadecimal: "0/3000060" gives {0, 50331744}.
// "0" and "1/2/3" fail on the number of parts, and "/5" fails on its empty segment.
std::pair<int64_t, int64_t> ParseLSN(std::string_view lsn) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = lsn.find('/', start);
    parts.push_back(lsn.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 2) {
    throw Error(fmt::format("invalid LSN: {}: expecting 2 segments", lsn));
  }
  int64_t segment = 0, offset = 0;
  try {
    segment = ParseHex(parts[0]);
  } catch (...) {
    throw Wrap(fmt::format("invalid LSN segment: {}", lsn));
  }
  try {
    offset = ParseHex(parts[1]);
  } catch (...) {
    throw Wrap(fmt::format("invalid LSN byte offset: {}", lsn));
  }
  return {segment, offset};
}

std::unique_ptr<prom::Collector> NewCollector(const Context& ctx, const std::string& cluster_id,
                                              const std::string& project_id,
                                              const config::ClusterConfig& cluster,
                                              Options options) {
  // The collector stands for the node it runs on: its resource id labels the node series further
  // down, so there must be exactly one.
  if (cluster.nodes.size() != 1) {
    throw Error(fmt::format("zvh clusters must have exactly one defined local node, found {}",
                            cluster.nodes.size()));
  }
  const std::string path = cluster.zvh ? cluster.zvh->path : "";
  const std::string name = cluster.zvh ? cluster.zvh->cluster_name : "";
  std::string cli;
  try {
    // The program is looked up before the name is checked, so when both are wrong the path is what
    // gets reported.
    cli = ZvhPath(path, options.install_root);
  } catch (...) {
    throw Wrap("failed to determine path to zvh cli");
  }
  if (name.empty()) throw Error("cluster name is required");
  if (!ValidClusterName(name)) {
    throw Error(fmt::format("invalid cluster name: {}, must not contain special characters", name));
  }

  // Bound by the caller's ctx and a limit of its own. Unlike in a scrape, a failed run ends
  // construction even if it printed something.
  CommandResult r = RunTool(ctx, cli, "node-status-json", name, options.node_status_timeout);
  if (!r.Succeeded()) {
    throw Error(fmt::format("error getting zvh node status: {}", Outcome(r)));
  }
  if (r.out.empty()) throw Error("zvh node status-json command returned empty output");
  ZVHLocalNodeStatus local;
  try {
    local = json::Decode<ZVHLocalNodeStatus>(json::Parse(r.out));
  } catch (...) {
    throw Wrap("error unmarshalling zvh node status");
  }

  const std::string& node_id = cluster.nodes.front().resource_id;
  log::Info()
      .Str("zvh_cluster_name", name)
      .Str("cluster_resource_id", cluster_id)
      .Str("node_resource_id", node_id)
      .Str("local_node_address", local.address)
      .Str("zvh_cli_path", cli)
      .Msg("creating ZVH metrics collector");
  // The address is handed over as the local node's name and is not asked for again, so later
  // scrapes match against what the tool said now.
  return std::make_unique<ZvhCollector>(cli, name, local.address, cluster_id, node_id, project_id,
                                        options.cluster_status_timeout);
}

}  // namespace sentrel::metrics::onprem::clustermanager::zvh
