// The application-route controller: exposes one service of an installed
// application as its SentrelAppRoute asks and reports the connection data.

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>

#include "apis/agent/register.h"
#include "apis/agent/sentrel_app_route.h"
#include "apis/approute/app_route.h"
#include "kube/controller/app_reconciler.h"
#include "kube/controller/controllers.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::controller {

using apis::agent::SentrelAppRoute;
using platform::kube::IsNotFound;
using platform::kube::ObjectKey;
using platform::kube::Request;
using platform::kube::Result;

std::string UrlFromInfo(std::string_view protocol, std::string_view host, int32_t port) {
  std::string url = fmt::format("{}://{}", protocol, host);
  if (port != 0) url += fmt::format(":{}", port);
  return url;
}

namespace {

constexpr auto kRouteRecheck = std::chrono::seconds(10);
constexpr const char* kNotAuthorized = "RouteNotAuthorized";

// The parts of an app instance URI the route reports.
struct InstanceUri {
  std::string scheme;
  std::string host;
  int32_t port = 0;
};

// RFC 3986: scheme ":" [ "//" authority ] path-abempty [ "?" query ] [ "#" fragment ].
InstanceUri ParseInstanceUri(const std::string& uri) {
  auto fail = [](const std::string& why) {
    return Error("unable to parse app instance URI: " + why);
  };
  size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) throw fail("missing protocol scheme");
  InstanceUri out;
  out.scheme = uri.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(out.scheme[0])) throw fail("first path segment in URL cannot contain colon");
  for (char c : out.scheme) {
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      throw fail("invalid character in scheme");
    }
  }
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      throw fail("invalid control character or space in URL");
    }
  }
  std::string rest = uri.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return out;  // no authority: no host, no port
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) throw fail("missing ']' in host");
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw fail("invalid port after host");
      port_text = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string::npos) {
    out.host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  } else {
    out.host = authority;
  }
  for (char c : port_text) {
    if (c < '0' || c > '9') throw fail(fmt::format("invalid port \":{}\" after host", port_text));
  }
  if (!port_text.empty()) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || value > 65535) throw Error("app instance URI port out of range");
    out.port = static_cast<int32_t>(value);
  }
  return out;
}

class SentrelAppRouteReconciler : public platform::kube::Reconciler {
 public:
  SentrelAppRouteReconciler(platform::kube::Manager& manager, config::AgentConfiguration cfg)
      : manager_(manager),
        client_(manager.client()),
        scheme_(*manager.scheme()),
        default_host_(cfg.dispatcher.capabilities.provisioning.networking.domain),
        cfg_(std::move(cfg)) {}

  Result Reconcile(const Context& ctx, const Request& request) override {
    log::Logger logger =
        manager_.logger().With("name", request.name).With("namespace", request.namespace_);
    logger.Info().Msg("reconciling SentrelAppRoute");
    SentrelAppRoute route;
    json::Json raw;
    try {
      raw = client_.Get(ctx, kinds::SentrelAppRoute(), request);
      route = scheme_.DecodeAs<SentrelAppRoute>(raw);
    } catch (const std::exception& e) {
      if (!IsNotFound(e)) throw;
      logger.Debug().Msg("SentrelAppRoute not found, ignoring");
      return {};
    }
    if (route.metadata.deletion_timestamp) return ReconcileDelete(ctx, route, raw, logger);
    if (!route.HasFinalizer()) {
      try {
        json::Json modified = raw;
        platform::kube::AddFinalizer(modified, apis::agent::RouteFinalizer());
        client_.MergePatch(ctx, raw, modified, {.optimistic_lock = true});
      } catch (const std::exception& e) {
        logger.Error().Err(e).Msg("unable to add finalizer to SentrelAppRoute");
        throw;
      }
      return {.requeue = true};
    }
    if (route.status.state.empty()) {
      route.status.state = apis::agent::kRouteStatePending;
      try {
        WriteStatus(ctx, route);
      } catch (const std::exception& e) {
        logger.Error().Err(e).Msg("unable to initialize SentrelAppRoute status");
        throw;
      }
      return {.requeue = true};
    }
    if (!Authorized(ctx, route)) {
      return UpdateStatusFailed(ctx, route, kNotAuthorized,
                                fmt::format("no SentrelApp with appId {} in namespace {}",
                                            route.spec.app_id, route.metadata.namespace_),
                                logger);
    }
    json::Json target;
    try {
      target =
          client_.Get(ctx, kinds::Service(), ObjectKey{route.spec.app_id, route.spec.service_name});
    } catch (const std::exception& e) {
      ctx.ThrowIfDone();
      std::string message = IsNotFound(e)
                                ? fmt::format("target service {} not found in namespace {}",
                                              route.spec.service_name, route.spec.app_id)
                                : std::string(e.what());
      return UpdateStatusFailed(ctx, route, "ServiceNotFound", message, logger);
    }
    route.SetCondition("ServiceExists", "True", "ServiceFound", "Target service exists",
                       manager_.clock());
    const std::string& type = route.spec.implementation_type;
    if (type == apis::agent::kRouteImplementationAppRoute)
      return ReconcileAppRoute(ctx, route, target);
    if (type == apis::agent::kRouteImplementationNodePort) {
      return EnsureRouteService(ctx, route, BuildRouteService(route, target, false), "NodePort");
    }
    if (type == apis::agent::kRouteImplementationLoadBalancer) {
      return EnsureRouteService(ctx, route, BuildRouteService(route, target, true), "LoadBalancer");
    }
    if (type == apis::agent::kRouteImplementationClusterIP) {
      return ReconcileClusterIP(ctx, route, target);
    }
    return UpdateStatusFailed(ctx, route, "UnsupportedImplementation",
                              fmt::format("Unknown implementation type: {}", type), logger);
  }

