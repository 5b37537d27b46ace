// Operations on a Cluster and its records: names derived from the cluster's
// name, fallbacks of optional settings, predicates about bootstrap,
// replication, services, plugins and the QUON server edition, and a few
// computations (alternative DNS names, replication slot names, recovery
// settings, backup times, inherited metadata, the Postgres major version).
//
// They are plain functions: fallbacks and derived names are computed on
// every call and never stored, and an absent optional record reads as if all
// its fields were absent. Those that read the operator configuration take it
// as their last argument, from the caller (operator_configuration.h). None does
// input or output but LogTimestampsWithMessage, which writes one log entry.
// Operations that change a record in place need the caller to hold the only
// reference to it; the others may run in parallel on a record nobody
// changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/postgres/cluster.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "carried/apis/postgres/operator_configuration.h"
#include "log/log.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/quantity.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::postgres {

// ---- derived names ------------------------------------------------------------

struct ObjectKey {
  std::string namespace_;
  std::string name;
  bool operator==(const ObjectKey&) const = default;
};

std::string GetImagePullSecret(const Cluster& cluster);
std::string GetSuperuserSecretName(const Cluster& cluster);
// The first non-empty `secret` name of recovery, pg_basebackup, initdb; else
// "<name>-app".
std::string GetApplicationSecretName(const Cluster& cluster);
// The first non-empty `database` (`owner`) of recovery, pg_basebackup,
// initdb; else "".
std::string GetApplicationDatabaseName(const Cluster& cluster);
std::string GetApplicationDatabaseOwner(const Cluster& cluster);
std::string GetServerCASecretName(const Cluster& cluster);
std::string GetServerTLSSecretName(const Cluster& cluster);
std::string GetClientCASecretName(const Cluster& cluster);
std::string GetReplicationSecretName(const Cluster& cluster);
ObjectKey GetServerCASecretObjectKey(const Cluster& cluster);
std::string GetServiceReadWriteName(const Cluster& cluster);
std::string GetServiceReadName(const Cluster& cluster);
std::string GetServiceReadOnlyName(const Cluster& cluster);
std::string GetServiceAnyName(const Cluster& cluster);
// The Secret of postgresql.ldap.bindSearchAuth.bindPassword, or "".
std::string GetLDAPSecretName(const Cluster& cluster);
// The `coredumpFilter` annotation when it exists (even empty), else "0x31".
std::string GetCoredumpFilter(const Cluster& cluster);

// ---- fallbacks of optional settings ---------------------------------------------

int32_t GetMaxStartDelay(const Cluster& cluster);
int32_t GetMaxStopDelay(const Cluster& cluster);
int32_t GetMaxSwitchoverDelay(const Cluster& cluster);
int32_t GetSmartShutdownTimeout(const Cluster& cluster);
// GetMaxStopDelay + GetMaxStartDelay seconds.
Duration GetRestartTimeout(const Cluster& cluster);
int32_t GetPgCtlTimeoutForPromotion(const Cluster& cluster);
int64_t GetPostgresUID(const Cluster& cluster);
int64_t GetPostgresGID(const Cluster& cluster);
Duration GetMetricsQueriesTTL(const Cluster& cluster);
std::string GetPrimaryUpdateStrategy(const Cluster& cluster);
std::string GetPrimaryUpdateMethod(const Cluster& cluster);
bool GetEnablePDB(const Cluster& cluster);
bool GetEnableSuperuserAccess(const Cluster& cluster);
bool IsReusePVCEnabled(const Cluster& cluster);
bool ShouldResizeInUseVolumes(const Cluster& cluster);
// `seccompProfile`, or a new profile of type "RuntimeDefault".
json::Json GetSeccompProfile(const Cluster& cluster);

// ---- predicates -------------------------------------------------------------------

