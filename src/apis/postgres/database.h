// The Database kind of the Postgres operator's API group: one database of a
// Cluster with its schemas, extensions, foreign-data wrappers and foreign
// servers. Carried and applied as JSON like the other kinds of the group.
#pragma once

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

// The inline first keys of the database object records; `ensure` is
// written even when empty.
struct DatabaseObjectSpec {
  std::string name;
  std::string ensure;

  const std::string& GetName() const { return name; }
  const std::string& GetEnsure() const { return ensure; }

  bool operator==(const DatabaseObjectSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &DatabaseObjectSpec::name},
      json::Field{"ensure", &DatabaseObjectSpec::ensure},
  };
};

struct OptionSpec {
  std::string name;
  std::string value;
  std::string ensure;

  bool operator==(const OptionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &OptionSpec::name},
      json::Field{"value", &OptionSpec::value},
      json::Field{"ensure", &OptionSpec::ensure, json::kOmitEmpty},
  };
};

struct UsageSpec {
  std::string name;
  std::string type;

  bool operator==(const UsageSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &UsageSpec::name},
      json::Field{"type", &UsageSpec::type, json::kOmitEmpty},
  };
};

struct SchemaSpec {
  DatabaseObjectSpec object;
  std::string owner;

  bool operator==(const SchemaSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SchemaSpec::object, json::kInline},
      json::Field{"owner", &SchemaSpec::owner, json::kOmitEmpty},
  };
};

struct ExtensionSpec {
  DatabaseObjectSpec object;
  std::string version;
  std::string schema;

  bool operator==(const ExtensionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ExtensionSpec::object, json::kInline},
      json::Field{"version", &ExtensionSpec::version, json::kOmitEmpty},
      json::Field{"schema", &ExtensionSpec::schema, json::kOmitEmpty},
  };
};

struct FDWSpec {
  DatabaseObjectSpec object;
  std::string handler;
  std::string validator;
  std::string owner;
  std::vector<OptionSpec> options;
  std::vector<UsageSpec> usage;

  bool operator==(const FDWSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &FDWSpec::object, json::kInline},
      json::Field{"handler", &FDWSpec::handler, json::kOmitEmpty},
      json::Field{"validator", &FDWSpec::validator, json::kOmitEmpty},
      json::Field{"owner", &FDWSpec::owner, json::kOmitEmpty},
      json::Field{"options", &FDWSpec::options, json::kOmitEmpty},
      json::Field{"usage", &FDWSpec::usage, json::kOmitEmpty},
  };
};

struct ServerSpec {
  DatabaseObjectSpec object;
  std::string fdw;
  std::vector<OptionSpec> options;
  std::vector<UsageSpec> usage;

  bool operator==(const ServerSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServerSpec::object, json::kInline},
      json::Field{"fdw", &ServerSpec::fdw},
      json::Field{"options", &ServerSpec::options, json::kOmitEmpty},
      json::Field{"usage", &ServerSpec::usage, json::kOmitEmpty},
  };
};

struct DatabaseSpec {
  core::LocalObjectReference cluster;
  std::string ensure;
  std::string name;
  std::string owner;
  std::string template_;
  std::string encoding;
  std::string locale;
  std::string locale_provider;
  std::string locale_collate;
  std::string locale_c_type;
  std::string icu_locale;
  std::string icu_rules;
  std::string builtin_locale;
  std::string collation_version;
  std::optional<bool> is_template;
  std::optional<bool> allow_connections;
  std::optional<int64_t> connection_limit;
  std::string tablespace;
  std::string database_reclaim_policy;
  std::vector<SchemaSpec> schemas;
  std::vector<ExtensionSpec> extensions;
  std::vector<FDWSpec> fdws;
  std::vector<ServerSpec> servers;