 private:
  void WriteStatus(const Context& ctx, const SentrelAppRoute& route) {
    client_.Status().Update(ctx, scheme_.ToJson(route));
  }

  // A route acts for the application of its own namespace: the one with
  // the same id. Without it, the route could publish any Service of the
  // cluster by naming its namespace as an application id.
  bool Authorized(const Context& ctx, const SentrelAppRoute& route) {
    if (route.spec.app_id.empty()) return false;
    for (const json::Json& app :
         client_.List(ctx, kinds::SentrelApp(), {.namespace_ = route.metadata.namespace_})) {
      auto spec = app.find("spec");
      if (spec != app.end() && spec->is_object() &&
          spec->value("appId", json::Json()) == route.spec.app_id) {
        return true;
      }
    }
    return false;
  }

  json::Json Labels(const SentrelAppRoute& route) const {
    return {{RouteAppIdLabel(), route.spec.app_id},
            {RouteServiceNameLabel(), route.spec.service_name}};
  }
  // Carries both labels of this route: an object the controller made for it.
  bool OwnedByRoute(const SentrelAppRoute& route, const json::Json& object) const {
    auto labels = platform::kube::LabelsOf(object);
    auto a = labels.find(RouteAppIdLabel());
    auto s = labels.find(RouteServiceNameLabel());
    return a != labels.end() && a->second == route.spec.app_id && s != labels.end() &&
           s->second == route.spec.service_name;
  }

  json::Json BuildRouteService(const SentrelAppRoute& route, const json::Json& target,
                               bool load_balancer) const {
    json::Json port = {{"name", "route"},
                       {"protocol", "TCP"},
                       {"port", route.spec.port},
                       {"targetPort", route.spec.port}};
    if (!load_balancer && route.spec.node_port_config &&
        route.spec.node_port_config->node_port > 0) {
      port["nodePort"] = route.spec.node_port_config->node_port;
    }
    json::Json service = {{"apiVersion", "v1"},
                          {"kind", "Service"},
                          {"metadata",
                           {{"name", route.GetRouteServiceName()},
                            {"namespace", route.spec.app_id},
                            {"labels", Labels(route)}}},
                          {"spec",
                           {{"type", load_balancer ? "LoadBalancer" : "NodePort"},
                            {"ports", json::Json::array({port})}}}};
    if (auto spec = target.find("spec"); spec != target.end() && spec->contains("selector")) {
      service["spec"]["selector"] = (*spec)["selector"];
    }
    if (load_balancer && route.spec.load_balancer_config) {
      const auto& lb = *route.spec.load_balancer_config;
      if (!lb.load_balancer_class.empty()) {
        service["spec"]["loadBalancerClass"] = lb.load_balancer_class;
      }
      if (!lb.annotations.empty()) {
        service["metadata"]["annotations"] = json::Json::object();
        for (const auto& [k, v] : lb.annotations) service["metadata"]["annotations"][k] = v;
      }
    }
    return service;
  }