// Without a `replica` record: no. With replica.enabled: its value. Else
// whether replica.self (the cluster's own name when empty) differs from
// replica.primary.
bool IsReplica(const Cluster& cluster);
bool GetEnableLDAPAuth(const Cluster& cluster);
bool ContainsManagedRolesConfiguration(const Cluster& cluster);
bool ContainsTablespaces(const Cluster& cluster);
bool IsNodeMaintenanceWindowInProgress(const Cluster& cluster);
bool ShouldCreateProjectedVolume(const Cluster& cluster);
bool ShouldCreateWalArchiveVolume(const Cluster& cluster);
bool IsPodMonitorEnabled(const Cluster& cluster);
bool IsMetricsTLSEnabled(const Cluster& cluster);
bool IsReadWriteServiceEnabled(const Cluster& cluster);
bool IsReadServiceEnabled(const Cluster& cluster);
bool IsReadOnlyServiceEnabled(const Cluster& cluster);
bool IsFailoverQuorumActive(const Cluster& cluster);
// The `forceLegacyBackup` annotation is exactly "true".
bool ShouldForceLegacyBackup(const Cluster& cluster);
bool IsInplaceRestartPhase(const Cluster& cluster);
// The fenced-instance annotation lists "*" or `instance`; false when it
// cannot be read.
bool IsInstanceFenced(const Cluster& cluster, std::string_view instance);
bool ShouldPromoteFromReplicaCluster(const Cluster& cluster);
bool UsesConfigMap(const Cluster& cluster, std::string_view name);
bool UsesSecretInManagedRoles(const Cluster& cluster, std::string_view name);
bool UsesSecret(const Cluster& cluster, std::string_view name);

// ---- bootstrap predicates ------------------------------------------------------

bool ShouldInitDBCreateApplicationDatabase(const Cluster& cluster);
bool ShouldRecoveryCreateApplicationDatabase(const Cluster& cluster);
bool ShouldPgBaseBackupCreateApplicationDatabase(const Cluster& cluster);
bool ShouldCreateApplicationDatabase(const Cluster& cluster);
bool ShouldInitDBCreateApplicationSecret(const Cluster& cluster);
bool ShouldRecoveryCreateApplicationSecret(const Cluster& cluster);
bool ShouldPgBaseBackupCreateApplicationSecret(const Cluster& cluster);
bool ShouldCreateApplicationSecret(const Cluster& cluster);
bool ShouldInitDBRunPostInitSQLRefs(const Cluster& cluster);
bool ShouldInitDBRunPostInitApplicationSQLRefs(const Cluster& cluster);
bool ShouldInitDBRunPostInitTemplateSQLRefs(const Cluster& cluster);

// ---- the QUON server edition -------------------------------------------------------

// The status image that marks a QUON image.
inline constexpr std::string_view kQUONImageMarker = "vtl-postgres-advanced";

bool IsAuditEnabled(const QUONConfiguration& quon);
bool IsVTLAuditEnabled(const Cluster& cluster);
bool IsQUONImage(const Cluster& cluster);
bool IsRedwoodEnabled(const Cluster& cluster, const configuration::Data& config);
bool IsTDEEnabled(const Cluster& cluster);
bool ShouldUseDefaultTDECommand(const Cluster& cluster);
std::optional<CoreSecretKeySelector> GetWrapCommandSecret(const Cluster& cluster);
std::optional<CoreSecretKeySelector> GetUnwrapCommandSecret(const Cluster& cluster);

// ---- lookups and computations ---------------------------------------------------------

// The first external cluster of that name.
std::optional<ExternalCluster> GetExternalCluster(const Cluster& cluster, std::string_view name);
// The Secrets of every external cluster's password and TLS files.
std::set<std::string> GetExternalClusterSecrets(const Cluster& cluster);
std::optional<TablespaceConfiguration> GetTablespaceConfiguration(const Cluster& cluster,
                                                                  std::string_view name);
