// The routes of an application: one SentrelAppRoute per service that the
// installed package's values schema exposes, and their states in the
// application's status.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "apis/agent/register.h"
#include "apis/agent/sentrel_app_route.h"
#include "apis/approute/app_route.h"
#include "kube/controller/app_reconciler.h"
#include "kube/controller/controllers.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::controller {

using apis::agent::ExposedServiceMetadata;
using apis::agent::SentrelAppRoute;
using platform::kube::IsNotFound;
using platform::kube::ObjectKey;

// Uses the mapper lookup purely as a probe: its result is dropped, and just whether it throws
// counts. The checks run in order of preference, so with no AppRoute mapping, private load
// balancers on and node ports also on, the answer is the load balancer.
std::string AppRouteTypeForConfig(const Context& ctx, platform::kube::RestMapper& mapper,
                                  const config::NetworkingCapability& networking) {
  try {
    mapper.RESTMapping(ctx, apis::approute::GroupVersion().group, "AppRoute");
    return std::string(apis::agent::kRouteImplementationAppRoute);
  } catch (const std::exception&) {
    // A stopped context can also surface as an exception from the lookup. Without this check a
    // shutdown would be taken for a cluster that lacks AppRoute, and a fallback would be chosen.
    ctx.ThrowIfDone();
  }
  if (networking.load_balancer.public_enabled || networking.load_balancer.private_enabled) {
    return std::string(apis::agent::kRouteImplementationLoadBalancer);
  }
  if (networking.node_port.enabled) return std::string(apis::agent::kRouteImplementationNodePort);
  throw Error("could not determine route implementation for networking capability");
}

// Moves one way only: once the stored default is AppRoute, it is returned without asking the
// cluster again. Until then each call probes afresh, so a CRD installed later is noticed without a
// restart. If no implementation can be determined, the stored default still serves.
std::string SentrelAppReconciler::ResolveRouteImplementation(const Context& ctx) {
  if (default_route_impl_ == apis::agent::kRouteImplementationAppRoute) return default_route_impl_;
  std::string impl;
  try {
    impl = AppRouteTypeForConfig(ctx, manager_.mapper(),
                                 cfg_.dispatcher.capabilities.provisioning.networking);
  } catch (const std::exception&) {
    ctx.ThrowIfDone();
    return default_route_impl_;
  }
  if (impl == apis::agent::kRouteImplementationAppRoute) {
    // Logged before the assignment below, because the message names the implementation being
    // replaced.
    manager_.logger().Info().Msg(
        "AppRoute CRD now available, upgrading route implementation from " + default_route_impl_);
    default_route_impl_ = impl;
  }
  return impl;
}

// Keeps two outcomes apart: an empty list means there is nothing to route, or nothing yet, while
// an exception means the answer could not be determined. Applications that do not use the kapp
// backend get the empty list at once.
std::vector<ExposedServiceMetadata> SentrelAppReconciler::GetExposedServices(const Context& ctx,
                                                                             const App& app) {
  if (!app.IsKappBackend()) return {};
  std::string ref_name = app.GetPackageRefName();
  if (ref_name.empty()) throw Error("package ref name is empty");
  log::Logger logger = manager_.logger().With("app", app.metadata.name);
  if (!app.status.backend_status) {
    logger.Debug().Msg("backend status is empty, not reconciling exposed services yet");
    return {};
  }
  if (!app.status.backend_status->kapp) {
    logger.Debug().Msg("kapp backend status is empty, not reconciling exposed services yet");
    return {};
  }
  // The version is taken from the reported installation status, not from the spec, so the schema
  // read below belongs to the package version that kapp reports. Until a version is reported there
  // is nothing to look up.
  const std::string& version = app.status.backend_status->kapp->status.version;
  if (version.empty()) {
    logger.Debug().Msg("kapp version is empty, not reconciling exposed services yet");
    return {};
  }
  std::vector<json::Json> packages;
  try {
    packages = client_.List(ctx, kinds::Package());
  } catch (const std::exception&) {
    ctx.ThrowIfDone();
    throw Wrap("failed to list packages");
  }
  for (const json::Json& package : packages) {
    auto spec = package.find("spec");
    if (spec == package.end() || !spec->is_object()) continue;
    // An absent field yields a JSON null here, which equals no string, so a package without a
    // refName or version is passed over instead of raising an error.
    if (spec->value("refName", json::Json()) != ref_name) continue;
    if (spec->value("version", json::Json()) != version) continue;
    auto schema = spec->find("valuesSchema");
    // A matching package without an OpenAPI schema is a valid answer, no exposed services, and
    // ends the search. Only when no package matches both name and version does the function throw.
    if (schema == spec->end() || !schema->is_object() || !schema->contains("openAPIv3")) return {};
    // The schema is an object in the package; its bytes are its JSON text,
    // which the values-schema reader takes as YAML does.
    return apis::agent::ParseValuesSchemaMetadata((*schema)["openAPIv3"].dump()).exposed_services;
  }
  throw Error(fmt::format("no Package found for refName {} and version {}", ref_name, version));
}

