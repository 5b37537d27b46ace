// The distributed-operator group (version v1beta1) in a scheme.
// `AddToScheme` registers, in this order and each with its list kind:
// ClusterImageCatalog, ImageCatalog, MVKGroup and MVKGroupCleanup, under
// the names of their records. The agent's shared scheme holds the group.
#pragma once

#include <string>

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// The distributed-operator group and "v1beta1".
platform::kube::meta::GroupVersion GroupVersion();

inline constexpr std::string_view kMVKGroupKind = "MVKGroup";

// A kind's resource: the group version and the plural lower-case name.
struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};

// "mvkgroups" and "mvkgroupcleanups" of GroupVersion().
GroupVersionResource MVKGroupGVK();
GroupVersionResource MVKGroupCleanupGVK();

// Throws platform::kube::meta::SchemeError when one of the kinds is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::mvk
