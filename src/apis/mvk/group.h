// The MVKGroup kind of the distributed-operator group (version v1beta1): one
// distributed Postgres group of data nodes, optional witnesses, the
// group settings, backup and restore, and how the group is reached. The
// agent carries the kind typed: the server's groups are decoded through the
// shared scheme before they are applied (undeclared keys are dropped), the
// streaming sends them, ingestion reads their phase and node groups, and
// the agent's cluster kinds embed the desired state and the status.
//
// `internal_status` is the distributed operator's in-memory state: it is
// outside the field table, so it is never written nor read, and a copy of
// the group carries it.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
//
// Codecs: the field-table codecs of the group and its list are instantiated
// once, in group_codecs.cc; the other kinds' in catalog_codecs.cc, apart,
// so that neither unit compiles the other's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/core/object_reference.h"
#include "apis/mvk/backup.h"
#include "apis/mvk/connectivity.h"
#include "apis/mvk/group_settings.h"
#include "apis/mvk/group_status.h"
#include "apis/mvk/internal_status_records.h"
#include "apis/mvk/node_configuration.h"
#include "apis/postgres/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// The image of a Postgres major version, from a catalog of this group.
struct ImageCatalogRef {
  postgres::TypedLocalObjectReference ref;
  int64_t major = 0;

  bool operator==(const ImageCatalogRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ImageCatalogRef::ref, json::kInline},
      json::Field{"major", &ImageCatalogRef::major},
  };
};

struct MVKGroupSpec {
  std::string image_name;
  std::optional<ImageCatalogRef> image_catalog_ref;
  // A Kubernetes `PullPolicy` text.
  std::string image_pull_policy;
  std::vector<core::LocalObjectReference> image_pull_secrets;
  std::optional<InheritedMetadata> inherited_metadata;
  int32_t instances = 0;
  // Deprecated.
  int32_t proxy_instances = 0;
  int32_t witness_instances = 0;
  std::optional<Backup> backup;
  std::optional<Restore> restore;
  TqsConfiguration tqs;
  std::optional<TqsBaseConfiguration> witness;
  MvkConfiguration mvk;
  // Deprecated.
  std::optional<MVKProxyConfiguration> mvk_proxy;
  ConnectivityConfiguration connectivity;
  // Seconds.
  int32_t failing_finalizer_time_limit_seconds = 0;

  bool operator==(const MVKGroupSpec&) const = default;
  using S = MVKGroupSpec;
  static constexpr auto kFields = json::Fields{
      json::Field{"imageName", &S::image_name, json::kOmitEmpty},
      json::Field{"imageCatalogRef", &S::image_catalog_ref, json::kOmitEmpty},
      json::Field{"imagePullPolicy", &S::image_pull_policy, json::kOmitEmpty},
      json::Field{"imagePullSecrets", &S::image_pull_secrets, json::kOmitEmpty},
      json::Field{"inheritedMetadata", &S::inherited_metadata, json::kOmitEmpty},
      json::Field{"instances", &S::instances},
      json::Field{"proxyInstances", &S::proxy_instances, json::kOmitEmpty},
      json::Field{"witnessInstances", &S::witness_instances, json::kOmitEmpty},
      json::Field{"backup", &S::backup, json::kOmitEmpty},
      json::Field{"restore", &S::restore, json::kOmitEmpty},
      json::Field{"tqs", &S::tqs},
      json::Field{"witness", &S::witness, json::kOmitEmpty},
      json::Field{"mvk", &S::mvk},
      json::Field{"mvkProxy", &S::mvk_proxy, json::kOmitEmpty},
      json::Field{"connectivity", &S::connectivity},
      json::Field{"failingFinalizerTimeLimitSeconds", &S::failing_finalizer_time_limit_seconds,
                  json::kOmitEmpty},
  };
};

struct MVKGroup {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  MVKGroupSpec spec;
  MVKGroupStatus status;
  // Never serialised; empty after decoding.
  MVKGroupInternalStatus internal_status;

  bool operator==(const MVKGroup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MVKGroup::type_meta, json::kInline},
      json::Field{"metadata", &MVKGroup::metadata},
      json::Field{"spec", &MVKGroup::spec},
      json::Field{"status", &MVKGroup::status},
  };
};

struct MVKGroupList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<MVKGroup>> items;

  bool operator==(const MVKGroupList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MVKGroupList::type_meta, json::kInline},
      json::Field{"metadata", &MVKGroupList::metadata},
      json::Field{"items", &MVKGroupList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(MVKGroup);
SENTREL_DECLARE_KIND_CODEC(MVKGroupList);

SENTREL_DECLARE_RECORD_CODEC(MVKGroupSpec);

}  // namespace sentrel::apis::mvk
