// StorageClass (storage.k8s.io/v1).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// Holds a StorageClass and its list as plain values, with a kFields table per record that ties
// members to JSON keys. The codecs declared below and defined in storage_class.cc read that table,
// while equality compares the members directly, so a new member needs a row as well.
struct StorageClass {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::string provisioner;
  // Kept sorted by key, so the order in which parameters were added does not affect equality.
  std::map<std::string, std::string> parameters;
  // Unset differs from an empty string, and the record fills in no default policy.
  std::optional<std::string> reclaim_policy;
  std::vector<std::string> mount_options;
  std::optional<bool> allow_volume_expansion;
  std::optional<std::string> volume_binding_mode;
  std::vector<json::Json> allowed_topologies;  // raw topology selector terms

  bool operator==(const StorageClass&) const = default;
  // A static member's initializer sees only what the class has declared so far, so the table must
  // stay below the members it points to.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &StorageClass::type_meta, json::kInline},
      json::Field{"metadata", &StorageClass::metadata, json::kOmitEmpty},
      json::Field{"provisioner", &StorageClass::provisioner},
      json::Field{"parameters", &StorageClass::parameters, json::kOmitEmpty},
      json::Field{"reclaimPolicy", &StorageClass::reclaim_policy, json::kOmitEmpty},
      json::Field{"mountOptions", &StorageClass::mount_options, json::kOmitEmpty},
      json::Field{"allowVolumeExpansion", &StorageClass::allow_volume_expansion, json::kOmitEmpty},
      json::Field{"volumeBindingMode", &StorageClass::volume_binding_mode, json::kOmitEmpty},
      json::Field{"allowedTopologies", &StorageClass::allowed_topologies, json::kOmitEmpty},
  };
};

struct StorageClassList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<StorageClass> items;

  bool operator==(const StorageClassList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &StorageClassList::type_meta, json::kInline},
      json::Field{"metadata", &StorageClassList::metadata, json::kOmitEmpty},
      json::Field{"items", &StorageClassList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(StorageClass);
SENTREL_DECLARE_KIND_CODEC(StorageClassList);

}  // namespace sentrel::apis::core