// The plugin of the external cluster bootstrap.recovery.source names.
std::optional<PluginConfiguration> GetRecoverySourcePlugin(const Cluster& cluster);
// The first enabled plugin that archives the WAL, or "".
std::string GetEnabledWALArchivePluginName(const Cluster& cluster);
// For a replica: the object-store endpoint CA of its source external cluster.
std::optional<SecretKeySelector> GetQuillanEndpointCAForReplicaCluster(const Cluster& cluster);
// `operatorVersion` (operator domain) with this operator version, then the
// inherited-metadata annotations (which win).
std::map<std::string, std::string> GetFixedInheritedAnnotations(const Cluster& cluster);
std::optional<std::map<std::string, std::string>> GetFixedInheritedLabels(const Cluster& cluster);
// Sets `apiVersion` and `kind` to those of the Cluster kind.
void EnsureGVKIsPresent(Cluster& cluster);
// The high-availability slot name of an instance, or "" when such slots are
// not enabled.
std::string GetSlotNameFromInstanceName(const Cluster& cluster, std::string_view instance);

// The Postgres major version: imageCatalogRef.major, else read from the tag
// of `imageName` (or of the configuration's default image). Throws Error
// "cannot parse image name %q: <cause>" ("default image name" for the
// configuration's).
int GetPostgresqlMajorVersion(const Cluster& cluster, const configuration::Data& config);

// The names of the enabled default services and of the additional managed
// services (S, S.N, S.N.svc, S.N.svc.<cluster domain>), then
// certificates.serverAltDNSNames.
std::vector<std::string> GetClusterAltDNSNames(const Cluster& cluster,
                                               const configuration::Data& config);

// Plugins in status order whose capabilities include sidecar injection into
// instances (jobs) and that are enabled in `spec.plugins`.
std::vector<std::string> GetInstanceEnabledPluginNames(const Cluster& cluster);
std::vector<std::string> GetJobEnabledPluginNames(const Cluster& cluster);

// Writes `message` at information level with the phase, the current time and
// the primary timestamps of the status, and the milliseconds between them
// where both could be read ("timestampParsingErrors" otherwise).
void LogTimestampsWithMessage(const Cluster& cluster, const log::Logger& logger,
                              std::string_view message,
                              SystemClock::time_point now = SystemClock::now());

// Inherits annotations and labels of the cluster into `object` (fixed ones,
// then those the configuration marks as inherited) and sets the `cluster`
// label to the cluster's name.
void SetInheritedData(const Cluster& cluster, platform::kube::meta::ObjectMeta& object,
                      const configuration::Data& config);
// The same, then makes the cluster the only owner of `object` (controller);
// the cluster's type metadata must be set (EnsureGVKIsPresent).
void SetInheritedDataAndOwnership(const Cluster& cluster, platform::kube::meta::ObjectMeta& object,
                                  const configuration::Data& config);

// Stores (or, without a time, removes) the method's times and recomputes
// firstRecoverabilityPoint (earliest) and lastSuccessfulBackup (latest).
void UpdateBackupTimes(Cluster& cluster, const std::string& method,
                       const std::optional<platform::kube::meta::Time>& first_recoverability_point,
                       const std::optional<platform::kube::meta::Time>& last_successful_backup);

// ---- operations on other records -----------------------------------------------------

bool GetEnabled(const std::optional<ReplicationSlotsConfiguration>& slots);
// `updateInterval` seconds; 30 seconds when absent or not positive.
Duration GetUpdateInterval(const std::optional<ReplicationSlotsConfiguration>& slots);
bool GetEnabled(const std::optional<ReplicationSlotsHAConfiguration>& ha);
std::string GetSlotPrefix(const std::optional<ReplicationSlotsHAConfiguration>& ha);
// The prefix and the instance name, lower-cased, every run of characters
// other than [a-z0-9_] replaced by one "_"; "" when the record is absent or
// disabled.
std::string GetSlotNameFromInstanceName(const std::optional<ReplicationSlotsHAConfiguration>& ha,
                                        std::string_view instance);
