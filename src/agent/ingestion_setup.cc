#include "agent/ingestion_setup.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/server_connection.h"
#include "base/error.h"
#include "inventory/appdb_provider.h"
#include "inventory/appliance_provider.h"
#include "inventory/aws_provider.h"
#include "inventory/batch_exporter.h"
#include "inventory/fake_provider.h"
#include "inventory/ingest_client.h"
#include "inventory/kubernetes_provider.h"
#include "inventory/onprem/provider.h"
#include "inventory/sidecar/provider.h"
#include "log/log.h"
#include "schema/tables/table_hashes.h"

namespace sentrel::agent {

std::unique_ptr<inventory::Provider> SetupAWSProvider(const config::AgentConfiguration& cfg,
                                                      const IngestionParts& parts) {
  const config::AWSConfiguration& aws = cfg.provider.aws;
  std::unique_ptr<inventory::EnabledProjectFetcher> fetcher;
  std::unique_ptr<inventory::Accounter> accounter;
  if (aws.mode == "discover") {
    if (!parts.credentials) {
      log::Fatal().Msg("no credentials client configured for aws provider in discover mode");
    }
    if (!parts.projects) throw Error("the aws provider needs the service database");
    fetcher = std::make_unique<inventory::SentrelDBEnabledProjectFetcher>(*parts.projects);
    accounter = std::make_unique<inventory::CredentialsServiceAWSAccounter>(parts.credentials,
                                                                            CallTimeout(cfg));
  } else if (aws.mode == "constant") {
    if (aws.constant.project_id.empty()) {
      log::Fatal().Msg("no project ID configured for aws provider in constant mode");
    }
    fetcher = std::make_unique<inventory::ConstantEnabledProjectFetcher>(
        std::vector<db::servicedb::Project>{
            {aws.constant.project_id, {aws.constant.regions, aws.constant.services}}});
    accounter = std::make_unique<inventory::ConstantAWSAccounter>(aws.constant.project_id);
  }
  return std::make_unique<inventory::AWSProvider>(std::move(fetcher), std::move(accounter),
                                                  platform::aws::NewSession(), aws.poll_interval);
}

void InitializeRepositories(IngestionParts& parts, db::Pgx* app_db, db::Pgx* service_db) {
  if (app_db != nullptr)
    parts.clusters = std::make_unique<db::servicedb::PgClustersRepository>(*app_db);
  if (service_db != nullptr) {
    parts.storage_locations =
        std::make_unique<db::servicedb::PgStorageLocationRepository>(*service_db);
    parts.projects = std::make_unique<db::servicedb::PgProjectsRepository>(*service_db);
  }
}

std::vector<std::unique_ptr<inventory::Provider>> SetupProviders(
    const config::AgentConfiguration& cfg, KubernetesAccess* kube, const IngestionParts& parts,
    link::featureflags::FeatureFlagGetter& flags, const OnPremServices& onprem) {
  std::vector<std::unique_ptr<inventory::Provider>> out;
  for (const std::string& id : cfg.agent.providers) {
    if (id == "appdb") {
      if (!parts.clusters || !parts.storage_locations) {
        throw Error("the appdb provider needs the application and service databases");
      }
      out.push_back(std::make_unique<inventory::AppDBProvider>(
          *parts.clusters, *parts.storage_locations, flags, cfg.provider.appdb));
    } else if (id == "appliance") {
      if (kube == nullptr || !kube->manager) {
        throw Error("the appliance provider needs Kubernetes access");
      }
      out.push_back(
          std::make_unique<inventory::ApplianceProvider>(cfg.provider.appliance, *kube->manager));
    } else if (id == "aws") {
      out.push_back(SetupAWSProvider(cfg, parts));
    } else if (id == "fake") {
      out.push_back(std::make_unique<inventory::FakeProvider>());
    } else if (id == "k8s") {
      if (kube == nullptr || !kube->manager) {
        throw Error("the k8s provider needs Kubernetes access");
      }
      std::string location_id = cfg.dispatcher.enabled ? cfg.dispatcher.location_id : "";
      out.push_back(std::make_unique<inventory::KubernetesProvider>(
          cfg.agent.project_id, location_id, cfg.provider.k8s, *kube->manager,
          cfg.dispatcher.capabilities.provisioning.managed_by_label));
    } else if (id == "onprem") {
      std::vector<inventory::onprem::ProviderOption> options{
          inventory::onprem::WithRunnerAuth(onprem.runner_auth),
          inventory::onprem::WithPushRegistry(onprem.push_registry)};
      if (onprem.server_channel) {
        options.push_back(inventory::onprem::WithSchemasClient(
            schema::tables::NewGrpcTableHashClient(onprem.server_channel, CallTimeout(cfg))));
      }
      out.push_back(std::make_unique<inventory::onprem::Provider>(cfg.agent.project_id, cfg,
                                                                  std::move(options)));
    } else if (id == "sidecar") {
      inventory::sidecar::ProviderDeps deps;
      deps.runner_auth = onprem.runner_auth;
      deps.push_handler = onprem.push_handler;
      if (onprem.server_channel)
        deps.schemas_client =
            schema::tables::NewGrpcTableHashClient(onprem.server_channel, CallTimeout(cfg));
      out.push_back(std::make_unique<inventory::sidecar::Provider>(cfg.agent.project_id, cfg,
                                                                   std::move(deps)));
    } else {
      log::Fatal().Str("provider_id", id).Msg("could not find provider for id");
    }
  }
  return out;
}

void InitializeIngestionExporter(const Context& ctx, const config::AgentConfiguration& cfg,
                                 IngestionParts& parts,
                                 const std::shared_ptr<grpc::Channel>& server_channel,
                                 const std::shared_ptr<grpc::Channel>& internal_channel,
                                 workpool::ProviderWorkpool& pool) {
  std::vector<std::pair<std::string, std::shared_ptr<workpool::ItemChannel>>> channels;
  for (const auto& provider : parts.providers) {
    const std::string id = provider->ID();
    log::Info().Str("id", id).Msg("starting provider");
    try {
      channels.emplace_back(id, provider->Start(ctx));
    } catch (const std::exception& e) {
      log::Error().Str("id", id).Err(e).Msg("error starting provider");
      throw;
    }
    if (auto* metrics = dynamic_cast<inventory::MetricsProvider*>(provider.get());
        metrics != nullptr && cfg.general.metrics.push.enabled) {
      metrics->StartMetrics(ctx);
    }
    if (auto* stream = dynamic_cast<inventory::StreamProvider*>(provider.get())) {
      stream->Stream(ctx, cfg);
    }
  }

  const std::string& header = cfg.general.client.scope_grpc_header;
  if (cfg.agent.sentrel_server == kStdoutServer) {
    parts.exporter = std::make_shared<inventory::PassThroughExporter>(
        header, inventory::NewLoggingIngestClient());
  } else {
    parts.exporter = inventory::NewBatchExporter(
        ctx, inventory::NewGrpcIngestClient(server_channel, CallTimeout(cfg)),
        internal_channel
            ? inventory::NewGrpcInternalIngestClient(internal_channel, CallTimeout(cfg))
            : nullptr,
        header,
        {inventory::WithBatchSize(cfg.agent.batch.size),
         inventory::WithDisablePartitioning(cfg.agent.batch.disable_partitioning),
         inventory::WithSendTimeout(CallTimeout(cfg))});
  }

  for (auto& [id, channel] : channels) {
    log::Info().Str("provider_id", id).Msg("registering ingestion worker in pool");
    try {
      pool.RegisterChannel(id, channel);
    } catch (const std::exception&) {
      throw Wrap("failed to register provider with work pool");
    }
  }
  try {
    pool.RegisterExporter<inventory::ProjectScopedIngestion>(parts.exporter);
  } catch (const std::exception&) {
    throw Wrap("error registering ingestion exporter");
  }
}

}  // namespace sentrel::agent
