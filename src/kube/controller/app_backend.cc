// The objects behind one application of the kapp backend: its target
// namespace and what kapp-controller installs under, and the PackageInstall.

#include <fmt/format.h>

#include "base/text.h"
#include "kube/controller/app_reconciler.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::controller {

using platform::kube::IsNotFound;
using platform::kube::ObjectKey;

namespace {

// One name for the ServiceAccount, the Role and the RoleBinding in each target namespace, and for
// `serviceAccountName` of the PackageInstall. The binding and the PackageInstall refer to the
// others by this name, so it has to stay the same in all of them.
constexpr const char* kInstaller = "sentrel-app-installer";
// A ClusterRole that has to exist in the cluster already: EnsureRole copies its rules and fails
// the reconcile when it can't be read.
constexpr const char* kInstallerTemplate = "sentrel-app-installer-template";
constexpr const char* kPlatformValuesSecret = "sentrel-platform-values";

// The object, or null when the API answers not found.
json::Json GetOrNull(const Context& ctx, platform::kube::Client& client,
                     const platform::kube::GroupVersionKind& gvk, const ObjectKey& key) {
  try {
    return client.Get(ctx, gvk, key);
  } catch (const std::exception& e) {
    // Only a not-found answer becomes null. Other errors go on to the caller, because an API
    // failure taken for absence would make the Ensure methods create objects that exist and the
    // Delete methods report a deletion as finished.
    if (IsNotFound(e)) return nullptr;
    throw;
  }
}

json::Json NewObject(const platform::kube::GroupVersionKind& gvk, const std::string& ns,
                     const std::string& name, json::Json labels) {
  json::Json object = {{"apiVersion", platform::kube::GroupVersionText(gvk.group, gvk.version)},
                       {"kind", gvk.kind},
                       {"metadata", {{"name", name}}}};
  // An empty `ns` is for cluster-scoped kinds, such as the Namespace object itself, which carry no
  // `metadata.namespace`.
  if (!ns.empty()) object["metadata"]["namespace"] = ns;
  object["metadata"]["labels"] = std::move(labels);
  return object;
}

// A secret with missing or malformed `data` reads as an empty object, so SameData can compare it
// without a special case.
json::Json DataOf(const json::Json& secret) {
  auto it = secret.find("data");
  if (it == secret.end() || !it->is_object()) return json::Json::object();
  return *it;
}

// Same keys, byte-equal values (base64 texts of equal bytes are equal).
bool SameData(const json::Json& a, const json::Json& b) {
  // With equal sizes, finding each key of `a` in `b` is enough; no second loop over `b` is needed.
  // For {x} against {x, y} the sizes 1 and 2 already differ.
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return false;
  }
  return true;
}

bool PlainYamlScalar(const std::string& text) {
  // An empty plain scalar would read back as null, so empty text is left to the quoted form.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Text that starts like a number, a list dash or a document marker is refused even where it
  // would be harmless: "123" is written as "\"123\"" and stays text, while "team-1" starts with a
  // letter and stays plain.
  if (text[0] == '-' || text[0] == '.' || (text[0] >= '0' && text[0] <= '9')) return false;
  for (const char* word : {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "True",
                           "False", "Null", "NULL", "TRUE", "FALSE", "Yes", "No", "YES", "NO"}) {
    if (text == word) return false;
  }
  return true;
}

// A YAML scalar: plain when that reads back as the same text, else a
// double-quoted (JSON) string, which YAML reads the same.
std::string YamlScalar(const std::string& text) {
  if (PlainYamlScalar(text)) return text;
  return json::Json(text).dump();
}

}  // namespace

// Writes only the sections that have a value. With registry "reg/apps", openshift false and app id
// "shop" the result has `global` with the registry and `app` with `app_id`, and no `platform`. The
// same input gives the same text, which EnsurePlatformValuesSecret relies on to see whether the
// stored secret is current.
std::string PlatformValuesYaml(const PlatformValues& values) {
  std::string out;
  if (!values.registry.empty()) {
    out += "global:\n    registry: " + YamlScalar(values.registry) + "\n";
  }
  if (values.openshift) out += "platform:\n    openshift: true\n";
  if (!values.project_id.empty() || !values.app_id.empty()) {
    out += "app:\n";
    if (!values.project_id.empty())
      out += "    project_id: " + YamlScalar(values.project_id) + "\n";
    if (!values.app_id.empty()) out += "    app_id: " + YamlScalar(values.app_id) + "\n";
  }
  // Without any value the text is an explicit empty mapping, since an empty document would read as
  // null.
  if (out.empty()) out = "{}\n";
  return out;
}

