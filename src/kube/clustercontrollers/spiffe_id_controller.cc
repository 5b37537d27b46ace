/*
 * Keeps the federatesWith list of the configured ClusterSPIFFEIDs equal to the allowed trust
 * domains plus those of the ClusterFederatedTrustDomains, without the agent's own.
 * SetupClusterSPIFFEIDController creates the controller and SetupWithManager registers it. An
 * event on a configured object leads to a reconcile of that object, and one on a federated trust
 * domain to a reconcile of all configured names. Reconcile works out the full list each time, so
 * it does not matter which event caused it.
 */
#include "kube/clustercontrollers/spiffe_id_controller.h"

#include <algorithm>
#include <set>

#include "apis/spire/cluster_spiffe_id.h"
#include "log/log.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::clustercontrollers {

ClusterSPIFFEIDController::ClusterSPIFFEIDController(
    platform::kube::Manager& manager, config::SPIFFEIDControllerConfiguration ctrl_config,
    config::SPIFFEConfiguration spiffe_config)
    : client_(manager.client()),
      ctrl_config_(std::move(ctrl_config)),
      spiffe_config_(std::move(spiffe_config)) {}

// The controller has to be owned by a shared pointer, because SetupWithManager calls
// shared_from_this, which throws otherwise.
std::shared_ptr<ClusterSPIFFEIDController> NewClusterSPIFFEIDController(
    platform::kube::Manager& manager, config::SPIFFEIDControllerConfiguration ctrl_config,
    config::SPIFFEConfiguration spiffe_config) {
  return std::make_shared<ClusterSPIFFEIDController>(manager, std::move(ctrl_config),
                                                     std::move(spiffe_config));
}

std::vector<platform::kube::Request> ClusterSPIFFEIDController::ReconcileAllClusterSPIFFEIDs()
    const {
  std::vector<platform::kube::Request> out;
  // The namespace is left empty because the objects are cluster-scoped. A configured name without
  // an object is harmless: Reconcile finds nothing and returns.
  for (const std::string& name : ctrl_config_.cluster_spiffe_ids) out.push_back({"", name});
  return out;
}

void ClusterSPIFFEIDController::SetupWithManager(const Context& ctx,
                                                 platform::kube::Manager& manager) {
  // The names are copied into the function, so the filter does not depend on the controller's
  // lifetime.
  auto configured = [names =
                         ctrl_config_.cluster_spiffe_ids](const platform::kube::ObjectPtr& object) {
    return std::find(names.begin(), names.end(), platform::kube::NameOf(*object)) != names.end();
  };
  platform::kube::Predicate only_configured{
      .create = [configured](const platform::kube::CreateEvent& e) { return configured(e.object); },
      .update =
          [configured](const platform::kube::UpdateEvent& e) { return configured(e.new_object); },
  };
  // The watch function holds a weak pointer so that it does not keep the controller alive; once
  // the controller is gone it asks for no reconciles.
  std::weak_ptr<ClusterSPIFFEIDController> self = weak_from_this();
  platform::kube::ControllerBuilder(manager)
      .For<apis::spire::ClusterSPIFFEID>({only_configured})
      .Watches<apis::spire::ClusterFederatedTrustDomain>([self](const Context&, const json::Json&) {
        auto me = self.lock();
        return me ? me->ReconcileAllClusterSPIFFEIDs() : std::vector<platform::kube::Request>{};
      })
      .Complete(ctx, shared_from_this());
}

platform::kube::Result ClusterSPIFFEIDController::Reconcile(
    const Context& ctx, const platform::kube::Request& request) {
  log::Logger logger = log::Default().With("clusterSPIFFEID", request.name);
  logger.Debug().Msg("reconciling clusterSPIFFEID");

  apis::spire::ClusterSPIFFEID object;
  try {
    object = client_.Get<apis::spire::ClusterSPIFFEID>(ctx, request);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("failed to get clusterSPIFFEID " + request.namespace_ + "/" +
                              request.name);
    if (platform::kube::IsNotFound(e)) return {};
    throw;
  }

  // The set removes duplicates and sorts. With b and a allowed, b and own federated, and own as
  // the agent's trust domain, the result is a, b.
  std::set<std::string> domains(spiffe_config_.allowed_trust_domains.begin(),
                                spiffe_config_.allowed_trust_domains.end());
  std::vector<apis::spire::ClusterFederatedTrustDomain> federated;
  try {
    federated = client_.List<apis::spire::ClusterFederatedTrustDomain>(ctx);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("failed to list clusterFederatedTrustDomains for clusterSPIFFEID " +
                              request.name);
    throw;
  }
  logger.Debug()
      .Int("federatedTrustDomainCount", static_cast<int64_t>(federated.size()))
      .Msg("fetched federated trust domains");
  for (const auto& d : federated) domains.insert(d.spec.trust_domain);
  // Erasing comes after both sources are merged, so the own domain is dropped whichever one named
  // it.
  domains.erase(spiffe_config_.trust_domain);

  // std::set<std::string> orders by bytes.
  std::vector<std::string> federates_with(domains.begin(), domains.end());
  logger.Debug()
      .Strs("federatesWith", federates_with)
      .Msg("fetched federatesWith list for clusterSPIFFEID");
  // The comparison depends on order, so a stored b, a is patched once to a, b. The event of that
  // patch then finds equal lists and ends here, which stops a loop.
  if (federates_with == object.spec.federates_with) return {};

  logger.Info().Msg("updating federatesWith list");
  // A merge patch replaces an array as a whole and leaves the other spec fields alone. An empty
  // list is sent as an empty array and so clears the stored one.
  json::Json patch = {{"spec", {{"federatesWith", federates_with}}}};
  try {
    client_.Patch(ctx, client_.scheme()->ToJson(object), platform::kube::PatchType::kMerge, patch);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("failed to patch clusterSPIFFEID");
    throw;
  }
  return {};
}

// Returns false when the settings switch the controller off and true once it is registered; a
// setup failure is logged and thrown.
bool SetupClusterSPIFFEIDController(const Context& ctx, platform::kube::Manager& manager,
                                    const config::AgentConfiguration& cfg) {
  if (!cfg.general.spiffe.enabled || cfg.general.spiffeid_controller.disabled) return false;
  log::Info().Msg("Initializing ClusterSPIFFEID controller");
  try {
    // The pointer is not kept here; the controller lives on through the shared pointer that
    // SetupWithManager gives to Complete.
    NewClusterSPIFFEIDController(manager, cfg.general.spiffeid_controller, cfg.container.spiffe)
        ->SetupWithManager(ctx, manager);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("Failed to setup ClusterSPIFFEID controller");
    throw;
  }
  return true;
}

}  // namespace sentrel::kube::clustercontrollers
