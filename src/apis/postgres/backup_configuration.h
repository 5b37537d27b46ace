// Backup, plugin and external-cluster records of a Cluster: where and how it
// is backed up (volume snapshots or an object store), the plugins enabled for
// it, and the other Postgres clusters it refers to by name. The object-store
// records are those of the backup-to-cloud module, written key for key
// because they travel in every Cluster and Backup object.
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

// Texts naming a backup method.
inline constexpr const char* kBackupMethodObjectStore = "quillanObjectStore";
// The only method for which Backup::GetOnlineOrDefault looks at the `online` settings; for any
// other text it answers true.
inline constexpr const char* kBackupMethodVolumeSnapshot = "volumeSnapshot";
inline constexpr const char* kBackupMethodPlugin = "plugin";

// `BackupTarget` texts.
inline constexpr const char* kBackupTargetPreferStandby = "prefer-standby";
inline constexpr const char* kBackupTargetPrimary = "primary";

// The `SnapshotOwnerReference` this system writes.
inline constexpr const char* kSnapshotOwnerBackup = "backup";

// Settings for an online volume-snapshot backup, held by the cluster's configuration and
// optionally by a single backup. The backup's record replaces the cluster's as a whole: one that
// sets only `waitForArchive` loses the cluster's `immediateCheckpoint` instead of inheriting it.
struct OnlineConfiguration {
  // Optional, so that a key left out stays distinct from an explicit false.
  std::optional<bool> wait_for_archive;
  std::optional<bool> immediate_checkpoint;

  // Compares member by member, so an unset optional and one holding false are unequal.
  bool operator==(const OnlineConfiguration&) const = default;
  // Ties each wire key to its member. A member can be renamed freely, but changing a key changes
  // the protocol, and a new member without an entry here would take part in comparison yet never
  // be written or read.
  static constexpr auto kFields = json::Fields{
      json::Field{"waitForArchive", &OnlineConfiguration::wait_for_archive, json::kOmitEmpty},
      json::Field{"immediateCheckpoint", &OnlineConfiguration::immediate_checkpoint,
                  json::kOmitEmpty},
  };
};

// The cluster-wide layer of the snapshot settings. Backup::GetVolumeSnapshotConfiguration
// overrides only `online` and `online_configuration`; labels, annotations, class names and the
// owner reference come from the cluster whatever the backup says.
struct VolumeSnapshotConfiguration {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::string class_name;
  std::string wal_class_name;
  std::map<std::string, std::string> tablespace_class_name;
  // A plain string, not an enumeration, so texts other than kSnapshotOwnerBackup can be held as
  // well.
  std::string snapshot_owner_reference;
  // Unset here and in the backup means online: GetOnlineOrDefault then falls back to true, so an
  // offline snapshot needs an explicit false in one of the two.
  std::optional<bool> online;
  // Neither optional nor marked kOmitEmpty, so its key is written even when both settings inside
  // are unset. In BackupSpec the same record is optional, which is how a backup says that it
  // overrides nothing.
  OnlineConfiguration online_configuration;

  bool operator==(const VolumeSnapshotConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &VolumeSnapshotConfiguration::labels, json::kOmitEmpty},
      json::Field{"annotations", &VolumeSnapshotConfiguration::annotations, json::kOmitEmpty},
      json::Field{"className", &VolumeSnapshotConfiguration::class_name, json::kOmitEmpty},
      json::Field{"walClassName", &VolumeSnapshotConfiguration::wal_class_name, json::kOmitEmpty},
      json::Field{"tablespaceClassName", &VolumeSnapshotConfiguration::tablespace_class_name,
                  json::kOmitEmpty},
      json::Field{"snapshotOwnerReference", &VolumeSnapshotConfiguration::snapshot_owner_reference,
                  json::kOmitEmpty},
      json::Field{"online", &VolumeSnapshotConfiguration::online, json::kOmitEmpty},
      json::Field{"onlineConfiguration", &VolumeSnapshotConfiguration::online_configuration},
  };
};

