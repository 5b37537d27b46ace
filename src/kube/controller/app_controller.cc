/*
 * Takes a SentrelApp from its first appearance to its removal and mirrors the state of its
 * PackageInstall into its status. NewSentrelAppController probes the cluster once, builds the
 * reconciler and registers the watches; events of labelled objects are led back to applications by
 * FindAppsForObject. Reconcile moves in small steps: finalizer, first status, then the backend,
 * with a requeue after each write so that the next pass works on a freshly read object. Deletion
 * runs the other way, with the finalizer removed last.
 */
#include <fmt/format.h>

#include <set>
#include <utility>

#include "apis/agent/register.h"
#include "apis/approute/app_route.h"
#include "kube/controller/app_reconciler.h"
#include "kube/controller/controllers.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::controller {

using platform::kube::GroupVersionKind;
using platform::kube::IsNotFound;
using platform::kube::ObjectKey;
using platform::kube::Request;
using platform::kube::Result;

namespace kinds {
GroupVersionKind SentrelApp() {
  return {apis::agent::GroupVersion().group, apis::agent::GroupVersion().version, "SentrelApp"};
}
GroupVersionKind SentrelAppRoute() {
  return {apis::agent::GroupVersion().group, apis::agent::GroupVersion().version,
          "SentrelAppRoute"};
}
GroupVersionKind PackageInstall() { return {"packaging.carvel.dev", "v1alpha1", "PackageInstall"}; }
GroupVersionKind Package() { return {"data.packaging.carvel.dev", "v1alpha1", "Package"}; }
GroupVersionKind AppRoute() {
  return {apis::approute::GroupVersion().group, apis::approute::GroupVersion().version, "AppRoute"};
}
// The empty group is the Kubernetes core API group.
GroupVersionKind Namespace() { return {"", "v1", "Namespace"}; }
GroupVersionKind Secret() { return {"", "v1", "Secret"}; }
GroupVersionKind ServiceAccount() { return {"", "v1", "ServiceAccount"}; }
GroupVersionKind Service() { return {"", "v1", "Service"}; }
GroupVersionKind Role() { return {"rbac.authorization.k8s.io", "v1", "Role"}; }
GroupVersionKind ClusterRole() { return {"rbac.authorization.k8s.io", "v1", "ClusterRole"}; }
GroupVersionKind RoleBinding() { return {"rbac.authorization.k8s.io", "v1", "RoleBinding"}; }
}  // namespace kinds

// Together with AppIdLabel this decides whether DeleteNamespace may remove a namespace. If either
// key or its value changed, namespaces labelled earlier would no longer match and would be left in
// place.
std::string ManagedByLabel() { return apis::agent::AgentKey("managed-by"); }
// Put on the objects made for an application and read back by FindAppsForObject, so an object
// without it triggers no reconcile through the mapped watches.
std::string AppIdLabel() { return apis::agent::AgentKey("app-id"); }
std::string AppProjectIdLabel() { return apis::agent::AgentKey("app-project-id"); }
std::string RouteAppIdLabel() { return apis::agent::AgentKey("route-app-id"); }
std::string RouteServiceNameLabel() { return apis::agent::AgentKey("route-service-name"); }

namespace {

// Has to equal the group in kinds::PackageInstall(): start-up probes for this one, while reads and
// writes use the other.
constexpr const char* kPackageInstallGroup = "packaging.carvel.dev";

// The status's conditions of kapp-controller: success, failure.
std::pair<bool, bool> KappOutcome(const apis::agent::PackageInstallStatus& status) {
  // Both flags can be false, while kapp-controller is still working. If both were true,
  // SyncStatusFromPackageInstall would take it as success, since it tests that first.
  bool succeeded = false, failed = false;
  for (const auto& c : status.conditions) {
    if (c.type == "ReconcileSucceeded" && c.status == "True") succeeded = true;
    if (c.type == "ReconcileFailed" && c.status == "True") failed = true;
  }
  return {succeeded, failed};
}

}  // namespace

