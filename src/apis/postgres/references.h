// Reference records of the Postgres operator's API: the operator's own local,
// Secret-key and ConfigMap-key references (every key always written, even
// when empty), and the two Kubernetes core references that its records embed
// where the operator uses the core type instead.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/json_codec.h"

namespace sentrel::apis::postgres {

// The name of an object in the same namespace.
struct LocalObjectReference {
  std::string name;

  bool operator==(const LocalObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &LocalObjectReference::name},
  };
};

// One entry of a Secret in the same namespace.
struct SecretKeySelector {
  LocalObjectReference local;
  std::string key;

  bool operator==(const SecretKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SecretKeySelector::local, json::kInline},
      json::Field{"key", &SecretKeySelector::key},
  };
};

// One entry of a ConfigMap in the same namespace.
struct ConfigMapKeySelector {
  LocalObjectReference local;
  std::string key;

  bool operator==(const ConfigMapKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ConfigMapKeySelector::local, json::kInline},
      json::Field{"key", &ConfigMapKeySelector::key},
  };
};

// The Kubernetes core SecretKeySelector, with its `optional` flag.
struct CoreSecretKeySelector {
  std::string name;
  std::string key;
  std::optional<bool> optional;

  bool operator==(const CoreSecretKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &CoreSecretKeySelector::name, json::kOmitEmpty},
      json::Field{"key", &CoreSecretKeySelector::key},
      json::Field{"optional", &CoreSecretKeySelector::optional, json::kOmitEmpty},
  };
};

// The Kubernetes core TypedLocalObjectReference; an absent `apiGroup` is
// written as null, as the core type does.
struct TypedLocalObjectReference {
  std::optional<std::string> api_group;
  std::string kind;
  std::string name;

  bool operator==(const TypedLocalObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiGroup", &TypedLocalObjectReference::api_group},
      json::Field{"kind", &TypedLocalObjectReference::kind},
      json::Field{"name", &TypedLocalObjectReference::name},
  };
};

}  // namespace sentrel::apis::postgres