// Access to an S3 store, either through selectors that point at secret keys or through an
// inherited role. The record holds references, not the credential values themselves.
struct S3Credentials {
  // Each selector is optional on its own; nothing in the record demands that the key id and the
  // secret key come as a pair.
  std::optional<SecretKeySelector> access_key_id;
  std::optional<SecretKeySelector> secret_access_key;
  // The region is reached through a selector like the keys, not given as plain text.
  std::optional<SecretKeySelector> region;
  std::optional<SecretKeySelector> session_token;
  // A plain bool with kOmitEmpty: false is left out when written, so an explicit false and a
  // missing key become the same.
  bool inherit_from_iam_role = false;

  bool operator==(const S3Credentials&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"accessKeyId", &S3Credentials::access_key_id, json::kOmitEmpty},
      json::Field{"secretAccessKey", &S3Credentials::secret_access_key, json::kOmitEmpty},
      json::Field{"region", &S3Credentials::region, json::kOmitEmpty},
      json::Field{"sessionToken", &S3Credentials::session_token, json::kOmitEmpty},
      json::Field{"inheritFromIAMRole", &S3Credentials::inherit_from_iam_role, json::kOmitEmpty},
  };
};

// Holds several ways to reach an Azure store side by side. The record does not make them exclude
// each other, so code that uses it has to settle which one wins.
struct AzureCredentials {
  std::optional<SecretKeySelector> connection_string;
  std::optional<SecretKeySelector> storage_account;
  std::optional<SecretKeySelector> storage_key;
  std::optional<SecretKeySelector> storage_sas_token;
  // Separate from the flag below; both can be true at once as far as this record is concerned.
  bool inherit_from_azure_ad = false;
  bool use_default_azure_credentials = false;

  bool operator==(const AzureCredentials&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"connectionString", &AzureCredentials::connection_string, json::kOmitEmpty},
      json::Field{"storageAccount", &AzureCredentials::storage_account, json::kOmitEmpty},
      json::Field{"storageKey", &AzureCredentials::storage_key, json::kOmitEmpty},
      json::Field{"storageSasToken", &AzureCredentials::storage_sas_token, json::kOmitEmpty},
      json::Field{"inheritFromAzureAD", &AzureCredentials::inherit_from_azure_ad, json::kOmitEmpty},
      json::Field{"useDefaultAzureCredentials", &AzureCredentials::use_default_azure_credentials,
                  json::kOmitEmpty},
  };
};

// Access to a Google store by a selector or by the environment flag. With neither set the record
// is still valid and distinct from an absent one in ObjectStoreCredentials.
struct GoogleCredentials {
  std::optional<SecretKeySelector> application_credentials;
  bool gke_environment = false;

  bool operator==(const GoogleCredentials&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"applicationCredentials", &GoogleCredentials::application_credentials,
                  json::kOmitEmpty},
      json::Field{"gkeEnvironment", &GoogleCredentials::gke_environment, json::kOmitEmpty},
  };
};

// The credentials of an object store; inline wherever it appears.
struct ObjectStoreCredentials {
  // Three independent optionals, not a variant: none or more than one provider can be set, and
  // decoding alone does not settle on a single one.
  std::optional<GoogleCredentials> google;
  std::optional<S3Credentials> aws;
  std::optional<AzureCredentials> azure;

  bool operator==(const ObjectStoreCredentials&) const = default;
  // These keys land directly among those of the enclosing record, so a key added here must not
  // clash with one in BackupStatus or ObjectStoreConfiguration. Note that the member `aws` travels
  // as "s3Credentials".
  static constexpr auto kFields = json::Fields{
      json::Field{"googleCredentials", &ObjectStoreCredentials::google, json::kOmitEmpty},
      json::Field{"s3Credentials", &ObjectStoreCredentials::aws, json::kOmitEmpty},
      json::Field{"azureCredentials", &ObjectStoreCredentials::azure, json::kOmitEmpty},
  };
};

