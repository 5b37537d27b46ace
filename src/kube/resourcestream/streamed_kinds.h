// The kinds the agent streams to the server, in their fixed order (which is
// also the order of every resynchronisation pass), each with its event
// filter, its resynchronisation list and its change before sending.
//
// Kinds 1-8, 12 and 13 are always set up; the image-set ConfigMap (9) only
// with `enable_discovery` and mode "resourcestream"; VolumeSnapshot (10),
// VolumeSnapshotContent (11, on VolumeSnapshotClass) and the two package
// kinds (14, 15, on PackageMetadata) only when the cluster serves them at
// set-up. Objects labelled with the managed-by label's server id (or
// "managed") are the agent's; replication and CA Secrets of its Clusters go
// whole, data included, as the server expects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "kube/resourcestream/stream_controller.h"
#include "link/capabilities/cluster_reader.h"
#include "link/capabilities/contracts.h"
#include "link/dispatcher/dispatcher.h"
#include "platform/kube/manager.h"

namespace sentrel::kube::resourcestream {

struct StreamedKindsSettings {
  // `capabilities` (managed-by label key, image settings, provisioning).
  config::DispatcherConfiguration cfg;
  std::string server_id;
  // For the image-set ConfigMap's provisioning capability; may be null.
  std::shared_ptr<link::capabilities::ClusterReader> cluster_reader;
  std::shared_ptr<link::capabilities::ImagesetProvider> image_set_provider;
};

// The kinds to stream, in order, after the cluster's answers for the kinds
// set up only when served. `manager` (its cached client and mapper) must
// outlive the kinds.
std::vector<StreamedKind> StreamedKinds(const Context& ctx, const StreamedKindsSettings& settings,
                                        platform::kube::Manager& manager);

// Builds every kind's controller and registers its refresher with the
// dispatcher, in order.
void SetupStreamedKinds(const Context& ctx, const StreamedKindsSettings& settings,
                        link::dispatcher::Dispatcher& dispatcher, platform::kube::Manager& manager,
                        StreamOptions options = {});

// The ConfigMap that carries the current image set, as the image-set
// ConfigMap is streamed. Throws ResourceError (60 s) while there is no image
// set with images.
json::Json ConstructImageSetConfigMap(const Context& ctx, const StreamedKindsSettings& settings);

// Empty when `key` is a valid label key (an optional DNS-subdomain prefix
// and "/", then a name of at most 63 characters), else what is wrong.
std::string LabelKeyProblem(const std::string& key);

}  // namespace sentrel::kube::resourcestream
