#include "agent/controllers_setup.h"

#include "controller/controllers.h"
#include "log/log.h"

namespace sentrel::agent {

void InitControllers(const Context& ctx, const config::AgentConfiguration& cfg,
                     KubernetesAccess* kube) {
  log::Info().Msg("Initializing sentrel agent controllers");
  if (!cfg.operator_.enabled) {
    log::Info().Msg("controllers are disabled");
    return;
  }
  if (kube == nullptr || !kube->manager) {
    throw Error("kubernetes clientset is nil, cannot initialize controllers");
  }
  if (!cfg.operator_.sentrel_app_controller.disabled) {
    log::Debug().Msg("Initializing SentrelApp controller");
    controller::NewSentrelAppController(ctx, *kube->manager, cfg);
    controller::NewSentrelAppRouteController(ctx, *kube->manager, cfg);
  }
}

}  // namespace sentrel::agent
