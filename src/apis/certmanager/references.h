// The certificate manager's shared reference records (its "meta" group):
// what certificates, requests and issuers use to point at Secrets and
// issuers.
#pragma once

#include <string>

#include "base/json_codec.h"

namespace sentrel::apis::certmanager {

struct LocalObjectReference {
  std::string name;

  bool operator==(const LocalObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"name", &LocalObjectReference::name}};
};

// A key of a Secret in the object's own namespace.
struct SecretKeySelector {
  LocalObjectReference local;
  std::string key;

  bool operator==(const SecretKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SecretKeySelector::local, json::kInline},
      json::Field{"key", &SecretKeySelector::key, json::kOmitEmpty},
  };
};

// The issuer of a certificate or request: an Issuer of the same namespace
// unless `kind` says otherwise.
struct IssuerReference {
  std::string name;
  std::string kind;
  std::string group;

  bool operator==(const IssuerReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &IssuerReference::name},
      json::Field{"kind", &IssuerReference::kind, json::kOmitEmpty},
      json::Field{"group", &IssuerReference::group, json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::certmanager
