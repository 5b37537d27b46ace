// The ClusterSPIFFEID kind of the SPIRE controller manager (group
// spire.spiffe.io, version v1alpha1, cluster-scoped): the workloads that one
// SPIFFE id template selects, and the trust domains they federate with. The
// agent keeps only `spec.federatesWith` of such objects, so the record
// declares that key and keeps every other key of the spec, and the status,
// raw; rewriting an object loses nothing.
#pragma once

#include <string>
#include <vector>

#include "apis/spire/cluster_federated_trust_domain.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::spire {

struct ClusterSPIFFEIDSpec {
  std::vector<std::string> federates_with;
  json::Json extra;

  bool operator==(const ClusterSPIFFEIDSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"federatesWith", &ClusterSPIFFEIDSpec::federates_with, json::kOmitEmpty},
      json::Field{"", &ClusterSPIFFEIDSpec::extra, json::kExtra},
  };
};

struct ClusterSPIFFEID {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ClusterSPIFFEIDSpec spec;
  json::Json status;

  bool operator==(const ClusterSPIFFEID&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterSPIFFEID::type_meta, json::kInline},
      json::Field{"metadata", &ClusterSPIFFEID::metadata, json::kOmitEmpty},
      json::Field{"spec", &ClusterSPIFFEID::spec},
      json::Field{"status", &ClusterSPIFFEID::status, json::kOmitEmpty},
  };
};

struct ClusterSPIFFEIDList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ClusterSPIFFEID> items;

  bool operator==(const ClusterSPIFFEIDList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterSPIFFEIDList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterSPIFFEIDList::metadata, json::kOmitEmpty},
      json::Field{"items", &ClusterSPIFFEIDList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ClusterSPIFFEID);
SENTREL_DECLARE_KIND_CODEC(ClusterSPIFFEIDList);

}  // namespace sentrel::apis::spire
