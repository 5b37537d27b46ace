// The ClusterFederatedTrustDomain kind of the SPIRE controller manager (group
// spire.spiffe.io, version v1alpha1, cluster-scoped): a trust domain that the
// cluster's SPIRE server federates with. The agent only reads which trust
// domains are federated, so the record declares `spec.trustDomain` and keeps
// the rest of that object raw; the status is kept raw as well.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::spire {

inline constexpr char kGroup[] = "spire.spiffe.io";
inline constexpr char kVersion[] = "v1alpha1";

// spire.spiffe.io and v1alpha1.
platform::kube::meta::GroupVersion GroupVersion();

// Registers ClusterFederatedTrustDomain, ClusterSPIFFEID (cluster_spiffe_id.h)
// and their list kinds; throws
// platform::kube::meta::SchemeError when they are registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

struct ClusterFederatedTrustDomainSpec {
  std::string trust_domain;
  json::Json extra;

  bool operator==(const ClusterFederatedTrustDomainSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"trustDomain", &ClusterFederatedTrustDomainSpec::trust_domain},
      json::Field{"", &ClusterFederatedTrustDomainSpec::extra, json::kExtra},
  };
};

struct ClusterFederatedTrustDomain {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ClusterFederatedTrustDomainSpec spec;
  json::Json status;

  bool operator==(const ClusterFederatedTrustDomain&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterFederatedTrustDomain::type_meta, json::kInline},
      json::Field{"metadata", &ClusterFederatedTrustDomain::metadata, json::kOmitEmpty},
      json::Field{"spec", &ClusterFederatedTrustDomain::spec},
      json::Field{"status", &ClusterFederatedTrustDomain::status, json::kOmitEmpty},
  };
};

struct ClusterFederatedTrustDomainList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ClusterFederatedTrustDomain> items;

  bool operator==(const ClusterFederatedTrustDomainList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterFederatedTrustDomainList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterFederatedTrustDomainList::metadata, json::kOmitEmpty},
      json::Field{"items", &ClusterFederatedTrustDomainList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ClusterFederatedTrustDomain);
SENTREL_DECLARE_KIND_CODEC(ClusterFederatedTrustDomainList);

}  // namespace sentrel::apis::spire
