// The SentrelApp kind of the agent domain group: one application that the
// platform installs from a package into the cluster, and the route vocabulary
// its status shares with the SentrelAppRoute kind (route states, route
// implementations, connection information).
//
// The application controller reconciles these objects: it names the
// namespace, service account, values Secret and package install it creates
// with the operations below, keeps the application finalizer, and writes the
// status through the status subresource after SetCondition. The status keys
// reach the server (objects are streamed to it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/agent/kapp.h"
#include "base/clock.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::agent {

// BackendType.
inline constexpr std::string_view kBackendTypeKapp = "kapp";
inline constexpr std::string_view kBackendTypeHelm = "helm";

// SentrelAppState.
inline constexpr std::string_view kAppStatePending = "Pending";
inline constexpr std::string_view kAppStateProvisioning = "Provisioning";
inline constexpr std::string_view kAppStateReady = "Ready";
inline constexpr std::string_view kAppStateFailed = "Failed";
inline constexpr std::string_view kAppStateUpgrading = "Upgrading";
inline constexpr std::string_view kAppStateDeleting = "Deleting";

// SentrelAppRouteState.
inline constexpr std::string_view kRouteStatePending = "Pending";
inline constexpr std::string_view kRouteStateProvisioning = "Provisioning";
inline constexpr std::string_view kRouteStateReady = "Ready";
inline constexpr std::string_view kRouteStateFailed = "Failed";
inline constexpr std::string_view kRouteStateDeleting = "Deleting";

// RouteImplementationType.
inline constexpr std::string_view kRouteImplementationAppRoute = "AppRoute";
inline constexpr std::string_view kRouteImplementationNodePort = "NodePort";
inline constexpr std::string_view kRouteImplementationLoadBalancer = "LoadBalancer";
inline constexpr std::string_view kRouteImplementationClusterIP = "ClusterIP";

// The service account the package install runs as.
inline constexpr std::string_view kAppInstallerServiceAccount = "sentrel-app-installer";

// "<agent domain>/sentrelapp-finalizer".
std::string AppFinalizer();

// kapp-controller's PackageInstallSpec inlined; its undeclared keys are kept.
struct KappBackendConfig {
  PackageInstallSpec spec;
  json::Json extra;

  bool operator==(const KappBackendConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &KappBackendConfig::spec, json::kInline},
      json::Field{"", &KappBackendConfig::extra, json::kExtra},
  };
};

struct BackendConfig {
  std::string type;
  std::optional<KappBackendConfig> kapp;

  bool operator==(const BackendConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &BackendConfig::type},
      json::Field{"kapp", &BackendConfig::kapp, json::kOmitEmpty},
  };
};

struct SentrelAppSpec {
  std::string app_id;
  std::string project_id;
  std::string location_id;
  std::string display_name;
  BackendConfig backend;
  std::optional<std::string> route_implementation_override;
  bool istio_injection = false;

  bool operator==(const SentrelAppSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"appId", &SentrelAppSpec::app_id, json::kOmitEmpty},
      json::Field{"projectId", &SentrelAppSpec::project_id, json::kOmitEmpty},
      json::Field{"locationId", &SentrelAppSpec::location_id, json::kOmitEmpty},
      json::Field{"displayName", &SentrelAppSpec::display_name, json::kOmitEmpty},
      json::Field{"backend", &SentrelAppSpec::backend},
      json::Field{"routeImplementationOverride", &SentrelAppSpec::route_implementation_override,
                  json::kOmitEmpty},
      json::Field{"istioInjection", &SentrelAppSpec::istio_injection, json::kOmitEmpty},
  };
};

// packageInstallName, then kapp-controller's PackageInstallStatus inlined;
// its undeclared keys are kept.
struct KappBackendStatus {
  std::string package_install_name;
  PackageInstallStatus status;
  json::Json extra;

  bool operator==(const KappBackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"packageInstallName", &KappBackendStatus::package_install_name, json::kOmitEmpty},
      json::Field{"", &KappBackendStatus::status, json::kInline},
      json::Field{"", &KappBackendStatus::extra, json::kExtra},
  };
};

struct BackendStatus {
  std::optional<KappBackendStatus> kapp;

  bool operator==(const BackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kapp", &BackendStatus::kapp, json::kOmitEmpty},
  };
};

