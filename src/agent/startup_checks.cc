/*
 * Finds the settings that would make the agent refuse to start, and tests the logins of the
 * configured databases. StartupRefusals gathers the problems into one list in a fixed order:
 * general checks first, then, when a server is configured, those of ServerRefusals.
 * CheckStartupRefusals throws the first entry, while ConfigurationProblems returns the whole list
 * with one more requirement, so both rest on the same checks. The pg_bin_path validator and the
 * Kubernetes question are passed in, so a caller decides how they are answered. CheckDatabasesDSN
 * stands apart from that list: it runs CheckOne for the databases on a few threads and prints a
 * line for each.
 */
#include "agent/startup_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/lazy_library.h"
#include "base/text.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "db/inspect/pg_bin_path.h"
#include "db/oracle/safe_driver.h"
#include "kube/resourcestream/streamed_kinds.h"
#include "kube/webhook/sidecar_config.h"
#include "log/log.h"
#include "metrics/onprem/provider.h"
#include "platform/kube/in_cluster_config.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/meta/label_selector.h"
#include "schema/provider/onprem_provider.h"
#include "schema/provider/sidecar_provider.h"

namespace sentrel::agent {

namespace {

// Databases checked at once: enough that slow ones do not hold up the
// others, few enough not to flood a shared server with logins.
constexpr size_t kParallelChecks = 8;

constexpr std::string_view kCheckApplicationName = "sentrel-agent";

// Turns a failure into text in the result instead of letting it out: this runs on a worker thread,
// where an escaping exception would end the whole process. Only success sets the status; the
// failure paths keep the one a new DSNCheckResult starts with.
DSNCheckResult CheckOne(const Context& ctx, const config::OnPremDB& db, Duration timeout,
                        db::oracle::SafeOracleDriver& oracle_driver,
                        const std::string& oracle_odbc_driver) {
  DSNCheckResult r;
  r.resource_id = db.config.resource_id;
  r.masked_dsn = db::MaskDSN(db.config.dsn);
  db::DatabaseType type;
  try {
    type = db::SchemeFromDSN(db.config.dsn);
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  try {
    if (type == db::DatabaseType::kOracle) {
      // Opened and pinged, then closed with the handle.
      oracle_driver.InitializeConnection(db.config.dsn, oracle_odbc_driver);
    } else {
      // The limit is derived anew for each database opened here, so a slow one does not use up the
      // time of the next.
      CancelableContext bounded = WithTimeout(ctx, timeout);
      std::unique_ptr<db::Pgx> pool = db::Connect(bounded, db.config.dsn, kCheckApplicationName);
      pool->Close();
    }
    r.status = DSNCheckResult::kOk;
  } catch (const std::exception& e) {
    r.detail = e.what();
  }
  return r;
}

}  // namespace

// Wraps the free function in the interface the checks take, so that callers can pass another
// implementation. The object is built on the first call, which the language makes thread-safe, and
// the reference stays good until the process exits.
const PgBinPathValidator& ClientToolsValidator() {
  class Validator : public PgBinPathValidator {
   public:
    void ValidatePgBinPath(const std::string& path) const override {
      db::inspect::ValidatePgBinPath(path);
    }
  };
  static const Validator validator;
  return validator;
}

// Without a pg_bin_path nothing is checked, not even the DSN. With one, a DSN whose scheme cannot
// be read is an error too, since the scheme decides whether the path matters. The resource id goes
// into the errors because the same check runs over many databases.
void ValidateDBConfig(const config::DBConfig& db, const PgBinPathValidator& validator) {
  if (db.pg_bin_path.empty()) return;
  std::string id = Quote(db.resource_id);
  db::DatabaseType type;
  try {
    type = db::SchemeFromDSN(db.dsn);
  } catch (const std::exception&) {
    throw Wrap(fmt::format("resource_id {}", id));
  }
  // Only a warning: the path goes unused for such a database, so the validator is not asked and a
  // wrong path does not stop the agent.
  if (type != db::DatabaseType::kPostgreSQL) {
    log::Warn()
        .Str(log::kResourceID, db.resource_id)
        .Str("dsn_scheme", db::DatabaseTypeName(type))
        .Msg("pg_bin_path is set on a non-PostgreSQL DSN and will be ignored");
    return;
  }
  try {
    validator.ValidatePgBinPath(db.pg_bin_path);
  } catch (const std::exception&) {
    throw Wrap(fmt::format("resource_id {}: invalid pg_bin_path", id));
  }
}

// Stops at the first database that fails, so StartupRefusals lists at most one pg_bin_path problem
// however many databases have one.
void ValidateDatabases(const config::OnPremConfiguration& onprem,
                       const PgBinPathValidator& validator) {
  for (const config::OnPremDB& db : onprem.AllDatabases()) {
    try {
      ValidateDBConfig(db.config, validator);
    } catch (const std::exception&) {
      throw Wrap("invalid pg_bin_path configuration");
    }
  }
}

// Push must be enabled in either case. Without a server the provider list does not matter; with
// one, "onprem" has to be among the providers. So push on, no server and only "k8s" gives true,
// while the same setup with a server gives false.
bool RunsOnPremMetricsCollector(const config::AgentConfiguration& cfg) {
  return cfg.general.metrics.push.enabled &&
         (cfg.agent.sentrel_server.empty() || cfg.agent.RunsProvider("onprem"));
}

void CheckMetricsCollector(const config::AgentConfiguration& cfg) {
  if (RunsOnPremMetricsCollector(cfg)) metrics::onprem::CheckCollectorConfiguration(cfg);
}

platform::kube::RestConfig AgentRestConfig() {
  // An explicitly set KUBECONFIG names the cluster; otherwise only the pod's
  // own service account gives access.
  const char* kubeconfig = std::getenv("KUBECONFIG");
  // An empty KUBECONFIG counts as unset and leads to the service account.
  if (kubeconfig != nullptr && *kubeconfig != '\0') return platform::kube::ConfigFromKubeconfig();
  return platform::kube::InClusterConfig();
}

// Answers with the error text, or an empty string when a configuration could be built. The
// configuration itself is dropped; only whether building it throws matters here.
std::string ProcessKubernetesProblem() {
  try {
    AgentRestConfig();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

namespace {

// The providers that cannot work without Kubernetes.
constexpr const char* kKubernetesProviders[] = {"k8s", "appdb", "sidecar", "appliance"};

// The providers SetupProviders builds.
constexpr std::string_view kProviders[] = {"appdb", "appliance", "aws",    "fake",
                                           "k8s",   "onprem",    "sidecar"};

}  // namespace

bool NeedsKubernetes(const config::AgentConfiguration& cfg) {
  for (const char* id : kKubernetesProviders) {
    if (cfg.agent.RunsProvider(id)) return true;
  }
  return false;
}

namespace {

// What is wrong with a DSN's scheme, as "masked DSN (kind)": the cause
// itself may quote the DSN, so only its kind is told.
std::string SchemeFailure(const std::exception& e, const std::string& dsn) {
  // The cast gives null for an exception of another type, and then the masked DSN stands alone
  // without a kind.
  const auto* scheme = dynamic_cast<const db::SchemeError*>(&e);
  return fmt::format("{}{}", db::MaskDSN(dsn), scheme ? fmt::format(" ({})", scheme->kind()) : "");
}

// What OpenPlatformPool refuses at once rather than retry: a missing or
// malformed DSN, or a client library that cannot be loaded to parse it.
std::string PoolDSNProblem(const std::string& dsn, std::string_view what) {
  // An empty result means no problem. The missing DSN is caught before parsing so that it gets its
  // own message.
  if (dsn.empty()) return fmt::format("failed to open the {} pool: DSN is empty", what);
  try {
    db::ParseConfig(dsn);
  } catch (const std::exception& e) {
    // Looked for before the DSN is blamed: when the client library cannot be loaded, parsing fails
    // whatever the DSN says, and calling the DSN invalid would send the reader to the wrong
    // setting.
    if (const LibraryLoadError* load = FindError<LibraryLoadError>(e)) {
      return fmt::format(
          "failed to open the {} pool: the PostgreSQL client library is not usable: {}", what,
          load->what());
    }
    return fmt::format("failed to open the {} pool: {}", what,
                       db::DsnInvalidError(db::MaskDSN(dsn), std::current_exception()).what());
  }
  return "";
}

// The refusals of the components that start only with a server, in the
// order of the start-up table.
void ServerRefusals(const config::AgentConfiguration& cfg, const KubernetesProblem& kubernetes,
                    std::vector<ConfigurationProblem>& out) {
  // Asked for once, and only when a component needs the API.
  std::optional<std::string> kube_problem;
  // The optional tells "not asked yet" from "asked, and no problem", which is an empty string. The
  // returned reference points into kube_problem, so it holds for the rest of this function, and
  // later calls reuse the first answer.
  auto no_kubernetes = [&]() -> const std::string& {
    if (!kube_problem) kube_problem = kubernetes();
    return *kube_problem;
  };

  // RunsProvider is tested first, so the API is not asked about for a provider that does not run.
  // The break reports the missing access once, for the first match in the order of
  // kKubernetesProviders: with "sidecar" and "appdb" configured, the entry names appdb.
  for (const char* id : kKubernetesProviders) {
    if (!cfg.agent.RunsProvider(id) || no_kubernetes().empty()) continue;
    out.push_back(
        {"kubernetes access", fmt::format("the {} provider needs access to the Kubernetes API: {}",
                                          id, no_kubernetes())});
    break;
  }

  const config::DispatcherConfiguration& d = cfg.dispatcher;
  if (d.enabled) {
    const std::string& label = d.capabilities.provisioning.managed_by_label;
    // An empty label is accepted as it is; only a label that is set has to be a valid key.
    if (!label.empty()) {
      if (std::string problem = kube::resourcestream::LabelKeyProblem(label); !problem.empty()) {
        out.push_back({"dispatcher.capabilities.provisioning.managed_by_label",
                       fmt::format("invalid managed_by_label {}: {}", Quote(label), problem)});
      }
    }
    if (d.kubernetes.in_cluster && cfg.agent.sentrel_internal_server.empty()) {
      out.push_back(
          {"dispatcher.kubernetes.in_cluster",
           "dispatcher.kubernetes.in_cluster is set but no internal server is configured"});
    }
    const auto& images = d.capabilities.provisioning.images;
    if (images.enable_discovery) {
      // The URL is trimmed, so one made of spaces counts as missing. Kubernetes access is looked
      // at only once a URL is there, which leaves at most one entry for the images.
      if (TrimSpace(images.discovery.registry.url).empty()) {
        out.push_back({"dispatcher.capabilities.provisioning.images",
                       "image discovery is enabled but no registry URL is configured"});
      } else if (!no_kubernetes().empty()) {
        out.push_back({"dispatcher.capabilities.provisioning.images",
                       fmt::format("image discovery needs access to the Kubernetes API: {}",
                                   no_kubernetes())});
      }
    }
  }

  // The three webhook checks do not depend on each other, so one run can report them all.
  // CheckLocalDSN tells its problem by throwing, hence the local try.
  if (cfg.webhook.enabled) {
    try {
      kube::webhook::CheckLocalDSN(cfg.container.local_dsn);
    } catch (const std::exception& e) {
      out.push_back({"container.local_dsn", e.what()});
    }
    if (!no_kubernetes().empty()) {
      out.push_back({"webhook", fmt::format("the webhook needs Kubernetes access, and the agent "
                                            "has none: {}",
                                            no_kubernetes())});
    }
    // An empty path fails this test as well.
    if (!cfg.webhook.path.starts_with('/')) {
      out.push_back({"webhook.path", fmt::format("webhook path {} does not start with a slash",
                                                 Quote(cfg.webhook.path))});
    }
  }
  // appdb and aws share the service database, and appdb needs its own database on top. With appdb
  // configured and both DSNs empty, two entries are added, one for each setting.
  if (cfg.agent.RunsProvider("appdb") || cfg.agent.RunsProvider("aws")) {
    if (std::string problem = PoolDSNProblem(cfg.general.db.dsn, "service database");
        !problem.empty()) {
      out.push_back({"general.db.dsn", problem});
    }
  }
  if (cfg.agent.RunsProvider("appdb")) {
    if (std::string problem = PoolDSNProblem(cfg.provider.appdb.dsn, "application database");
        !problem.empty()) {
      out.push_back({"provider.appdb.dsn", problem});
    }
  }
  const config::AWSConfiguration& aws = cfg.provider.aws;
  for (const std::string& id : cfg.agent.providers) {
    // The ids are compared exactly, so a different case or a stray space makes an id unknown. A
    // new provider has to be added to kProviders too, or it is refused here.
    if (std::find(std::begin(kProviders), std::end(kProviders), id) == std::end(kProviders)) {
      out.push_back(
          {"agent.providers", fmt::format("could not find provider for id {}", Quote(id))});
    }
  }
  if (cfg.agent.RunsProvider("aws")) {
    // Each mode requires only its own setting: a missing project ID is no problem in discover
    // mode, nor a missing credentials server in constant mode. An empty mode ends in the last
    // branch as unknown.
    if (aws.mode == "discover") {
      if (aws.credentials_server.empty()) {
        out.push_back({"provider.aws.credentials_server",
                       "no credentials client configured for aws provider in discover mode"});
      }
    } else if (aws.mode == "constant") {
      if (aws.constant.project_id.empty()) {
        out.push_back({"provider.aws.constant.project_id",
                       "no project ID configured for aws provider in constant mode"});
      }
    } else {
      out.push_back(
          {"provider.aws.mode",
           fmt::format("unknown aws provider mode {}: discover or constant", Quote(aws.mode))});
    }
  }
  if (cfg.agent.RunsProvider("k8s")) {
    // Parsed only to see whether it throws; the selector is not kept.
    try {
      platform::kube::meta::Selector::Parse(cfg.provider.k8s.cluster_selector);
    } catch (const std::exception& e) {
      out.push_back({"provider.k8s.cluster_selector",
                     fmt::format("failed to parse cluster_selector: {}", e.what())});
    }
  }

  if (cfg.operator_.enabled && !no_kubernetes().empty()) {
    out.push_back({"operator", fmt::format("the controllers need access to the Kubernetes API: {}",
                                           no_kubernetes())});
  }

  for (const std::string& id : cfg.agent.schema_providers) {
    if (id != schema::provider::kOnpremProviderID && id != schema::provider::kSidecarProviderID) {
      out.push_back({"agent.schema_providers",
                     fmt::format("could not find schema provider for id {}", Quote(id))});
    }
  }
  // The schema export plans every database whose schema is collected, the
  // settings export every cluster node whose settings are, whichever
  // providers run.
  const config::OnPremConfiguration& onprem = cfg.provider.onprem;
  for (const config::OnPremDB& entry : onprem.AllDatabases()) {
    const config::DBConfig& db = entry.config;
    // Tested before the DSN is read, so a malformed DSN is not reported here for a database whose
    // schema is not collected.
    if (!db.schema.enabled) continue;
    db::DatabaseType type;
    try {
      type = db::SchemeFromDSN(db.dsn);
    } catch (const std::exception& e) {
      out.push_back(
          {"schema export", fmt::format("resource_id {}: failed to parse scheme from dsn: {}",
                                        Quote(db.resource_id), SchemeFailure(e, db.dsn))});
      // Without a scheme the type has no value, so the Oracle test below must not be reached.
      continue;
    }
    // The batch size is one setting for all on-premises databases, but it is checked for each
    // Oracle database with schema collection. With a size of 0 and two such databases, two entries
    // are added, each with its own resource id; a size of 1 passes.
    if (type == db::DatabaseType::kOracle && onprem.schema_monitoring_batch_size < 1) {
      out.push_back({"schema export",
                     fmt::format("resource_id {}: schema_monitoring_batch_size of provider.onprem "
                                 "must be at least 1 for Oracle schema collection, got {}",
                                 Quote(db.resource_id), onprem.schema_monitoring_batch_size)});
    }
  }
  for (const config::ClusterConfig& cluster : onprem.clusters) {
    for (const config::DBConfig& node : cluster.nodes) {
      if (!node.settings.enabled) continue;
      db::DatabaseType type;
      try {
        type = db::SchemeFromDSN(node.dsn);
      } catch (const std::exception& e) {
        out.push_back(
            {"settings export", fmt::format("resource_id {}: failed to parse scheme from DSN: {}",
                                            Quote(node.resource_id), SchemeFailure(e, node.dsn))});
        continue;
      }
      // Stricter than the schema loop above, which accepts Oracle: a node that collects settings
      // must be PostgreSQL.
      if (type != db::DatabaseType::kPostgreSQL) {
        out.push_back({"settings export",
                       fmt::format("resource_id {}: unsupported scheme: {}, only postgresql is "
                                   "supported",
                                   Quote(node.resource_id), db::DatabaseTypeName(type))});
      }
    }
  }
}

}  // namespace

// An empty list means nothing was refused. The checks that throw each have their own try, so a
// failure in one does not hide the problems of the next. The order of the entries matters, because
// CheckStartupRefusals shows only the first.
std::vector<ConfigurationProblem> StartupRefusals(const config::AgentConfiguration& cfg,
                                                  const PgBinPathValidator& validator,
                                                  const KubernetesProblem& kubernetes) {
  std::vector<ConfigurationProblem> out;
  if (!log::ParseLevel(cfg.general.logging.level)) {
    out.push_back({"general.logging.level",
                   fmt::format("unknown level {}", Quote(cfg.general.logging.level))});
  }
  try {
    CheckMetricsCollector(cfg);
  } catch (const std::exception& e) {
    out.push_back({std::string(kMetricsCollectorCheck), e.what()});
  }
  try {
    ValidateDatabases(cfg.provider.onprem, validator);
  } catch (const std::exception& e) {
    out.push_back({std::string(kPgBinPathCheck), e.what()});
  }
  // Without a server none of these components start, so their settings are not judged and the
  // Kubernetes question is not asked.
  if (!cfg.agent.sentrel_server.empty()) ServerRefusals(cfg, kubernetes, out);
  return out;
}

void CheckStartupRefusals(const config::AgentConfiguration& cfg) {
  std::vector<ConfigurationProblem> refusals = StartupRefusals(cfg, ClientToolsValidator());
  // Only the detail reaches the error, not the name of the setting, so each detail has to make
  // sense alone. Once the first problem is solved, the next start may show another.
  if (!refusals.empty()) throw Error(refusals.front().detail);
}

std::vector<ConfigurationProblem> ConfigurationProblems(const config::AgentConfiguration& cfg,
                                                        const PgBinPathValidator& validator,
                                                        const KubernetesProblem& kubernetes) {
  std::vector<ConfigurationProblem> out = StartupRefusals(cfg, validator, kubernetes);
  // Added only to this list: a configuration that lacks nothing but the location passes
  // CheckStartupRefusals and is still reported here.
  if (cfg.dispatcher.enabled && cfg.dispatcher.location_id.empty()) {
    out.push_back({"dispatcher.location_id", "required when the dispatcher is enabled"});
  }
  return out;
}

// Uses the shared Oracle driver; the overload below takes the driver as a parameter, so a caller
// can supply a different one.
std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out, Duration timeout) {
  return CheckDatabasesDSN(ctx, onprem, out, timeout, db::oracle::SafeOracleDriverInstance());
}

std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out, Duration timeout,
                                              db::oracle::SafeOracleDriver& oracle_driver) {
  std::vector<config::OnPremDB> dbs = onprem.AllDatabases();
  // Sized before the threads start, so the vector does not move while they write. Each index goes
  // to a single worker, which is why the slots need no lock, and the results keep the order of
  // AllDatabases whichever check ends first.
  std::vector<DSNCheckResult> results(dbs.size());
  std::atomic<size_t> next{0};
  {
    // The threads join when this vector is destroyed at the end of the inner block. The block has
    // to stay: without it the loop below would read results that are still being written.
    std::vector<std::jthread> workers;
    // Three databases get 3 workers and twenty get 8. With none, no thread starts, nothing is
    // printed and the result is empty.
    size_t n = std::min(kParallelChecks, dbs.size());
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        // The atomic increment hands out each index once, and a worker that finishes early simply
        // takes the next. Every worker ends on an index past the end: with 20 databases and 8
        // workers, next finishes at 28.
        for (size_t i = next++; i < dbs.size(); i = next++) {
          results[i] = CheckOne(ctx, dbs[i], timeout, oracle_driver, onprem.oracle_odbc_driver);
        }
      });
    }
  }
  // Printed by the calling thread after all checks are done, so the lines do not mix and out needs
  // no locking here.
  for (const DSNCheckResult& r : results) {
    switch (r.status) {
      case DSNCheckResult::kOk:
        out << fmt::format("database {} ({}): ok\n", Quote(r.resource_id), r.masked_dsn);
        break;
      case DSNCheckResult::kFailed:
        out << fmt::format("database {} ({}): FAILED: {}\n", Quote(r.resource_id), r.masked_dsn,
                           r.detail);
        break;
    }
  }
  out.flush();
  return results;
}

}  // namespace sentrel::agent
