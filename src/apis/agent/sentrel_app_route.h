// The SentrelAppRoute kind of the agent domain group: the exposure of one
// service of one application to its users, through a NodePort or
// LoadBalancer Service, an access route of the access-control group
// (apis/approute) or the service's plain cluster address.
//
// The application controller creates one route per service the package
// exposes; the route controller names the Service and access route it
// creates with the operations below, keeps the route finalizer, sets the
// connection information and writes the status through the status
// subresource. ToAppRouteStatus gives the entry the application's status
// lists for the route; it holds a copy of the connection information.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/agent/sentrel_app.h"
#include "base/clock.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::agent {

// "<agent domain>/sentrelapproute-finalizer".
std::string RouteFinalizer();

struct NodePortRouteConfig {
  int32_t node_port = 0;

  bool operator==(const NodePortRouteConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodePort", &NodePortRouteConfig::node_port, json::kOmitEmpty},
  };
};

struct LoadBalancerRouteConfig {
  std::string load_balancer_class;
  std::map<std::string, std::string> annotations;

  bool operator==(const LoadBalancerRouteConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"loadBalancerClass", &LoadBalancerRouteConfig::load_balancer_class,
                  json::kOmitEmpty},
      json::Field{"annotations", &LoadBalancerRouteConfig::annotations, json::kOmitEmpty},
  };
};

struct AppRouteConfig {
  std::string host;
  std::string path_prefix;
  bool tls = false;

  bool operator==(const AppRouteConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"host", &AppRouteConfig::host, json::kOmitEmpty},
      json::Field{"pathPrefix", &AppRouteConfig::path_prefix, json::kOmitEmpty},
      json::Field{"tls", &AppRouteConfig::tls, json::kOmitEmpty},
  };
};

struct SentrelAppRouteSpec {
  std::string app_id;
  std::string project_id;
  std::string service_name;
  int32_t port = 0;
  std::string display_name;
  std::string connect_role;
  std::string protocol;
  std::string forwarded_prefix_header;
  std::string implementation_type;
  std::optional<NodePortRouteConfig> node_port_config;
  std::optional<LoadBalancerRouteConfig> load_balancer_config;
  std::optional<AppRouteConfig> app_route_config;

  bool operator==(const SentrelAppRouteSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"appId", &SentrelAppRouteSpec::app_id},
      json::Field{"projectId", &SentrelAppRouteSpec::project_id, json::kOmitEmpty},
      json::Field{"serviceName", &SentrelAppRouteSpec::service_name},
      json::Field{"port", &SentrelAppRouteSpec::port},
      json::Field{"displayName", &SentrelAppRouteSpec::display_name, json::kOmitEmpty},
      json::Field{"connectRole", &SentrelAppRouteSpec::connect_role, json::kOmitEmpty},
      json::Field{"protocol", &SentrelAppRouteSpec::protocol, json::kOmitEmpty},
      json::Field{"forwardedPrefixHeader", &SentrelAppRouteSpec::forwarded_prefix_header,
                  json::kOmitEmpty},
      json::Field{"implementationType", &SentrelAppRouteSpec::implementation_type},
      json::Field{"nodePortConfig", &SentrelAppRouteSpec::node_port_config, json::kOmitEmpty},
      json::Field{"loadBalancerConfig", &SentrelAppRouteSpec::load_balancer_config,
                  json::kOmitEmpty},
      json::Field{"appRouteConfig", &SentrelAppRouteSpec::app_route_config, json::kOmitEmpty},
  };
};

struct NodePortRouteStatus {
  std::string service_name;
  int32_t node_port = 0;
  std::vector<std::string> node_addresses;

  bool operator==(const NodePortRouteStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceName", &NodePortRouteStatus::service_name, json::kOmitEmpty},
      json::Field{"nodePort", &NodePortRouteStatus::node_port, json::kOmitEmpty},
      json::Field{"nodeAddresses", &NodePortRouteStatus::node_addresses, json::kOmitEmpty},
  };
};

struct LoadBalancerRouteStatus {
  std::string service_name;
  std::string ingress_ip;
  std::string ingress_hostname;

  bool operator==(const LoadBalancerRouteStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceName", &LoadBalancerRouteStatus::service_name, json::kOmitEmpty},
      json::Field{"ingressIP", &LoadBalancerRouteStatus::ingress_ip, json::kOmitEmpty},
      json::Field{"ingressHostname", &LoadBalancerRouteStatus::ingress_hostname, json::kOmitEmpty},
  };
};

