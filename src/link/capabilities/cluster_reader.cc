/*
 * Reads nodes, storage classes, volume snapshot classes and ConfigMaps from Kubernetes and returns
 * them as typed objects. One reader goes through a dynamic client and collects lists page by page;
 * the other asks a cache and puts a time limit on each call. Both receive raw JSON and decode it
 * with DecodeObject, and both report a ConfigMap that is not found as nullopt, while other
 * exceptions reach the caller.
 */
#include "link/capabilities/cluster_reader.h"

#include "platform/kube/errors.h"

namespace sentrel::link::capabilities {
namespace {

using platform::kube::GroupVersionResource;

// The dynamic client addresses objects by plural, lower-case resource name, as in API paths; the
// empty group is the core group.
const GroupVersionResource kNodes{"", "v1", "nodes"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kStorageClasses{"storage.k8s.io", "v1", "storageclasses"};
const GroupVersionResource kVolumeSnapshotClasses{"snapshot.storage.k8s.io", "v1",
                                                  "volumesnapshotclasses"};

// Items per page: large enough that a cluster's classes come in one answer,
// small enough that a big node list does not come in one huge body.
constexpr int64_t kPageSize = 500;

// Follows continue tokens until the server sends none. With 1200 nodes the pages hold up to 500
// items, for example 500, 500 and 200. `options` is a copy, and its label selector stays set for
// each page, since a token is only valid with the query that produced it. An exception on a later
// page discards what was gathered.
template <typename List>
auto ListAll(const Context& ctx, const platform::kube::ResourceClient& rc,
             platform::kube::ListOptions options) {
  decltype(List{}.items) out;
  options.limit = kPageSize;
  while (true) {
    json::Json page = rc.List(ctx, options);
    List list = platform::kube::meta::DecodeObject<List>(page);
    for (auto& item : list.items) out.push_back(std::move(item));
    // The token decides, not the item count: Kubernetes may return fewer items than the limit,
    // even none, while more remain.
    if (list.metadata.continue_.empty()) return out;
    options.continue_token = list.metadata.continue_;
  }
}

}  // namespace

DynamicClusterReader::DynamicClusterReader(platform::kube::DynamicClient client)
    : client_(std::move(client)) {}

std::vector<apis::core::Node> DynamicClusterReader::ListNodes(
    const Context& ctx, const platform::kube::meta::Selector& selector) {
  platform::kube::ListOptions options;
  options.label_selector = selector.String();
  return ListAll<apis::core::NodeList>(ctx, client_.Resource(kNodes), options);
}

std::vector<apis::core::StorageClass> DynamicClusterReader::ListStorageClasses(const Context& ctx) {
  return ListAll<apis::core::StorageClassList>(ctx, client_.Resource(kStorageClasses), {});
}

std::vector<apis::core::VolumeSnapshotClass> DynamicClusterReader::ListVolumeSnapshotClasses(
    const Context& ctx) {
  return ListAll<apis::core::VolumeSnapshotClassList>(ctx, client_.Resource(kVolumeSnapshotClasses),
                                                      {});
}

std::optional<apis::core::ConfigMap> DynamicClusterReader::GetConfigMap(const Context& ctx,
                                                                        std::string_view ns,
                                                                        std::string_view name) {
  try {
    json::Json object = client_.Resource(kConfigMaps).Namespace(std::string(ns)).Get(ctx, name);
    return platform::kube::meta::DecodeObject<apis::core::ConfigMap>(object);
  } catch (const platform::kube::NotFoundError&) {
    // Only a missing object becomes nullopt, so callers can tell "not there" from "could not be
    // read".
    return std::nullopt;
  }
}

namespace {
// The cache is addressed by kind, singular and capitalised, unlike the resource names above. Group
// and version must agree with those constants for both readers to see the same objects.
const platform::kube::GroupVersionKind kNodeKind{"", "v1", "Node"};
const platform::kube::GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};
const platform::kube::GroupVersionKind kStorageClassKind{"storage.k8s.io", "v1", "StorageClass"};
const platform::kube::GroupVersionKind kVolumeSnapshotClassKind{"snapshot.storage.k8s.io", "v1",
                                                                "VolumeSnapshotClass"};
}  // namespace

// Defined in this source file, so it can be instantiated only for types used here; a call from
// another source file would fail to link.
template <typename T>
std::vector<T> CachedClusterReader::List(const Context& ctx,
                                         const platform::kube::GroupVersionKind& gvk,
                                         const platform::kube::ListFilter& filter) {
  // Each call gets a fresh limit, which covers the cache lookup but not the decoding after it.
  auto bounded = WithTimeout(ctx, limit_);
  std::vector<json::Json> objects = cache_.List(bounded, gvk, filter);
  std::vector<T> out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.push_back(platform::kube::meta::DecodeObject<T>(o));
  return out;
}

std::vector<apis::core::Node> CachedClusterReader::ListNodes(
    const Context& ctx, const platform::kube::meta::Selector& selector) {
  platform::kube::ListFilter filter;
  filter.label_selector = selector.String();
  return List<apis::core::Node>(ctx, kNodeKind, filter);
}

std::vector<apis::core::StorageClass> CachedClusterReader::ListStorageClasses(const Context& ctx) {
  return List<apis::core::StorageClass>(ctx, kStorageClassKind, {});
}

std::vector<apis::core::VolumeSnapshotClass> CachedClusterReader::ListVolumeSnapshotClasses(
    const Context& ctx) {
  return List<apis::core::VolumeSnapshotClass>(ctx, kVolumeSnapshotClassKind, {});
}

std::optional<apis::core::ConfigMap> CachedClusterReader::GetConfigMap(const Context& ctx,
                                                                       std::string_view ns,
                                                                       std::string_view name) {
  // This lookup does not go through List, so it has to set the time limit itself.
  auto bounded = WithTimeout(ctx, limit_);
  try {
    json::Json object = cache_.Get(bounded, kConfigMapKind,
                                   platform::kube::ObjectKey{std::string(ns), std::string(name)});
    return platform::kube::meta::DecodeObject<apis::core::ConfigMap>(object);
  } catch (const platform::kube::NotFoundError&) {
    return std::nullopt;
  }
}

}  // namespace sentrel::link::capabilities