log::Logger SentrelAppReconciler::BackendLogger(const App& app) const {
  return manager_.logger().With("sentrelApp", app.metadata.name).With("namespace", app.spec.app_id);
}

void SentrelAppReconciler::EnsureNamespace(const Context& ctx, const App& app) {
  // A namespace that exists is left as it is, labels included. The labels below therefore mark
  // only namespaces created here, which is what DeleteNamespace later goes by, and
  // `istio_injection` takes effect only at creation.
  if (!GetOrNull(ctx, client_, kinds::Namespace(), {"", app.spec.app_id}).is_null()) return;
  json::Json labels = {{ManagedByLabel(), kManagedByValue},
                       {AppIdLabel(), app.spec.app_id},
                       {AppProjectIdLabel(), app.spec.project_id}};
  if (app.spec.istio_injection) labels["istio-injection"] = "enabled";
  log::Logger logger = BackendLogger(app);
  try {
    client_.Create(ctx, NewObject(kinds::Namespace(), "", app.spec.app_id, std::move(labels)));
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to create namespace");
    throw;
  }
  logger.Info().Msg("namespace created");
}

void SentrelAppReconciler::EnsureServiceAccount(const Context& ctx, const App& app) {
  const std::string& ns = app.spec.app_id;
  if (!GetOrNull(ctx, client_, kinds::ServiceAccount(), {ns, kInstaller}).is_null()) return;
  log::Logger logger = BackendLogger(app).With("serviceAccount", kInstaller);
  try {
    client_.Create(
        ctx, NewObject(kinds::ServiceAccount(), ns, kInstaller,
                       {{ManagedByLabel(), kManagedByValue}, {AppIdLabel(), app.spec.app_id}}));
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to create ServiceAccount");
    throw;
  }
  logger.Info().Msg("ServiceAccount created");
}

void SentrelAppReconciler::EnsureRole(const Context& ctx, const App& app) {
  const std::string& ns = app.spec.app_id;
  // The rules are copied from the template once, when the Role is created. A Role that exists is
  // neither compared with the template nor changed.
  if (!GetOrNull(ctx, client_, kinds::Role(), {ns, kInstaller}).is_null()) return;
  log::Logger logger = BackendLogger(app).With("role", kInstaller);
  json::Json cluster_role;
  try {
    cluster_role = client_.Get(ctx, kinds::ClusterRole(), {"", kInstallerTemplate});
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to get template ClusterRole");
    throw;
  }
  json::Json role =
      NewObject(kinds::Role(), ns, kInstaller,
                {{ManagedByLabel(), kManagedByValue}, {AppIdLabel(), app.spec.app_id}});
  // A template without a rules array gives a Role with an empty list, which grants nothing, rather
  // than an error.
  role["rules"] = cluster_role.contains("rules") && cluster_role["rules"].is_array()
                      ? cluster_role["rules"]
                      : json::Json::array();
  try {
    client_.Create(ctx, role);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to create Role");
    throw;
  }
  logger.Info().Msg("Role created");
}

void SentrelAppReconciler::EnsureRoleBinding(const Context& ctx, const App& app) {
  const std::string& ns = app.spec.app_id;
  if (!GetOrNull(ctx, client_, kinds::RoleBinding(), {ns, kInstaller}).is_null()) return;
  log::Logger logger = BackendLogger(app).With("roleBinding", kInstaller);
  json::Json binding =
      NewObject(kinds::RoleBinding(), ns, kInstaller,
                {{ManagedByLabel(), kManagedByValue}, {AppIdLabel(), app.spec.app_id}});
  // Kubernetes doesn't allow `roleRef` of an existing binding to change, so pointing to another
  // Role would take a new binding.
  binding["roleRef"] = {
      {"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", kInstaller}};
  binding["subjects"] =
      json::Json::array({{{"kind", "ServiceAccount"}, {"name", kInstaller}, {"namespace", ns}}});
  try {
    client_.Create(ctx, binding);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to create RoleBinding");
    throw;
  }
  logger.Info().Msg("RoleBinding created");
}

