// The Secrets a Pooler uses where it names none of its own: its cluster's,
// by the operator's naming of a cluster's Secrets (cluster_operations.h).
#pragma once

#include <string>

#include "apis/postgres/cluster.h"
#include "apis/postgres/pooler.h"

namespace sentrel::apis::postgres {

// The name of the section's reference when present (even empty), else the
// cluster's Secret.
std::string GetServerCASecretNameOrDefault(const Pooler& pooler, const Cluster& cluster);
std::string GetClientCASecretNameOrDefault(const Pooler& pooler, const Cluster& cluster);
// The cluster's server certificate, not a client one.
std::string GetClientTLSSecretNameOrDefault(const Pooler& pooler, const Cluster& cluster);

}  // namespace sentrel::apis::postgres
