// What every user of an MVK group derives from it the same way: the names of
// the Services, certificates and secrets the distributed operator creates
// for it, the image and pull secrets, its shape, join methods and routing
// answers, the deletion time limit, the phase with its `Ready` condition,
// and the translation of its backup schedules and restore source into the
// Postgres operator's terms.
//
// The name formats are a contract between everything that creates or looks
// up these objects. All readers leave the group alone; `SetPhase` changes
// its status.
//
// In the names below G is the group's name, N a node name, and H and D the
// host suffix and domain of `spec.connectivity.dns`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/object_reference.h"
#include "apis/mvk/group.h"
#include "apis/mvk/phases.h"
#include "apis/postgres/scheduled_backup.h"
#include "base/clock.h"
#include "carried/apis/mvk/operator_configuration.h"
#include "platform/kube/meta/object_meta.h"

namespace sentrel::apis::mvk {

// ---- Service names ------------------------------------------------------------

// G + "-group" + H, N + "-node" + H, G + "-proxy" + H, G + "-proxy-r" + H.
std::string GetGroupServiceName(const MVKGroup& group);
std::string GetNodeServiceName(const MVKGroup& group, std::string_view node);
std::string GetConnMgrServiceName(const MVKGroup& group);
std::string GetConnMgrReadServiceName(const MVKGroup& group);
// The Service name, then "." + D when D is not empty.
std::string GetGroupServiceFQDN(const MVKGroup& group);
std::string GetNodeServiceFQDN(const MVKGroup& group, std::string_view node);
std::string GetConnMgrServiceFQDN(const MVKGroup& group);
std::string GetConnMgrReadServiceFQDN(const MVKGroup& group);
// One FQDN per entry of `dns.additional`, in order, each with that entry's
// own host suffix and domain. The connection managers have none.
std::vector<std::string> GetAlternateNodeServiceFQDNs(const MVKGroup& group, std::string_view node);
std::vector<std::string> GetAlternateGroupServiceFQDNs(const MVKGroup& group);

// ---- certificate and secret names ---------------------------------------------

// N + "-server".
std::string GetServerCertificateName(std::string_view node);
// G + "-replication".
std::string GetDefaultStreamingReplicaCertificateName(const MVKGroup& group);
// `tqs.superuserSecret.name` when not empty, else G + "-superuser".
std::string GetSuperUserSecretName(const MVKGroup& group);
// `mvk.ownerCredentialsSecret.name` when not empty; else the password secret
// of the first managed role named `mvk.ownerName` that has one with a name
// (matching roles without one are passed over); else G + "-app".
std::string GetApplicationUserSecretName(const MVKGroup& group);
// G + "-pull".
std::string GetOperatorInheritedPullSecretName(const MVKGroup& group);

// ---- images ---------------------------------------------------------------------

// The status's image, else `spec.imageName`, else the configuration's MVK
// image; any of them may be empty.
std::string GetMvkImageName(const MVKGroup& group,
                            const configuration::Data& config = configuration::Current());
// G + "-pull" first when the configuration names an operator pull secret,
// then `spec.imagePullSecrets` in order.
std::vector<core::LocalObjectReference> GetImagePullSecrets(
    const MVKGroup& group, const configuration::Data& config = configuration::Current());
bool UseImageCatalog(const MVKGroup& group);

// ---- shape, joins and node settings ----------------------------------------------

// `instances` <= 0 and `witnessInstances` > 0.
bool IsWitnessOnlyMVKGroup(const MVKGroup& group);
// Both: `instances` is not 0 (a negative count counts).
bool SupportsSubgroupRaftBootstrapMutation(const MVKGroup& group);
bool SupportsWriteLeaderMutation(const MVKGroup& group);
const std::string& GetParentGroupName(const MVKGroup& group);

// `tqs.joinMethod`, "physical" when empty.
std::string GetNodeJoinMethod(const MVKGroup& group);
// `mvk.groupJoinMethod` as it stands, possibly empty.
const std::string& GetGroupJoinMethod(const MVKGroup& group);
// Exactly "physical"; an empty group join method has no fallback.
bool IsGroupJoinPhysical(const MVKGroup& group);

// `tqs.postgresUID` / `tqs.postgresGID`, 26 when 0.
int64_t GetPostgresUID(const MVKGroup& group);
int64_t GetPostgresGID(const MVKGroup& group);
// The roles of `tqs.managed`; empty without it.
std::vector<postgres::RoleConfiguration> GetManagedRoleConfiguration(const MVKGroup& group);
const std::vector<postgres::PluginConfiguration>& GetPluginConfigurations(const MVKGroup& group);
// `tqs.monitoring.disableDefaultQueries` when both are present, else false.
bool AreDefaultQueriesDisabledInGroup(const MVKGroup& group);
// The maps of `spec.inheritedMetadata`; empty without it.
std::map<std::string, std::string> GetInheritedLabels(const MVKGroup& group);
std::map<std::string, std::string> GetInheritedAnnotations(const MVKGroup& group);

// ---- routing, from the status ------------------------------------------------------

bool LocalRoutingEnabled(const MVKGroup& group);
// False while local routing is on; else the global node group's flag.
bool GlobalRoutingEnabled(const MVKGroup& group);
// With local routing: `node` is the last detected write leader. Else, when
// the global write leader was reported: `node` is it. Else false.
bool IsWriteLeader(const MVKGroup& group, std::string_view node);

// ---- deletion and phase ------------------------------------------------------------

// True when the group is being deleted and strictly more than
// `failingFinalizerTimeLimitSeconds` have passed since its deletion time.
bool IsFinalizerOverTimeLimit(const MVKGroup& group, const Clock& clock = RealClock());

inline constexpr std::string_view kReadyConditionType = "Ready";

// Copies the describer's phase, details, hint and type into the status and
// its wait duration into the internal status, then sets the `Ready`
// condition: "True" / "MVKGroupIsReady" / "MVKGroup is ready" for the
// healthy phase, "False" / "MVKGroupIsNotReady" / "MVKGroup is not ready"
// otherwise, observed generation 0, its transition time from `clock` when
// its status changes. A null describer changes nothing.
void SetPhase(MVKGroup& group, const OperatorPhaseDescriber* describer,
              const Clock& clock = RealClock());

// ---- backup and restore --------------------------------------------------------------

// The deprecated `backup.cron` as the Postgres operator's schedule for the
// cluster the status names (`status.backup.clusterName`, empty before the
// operator filled it); `suspend` is always set. Absent without a cron.
std::optional<postgres::ScheduledBackupSpec> GetCronBackupConfiguration(const MVKGroup& group);
// Every scheduler, translated the same way, under its method; a later
// scheduler of a method replaces an earlier one.
std::map<std::string, postgres::ScheduledBackupSpec> GetSchedulersBackupConfigurations(
    const MVKGroup& group);
// The schedulers when there is at least one, else the cron under its method
// when there is one, else nothing.
std::map<std::string, postgres::ScheduledBackupSpec> GetAllSchedulersBackupConfigurations(
    const MVKGroup& group);
// A copy of `backup.configuration` whose object store, when there is one,
// names `cluster_name` as its server. Absent without `backup`.
std::optional<postgres::BackupConfiguration> GetBackupConfiguration(const MVKGroup& group,
                                                                    std::string_view cluster_name);
// The group's own records (null when absent).
const postgres::ObjectStoreConfiguration* GetBackupQuillanObjectStoreConfiguration(
    const MVKGroup& group);
const postgres::ObjectStoreConfiguration* GetRestoreQuillanObjectStoreConfiguration(
    const MVKGroup& group);
const postgres::PluginConfiguration* GetRestorePluginConfiguration(const MVKGroup& group);

// The restore source, first of: volume snapshots, plugin, object store
// ("volumeSnapshot", "plugin", "quillanObjectStore"); else "unknown".
std::string GetRestoreType(const MVKGroup& group);
bool IsRestoreFromVolumeSnapshots(const MVKGroup& group);
bool IsRestoreFromPlugin(const MVKGroup& group);
bool IsRestoreFromQuillan(const MVKGroup& group);

// The object's annotation `useQuillanCloudPlugin` of the operator's label
// domain is exactly "true" (case and blanks count).
bool IsQuillanCloudPluginEnabled(const platform::kube::meta::ObjectMeta& metadata);
bool UseQuillanCloudPlugin(const MVKGroup& group);

}  // namespace sentrel::apis::mvk
