// The admission components of the data-plane kinds, for a data-plane
// operator's webhook server: the defaulters and validators of DataPlane,
// Region and RegionalResource, and the validators of AzureDNSZone and
// DPWorkloadSpireEntry. The agent itself registers none of them.
//
// Every refusal is the text of the error a component throws; warnings are
// always empty. Decisions are worked out afresh from the cluster's objects
// (listed through the manager's client) and, for data planes and regions,
// from the provisioning and credential services that the registering process
// supplies.
//
// Process-local state, and why one replica: the DataPlane defaulter holds one
// lock over the whole GCP network allocation (list, hash, choice), the
// DataPlane validator one over its count of GCP data planes, and the Region
// validator one over each region creation together with the keys of the
// regions it admitted in the last 2 seconds. None of this is shared between
// processes, so the webhook must run as one replica: two replicas could hand
// one GCP configuration to two data planes or admit one region twice.
//
// Outgoing calls carry the user context under kUserContextKey as a value of
// the call's RequestContext, which the services send as request metadata.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "carried/apis/dataplane/definitions.h"
#include "carried/skeleton/metadata.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::platform::kube {
class Client;
}  // namespace sentrel::platform::kube
namespace sentrel::platform::webhook {
class CustomValidator;
class Server;
}  // namespace sentrel::platform::webhook

namespace sentrel::apis::dataplane {

// The request-metadata entry that carries the caller's user context.
inline const skeleton::Key kUserContextKey = "user-context";

// The provisioning service, as the registering process reaches it. Admission
// asks only GetPgClusterIds, always with `flag` false, and counts its ids:
// each is one Postgres cluster still placed on the Kubernetes cluster.
// Failures are thrown.
class ProvisioningClient {
 public:
  virtual ~ProvisioningClient() = default;
  virtual std::vector<std::string> GetPgClusterIds(const skeleton::RequestContext& ctx,
                                                   const std::string& k8s_cluster_id,
                                                   bool flag) = 0;
  virtual void RegisterK8sCluster(const skeleton::RequestContext& ctx,
                                  const std::array<std::string, 7>& values) = 0;
  virtual void UnregisterK8sCluster(const skeleton::RequestContext& ctx,
                                    const std::string& k8s_cluster_id) = 0;
};

// The credentials service. Admission asks only GetCustomerInfo: a failure
// means the project is not registered; otherwise the section of the region's
// provider is entirely empty when the project holds no credentials for it.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual std::vector<std::string> FilterOutNonExistProjects(
      const skeleton::RequestContext& ctx, const std::vector<std::string>& project_ids) = 0;
  virtual definitions::CustomerInfo GetCustomerInfo(const skeleton::RequestContext& ctx,
                                                    const std::string& project_id,
                                                    const std::string& cloud_provider,
                                                    const std::string& account_id) = 0;
  virtual void UpdateAzureCustomerInfo(const skeleton::RequestContext& ctx,
                                       const std::string& project_id,
                                       const definitions::AzureAccount& account) = 0;
};

// What the components are registered with. The scheme must hold the
// data-plane kinds and, like the client, outlive the server.
struct WebhookManager {
  const platform::kube::meta::Scheme& scheme;
  platform::webhook::Server& server;
  platform::kube::Client& client;
};

// DataPlane: defaulter (common defaults, per-cloud settings, the GCP network
// allocation) and validator.
void SetupDataPlaneWebhookWithManager(const WebhookManager& mgr,
                                      std::shared_ptr<ProvisioningClient> provisioning);

// The Region validator; `clock` times the 2-second memory of admitted
// regions and must outlive the validator.
std::shared_ptr<platform::webhook::CustomValidator> NewRegionValidator(
    std::shared_ptr<ProvisioningClient> provisioning, platform::kube::Client& client,
    std::shared_ptr<Credential> credential, const Clock& clock = RealClock());

// Region: defaulter and the validator of NewRegionValidator.
void SetupRegionWebhookWithManager(const WebhookManager& mgr,
                                   std::shared_ptr<ProvisioningClient> provisioning,
                                   std::shared_ptr<Credential> credential,
                                   const Clock& clock = RealClock());

// RegionalResource: defaulter and validator.
void SetupRegionalResourceWebhookWithManager(const WebhookManager& mgr);

// AzureDNSZone and DPWorkloadSpireEntry: validators only.
void SetupAzureDNSZoneWebhookWithManager(const WebhookManager& mgr);
void SetupDPWorkloadSpireEntryWebhookWithManager(const WebhookManager& mgr);

}  // namespace sentrel::apis::dataplane
