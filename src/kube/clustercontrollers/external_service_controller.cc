/*
 * Mirrors an ExternalService into its target namespace as a Service and, where needed, an
 * EndpointSlice, and creates that namespace if absent. Reconcile advances in small steps:
 * finalizer, pending status, namespace, Service, slice, then the final status or, on deletion,
 * removal of the finalizer. A step that changed the cluster ends the pass and asks for another, so
 * the last stage runs only when all mirrored objects are settled. Ownership lives in two labels on
 * these objects; those labelled otherwise are left alone and at most reported as conflicts.
 */
#include "kube/clustercontrollers/external_service_controller.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "config/domains.h"
#include "log/log.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::clustercontrollers {

using apis::agent::ConflictingResource;
using apis::agent::ExternalService;
using apis::core::EndpointSlice;
using apis::core::Namespace;
using apis::core::Service;

namespace {

constexpr char kSliceManagedByLabel[] = "endpointslice.kubernetes.io/managed-by";
// Kubernetes ties a slice to its Service by the service-name label, while the managed-by label
// names the controller that maintains the slice and keeps the built-in ones away from it.
constexpr char kSliceManagedByValue[] = "external-service-controller";
constexpr char kSliceServiceNameLabel[] = "kubernetes.io/service-name";

platform::kube::Result RequeueNow() { return platform::kube::Result{.requeue = true}; }

bool Deleting(const ExternalService& es) { return es.metadata.deletion_timestamp.has_value(); }

// A port is plain when traffic needs no translation: the target is unset (0) or equals the port.
// Port 5432 with target 0 or 5432 is plain, with target 6432 it is not. A named target is not
// plain either, since the name has to be looked up.
bool IsPlainPort(const apis::core::ServicePort& p) {
  if (p.target_port.is_string()) return false;
  return p.target_port.int_value() == 0 || p.target_port.int_value() == p.port;
}

// An IP literal of either family.
bool IsIPLiteral(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// The IPv4 address of a literal or of an IPv4-mapped IPv6 literal, in
// dotted-quad text; nullopt for other addresses and the unspecified one.
std::optional<std::string> UsableIPv4(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) {
      return std::nullopt;
    }
    // In a mapped address the last four of the sixteen bytes are the IPv4 address, already in the
    // network byte order that in_addr uses.
    std::memcpy(&a4, &a6.s6_addr[12], 4);
  }
  // Zero reads the same in either byte order, so the test needs no conversion.
  if (a4.s_addr == 0) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return std::string(buf);
}

std::map<std::string, std::string> ManagementLabels(const std::string& name,
                                                    const std::string& ns) {
  return {{ManagedByNameLabel(), name}, {ManagedByNamespaceLabel(), ns}};
}

// Both labels must be present and equal. The name alone would not do: ExternalServices of one name
// can live in several namespaces and point at the same target.
bool IsManagedBy(const std::map<std::string, std::string>& labels, const std::string& name,
                 const std::string& ns) {
  auto n = labels.find(ManagedByNameLabel());
  auto s = labels.find(ManagedByNamespaceLabel());
  return n != labels.end() && s != labels.end() && n->second == name && s->second == ns;
}

bool ServicesConflict(const Service& existing, const Service& desired) {
  if (existing.metadata.name != desired.metadata.name ||
      existing.metadata.namespace_ != desired.metadata.namespace_) {
    return false;
  }
  // Labels do not count as a conflict, only parts of the spec do; the caller has already found
  // that the labels name another owner or none.
  return existing.spec.type != desired.spec.type ||
         existing.spec.external_name != desired.spec.external_name ||
         existing.spec.cluster_ip != desired.spec.cluster_ip ||
         existing.spec.ports != desired.spec.ports;
}

