// How the location's image set and capability lists travel when they are
// stored: the protocol wire encoding, gzip-compressed; the image set in the
// ConfigMap "imageset" of the agent's namespace under the binary key
// "imageset". Also the provisioning facts handed to the code that composes
// new database clusters.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/core/config_map.h"
#include "config/configuration.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::link::capabilities {

inline constexpr const char* kImageSetConfigMapName = "imageset";
inline constexpr const char* kImageSetConfigMapKey = "imageset";

// The compressed wire encoding of `message`.
std::string ProtoToBytes(const google::protobuf::Message& message);

// A capability list stored as ProtoToBytes wrote it; at most 32 MiB once
// decompressed.
sentrel_stream::v1::CapabilityList BytesToCapabilities(std::string_view bytes);

// The ConfigMap that carries `image_set` (null: "imageset cannot be nil"),
// in the namespace of POD_NAMESPACE. Nothing is written to the cluster.
apis::core::ConfigMap ImageSetToConfigMap(const sentrel_stream::v1::ImageSet* image_set);

// A location's provisioning facts for composing new database clusters. The
// image metadata and the provisioning capability may be absent; the
// builders then take their defaults.
struct PGLocationData {
  std::optional<sentrel_stream::v1::ImageMetadata> pg_image_metadata;
  std::vector<config::Toleration> tolerations;
  std::map<std::string, std::string> node_selector;
  std::vector<config::TopologySpreadConstraint> topology_spread_constraints;
  std::optional<sentrel_stream::v1::ProvisioningCapability> provisioning;
};

}  // namespace sentrel::link::capabilities
