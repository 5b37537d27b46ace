#include "kube/resourcestream/streamed_kinds.h"

#include <fmt/format.h>

#include <cstdlib>

#include "apis/agent/sentrel_app.h"
#include "apis/core/config_map.h"
#include "apis/core/pod.h"
#include "apis/mvk/cleanup.h"
#include "apis/postgres/backup.h"
#include "base/error.h"
#include "config/domains.h"
#include "kube/resourcestream/predicates.h"
#include "link/capabilities/dispatch_location.h"
#include "link/capabilities/providers.h"
#include "log/log.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::kube::resourcestream {

using json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char kLastApplied[] = "kubectl.kubernetes.io/last-applied-configuration";
constexpr const char* kNamespaceSccAnnotations[] = {
    "openshift.io/sa.scc.supplemental-groups",
    "openshift.io/sa.scc.uid-range",
    "openshift.io/sa.scc.mcs",
};
const char kSnapshotGroup[] = "snapshot.storage.k8s.io";
const char kPackagingGroup[] = "data.packaging.carvel.dev";
// The published group of the community operator's cloud backup plugin.
const char kCloudBackupPluginGroup[] = "quillancloud.cnpg.io";

std::string AgentKey(std::string_view suffix) {
  return fmt::format("{}/{}", config::kAgentDomain, suffix);
}

std::string OperatorGroup() { return fmt::format("postgresql.{}", config::kOperatorDomain); }

std::string PodNamespace() {
  const char* v = std::getenv("POD_NAMESPACE");
  return v ? v : "";
}