  bool operator==(const DatabaseSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster", &DatabaseSpec::cluster},
      json::Field{"ensure", &DatabaseSpec::ensure, json::kOmitEmpty},
      json::Field{"name", &DatabaseSpec::name},
      json::Field{"owner", &DatabaseSpec::owner},
      json::Field{"template", &DatabaseSpec::template_, json::kOmitEmpty},
      json::Field{"encoding", &DatabaseSpec::encoding, json::kOmitEmpty},
      json::Field{"locale", &DatabaseSpec::locale, json::kOmitEmpty},
      json::Field{"localeProvider", &DatabaseSpec::locale_provider, json::kOmitEmpty},
      json::Field{"localeCollate", &DatabaseSpec::locale_collate, json::kOmitEmpty},
      json::Field{"localeCType", &DatabaseSpec::locale_c_type, json::kOmitEmpty},
      json::Field{"icuLocale", &DatabaseSpec::icu_locale, json::kOmitEmpty},
      json::Field{"icuRules", &DatabaseSpec::icu_rules, json::kOmitEmpty},
      json::Field{"builtinLocale", &DatabaseSpec::builtin_locale, json::kOmitEmpty},
      json::Field{"collationVersion", &DatabaseSpec::collation_version, json::kOmitEmpty},
      json::Field{"isTemplate", &DatabaseSpec::is_template, json::kOmitEmpty},
      json::Field{"allowConnections", &DatabaseSpec::allow_connections, json::kOmitEmpty},
      json::Field{"connectionLimit", &DatabaseSpec::connection_limit, json::kOmitEmpty},
      json::Field{"tablespace", &DatabaseSpec::tablespace, json::kOmitEmpty},
      json::Field{"databaseReclaimPolicy", &DatabaseSpec::database_reclaim_policy,
                  json::kOmitEmpty},
      json::Field{"schemas", &DatabaseSpec::schemas, json::kOmitEmpty},
      json::Field{"extensions", &DatabaseSpec::extensions, json::kOmitEmpty},
      json::Field{"fdws", &DatabaseSpec::fdws, json::kOmitEmpty},
      json::Field{"servers", &DatabaseSpec::servers, json::kOmitEmpty},
  };
};

struct DatabaseObjectStatus {
  std::string name;
  bool applied = false;
  std::string message;

  bool operator==(const DatabaseObjectStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &DatabaseObjectStatus::name},
      json::Field{"applied", &DatabaseObjectStatus::applied},
      json::Field{"message", &DatabaseObjectStatus::message, json::kOmitEmpty},
  };
};

struct DatabaseStatus {
  ManagedObjectStatus common;
  std::vector<DatabaseObjectStatus> schemas;
  std::vector<DatabaseObjectStatus> extensions;
  std::vector<DatabaseObjectStatus> fdws;
  std::vector<DatabaseObjectStatus> servers;

  bool operator==(const DatabaseStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &DatabaseStatus::common, json::kInline},
      json::Field{"schemas", &DatabaseStatus::schemas, json::kOmitEmpty},
      json::Field{"extensions", &DatabaseStatus::extensions, json::kOmitEmpty},
      json::Field{"fdws", &DatabaseStatus::fdws, json::kOmitEmpty},
      json::Field{"servers", &DatabaseStatus::servers, json::kOmitEmpty},
  };
};

struct Database {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  DatabaseSpec spec;
  DatabaseStatus status;

  // `applied` false and the failure as message.
  void SetAsFailed(std::string_view failure) {
    ManagedObject<Database>::SetAsFailed(*this, failure);
  }
  // `applied` absent and the failure as message.
  void SetAsUnknown(std::string_view failure) {
    ManagedObject<Database>::SetAsUnknown(*this, failure);
  }
  // `applied` true, no message, the object's generation observed.
  void SetAsReady() { ManagedObject<Database>::SetAsReady(*this); }
  const std::string& GetStatusMessage() const { return status.common.message; }
  const std::string& GetClusterRef() const { return spec.cluster.name; }
  const std::string& GetManagedObjectName() const { return spec.name; }
  const std::string& GetName() const { return metadata.name; }
  bool HasReconciliations() const { return ManagedObject<Database>::HasReconciliations(*this); }
  void SetStatusObservedGeneration(int64_t generation) {
    status.common.observed_generation = generation;
  }

  bool operator==(const Database&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Database::type_meta, json::kInline},
      json::Field{"metadata", &Database::metadata},
      json::Field{"spec", &Database::spec},
      json::Field{"status", &Database::status},
  };
};

struct DatabaseList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<Database>> items;

  // Throws ManagedResourceExclusivityError when a reconciled item of the
  // same cluster, other than `reference`, manages the same database.
  void MustHaveManagedResourceExclusivity(const Database& reference) const {
    if (items) ManagedObject<Database>::EnsureExclusivity(reference, *items);
  }

  bool operator==(const DatabaseList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &DatabaseList::type_meta, json::kInline},
      json::Field{"metadata", &DatabaseList::metadata},
      json::Field{"items", &DatabaseList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Database);
SENTREL_DECLARE_KIND_CODEC(DatabaseList);

}  // namespace sentrel::apis::postgres
