// Bootstrap records of a Cluster: how its first instance is created (initdb,
// recovery, or a copy of an external cluster), with the application database,
// its owner and the Secret of its credentials. Plain values; where more than
// one way is given, readers look at `recovery`, then `pg_basebackup`, then
// `initdb`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/references.h"
#include "base/json_codec.h"

namespace sentrel::apis::postgres {

// Refers to an external cluster by name. The key has no omit flag, so it is written even when the
// name is empty.
struct ImportSource {
  std::string external_cluster;

  // Equality compares the members themselves and does not consult the field table, here and in the
  // records below.
  bool operator==(const ImportSource&) const = default;
  // A member takes part in encoding and decoding only through its entry here. One added to the
  // struct alone would still compile and compare, but its value would be lost on a round trip.
  static constexpr auto kFields = json::Fields{
      json::Field{"externalCluster", &ImportSource::external_cluster},
  };
};

// Import `type` value with which no application database name is defaulted.
inline constexpr const char* kMonolithSnapshotType = "monolith";

// What to import into the new cluster and how. `source`, `type` and `databases` are written in
// every case; the other keys appear only when they hold something.
struct Import {
  ImportSource source;
  std::string type;
  // Always written: absent is null, empty is [].
  std::optional<std::vector<std::string>> databases;
  // Unlike `databases`, this is a plain vector, so an absent list and an empty one look the same
  // after decoding and both leave the key out.
  std::vector<std::string> roles;
  std::vector<std::string> post_import_application_sql;
  // False is the empty value of this flag, so an explicit false from the server is not written
  // back.
  bool schema_only = false;
  std::vector<std::string> pg_dump_extra_options;
  // pg_restore works in pre-data, data and post-data sections. This is the general list; the three
  // after it are specific to one section each.
  std::vector<std::string> pg_restore_extra_options;
  std::vector<std::string> pg_restore_predata_options;
  std::vector<std::string> pg_restore_data_options;
  std::vector<std::string> pg_restore_postdata_options;

  bool operator==(const Import&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"source", &Import::source},
      json::Field{"type", &Import::type},
      json::Field{"databases", &Import::databases},
      json::Field{"roles", &Import::roles, json::kOmitEmpty},
      json::Field{"postImportApplicationSQL", &Import::post_import_application_sql,
                  json::kOmitEmpty},
      json::Field{"schemaOnly", &Import::schema_only, json::kOmitEmpty},
      json::Field{"pgDumpExtraOptions", &Import::pg_dump_extra_options, json::kOmitEmpty},
      json::Field{"pgRestoreExtraOptions", &Import::pg_restore_extra_options, json::kOmitEmpty},
      json::Field{"pgRestorePredataOptions", &Import::pg_restore_predata_options, json::kOmitEmpty},
      json::Field{"pgRestoreDataOptions", &Import::pg_restore_data_options, json::kOmitEmpty},
      json::Field{"pgRestorePostdataOptions", &Import::pg_restore_postdata_options,
                  json::kOmitEmpty},
  };
};

// References to SQL text kept in Secrets and ConfigMaps. Order is kept within each list, but
// nothing records an order between the two lists.
struct SQLRefs {
  std::vector<SecretKeySelector> secret_refs;
  std::vector<ConfigMapKeySelector> config_map_refs;

  bool operator==(const SQLRefs&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secretRefs", &SQLRefs::secret_refs, json::kOmitEmpty},
      json::Field{"configMapRefs", &SQLRefs::config_map_refs, json::kOmitEmpty},
  };
};

// Settings for creating a new, empty instance. All keys are omitted when empty, so a default
// record carries no settings at all, and its presence in BootstrapConfiguration is what selects
// this way of starting.
struct BootstrapInitDB {
  std::string database;
  std::string owner;
  std::optional<LocalObjectReference> secret;
  // Optional so that a reader can tell an explicit false from no choice; `data_checksums` is
  // optional for the same reason.
  std::optional<bool> redwood;
  std::vector<std::string> options;
  std::optional<bool> data_checksums;
  std::string encoding;
  std::string locale_collate;
  std::string locale_c_type;
  // Held beside the separate collation and character type settings above; the record does not
  // derive one from another.
  std::string locale;
  std::string locale_provider;
  std::string icu_locale;
  std::string icu_rules;
  std::string builtin_locale;
  // Zero means that no size was given, and the key is then omitted.
  int64_t wal_segment_size = 0;
  // This list and the next two hold SQL text directly. Each has a counterpart ending in `_refs`
  // below that points to SQL stored elsewhere, so a reader has to look at both members of a pair.
  std::vector<std::string> post_init_sql;
  std::vector<std::string> post_init_application_sql;
  std::vector<std::string> post_init_template_sql;
  std::optional<Import> import;
  std::optional<SQLRefs> post_init_application_sql_refs;
  std::optional<SQLRefs> post_init_template_sql_refs;
  std::optional<SQLRefs> post_init_sql_refs;

