/*
 * Turns Namespace and Secret events into writes of two Secrets built from the agent's
 * configuration. NewNamespaceController filters the events and registers the reconciler. Reconcile
 * fetches the Namespace and passes it to ReconcileSecrets, which builds both desired Secrets and
 * then hands them one at a time to ReconcileSecret for a get and, if needed, a create or an
 * update. The reconciler keeps no progress between calls, so a failed request can simply be run
 * again from the start.
 */
#include "kube/clustercontrollers/namespace_controller.h"

#include "base/file.h"
#include "config/domains.h"
#include "log/log.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"

namespace sentrel::kube::clustercontrollers {

using NamespaceObject = apis::core::Namespace;
using SecretObject = apis::core::Secret;

namespace {

// A Secret holds at most 1 MiB.
constexpr size_t kMaxCACertBytes = 1 << 20;

bool HasClusterResourceLabel(const json::Json& object) {
  auto labels = platform::kube::LabelsOf(object);
  auto it = labels.find(ClusterResourceNameLabel());
  return it != labels.end() && !it->second.empty();
}

// The core API group is the empty string, so a kind called Namespace in another group does not
// match.
bool IsNamespaceObject(const json::Json& object) {
  auto gvk = platform::kube::KindOf(object);
  return gvk.group.empty() && gvk.kind == "Namespace";
}

bool IsSecretObject(const json::Json& object) {
  auto gvk = platform::kube::KindOf(object);
  return gvk.group.empty() && gvk.kind == "Secret";
}

// The value goes in as raw bytes, not base64 text. The Secret gets no labels and no resource
// version; ReconcileSecret compares its data and writes the whole object.
SecretObject SecretFor(const NamespaceObject& ns, const std::string& name, const std::string& key,
                       std::string value) {
  SecretObject s;
  s.type_meta = {.kind = "Secret", .api_version = "v1"};
  s.metadata.name = name;
  s.metadata.namespace_ = ns.metadata.name;
  s.data[key].data = std::move(value);
  platform::kube::meta::OwnerReference owner;
  // An owner reference with a blank version or kind is rejected by the API server, so a Namespace
  // whose type fields are empty gets the core values instead.
  owner.api_version = ns.type_meta.api_version.empty() ? "v1" : ns.type_meta.api_version;
  owner.kind = ns.type_meta.kind.empty() ? "Namespace" : ns.type_meta.kind;
  owner.name = ns.metadata.name;
  // The uid ties the Secret to this very Namespace; one deleted and created again under the same
  // name has another uid.
  owner.uid = ns.metadata.uid;
  owner.controller = true;
  s.metadata.owner_references.push_back(std::move(owner));
  return s;
}

}  // namespace

std::string ClusterResourceNameLabel() {
  return std::string(config::kAgentDomain) + "/clusterresource-name";
}

NamespaceReconciler::NamespaceReconciler(platform::kube::Client& client,
                                         config::AgentConfiguration cfg)
    : client_(client), cfg_(std::move(cfg)) {}

std::optional<SecretObject> NamespaceReconciler::BuildCACertSecret(
    const NamespaceObject& ns) const {
  const auto& nc = cfg_.operator_.namespace_controller;
  if (cfg_.agent.root_ca_path.empty()) {
    log::Debug()
        .Str("Name", ns.metadata.name)
        .Msg("Sentrel Root CA Path not set, skipping CA Cert Secret reconciliation");
    return std::nullopt;
  }
  std::string bytes;
  try {
    bytes = ReadFileWithin(cfg_.agent.root_ca_path, kMaxCACertBytes);
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("Name", ns.metadata.name).Msg("Error reading Root CA file");
    throw;
  }
  return SecretFor(ns, nc.sentrel_ca_cert_secret_ref, nc.sentrel_ca_cert_secret_key,
                   std::move(bytes));
}

std::optional<SecretObject> NamespaceReconciler::BuildAccessKeySecret(
    const NamespaceObject& ns) const {
  const auto& nc = cfg_.operator_.namespace_controller;
  if (cfg_.agent.access_key.empty()) {
    log::Debug()
        .Str("Name", ns.metadata.name)
        .Msg("Sentrel Access Key not set, skipping Access Key Secret reconciliation");
    return std::nullopt;
  }
  return SecretFor(ns, nc.sentrel_access_key_secret_ref, nc.sentrel_access_key_secret_key,
                   cfg_.agent.access_key);
}

platform::kube::Result NamespaceReconciler::Reconcile(const Context& ctx,
                                                      const platform::kube::Request& request) {
  log::Info().Msg("Reconciling Namespace " + request.namespace_ + "/" + request.name);
  NamespaceObject ns;
  try {
    ns = client_.Get<NamespaceObject>(ctx, request);
  } catch (const std::exception& e) {
    // A Namespace can be deleted between its event and this read, so that case ends as a success.
    // Other errors are passed on to the caller, which makes the request fail.
    if (!platform::kube::IsNotFound(e)) throw;
    log::Debug().Str("Name", request.name).Msg("Namespace not found, ignoring");
    return {};
  }
  try {
    ReconcileSecrets(ctx, ns);
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("Name", request.name).Msg("Error reconciling Secrets");
    throw;
  }
  return {};
}

bool NamespaceReconciler::ReconcileSecrets(const Context& ctx, const NamespaceObject& ns) {
  log::Debug().Str("Name", ns.metadata.name).Msg("Reconciling Secrets for Namespace");
  // Both Secrets are built before either is written. If the CA file cannot be read, the exception
  // leaves here and the access key Secret is not written either.
  std::optional<SecretObject> ca = BuildCACertSecret(ns);
  std::optional<SecretObject> key = BuildAccessKeySecret(ns);
  // With both Secrets missing, the first pass creates the CA Secret and returns, the second finds
  // it equal and creates the key Secret, and the third writes nothing. Pointers are used because
  // an initializer list of the optionals themselves would copy the Secrets.
  for (const std::optional<SecretObject>* s : {&ca, &key}) {
    if (*s && ReconcileSecret(ctx, **s)) return true;
  }
  return false;
}

bool NamespaceReconciler::ReconcileSecret(const Context& ctx, const SecretObject& desired) {
  const std::string& name = desired.metadata.name;
  const std::string& ns = desired.metadata.namespace_;
  SecretObject existing;
  try {
    existing = client_.Get<SecretObject>(ctx, {ns, name});
  } catch (const std::exception& e) {
    if (!platform::kube::IsNotFound(e)) throw;
    log::Debug().Str("Name", name).Str("Namespace", ns).Msg("Creating new Secret");
    try {
      client_.Create(ctx, desired);
    } catch (const std::exception& ce) {
      log::Error().Err(ce).Str("Name", name).Str("Namespace", ns).Msg("Error creating Secret");
      throw;
    }
    return true;
  }
  // The whole data map is compared, so an extra key in the stored Secret counts as a difference
  // too and leads to an update.
  if (existing.data == desired.data) return false;
  log::Debug().Str("Name", name).Str("Namespace", ns).Msg("Updating existing updated");
  try {
    client_.Update(ctx, desired);
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("Name", name).Str("Namespace", ns).Msg("Error Secret");
    throw;
  }
  return true;
}

void NewNamespaceController(const Context& ctx, platform::kube::Manager& manager,
                            const config::AgentConfiguration& cfg) {
  if (!cfg.operator_.enabled || cfg.operator_.namespace_controller.disabled) {
    log::Info().Msg("Namespace controller is disabled");
    return;
  }
  // One filter serves both the Namespaces and the owned Secrets, so each function has to tell the
  // kinds apart. Secrets pass without a look at their owner, because Owns does the mapping to a
  // Namespace.
  platform::kube::Predicate filter{
      .create =
          [](const platform::kube::CreateEvent& e) {
            if (IsSecretObject(*e.object)) return true;
            return IsNamespaceObject(*e.object) && HasClusterResourceLabel(*e.object);
          },
      .update =
          [](const platform::kube::UpdateEvent& e) {
            if (IsSecretObject(*e.new_object)) return true;
            if (!IsNamespaceObject(*e.new_object) || !HasClusterResourceLabel(*e.new_object)) {
              return false;
            }
            // Metadata includes the resource version, which changes with each stored write. An
            // event that repeats the same object, as a resync does, is dropped here.
            return e.old_object->value("metadata", json::Json::object()) !=
                   e.new_object->value("metadata", json::Json::object());
          },
      .delete_ = [](const platform::kube::DeleteEvent& e) { return IsSecretObject(*e.object); },
  };
  try {
    platform::kube::ControllerBuilder(manager)
        .Named("namespace")
        .For<NamespaceObject>()
        .Owns<SecretObject>()
        .WithEventFilter(filter)
        .Complete(ctx, std::make_shared<NamespaceReconciler>(manager.client(), cfg));
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error creating namespace controller");
    throw;
  }
}

}  // namespace sentrel::kube::clustercontrollers
