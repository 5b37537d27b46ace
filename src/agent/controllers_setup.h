// Start-up's registration of the agent's controllers on the running
// controller manager of its Kubernetes access.
#pragma once

#include "agent/kubernetes_access.h"
#include "base/context.h"
#include "config/configuration.h"

namespace sentrel::agent {

// With `enabled` of `operator`: the namespace controller, the external
// service controller, the application and application-route controllers
// and, with SPIFFE on, the ClusterSPIFFEID controller, each unless switched
// off. Throws the first registration error, and Error when the operator is
// enabled without Kubernetes access; start-up ends with it.
void InitControllers(const Context& ctx, const config::AgentConfiguration& cfg,
                     KubernetesAccess* kube);

}  // namespace sentrel::agent
