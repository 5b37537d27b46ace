/*
 * Registers the cluster controllers on the manager held by the agent's Kubernetes access, guided
 * by the operator section of the configuration. The operator switch is tested first, then the
 * access, then each controller's own switch. Registration runs in sequence on the caller's thread,
 * so an exception from one step leaves the later controllers unregistered.
 */
#include "agent/controllers_setup.h"

#include "kube/clustercontrollers/external_service_controller.h"
#include "kube/clustercontrollers/namespace_controller.h"
#include "kube/clustercontrollers/spiffe_id_controller.h"
#include "kube/controller/controllers.h"
#include "log/log.h"

namespace sentrel::agent {

void InitControllers(const Context& ctx, const config::AgentConfiguration& cfg,
                     KubernetesAccess* kube) {
  log::Info().Msg("Initializing sentrel agent controllers");
  if (!cfg.operator_.enabled) {
    log::Info().Msg("controllers are disabled");
    return;
  }
  // Checked only once the operator is known to be enabled, so an agent without Kubernetes access
  // still starts when it is off.
  if (kube == nullptr || !kube->manager) {
    throw Error("kubernetes clientset is nil, cannot initialize controllers");
  }
  platform::kube::Manager& manager = *kube->manager;
  if (!cfg.operator_.namespace_controller.disabled) {
    log::Debug().Msg("Initializing namespace controller");
    kube::clustercontrollers::NewNamespaceController(ctx, manager, cfg);
  }
  if (!cfg.operator_.external_service_controller.disabled) {
    log::Debug().Msg("Initializing external service controller");
    kube::clustercontrollers::NewExternalServiceController(ctx, manager, cfg);
  }
  // One switch covers both the application and the route controller.
  if (!cfg.operator_.sentrel_app_controller.disabled) {
    log::Debug().Msg("Initializing SentrelApp controller");
    kube::controller::NewSentrelAppController(ctx, manager, cfg);
    kube::controller::NewSentrelAppRouteController(ctx, manager, cfg);
  }
  kube::clustercontrollers::SetupClusterSPIFFEIDController(ctx, manager, cfg);
}

}  // namespace sentrel::agent
