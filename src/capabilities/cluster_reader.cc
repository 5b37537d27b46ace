/*
 * Reads cluster objects through a dynamic Kubernetes client and decodes the JSON answers into
 * typed records. The list methods share one paging loop that gathers the pages before returning,
 * so a caller gets the complete list or an exception, not a part of it. The single-object read
 * turns a not-found answer into an empty optional and lets other errors through.
 */
#include "capabilities/cluster_reader.h"

#include "platform/kube/errors.h"

namespace sentrel::capabilities {
namespace {

using platform::kube::GroupVersionResource;

const GroupVersionResource kNodes{"", "v1", "nodes"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kStorageClasses{"storage.k8s.io", "v1", "storageclasses"};
const GroupVersionResource kVolumeSnapshotClasses{"snapshot.storage.k8s.io", "v1",
                                                  "volumesnapshotclasses"};

// Items per page: large enough that a cluster's classes come in one answer,
// small enough that a big node list does not come in one huge body.
constexpr int64_t kPageSize = 500;

template <typename List>
auto ListAll(const Context& ctx, const platform::kube::ResourceClient& rc,
             platform::kube::ListOptions options) {
  // Takes the list type's own container, so the result matches the vector that the calling method
  // returns.
  decltype(List{}.items) out;
  options.limit = kPageSize;
  while (true) {
    json::Json page = rc.List(ctx, options);
    List list = apis::meta::DecodeObject<List>(page);
    for (auto& item : list.items) out.push_back(std::move(item));
    // An empty continue token marks the last page: 1,200 nodes served in full pages take three
    // requests, of 500, 500 and 200 items.
    if (list.metadata.continue_.empty()) return out;
    // Only the token changes between requests; the selector and limit stay in `options`, because
    // Kubernetes expects a continued list to repeat the query that began it.
    options.continue_token = list.metadata.continue_;
  }
}

}  // namespace

DynamicClusterReader::DynamicClusterReader(platform::kube::DynamicClient client)
    : client_(std::move(client)) {}

std::vector<apis::core::Node> DynamicClusterReader::ListNodes(
    const Context& ctx, const apis::meta::Selector& selector) {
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
    return apis::meta::DecodeObject<apis::core::ConfigMap>(object);
  } catch (const platform::kube::NotFoundError&) {
    return std::nullopt;
  }
}

}  // namespace sentrel::capabilities
