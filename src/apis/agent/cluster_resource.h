// The ClusterResource and RemotePG kinds of the agent domain group: one
// Postgres resource of a cluster wrapper at its location. A ClusterResource
// is the desired state the server sends (an operator cluster or an MVK group
// `spec`, with its backup, object-store, networking and
// external-service settings); its status records the remote objects the
// agent applied for it. A RemotePG is the observed state: the operator
// cluster's or the MVK group's status, the object stores, the connection
// end points and the remote objects of the resource. RemotePG objects carry
// the label `clusterwrapper-name` under the agent domain with the name of
// their ClusterWrapper.
//
// Null entries: `externalServices`, `remoteResources` (both maps),
// `objectStores`, `connections` and the status's `remoteResources` list may
// hold null values; they are kept as absent optionals, written back as null
// and skipped by the operations below (a null remote resource counts as
// applied).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "apis/agent/external_service.h"
#include "apis/agent/object_store.h"
#include "apis/mvk/group.h"
#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/cluster_status.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// `RemoteResourcePhase` texts that the operations compare.
inline constexpr std::string_view kRemoteResourceApplying = "Applying";
inline constexpr std::string_view kRemoteResourceDeleting = "Deleting";

// `ConnectionType` texts.
inline constexpr std::string_view kConnectionReadWrite = "read-write";
inline constexpr std::string_view kConnectionReadOnly = "read-only";

// The type of the condition a failed remote request gives.
inline constexpr std::string_view kRemoteResourceApplyError = "RemoteResourceApplyError";

struct ClusterResourceSpec {
  std::string display_name;
  std::string cluster_wrapper_id;
  // The owning wrapper's display name (the key says name).
  std::string cluster_wrapper_display_name;
  std::string location_id;
  std::string backup_schedule;
  std::optional<std::string> backup_method;
  NetworkConfiguration networking;
  std::string project_id;
  std::string architecture;
  uint32_t pg_major_version = 0;
  std::map<std::string, std::optional<ExternalServiceSpec>> external_services;
  std::optional<ObjectStoreSpec> object_store;
  std::optional<ObjectStoreSpec> restore_object_store;
  std::optional<postgres::ClusterSpec> tqs_cluster_spec;
  std::optional<mvk::MVKGroupSpec> mvk_group_spec;
  bool soft_deleted = false;
  bool disable_streaming = false;
  std::optional<DrennServerConfig> drenn_server_config;
  std::optional<ClusterWorkload> msl_info;

  bool operator==(const ClusterResourceSpec&) const = default;
  using S = ClusterResourceSpec;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &S::display_name, json::kOmitEmpty},
      json::Field{"clusterWrapperId", &S::cluster_wrapper_id, json::kOmitEmpty},
      json::Field{"clusterWrapperName", &S::cluster_wrapper_display_name, json::kOmitEmpty},
      json::Field{"locationId", &S::location_id, json::kOmitEmpty},
      json::Field{"backupSchedule", &S::backup_schedule, json::kOmitEmpty},
      json::Field{"backupMethod", &S::backup_method, json::kOmitEmpty},
      json::Field{"networking", &S::networking, json::kOmitEmpty},
      json::Field{"projectId", &S::project_id, json::kOmitEmpty},
      json::Field{"architecture", &S::architecture, json::kOmitEmpty},
      json::Field{"pgMajorVersion", &S::pg_major_version, json::kOmitEmpty},
      json::Field{"externalServices", &S::external_services, json::kOmitEmpty},
      json::Field{"objectStore", &S::object_store, json::kOmitEmpty},
      json::Field{"restoreObjectStore", &S::restore_object_store, json::kOmitEmpty},
      json::Field{"tqsClusterSpec", &S::tqs_cluster_spec, json::kOmitEmpty},
      json::Field{"mvkGroupSpec", &S::mvk_group_spec, json::kOmitEmpty},
      json::Field{"softDeleted", &S::soft_deleted, json::kOmitEmpty},
      json::Field{"disableStreaming", &S::disable_streaming, json::kOmitEmpty},
      json::Field{"drennServerConfig", &S::drenn_server_config, json::kOmitEmpty},
      json::Field{"mslInfo", &S::msl_info, json::kOmitEmpty},
  };
};