bool GetEnabled(const std::optional<SynchronizeReplicasConfiguration>& sync);

// One or more exclusion patterns that do not compile; the text lists each
// error followed by "; ".
class RegexPatternsError : public Error {
 public:
  using Error::Error;
};
// Throws RegexPatternsError.
void ValidateRegex(const std::optional<SynchronizeReplicasConfiguration>& sync);
// Whether any pattern matches anywhere in the slot name; throws
// RegexPatternsError (and excludes nothing) when a pattern does not compile.
bool IsExcludedByUser(const std::optional<SynchronizeReplicasConfiguration>& sync,
                      std::string_view slot_name);

std::string ToPostgreSQLConfigurationKeyword(std::string_view method);
bool HasElements(const std::optional<SQLRefs>& refs);

// A recovery target value that would not be a well-formed setting.
class InvalidRecoveryTargetError : public Error {
 public:
  using Error::Error;
};
// The recovery settings of a target, one line each: timeline, xid, name,
// LSN, time, immediate, and always "recovery_target_inclusive". The values
// come from objects others write, so each is checked before it becomes a
// line: timeline "current", "latest" or a number; xid a number; LSN
// "X/X" in hex; time RFC 3339 or a date and time without zone; the name
// any text without control characters, its quotes and backslashes escaped.
// Throws InvalidRecoveryTargetError otherwise. "" for no target.
std::string BuildPostgresOptions(const std::optional<RecoveryTarget>& target);

// `size`, else the claim template's storage request (zero, binary SI, when
// it has none); nullopt when absent or unreadable.
std::optional<platform::kube::meta::Quantity> GetSizeOrNil(
    const std::optional<StorageConfiguration>& storage);
bool AreDefaultQueriesDisabled(const std::optional<MonitoringConfiguration>& monitoring);
std::string GetServerName(const ExternalCluster& external);
bool IsEnabled(const PluginConfiguration& plugin);
std::string GetRoleSecretsName(const RoleConfiguration& role);
bool GetRoleInherit(const RoleConfiguration& role);
// Stores the version under the Secret's name, or removes the name without a
// version.
void SetManagedRoleSecretVersion(SecretsResourceVersion& versions, const std::string& secret,
                                 const std::optional<std::string>& version);
void SetExternalClusterSecretVersion(SecretsResourceVersion& versions, const std::string& secret,
                                     const std::optional<std::string>& version);
bool IsQuillanBackupConfigured(const std::optional<BackupConfiguration>& backup);
bool IsQuillanEndpointCASet(const std::optional<BackupConfiguration>& backup);
bool GetOnline(const VolumeSnapshotConfiguration& snapshots);
bool GetWaitForArchive(const OnlineConfiguration& online);
bool GetImmediateCheckpoint(const OnlineConfiguration& online);
std::optional<platform::kube::meta::Quantity> GetShmLimit(
    const std::optional<EphemeralVolumesSizeLimitConfiguration>& limits);
std::optional<platform::kube::meta::Quantity> GetTemporaryDataLimit(
    const std::optional<EphemeralVolumesSizeLimitConfiguration>& limits);
// Merges the template's labels, then annotations, into the service
// account's metadata (the template's values win).
void MergeMetadata(const std::optional<ServiceAccountTemplate>& tmpl,
                   platform::kube::meta::ObjectMeta& service_account);
// Every label of `labels` has the same value in `other` (missing: "").
bool MatchesTopology(const PodTopologyLabels& labels, const PodTopologyLabels& other);
std::optional<AvailableArchitecture> GetAvailableArchitecture(const ClusterStatus& status,
                                                              std::string_view name);
// Writes the non-zero probe settings (and a present grace period) into a
// Kubernetes probe object.
void ApplyInto(const std::optional<Probe>& probe, json::Json& kubernetes_probe);
void ApplyInto(const std::optional<ProbeWithStrategy>& probe, json::Json& kubernetes_probe);

}  // namespace sentrel::apis::postgres