struct RouteConnectionInfo {
  std::string host;
  int32_t port = 0;
  std::string url;
  std::string protocol;

  bool operator==(const RouteConnectionInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"host", &RouteConnectionInfo::host, json::kOmitEmpty},
      json::Field{"port", &RouteConnectionInfo::port, json::kOmitEmpty},
      json::Field{"url", &RouteConnectionInfo::url, json::kOmitEmpty},
      json::Field{"protocol", &RouteConnectionInfo::protocol, json::kOmitEmpty},
  };
};

// The connection status of one exposed service, as the application's status
// lists it.
struct AppRouteConnectionStatus {
  std::string service_name;
  std::string display_name;
  std::string state;
  std::string connect_role;
  std::optional<RouteConnectionInfo> connection_info;

  bool operator==(const AppRouteConnectionStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceName", &AppRouteConnectionStatus::service_name},
      json::Field{"displayName", &AppRouteConnectionStatus::display_name, json::kOmitEmpty},
      json::Field{"state", &AppRouteConnectionStatus::state},
      json::Field{"connectRole", &AppRouteConnectionStatus::connect_role, json::kOmitEmpty},
      json::Field{"connectionInfo", &AppRouteConnectionStatus::connection_info, json::kOmitEmpty},
  };
};

struct SentrelAppStatus {
  std::string state;
  int64_t observed_generation = 0;
  std::vector<platform::kube::meta::Condition> conditions;
  std::optional<BackendStatus> backend_status;
  std::vector<AppRouteConnectionStatus> routes;
  std::string version;

  bool operator==(const SentrelAppStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"state", &SentrelAppStatus::state, json::kOmitEmpty},
      json::Field{"observedGeneration", &SentrelAppStatus::observed_generation, json::kOmitEmpty},
      json::Field{"conditions", &SentrelAppStatus::conditions, json::kOmitEmpty},
      json::Field{"backendStatus", &SentrelAppStatus::backend_status, json::kOmitEmpty},
      json::Field{"routes", &SentrelAppStatus::routes, json::kOmitEmpty},
      json::Field{"version", &SentrelAppStatus::version, json::kOmitEmpty},
  };
};

struct SentrelApp {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SentrelAppSpec spec;
  SentrelAppStatus status;

  bool IsKappBackend() const { return spec.backend.type == kBackendTypeKapp; }
  bool IsHelmBackend() const { return spec.backend.type == kBackendTypeHelm; }
  std::string GetPackageInstallName() const { return metadata.name + "-pkginstall"; }
  std::string GetValuesSecretName() const { return metadata.name + "-values"; }
  const std::string& GetNamespaceName() const { return spec.app_id; }
  std::string GetServiceAccountName() const { return std::string(kAppInstallerServiceAccount); }
  // Empty without a kapp backend or package reference.
  std::string GetPackageRefName() const;
  bool IsReady() const { return status.state == kAppStateReady; }
  bool IsFailed() const { return status.state == kAppStateFailed; }
  bool IsDeleting() const { return status.state == kAppStateDeleting; }

  // See conditions.h.
  void SetCondition(std::string_view type, std::string_view condition_status,
                    std::string_view reason, std::string_view message,
                    const Clock& clock = RealClock());
  // The first condition of `type`, into the status; null when there is none.
  platform::kube::meta::Condition* GetCondition(std::string_view type);

  bool HasFinalizer() const;
  void AddFinalizer();
  void RemoveFinalizer();

  bool operator==(const SentrelApp&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelApp::type_meta, json::kInline},
      json::Field{"metadata", &SentrelApp::metadata, json::kOmitEmpty},
      json::Field{"spec", &SentrelApp::spec, json::kOmitEmpty},
      json::Field{"status", &SentrelApp::status, json::kOmitEmpty},
  };
};

struct SentrelAppList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<SentrelApp>> items;

  bool operator==(const SentrelAppList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppList::type_meta, json::kInline},
      json::Field{"metadata", &SentrelAppList::metadata, json::kOmitEmpty},
      json::Field{"items", &SentrelAppList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(SentrelApp);
SENTREL_DECLARE_KIND_CODEC(SentrelAppList);

}  // namespace sentrel::apis::agent