struct RemoteResourceStatus {
  std::string name;
  std::string namespace_;
  std::string phase;
  std::string resource_hash;
  // Null when never set.
  platform::kube::meta::Time last_request_at;
  std::string last_correlation_id;
  std::optional<std::string> error_message;

  // The "RemoteResourceApplyError" condition of a failed request; nullopt
  // without an error message (an empty one is an error all the same).
  std::optional<platform::kube::meta::Condition> ToCondition() const;

  bool operator==(const RemoteResourceStatus&) const = default;
  using S = RemoteResourceStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &S::name, json::kOmitEmpty},
      json::Field{"namespace", &S::namespace_, json::kOmitEmpty},
      json::Field{"phase", &S::phase, json::kOmitEmpty},
      json::Field{"resourceHash", &S::resource_hash, json::kOmitEmpty},
      json::Field{"lastRequestAt", &S::last_request_at},
      json::Field{"lastCorrelationId", &S::last_correlation_id, json::kOmitEmpty},
      json::Field{"errorMessage", &S::error_message, json::kOmitEmpty},
  };
};

struct ClusterResourceStatus {
  std::map<std::string, std::optional<RemoteResourceStatus>> remote_resources;
  std::optional<platform::kube::meta::Time> soft_deletion_timestamp;
  bool restore_complete = false;
  std::vector<platform::kube::meta::Condition> conditions;

  // False while a remote object is being applied or deleted.
  bool RemoteResourcesApplied() const;

  bool operator==(const ClusterResourceStatus&) const = default;
  using S = ClusterResourceStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"remoteResources", &S::remote_resources, json::kOmitEmpty},
      json::Field{"softDeletionTimestamp", &S::soft_deletion_timestamp, json::kOmitEmpty},
      json::Field{"restoreComplete", &S::restore_complete, json::kOmitEmpty},
      json::Field{"conditions", &S::conditions, json::kOmitEmpty},
  };
};

struct ClusterResource {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ClusterResourceSpec spec;
  ClusterResourceStatus status;

  // The image of the operator cluster, else of the MVK group; throws Error
  // naming the object when it has neither `spec`.
  std::string GetImageRef() const;
  uint32_t GetPGMajorVersion() const { return spec.pg_major_version; }

  bool operator==(const ClusterResource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterResource::type_meta, json::kInline},
      json::Field{"metadata", &ClusterResource::metadata, json::kOmitEmpty},
      json::Field{"spec", &ClusterResource::spec, json::kOmitEmpty},
      json::Field{"status", &ClusterResource::status, json::kOmitEmpty},
  };
};

struct ClusterResourceList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ClusterResource>> items;

  bool operator==(const ClusterResourceList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterResourceList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterResourceList::metadata, json::kOmitEmpty},
      json::Field{"items", &ClusterResourceList::items},
  };
};

struct RemotePGSpec {
  std::string cluster_wrapper_id;
  std::string location_id;

  bool operator==(const RemotePGSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clusterWrapperId", &RemotePGSpec::cluster_wrapper_id, json::kOmitEmpty},
      json::Field{"locationId", &RemotePGSpec::location_id, json::kOmitEmpty},
  };
};

struct CrossLocationConnection {
  std::string reason;
  std::string port_name;
  int32_t service_port = 0;
  std::string source_location;
  std::string source_namespace;

  bool operator==(const CrossLocationConnection&) const = default;
  using S = CrossLocationConnection;
  static constexpr auto kFields = json::Fields{
      json::Field{"reason", &S::reason, json::kOmitEmpty},
      json::Field{"portName", &S::port_name, json::kOmitEmpty},
      json::Field{"servicePort", &S::service_port, json::kOmitEmpty},
      json::Field{"sourceLocation", &S::source_location, json::kOmitEmpty},
      json::Field{"sourceNamespace", &S::source_namespace, json::kOmitEmpty},
  };
};

