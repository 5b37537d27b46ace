/*
 * Drives one unit that carries both the SQL metrics and the stream runner of a sidecar. The
 * constructor creates the unit; the metrics and stream paths each fill in a plan from
 * configuration and pod labels and hand it over. Each path has its own guard against a second
 * start. Pod labels decide the cluster id, the cluster type and whether table schemas are
 * streamed. Shutdown cancels the stream context first and then stops the unit.
 */
#include "inventory/sidecar/provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "config/domains.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/pool.h"
#include "inventory/sidecar/pod_labels.h"
#include "inventory/sidecar/sql_metrics.h"
#include "log/log.h"
#include "metrics/collector/otel_config.h"
#include "metrics/swappable_handler.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/podmeta/pod_meta_fetcher.h"

namespace sentrel::inventory::sidecar {
namespace {

constexpr char kSidecarSchemaProvider[] = "sidecar-schema";
constexpr char kWitnessWorkload[] = "mvk-node-witness";

std::string SidecarLabelKey(std::string_view domain, std::string_view name) {
  return fmt::format("{}/{}", domain, name);
}

// Keeps an absent label apart from an empty one, because the identity rules go by presence: a
// group label of "" still counts as a group.
std::optional<std::string> SidecarLabel(const std::map<std::string, std::string>& labels,
                                        std::string_view domain, std::string_view name) {
  auto it = labels.find(SidecarLabelKey(domain, name));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The cluster id is the clusterwrapper-name label, else parentGroupUUID, else unset, in which case
// the users of the identity fall back to a resource id. For example, a pod with
// clusterwrapper-name, managed-resource and group but no cluster-architecture is WYL_MVK; without
// managed-resource the same pod is SELF_HOSTED_K8S_MVK.
PodIdentity IdentityFromPodLabels(const std::map<std::string, std::string>& labels) {
  PodIdentity id;
  id.group = SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "group");
  std::optional<std::string> wrapper =
      SidecarLabel(labels, config::kAgentDomain, "clusterwrapper-name");
  id.cluster_id =
      wrapper ? wrapper
              : SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "parentGroupUUID");
  // Both labels are needed. A cluster id that came from parentGroupUUID does not make the pod
  // managed.
  bool managed =
      wrapper.has_value() &&
      SidecarLabel(labels, config::kCloudServiceManagedResourceDomain, "managed-resource")
          .has_value();
  if (managed) {
    // The architecture matters only for pods with a group. An absent architecture label compares
    // unequal to "oxu" and so ends in the last branch.
    if (!id.group) {
      id.cluster_type = sentr::model::WYL_PSR;
    } else if (SidecarLabel(labels, config::kAgentDomain, "cluster-architecture") == "oxu") {
      id.cluster_type = sentr::model::WYL_OXU;
    } else {
      id.cluster_type = sentr::model::WYL_MVK;
    }
  } else {
    id.cluster_type = id.group ? sentr::model::SELF_HOSTED_K8S_MVK : sentr::model::SELF_HOSTED_TQS;
  }
  return id;
}

// Members are initialised in declaration order, so cfg_ has to be declared before resource_id_,
// which reads from it; the cfg parameter has already been moved from by then.
Provider::Provider(std::string project_id, config::AgentConfiguration cfg, ProviderDeps deps)
    : project_id_(std::move(project_id)),
      cfg_(std::move(cfg)),
      resource_id_(cfg_.provider.sidecar.container.resource_id),
      deps_(std::move(deps)) {
  units_.push_back(std::make_unique<unit::Unit>(
      project_id_, resource_id_, unit::UnitDeps{.stats_factory = deps_.stats_factory}));
}

Provider::~Provider() { Shutdown(); }

// Also runs from the destructor, so after an explicit call it runs a second time, and Cancel and
// Stop must tolerate that. Cancelling first tells work on the stream context to end before the
// units are stopped.
void Provider::Shutdown() {
  if (stream_ctx_) stream_ctx_->Cancel();
  for (auto& unit : units_) unit->Stop();
}

std::shared_ptr<workpool::ItemChannel> Provider::Start(const Context&) {
  // Created on the first call and kept, so later calls return the same channel.
  if (!channel_) channel_ = std::make_shared<workpool::ItemChannel>(0);
  return channel_;
}

void Provider::StartMetrics(const Context& ctx) {
  if (!cfg_.general.metrics.push.enabled) {
    log::Info().Msg("sidecar metrics collection disabled");
    return;
  }
  log::Info().Msg("starting sidecar metrics collection");
  StartSQLMetrics(ctx, platform::kube::podmeta::PodMetaFetcher(
                           cfg_.provider.sidecar.container.pod_metadata_projected_volume_path));
}

void Provider::StartSQLMetrics(const Context& ctx,
                               const platform::kube::podmeta::PodMetaFetcher& pod) {
  // Both preconditions are checked before anything is built. A non-null collector on the unit is
  // what marks the metrics as started.
  if (deps_.push_handler == nullptr) throw Error("sidecar metrics need the push-metrics handler");
  if (unit().MetricsCollector() != nullptr) throw Error("sidecar metrics already started");
  unit::SQLMetricsPlan plan;
  unit::SQLMetricsTarget& target = plan.target;
  target.const_labels = ConstantLabels(pod, project_id_, resource_id_);
  log::Info().Str("resource_id", resource_id_).Msg("starting pg_exporter");
  try {
    target.connection = db::ParseConfig(cfg_.provider.sidecar.container.local_dsn);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to parse local DSN for pg_exporter");
    throw;
  }
  target.application_db_name = cfg_.provider.sidecar.runner.application_db_name;
  // A configured application database overrides the one in the DSN; an empty setting keeps the
  // DSN's own.
  if (!target.application_db_name.empty()) target.connection.database = target.application_db_name;

  plan.collector_options = {metrics::collector::WithHostMetrics(false)};
  auto role_registry =
      std::make_shared<RoleLabelledRegistry>(deps_.push_handler->InternalRegistry(), pod);
  PodLabelCollector pod_labels = SetupPodLabels(pod, project_id_, resource_id_);
  target.pod_labels = pod_labels.collector;

  const config::SQLMetricsConfiguration& sql = cfg_.general.metrics.push.sql;
  plan.configs = sql.additional_configurations;
  // disable_default drops the default SQL file, the instance manager receiver and, below, the
  // emulated pod labels together. The additional configurations are kept either way.
  if (!sql.disable_default) {
    plan.configs.push_back({{kDefaultSQLMetricsPath}, std::chrono::seconds(60)});
    plan.collector_options.push_back(
        metrics::collector::WithInstanceManagerReceiver(pod_labels.labels));
  }
  target.emulate_kube_pod_labels = !sql.disable_default;
  plan.handler = deps_.push_handler;
  unit().StartSQLMetrics(ctx, std::move(plan), cfg_);
  // Reached only if StartSQLMetrics did not throw, so a failed start never hands the
  // role-labelling registry to the handler.
  deps_.push_handler->Refresh(std::move(role_registry));
}

std::string Provider::PoolDatabase() const {
  // An empty result can mean that the unit has no pool.
  db::Pgx* pool = unit().pool();
  return pool != nullptr ? pool->Config().database : "";
}

void Provider::Stream(const Context& ctx, const config::AgentConfiguration& cfg) {
  // Works from the configuration passed in, not from the cfg_ that StartMetrics uses.
  const config::SidecarConfiguration& sidecar = cfg.provider.sidecar;
  if (!sidecar.runner.enabled) {
    log::Info().Msg("sidecar stream runner is not enabled");
    return;
  }
  if (stream_ctx_) throw Error("sidecar streams already started");
  log::Info().Msg("starting sidecar runner");
  link::runner::RunnerClient client =
      link::runner::NewRunnerClient(sidecar.runner, deps_.runner_auth);
  // Doubles as the started flag tested above and as the handle that Shutdown cancels. run refers
  // into it, so it must not be reset while run is in use.
  stream_ctx_ = WithCancel(ctx);
  const Context& run = *stream_ctx_;
  std::shared_ptr<db::Pgx> pool;
  {
    // A database that accepts and never answers must not hold start-up.
    CancelableContext first = WithTimeout(run, deps_.connect_deadline);
    pool = db::Connect(first, sidecar.runner.local_dsn, "sentrel-runner", unit::UnitPoolOptions());
  }
  const std::string& app_db = sidecar.runner.application_db_name;
  // With a DSN for "postgres" and an application database "app", the first pool connects to
  // postgres, a second is created for app, and the first is closed. An empty or equal name keeps
  // the first pool.
  if (!app_db.empty() && app_db != pool->Config().database) {
    std::shared_ptr<db::Pgx> second;
    try {
      second = db::Pool::Create(pool->Config().WithDatabase(app_db));
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str("db_name", app_db)
          .Msg("failed to create connection pool to the maintenance database");
      // The first pool is closed on both ways out of this block, since it is no longer handed on
      // to the unit.
      pool->Close();
      throw;
    }
    pool->Close();
    pool = std::move(second);
  }
  // The plan's two callbacks capture locals of this call by reference, so they must have finished
  // running before Stream returns.
  unit::UnitPlan plan;
  plan.pool = std::move(pool);
  plan.runner = {client, sidecar.runner, sidecar.mnex_collector, ""};
  PodIdentity identity;
  // Once the runner is connected: the pod's labels, then what they select.
  plan.tables = [&]() -> std::optional<unit::TableStreamingPlan> {
    std::map<std::string, std::string> labels =
        platform::kube::podmeta::PodMetaFetcher(
            sidecar.container.pod_metadata_projected_volume_path)
            .Labels();
    // Set before the schema provider check because plan.stats needs the identity even when no
    // tables are streamed. The tables callback therefore has to run first; otherwise stats would
    // see an empty identity and use the runner's resource id as cluster id.
    identity = IdentityFromPodLabels(labels);
    const auto& schema_providers = cfg.agent.schema_providers;
    if (std::find(schema_providers.begin(), schema_providers.end(), kSidecarSchemaProvider) ==
        schema_providers.end()) {
      return std::nullopt;
    }
    return SchemaCollection(labels, identity.cluster_id, sidecar);
  };
  plan.stats = [&]() -> std::optional<unit::StatsPlan> {
    const config::StatsCollectorConfiguration& stats = sidecar.metrics.stats;
    if (!stats.enabled) {
      log::Info().Msg("sidecar stats collector is not enabled");
      return std::nullopt;
    }
    return unit::StatsPlan{stats,
                           {project_id_, identity.cluster_id.value_or(sidecar.runner.resource_id),
                            identity.group, identity.cluster_type}};
  };
  unit().Start(run, std::move(plan));
}

// An empty result means there is nothing to stream, an exception that the setup can't work. The
// skip cases come before the client check, so a pod that is skipped needs no schema client.
std::optional<unit::TableStreamingPlan> Provider::SchemaCollection(
    const std::map<std::string, std::string>& labels, std::optional<std::string> cluster_id,
    const config::SidecarConfiguration& sidecar) const {
  const std::string& text = sidecar.container.schema_collection_selector;
  if (text.empty()) return std::nullopt;
  platform::kube::meta::Selector selector;
  try {
    selector = platform::kube::meta::Selector::Parse(text);
  } catch (const std::exception&) {
    throw Wrap("failed to parse schema collection selector");
  }
  if (!selector.Matches(labels)) return std::nullopt;
  // A pod without a workloadType label compares unequal and is not skipped.
  if (SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "workloadType") ==
      kWitnessWorkload) {
    log::Info().Msg("skipping schema collection on witness node");
    return std::nullopt;
  }
  const std::string& resource_id = sidecar.runner.resource_id;
  // cluster_id is a copy, so the default stays local and the caller's identity remains unset. The
  // stats plan falls back to the same runner resource id, which keeps both streams under one
  // cluster id.
  if (!cluster_id) {
    log::Warn()
        .Str("resource_id", resource_id)
        .Msg("no clusterwrapper name found in pod labels, defaulting cluster_id to resource_id");
    cluster_id = resource_id;
  }
  if (!deps_.schemas_client)
    throw Error("error initializing table schema streamer: no schema client");
  return unit::TableStreamingPlan{
      .options = {{project_id_, *cluster_id, resource_id}, sidecar.runner.local_dsn},
      .client = deps_.schemas_client,
      .required = true};
}

}  // namespace sentrel::inventory::sidecar
