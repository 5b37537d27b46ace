// The application controller's reconciler, shared by its three parts:
// app_controller.cc (registration, the pass over one application and its
// status), app_backend.cc (the target namespace and the objects in it, the
// PackageInstall and their removal) and app_routes.cc (the routes of an
// application and the choice of their implementation).
//
// Reads go through the manager's cache, writes to the API server. The
// reconciler runs on one worker; `default_route_impl_` is the only member
// that changes after construction, and only inside a reconcile.
#pragma once

#include <string>
#include <vector>

#include "apis/agent/sentrel_app.h"
#include "apis/agent/sentrel_app_route.h"
#include "apis/agent/values_schema.h"
#include "base/context.h"
#include "config/configuration.h"
#include "log/log.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"

namespace sentrel::kube::controller {

namespace kinds {
platform::kube::GroupVersionKind SentrelApp();
platform::kube::GroupVersionKind SentrelAppRoute();
platform::kube::GroupVersionKind PackageInstall();
platform::kube::GroupVersionKind Package();
platform::kube::GroupVersionKind AppRoute();
platform::kube::GroupVersionKind Namespace();
platform::kube::GroupVersionKind Secret();
platform::kube::GroupVersionKind ServiceAccount();
platform::kube::GroupVersionKind Service();
platform::kube::GroupVersionKind Role();
platform::kube::GroupVersionKind ClusterRole();
platform::kube::GroupVersionKind RoleBinding();
}  // namespace kinds

// The cache's field index of SentrelApp objects by spec.appId.
inline constexpr const char* kAppIdIndex = "spec.appId";

// Label keys (agent domain) and the controller's own label value.
std::string ManagedByLabel();
std::string AppIdLabel();
std::string AppProjectIdLabel();
std::string RouteAppIdLabel();
std::string RouteServiceNameLabel();
inline constexpr const char* kManagedByValue = "sentrelapp-controller";

// Equal JSON trees, whatever the order of their keys.
bool SameJson(const json::Json& a, const json::Json& b);

// The platform part of the platform values secret's document.
struct PlatformValues {
  std::string registry;
  bool openshift = false;
  std::string project_id;
  std::string app_id;
};
// Block YAML, nested mappings indented by four spaces; sections with nothing
// to say are left out.
std::string PlatformValuesYaml(const PlatformValues& values);

class SentrelAppReconciler : public platform::kube::Reconciler {
 public:
  SentrelAppReconciler(platform::kube::Manager& manager, config::AgentConfiguration cfg,
                       std::string default_route_impl, PlatformValues platform_values,
                       bool kapp_available, bool vtl_cred_secret_exists);

  platform::kube::Result Reconcile(const Context& ctx,
                                   const platform::kube::Request& request) override;
  std::vector<platform::kube::Request> FindAppsForObject(const Context& ctx,
                                                         const json::Json& object);

 private:
  using App = apis::agent::SentrelApp;
  using Result = platform::kube::Result;

  Result ReconcileDelete(const Context& ctx, App& app, const json::Json& raw,
                         const log::Logger& logger);
  Result ReconcileKappBackend(const Context& ctx, App& app, const log::Logger& logger);
  Result SyncStatusFromPackageInstall(const Context& ctx, App& app, const json::Json& pkgi,
                                      const log::Logger& logger);
  Result UpdateStatusFailed(const Context& ctx, App& app, const std::string& reason,
                            const std::string& message, const log::Logger& logger);
  void WriteStatus(const Context& ctx, const App& app);

  // app_backend.cc.
  void EnsureNamespace(const Context& ctx, const App& app);
  void EnsureServiceAccount(const Context& ctx, const App& app);
  void EnsureRole(const Context& ctx, const App& app);
  void EnsureRoleBinding(const Context& ctx, const App& app);
  void EnsureValuesSecrets(const Context& ctx, const App& app);
  void EnsurePlatformValuesSecret(const Context& ctx, const App& app);
  json::Json BuildPackageInstall(const App& app) const;
  bool DeletePackageInstall(const Context& ctx, const App& app);
  bool DeleteNamespace(const Context& ctx, const App& app);
  log::Logger BackendLogger(const App& app) const;

  // app_routes.cc.
  std::string ResolveRouteImplementation(const Context& ctx);
  std::vector<apis::agent::ExposedServiceMetadata> GetExposedServices(const Context& ctx,
                                                                      const App& app);
  void EnsureAppRoutes(const Context& ctx, const App& app);
  void CreateAppRoute(const Context& ctx, const App& app, const std::string& impl,
                      const std::string& name, const apis::agent::ExposedServiceMetadata& svc,
                      const log::Logger& logger);
  void UpdateAppRoute(const Context& ctx, const apis::agent::SentrelAppRoute& route,
                      const json::Json& raw, const apis::agent::ExposedServiceMetadata& svc,
                      const log::Logger& logger);
  void AggregateRouteStatus(const Context& ctx, App& app);

  json::Json ToJson(const App& app) const;

  platform::kube::Manager& manager_;
  platform::kube::Client& client_;
  const platform::kube::meta::Scheme& scheme_;
  const config::AgentConfiguration cfg_;
  std::string default_route_impl_;
  const std::string image_pull_secret_name_;
  const std::string image_pull_auth_type_;
  const PlatformValues platform_values_;
  const bool kapp_available_;
  const bool vtl_cred_secret_exists_;
};

}  // namespace sentrel::kube::controller
