// Start-up of estate ingestion: the providers that `agent.providers` lists
// (`SetupProviders`), and `InitializeIngestionExporter`, which starts them,
// builds the exporter and registers both in the work pool.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <vector>

#include "agent/kubernetes_access.h"
#include "base/context.h"
#include "config/configuration.h"
#include "db/pgx.h"
#include "db/servicedb/clusters_repository.h"
#include "db/servicedb/projects_repository.h"
#include "db/servicedb/storage_location_repository.h"
#include "inventory/contracts.h"
#include "link/featureflags/feature_flags.h"
#include "link/runner/runner_client.h"
#include "metrics/swappable_handler.h"
#include "platform/prom/registry.h"
#include "workpool/provider_workpool.h"

namespace sentrel::agent {

// Declare it before the work pool that holds the exporter too, so that the
// pool lets go of the exporter first.
struct IngestionParts {
  // Over the platform's database pools (null without them); declared first,
  // so the providers that read through them end before them.
  std::unique_ptr<db::servicedb::ClustersRepository> clusters;
  std::unique_ptr<db::servicedb::StorageLocationRepository> storage_locations;
  std::unique_ptr<db::servicedb::ProjectsRepository> projects;
  // The credentials-service connection (null unless configured).
  std::shared_ptr<grpc::Channel> credentials;
  // In the order of `agent.providers`. Declared before the exporter, which
  // therefore ends first: its callbacks may reach into them.
  std::vector<std::unique_ptr<inventory::Provider>> providers;
  std::shared_ptr<inventory::Exporter> exporter;
};

// The repositories of the platform's databases: the clusters over the
// application database, the storage locations and projects over the service
// database; each is left null without its pool. The pools must outlive
// `parts`.
void InitializeRepositories(IngestionParts& parts, db::Pgx* app_db, db::Pgx* service_db);

// What the on-premises and sidecar providers need of start-up: the server
// connection (for the table hashes; null in "stdout" mode), how their
// runners prove themselves to the dispatcher, the push-metrics registry, and
// the push-metrics endpoint (which must outlive the providers).
struct OnPremServices {
  std::shared_ptr<grpc::Channel> server_channel;
  link::runner::RunnerAuth runner_auth;
  std::shared_ptr<platform::prom::Registerer> push_registry;
  metrics::SwappableHandler* push_handler = nullptr;
};

// The listed providers that this agent has, in list order. A listed
// identifier that names no provider at all ends the process through the
// fatal entry "could not find provider for id". `kube` is null
// without Kubernetes access (start-up has already failed when "k8s" needs
// it). The service-database provider reads through the repositories of
// `parts` and `flags`, which must outlive it.
std::vector<std::unique_ptr<inventory::Provider>> SetupProviders(
    const config::AgentConfiguration& cfg, KubernetesAccess* kube, const IngestionParts& parts,
    link::featureflags::FeatureFlagGetter& flags, const OnPremServices& onprem = {});

// The AWS provider by `provider.aws.mode`: "discover" over the projects
// repository and the credentials service (without that connection the
// process ends through a fatal entry), "constant" with the configured
// project and the agent's own AWS identity (an empty project id ends the
// process), any other mode with neither, so that its Start fails.
std::unique_ptr<inventory::Provider> SetupAWSProvider(const config::AgentConfiguration& cfg,
                                                      const IngestionParts& parts);

// Starts every provider ("starting provider"; a failure is logged "error
// starting provider" and thrown), builds the batch exporter (or, for the
// "stdout" server, the pass-through exporter over the logging client) and
// registers the providers' channels and the exporter in `pool`. The
// channels may be null: `server_channel` in "stdout" mode,
// `internal_channel` without an internal server.
void InitializeIngestionExporter(const Context& ctx, const config::AgentConfiguration& cfg,
                                 IngestionParts& parts,
                                 const std::shared_ptr<grpc::Channel>& server_channel,
                                 const std::shared_ptr<grpc::Channel>& internal_channel,
                                 workpool::ProviderWorkpool& pool);

}  // namespace sentrel::agent