// Without a desired slice there is nothing to disagree with. Otherwise endpoints and ports decide,
// so a foreign slice that already carries the same ones is accepted as it is.
bool EndpointSlicesConflict(const EndpointSlice& existing,
                            const std::optional<EndpointSlice>& desired) {
  if (!desired) return false;
  if (existing.metadata.name != desired->metadata.name ||
      existing.metadata.namespace_ != desired->metadata.namespace_) {
    return false;
  }
  return existing.endpoints != desired->endpoints || existing.ports != desired->ports;
}

// Describes the foreign object for the status. The given version and kind fill in for an object
// that carries no type information of its own.
ConflictingResource ConflictWith(const platform::kube::meta::TypeMeta& tm, const std::string& name,
                                 const char* api_version, const char* kind, std::string message) {
  return {.name = name,
          .namespace_ = "",
          .api_version = tm.api_version.empty() ? api_version : tm.api_version,
          .kind = tm.kind.empty() ? kind : tm.kind,
          .message = std::move(message)};
}

// Deletes, taking an object that is gone already as deleted.
void DeleteIfPresent(platform::kube::Client& client, const Context& ctx, const json::Json& object) {
  try {
    client.Delete(ctx, object);
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
  }
}

}  // namespace

// This name is stored on live objects. If it changed, objects carrying the old finalizer would no
// longer be released by Reconcile, and their deletion would hang.
std::string ExternalServiceFinalizer() {
  return std::string(config::kAgentDomain) + "/external-service-controller-finalizer";
}
// Together with the namespace label this is the only record of who owns a mirrored object. A
// changed key would make IsManagedBy fail for objects already in the cluster, which would then be
// neither updated nor deleted.
std::string ManagedByNameLabel() {
  return std::string(config::kAgentDomain) + "/managed-by-external-service-name";
}
std::string ManagedByNamespaceLabel() {
  return std::string(config::kAgentDomain) + "/managed-by-external-service-namespace";
}