  Result EnsureRouteService(const Context& ctx, SentrelAppRoute& route, const json::Json& desired,
                            const std::string& word) {
    log::Logger logger =
        manager_.logger().With("route", route.metadata.name).With("implementation", word);
    json::Json existing;
    try {
      existing = client_.Get(ctx, kinds::Service(),
                             ObjectKey{route.spec.app_id, route.GetRouteServiceName()});
    } catch (const std::exception& e) {
      if (!IsNotFound(e)) throw;
      try {
        client_.Create(ctx, desired);
      } catch (const std::exception& ce) {
        logger.Error().Err(ce).Msg(fmt::format("unable to create {} service", word));
        throw;
      }
      logger.Info().Str("service", route.GetRouteServiceName()).Msg(word + " service created");
      route.status.state = apis::agent::kRouteStateProvisioning;
      WriteStatus(ctx, route);
      return {.requeue = true};
    }
    return word == "NodePort" ? UpdateNodePortStatus(ctx, route, existing)
                              : UpdateLoadBalancerStatus(ctx, route, existing);
  }

  // Writes the status when it differs from `before`.
  void WriteIfChanged(const Context& ctx, SentrelAppRoute& route,
                      const apis::agent::SentrelAppRouteStatus& before) {
    route.status.observed_generation = route.metadata.generation;
    if (route.status == before) return;
    log::Logger logger = manager_.logger().With("route", route.metadata.name);
    try {
      WriteStatus(ctx, route);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update SentrelAppRoute status");
      throw;
    }
    logger.Debug().Str("state", route.status.state).Msg("SentrelAppRoute status updated");
  }

  void SetReady(SentrelAppRoute& route, const char* reason, const std::string& message,
                const char* ready_message = "Route is ready for connections") {
    route.status.state = apis::agent::kRouteStateReady;
    route.SetCondition("Provisioned", "True", reason, message, manager_.clock());
    route.SetCondition("Ready", "True", "RouteReady", ready_message, manager_.clock());
  }
  void SetWaiting(SentrelAppRoute& route, const char* message) {
    route.status.state = apis::agent::kRouteStateProvisioning;
    route.SetCondition("Provisioned", "False", "Pending", message, manager_.clock());
  }
  apis::agent::RouteImplementationStatus& Impl(SentrelAppRoute& route) {
    if (!route.status.implementation_status) route.status.implementation_status.emplace();
    return *route.status.implementation_status;
  }

  Result UpdateNodePortStatus(const Context& ctx, SentrelAppRoute& route, const json::Json& svc) {
    const apis::agent::SentrelAppRouteStatus before = route.status;
    int32_t node_port = 0;
    if (auto spec = svc.find("spec"); spec != svc.end() && spec->contains("ports") &&
                                      (*spec)["ports"].is_array() && !(*spec)["ports"].empty()) {
      node_port = (*spec)["ports"][0].value("nodePort", 0);
    }
    Impl(route).node_port = apis::agent::NodePortRouteStatus{
        .service_name = platform::kube::NameOf(svc), .node_port = node_port};
    if (node_port > 0) {
      route.SetConnectionInfo(default_host_, node_port,
                              UrlFromInfo(route.spec.protocol, default_host_, node_port),
                              route.spec.protocol);
      SetReady(route, "NodePortAssigned", fmt::format("NodePort {} assigned", node_port));
    } else {
      SetWaiting(route, "Waiting for NodePort assignment");
    }
    WriteIfChanged(ctx, route, before);
    return {};
  }