struct Connection {
  std::string id;
  std::string type;
  std::string protocol;
  std::string host;
  int32_t port = 0;
  std::string status;
  std::optional<CrossLocationConnection> cross_location;

  bool operator==(const Connection&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"id", &Connection::id, json::kOmitEmpty},
      json::Field{"type", &Connection::type, json::kOmitEmpty},
      json::Field{"protocol", &Connection::protocol, json::kOmitEmpty},
      json::Field{"host", &Connection::host, json::kOmitEmpty},
      json::Field{"port", &Connection::port, json::kOmitEmpty},
      json::Field{"status", &Connection::status, json::kOmitEmpty},
      json::Field{"crossLocation", &Connection::cross_location, json::kOmitEmpty},
  };
};

struct RemoteResourceKey {
  std::string kind;
  std::string api_version;
  std::string key;
  std::string resource_version;

  bool operator==(const RemoteResourceKey&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kind", &RemoteResourceKey::kind, json::kOmitEmpty},
      json::Field{"apiVersion", &RemoteResourceKey::api_version, json::kOmitEmpty},
      json::Field{"key", &RemoteResourceKey::key, json::kOmitEmpty},
      json::Field{"resourceVersion", &RemoteResourceKey::resource_version, json::kOmitEmpty},
  };
};

struct RemotePGStatus {
  std::optional<postgres::ClusterStatus> tqs;
  std::optional<mvk::MVKGroupStatus> mvk_group;
  std::map<std::string, std::optional<ObjectStoreStatus>> object_stores;
  std::vector<std::optional<Connection>> connections;
  std::optional<platform::kube::meta::Time> pg_resource_deploy_completed_timestamp;
  std::vector<std::optional<RemoteResourceKey>> remote_resources;
  std::string pg_objects_hash;
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const RemotePGStatus&) const = default;
  using S = RemotePGStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"tqs", &S::tqs, json::kOmitEmpty},
      json::Field{"mvkGroup", &S::mvk_group, json::kOmitEmpty},
      json::Field{"objectStores", &S::object_stores, json::kOmitEmpty},
      json::Field{"connections", &S::connections, json::kOmitEmpty},
      json::Field{"pgresourceDeployCompletedTimestamp", &S::pg_resource_deploy_completed_timestamp,
                  json::kOmitEmpty},
      json::Field{"remoteResources", &S::remote_resources, json::kOmitEmpty},
      json::Field{"pgObjectsHash", &S::pg_objects_hash, json::kOmitEmpty},
      json::Field{"conditions", &S::conditions, json::kOmitEmpty},
  };
};

struct RemotePG {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  RemotePGSpec spec;
  RemotePGStatus status;

  bool operator==(const RemotePG&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RemotePG::type_meta, json::kInline},
      json::Field{"metadata", &RemotePG::metadata, json::kOmitEmpty},
      json::Field{"spec", &RemotePG::spec, json::kOmitEmpty},
      json::Field{"status", &RemotePG::status, json::kOmitEmpty},
  };
};

struct RemotePGList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<RemotePG>> items;

  bool operator==(const RemotePGList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RemotePGList::type_meta, json::kInline},
      json::Field{"metadata", &RemotePGList::metadata, json::kOmitEmpty},
      json::Field{"items", &RemotePGList::items},
  };
};

// "<agent domain>/clusterwrapper-name": the label of a RemotePG naming its
// ClusterWrapper.
std::string ClusterWrapperNameLabel();

SENTREL_DECLARE_KIND_CODEC(ClusterResource);
SENTREL_DECLARE_KIND_CODEC(ClusterResourceList);
SENTREL_DECLARE_KIND_CODEC(RemotePG);
SENTREL_DECLARE_KIND_CODEC(RemotePGList);

}  // namespace sentrel::apis::agent