// Copies the secrets named by the application's `values` entries from the application's own
// namespace into the target namespace, because a `secretRef` there has only a name and is looked
// up beside the PackageInstall. Later passes bring the copies up to date with their source.
void SentrelAppReconciler::EnsureValuesSecrets(const Context& ctx, const App& app) {
  if (!app.spec.backend.kapp) return;
  const json::Json& extra = app.spec.backend.kapp->extra;
  if (!extra.is_object() || !extra.contains("values") || !extra["values"].is_array()) return;
  const std::string& src_ns = app.metadata.namespace_;
  const std::string& dst_ns = app.spec.app_id;
  log::Logger base = manager_.logger()
                         .With("sentrelApp", app.metadata.name)
                         .With("srcNamespace", src_ns)
                         .With("dstNamespace", dst_ns);
  for (const json::Json& entry : extra["values"]) {
    // Entries without a usable `secretRef.name` are passed over here and don't fail the reconcile;
    // BuildPackageInstall still hands them on unchanged.
    if (!entry.is_object()) continue;
    auto ref = entry.find("secretRef");
    if (ref == entry.end() || !ref->is_object()) continue;
    auto name_it = ref->find("name");
    if (name_it == ref->end() || !name_it->is_string()) continue;
    std::string name = name_it->get<std::string>();
    if (name.empty()) continue;
    log::Logger logger = base.With("secret", name);

    json::Json dst = GetOrNull(ctx, client_, kinds::Secret(), {dst_ns, name});
    json::Json src;
    try {
      // The source has to be readable even when a copy exists already. If it is missing, the error
      // ends the pass before the PackageInstall is created or updated.
      src = client_.Get(ctx, kinds::Secret(), {src_ns, name});
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to get source secret");
      throw;
    }
    if (dst.is_null()) {
      json::Json copy =
          NewObject(kinds::Secret(), dst_ns, name,
                    {{ManagedByLabel(), kManagedByValue}, {AppIdLabel(), app.spec.app_id}});
      // The type is set only at creation, since Kubernetes rejects a change of type on an existing
      // secret.
      if (src.contains("type")) copy["type"] = src["type"];
      copy["data"] = DataOf(src);
      try {
        client_.Create(ctx, copy);
      } catch (const std::exception& e) {
        logger.Error().Err(e).Msg("unable to create secret in destination namespace");
        throw;
      }
      logger.Info().Msg("secret copied to destination namespace");
      continue;
    }
    if (SameData(DataOf(dst), DataOf(src))) continue;
    // The copy as read, with only its data replaced.
    dst["data"] = DataOf(src);
    // On a write, `stringData` entries override `data` entries of the same key, so a leftover one
    // could undo the replacement above.
    dst.erase("stringData");
    try {
      client_.Update(ctx, dst);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to update secret in destination namespace");
      throw;
    }
    logger.Info().Msg("secret updated in destination namespace");
  }
}

void SentrelAppReconciler::EnsurePlatformValuesSecret(const Context& ctx, const App& app) {
  log::Logger logger = BackendLogger(app).With("secret", kPlatformValuesSecret);
  // Works on a copy: `platform_values_` holds the settings common to all applications, and the two
  // ids belong to this one only.
  PlatformValues values = platform_values_;
  values.project_id = app.spec.project_id;
  values.app_id = app.spec.app_id;
  std::string yaml = PlatformValuesYaml(values);
  json::Json desired = {{"values.yaml", EncodeBase64(yaml)}};
  const std::string& ns = app.spec.app_id;
  json::Json existing = GetOrNull(ctx, client_, kinds::Secret(), {ns, kPlatformValuesSecret});
  if (existing.is_null()) {
    json::Json secret =
        NewObject(kinds::Secret(), ns, kPlatformValuesSecret,
                  {{ManagedByLabel(), kManagedByValue}, {AppIdLabel(), app.spec.app_id}});
    secret["type"] = "Opaque";
    secret["data"] = desired;
    try {
      client_.Create(ctx, secret);
    } catch (const std::exception& e) {
      logger.Error().Err(e).Msg("unable to create platform values secret");
      throw;
    }
    logger.Info().Msg("platform values secret created");
    return;
  }
  // Compares the encoded texts. When they differ, the whole `data` is replaced, so keys other than
  // values.yaml don't survive the update.
  if (SameData(DataOf(existing), desired)) return;
  existing["data"] = desired;
  existing.erase("stringData");
  try {
    client_.Update(ctx, existing);
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("unable to update platform values secret");
    throw;
  }
  logger.Info().Msg("platform values secret updated");
}

