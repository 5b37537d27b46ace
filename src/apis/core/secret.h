// Secret (core/v1). `data` holds the decoded bytes (base64 on the wire);
// `stringData` is write-only input that the API server merges into `data`.
// Secret values must never be logged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct Secret {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  // Once this is true, the API server rejects changes to the data and does not let the flag be
  // cleared; the Secret has to be deleted and created again.
  std::optional<bool> immutable;
  std::map<std::string, platform::kube::meta::Bytes> data;
  // Nothing in this record merges these entries into `data`, so a value set here is not visible
  // there until the Secret is read back from the API server.
  std::map<std::string, std::string> string_data;
  std::string type;

  // `string_data` counts too, so a Secret built with it differs from the stored one, which comes
  // back with `data` only.
  bool operator==(const Secret&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Secret::type_meta, json::kInline},
      json::Field{"metadata", &Secret::metadata, json::kOmitEmpty},
      json::Field{"immutable", &Secret::immutable, json::kOmitEmpty},
      json::Field{"data", &Secret::data, json::kOmitEmpty},
      json::Field{"stringData", &Secret::string_data, json::kOmitEmpty},
      json::Field{"type", &Secret::type, json::kOmitEmpty},
  };
};

struct SecretList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Secret> items;

  bool operator==(const SecretList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SecretList::type_meta, json::kInline},
      json::Field{"metadata", &SecretList::metadata, json::kOmitEmpty},
      json::Field{"items", &SecretList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Secret);
SENTREL_DECLARE_KIND_CODEC(SecretList);

}  // namespace sentrel::apis::core
