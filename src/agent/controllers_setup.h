// Start-up's controllers on the shared controller manager: with
// `operator.enabled`, the application and application-route controllers
// (unless `operator.sentrel_app_controller.disabled`).
#pragma once

#include "agent/kubernetes_access.h"
#include "base/context.h"
#include "config/configuration.h"

namespace sentrel::agent {

// Throws Error when the controllers are enabled without Kubernetes access,
// or when one cannot be built; start-up ends with it.
void InitControllers(const Context& ctx, const config::AgentConfiguration& cfg,
                     KubernetesAccess* kube);

}  // namespace sentrel::agent