// Derives the Service from the spec alone, without asking the cluster. It fills in the defaults
// the API server would set, so that the result can be compared with the stored object; a port 5432
// without protocol or target becomes TCP with target 5432.
Service ServiceFromExternalService(const ExternalService& es) {
  Service s;
  s.type_meta = {.kind = "Service", .api_version = "v1"};
  s.metadata.name = es.metadata.name;
  s.metadata.namespace_ = es.spec.service_namespace;
  s.metadata.labels = ManagementLabels(es.metadata.name, es.metadata.namespace_);
  s.spec.ports = es.spec.service_ports;
  for (auto& p : s.spec.ports) {
    if (p.protocol.empty()) p.protocol = "TCP";
    if ((!p.target_port.is_string() && p.target_port.int_value() == 0) ||
        (p.target_port.is_string() && p.target_port.string_value().empty())) {
      p.target_port = p.port;
    }
  }
  // A fixed order by name keeps a mere reordering in the ExternalService from looking like a
  // change. Ports with equal names keep their given order.
  std::stable_sort(s.spec.ports.begin(), s.spec.ports.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  // A host name with plain ports needs only a DNS alias. Otherwise the Service gets no selector,
  // and the slice built separately supplies its endpoints.
  if (!WantsEndpointSlice(es)) {
    s.spec.type = "ExternalName";
    s.spec.external_name = es.spec.endpoint_address;
  } else {
    s.spec.type = "ClusterIP";
  }
  if (es.spec.headless_service) s.spec.cluster_ip = "None";
  return s;
}

// A slice is needed for an IP address, because an ExternalName Service can only point at a host
// name, and for ports that are renumbered or named, because a DNS alias cannot translate ports. A
// host name with no ports at all needs none, as the check over an empty list holds.
bool WantsEndpointSlice(const ExternalService& es) {
  if (IsIPLiteral(es.spec.endpoint_address)) return true;
  return !std::all_of(es.spec.service_ports.begin(), es.spec.service_ports.end(), IsPlainPort);
}

// A literal is checked and returned without a lookup. A host name is resolved and reduced to its
// usable IPv4 addresses. Both ways throw rather than return an empty list, so a failed lookup
// cannot empty a slice that already works.
std::vector<std::string> ResolvedEndpointAddresses(const Context& ctx, Resolver& resolver,
                                                   const std::string& address) {
  if (IsIPLiteral(address)) {
    if (!UsableIPv4(address)) {
      throw Error(fmt::format("invalid IP address for endpoint host: {}", address));
    }
    return {address};
  }
  std::vector<std::string> found = resolver.LookupHost(ctx, address);
  if (found.empty()) throw Error(fmt::format("no IP addresses found for {}", address));
  std::vector<std::string> out;
  for (const std::string& a : found) {
    // IPv6 results are dropped without an error, as the slice is declared to hold IPv4; it is
    // enough that one usable address remains.
    if (auto v4 = UsableIPv4(a)) out.push_back(*v4);
  }
  if (out.empty()) throw Error(fmt::format("no valid IPv4 addresses found for {}", address));
  // Resolvers may return the same addresses in a new order each time. Sorting keeps that from
  // causing an update and another pass.
  std::sort(out.begin(), out.end());
  return out;
}

// The state of one pass.
struct ExternalServiceReconciler::Pass {
  // The context and the working copy are references into Reconcile, so a Pass must not outlive the
  // call that made it.
  const Context& ctx;
  ExternalService& es;  // the working copy
  log::Logger logger;
  bool deleting() const { return Deleting(es); }
};

ExternalServiceReconciler::ExternalServiceReconciler(platform::kube::Client& client,
                                                     std::shared_ptr<Resolver> resolver)
    : client_(client), resolver_(std::move(resolver)) {}

// Finds the ExternalServices that target a namespace, through the field index that
// NewExternalServiceController registers. A null `name` accepts all of them; otherwise the name
// must match, since mirrored Services and slices are named after their ExternalService.
std::vector<platform::kube::Request> ExternalServiceReconciler::MapToExternalServices(
    const Context& ctx, const std::string& target_namespace, const std::string* name) {
  std::vector<platform::kube::Request> out;
  std::vector<ExternalService> listed;
  try {
    listed = client_.List<ExternalService>(
        ctx, {.fields = {{kServiceNamespaceIndex, target_namespace}}});
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("unable to list ExternalServices");
    return out;
  }
  for (const ExternalService& es : listed) {
    if (name != nullptr && es.metadata.name != *name) continue;
    log::Debug()
        .Str("name", es.metadata.name)
        .Str("namespace", es.metadata.namespace_)
        .Msg("ExternalService matched");
    out.push_back({es.metadata.namespace_, es.metadata.name});
  }
  return out;
}

// Looks for another ExternalService that can take over an object and rewrites the two ownership
// labels in the caller's copy. Nothing is stored here: the caller has to send the update. False
// means there is no other candidate, and the labels are unchanged.
bool ExternalServiceReconciler::SetNewManagingExternalService(
    Pass& pass, std::map<std::string, std::string>& labels, const std::string& target_namespace,
    const std::string* name) {
  for (const platform::kube::Request& r : MapToExternalServices(pass.ctx, target_namespace, name)) {
    // The one being deleted is still listed while its finalizer holds it, so the present owner has
    // to be passed over.
    if (IsManagedBy(labels, r.name, r.namespace_)) continue;
    labels[ManagedByNameLabel()] = r.name;
    labels[ManagedByNamespaceLabel()] = r.namespace_;
    return true;
  }
  return false;
}

// Runs one pass for one ExternalService. Writing the finalizer or the pending status ends the pass
// early, and so does a helper that returns a result. Errors are logged and rethrown; only an
// object that no longer exists is ignored, as its cleanup was finished before the finalizer went.
platform::kube::Result ExternalServiceReconciler::Reconcile(
    const Context& ctx, const platform::kube::Request& request) {
  log::Logger logger =
      log::Default().With("name", request.name).With("namespace", request.namespace_);
  logger.Info().Msg("reconciling ExternalService");

  ExternalService fetched;
  try {
    fetched = client_.Get<ExternalService>(ctx, request);
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
    logger.Debug().Msg("externalService not found, ignoring");
    return {};
  }
  // Changes go into this copy, while `fetched` keeps the state as read for the status comparison
  // at the end.
  ExternalService es = fetched;
  const std::string finalizer = ExternalServiceFinalizer();
  auto& finalizers = es.metadata.finalizers;

  // The finalizer is stored before anything is mirrored. Otherwise the ExternalService could
  // vanish with its Service and slice left behind. An object already being deleted gets none,
  // since Kubernetes refuses new finalizers at that point.
  if (!Deleting(es) &&
      std::find(finalizers.begin(), finalizers.end(), finalizer) == finalizers.end()) {
    // The bare form of the finalizer is swapped for the current one in the same update, so the
    // object is not without protection in between.
    std::erase(finalizers, kBareExternalServiceFinalizer);
    finalizers.push_back(finalizer);
    try {
      client_.Update(ctx, es);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to add finalizer to ExternalService");
      throw;
    }
    return {};
  }

  // A new object gets a visible state before the work starts, so one whose namespace or lookup
  // keeps failing shows as pending instead of blank.
  if (es.status.state.empty()) {
    es.status.state = std::string(apis::agent::kExternalServicePending);
    try {
      client_.Status().Update(ctx, client_.scheme()->ToJson(es));
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update ExternalService status");
      throw;
    }
    return {};
  }

  std::vector<ConflictingResource> conflicts;
  if (es.spec.service_namespace.empty()) {
    // Nothing can have been mirrored; an object in use needs a target.
    if (!Deleting(es)) throw Error("externalService has no spec.serviceNamespace");
  } else {
    Pass pass{ctx, es, logger};
    Step step;
    try {
      // An empty step means this stage has nothing left to do and the next may run. A filled one
      // means the cluster was changed, and its result is returned so that the next pass starts
      // from fresh reads.
      step = ReconcileNamespace(pass);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to reconcile namespace");
      throw;
    }
    if (step) {
      logger.Debug().Msg("requeueing after reconciling namespace");
      return *step;
    }
    std::optional<ConflictingResource> conflict;
    try {
      step = ReconcileService(pass, conflict);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to reconcile service");
      throw;
    }
    if (step) {
      logger.Debug().Msg("requeueing after reconciling service");
      return *step;
    }
    // A conflict on the Service does not end the pass; the slice is still checked, so the status
    // can name both. The variable is cleared after the move so that the second stage starts empty.
    if (conflict) conflicts.push_back(std::move(*conflict));
    conflict.reset();
    try {
      step = ReconcileEndpointSlice(pass, conflict);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to reconcile endpoint slice");
      throw;
    }
    if (step) {
      logger.Debug().Msg("requeueing after reconciling endpoint slice");
      return *step;
    }
    if (conflict) conflicts.push_back(std::move(*conflict));
  }

  // Reached on deletion only when namespace, Service and slice each had nothing left to hand over
  // or delete, or when no target was set. Taking the finalizer off earlier would let the object go
  // while its mirrors remain.
  if (Deleting(es)) {
    // Both forms are removed, since either one left in place would keep the object from being
    // deleted.
    std::erase(finalizers, kBareExternalServiceFinalizer);
    std::erase(finalizers, finalizer);
    try {
      client_.Update(ctx, es);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to remove finalizer from ExternalService");
      throw;
    }
    return {};
  }

  if (conflicts.empty()) {
    es.status.state = std::string(apis::agent::kExternalServiceReady);
    // Conflicts from an earlier pass have to go, or a ready object would still list them.
    es.status.conflicts.clear();
  } else {
    es.status.state = std::string(apis::agent::kExternalServiceResourceConflict);
    es.status.conflicts = std::move(conflicts);
  }
  // Writing only a changed status keeps a settled object from causing an update, and with it a new
  // event, on each pass.
  if (es.status != fetched.status) {
    try {
      client_.Status().Update(ctx, client_.scheme()->ToJson(es));
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update ExternalService status");
      throw;
    }
  }
  return {};
}

// Creates the target namespace if absent and otherwise touches it only when this ExternalService
// owns it. On deletion an owned namespace is handed to another ExternalService with the same
// target, or deleted when there is none.
ExternalServiceReconciler::Step ExternalServiceReconciler::ReconcileNamespace(Pass& pass) {
  const std::string& target = pass.es.spec.service_namespace;
  log::Logger logger =
      log::Default().With("externalService", pass.es.metadata.name).With("namespace", target);
  logger.Debug().Msg("reconciling namespace for externalService");
  Namespace existing;
  try {
    existing = client_.Get<Namespace>(pass.ctx, {"", target});
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
    // Already gone while deleting is the wanted end, and creating it here would undo the cleanup.
    if (pass.deleting()) return std::nullopt;
    Namespace desired;
    desired.type_meta = {.kind = "Namespace", .api_version = "v1"};
    desired.metadata.name = target;
    desired.metadata.labels = ManagementLabels(pass.es.metadata.name, pass.es.metadata.namespace_);
    client_.Create(pass.ctx, desired);
    logger.Debug().Msg("namespace created");
    return RequeueNow();
  }
  // A namespace that existed before, or that belongs to another ExternalService, is used but not
  // changed or deleted.
  if (!IsManagedBy(existing.metadata.labels, pass.es.metadata.name, pass.es.metadata.namespace_)) {
    return std::nullopt;
  }
  Namespace updated = existing;
  // Suppose "orders" and "billing" share a target that is labelled for "orders". Deleting "orders"
  // relabels it for "billing" and requeues; the next pass finds it no longer owned by "orders" and
  // goes on to the Service. With no "billing" the namespace is deleted, and passes repeat until it
  // is reported as not found.
  if (pass.deleting() &&
      !SetNewManagingExternalService(pass, updated.metadata.labels, target, nullptr)) {
    DeleteIfPresent(client_, pass.ctx, client_.scheme()->ToJson(existing));
    logger.Debug().Msg("namespace deleted");
    return RequeueNow();
  }
  const platform::kube::meta::Scheme& scheme = *client_.scheme();
  logger.Debug()
      .Json("existing", scheme.ToJson(existing))
      .Json("desired", scheme.ToJson(updated))
      .Msg("namespace comparison");
  // Only a handover alters the copy, so for a live ExternalService this returns here without a
  // write.
  if (updated == existing) return std::nullopt;
  client_.Update(pass.ctx, updated);
  logger.Debug().Msg("namespace updated");
  return RequeueNow();
}

// Creates the Service if absent, passes an owned one to UpdateManagedService, and only compares
// one owned by someone else. Such a difference is returned through `conflict` and not as an error,
// so the rest of the pass goes on.
ExternalServiceReconciler::Step ExternalServiceReconciler::ReconcileService(
    Pass& pass, std::optional<ConflictingResource>& conflict) {
  Service desired = ServiceFromExternalService(pass.es);
  log::Logger logger = log::Default()
                           .With("externalService", pass.es.metadata.name)
                           .With("service", desired.metadata.name)
                           .With("namespace", desired.metadata.namespace_);
  logger.Debug().Msg("reconciling service for externalService");
  Service existing;
  try {
    existing = client_.Get<Service>(pass.ctx, {desired.metadata.namespace_, desired.metadata.name});
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
    if (pass.deleting()) return std::nullopt;
    client_.Create(pass.ctx, desired);
    logger.Debug().Json("service", client_.scheme()->ToJson(desired)).Msg("service created");
    return RequeueNow();
  }
  if (IsManagedBy(existing.metadata.labels, pass.es.metadata.name, pass.es.metadata.namespace_)) {
    return UpdateManagedService(pass, existing, desired);
  }
  // While deleting, a foreign Service is of no interest: there is nothing to take away from it and
  // no status left to report in.
  if (!pass.deleting() && ServicesConflict(existing, desired)) {
    conflict = ConflictWith(existing.type_meta, existing.metadata.name, "v1", "Service",
                            "Service spec is different from the desired spec and managed by "
                            "another resource");
  }
  return std::nullopt;
}

// Brings an owned Service to the desired spec or, on deletion, hands it over or deletes it. The
// decision to write is made by comparing the changed copy with the object as read.
ExternalServiceReconciler::Step ExternalServiceReconciler::UpdateManagedService(
    Pass& pass, const Service& existing, const Service& desired) {
  log::Logger logger = log::Default()
                           .With("externalService", pass.es.metadata.name)
                           .With("service", existing.metadata.name)
                           .With("namespace", existing.metadata.namespace_);
  logger.Debug().Msg("updating managed service for externalService");
  Service updated = existing;
  if (!pass.deleting()) {
    updated.spec = desired.spec;
    // Labels are replaced as a whole, so labels added to the Service by others do not survive an
    // update.
    updated.metadata.labels = desired.metadata.labels;
  } else if (!SetNewManagingExternalService(pass, updated.metadata.labels,
                                            existing.metadata.namespace_,
                                            &existing.metadata.name)) {
    // Only another ExternalService of the same name and target could have taken this Service over,
    // because the name is shared.
    DeleteIfPresent(client_, pass.ctx, client_.scheme()->ToJson(existing));
    logger.Debug().Msg("service deleted");
    return RequeueNow();
  }
  logger.Debug()
      .Json("existing", json::Encode(existing.spec))
      .Json("updated", json::Encode(updated.spec))
      .Msg("service spec comparison");
  // The external name counts too: otherwise a changed host name of an
  // ExternalName Service would never reach it.
  if (updated.metadata.labels == existing.metadata.labels &&
      updated.spec.ports == existing.spec.ports && updated.spec.type == existing.spec.type &&
      updated.spec.external_name == existing.spec.external_name) {
    // The cluster IP is left out of the comparison. The API server assigns one to a ClusterIP
    // Service and the derived spec has none, so comparing it would update and requeue without end.
    return std::nullopt;
  }
  client_.Update(pass.ctx, updated);
  logger.Debug().Msg("service updated");
  return RequeueNow();
}

// Builds the slice the spec asks for, or nullopt when a DNS alias is enough. Unlike the Service it
// may need a host lookup, whose failure is thrown and ends the pass.
std::optional<EndpointSlice> ExternalServiceReconciler::EndpointSliceFromExternalService(
    Pass& pass) {
  const ExternalService& es = pass.es;
  if (!WantsEndpointSlice(es)) return std::nullopt;
  EndpointSlice s;
  s.type_meta = {.kind = "EndpointSlice", .api_version = "discovery.k8s.io/v1"};
  s.metadata.name = es.metadata.name;
  s.metadata.namespace_ = es.spec.service_namespace;
  s.metadata.labels = ManagementLabels(es.metadata.name, es.metadata.namespace_);
  s.metadata.labels[kSliceManagedByLabel] = kSliceManagedByValue;
  // Without this label Kubernetes would not use the slice for the Service, even though the two
  // share a name.
  s.metadata.labels[kSliceServiceNameLabel] = es.metadata.name;
  s.address_type = "IPv4";
  apis::core::Endpoint endpoint;
  endpoint.addresses = ResolvedEndpointAddresses(pass.ctx, *resolver_, es.spec.endpoint_address);
  // Set by hand because no pod stands behind the address whose readiness could be observed.
  endpoint.conditions.ready = true;
  s.endpoints.push_back(std::move(endpoint));
  s.ports = es.spec.endpoint_port;
  for (auto& p : s.ports) {
    // Filled in as the API server would, so that the stored slice and the derived one compare
    // equal.
    if (!p.protocol) p.protocol = "TCP";
  }
  // Named ports come first, ordered by name, and unnamed ones follow in their given order: "b",
  // unnamed, "a" becomes "a", "b", unnamed. A missing name and an empty one count as the same.
  std::stable_sort(s.ports.begin(), s.ports.end(), [](const auto& a, const auto& b) {
    bool an = a.name.has_value() && !a.name->empty();
    bool bn = b.name.has_value() && !b.name->empty();
    if (an != bn) return an;
    return an && *a.name < *b.name;
  });
  return s;
}

// Works like ReconcileService with one more case: an owned slice that the spec no longer calls for
// has to be removed. `wanted` is therefore kept apart from `desired`, which is also empty during
// deletion.
ExternalServiceReconciler::Step ExternalServiceReconciler::ReconcileEndpointSlice(
    Pass& pass, std::optional<ConflictingResource>& conflict) {
  const std::string& name = pass.es.metadata.name;
  const std::string& target = pass.es.spec.service_namespace;
  log::Logger logger = log::Default()
                           .With("externalService", name)
                           .With("endpointSlice", name)
                           .With("namespace", target);
  logger.Debug().Msg("reconciling endpointSlice for externalService");
  const bool wanted = WantsEndpointSlice(pass.es);
  // While deleting, the slice is only handed over or deleted: nothing to
  // resolve.
  std::optional<EndpointSlice> desired;
  if (wanted && !pass.deleting()) desired = EndpointSliceFromExternalService(pass);

  EndpointSlice existing;
  try {
    existing = client_.Get<EndpointSlice>(pass.ctx, {target, name});
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
    // Nothing exists and nothing is needed, either because a DNS alias suffices or because the
    // object is being deleted.
    if (!desired) return std::nullopt;
    logger.Debug()
        .Json("endpointSlice", client_.scheme()->ToJson(*desired))
        .Msg("endpointSlice not found, creating");
    try {
      client_.Create(pass.ctx, *desired);
    } catch (const std::exception& ce) {
      logger.Error().Err(ce).Msg("unable to create EndpointSlice");
      throw;
    }
    logger.Debug().Msg("endpointSlice created");
    return RequeueNow();
  }
  if (IsManagedBy(existing.metadata.labels, name, pass.es.metadata.namespace_)) {
    return UpdateManagedEndpointSlice(pass, existing, desired, wanted);
  }
  if (!pass.deleting() && EndpointSlicesConflict(existing, desired)) {
    conflict = ConflictWith(existing.type_meta, existing.metadata.name, "discovery.k8s.io/v1",
                            "EndpointSlice",
                            "EndpointSlice is different from the desired configuration and "
                            "managed by another resource");
  }
  return std::nullopt;
}

// Deletes, hands over or updates an owned slice. `desired` may be empty, and is read only where
// `wanted` holds and no deletion is under way, the very case in which the caller has filled it.
ExternalServiceReconciler::Step ExternalServiceReconciler::UpdateManagedEndpointSlice(
    Pass& pass, const EndpointSlice& existing, const std::optional<EndpointSlice>& desired,
    bool wanted) {
  log::Logger logger = log::Default()
                           .With("externalService", pass.es.metadata.name)
                           .With("endpointSlice", existing.metadata.name)
                           .With("namespace", existing.metadata.namespace_);
  logger.Debug().Msg("updating managed endpointSlice for externalService");
  EndpointSlice updated = existing;
  // An unwanted slice is deleted without looking for a new owner. This happens when an address
  // changes from an IP to a host name with plain ports, for example, as the Service then becomes
  // an alias.
  if (!wanted || (pass.deleting() && !SetNewManagingExternalService(pass, updated.metadata.labels,
                                                                    existing.metadata.namespace_,
                                                                    &existing.metadata.name))) {
    DeleteIfPresent(client_, pass.ctx, client_.scheme()->ToJson(existing));
    logger.Debug().Msg("endpointSlice deleted");
    return RequeueNow();
  }
  if (!pass.deleting()) {
    // Labels are merged one by one, so labels that others added to the slice are kept, unlike on
    // the Service.
    for (const auto& [k, v] : desired->metadata.labels) updated.metadata.labels[k] = v;
    updated.address_type = desired->address_type;
    updated.endpoints = desired->endpoints;
    updated.ports = desired->ports;
  }
  const platform::kube::meta::Scheme& scheme = *client_.scheme();
  logger.Debug()
      .Json("existing", scheme.ToJson(existing))
      .Json("desired", scheme.ToJson(updated))
      .Msg("endpointSlice comparison");
  // The copy started as the object read from the cluster, so server-set fields are equal and only
  // the fields assigned above can differ.
  if (updated == existing) return std::nullopt;
  client_.Update(pass.ctx, updated);
  logger.Debug().Msg("endpointSlice updated");
  return RequeueNow();
}

// Registers the index first and the controller after it, because mapping an event to its
// ExternalServices lists them through that index. Does nothing when the operator or this
// controller is turned off; a failure to build the controller is logged and thrown.
void NewExternalServiceController(const Context& ctx, platform::kube::Manager& manager,
                                  const config::AgentConfiguration& cfg,
                                  std::shared_ptr<Resolver> resolver) {
  if (!cfg.operator_.enabled || cfg.operator_.external_service_controller.disabled) {
    log::Info().Msg("externalService controller is disabled");
    return;
  }
  // A null resolver selects the system's own; a caller can pass another to control the lookups.
  if (!resolver) resolver = std::make_shared<SystemResolver>();
  const platform::kube::meta::Scheme& scheme = *manager.scheme();
  platform::kube::GroupVersionKind es_kind =
      platform::kube::FromMeta(scheme.KindFor<ExternalService>());
  manager.IndexField(ctx, es_kind, kServiceNamespaceIndex, [](const json::Json& object) {
    std::vector<std::string> out;
    // Works on the raw object, so each level is checked before use. An object without a string
    // target gets no index entry and is not found by target.
    const json::Json* spec = object.contains("spec") ? &object["spec"] : nullptr;
    if (spec != nullptr && spec->is_object() && spec->contains("serviceNamespace") &&
        (*spec)["serviceNamespace"].is_string()) {
      out.push_back((*spec)["serviceNamespace"].get<std::string>());
    }
    return out;
  });
  auto reconciler = std::make_shared<ExternalServiceReconciler>(manager.client(), resolver);
  // The mapping functions hold only a weak reference, so they do not keep the reconciler alive. An
  // event that arrives after it is gone maps to nothing.
  std::weak_ptr<ExternalServiceReconciler> weak = reconciler;
  auto map = [weak](bool is_namespace) {
    return [weak, is_namespace](const Context& c, const json::Json& object) {
      auto r = weak.lock();
      if (!r) return std::vector<platform::kube::Request>{};
      std::string name = platform::kube::NameOf(object);
      std::string ns = platform::kube::NamespaceOf(object);
      log::Debug().Str("namespace", ns).Str("name", name).Msg("mapping object to ExternalService");
      // A Namespace event concerns each ExternalService that targets it, so the object's own name
      // is the target. For a Service or slice the target is its namespace, and only
      // ExternalServices of the same name are meant.
      return is_namespace ? r->MapToExternalServices(c, name, nullptr)
                          : r->MapToExternalServices(c, ns, &name);
    };
  };
  try {
    // Watching the mirrored kinds as well means that a Service edited or deleted by hand leads to
    // a new pass, which restores it.
    platform::kube::ControllerBuilder(manager)
        .For<ExternalService>()
        .Watches<Namespace>(map(true))
        .Watches<Service>(map(false))
        .Watches<EndpointSlice>(map(false))
        .Complete(ctx, reconciler);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error creating externalservice controller");
    throw;
  }
}

}  // namespace sentrel::kube::clustercontrollers
