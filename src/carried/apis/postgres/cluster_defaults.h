// Defaulting of a Cluster: fills the unset parts of its `spec` in
// place (image, replication slots, bootstrap database, owner and locale,
// superuser access, anti-affinity, update method, backup target, the
// generated Postgres parameters, log level, disruption budget, default
// monitoring queries, tablespace owners, data durability, included plugins,
// probes) and applies two alpha annotations.
//
// Every step sets a value only where it is unset, except that the Postgres
// parameters are regenerated and the failover-quorum annotation applied on
// every run; running the defaulting again changes nothing more. Neither
// entry point fails, but for the Context's error when `ctx` ends while the
// parameters wait for the QUON probe (quon.h; it runs once per process):
// other errors inside are dropped where noted. The configuration is the
// operator's (operator_configuration.h), handed in by the caller. The caller
// holds the only reference to the Cluster while it runs.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "apis/postgres/cluster.h"
#include "base/context.h"
#include "carried/apis/postgres/operator_configuration.h"

namespace sentrel::apis::postgres {

// The default database and locale of an initdb bootstrap.
inline constexpr const char* kDefaultApplicationDatabase = "app";
inline constexpr const char* kDefaultEncoding = "UTF8";
inline constexpr const char* kDefaultLocale = "C";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr const char* kDefaultTablespaceOwner = "postgres";
// The name of the default monitoring queries' ConfigMap and Secret, and
// their key.
inline constexpr const char* kDefaultMonitoringQueriesName =
    "postgresql-operator-default-monitoring";
inline constexpr const char* kDefaultMonitoringQueriesKey = "queries";
inline constexpr int64_t kDefaultIsolationCheckTimeout = 1000;

// Defaulting that keeps the user's values of fixed parameters.
void Default(const Context& ctx, Cluster& cluster, const configuration::Data& config);
// Defaulting that drops them.
void SetDefaults(const Context& ctx, Cluster& cluster, const configuration::Data& config);

// The isolation-check settings of the `livenessPinger` alpha annotation:
// nullopt without the annotation; throws Error "while unmarshalling pinger
// config: ..." for a value that is not such a JSON object (read within the
// bounds of annotation JSON), and "pinger config is missing the enabled
// field" without `enabled`. Keys match without regard to case; zero
// timeouts become 1000.
std::optional<IsolationCheckConfiguration> NewLivenessPingerConfigFromAnnotations(
    const std::map<std::string, std::string>& annotations);

}  // namespace sentrel::apis::postgres
