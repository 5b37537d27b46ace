// The cluster reads of the location capabilities: Nodes, StorageClasses,
// VolumeSnapshotClasses and ConfigMaps as typed records.
//
// Capabilities are recomputed for every heartbeat, so in production these
// reads come from informer caches; the contract is narrow so that a cached
// reader and the direct one below are interchangeable. `DynamicClusterReader`
// asks the API server on every call (lists are read page by page).
//
// Errors: the typed ApiErrors of platform/kube (a server that does not serve
// volume snapshots answers the list with NotFoundError), TransportError,
// CanceledError when the Context ends.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "apis/core/config_map.h"
#include "apis/core/node.h"
#include "apis/core/storage_class.h"
#include "apis/core/volume_snapshot_class.h"
#include "base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/meta/label_selector.h"

namespace sentrel::link::capabilities {

class ClusterReader {
 public:
  virtual ~ClusterReader() = default;
  // The nodes whose labels `selector` matches (the empty selector: all).
  virtual std::vector<apis::core::Node> ListNodes(
      const Context& ctx, const platform::kube::meta::Selector& selector) = 0;
  virtual std::vector<apis::core::StorageClass> ListStorageClasses(const Context& ctx) = 0;
  virtual std::vector<apis::core::VolumeSnapshotClass> ListVolumeSnapshotClasses(
      const Context& ctx) = 0;
  // nullopt when there is no such ConfigMap.
  virtual std::optional<apis::core::ConfigMap> GetConfigMap(const Context& ctx, std::string_view ns,
                                                            std::string_view name) = 0;
};

class DynamicClusterReader : public ClusterReader {
 public:
  explicit DynamicClusterReader(platform::kube::DynamicClient client);

  std::vector<apis::core::Node> ListNodes(const Context& ctx,
                                          const platform::kube::meta::Selector& selector) override;
  std::vector<apis::core::StorageClass> ListStorageClasses(const Context& ctx) override;
  std::vector<apis::core::VolumeSnapshotClass> ListVolumeSnapshotClasses(
      const Context& ctx) override;
  std::optional<apis::core::ConfigMap> GetConfigMap(const Context& ctx, std::string_view ns,
                                                    std::string_view name) override;

 private:
  platform::kube::DynamicClient client_;
};

// Reads through the controller manager's cache (informers made on first
// use). Each read waits at most `limit` for its kind's cache to sync, so
// that a kind the agent may not list fails the read instead of holding up
// the heartbeat.
class CachedClusterReader : public ClusterReader {
 public:
  explicit CachedClusterReader(platform::kube::Reader& cache,
                               Duration limit = std::chrono::seconds(10))
      : cache_(cache), limit_(limit) {}

  std::vector<apis::core::Node> ListNodes(const Context& ctx,
                                          const platform::kube::meta::Selector& selector) override;
  std::vector<apis::core::StorageClass> ListStorageClasses(const Context& ctx) override;
  std::vector<apis::core::VolumeSnapshotClass> ListVolumeSnapshotClasses(
      const Context& ctx) override;
  std::optional<apis::core::ConfigMap> GetConfigMap(const Context& ctx, std::string_view ns,
                                                    std::string_view name) override;

 private:
  template <typename T>
  std::vector<T> List(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                      const platform::kube::ListFilter& filter);

  platform::kube::Reader& cache_;
  const Duration limit_;
};

}  // namespace sentrel::link::capabilities
