// Mirrors each ExternalService (an endpoint outside the cluster, an IP
// address or a DNS host name with ports) into its target namespace: the
// Namespace (created when missing), a Service named like the ExternalService
// and, where a DNS alias cannot serve, an EndpointSlice with the endpoint's
// IPv4 addresses.
//
// Two labels on every mirrored object name the ExternalService that manages
// it. When that one is deleted, management passes to another ExternalService
// that maps to the object; without one the object is deleted. A Service or
// EndpointSlice that someone else manages and that differs from what an
// ExternalService wants is reported in that ExternalService's status
// ("Resource Conflict") and never changed.
//
// Every write to a mirrored object ends its pass with an immediate requeue,
// so one pass makes at most one change. Desired objects carry the API
// server's defaults (port protocol "TCP", target port = port), so a converged
// object is not written again. Host names are resolved through `Resolver`,
// each lookup bounded by the resolver; nothing is resolved while an
// ExternalService is being deleted, so a name that no longer resolves never
// keeps its finalizer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/agent/external_service.h"
#include "apis/core/endpoint_slice.h"
#include "apis/core/namespace.h"
#include "apis/core/service.h"
#include "base/context.h"
#include "config/configuration.h"
#include "kube/clustercontrollers/resolver.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"

namespace sentrel::kube::clustercontrollers {

// "<agent domain>/external-service-controller-finalizer", and the bare form
// that earlier versions wrote.
std::string ExternalServiceFinalizer();
inline constexpr char kBareExternalServiceFinalizer[] = "external-service-controller-finalizer";
// "<agent domain>/managed-by-external-service-name" and "...-namespace".
std::string ManagedByNameLabel();
std::string ManagedByNamespaceLabel();
// The field index of ExternalServices by `spec.serviceNamespace`.
inline constexpr char kServiceNamespaceIndex[] = "spec.serviceNamespace";

// The Service the ExternalService wants (with the API server's defaults).
apis::core::Service ServiceFromExternalService(const apis::agent::ExternalService& es);
// Whether the ExternalService wants an EndpointSlice: an IP literal, or a
// host name with a port that is not plain.
bool WantsEndpointSlice(const apis::agent::ExternalService& es);
// The IPv4 addresses the EndpointSlice carries; throws Error with the text
// of the failure.
std::vector<std::string> ResolvedEndpointAddresses(const Context& ctx, Resolver& resolver,
                                                   const std::string& address);

class ExternalServiceReconciler : public platform::kube::Reconciler {
 public:
  ExternalServiceReconciler(platform::kube::Client& client, std::shared_ptr<Resolver> resolver);

  platform::kube::Result Reconcile(const Context& ctx,
                                   const platform::kube::Request& request) override;

  // The ExternalServices whose `spec.serviceNamespace` is `target_namespace`
  // (and, given `name`, of that name), in the order the cache lists them.
  std::vector<platform::kube::Request> MapToExternalServices(const Context& ctx,
                                                             const std::string& target_namespace,
                                                             const std::string* name);

 private:
  using Step = std::optional<platform::kube::Result>;
  struct Pass;

  Step ReconcileNamespace(Pass& pass);
  Step ReconcileService(Pass& pass, std::optional<apis::agent::ConflictingResource>& conflict);
  Step UpdateManagedService(Pass& pass, const apis::core::Service& existing,
                            const apis::core::Service& desired);
  Step ReconcileEndpointSlice(Pass& pass,
                              std::optional<apis::agent::ConflictingResource>& conflict);
  Step UpdateManagedEndpointSlice(Pass& pass, const apis::core::EndpointSlice& existing,
                                  const std::optional<apis::core::EndpointSlice>& desired,
                                  bool wanted);
  // Sets the management labels of `labels` to a successor; false when none.
  bool SetNewManagingExternalService(Pass& pass, std::map<std::string, std::string>& labels,
                                     const std::string& target_namespace, const std::string* name);
  std::optional<apis::core::EndpointSlice> EndpointSliceFromExternalService(Pass& pass);

  platform::kube::Client& client_;
  const std::shared_ptr<Resolver> resolver_;
};

// Registers the field index and the controller with `manager` unless the
// operator is disabled or the controller is switched off. `resolver` null:
// a SystemResolver with a 5 s bound. Throws what registration throws.
void NewExternalServiceController(const Context& ctx, platform::kube::Manager& manager,
                                  const config::AgentConfiguration& cfg,
                                  std::shared_ptr<Resolver> resolver = nullptr);

}  // namespace sentrel::kube::clustercontrollers
