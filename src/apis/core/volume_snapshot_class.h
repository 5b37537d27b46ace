// VolumeSnapshotClass (snapshot.storage.k8s.io/v1), of the volume snapshot
// project's published API.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// Carries a VolumeSnapshotClass and its list between JSON and plain values through the kFields
// tables. The codecs declared at the end are defined in volume_snapshot_class.cc. Equality is
// memberwise and does not consult the tables.
struct VolumeSnapshotClass {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::string driver;
  std::map<std::string, std::string> parameters;
  // "Delete" or "Retain".
  std::string deletion_policy;

  bool operator==(const VolumeSnapshotClass&) const = default;
  // driver and deletionPolicy have no omit flag, so both keys are written even when the strings
  // are empty. parameters disappears when it has no entries.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &VolumeSnapshotClass::type_meta, json::kInline},
      json::Field{"metadata", &VolumeSnapshotClass::metadata, json::kOmitEmpty},
      json::Field{"driver", &VolumeSnapshotClass::driver},
      json::Field{"parameters", &VolumeSnapshotClass::parameters, json::kOmitEmpty},
      json::Field{"deletionPolicy", &VolumeSnapshotClass::deletion_policy},
  };
};

struct VolumeSnapshotClassList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<VolumeSnapshotClass> items;

  bool operator==(const VolumeSnapshotClassList&) const = default;
  // The table names the element type only through items, so a change to
  // VolumeSnapshotClass::kFields also changes how list entries are written.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &VolumeSnapshotClassList::type_meta, json::kInline},
      json::Field{"metadata", &VolumeSnapshotClassList::metadata, json::kOmitEmpty},
      json::Field{"items", &VolumeSnapshotClassList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(VolumeSnapshotClass);
SENTREL_DECLARE_KIND_CODEC(VolumeSnapshotClassList);

}  // namespace sentrel::apis::core
