// The certificate manager's published Issuer (namespaced) and ClusterIssuer
// (cluster-scoped) kinds, group "cert-manager.io", version v1.
//
// An issuer's spec names one issuer type (`acme`, `ca`, `vault`,
// `selfSigned` or `venafi`) with that type's configuration: large trees of
// provider settings that the agent never reads, so each is kept as sent
// (`selfSigned: {}` stays an empty object) and an applied issuer loses
// nothing of them. The same holds for the ACME account state in the status.
#pragma once

#include <string>
#include <vector>

#include "apis/certmanager/certificate.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::certmanager {

struct IssuerSpec {
  json::Json acme;
  json::Json ca;
  json::Json vault;
  json::Json self_signed;
  json::Json venafi;

  bool operator==(const IssuerSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"acme", &IssuerSpec::acme, json::kOmitEmpty},
      json::Field{"ca", &IssuerSpec::ca, json::kOmitEmpty},
      json::Field{"vault", &IssuerSpec::vault, json::kOmitEmpty},
      json::Field{"selfSigned", &IssuerSpec::self_signed, json::kOmitEmpty},
      json::Field{"venafi", &IssuerSpec::venafi, json::kOmitEmpty},
  };
};

struct IssuerStatus {
  std::vector<Condition> conditions;
  json::Json acme;

  bool operator==(const IssuerStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"conditions", &IssuerStatus::conditions, json::kOmitEmpty},
      json::Field{"acme", &IssuerStatus::acme, json::kOmitEmpty},
  };
};

struct Issuer {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  IssuerSpec spec;
  IssuerStatus status;

  bool operator==(const Issuer&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Issuer::type_meta, json::kInline},
      json::Field{"metadata", &Issuer::metadata, json::kOmitEmpty},
      json::Field{"spec", &Issuer::spec},
      json::Field{"status", &Issuer::status},
  };
};

struct IssuerList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Issuer> items;

  bool operator==(const IssuerList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &IssuerList::type_meta, json::kInline},
      json::Field{"metadata", &IssuerList::metadata},
      json::Field{"items", &IssuerList::items},
  };
};

// The same records as Issuer, for the whole cluster.
struct ClusterIssuer {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  IssuerSpec spec;
  IssuerStatus status;

  bool operator==(const ClusterIssuer&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterIssuer::type_meta, json::kInline},
      json::Field{"metadata", &ClusterIssuer::metadata, json::kOmitEmpty},
      json::Field{"spec", &ClusterIssuer::spec},
      json::Field{"status", &ClusterIssuer::status},
  };
};

struct ClusterIssuerList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ClusterIssuer> items;

  bool operator==(const ClusterIssuerList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterIssuerList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterIssuerList::metadata},
      json::Field{"items", &ClusterIssuerList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Issuer);
SENTREL_DECLARE_KIND_CODEC(IssuerList);
SENTREL_DECLARE_KIND_CODEC(ClusterIssuer);
SENTREL_DECLARE_KIND_CODEC(ClusterIssuerList);

}  // namespace sentrel::apis::certmanager