  bool operator==(const BootstrapInitDB&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"database", &BootstrapInitDB::database, json::kOmitEmpty},
      json::Field{"owner", &BootstrapInitDB::owner, json::kOmitEmpty},
      json::Field{"secret", &BootstrapInitDB::secret, json::kOmitEmpty},
      json::Field{"redwood", &BootstrapInitDB::redwood, json::kOmitEmpty},
      json::Field{"options", &BootstrapInitDB::options, json::kOmitEmpty},
      json::Field{"dataChecksums", &BootstrapInitDB::data_checksums, json::kOmitEmpty},
      json::Field{"encoding", &BootstrapInitDB::encoding, json::kOmitEmpty},
      json::Field{"localeCollate", &BootstrapInitDB::locale_collate, json::kOmitEmpty},
      json::Field{"localeCType", &BootstrapInitDB::locale_c_type, json::kOmitEmpty},
      json::Field{"locale", &BootstrapInitDB::locale, json::kOmitEmpty},
      json::Field{"localeProvider", &BootstrapInitDB::locale_provider, json::kOmitEmpty},
      json::Field{"icuLocale", &BootstrapInitDB::icu_locale, json::kOmitEmpty},
      json::Field{"icuRules", &BootstrapInitDB::icu_rules, json::kOmitEmpty},
      json::Field{"builtinLocale", &BootstrapInitDB::builtin_locale, json::kOmitEmpty},
      json::Field{"walSegmentSize", &BootstrapInitDB::wal_segment_size, json::kOmitEmpty},
      json::Field{"postInitSQL", &BootstrapInitDB::post_init_sql, json::kOmitEmpty},
      json::Field{"postInitApplicationSQL", &BootstrapInitDB::post_init_application_sql,
                  json::kOmitEmpty},
      json::Field{"postInitTemplateSQL", &BootstrapInitDB::post_init_template_sql,
                  json::kOmitEmpty},
      json::Field{"import", &BootstrapInitDB::import, json::kOmitEmpty},
      json::Field{"postInitApplicationSQLRefs", &BootstrapInitDB::post_init_application_sql_refs,
                  json::kOmitEmpty},
      json::Field{"postInitTemplateSQLRefs", &BootstrapInitDB::post_init_template_sql_refs,
                  json::kOmitEmpty},
      json::Field{"postInitSQLRefs", &BootstrapInitDB::post_init_sql_refs, json::kOmitEmpty},
  };
};

// A Backup object to recover from; its name sits beside `endpointCA`.
struct BackupSource {
  // Inlined, so the reference adds no nesting: a backup called "b1" reads as
  // {"name":"b1","endpointCA":{...}}. The field name in the table is empty because an inline
  // member has no key of its own.
  LocalObjectReference local;
  std::optional<SecretKeySelector> endpoint_ca;

  bool operator==(const BackupSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &BackupSource::local, json::kInline},
      json::Field{"endpointCA", &BackupSource::endpoint_ca, json::kOmitEmpty},
  };
};

// Volume sources to restore from. `storage` is written in every case, whereas the WAL and
// tablespace sources appear only when given.
struct DataSource {
  TypedLocalObjectReference storage;
  std::optional<TypedLocalObjectReference> wal_storage;
  // A std::map iterates in key order, so the order in which entries were added affects neither the
  // encoded form nor equality.
  std::map<std::string, TypedLocalObjectReference> tablespace_storage;

  bool operator==(const DataSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"storage", &DataSource::storage},
      json::Field{"walStorage", &DataSource::wal_storage, json::kOmitEmpty},
      json::Field{"tablespaceStorage", &DataSource::tablespace_storage, json::kOmitEmpty},
  };
};

