// The state of a distributed-Postgres cluster as gauges, read from the
// replication extension's views on the one configured (local) node.
//
// Construction opens a pool to the node (the extension's database when
// `omra_database` names another one) and reads the local node's name, its
// group and the top-level group whose consensus status is reported. Each
// scrape runs five steps (extension version, nodes, consensus, write leads,
// slots), every statement under a time limit of its own; a failing step is
// logged and its series are absent from that scrape, the others report as
// usual. The node count keeps its last value when the node step fails.
//
// The collector owns its pool. Concurrent scrapes are serialised: each one
// clears, refills and sends the series alone, so each reports one
// consistent set.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "platform/prom/collector.h"

namespace sentrel::config {
struct ClusterConfig;
}  // namespace sentrel::config

namespace sentrel::metrics::onprem::clustermanager::mvk {

struct Options {
  // Limit of every statement, at construction and in a scrape.
  Duration statement_timeout = std::chrono::seconds(5);
};

// {major, minor, patch} of an extension version: "5.6" gives {"5", "6", "0"}.
std::vector<std::string> VersionParts(std::string_view version);

// Throws on a cluster without exactly one node, an empty or unparsable DSN,
// and a local node or group that cannot be read (the pool is closed then).
std::unique_ptr<platform::prom::Collector> NewCollector(const Context& ctx,
                                                        const std::string& cluster_id,
                                                        const std::string& project_id,
                                                        const config::ClusterConfig& cluster,
                                                        Options options = {});

}  // namespace sentrel::metrics::onprem::clustermanager::mvk
