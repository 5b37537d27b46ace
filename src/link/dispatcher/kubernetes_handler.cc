#include "link/dispatcher/kubernetes_handler.h"

#include <fmt/format.h>

#include "base/json_parse.h"
#include "config/domains.h"
#include "link/dispatcher/kubernetes_clientset.h"
#include "log/log.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/errors.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::link::dispatcher {

namespace v1 = ::sentrel_stream::v1;

namespace {

const std::string& PauseLabel() {
  static const std::string key = fmt::format("{}/pause-resource-streaming", config::kAgentDomain);
  return key;
}

// "group/version, Kind=kind", as the log lines name a kind.
std::string GvkText(const platform::kube::GroupVersionKind& gvk) {
  return fmt::format("{}/{}, Kind={}", gvk.group, gvk.version, gvk.kind);
}

// The mapping; a kind missing from the cached discovery is looked up once
// more after the cache is dropped.
platform::kube::RestMapping Mapping(const Context& ctx, platform::kube::RestMapper& mapper,
                                    const platform::kube::GroupVersionKind& gvk) {
  try {
    return mapper.RESTMapping(ctx, gvk.group, gvk.kind, {gvk.version});
  } catch (const std::exception&) {
    mapper.Invalidate();
  }
  try {
    return mapper.RESTMapping(ctx, gvk.group, gvk.kind, {gvk.version});
  } catch (...) {
    throw Wrap("failed to get rest mapping");
  }
}

platform::kube::ResourceClient ClientFor(const KubernetesClientset& cs,
                                         const platform::kube::RestMapping& mapping,
                                         const std::string& ns) {
  platform::kube::ResourceClient client = cs.dynamic->Resource(mapping.resource);
  return mapping.scope == platform::kube::Scope::kNamespace ? client.Namespace(ns) : client;
}

}  // namespace

KubernetesClientMessageHandler::KubernetesClientMessageHandler(
    std::shared_ptr<KubernetesClientset> clientset, std::string managed_by_label,
    std::string server_id, SyncedResourceVersionStore* synced)
    : clientset_(std::move(clientset)),
      managed_by_label_(std::move(managed_by_label)),
      server_id_(std::move(server_id)),
      synced_(synced) {}

void KubernetesClientMessageHandler::HandleKubernetesApply(
    const Context& ctx, const DispatchConnPtr&, const ServerLocationMessage& m,
    const v1::ApplyKubernetesResourceMessage& payload) {
  platform::kube::meta::TypedObject typed;
  try {
    typed = clientset_->scheme->FromJson(json::Parse(payload.resources_bytes()));
  } catch (...) {
    throw Wrap("failed to decode bytes ");
  }
  json::Json object;
  try {
    object = clientset_->scheme->ToJson(typed);
  } catch (...) {
    throw Wrap("failed to convert to unstructured ");
  }
  platform::kube::GroupVersionKind gvk = platform::kube::FromMeta(typed.gvk());
  if (gvk.group == "snapshot.storage.k8s.io" && gvk.kind == "VolumeSnapshotContent") {
    auto spec = object.find("spec");
    if (spec != object.end() && spec->is_object()) spec->erase("sourceVolumeMode");
  }
  platform::kube::RestMapping mapping = Mapping(ctx, *clientset_->mapper, gvk);

  json::Json& metadata = object["metadata"];
  if (!metadata.is_object()) metadata = json::Json::object();
  json::Json labels = metadata.contains("labels") && metadata["labels"].is_object()
                          ? metadata["labels"]
                          : json::Json::object();
  auto pause = labels.find(PauseLabel());
  if (pause != labels.end() && pause->is_string() && pause->get<std::string>() == "true") {
    log::Warn()
        .Str("gvk", GvkText(gvk))
        .Msg("resource streaming is marked as paused, skipping apply");
    return;
  }
  if (!labels.contains(managed_by_label_)) labels[managed_by_label_] = server_id_;
  metadata["labels"] = std::move(labels);

  log::Debug()
      .Str("gvk", GvkText(gvk))
      .Str("scope", std::string(platform::kube::ScopeName(mapping.scope)))
      .Str("correlation_id", m.correlation_id())
      .Msg("attempting to apply kubernetes resource");
  std::string ns;
  if (mapping.scope == platform::kube::Scope::kNamespace) {
    ns = platform::kube::NamespaceOf(object);
    if (ns.empty()) {
      ns = "default";
      metadata["namespace"] = ns;
    }
  }
  platform::kube::ResourceClient client = ClientFor(*clientset_, mapping, ns);
  std::string name = platform::kube::NameOf(object);
  try {
    client.Apply(ctx, name, object,
                 {.field_manager = std::string(kDispatcherFieldManager), .force = true});
    log::Debug().Msg("apply operation completed");
  } catch (const std::exception& e) {
    log::Debug().Err(e).Msg("apply operation completed");
    if (!platform::kube::IsNotFound(e)) throw;
    log::Debug().Msg("apply returned not found, attempting create");
    try {
      client.Create(ctx, object, {.field_manager = std::string(kDispatcherFieldManager)});
    } catch (const std::exception& ce) {
      log::Debug().Err(ce).Msg("create operation completed");
      throw;
    }
    log::Debug().Msg("create operation completed");
  }
}

void KubernetesClientMessageHandler::HandleKubernetesDelete(
    const Context& ctx, const DispatchConnPtr&, const ServerLocationMessage& m,
    const v1::DeleteKubernetesResourceMessage& payload) {
  if (!payload.has_gvk() || payload.gvk().kind().empty() || payload.gvk().version().empty()) {
    throw Error("delete message names no group, version and kind");
  }
  platform::kube::GroupVersionKind gvk{payload.gvk().group(), payload.gvk().version(),
                                       payload.gvk().kind()};
  platform::kube::RestMapping mapping = Mapping(ctx, *clientset_->mapper, gvk);
  if (mapping.scope == platform::kube::Scope::kNamespace && payload.namespace_().empty()) {
    throw Error(fmt::format("must set namespace for namespaced-scoped kind: {}", gvk.kind));
  }
  platform::kube::ResourceClient client = ClientFor(*clientset_, mapping, payload.namespace_());
  log::Debug()
      .Str("gvk", GvkText(gvk))
      .Str("correlation_id", m.correlation_id())
      .Str("scope", std::string(platform::kube::ScopeName(mapping.scope)))
      .Msg("attempting to delete kubernetes resource");
  try {
    client.Delete(ctx, payload.name());
  } catch (const std::exception& e) {
    if (platform::kube::IsNotFound(e)) {
      log::Debug().Msg("resource not found, nothing to delete");
      return;
    }
    log::Error().Err(e).Msg("failed to delete resource");
    throw;
  }
  log::Debug().Msg("resource delete operation completed");
}

void KubernetesClientMessageHandler::HandleKubernetesSyncedResourceVersions(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
    const v1::SyncedKubernetesResourceVersionsMessage& payload) {
  log::Debug()
      .Int("num_resources", payload.uid_resource_versions_size())
      .Msg("updating synced kubernetes resource versions");
  for (const auto& [uid, version] : payload.uid_resource_versions()) {
    synced_->SyncVersion(uid, version);
  }
}

}  // namespace sentrel::link::dispatcher
