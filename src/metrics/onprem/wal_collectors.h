// The on-host collectors of one Postgres node: the volume collector, for a
// node on this machine only, and the WAL statistics collector.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "metrics/onprem/volume_collector.h"
#include "platform/prom/collector.h"

namespace sentrel::metrics::onprem {

// Resolves a host name to its addresses, as text ("127.0.0.1", "::1").
// Throws when the name does not resolve.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system's resolver (getaddrinfo), addresses in the order it gives them.
std::vector<std::string> ResolveHost(const std::string& host);

// Whether `dsn` points at this machine: its first host is empty, a socket
// directory, or a name whose first address is a loopback address. Throws
// "failed to parse DSN: ...", "failed to resolve hostname: ..." or
// "failed to resolve hostname" (no address).
bool IsLocal(std::string_view dsn, const Resolver& resolve = ResolveHost);

struct WalCollectorsOptions {
  Resolver resolve = ResolveHost;
  VolumeOptions volume;
};

// The volume collector (only when IsLocal says so; the skip is logged) and
// the WAL statistics collector of one node, in that order. A collector that
// cannot be built is logged and left out.
std::vector<std::shared_ptr<platform::prom::Collector>> WalCollectors(
    const Context& ctx, std::string_view dsn, const std::string& cluster_id,
    const std::string& resource_id, const std::string& project_id,
    WalCollectorsOptions options = {});

}  // namespace sentrel::metrics::onprem