bool SameJson(const json::Json& a, const json::Json& b) {
  // The API server orders keys its own way: compare as unordered trees.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The image pull fields are read from the member `cfg_`, as the parameter has been moved from by
// then; `cfg_` therefore has to be declared before them in the class. The manager's scheme is
// dereferenced here and must not be null, which NewSentrelAppController checks beforehand.
SentrelAppReconciler::SentrelAppReconciler(platform::kube::Manager& manager,
                                           config::AgentConfiguration cfg,
                                           std::string default_route_impl,
                                           PlatformValues platform_values, bool kapp_available,
                                           bool vtl_cred_secret_exists)
    : manager_(manager),
      client_(manager.client()),
      scheme_(*manager.scheme()),
      cfg_(std::move(cfg)),
      default_route_impl_(std::move(default_route_impl)),
      image_pull_secret_name_(cfg_.dispatcher.capabilities.provisioning.images.discovery.registry
                                  .credentials_kubernetes_secret_name),
      image_pull_auth_type_(
          cfg_.dispatcher.capabilities.provisioning.images.discovery.registry.authentication_type),
      platform_values_(std::move(platform_values)),
      kapp_available_(kapp_available),
      vtl_cred_secret_exists_(vtl_cred_secret_exists) {}

json::Json SentrelAppReconciler::ToJson(const App& app) const { return scheme_.ToJson(app); }

// The server's answer isn't taken back into `app`, whose resource version is then out of date.
// Callers therefore end the pass after a status write instead of writing again.
void SentrelAppReconciler::WriteStatus(const Context& ctx, const App& app) {
  client_.Status().Update(ctx, ToJson(app));
}

std::vector<Request> SentrelAppReconciler::FindAppsForObject(const Context& ctx,
                                                             const json::Json& object) {
  std::string app_id;
  auto labels = platform::kube::LabelsOf(object);
  if (auto it = labels.find(AppIdLabel()); it != labels.end()) app_id = it->second;
  // Secrets and namespaces that belong to no application end here, before any list call.
  if (app_id.empty()) return {};
  std::vector<Request> requests;
  std::set<ObjectKey> seen;
  auto add = [&](const std::vector<json::Json>& apps) {
    for (const json::Json& app : apps) {
      ObjectKey key = platform::kube::KeyOf(app);
      // An application that carries the label and also has the id in its spec is found by both
      // lists below; `seen` keeps it to one request.
      if (seen.insert(key).second) requests.push_back(std::move(key));
    }
  };
  try {
    // The label the objects carry names the application by its id; the
    // application itself need not carry it, so its id field counts too.
    add(client_.List(ctx, kinds::SentrelApp(), {.label_selector = AppIdLabel() + "=" + app_id}));
    add(client_.List(ctx, kinds::SentrelApp(), {.fields = {{kAppIdIndex, app_id}}}));
  } catch (const std::exception& e) {
    manager_.logger().Error().Err(e).Msg("Failed to list SentrelApps");
    // A failed list drops the event instead of throwing, and requests already collected from the
    // first list are dropped with it.
    return {};
  }
  platform::kube::GroupVersionKind gvk = platform::kube::KindOf(object);
  manager_.logger()
      .Debug()
      .Str("appID", app_id)
      .Str("kind", platform::kube::KindText(gvk))
      .Str("name", platform::kube::NameOf(object))
      .Str("namespace", platform::kube::NamespaceOf(object))
      .Msg("reconciling app for dependant resource");
  return requests;
}

Result SentrelAppReconciler::Reconcile(const Context& ctx, const Request& request) {
  log::Logger logger =
      manager_.logger().With("name", request.name).With("namespace", request.namespace_);
  logger.Info().Msg("reconciling SentrelApp");
  App app;
  json::Json raw;
  try {
    raw = client_.Get(ctx, kinds::SentrelApp(), request);
    app = scheme_.DecodeAs<App>(raw);
  } catch (const std::exception& e) {
    // Only a missing application ends quietly, as it was deleted after the request was queued.
    // Other read errors and decoding errors are thrown.
    if (!IsNotFound(e)) throw;
    logger.Debug().Msg("SentrelApp not found, ignoring");
    return {};
  }
  // Comes before the finalizer step, because Kubernetes accepts no new finalizers on an object
  // that is being deleted.
  if (app.metadata.deletion_timestamp) return ReconcileDelete(ctx, app, raw, logger);
  // The finalizer is stored before anything is created for the application, so a deletion at any
  // later moment still passes through ReconcileDelete. The optimistic lock makes the patch fail if
  // the application changed since it was read, so a finalizer list written meanwhile by others
  // isn't overwritten.
  if (!app.HasFinalizer()) {
    try {
      json::Json modified = raw;
      platform::kube::AddFinalizer(modified, apis::agent::AppFinalizer());
      client_.MergePatch(ctx, raw, modified, {.optimistic_lock = true});
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to add finalizer to SentrelApp");
      throw;
    }
    return {.requeue = true};
  }
  // An empty state marks an application that has never been reported on. Pending is written in a
  // pass of its own, before the backend is looked at.
  if (app.status.state.empty()) {
    app.status.state = apis::agent::kAppStatePending;
    try {
      WriteStatus(ctx, app);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to initialize SentrelApp status");
      throw;
    }
    return {.requeue = true};
  }
  if (app.IsHelmBackend()) {
    return UpdateStatusFailed(ctx, app, "UnsupportedBackend", "Helm backend is not yet supported",
                              logger);
  }
  if (app.IsKappBackend()) return ReconcileKappBackend(ctx, app, logger);
  return UpdateStatusFailed(ctx, app, "UnsupportedBackend",
                            fmt::format("Unknown backend type: {}", app.spec.backend.type), logger);
}

Result SentrelAppReconciler::ReconcileDelete(const Context& ctx, App& app, const json::Json& raw,
                                             const log::Logger& logger) {
  logger.Info().Msg("reconciling SentrelApp deletion");
  // The Deleting state is made visible first; the actual removal starts on the next pass, which
  // finds the state set and goes past this block.
  if (app.status.state != apis::agent::kAppStateDeleting) {
    app.status.state = apis::agent::kAppStateDeleting;
    WriteStatus(ctx, app);
    return {.requeue = true};
  }
  if (app.IsKappBackend()) {
    // The PackageInstall has to be gone before the namespace is touched. It names a service
    // account inside that namespace, which kapp-controller uses to uninstall the package, and
    // deleting the namespace first would take the account away.
    if (!DeletePackageInstall(ctx, app)) return {.requeue = true};
    if (!DeleteNamespace(ctx, app)) return {.requeue = true};
  }
  // Last step: once the finalizer is off, Kubernetes removes the application and no later pass can
  // clean up. Backends other than kapp arrive here directly.
  try {
    json::Json modified = raw;
    platform::kube::RemoveFinalizer(modified, apis::agent::AppFinalizer());
    client_.MergePatch(ctx, raw, modified, {.optimistic_lock = true});
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to remove finalizer from SentrelApp");
    throw;
  }
  logger.Info().Msg("SentrelApp deletion complete");
  return {};
}

Result SentrelAppReconciler::ReconcileKappBackend(const Context& ctx, App& app,
                                                  const log::Logger& logger) {
  if (!kapp_available_) {
    logger.Warn().Msg("kapp-controller is not available, marking SentrelApp as failed");
    return UpdateStatusFailed(ctx, app, "KappControllerUnavailable",
                              "kapp-controller is not installed on this cluster", logger);
  }
  if (!app.spec.backend.kapp) {
    return UpdateStatusFailed(ctx, app, "InvalidConfiguration",
                              "kapp backend configuration is required", logger);
  }
  // The order follows the dependencies: the namespace holds all the rest, the binding refers to
  // the account and the Role, and the secrets have to be there before a PackageInstall names them.
  // Each step accepts what earlier passes made, so a pass that failed halfway is simply repeated;
  // an exception stops it before the PackageInstall is written.
  EnsureNamespace(ctx, app);
  EnsureServiceAccount(ctx, app);
  EnsureRole(ctx, app);
  EnsureRoleBinding(ctx, app);
  EnsureValuesSecrets(ctx, app);
  EnsurePlatformValuesSecret(ctx, app);

  json::Json desired = BuildPackageInstall(app);
  json::Json existing;
  try {
    existing = client_.Get(ctx, kinds::PackageInstall(),
                           ObjectKey{app.spec.app_id, app.GetPackageInstallName()});
  } catch (const std::exception& e) {
    // Not found is the normal first pass: the object is created and the state becomes
    // Provisioning. The requeued pass then finds it and goes on to compare specs.
    if (!IsNotFound(e)) throw;
    try {
      client_.Create(ctx, desired);
    } catch (const std::exception& ce) {
      logger.Error().Err(ce).Msg("unable to create PackageInstall");
      throw;
    }
    logger.Info().Str("packageInstall", app.GetPackageInstallName()).Msg("PackageInstall created");
    app.status.state = apis::agent::kAppStateProvisioning;
    app.SetCondition("Ready", "False", "Provisioning",
                     "PackageInstall created, waiting for deployment", manager_.clock());
    WriteStatus(ctx, app);
    return {.requeue = true};
  }
  json::Json existing_spec = existing.contains("spec") ? existing["spec"] : json::Json::object();
  // An equal spec means there is nothing to send, and the pass turns to reading the outcome.
  // Status is synced only here, so an outcome that belongs to the old spec isn't reported in the
  // pass that replaces it.
  if (SameJson(existing_spec, desired["spec"])) {
    return SyncStatusFromPackageInstall(ctx, app, existing, logger);
  }
  // The object as read, with only its spec replaced: what kapp-controller
  // or a newer server wrote beside it stays.
  existing["spec"] = desired["spec"];
  try {
    client_.Update(ctx, existing);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to update PackageInstall");
    throw;
  }
  logger.Info().Str("packageInstall", app.GetPackageInstallName()).Msg("PackageInstall updated");
  // SyncStatusFromPackageInstall keeps Upgrading until kapp-controller reports success or failure,
  // so an update remains distinguishable from a first installation.
  app.status.state = apis::agent::kAppStateUpgrading;
  app.SetCondition("Ready", "False", "Upgrading", "PackageInstall updated, waiting for deployment",
                   manager_.clock());
  WriteStatus(ctx, app);
  return {.requeue = true};
}

Result SentrelAppReconciler::SyncStatusFromPackageInstall(const Context& ctx, App& app,
                                                          const json::Json& pkgi,
                                                          const log::Logger& logger) {
  // A copy of the status as read, compared at the end to decide whether a write is needed.
  const apis::agent::SentrelAppStatus before = app.status;
  // The PackageInstall's whole status, read through the application's
  // backend status record so that undeclared keys are kept.
  json::Json kapp_status =
      pkgi.contains("status") && pkgi["status"].is_object() ? pkgi["status"] : json::Json::object();
  // Added to the status copy before decoding, so the stored record also says which PackageInstall
  // it came from.
  kapp_status["packageInstallName"] = platform::kube::NameOf(pkgi);
  json::Json holder = ToJson(app);
  holder["status"]["backendStatus"]["kapp"] = kapp_status;
  // `holder` was given a kapp status just above, so the decoded record has one to take. Only that
  // part is copied over; the rest of `app` stays as it was.
  App decoded = scheme_.DecodeAs<App>(holder);
  if (!app.status.backend_status) app.status.backend_status.emplace();
  app.status.backend_status->kapp = decoded.status.backend_status->kapp;
  // Refers into `app.status` and is read until the version is set below, so the backend status
  // must not be replaced in between.
  const apis::agent::PackageInstallStatus& status = app.status.backend_status->kapp->status;

  auto [succeeded, failed] = KappOutcome(status);
  if (succeeded) {
    app.status.state = apis::agent::kAppStateReady;
    app.SetCondition("Ready", "True", "AppDeployed", "Application successfully deployed",
                     manager_.clock());
    app.SetCondition("PackageResolved", "True", "PackageReconciled", status.friendly_description,
                     manager_.clock());
  } else if (failed) {
    app.status.state = apis::agent::kAppStateFailed;
    app.SetCondition("Ready", "False", "ReconcileFailed", status.friendly_description,
                     manager_.clock());
  } else {
    // With neither outcome reported, an application in Upgrading stays there, while any other
    // state, Ready and Failed included, goes back to Provisioning.
    if (app.status.state != apis::agent::kAppStateUpgrading) {
      app.status.state = apis::agent::kAppStateProvisioning;
    }
    app.SetCondition("Ready", "False", "Reconciling", "Package is being reconciled",
                     manager_.clock());
  }
  app.status.version = status.version;
  app.status.observed_generation = app.metadata.generation;
  // Routes are ensured only for a deployed package. An error there is logged and doesn't keep the
  // status from being written, except when the context has ended: then it is thrown, as the pass
  // is being stopped.
  if (succeeded) {
    try {
      EnsureAppRoutes(ctx, app);
    } catch (const std::exception& e) {
      if (ctx.Done()) throw;
      logger.Error().Err(e).Msg("unable to ensure SentrelAppRoutes");
    }
  }
  // Runs whatever the outcome was, after routes have been ensured and before the comparison, so
  // that changes it makes to the status are part of the write below.
  try {
    AggregateRouteStatus(ctx, app);
  } catch (const std::exception& e) {
    if (ctx.Done()) throw;
    logger.Warn().Err(e).Msg("unable to aggregate route status");
  }
  // Repeated passes over an unchanged PackageInstall send no status write.
  if (!(app.status == before)) {
    try {
      WriteStatus(ctx, app);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update SentrelApp status");
      throw;
    }
    logger.Debug().Str("state", app.status.state).Msg("SentrelApp status updated");
  }
  return {};
}

// Returns without a requeue, so the application stays Failed until another event brings it back.
// Recording the generation shows which version of the spec was refused.
Result SentrelAppReconciler::UpdateStatusFailed(const Context& ctx, App& app,
                                                const std::string& reason,
                                                const std::string& message,
                                                const log::Logger& logger) {
  app.status.state = apis::agent::kAppStateFailed;
  app.SetCondition("Ready", "False", reason, message, manager_.clock());
  app.status.observed_generation = app.metadata.generation;
  try {
    WriteStatus(ctx, app);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to update SentrelApp status to failed");
    throw;
  }
  logger.Warn().Str("reason", reason).Str("message", message).Msg("SentrelApp marked as failed");
  return {};
}

// Gathers what the reconciler needs before creating it; these findings are not looked up again
// while it lives. A disabled controller returns normally, whereas a missing scheme or an empty
// registry prefix throws and registers nothing.
void NewSentrelAppController(const Context& ctx, platform::kube::Manager& manager,
                             config::AgentConfiguration cfg) {
  const log::Logger& logger = manager.logger();
  if (!cfg.operator_.enabled || cfg.operator_.sentrel_app_controller.disabled) {
    logger.Info().Msg("SentrelApp controller is disabled");
    return;
  }
  if (manager.scheme() == nullptr) throw Error("the controller manager has no scheme");
  bool kapp_available = true;
  try {
    manager.mapper().RESTMapping(ctx, kPackageInstallGroup, "PackageInstall");
  } catch (const std::exception& e) {
    // Any lookup error counts as kapp-controller being unavailable, unless the context has ended,
    // which says nothing about the cluster. The controller still starts, so that kapp applications
    // get a Failed status with a reason instead of no answer.
    if (ctx.Done()) throw;
    kapp_available = false;
    logger.Warn().Msg(
        "PackageInstall CRD not found - kapp-controller may not be installed. SentrelApp "
        "controller will mark kapp backends as failed.");
  }
  const auto& provisioning = cfg.dispatcher.capabilities.provisioning;
  std::string impl = AppRouteTypeForConfig(ctx, manager.mapper(), provisioning.networking);
  logger.Info()
      .Str("implementation", impl)
      .Msg("determined initial SentrelAppRoute implementation");

  PlatformValues values;
  values.registry = provisioning.images.discovery.registry.registry_prefix;
  values.openshift = provisioning.networking.openshift;
  if (values.registry.empty()) throw Error("registry prefix cannot be empty");

  // These two names and `provisioning` refer into `cfg`, so they may be used only until it is
  // moved into the reconciler below.
  const std::string& secret_name =
      provisioning.images.discovery.registry.credentials_kubernetes_secret_name;
  const std::string& secret_namespace = cfg.webhook.deployment_namespace;
  bool secret_found = false;
  try {
    manager.client().Get(ctx, kinds::Secret(), ObjectKey{secret_namespace, secret_name});
    // Reached only when the read succeeded. An unreadable secret counts as absent and isn't fatal;
    // BuildPackageInstall then leaves out the annotation naming it.
    secret_found = true;
  } catch (const std::exception&) {
    if (ctx.Done()) throw;
  }
  logger.Info()
      .Str("secret", secret_name)
      .Str("namespace", secret_namespace)
      .Bool("found", secret_found)
      .Msg("checked for package fetch credentials");

  // Kept apart for the last log entry, as `values` is moved from on the next statement.
  bool openshift = values.openshift;
  auto reconciler = std::make_shared<SentrelAppReconciler>(
      manager, std::move(cfg), std::move(impl), std::move(values), kapp_available, secret_found);
  try {
    // FindAppsForObject lists applications by this index, so it is registered before the watches
    // that call it. An object with a missing, empty or non-string `spec.appId` yields no key and
    // is not found this way.
    manager.IndexField(ctx, kinds::SentrelApp(), kAppIdIndex, [](const json::Json& object) {
      std::vector<std::string> out;
      if (auto spec = object.find("spec"); spec != object.end() && spec->is_object()) {
        if (auto id = spec->find("appId");
            id != spec->end() && id->is_string() && !id->get<std::string>().empty()) {
          out.push_back(id->get<std::string>());
        }
      }
      return out;
    });
    // The lambda holds its own shared pointer, so the reconciler lives as long as a watch may call
    // it.
    auto map = [reconciler](const Context& c, const json::Json& object) {
      return reconciler->FindAppsForObject(c, object);
    };
    platform::kube::ControllerBuilder builder(manager);
    builder.Named("sentrelapp_agent")
        .For(kinds::SentrelApp())
        .Owns(kinds::SentrelAppRoute())
        .Watches(kinds::Namespace(), map)
        .Watches(kinds::Secret(), map);
    // A watch needs a kind the API server knows, so this one is added only when the probe found
    // it. The namespace and secret watches work without kapp-controller.
    if (kapp_available) builder.Watches(kinds::PackageInstall(), map);
    builder.Complete(ctx, reconciler);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("error creating SentrelApp controller");
    throw;
  }
  logger.Info()
      .Bool("kappAvailable", kapp_available)
      .Bool("openshift", openshift)
      .Msg("SentrelApp controller initialized");
}

}  // namespace sentrel::kube::controller