Json& MetaOf(Json& object) {
  Json& m = object["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

// metadata.<key> as an object, created when missing.
Json& MetaMap(Json& object, const char* key) {
  Json& m = MetaOf(object)[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

void RemoveAnnotation(Json& object, const char* key) {
  Json& meta = MetaOf(object);
  auto a = meta.find("annotations");
  if (a != meta.end() && a->is_object()) a->erase(key);
}

// managedFields emptied, the last-applied annotation removed.
void Strip(Json& object) {
  platform::kube::StripManagedFields(object);
  RemoveAnnotation(object, kLastApplied);
}

// The spec of an empty record of the kind, as its codec writes it.
template <typename Kind>
const Json& EmptySpec() {
  static const Json spec = [] {
    Json o = platform::kube::meta::EncodeObject(Kind{});
    auto it = o.find("spec");
    return it == o.end() ? Json::object() : *it;
  }();
  return spec;
}

template <typename Kind>
MutateObjectFunc StripAndEmptySpec() {
  return [](const Context&, Json& object) {
    Strip(object);
    object["spec"] = EmptySpec<Kind>();
  };
}

MutateObjectFunc StripOnly() {
  return [](const Context&, Json& object) { Strip(object); };
}

MutateObjectFunc SecretChange(std::string label_key, std::string server_id) {
  const std::string cluster_api_version = OperatorGroup() + "/v1";
  return [label_key = std::move(label_key), server_id = std::move(server_id), cluster_api_version](
             const Context&, Json& object) {
    Strip(object);
    MetaMap(object, "labels")[label_key] = server_id;
    const Json& meta = object["metadata"];
    auto refs = meta.find("ownerReferences");
    if (refs == meta.end() || !refs->is_array()) return;
    for (const Json& ref : *refs) {
      if (ref.is_object() && ref.value("kind", "") == "Cluster" &&
          ref.value("apiVersion", "") == cluster_api_version) {
        MetaMap(object, "labels")[AgentKey("clusterresource-name")] = ref.value("name", "");
        return;
      }
    }
  };
}

MutateObjectFunc BackupChange(platform::kube::Client& client) {
  return [&client](const Context& ctx, Json& object) {
    object["spec"] = EmptySpec<apis::postgres::Backup>();
    Strip(object);
    MetaMap(object, "annotations");
    const std::string ns = platform::kube::NamespaceOf(object);
    Json namespace_object;
    try {
      namespace_object = client.Get(ctx, {"", "v1", "Namespace"}, {"", ns});
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("namespace", ns).Msg("failed to get namespace annotations");
      throw;
    }
    auto from = namespace_object["metadata"].find("annotations");
    if (from == namespace_object["metadata"].end() || !from->is_object()) return;
    Json& to = MetaMap(object, "annotations");
    for (const char* key : kNamespaceSccAnnotations) {
      if (to.contains(key)) continue;
      auto v = from->find(key);
      if (v != from->end()) to[key] = *v;
    }
  };
}

MutateObjectFunc ConfigMapChange(StreamedKindsSettings settings) {
  return [settings = std::move(settings)](const Context& ctx, Json& object) {
    Json built = ConstructImageSetConfigMap(ctx, settings);
    platform::kube::StripManagedFields(object);
    object.erase("data");
    auto b = built.find("binaryData");
    if (b != built.end()) {
      object["binaryData"] = *b;
    } else {
      object.erase("binaryData");
    }
  };
}

MutateObjectFunc PodChange() {
  return [](const Context&, Json& object) {
    object["spec"] = EmptySpec<apis::core::Pod>();
    platform::kube::StripManagedFields(object);
    Json status = Json::object();
    auto old = object.find("status");
    if (old != object.end() && old->is_object()) {
      for (const char* key : {"phase", "conditions", "message", "reason"}) {
        auto v = old->find(key);
        if (v == old->end() || v->is_null()) continue;
        if ((v->is_string() || v->is_array()) && v->empty()) continue;
        status[key] = *v;
      }
    }
    object["status"] = std::move(status);
    RemoveAnnotation(object, kLastApplied);
  };
}

// Every create, update and generic event; no delete.
platform::kube::Predicate NoDeletes() {
  return platform::kube::Predicate{
      .delete_ = [](const platform::kube::DeleteEvent&) { return false; }};
}

// The image-set ConfigMap by name, in the agent's namespace as it is now.
platform::kube::Predicate ImageSetConfigMap(std::string name) {
  return platform::kube::NewPredicateFuncs([name = std::move(name)](const Json& o) {
    return platform::kube::NameOf(o) == name && platform::kube::NamespaceOf(o) == PodNamespace();
  });
}

bool Served(const Context& ctx, platform::kube::Manager& manager, const std::string& group,
            const std::string& version, const std::string& kind) {
  try {
    manager.mapper().RESTMapping(ctx, group, kind, {version});
    return true;
  } catch (const platform::kube::NoKindMatchError&) {
    return false;
  } catch (const std::exception& e) {
    // Discovery that cannot answer counts as not served: the kind is
    // looked at again at the next start.
    log::Warn().Err(e).Str("kind", kind).Msg("could not map kind");
    return false;
  }
}

}  // namespace

Json ConstructImageSetConfigMap(const Context& ctx, const StreamedKindsSettings& settings) {
  auto provider = link::capabilities::NewProvisioningCapability(
      settings.cfg.capabilities,
      {link::capabilities::WithClientset(settings.cluster_reader),
       link::capabilities::WithManagingServerID(settings.server_id),
       link::capabilities::WithImageSetProvider(settings.image_set_provider),
       link::capabilities::WithIncludeImageSet(true)});
  std::optional<sentrel_stream::v1::LocationCapability> capability;
  try {
    capability = provider->Capability(ctx);
  } catch (...) {
    throw Wrap("failed to get provisioning capability for image set");
  }
  if (!capability || !capability->has_provisioning()) {
    throw Error("no provisioning capability found for image set");
  }
  const auto& provisioning = capability->provisioning();
  if (!provisioning.has_image_set() || provisioning.image_set().images_size() == 0) {
    throw ResourceError(60s, "no imageset found in provisioning capability");
  }
  log::Debug()
      .Int("image_count", provisioning.image_set().images_size())
      .Msg("constructed imageset configmap from capability");
  try {
    return platform::kube::meta::EncodeObject(
        link::capabilities::ImageSetToConfigMap(&provisioning.image_set()));
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to convert imageset to configmap");
    throw Wrap("failed to convert imageset to configmap");
  }
}

std::vector<StreamedKind> StreamedKinds(const Context& ctx, const StreamedKindsSettings& settings,
                                        platform::kube::Manager& manager) {
  const auto& provisioning = settings.cfg.capabilities.provisioning;
  const std::string& label = provisioning.managed_by_label;
  const std::string& id = settings.server_id;
  const platform::kube::ListFilter managed{.label_selector = fmt::format("{}={}", label, id)};
  const std::string operator_group = OperatorGroup();
  const std::string mvk_group(config::kDistributedOperatorGroup);
  const std::string mvk_version(config::kMVKGroupVersion);
  auto managed_by = [&] { return ManagedByPredicate(label, id); };
  auto backup_named = [] { return ContainsAnnotationPredicate(AgentKey("backup-name"), ""); };

  std::vector<StreamedKind> kinds;
  kinds.push_back({{operator_group, "v1", "Cluster"},
                   platform::kube::And({DoesNotContainLabelPredicate(fmt::format(
                                            "{}/group", config::kDistributedOperatorLabelDomain)),
                                        managed_by(), StatusOrMetaChangedPredicate()}),
                   managed,
                   StripOnly()});
  kinds.push_back({{"", "v1", "Service"}, managed_by(), managed, StripOnly()});
  kinds.push_back(
      {{kCloudBackupPluginGroup, "v1", "ObjectStore"}, managed_by(), managed, StripOnly()});
  kinds.push_back(
      {{"", "v1", "Secret"},
       platform::kube::And({OwnedByManagedTQSClusterPredicate(ctx, manager.client(), label, id),
                            WithValidSuffixPredicate({"-replication", "-ca"})}),
       {},
       SecretChange(label, id)});
  kinds.push_back({{mvk_group, mvk_version, "MVKGroup"},
                   platform::kube::And({managed_by(), StatusOrMetaChangedPredicate()}),
                   managed,
                   StripOnly()});
  kinds.push_back({{mvk_group, mvk_version, "MVKGroupCleanup"},
                   StatusOrMetaChangedPredicate(),
                   managed,
                   StripAndEmptySpec<apis::mvk::MVKGroupCleanup>()});
  kinds.push_back({{operator_group, "v1", "Backup"},
                   platform::kube::Or({managed_by(), backup_named()}),
                   {},
                   BackupChange(manager.client())});
  kinds.push_back({{operator_group, "v1", "ScheduledBackup"},
                   platform::kube::Or({managed_by(), backup_named()}),
                   managed,
                   StripOnly()});

  const auto& images = provisioning.images;
  if (images.enable_discovery && images.mode == "resourcestream") {
    kinds.push_back({{"", "v1", "ConfigMap"},
                     ImageSetConfigMap(images.configmap_name),
                     {.namespace_ = PodNamespace()},
                     ConfigMapChange(settings)});
  }
  if (Served(ctx, manager, kSnapshotGroup, "v1", "VolumeSnapshot")) {
    kinds.push_back(
        {{kSnapshotGroup, "v1", "VolumeSnapshot"},
         platform::kube::And(
             {ContainsAnnotationPredicate(fmt::format("{}/pvcRole", config::kOperatorDomain), ""),
              DoesNotContainLabelPredicate(AgentKey("volume-snapshot-for-restore"))}),
         managed,
         nullptr});
  } else {
    log::Info().Msg("VolumeSnapshot CRD not found, skipping controller setup");
  }
  if (Served(ctx, manager, kSnapshotGroup, "v1", "VolumeSnapshotClass")) {
    kinds.push_back(
        {{kSnapshotGroup, "v1", "VolumeSnapshotContent"}, NoDeletes(), managed, nullptr});
  } else {
    log::Info().Msg("VolumeSnapshotClass CRD not found, skipping controller setup");
  }
  kinds.push_back({{"", "v1", "Pod"},
                   platform::kube::And({managed_by(), PodStatusOrMetaChangedPredicate()}),
                   managed,
                   PodChange()});
  kinds.push_back({{std::string(config::kAgentDomain), "v1", "SentrelApp"},
                   platform::kube::And({managed_by(), StatusOrMetaChangedPredicate()}),
                   managed,
                   StripAndEmptySpec<apis::agent::SentrelApp>()});
  if (Served(ctx, manager, kPackagingGroup, "v1alpha1", "PackageMetadata")) {
    kinds.push_back({{kPackagingGroup, "v1alpha1", "PackageMetadata"}, {}, {}, StripOnly()});
    kinds.push_back({{kPackagingGroup, "v1alpha1", "Package"}, {}, {}, StripOnly()});
  } else {
    log::Info().Msg("PackageMetadata CRD not found, skipping marketplace catalog streaming");
  }
  return kinds;
}

void SetupStreamedKinds(const Context& ctx, const StreamedKindsSettings& settings,
                        link::dispatcher::Dispatcher& dispatcher, platform::kube::Manager& manager,
                        StreamOptions options) {
  SetupResourceStreams(
      ctx, StreamedKinds(ctx, settings, manager), dispatcher, manager, dispatcher.synced_versions(),
      [&dispatcher](std::shared_ptr<link::dispatcher::ResourceStreamRefresher> r) {
        dispatcher.AddResourceStreamRefresher(std::move(r));
      },
      options);
}

std::string LabelKeyProblem(const std::string& key) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::string_view prefix, name = key;
  if (auto slash = key.find('/'); slash != std::string::npos) {
    prefix = std::string_view(key).substr(0, slash);
    name = std::string_view(key).substr(slash + 1);
    if (prefix.empty() || prefix.size() > 253) {
      return "prefix must be a DNS subdomain of at most 253 characters";
    }
    // Lower-case DNS labels joined by dots.
    size_t start = 0;
    for (;;) {
      size_t dot = prefix.find('.', start);
      std::string_view part =
          prefix.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') {
        return "prefix must be a DNS subdomain";
      }
      for (char c : part) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
          return "prefix must be a DNS subdomain";
        }
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (name.empty() || name.size() > 63) return "name must be 1 to 63 characters";
  if (!alnum(name.front()) || !alnum(name.back())) {
    return "name must begin and end with a letter or digit";
  }
  for (char c : name) {
    if (!name_char(c)) return "name may hold only letters, digits, '-', '_' and '.'";
  }
  return "";
}

}  // namespace sentrel::kube::resourcestream