// The point at which recovery stops. PostgreSQL accepts at most one of the name, XID, LSN, time
// and immediate targets; this record stores whatever combination it was given and makes no choice.
struct RecoveryTarget {
  std::string backup_id;
  // Text and not a number, since PostgreSQL takes words such as "latest" for the timeline as well
  // as a numeric ID.
  std::string target_tli;
  std::string target_xid;
  std::string target_name;
  std::string target_lsn;
  std::string target_time;
  // For this flag and the next, absent is distinct from an explicit false.
  std::optional<bool> target_immediate;
  std::optional<bool> exclusive;

  bool operator==(const RecoveryTarget&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"backupID", &RecoveryTarget::backup_id, json::kOmitEmpty},
      json::Field{"targetTLI", &RecoveryTarget::target_tli, json::kOmitEmpty},
      json::Field{"targetXID", &RecoveryTarget::target_xid, json::kOmitEmpty},
      json::Field{"targetName", &RecoveryTarget::target_name, json::kOmitEmpty},
      json::Field{"targetLSN", &RecoveryTarget::target_lsn, json::kOmitEmpty},
      json::Field{"targetTime", &RecoveryTarget::target_time, json::kOmitEmpty},
      json::Field{"targetImmediate", &RecoveryTarget::target_immediate, json::kOmitEmpty},
      json::Field{"exclusive", &RecoveryTarget::exclusive, json::kOmitEmpty},
  };
};

// Recovery can start from a Backup object, a named source or volume snapshots. These are
// independent members, so more than one can be present and a reader must decide which applies.
struct BootstrapRecovery {
  std::optional<BackupSource> backup;
  // Omitted when empty, unlike the `source` of BootstrapPgBaseBackup, which is written even then.
  std::string source;
  std::optional<DataSource> volume_snapshots;
  std::optional<RecoveryTarget> recovery_target;
  // The application database, its owner and its Secret recur in BootstrapInitDB and
  // BootstrapPgBaseBackup. Code that needs them must take them from the record that is in use.
  std::string database;
  std::string owner;
  std::optional<LocalObjectReference> secret;

  bool operator==(const BootstrapRecovery&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"backup", &BootstrapRecovery::backup, json::kOmitEmpty},
      json::Field{"source", &BootstrapRecovery::source, json::kOmitEmpty},
      json::Field{"volumeSnapshots", &BootstrapRecovery::volume_snapshots, json::kOmitEmpty},
      json::Field{"recoveryTarget", &BootstrapRecovery::recovery_target, json::kOmitEmpty},
      json::Field{"database", &BootstrapRecovery::database, json::kOmitEmpty},
      json::Field{"owner", &BootstrapRecovery::owner, json::kOmitEmpty},
      json::Field{"secret", &BootstrapRecovery::secret, json::kOmitEmpty},
  };
};

// A copy of a running cluster made with pg_basebackup. Only `source` is written unconditionally.
struct BootstrapPgBaseBackup {
  std::string source;
  std::string database;
  std::string owner;
  std::optional<LocalObjectReference> secret;

  bool operator==(const BootstrapPgBaseBackup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"source", &BootstrapPgBaseBackup::source},
      json::Field{"database", &BootstrapPgBaseBackup::database, json::kOmitEmpty},
      json::Field{"owner", &BootstrapPgBaseBackup::owner, json::kOmitEmpty},
      json::Field{"secret", &BootstrapPgBaseBackup::secret, json::kOmitEmpty},
  };
};

// The three ways to create the first instance. They are separate optionals, not a variant, so the
// type admits none or several of them. A present record with default values still differs from an
// absent one: `initdb: {}` is a choice.
struct BootstrapConfiguration {
  std::optional<BootstrapInitDB> initdb;
  std::optional<BootstrapRecovery> recovery;
  std::optional<BootstrapPgBaseBackup> pg_basebackup;

  bool operator==(const BootstrapConfiguration&) const = default;
  // The key `pg_basebackup` is in snake case, unlike its neighbours in camel case, and must stay
  // so to match the operator's objects.
  static constexpr auto kFields = json::Fields{
      json::Field{"initdb", &BootstrapConfiguration::initdb, json::kOmitEmpty},
      json::Field{"recovery", &BootstrapConfiguration::recovery, json::kOmitEmpty},
      json::Field{"pg_basebackup", &BootstrapConfiguration::pg_basebackup, json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::postgres