// Options for the WAL side of an object store, kept apart from those for base data so that the two
// can differ in compression, encryption and parallelism.
struct WalBackupConfiguration {
  std::string compression;
  std::string encryption;
  // Zero stands for unset: it is left out when written, so a reader cannot tell an explicit 0 from
  // a missing key. Compare `jobs` in DataBackupConfiguration, which can.
  int64_t max_parallel = 0;
  // Archiving and restoring have separate lists, so an argument needed in both directions must
  // appear in both.
  std::vector<std::string> archive_additional_command_args;
  std::vector<std::string> restore_additional_command_args;

  bool operator==(const WalBackupConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"compression", &WalBackupConfiguration::compression, json::kOmitEmpty},
      json::Field{"encryption", &WalBackupConfiguration::encryption, json::kOmitEmpty},
      json::Field{"maxParallel", &WalBackupConfiguration::max_parallel, json::kOmitEmpty},
      json::Field{"archiveAdditionalCommandArgs",
                  &WalBackupConfiguration::archive_additional_command_args, json::kOmitEmpty},
      json::Field{"restoreAdditionalCommandArgs",
                  &WalBackupConfiguration::restore_additional_command_args, json::kOmitEmpty},
  };
};

// The base-data counterpart of WalBackupConfiguration. Its key for the backup direction is
// "additionalCommandArgs", without a prefix, while the restore key is spelled the same in both
// records.
struct DataBackupConfiguration {
  std::string compression;
  std::string encryption;
  // Optional, so an explicit 0 differs from no setting.
  std::optional<int32_t> jobs;
  // Unlike the member of the same name in OnlineConfiguration, this is a plain bool, and false
  // cannot be told from unset.
  bool immediate_checkpoint = false;
  std::vector<std::string> additional_command_args;
  std::vector<std::string> restore_additional_command_args;

  bool operator==(const DataBackupConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"compression", &DataBackupConfiguration::compression, json::kOmitEmpty},
      json::Field{"encryption", &DataBackupConfiguration::encryption, json::kOmitEmpty},
      json::Field{"jobs", &DataBackupConfiguration::jobs, json::kOmitEmpty},
      json::Field{"immediateCheckpoint", &DataBackupConfiguration::immediate_checkpoint,
                  json::kOmitEmpty},
      json::Field{"additionalCommandArgs", &DataBackupConfiguration::additional_command_args,
                  json::kOmitEmpty},
      json::Field{"restoreAdditionalCommandArgs",
                  &DataBackupConfiguration::restore_additional_command_args, json::kOmitEmpty},
  };
};

// Where backups and the WAL archive of a cluster are kept in an object store.
struct ObjectStoreConfiguration {
  // Inlined under an empty key: "s3Credentials" sits next to "destinationPath" in the JSON, not
  // inside a nested "credentials" object.
  ObjectStoreCredentials credentials;
  std::string endpoint_url;
  std::optional<SecretKeySelector> endpoint_ca;
  // The one plain string here without kOmitEmpty, so its key is written even when the path is
  // empty.
  std::string destination_path;
  std::string server_name;
  // An absent optional and a present record with only default values are different states, and
  // they compare unequal.
  std::optional<WalBackupConfiguration> wal;
  std::optional<DataBackupConfiguration> data;
  // std::map keeps its keys sorted and unique, so iteration order does not depend on the order in
  // which tags were added.
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> history_tags;

  bool operator==(const ObjectStoreConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ObjectStoreConfiguration::credentials, json::kInline},
      json::Field{"endpointURL", &ObjectStoreConfiguration::endpoint_url, json::kOmitEmpty},
      json::Field{"endpointCA", &ObjectStoreConfiguration::endpoint_ca, json::kOmitEmpty},
      json::Field{"destinationPath", &ObjectStoreConfiguration::destination_path},
      json::Field{"serverName", &ObjectStoreConfiguration::server_name, json::kOmitEmpty},
      json::Field{"wal", &ObjectStoreConfiguration::wal, json::kOmitEmpty},
      json::Field{"data", &ObjectStoreConfiguration::data, json::kOmitEmpty},
      json::Field{"tags", &ObjectStoreConfiguration::tags, json::kOmitEmpty},
      json::Field{"historyTags", &ObjectStoreConfiguration::history_tags, json::kOmitEmpty},
  };
};

