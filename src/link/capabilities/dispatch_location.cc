/*
 * Turns protobuf messages into gzip-compressed bytes and back, and packs an image set into an
 * in-memory ConfigMap. ImageSetToConfigMap goes through ProtoToBytes, and BytesToCapabilities
 * undoes the same two steps in reverse, decompressing before it parses. A failing step surfaces as
 * an exception whose text names it.
 */
#include "link/capabilities/dispatch_location.h"

#include <cstdlib>

#include "base/error.h"
#include "images/imageset/gzip.h"

namespace sentrel::link::capabilities {

std::string ProtoToBytes(const google::protobuf::Message& message) {
  std::string wire;
  if (!message.SerializeToString(&wire)) {
    throw Error("failed to marshal proto message: serialization failed");
  }
  try {
    return images::imageset::Compress(wire);
  } catch (...) {
    throw Wrap("failed to compress proto message");
  }
}

sentrel_stream::v1::CapabilityList BytesToCapabilities(std::string_view bytes) {
  std::string wire;
  try {
    wire = images::imageset::Decompress(bytes);
  } catch (...) {
    throw Wrap("failed to decompress capabilities");
  }
  sentrel_stream::v1::CapabilityList list;
  if (!list.ParseFromString(wire)) {
    throw Error("failed to unmarshal capabilities: invalid wire format");
  }
  return list;
}

apis::core::ConfigMap ImageSetToConfigMap(const sentrel_stream::v1::ImageSet* image_set) {
  if (image_set == nullptr) throw Error("imageset cannot be nil");
  std::string bytes;
  try {
    bytes = ProtoToBytes(*image_set);
  } catch (...) {
    throw Wrap("failed to convert capabilities to bytes");
  }
  apis::core::ConfigMap cm;
  cm.type_meta.api_version = "v1";
  cm.type_meta.kind = "ConfigMap";
  cm.metadata.name = kImageSetConfigMapName;
  // The variable is read on each call, so a change shows in the next ConfigMap; when it is unset
  // the namespace stays empty.
  const char* ns = std::getenv("POD_NAMESPACE");
  cm.metadata.namespace_ = ns ? ns : "";
  cm.binary_data[kImageSetConfigMapKey] = platform::kube::meta::Bytes{std::move(bytes)};
  return cm;
}

}  // namespace sentrel::link::capabilities
