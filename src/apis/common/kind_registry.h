// The kind registry of resource references: which protocol resource kind
// (sentr.model.ResourceRefKind) a Kubernetes group, version and kind stands
// for, so that a ResourceRef converts into the protocol's reference.
//
// The registry is seeded on first use with its three entries: "User" of no
// group and version (RESOURCE_REF_KIND_USER), the agent domain group's
// "ClusterResource" (RESOURCE_REF_KIND_CLUSTER_RESOURCE) and the automations
// group's "Automation" (RESOURCE_REF_KIND_AUTOMATION). Registering a key
// again replaces its entry. Keys compare exactly, letter case included.
//
// Thread-safety: one read-write lock; lookups from several threads run in
// parallel.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sentr/model/resource_ref.pb.h"

namespace sentrel::apis::common {

// The registry key: an object's `apiVersion` ("v1", "group/v1", or empty)
// and `kind`.
struct ResourceRefKey {
  std::string api_version;
  std::string kind;

  auto operator<=>(const ResourceRefKey&) const = default;
};

// From kind name to protocol kind; public, not consulted by the conversions
// (they use the registry).
const std::map<std::string, sentr::model::ResourceRefKind, std::less<>>& KindToProtoKind();

// Enters `group`/`version`, `kind` under `proto_kind`; the key's apiVersion
// is the version alone when the group is empty.
void RegisterResourceRefKind(sentr::model::ResourceRefKind proto_kind, std::string_view group,
                             std::string_view version, std::string_view kind);

// The protocol kind of `key` and whether it is registered
// (RESOURCE_REF_KIND_UNSPECIFIED and false when not).
std::pair<sentr::model::ResourceRefKind, bool> GetKindForGVK(const ResourceRefKey& key);

}  // namespace sentrel::apis::common
