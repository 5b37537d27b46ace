// Keeps `spec.federatesWith` of the configured ClusterSPIFFEID objects equal
// to the sorted set of every ClusterFederatedTrustDomain's trust domain in the
// cluster plus the configured allowed trust domains, less the own trust
// domain, so that the workloads those objects select federate with the same
// trust domains the injected agents accept.
//
// Each reconcile recomputes the list from the cache and sends a JSON merge
// patch holding only `spec.federatesWith` when the list differs (order
// included); an equal list sends nothing. A change of any trust-domain object
// reconciles every configured name; changes of unconfigured ClusterSPIFFEIDs
// are filtered out. The reconciler keeps only its settings.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"

namespace sentrel::kube::clustercontrollers {

class ClusterSPIFFEIDController : public platform::kube::Reconciler,
                                  public std::enable_shared_from_this<ClusterSPIFFEIDController> {
 public:
  ClusterSPIFFEIDController(platform::kube::Manager& manager,
                            config::SPIFFEIDControllerConfiguration ctrl_config,
                            config::SPIFFEConfiguration spiffe_config);

  // Registers the controller with `manager`; throws the builder's error.
  void SetupWithManager(const Context& ctx, platform::kube::Manager& manager);

  platform::kube::Result Reconcile(const Context& ctx,
                                   const platform::kube::Request& request) override;

  // One request per configured name, in configured order.
  std::vector<platform::kube::Request> ReconcileAllClusterSPIFFEIDs() const;

 private:
  platform::kube::Client& client_;
  const config::SPIFFEIDControllerConfiguration ctrl_config_;
  const config::SPIFFEConfiguration spiffe_config_;
};

std::shared_ptr<ClusterSPIFFEIDController> NewClusterSPIFFEIDController(
    platform::kube::Manager& manager, config::SPIFFEIDControllerConfiguration ctrl_config,
    config::SPIFFEConfiguration spiffe_config);

// Start-up's entry: registers the controller when `enabled` of
// `general.spiffe` is true and `disabled` of `general.spiffeid_controller` is
// false (logging "Initializing ClusterSPIFFEID controller"), with the SPIFFE
// settings the injected agents receive (`container.spiffe`). True when it
// registered; a registration failure is logged and thrown.
bool SetupClusterSPIFFEIDController(const Context& ctx, platform::kube::Manager& manager,
                                    const config::AgentConfiguration& cfg);

}  // namespace sentrel::kube::clustercontrollers
