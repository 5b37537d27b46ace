// The agent's controllers of installed applications, run on the shared
// controller manager.
//
// `NewSentrelAppController` installs each SentrelApp through a kapp-controller
// PackageInstall in a target namespace named by the application's id (with
// its service account, role, role binding and values secrets), mirrors the
// installation's progress in the application's status and keeps one
// SentrelAppRoute per service the installed package exposes.
// `NewSentrelAppRouteController` exposes each route through a node port, a
// load balancer, an access route of the access-control group or the
// in-cluster address, and reports the connection data in its status.
//
// Both register their controller with the manager (which starts it at once
// when it runs) and return; a controller that the configuration disables is
// not registered. Each runs one reconcile at a time on the manager's worker
// and keeps no state between passes other than its settings (and the
// application controller's route implementation, which may change once, to
// access routes, when the cluster starts serving them).
//
// Throws Error when the controller cannot be built: no route implementation
// fits the networking settings, the registry prefix is empty, or the
// manager refuses the registration.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "config/configuration.h"
#include "platform/kube/manager.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::kube::controller {

void NewSentrelAppController(const Context& ctx, platform::kube::Manager& manager,
                             config::AgentConfiguration cfg);
void NewSentrelAppRouteController(const Context& ctx, platform::kube::Manager& manager,
                                  config::AgentConfiguration cfg);

// The route implementation the cluster and the networking settings allow:
// "AppRoute" when the cluster serves the access-control group's AppRoute,
// else "LoadBalancer" when public or private load balancers are enabled,
// else "NodePort" when node ports are; otherwise throws Error.
std::string AppRouteTypeForConfig(const Context& ctx, platform::kube::RestMapper& mapper,
                                  const config::NetworkingCapability& networking);

// "<protocol>://<host>" followed by ":<port>" when the port is not 0.
std::string UrlFromInfo(std::string_view protocol, std::string_view host, int32_t port);

}  // namespace sentrel::kube::controller