// Brings the cluster's routes in line with the package in three steps: work out the wanted
// services, create or update one route for each, then delete the application's routes whose names
// were not wanted. An exception in the second step leaves the method before anything is deleted.
void SentrelAppReconciler::EnsureAppRoutes(const Context& ctx, const App& app) {
  log::Logger logger =
      manager_.logger().With("sentrelApp", app.metadata.name).With("appId", app.spec.app_id);
  std::vector<ExposedServiceMetadata> services;
  try {
    services = GetExposedServices(ctx, app);
  } catch (const std::exception& e) {
    ctx.ThrowIfDone();
    logger.Warn().Err(e).Msg("unable to get exposed services, skipping route creation");
    // Leaving here also skips the deletion at the end, so a failed package lookup does not make
    // the existing routes count as stale.
    return;
  }
  if (services.empty()) {
    logger.Debug().Msg("no exposed services defined for package");
    return;
  }
  logger.Info()
      .Int("count", static_cast<int64_t>(services.size()))
      .Msg("ensuring SentrelAppRoutes for exposed services");
  // The position in this list becomes part of the route name, so the order must not depend on how
  // the schema lists its services. For an application "shop" exposing web:8080 and api:80, sorting
  // gives "shop-api-80-0-route" and "shop-web-8080-1-route" on every pass. Entries with equal
  // service and port keep their schema order, and the index keeps their names distinct.
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    if (a.service_name != b.service_name) return a.service_name < b.service_name;
    return a.port < b.port;
  });
  // Resolved even when an override follows, so the stored default can still move to AppRoute
  // during this pass.
  std::string impl = ResolveRouteImplementation(ctx);
  if (app.spec.route_implementation_override && !app.spec.route_implementation_override->empty()) {
    impl = *app.spec.route_implementation_override;
  }
  std::set<std::string> expected;
  for (size_t i = 0; i < services.size(); ++i) {
    const ExposedServiceMetadata& svc = services[i];
    std::string name =
        fmt::format("{}-{}-{}-{}-route", app.metadata.name, svc.service_name, svc.port, i);
    // Recorded before the lookup, so the deletion loop spares the name whether the route already
    // existed or is created now.
    expected.insert(name);
    json::Json existing;
    try {
      existing =
          client_.Get(ctx, kinds::SentrelAppRoute(), ObjectKey{app.metadata.namespace_, name});
    } catch (const std::exception& e) {
      // Only a definite "not found" leads to a create; any other read error ends the pass, since
      // the route may well exist.
      if (!IsNotFound(e)) throw;
      CreateAppRoute(ctx, app, impl, name, svc, logger);
      continue;
    }
    SentrelAppRoute route = scheme_.DecodeAs<SentrelAppRoute>(existing);
    UpdateAppRoute(ctx, route, existing, svc, logger);
  }
  // Finds the routes by the application id label that CreateAppRoute sets, so a route without that
  // label is never considered for deletion.
  for (const json::Json& route :
       client_.List(ctx, kinds::SentrelAppRoute(),
                    {.namespace_ = app.metadata.namespace_,
                    .label_selector = RouteAppIdLabel() + "=" + app.spec.app_id})) {
    std::string name = platform::kube::NameOf(route);
    if (expected.count(name) != 0) continue;
    logger.Info().Str("route", name).Msg("deleting stale SentrelAppRoute");
    try {
      client_.Delete(ctx, route);
    } catch (const std::exception& e) {
      // A route that has vanished since the list was read is already in the wanted state.
      if (!IsNotFound(e)) throw;
    }
  }
}