  Result UpdateLoadBalancerStatus(const Context& ctx, SentrelAppRoute& route,
                                  const json::Json& svc) {
    const apis::agent::SentrelAppRouteStatus before = route.status;
    std::string ip, hostname;
    if (auto status = svc.find("status"); status != svc.end() && status->is_object()) {
      json::Json ingress =
          status->value("loadBalancer", json::Json::object()).value("ingress", json::Json::array());
      if (ingress.is_array() && !ingress.empty() && ingress[0].is_object()) {
        ip = ingress[0].value("ip", "");
        hostname = ingress[0].value("hostname", "");
      }
    }
    Impl(route).load_balancer =
        apis::agent::LoadBalancerRouteStatus{.service_name = platform::kube::NameOf(svc),
                                             .ingress_ip = ip,
                                             .ingress_hostname = hostname};
    std::string host = ip.empty() ? hostname : ip;
    if (!host.empty()) {
      route.SetConnectionInfo(host, route.spec.port,
                              UrlFromInfo(route.spec.protocol, host, route.spec.port),
                              route.spec.protocol);
      SetReady(route, "LoadBalancerReady", "LoadBalancer IP/hostname assigned");
    } else {
      SetWaiting(route, "Waiting for LoadBalancer IP assignment");
    }
    WriteIfChanged(ctx, route, before);
    if (route.status.state == apis::agent::kRouteStateProvisioning) {
      return {.requeue_after = kRouteRecheck};
    }
    return {};
  }

  Result ReconcileAppRoute(const Context& ctx, SentrelAppRoute& route, const json::Json& target) {
    log::Logger logger =
        manager_.logger().With("route", route.metadata.name).With("implementation", "AppRoute");
    json::Json existing;
    try {
      existing = client_.Get(ctx, kinds::AppRoute(),
                             ObjectKey{route.spec.app_id, route.GetAppRouteName()});
    } catch (const std::exception& e) {
      if (!IsNotFound(e)) throw;
      apis::approute::AppRoute ar;
      ar.metadata.name = route.GetAppRouteName();
      ar.metadata.namespace_ = route.spec.app_id;
      ar.metadata.labels = {{RouteAppIdLabel(), route.spec.app_id},
                            {RouteServiceNameLabel(), route.spec.service_name}};
      ar.spec.project_id = route.spec.project_id;
      ar.spec.app_id = route.spec.app_id;
      ar.spec.destination = apis::approute::Destination{
          .host = fmt::format("{}.{}.svc.cluster.local", platform::kube::NameOf(target),
                              platform::kube::NamespaceOf(target)),
          .port = static_cast<uint32_t>(route.spec.port)};
      ar.spec.forwarded_prefix_header = route.spec.forwarded_prefix_header;
      ar.spec.permission = route.spec.connect_role;
      json::Json object = scheme_.ToJson(ar);
      object.erase("status");
      try {
        client_.Create(ctx, object);
      } catch (const std::exception& ce) {
        logger.Error().Err(ce).Msg("unable to create AppRoute");
        throw;
      }
      logger.Info().Str("appRoute", ar.metadata.name).Msg("AppRoute created");
      route.status.state = apis::agent::kRouteStateProvisioning;
      WriteStatus(ctx, route);
      return {.requeue = true};
    }
    const apis::agent::SentrelAppRouteStatus before = route.status;
    std::string uri;
    if (auto status = existing.find("status"); status != existing.end() && status->is_object()) {
      auto it = status->find("appInstanceURI");
      if (it != status->end() && it->is_string()) uri = it->get<std::string>();
    }
    Impl(route).app_route = apis::agent::AppRouteStatus{
        .app_route_name = platform::kube::NameOf(existing), .external_url = uri};
    if (!uri.empty()) {
      InstanceUri parsed = ParseInstanceUri(uri);
      route.SetConnectionInfo(parsed.host, parsed.port, uri, parsed.scheme);
      SetReady(route, "AppRouteReady", "AppRoute is provisioned");
    } else {
      SetWaiting(route, "Waiting for AppRoute URI assignment");
    }
    WriteIfChanged(ctx, route, before);
    if (route.status.state == apis::agent::kRouteStateProvisioning) {
      return {.requeue_after = kRouteRecheck};
    }
    return {};
  }

  Result ReconcileClusterIP(const Context& ctx, SentrelAppRoute& route, const json::Json& target) {
    const apis::agent::SentrelAppRouteStatus before = route.status;
    std::string host = fmt::format("{}.{}.svc.cluster.local", platform::kube::NameOf(target),
                                   platform::kube::NamespaceOf(target));
    std::string cluster_ip;
    if (auto spec = target.find("spec"); spec != target.end() && spec->is_object()) {
      cluster_ip = spec->value("clusterIP", "");
    }
    route.SetConnectionInfo(host, route.spec.port,
                            fmt::format("{}://{}:{}", route.spec.protocol, host, route.spec.port),
                            route.spec.protocol);
    SetReady(route, "ClusterIPReady", fmt::format("Service available at ClusterIP {}", cluster_ip),
             "Route is ready for in-cluster connections");
    WriteIfChanged(ctx, route, before);
    return {};
  }

