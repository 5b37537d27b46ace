// The metadata every Kubernetes object carries: its type (`TypeMeta`, inlined
// into the object as `kind` and `apiVersion`), its identity and bookkeeping
// (`ObjectMeta` under `metadata`), and the metadata of list responses
// (`ListMeta`).
//
// Keys and presence follow the API server's types: everything under
// `metadata` is left out when empty, except `creationTimestamp`, which is
// written as null when unset (see time.h). `managedFields` is carried as raw
// JSON: the agent only empties it before streaming objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/time.h"

namespace sentrel::platform::kube::meta {

using Labels = std::map<std::string, std::string>;

struct TypeMeta {
  std::string kind;
  std::string api_version;

  bool operator==(const TypeMeta&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kind", &TypeMeta::kind, json::kOmitEmpty},
      json::Field{"apiVersion", &TypeMeta::api_version, json::kOmitEmpty},
  };
};

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  bool operator==(const OwnerReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiVersion", &OwnerReference::api_version},
      json::Field{"kind", &OwnerReference::kind},
      json::Field{"name", &OwnerReference::name},
      json::Field{"uid", &OwnerReference::uid},
      json::Field{"controller", &OwnerReference::controller, json::kOmitEmpty},
      json::Field{"blockOwnerDeletion", &OwnerReference::block_owner_deletion, json::kOmitEmpty},
  };
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  Time creation_timestamp;
  std::optional<Time> deletion_timestamp;
  std::optional<int64_t> deletion_grace_period_seconds;
  Labels labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  std::vector<json::Json> managed_fields;

  bool operator==(const ObjectMeta&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ObjectMeta::name, json::kOmitEmpty},
      json::Field{"generateName", &ObjectMeta::generate_name, json::kOmitEmpty},
      json::Field{"namespace", &ObjectMeta::namespace_, json::kOmitEmpty},
      json::Field{"uid", &ObjectMeta::uid, json::kOmitEmpty},
      json::Field{"resourceVersion", &ObjectMeta::resource_version, json::kOmitEmpty},
      json::Field{"generation", &ObjectMeta::generation, json::kOmitEmpty},
      json::Field{"creationTimestamp", &ObjectMeta::creation_timestamp, json::kOmitEmpty},
      json::Field{"deletionTimestamp", &ObjectMeta::deletion_timestamp, json::kOmitEmpty},
      json::Field{"deletionGracePeriodSeconds", &ObjectMeta::deletion_grace_period_seconds,
                  json::kOmitEmpty},
      json::Field{"labels", &ObjectMeta::labels, json::kOmitEmpty},
      json::Field{"annotations", &ObjectMeta::annotations, json::kOmitEmpty},
      json::Field{"ownerReferences", &ObjectMeta::owner_references, json::kOmitEmpty},
      json::Field{"finalizers", &ObjectMeta::finalizers, json::kOmitEmpty},
      json::Field{"managedFields", &ObjectMeta::managed_fields, json::kOmitEmpty},
  };
};

struct ListMeta {
  std::string resource_version;
  std::string continue_;
  std::optional<int64_t> remaining_item_count;

  bool operator==(const ListMeta&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceVersion", &ListMeta::resource_version, json::kOmitEmpty},
      json::Field{"continue", &ListMeta::continue_, json::kOmitEmpty},
      json::Field{"remainingItemCount", &ListMeta::remaining_item_count, json::kOmitEmpty},
  };
};

// Finalizer bookkeeping; Add and Remove tell whether they changed the list.
bool ContainsFinalizer(const ObjectMeta& meta, std::string_view finalizer);
bool AddFinalizer(ObjectMeta& meta, std::string_view finalizer);
bool RemoveFinalizer(ObjectMeta& meta, std::string_view finalizer);

// The first owner reference marked as the controller, or null.
const OwnerReference* ControllerOf(const ObjectMeta& meta);

SENTREL_DECLARE_RECORD_CODEC(ObjectMeta);

}  // namespace sentrel::platform::kube::meta