// Builds the desired object from the application and the reconciler's settings without calling the
// API. ReconcileKappBackend compares its spec with the stored one, so equal input has to give an
// equal spec, or every pass would send an update.
json::Json SentrelAppReconciler::BuildPackageInstall(const App& app) const {
  json::Json spec = ToJson(app)["spec"]["backend"]["kapp"];
  if (!spec.is_object()) spec = json::Json::object();
  // Set after the application's block is taken over, so an account name given there is replaced by
  // the installer's.
  spec["serviceAccountName"] = kInstaller;
  json::Json values = json::Json::array({{{"secretRef", {{"name", kPlatformValuesSecret}}}}});
  if (spec.contains("values") && spec["values"].is_array()) {
    // The platform secret comes first and the application's entries follow in their own order. For
    // entries a and b the list is platform, a, b. SameJson treats arrays as ordered, so a
    // different order counts as a change.
    for (const json::Json& entry : spec["values"]) values.push_back(entry);
  }
  spec["values"] = std::move(values);

  // The app-id label lets FindAppsForObject lead an event of this object back to its application.
  json::Json pkgi =
      NewObject(kinds::PackageInstall(), app.spec.app_id, app.GetPackageInstallName(),
                {{AppIdLabel(), app.spec.app_id}, {AppProjectIdLabel(), app.spec.project_id}});
  json::Json annotations = json::Json::object();
  if (vtl_cred_secret_exists_) {
    annotations["ext.packaging.carvel.dev/fetch-0-secret-name"] = image_pull_secret_name_;
  }
  if (image_pull_auth_type_ == "eks_managed_identity") {
    annotations["kappctrl.carvel.dev/cloud-auth"] = "auto";
    annotations["kappctrl.carvel.dev/optional-fetch-secrets"] = "true";
  }
  if (!annotations.empty()) pkgi["metadata"]["annotations"] = std::move(annotations);
  pkgi["spec"] = std::move(spec);
  return pkgi;
}

// Returns true only when there is nothing left to wait for. Sending the delete request still
// returns false: the object may stay until its finalizers have run, and a later pass has to see it
// gone.
bool SentrelAppReconciler::DeletePackageInstall(const Context& ctx, const App& app) {
  // Without the PackageInstall kind in the cluster there is nothing to look up, and waiting would
  // hold the application's finalizer for good.
  if (!kapp_available_) return true;
  log::Logger logger = BackendLogger(app).With("packageInstall", app.GetPackageInstallName());
  json::Json pkgi = GetOrNull(ctx, client_, kinds::PackageInstall(),
                              {app.spec.app_id, app.GetPackageInstallName()});
  if (pkgi.is_null()) return true;
  if (!platform::kube::MetaText(pkgi, "deletionTimestamp").empty()) {
    logger.Debug().Msg("PackageInstall is being deleted, waiting");
    return false;
  }
  try {
    client_.Delete(ctx, pkgi);
  } catch (const std::exception& e) {
    // Something else may have removed the object between the read and this call. That is no error;
    // the next pass finds it absent and returns true.
    if (!IsNotFound(e)) {
      logger.Error().Err(e).Msg("unable to delete PackageInstall");
      throw;
    }
  }
  logger.Info().Msg("PackageInstall deletion initiated");
  return false;
}

// Follows the same protocol as DeletePackageInstall: false asks the caller to come back, true lets
// it go on to remove the finalizer.
bool SentrelAppReconciler::DeleteNamespace(const Context& ctx, const App& app) {
  log::Logger logger = BackendLogger(app);
  json::Json ns = GetOrNull(ctx, client_, kinds::Namespace(), {"", app.spec.app_id});
  if (ns.is_null()) return true;
  // Only a namespace this controller made for this application goes with
  // it; one that was there before holds what others put in it.
  auto labels = platform::kube::LabelsOf(ns);
  auto managed = labels.find(ManagedByLabel());
  auto id = labels.find(AppIdLabel());
  // Both labels have to match, the manager and this application's id. A namespace managed here but
  // labelled for another application is also left alone, and true is returned so that the deletion
  // can still complete.
  if (managed == labels.end() || managed->second != kManagedByValue || id == labels.end() ||
      id->second != app.spec.app_id) {
    logger.Info().Msg("namespace was not created for this application, leaving it in place");
    return true;
  }
  if (!platform::kube::MetaText(ns, "deletionTimestamp").empty()) {
    logger.Debug().Msg("namespace is being deleted, waiting");
    return false;
  }
  try {
    client_.Delete(ctx, ns);
  } catch (const std::exception& e) {
    if (!IsNotFound(e)) {
      logger.Error().Err(e).Msg("unable to delete namespace");
      throw;
    }
  }
  logger.Info().Msg("namespace deletion initiated");
  return false;
}

}  // namespace sentrel::kube::controller