// The route's record of its access route (not the access-control group's
// AppRouteStatus).
struct AppRouteStatus {
  std::string app_route_name;
  std::string external_url;

  bool operator==(const AppRouteStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"appRouteName", &AppRouteStatus::app_route_name, json::kOmitEmpty},
      json::Field{"externalURL", &AppRouteStatus::external_url, json::kOmitEmpty},
  };
};

struct RouteImplementationStatus {
  std::optional<NodePortRouteStatus> node_port;
  std::optional<LoadBalancerRouteStatus> load_balancer;
  std::optional<AppRouteStatus> app_route;

  bool operator==(const RouteImplementationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodePort", &RouteImplementationStatus::node_port, json::kOmitEmpty},
      json::Field{"loadBalancer", &RouteImplementationStatus::load_balancer, json::kOmitEmpty},
      json::Field{"appRoute", &RouteImplementationStatus::app_route, json::kOmitEmpty},
  };
};

struct SentrelAppRouteStatus {
  std::string state;
  int64_t observed_generation = 0;
  std::vector<platform::kube::meta::Condition> conditions;
  std::optional<RouteConnectionInfo> connection_info;
  std::optional<RouteImplementationStatus> implementation_status;

  bool operator==(const SentrelAppRouteStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"state", &SentrelAppRouteStatus::state, json::kOmitEmpty},
      json::Field{"observedGeneration", &SentrelAppRouteStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"conditions", &SentrelAppRouteStatus::conditions, json::kOmitEmpty},
      json::Field{"connectionInfo", &SentrelAppRouteStatus::connection_info, json::kOmitEmpty},
      json::Field{"implementationStatus", &SentrelAppRouteStatus::implementation_status,
                  json::kOmitEmpty},
  };
};

struct SentrelAppRoute {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SentrelAppRouteSpec spec;
  SentrelAppRouteStatus status;

  // "<name>-<service>-svc": the NodePort or LoadBalancer Service.
  std::string GetRouteServiceName() const;
  // "<name>-<service>-ar": the access route.
  std::string GetAppRouteName() const;
  const std::string& GetAppNamespace() const { return spec.app_id; }
  bool IsNodePort() const { return spec.implementation_type == kRouteImplementationNodePort; }
  bool IsLoadBalancer() const {
    return spec.implementation_type == kRouteImplementationLoadBalancer;
  }
  bool IsAppRoute() const { return spec.implementation_type == kRouteImplementationAppRoute; }
  bool IsClusterIP() const { return spec.implementation_type == kRouteImplementationClusterIP; }
  bool IsReady() const { return status.state == kRouteStateReady; }
  bool IsFailed() const { return status.state == kRouteStateFailed; }
  bool IsDeleting() const { return status.state == kRouteStateDeleting; }

  // See conditions.h.
  void SetCondition(std::string_view type, std::string_view condition_status,
                    std::string_view reason, std::string_view message,
                    const Clock& clock = RealClock());
  platform::kube::meta::Condition* GetCondition(std::string_view type);

  bool HasFinalizer() const;
  void AddFinalizer();
  void RemoveFinalizer();

  // Replaces the connection information with these four values.
  void SetConnectionInfo(std::string host, int32_t port, std::string url, std::string protocol);
  // The URL when there is one; else "host:port" for a host and a port above
  // 0 (an IPv6 host in brackets, "[fd00::1]:5432"); else "".
  std::string GetConnectionString() const;
  // The application status's entry for this route.
  AppRouteConnectionStatus ToAppRouteStatus() const;

  bool operator==(const SentrelAppRoute&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppRoute::type_meta, json::kInline},
      json::Field{"metadata", &SentrelAppRoute::metadata, json::kOmitEmpty},
      json::Field{"spec", &SentrelAppRoute::spec, json::kOmitEmpty},
      json::Field{"status", &SentrelAppRoute::status, json::kOmitEmpty},
  };
};

struct SentrelAppRouteList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<SentrelAppRoute>> items;

  bool operator==(const SentrelAppRouteList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppRouteList::type_meta, json::kInline},
      json::Field{"metadata", &SentrelAppRouteList::metadata, json::kOmitEmpty},
      json::Field{"items", &SentrelAppRouteList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(SentrelAppRoute);
SENTREL_DECLARE_KIND_CODEC(SentrelAppRouteList);

}  // namespace sentrel::apis::agent
