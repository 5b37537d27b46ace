// The agent domain group's own reference to an object by name, in the
// referring object's namespace. Unlike the core record of the same name,
// its `name` is always written.
#pragma once

#include <string>
#include <tuple>

#include "base/json_codec.h"

namespace sentrel::apis::agent {

struct LocalObjectReference {
  std::string name;

  bool operator==(const LocalObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &LocalObjectReference::name},
  };
};

}  // namespace sentrel::apis::agent
