/*
 * Keeps one process-wide map from apiVersion and kind to the protocol's resource kind.
 * Registration and lookup both reach it through TheRegistry and take its lock, exclusive for
 * writing and shared for reading. Registration joins group and version into the key's apiVersion,
 * while lookup expects a key already in that form.
 */
#include "apis/common/kind_registry.h"

#include <mutex>
#include <shared_mutex>

#include "config/domains.h"

namespace sentrel::apis::common {
namespace {

std::string ApiVersionOf(std::string_view group, std::string_view version) {
  // An empty group adds no slash: "" with "v1" gives "v1", while "apps" with "v1" gives "apps/v1".
  if (group.empty()) return std::string(version);
  std::string out(group);
  out += '/';
  out += version;
  return out;
}

struct Registry {
  std::shared_mutex mu;  // guards kinds
  std::map<ResourceRefKey, sentr::model::ResourceRefKind> kinds;

  Registry() {
    kinds[{"", "User"}] = sentr::model::RESOURCE_REF_KIND_USER;
    kinds[{ApiVersionOf(config::kAgentDomain, "v1"), "ClusterResource"}] =
        sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE;
    kinds[{ApiVersionOf(config::kAgentAutomationsGroup, "v1"), "Automation"}] =
        sentr::model::RESOURCE_REF_KIND_AUTOMATION;
  }
};

Registry& TheRegistry() {
  // Initialization of a local static is thread-safe, so the constructor can seed the map without
  // taking the lock.
  static Registry registry;
  return registry;
}

}  // namespace

const std::map<std::string, sentr::model::ResourceRefKind, std::less<>>& KindToProtoKind() {
  static const std::map<std::string, sentr::model::ResourceRefKind, std::less<>> table = {
      {"ClusterResource", sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE},
      {"Automation", sentr::model::RESOURCE_REF_KIND_AUTOMATION},
      {"User", sentr::model::RESOURCE_REF_KIND_USER},
  };
  return table;
}

void RegisterResourceRefKind(sentr::model::ResourceRefKind proto_kind, std::string_view group,
                             std::string_view version, std::string_view kind) {
  Registry& r = TheRegistry();
  ResourceRefKey key{ApiVersionOf(group, version), std::string(kind)};
  // The key is built before locking, which keeps its string allocations out of the exclusive
  // section.
  std::unique_lock lock(r.mu);
  r.kinds[std::move(key)] = proto_kind;
}

std::pair<sentr::model::ResourceRefKind, bool> GetKindForGVK(const ResourceRefKey& key) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.kinds.find(key);
  if (it == r.kinds.end()) return {sentr::model::RESOURCE_REF_KIND_UNSPECIFIED, false};
  return {it->second, true};
}

}  // namespace sentrel::apis::common
