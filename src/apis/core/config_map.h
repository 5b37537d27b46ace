// ConfigMap (core/v1): configuration data as texts and binary values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct ConfigMap {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::optional<bool> immutable;
  std::map<std::string, std::string> data;
  std::map<std::string, platform::kube::meta::Bytes> binary_data;

  bool operator==(const ConfigMap&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ConfigMap::type_meta, json::kInline},
      json::Field{"metadata", &ConfigMap::metadata, json::kOmitEmpty},
      json::Field{"immutable", &ConfigMap::immutable, json::kOmitEmpty},
      json::Field{"data", &ConfigMap::data, json::kOmitEmpty},
      json::Field{"binaryData", &ConfigMap::binary_data, json::kOmitEmpty},
  };
};

struct ConfigMapList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ConfigMap> items;

  bool operator==(const ConfigMapList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ConfigMapList::type_meta, json::kInline},
      json::Field{"metadata", &ConfigMapList::metadata, json::kOmitEmpty},
      json::Field{"items", &ConfigMapList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ConfigMap);
SENTREL_DECLARE_KIND_CODEC(ConfigMapList);

}  // namespace sentrel::apis::core