  Result UpdateStatusFailed(const Context& ctx, SentrelAppRoute& route, const std::string& reason,
                            const std::string& message, const log::Logger& logger) {
    route.status.state = apis::agent::kRouteStateFailed;
    route.SetCondition("Ready", "False", reason, message, manager_.clock());
    route.status.observed_generation = route.metadata.generation;
    try {
      WriteStatus(ctx, route);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update SentrelAppRoute status to failed");
      throw;
    }
    logger.Warn()
        .Str("reason", reason)
        .Str("message", message)
        .Msg("SentrelAppRoute marked as failed");
    return {};
  }

  Result ReconcileDelete(const Context& ctx, SentrelAppRoute& route, const json::Json& raw,
                         const log::Logger& logger) {
    logger.Info().Msg("reconciling SentrelAppRoute deletion");
    if (route.status.state != apis::agent::kRouteStateDeleting) {
      route.status.state = apis::agent::kRouteStateDeleting;
      WriteStatus(ctx, route);
      return {.requeue = true};
    }
    // A route refused for want of its application never made anything:
    // what carries its names there belongs to someone else. (The check is
    // not made again here: an application's routes may outlive it briefly
    // and must still clean up.)
    const platform::kube::meta::Condition* ready = route.GetCondition("Ready");
    if (ready == nullptr || ready->reason != kNotAuthorized) {
      if (route.IsAppRoute()) {
        DeleteOwned(ctx, route, kinds::AppRoute(), route.GetAppRouteName(),
                    "unable to delete AppRoute", logger, true);
      } else if (route.IsNodePort() || route.IsLoadBalancer()) {
        DeleteOwned(ctx, route, kinds::Service(), route.GetRouteServiceName(),
                    "unable to delete route service", logger, false);
      }
    }
    try {
      json::Json modified = raw;
      platform::kube::RemoveFinalizer(modified, apis::agent::RouteFinalizer());
      client_.MergePatch(ctx, raw, modified, {.optimistic_lock = true});
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to remove finalizer from SentrelAppRoute");
      throw;
    }
    logger.Info().Msg("SentrelAppRoute deletion complete");
    return {};
  }

  void DeleteOwned(const Context& ctx, const SentrelAppRoute& route,
                   const platform::kube::GroupVersionKind& gvk, const std::string& name,
                   const char* failure, const log::Logger& logger, bool log_success) {
    json::Json object;
    try {
      object = client_.Get(ctx, gvk, ObjectKey{route.spec.app_id, name});
    } catch (const std::exception&) {
      ctx.ThrowIfDone();
      return;  // whatever the cause, nothing to delete
    }
    if (!OwnedByRoute(route, object)) return;
    try {
      client_.Delete(ctx, object);
    } catch (const std::exception& e) {
      if (!IsNotFound(e)) {
        logger.Error().Err(e).Msg(failure);
        throw;
      }
    }
    if (log_success) logger.Info().Str("appRoute", name).Msg("AppRoute deleted");
  }

  platform::kube::Manager& manager_;
  platform::kube::Client& client_;
  const platform::kube::meta::Scheme& scheme_;
  const std::string default_host_;
  const config::AgentConfiguration cfg_;
};

}  // namespace

void NewSentrelAppRouteController(const Context& ctx, platform::kube::Manager& manager,
                                  config::AgentConfiguration cfg) {
  const log::Logger& logger = manager.logger();
  if (!cfg.operator_.enabled || cfg.operator_.sentrel_app_controller.disabled) {
    logger.Info().Msg("SentrelAppRoute controller is disabled");
    return;
  }
  if (manager.scheme() == nullptr) throw Error("the controller manager has no scheme");
  try {
    platform::kube::ControllerBuilder(manager)
        .For(kinds::SentrelAppRoute())
        .Owns(kinds::Service())
        .Complete(ctx, std::make_shared<SentrelAppRouteReconciler>(manager, std::move(cfg)));
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("error creating SentrelAppRoute controller");
    throw;
  }
  logger.Info().Msg("SentrelAppRoute controller initialized");
}

}  // namespace sentrel::kube::controller
