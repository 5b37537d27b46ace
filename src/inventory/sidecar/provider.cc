#include "inventory/sidecar/provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/kube/meta/label_selector.h"
#include "base/error.h"
#include "config/domains.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/pool.h"
#include "inventory/sidecar/pod_labels.h"
#include "inventory/sidecar/sql_metrics.h"
#include "log/log.h"
#include "metrics/swappable_handler.h"
#include "ai/streammanager/stream_manager.h"
#include "metrics/collector/otel_config.h"
#include "platform/kube/podmeta/pod_meta_fetcher.h"
#include "stats/collector.h"
#include "schema/tables/table_streaming.h"

namespace sentrel::ingestion::sidecar {
namespace {

constexpr char kSidecarSchemaProvider[] = "sidecar-schema";
constexpr char kWitnessWorkload[] = "mvk-node-witness";

std::string SidecarLabelKey(std::string_view domain, std::string_view name) {
  return fmt::format("{}/{}", domain, name);
}

std::optional<std::string> SidecarLabel(const std::map<std::string, std::string>& labels,
                                        std::string_view domain, std::string_view name) {
  auto it = labels.find(SidecarLabelKey(domain, name));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<statscollector::StatsCollectorRunner> SidecarStatsCollector(
    const config::StatsCollectorConfiguration& conf, db::Pgx& pool, runner::Runner& runner,
    const StatsTarget& target) {
  return statscollector::NewStatsCollector(conf, pool, runner, target.project_id, target.cluster_id,
                                           target.group_id, target.cluster_type);
}

}  // namespace

PodIdentity IdentityFromPodLabels(const std::map<std::string, std::string>& labels) {
  PodIdentity id;
  id.group = SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "group");
  std::optional<std::string> wrapper =
      SidecarLabel(labels, config::kAgentDomain, "clusterwrapper-name");
  id.cluster_id =
      wrapper ? wrapper
              : SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "parentGroupUUID");
  bool managed =
      wrapper.has_value() &&
      SidecarLabel(labels, config::kCloudServiceManagedResourceDomain, "managed-resource")
          .has_value();
  if (managed) {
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

Provider::Provider(std::string project_id, config::AgentConfiguration cfg, ProviderDeps deps)
    : project_id_(std::move(project_id)),
      cfg_(std::move(cfg)),
      resource_id_(cfg_.provider.sidecar.container.resource_id),
      deps_(std::move(deps)) {
  if (!deps_.stats_factory) deps_.stats_factory = SidecarStatsCollector;
}

Provider::~Provider() { Shutdown(); }

void Provider::Shutdown() {
  if (metrics_ctx_) metrics_ctx_->Cancel();
  if (collector_thread_.joinable()) collector_thread_.join();
  if (stream_ctx_) stream_ctx_->Cancel();
  // The collectors send through the runner and read through the pool.
  stats_.reset();
  tables_.reset();
  runner_.reset();
  mnex_.reset();
  if (pool_) pool_->Close();
  pool_.reset();
}

std::shared_ptr<workpool::ItemChannel> Provider::Start(const Context&) {
  if (!channel_) channel_ = std::make_shared<workpool::ItemChannel>(0);
  return channel_;
}

void Provider::StartMetrics(const Context& ctx) {
  if (!cfg_.general.metrics.push.enabled) {
    log::Info().Msg("sidecar metrics collection disabled");
    return;
  }
  log::Info().Msg("starting sidecar metrics collection");
  StartSQLMetrics(ctx, podmeta::PodMetaFetcher(
                           cfg_.provider.sidecar.container.pod_metadata_projected_volume_path));
}

void Provider::StartSQLMetrics(const Context& ctx, const podmeta::PodMetaFetcher& pod) {
  if (deps_.push_handler == nullptr) throw Error("sidecar metrics need the push-metrics handler");
  if (metrics_ctx_) throw Error("sidecar metrics already started");
  SQLMetricsTarget target;
  target.const_labels = ConstantLabels(pod, project_id_, resource_id_);
  log::Info().Str("resource_id", resource_id_).Msg("starting pg_exporter");
  try {
    target.connection = db::ParseConfig(cfg_.provider.sidecar.container.local_dsn);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to parse local DSN for pg_exporter");
    throw;
  }
  target.application_db_name = cfg_.provider.sidecar.runner.application_db_name;
  if (!target.application_db_name.empty()) target.connection.database = target.application_db_name;

  std::vector<otelcol::OTELConfOption> options{otelcol::WithHostMetrics(false)};
  auto role_registry =
      std::make_shared<RoleLabelledRegistry>(deps_.push_handler->InternalRegistry(), pod);
  PodLabelCollector pod_labels = SetupPodLabels(pod, project_id_, resource_id_);
  target.pod_labels = pod_labels.collector;

  const config::SQLMetricsConfiguration& sql = cfg_.general.metrics.push.sql;
  std::vector<config::SQLMetricsConfig> configs = sql.additional_configurations;
  if (!sql.disable_default) {
    configs.push_back({{kDefaultSQLMetricsPath}, std::chrono::seconds(60)});
    options.push_back(otelcol::WithInstanceManagerReceiver(pod_labels.labels));
  }
  target.emulate_kube_pod_labels = !sql.disable_default;
  for (auto& receiver :
       BuildPrometheusConfigs(ctx, configs, target, cfg_.general.metrics, *deps_.push_handler)) {
    options.push_back(otelcol::WithPrometheusSimpleReceiver(std::move(receiver)));
  }

  std::unique_ptr<otelcol::OTELCollector> collector = otelcol::NewOTELCollector(options, cfg_);
  collector->DryRun();
  collector_ = std::move(collector);
  metrics_ctx_ = WithCancel(ctx);
  collector_thread_ = std::jthread([collector = collector_.get(), run = Context(*metrics_ctx_)] {
    try {
      collector->Run(run);
    } catch (const std::exception& e) {
      log::Fatal().Err(e).Msg("failed to start metrics collector");
    }
  });
  deps_.push_handler->Refresh(std::move(role_registry));
}

std::string Provider::PoolDatabase() const { return pool_ ? pool_->Config().database : ""; }

void Provider::Stream(const Context& ctx, const config::AgentConfiguration& cfg) {
  const config::SidecarConfiguration& sidecar = cfg.provider.sidecar;
  if (!sidecar.runner.enabled) {
    log::Info().Msg("sidecar stream runner is not enabled");
    return;
  }
  if (stream_ctx_) throw Error("sidecar streams already started");
  log::Info().Msg("starting sidecar runner");
  runner::RunnerClient client = runner::NewRunnerClient(sidecar.runner, deps_.runner_auth);
  stream_ctx_ = WithCancel(ctx);
  const Context& run = *stream_ctx_;
  std::shared_ptr<db::Pgx> pool = db::Connect(run, sidecar.runner.local_dsn, "sentrel-runner");
  const std::string& app_db = sidecar.runner.application_db_name;
  if (!app_db.empty() && app_db != pool->Config().database) {
    std::shared_ptr<db::Pgx> second;
    try {
      second = db::Pool::Create(pool->Config().WithDatabase(app_db));
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str("db_name", app_db)
          .Msg("failed to create connection pool to the maintenance database");
      pool->Close();
      throw;
    }
    pool->Close();
    pool = std::move(second);
  }
  pool_ = pool;
  mnex_ = mnex::streammanager::NewMNEXResourceStreamManager(run, project_id_, resource_id_, pool_,
                                                            sidecar.mnex_collector);
  runner_ = runner::NewRunner(client.client, pool_, mnex_, sidecar.runner);
  runner_->Connect(run);

  std::map<std::string, std::string> labels =
      podmeta::PodMetaFetcher(sidecar.container.pod_metadata_projected_volume_path).Labels();
  PodIdentity identity = IdentityFromPodLabels(labels);

  const auto& schema_providers = cfg.agent.schema_providers;
  if (std::find(schema_providers.begin(), schema_providers.end(), kSidecarSchemaProvider) !=
      schema_providers.end()) {
    StartSchemaCollection(run, labels, identity.cluster_id, sidecar);
  }

  const config::StatsCollectorConfiguration& stats = sidecar.metrics.stats;
  if (!stats.enabled) {
    log::Info().Msg("sidecar stats collector is not enabled");
    return;
  }
  StatsTarget target{project_id_, identity.cluster_id.value_or(sidecar.runner.resource_id),
                     identity.group, identity.cluster_type};
  try {
    stats_ = deps_.stats_factory(stats, *pool_, *runner_, target);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to create the stats collector");
    throw;
  }
  try {
    stats_->Run(run);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to run the stats collector");
    throw;
  }
}

void Provider::StartSchemaCollection(const Context& ctx,
                                     const std::map<std::string, std::string>& labels,
                                     std::optional<std::string> cluster_id,
                                     const config::SidecarConfiguration& sidecar) {
  const std::string& text = sidecar.container.schema_collection_selector;
  if (text.empty()) return;
  apis::meta::Selector selector;
  try {
    selector = apis::meta::Selector::Parse(text);
  } catch (const std::exception&) {
    throw Wrap("failed to parse schema collection selector");
  }
  if (!selector.Matches(labels)) return;
  if (SidecarLabel(labels, config::kDistributedOperatorLabelDomain, "workloadType") ==
      kWitnessWorkload) {
    log::Info().Msg("skipping schema collection on witness node");
    return;
  }
  const std::string& resource_id = sidecar.runner.resource_id;
  if (!cluster_id) {
    log::Warn()
        .Str("resource_id", resource_id)
        .Msg("no clusterwrapper name found in pod labels, defaulting cluster_id to resource_id");
    cluster_id = resource_id;
  }
  if (!deps_.schemas_client)
    throw Error("error initializing table schema streamer: no schema client");
  tableschemas::StreamerOptions options{{project_id_, *cluster_id, resource_id},
                                        sidecar.runner.local_dsn};
  runner::Runner* runner = runner_.get();
  tables_ = tableschemas::TableStreaming::StartOrThrow(
      ctx, std::move(options), deps_.schemas_client,
      [runner](const tableschemas::RunnerMessage& m) { runner->Send(m); });
}

}  // namespace sentrel::ingestion::sidecar
