// Start-up checks of the configured databases (step 4 of the agent's
// start-up): the `pg_bin_path` entries must be usable, and with
// `check_databases_DSN` every database is test-connected and the results are
// printed, after which start-up goes on whatever they were. Also every
// refusal start-up makes from the configuration and the process's own
// environment alone, made before it binds a port or contacts anything, and
// the checks of `validate` that reach no database and no server (start-up's
// among them).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "config/configuration.h"
#include "platform/kube/rest_config.h"

namespace sentrel::db::oracle {
class SafeOracleDriver;
}

namespace sentrel::agent {

// The check of a directory that holds the PostgreSQL client tools used for
// DDL extraction; `ClientToolsValidator` is the one the agent uses, tests
// pass their own.
class PgBinPathValidator {
 public:
  virtual ~PgBinPathValidator() = default;
  // Throws when `path` cannot serve as the client tools' directory.
  virtual void ValidatePgBinPath(const std::string& path) const = 0;
};

// The validator of the client-tools directory check.
const PgBinPathValidator& ClientToolsValidator();

// Validates one database entry. Only entries that set `pg_bin_path` are
// checked: the DSN's scheme must be known ("resource_id %q: <scheme error>");
// a PostgreSQL entry's directory must pass the validator ("resource_id %q:
// invalid pg_bin_path: <cause>"); on any other database the setting is
// ignored with a warning.
void ValidateDBConfig(const config::DBConfig& db, const PgBinPathValidator& validator);

// Validates every configured database, standalone ones and cluster nodes;
// throws "invalid pg_bin_path configuration: <first failure>".
void ValidateDatabases(const config::OnPremConfiguration& onprem,
                       const PgBinPathValidator& validator);

// Whether the agent runs the on-premises metrics' embedded collector: with
// pushing enabled, standalone or with the "onprem" provider.
bool RunsOnPremMetricsCollector(const config::AgentConfiguration& cfg);

// Start-up's check, before it contacts anything, of that collector's
// configuration as far as it follows from `cfg`
// (metrics::onprem::CheckCollectorConfiguration). Throws the collector's
// error; does nothing when no such collector runs.
void CheckMetricsCollector(const config::AgentConfiguration& cfg);

// Where the agent finds the Kubernetes API: the kubeconfig that $KUBECONFIG
// names when it is set, else the pod's own service account. Reads the
// environment and local files only; throws platform::kube::ConfigError
// (NotInClusterError outside a pod).
platform::kube::RestConfig AgentRestConfig();

// Why the agent has no Kubernetes API to talk to, as far as the environment
// tells without contacting one; empty when its settings load. The process's
// own is ProcessKubernetesProblem (AgentRestConfig); tests pass their own.
using KubernetesProblem = std::function<std::string()>;
std::string ProcessKubernetesProblem();

// Whether a configured provider cannot work without Kubernetes.
bool NeedsKubernetes(const config::AgentConfiguration& cfg);

// What `validate` reports as the check of the client-tools directories.
inline constexpr std::string_view kPgBinPathCheck = "pg_bin_path settings";
// ... and of the metrics collector's configuration.
inline constexpr std::string_view kMetricsCollectorCheck = "metrics collector";

// One failed check of a configuration: what was checked (a key path, or
// kPgBinPathCheck) and why it failed.
struct ConfigurationProblem {
  std::string what;
  std::string detail;
};

// Every refusal that start-up makes from `cfg` and the environment alone,
// beyond the value checks of the loader, in start-up's order: a log level
// the logger knows, the metrics collector (CheckMetricsCollector, reported
// as kMetricsCollectorCheck), the `pg_bin_path` entries (ValidateDatabases
// with `validator`, reported as kPgBinPathCheck) and, with a server, the
// providers and the platform pools' DSNs, the dispatcher, the controllers,
// the webhook and the schema and settings exports' databases, Kubernetes
// access (`kubernetes`) where one of them needs it. Each detail is the text
// start-up fails with. Empty when start-up would go on to its components.
std::vector<ConfigurationProblem> StartupRefusals(
    const config::AgentConfiguration& cfg, const PgBinPathValidator& validator,
    const KubernetesProblem& kubernetes = ProcessKubernetesProblem);

// Start-up's use of StartupRefusals: throws sentrel::Error with the first
// refusal's detail.
void CheckStartupRefusals(const config::AgentConfiguration& cfg);

// The checks of `validate` that reach no database and no server:
// StartupRefusals, and a location id for an enabled dispatcher. Empty when
// every check passes.
std::vector<ConfigurationProblem> ConfigurationProblems(
    const config::AgentConfiguration& cfg, const PgBinPathValidator& validator,
    const KubernetesProblem& kubernetes = ProcessKubernetesProblem);

struct DSNCheckResult {
  enum Status { kOk, kFailed };
  std::string resource_id;
  std::string masked_dsn;
  Status status = kFailed;
  std::string detail;  // the failure
};

// Test-connects every configured database, several at once; prints one line
// per database in configuration order and returns the results. Never
// throws. DSNs appear masked. A PostgreSQL database is connected and pinged
// within `timeout`; an Oracle database is opened the way the agent opens it
// for ingestion and schemas, through `oracle_driver` (the process-wide
// serialised opener) with `onprem.oracle_odbc_driver`, and pinged within the
// opener's own limit.
std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out,
                                              Duration timeout = std::chrono::seconds(10));
std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out, Duration timeout,
                                              db::oracle::SafeOracleDriver& oracle_driver);

}  // namespace sentrel::agent