// Builds the whole route in memory, owner included, and writes it with a single create, so no
// half-filled route is ever visible in the cluster.
void SentrelAppReconciler::CreateAppRoute(const Context& ctx, const App& app,
                                          const std::string& impl, const std::string& name,
                                          const ExposedServiceMetadata& svc,
                                          const log::Logger& parent) {
  log::Logger logger = parent.With("route", name).With("service", svc.service_name);
  SentrelAppRoute route;
  route.metadata.name = name;
  route.metadata.namespace_ = app.metadata.namespace_;
  // EnsureAppRoutes and AggregateRouteStatus select routes by the application id label; a route
  // created without it would be missed by both.
  route.metadata.labels = {{RouteAppIdLabel(), app.spec.app_id},
                           {RouteServiceNameLabel(), svc.service_name}};
  route.spec.app_id = app.spec.app_id;
  route.spec.project_id = app.spec.project_id;
  route.spec.service_name = svc.service_name;
  route.spec.port = svc.port;
  route.spec.display_name = svc.display_name;
  route.spec.connect_role = svc.connect_role;
  route.spec.protocol = svc.protocol;
  route.spec.forwarded_prefix_header = svc.forwarded_prefix_header;
  route.spec.implementation_type = impl;
  // Only the settings block that belongs to the chosen implementation is filled in. An override
  // with some other text is stored as the type, with none of the three blocks set.
  if (impl == apis::agent::kRouteImplementationAppRoute) {
    route.spec.app_route_config = apis::agent::AppRouteConfig{.tls = true};
  } else if (impl == apis::agent::kRouteImplementationNodePort) {
    route.spec.node_port_config.emplace();
  } else if (impl == apis::agent::kRouteImplementationLoadBalancer) {
    route.spec.load_balancer_config.emplace();
  }
  // Kubernetes identifies an owner by its uid, so without one the reference would be useless. The
  // check comes before the create, so no ownerless route is left behind.
  if (app.metadata.uid.empty()) {
    Error e("the application has no uid");
    logger.Error().Err(e).Msg("unable to set owner reference on SentrelAppRoute");
    throw e;
  }
  // With this reference the Kubernetes garbage collector removes the route once its application is
  // gone. An object may have only one owner marked as controller.
  platform::kube::meta::OwnerReference owner;
  owner.api_version = apis::agent::GroupVersion().String();
  owner.kind = "SentrelApp";
  owner.name = app.metadata.name;
  owner.uid = app.metadata.uid;
  owner.controller = true;
  owner.block_owner_deletion = true;
  route.metadata.owner_references.push_back(std::move(owner));
  try {
    client_.Create(ctx, scheme_.ToJson(route));
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to create SentrelAppRoute");
    throw;
  }
  logger.Info().Msg("SentrelAppRoute created");
}

// Takes the route in two forms: the decoded one for comparing, the raw JSON as the base of the
// patch. A route that already matches is not written, so a repeated pass causes no new resource
// version.
void SentrelAppReconciler::UpdateAppRoute(const Context& ctx, const SentrelAppRoute& route,
                                          const json::Json& raw, const ExposedServiceMetadata& svc,
                                          const log::Logger& parent) {
  if (route.spec.service_name == svc.service_name && route.spec.port == svc.port &&
      route.spec.display_name == svc.display_name && route.spec.connect_role == svc.connect_role) {
    return;
  }
  // Editing a copy of the raw object, not re-encoding the decoded one, keeps fields that the C++
  // type does not know out of the difference.
  json::Json modified = raw;
  modified["spec"]["serviceName"] = svc.service_name;
  modified["spec"]["port"] = svc.port;
  modified["spec"]["displayName"] = svc.display_name;
  modified["spec"]["connectRole"] = svc.connect_role;
  log::Logger logger = parent.With("route", route.metadata.name);
  try {
    // The lock ties the patch to the resource version that was read; if someone changed the route
    // since, the call fails with a conflict and the exception goes to the caller.
    client_.MergePatch(ctx, raw, modified, {.optimistic_lock = true});
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to update SentrelAppRoute");
    throw;
  }
  logger.Info().Msg("SentrelAppRoute updated");
}

// Fills the status of the application object in memory only; nothing is written to the cluster
// here.
void SentrelAppReconciler::AggregateRouteStatus(const Context& ctx, App& app) {
  std::vector<apis::agent::AppRouteConnectionStatus> routes;
  for (const json::Json& item :
       client_.List(ctx, kinds::SentrelAppRoute(),
                    {.namespace_ = app.metadata.namespace_,
                    .label_selector = RouteAppIdLabel() + "=" + app.spec.app_id})) {
    routes.push_back(scheme_.DecodeAs<SentrelAppRoute>(item).ToAppRouteStatus());
  }
  // Replaced in one go after every route has been decoded, so a failing list or decode leaves the
  // previous statuses untouched. With no routes the list becomes empty.
  app.status.routes = std::move(routes);
}

}  // namespace sentrel::kube::controller
