// References from one core object to another.
#pragma once

#include <string>

#include "base/json_codec.h"

namespace sentrel::apis::core {

// A reference to any object, possibly to a field of it.
struct ObjectReference {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
  std::string field_path;

  bool operator==(const ObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kind", &ObjectReference::kind, json::kOmitEmpty},
      json::Field{"namespace", &ObjectReference::namespace_, json::kOmitEmpty},
      json::Field{"name", &ObjectReference::name, json::kOmitEmpty},
      json::Field{"uid", &ObjectReference::uid, json::kOmitEmpty},
      json::Field{"apiVersion", &ObjectReference::api_version, json::kOmitEmpty},
      json::Field{"resourceVersion", &ObjectReference::resource_version, json::kOmitEmpty},
      json::Field{"fieldPath", &ObjectReference::field_path, json::kOmitEmpty},
  };
};

// A reference to an object of known kind in the same namespace.
struct LocalObjectReference {
  std::string name;

  bool operator==(const LocalObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &LocalObjectReference::name, json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::core
