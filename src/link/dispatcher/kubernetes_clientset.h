// The agent's Kubernetes access, as far as the dispatcher uses it. Built
// once at start-up; absent when the agent has no Kubernetes access.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace sentrel::platform::kube::meta {
class Scheme;
}
namespace sentrel::link::capabilities {
class ClusterReader;
}
namespace sentrel::platform::kube {
class DynamicClient;
class Manager;
class RestMapper;
}  // namespace sentrel::platform::kube

namespace sentrel::link::dispatcher {

struct KubernetesClientset {
  // Reads of Nodes, StorageClasses, VolumeSnapshotClasses and ConfigMaps.
  std::shared_ptr<link::capabilities::ClusterReader> reader;
  // True once the controller manager's cache has synced; false when `ctx`
  // ended first. Null: nothing to wait for.
  std::function<bool(const Context&)> wait_for_cache_sync;
  // Decodes server-sent objects into the records of their kinds; outlives
  // the dispatcher.
  const platform::kube::meta::Scheme* scheme = nullptr;
  // Kinds to resources, over cached discovery that can be dropped.
  std::shared_ptr<platform::kube::RestMapper> mapper;
  std::shared_ptr<platform::kube::DynamicClient> dynamic;
  // Running already; outlives the dispatcher. Null without informers.
  platform::kube::Manager* manager = nullptr;
};

}  // namespace sentrel::link::dispatcher
