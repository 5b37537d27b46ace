// The failover manager's view of a cluster as gauges, read by running its
// command-line tool on this host.
//
// Construction resolves the tool, checks the cluster name (letters, digits,
// "_" and "-": it goes to the tool as an argument of its own, never through a
// shell) and asks the tool once for the local node's address
// ("node-status-json <cluster>"). Every scrape runs
// "cluster-status-json <cluster>" under a time limit that kills the tool's
// whole process group, decodes its JSON and reports the cluster's settings,
// its database-node count and the local node (plus the witnesses when the
// local node is the primary). A scrape whose output is empty or not the
// expected JSON reports nothing of this collector.
//
// Concurrent scrapes each run their own tool; clearing, refilling and sending
// the series is serialised, so each scrape reports one consistent set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "platform/prom/collector.h"

namespace sentrel::config {
struct ClusterConfig;
}  // namespace sentrel::config

namespace sentrel::metrics::onprem::clustermanager::zvh {

struct Options {
  // Prefix of the default installation pattern /usr/vtl/zvh-*/bin/zvh (tests
  // point it at a tree of their own); empty: the root directory.
  std::string install_root;
  // Limits of the two tool runs.
  Duration node_status_timeout = std::chrono::seconds(5);
  Duration cluster_status_timeout = std::chrono::seconds(5);
};

// The tool's path: the configured one looked up as an executable (a name
// without "/" on the search path), else the last match, in text order, of
// the installation pattern. Throws the lookup error, or
// "zvh binary not found, specify path in the config".
std::string ZvhPath(const std::string& configured, const std::string& install_root = "");

// "1/2A" gives {1, 42}. Throws "invalid LSN: <lsn>: expecting 2 segments",
// "invalid LSN segment: <lsn>: ..." or "invalid LSN byte offset: <lsn>: ...".
std::pair<int64_t, int64_t> ParseLSN(std::string_view lsn);

// Throws on a cluster without exactly one node, an unusable tool or cluster
// name, and a failed, empty or undecodable node status.
std::unique_ptr<platform::prom::Collector> NewCollector(const Context& ctx,
                                                        const std::string& cluster_id,
                                                        const std::string& project_id,
                                                        const config::ClusterConfig& cluster,
                                                        Options options = {});

}  // namespace sentrel::metrics::onprem::clustermanager::zvh
