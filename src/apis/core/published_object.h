// Objects of published custom kinds that the agent only carries through
// (streams to the server as read): their metadata as a record, every other
// key kept as it came, so that encoding gives back what was decoded.
#pragma once

#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct PublishedObject {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  json::Json rest;

  bool operator==(const PublishedObject&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PublishedObject::type_meta, json::kInline},
      json::Field{"metadata", &PublishedObject::metadata, json::kOmitEmpty},
      json::Field{"", &PublishedObject::rest, json::kExtra},
  };
};

struct PublishedObjectList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<PublishedObject> items;

  bool operator==(const PublishedObjectList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PublishedObjectList::type_meta, json::kInline},
      json::Field{"metadata", &PublishedObjectList::metadata, json::kOmitEmpty},
      json::Field{"items", &PublishedObjectList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(PublishedObject);
SENTREL_DECLARE_KIND_CODEC(PublishedObjectList);

// The published kinds that are streamed and that no typed code reads:
// VolumeSnapshot and VolumeSnapshotContent (snapshot.storage.k8s.io/v1),
// PackageMetadata (data.packaging.carvel.dev/v1alpha1) and the community
// operator's cloud backup plugin's ObjectStore (quillancloud.cnpg.io/v1),
// each with its list kind. Package is the application kinds' typed record
// (apis/agent/kapp.h), which keeps every key it does not declare.
void AddStreamedPublishedKindsToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::core
