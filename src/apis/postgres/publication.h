// The Publication kind of the Postgres operator's API group: a logical
// replication publication in a database of a Cluster. Carried and applied as
// JSON like the other kinds of the group.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/object_reference.h"
#include "apis/postgres/managed_object.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

struct PublicationTargetTable {
  bool only = false;
  std::string name;
  std::string schema;
  std::vector<std::string> columns;

  bool operator==(const PublicationTargetTable&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"only", &PublicationTargetTable::only, json::kOmitEmpty},
      json::Field{"name", &PublicationTargetTable::name},
      json::Field{"schema", &PublicationTargetTable::schema, json::kOmitEmpty},
      json::Field{"columns", &PublicationTargetTable::columns, json::kOmitEmpty},
  };
};

struct PublicationTargetObject {
  std::string tables_in_schema;
  std::optional<PublicationTargetTable> table;

  bool operator==(const PublicationTargetObject&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tablesInSchema", &PublicationTargetObject::tables_in_schema, json::kOmitEmpty},
      json::Field{"table", &PublicationTargetObject::table, json::kOmitEmpty},
  };
};

struct PublicationTarget {
  bool all_tables = false;
  std::vector<PublicationTargetObject> objects;

  bool operator==(const PublicationTarget&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"allTables", &PublicationTarget::all_tables, json::kOmitEmpty},
      json::Field{"objects", &PublicationTarget::objects, json::kOmitEmpty},
  };
};

struct PublicationSpec {
  core::LocalObjectReference cluster;
  std::string name;
  std::string dbname;
  std::map<std::string, std::string> parameters;
  PublicationTarget target;
  std::string publication_reclaim_policy;

  bool operator==(const PublicationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster", &PublicationSpec::cluster},
      json::Field{"name", &PublicationSpec::name},
      json::Field{"dbname", &PublicationSpec::dbname},
      json::Field{"parameters", &PublicationSpec::parameters, json::kOmitEmpty},
      json::Field{"target", &PublicationSpec::target},
      json::Field{"publicationReclaimPolicy", &PublicationSpec::publication_reclaim_policy,
                  json::kOmitEmpty},
  };
};

struct PublicationStatus {
  ManagedObjectStatus common;

  bool operator==(const PublicationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PublicationStatus::common, json::kInline},
  };
};

struct Publication {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PublicationSpec spec;
  PublicationStatus status;

  // `applied` false and the failure as message.
  void SetAsFailed(std::string_view failure) {
    ManagedObject<Publication>::SetAsFailed(*this, failure);
  }
  // `applied` absent and the failure as message.
  void SetAsUnknown(std::string_view failure) {
    ManagedObject<Publication>::SetAsUnknown(*this, failure);
  }
  // `applied` true, no message, the object's generation observed.
  void SetAsReady() { ManagedObject<Publication>::SetAsReady(*this); }
  const std::string& GetStatusMessage() const { return status.common.message; }
  const std::string& GetClusterRef() const { return spec.cluster.name; }
  const std::string& GetManagedObjectName() const { return spec.name; }
  const std::string& GetName() const { return metadata.name; }
  bool HasReconciliations() const { return ManagedObject<Publication>::HasReconciliations(*this); }
  void SetStatusObservedGeneration(int64_t generation) {
    status.common.observed_generation = generation;
  }

  bool operator==(const Publication&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Publication::type_meta, json::kInline},
      json::Field{"metadata", &Publication::metadata},
      json::Field{"spec", &Publication::spec},
      json::Field{"status", &Publication::status},
  };
};

struct PublicationList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<Publication>> items;

  // Throws ManagedResourceExclusivityError when a reconciled item of the
  // same cluster, other than `reference`, manages the same publication.
  void MustHaveManagedResourceExclusivity(const Publication& reference) const {
    if (items) ManagedObject<Publication>::EnsureExclusivity(reference, *items);
  }

  bool operator==(const PublicationList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PublicationList::type_meta, json::kInline},
      json::Field{"metadata", &PublicationList::metadata},
      json::Field{"items", &PublicationList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Publication);
SENTREL_DECLARE_KIND_CODEC(PublicationList);

}  // namespace sentrel::apis::postgres