// The backup section of a cluster. Volume snapshots and an object store can be configured
// together, since each Backup names its own method. Without `volume_snapshot`, GetOnlineOrDefault
// has no cluster setting to consult and answers true unless the backup sets `online`.
struct BackupConfiguration {
  std::optional<VolumeSnapshotConfiguration> volume_snapshot;
  std::optional<ObjectStoreConfiguration> object_store;
  // Carried as text; no syntax is checked at this level.
  std::string retention_policy;
  // Meant for the kBackupTarget texts, though any string fits. BackupSpec has a `target` of its
  // own under the same key.
  std::string target;

  bool operator==(const BackupConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"volumeSnapshot", &BackupConfiguration::volume_snapshot, json::kOmitEmpty},
      json::Field{"quillanObjectStore", &BackupConfiguration::object_store, json::kOmitEmpty},
      json::Field{"retentionPolicy", &BackupConfiguration::retention_policy, json::kOmitEmpty},
      json::Field{"target", &BackupConfiguration::target, json::kOmitEmpty},
  };
};

// A plugin enabled for a cluster or named by an external cluster. BackupPluginConfiguration is the
// smaller record used by a single backup; it has the name and parameters but neither of the two
// switches.
struct PluginConfiguration {
  std::string name;
  // Three states: true, false and not given. What an unset value means is left to the code that
  // reads it.
  std::optional<bool> enabled;
  std::optional<bool> is_wal_archiver;
  std::map<std::string, std::string> parameters;

  bool operator==(const PluginConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &PluginConfiguration::name},
      json::Field{"enabled", &PluginConfiguration::enabled, json::kOmitEmpty},
      json::Field{"isWALArchiver", &PluginConfiguration::is_wal_archiver, json::kOmitEmpty},
      json::Field{"parameters", &PluginConfiguration::parameters, json::kOmitEmpty},
  };
};

// Another Postgres cluster that bootstrap, replica mode and imports refer to
// by name.
struct ExternalCluster {
  // The handle by which other parts of a cluster refer to this entry. It is written even when
  // empty, and nothing here checks that names are unique.
  std::string name;
  // Written into the object as plain text, whereas the password and the TLS material have
  // selectors of their own below.
  std::map<std::string, std::string> connection_parameters;
  // CoreSecretKeySelector is a different type from the SecretKeySelector used in the object-store
  // records, so the two cannot be swapped without a conversion.
  std::optional<CoreSecretKeySelector> ssl_cert;
  std::optional<CoreSecretKeySelector> ssl_key;
  std::optional<CoreSecretKeySelector> ssl_root_cert;
  std::optional<CoreSecretKeySelector> password;
  // The same record, under the same key, as in BackupConfiguration, so an object store is
  // described identically for a cluster's own backups and for an external cluster.
  std::optional<ObjectStoreConfiguration> object_store;
  std::optional<PluginConfiguration> plugin;

  bool operator==(const ExternalCluster&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ExternalCluster::name},
      json::Field{"connectionParameters", &ExternalCluster::connection_parameters,
                  json::kOmitEmpty},
      json::Field{"sslCert", &ExternalCluster::ssl_cert, json::kOmitEmpty},
      json::Field{"sslKey", &ExternalCluster::ssl_key, json::kOmitEmpty},
      json::Field{"sslRootCert", &ExternalCluster::ssl_root_cert, json::kOmitEmpty},
      json::Field{"password", &ExternalCluster::password, json::kOmitEmpty},
      json::Field{"quillanObjectStore", &ExternalCluster::object_store, json::kOmitEmpty},
      json::Field{"plugin", &ExternalCluster::plugin, json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::postgres
