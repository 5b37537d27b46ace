/*
 * Builds the API group and version from the configured constants, derives resource names from
 * them, and registers four kinds with their list kinds in a scheme. The other functions all start
 * from GroupVersion(), so a change to the configured group or version reaches resource names and
 * registrations together.
 */
#include "apis/mvk/register.h"

#include "apis/mvk/cleanup.h"
#include "apis/mvk/group.h"
#include "apis/mvk/image_catalog.h"
#include "config/domains.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;

// The kind name is spelled both in the header and in the configuration; the build stops if the two
// drift apart.
static_assert(kMVKGroupKind == config::kMVKGroupKind);

meta::GroupVersion GroupVersion() {
  return {std::string(config::kDistributedOperatorGroup), std::string(config::kMVKGroupVersion)};
}

GroupVersionResource MVKGroupGVK() {
  const meta::GroupVersion gv = GroupVersion();
  return {gv.group, gv.version, std::string(config::kMVKGroupResource)};
}

GroupVersionResource MVKGroupCleanupGVK() {
  const meta::GroupVersion gv = GroupVersion();
  return {gv.group, gv.version, "mvkgroupcleanups"};
}

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  meta::AddWithList<ClusterImageCatalog, ClusterImageCatalogList>(scheme, gv,
                                                                  "ClusterImageCatalog");
  meta::AddWithList<ImageCatalog, ImageCatalogList>(scheme, gv, "ImageCatalog");
  meta::AddWithList<MVKGroup, MVKGroupList>(scheme, gv, kMVKGroupKind);
  meta::AddWithList<MVKGroupCleanup, MVKGroupCleanupList>(scheme, gv, "MVKGroupCleanup");
}

}  // namespace sentrel::apis::mvk
