// The Cluster kind of the Postgres operator's API group and its list kind:
// one Postgres cluster on Kubernetes as the operator that owns the kind
// describes it. The agent reads, carries and applies these objects; it
// decodes server-sent objects into these records, so a key that no record
// lists is dropped on the way, and it encodes them with the operator's exact
// keys and presence rules.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/cluster_status.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

struct Cluster {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ClusterSpec spec;
  ClusterStatus status;

  bool operator==(const Cluster&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Cluster::type_meta, json::kInline},
      json::Field{"metadata", &Cluster::metadata},
      json::Field{"spec", &Cluster::spec},
      json::Field{"status", &Cluster::status},
  };
};

struct ClusterList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Always written: absent is null, empty is [].
  std::optional<std::vector<Cluster>> items;

  bool operator==(const ClusterList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterList::metadata},
      json::Field{"items", &ClusterList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Cluster);
SENTREL_DECLARE_KIND_CODEC(ClusterList);

}  // namespace sentrel::apis::postgres
