#include "carried/apis/mvk/group_accessors.h"

#include <fmt/format.h>

#include <chrono>

#include "apis/postgres/backup_configuration.h"
#include "config/domains.h"
#include "platform/kube/meta/condition.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

constexpr int64_t kDefaultPostgresID = 26;
constexpr std::string_view kUnknownRestoreType = "unknown";

// The formats the DNS configuration builds names with; the domain is added
// only when there is one.
std::string AccessorGroupServiceName(const DNSConfiguration& dns, std::string_view group) {
  return fmt::format("{}-group{}", group, dns.host_suffix);
}
std::string AccessorNodeServiceName(const DNSConfiguration& dns, std::string_view node) {
  return fmt::format("{}-node{}", node, dns.host_suffix);
}
std::string AccessorAppendDomain(const DNSConfiguration& dns, std::string name) {
  if (dns.domain.empty()) return name;
  return fmt::format("{}.{}", name, dns.domain);
}

const DNSConfiguration& AccessorRootDNS(const MVKGroup& group) {
  return group.spec.connectivity.dns.dns;
}

postgres::ScheduledBackupSpec AccessorTranslateSchedule(const ScheduledBackupSpec& s,
                                                        const MVKGroup& group) {
  postgres::ScheduledBackupSpec out;
  out.suspend = s.suspend.value_or(false);
  out.immediate = s.immediate;
  out.schedule = s.schedule;
  out.cluster.name = group.status.backup.cluster_name;
  out.backup_owner_reference = s.backup_owner_reference;
  out.target = s.target;
  out.method = s.method;
  out.plugin_configuration = s.plugin_configuration;
  out.online = s.online;
  out.online_configuration = s.online_configuration;
  return out;
}

}  // namespace

std::string GetGroupServiceName(const MVKGroup& group) {
  return AccessorGroupServiceName(AccessorRootDNS(group), group.metadata.name);
}

std::string GetNodeServiceName(const MVKGroup& group, std::string_view node) {
  return AccessorNodeServiceName(AccessorRootDNS(group), node);
}

std::string GetConnMgrServiceName(const MVKGroup& group) {
  return fmt::format("{}-proxy{}", group.metadata.name, AccessorRootDNS(group).host_suffix);
}

std::string GetConnMgrReadServiceName(const MVKGroup& group) {
  return fmt::format("{}-proxy-r{}", group.metadata.name, AccessorRootDNS(group).host_suffix);
}

std::string GetGroupServiceFQDN(const MVKGroup& group) {
  return AccessorAppendDomain(AccessorRootDNS(group), GetGroupServiceName(group));
}

std::string GetNodeServiceFQDN(const MVKGroup& group, std::string_view node) {
  return AccessorAppendDomain(AccessorRootDNS(group), GetNodeServiceName(group, node));
}

std::string GetConnMgrServiceFQDN(const MVKGroup& group) {
  return AccessorAppendDomain(AccessorRootDNS(group), GetConnMgrServiceName(group));
}

std::string GetConnMgrReadServiceFQDN(const MVKGroup& group) {
  return AccessorAppendDomain(AccessorRootDNS(group), GetConnMgrReadServiceName(group));
}

std::vector<std::string> GetAlternateNodeServiceFQDNs(const MVKGroup& group,
                                                      std::string_view node) {
  std::vector<std::string> out;
  for (const DNSConfiguration& dns : group.spec.connectivity.dns.additional)
    out.push_back(AccessorAppendDomain(dns, AccessorNodeServiceName(dns, node)));
  return out;
}

std::vector<std::string> GetAlternateGroupServiceFQDNs(const MVKGroup& group) {
  std::vector<std::string> out;
  for (const DNSConfiguration& dns : group.spec.connectivity.dns.additional)
    out.push_back(AccessorAppendDomain(dns, AccessorGroupServiceName(dns, group.metadata.name)));
  return out;
}

std::string GetServerCertificateName(std::string_view node) {
  return std::string(node) + "-server";
}

std::string GetDefaultStreamingReplicaCertificateName(const MVKGroup& group) {
  return group.metadata.name + "-replication";
}

std::string GetSuperUserSecretName(const MVKGroup& group) {
  const auto& secret = group.spec.tqs.superuser_secret;
  if (secret && !secret->name.empty()) return secret->name;
  return group.metadata.name + "-superuser";
}

std::string GetApplicationUserSecretName(const MVKGroup& group) {
  const auto& owner_secret = group.spec.mvk.owner_credentials_secret;
  if (owner_secret && !owner_secret->name.empty()) return owner_secret->name;
  if (const auto& managed = group.spec.tqs.base.managed) {
    for (const auto& role : managed->roles) {
      if (role.name == group.spec.mvk.owner_name && role.password_secret &&
          !role.password_secret->name.empty())
        return role.password_secret->name;
    }
  }
  return group.metadata.name + "-app";
}

std::string GetOperatorInheritedPullSecretName(const MVKGroup& group) {
  return group.metadata.name + "-pull";
}

std::string GetMvkImageName(const MVKGroup& group, const configuration::Data& config) {
  if (!group.status.image.mvk.empty()) return group.status.image.mvk;
  if (!group.spec.image_name.empty()) return group.spec.image_name;
  return config.mvk_image_name;
}

std::vector<core::LocalObjectReference> GetImagePullSecrets(const MVKGroup& group,
                                                            const configuration::Data& config) {
  std::vector<core::LocalObjectReference> out;
  if (!config.operator_pull_secret_name.empty())
    out.push_back({.name = GetOperatorInheritedPullSecretName(group)});
  out.insert(out.end(), group.spec.image_pull_secrets.begin(), group.spec.image_pull_secrets.end());
  return out;
}

bool UseImageCatalog(const MVKGroup& group) { return group.spec.image_catalog_ref.has_value(); }

bool IsWitnessOnlyMVKGroup(const MVKGroup& group) {
  return group.spec.instances <= 0 && group.spec.witness_instances > 0;
}

bool SupportsSubgroupRaftBootstrapMutation(const MVKGroup& group) {
  return group.spec.instances != 0;
}

bool SupportsWriteLeaderMutation(const MVKGroup& group) { return group.spec.instances != 0; }

const std::string& GetParentGroupName(const MVKGroup& group) {
  return group.spec.mvk.parent_group.name;
}

std::string GetNodeJoinMethod(const MVKGroup& group) {
  const std::string& method = group.spec.tqs.join_method;
  return method.empty() ? std::string(kJoinMethodPhysical) : method;
}

const std::string& GetGroupJoinMethod(const MVKGroup& group) {
  return group.spec.mvk.group_join_method;
}

bool IsGroupJoinPhysical(const MVKGroup& group) {
  return group.spec.mvk.group_join_method == kJoinMethodPhysical;
}

int64_t GetPostgresUID(const MVKGroup& group) {
  return group.spec.tqs.postgres_uid == 0 ? kDefaultPostgresID : group.spec.tqs.postgres_uid;
}

int64_t GetPostgresGID(const MVKGroup& group) {
  return group.spec.tqs.postgres_gid == 0 ? kDefaultPostgresID : group.spec.tqs.postgres_gid;
}

std::vector<postgres::RoleConfiguration> GetManagedRoleConfiguration(const MVKGroup& group) {
  const auto& managed = group.spec.tqs.base.managed;
  return managed ? managed->roles : std::vector<postgres::RoleConfiguration>{};
}

const std::vector<postgres::PluginConfiguration>& GetPluginConfigurations(const MVKGroup& group) {
  return group.spec.tqs.base.plugins;
}

bool AreDefaultQueriesDisabledInGroup(const MVKGroup& group) {
  const auto& monitoring = group.spec.tqs.base.monitoring;
  return monitoring && monitoring->disable_default_queries.value_or(false);
}

std::map<std::string, std::string> GetInheritedLabels(const MVKGroup& group) {
  const auto& inherited = group.spec.inherited_metadata;
  return inherited ? inherited->labels : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> GetInheritedAnnotations(const MVKGroup& group) {
  const auto& inherited = group.spec.inherited_metadata;
  return inherited ? inherited->annotations : std::map<std::string, std::string>{};
}

bool LocalRoutingEnabled(const MVKGroup& group) {
  return group.status.mvk.node_group.enable_routing;
}

bool GlobalRoutingEnabled(const MVKGroup& group) {
  if (LocalRoutingEnabled(group)) return false;
  return group.status.mvk.global_node_group.enable_routing;
}

bool IsWriteLeader(const MVKGroup& group, std::string_view node) {
  const MVKStatus& s = group.status.mvk;
  if (LocalRoutingEnabled(group)) return node == s.write_lead_last_detected;
  if (s.global_write_lead_last_detected) return node == *s.global_write_lead_last_detected;
  return false;
}

bool IsFinalizerOverTimeLimit(const MVKGroup& group, const Clock& clock) {
  const auto& deleted = group.metadata.deletion_timestamp;
  if (!deleted || deleted->IsZero()) return false;
  // Compared in whole seconds of the civil calendar, so that time stamps
  // outside the system clock's range compare without overflow.
  const auto now = clock.SystemNow();
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto limit =
      deleted->seconds() + std::chrono::seconds(group.spec.failing_finalizer_time_limit_seconds);
  // Within the limit's own second it is past once any part of it has gone.
  return now_seconds > limit || (now_seconds == limit && now > now_seconds);
}

void SetPhase(MVKGroup& group, const OperatorPhaseDescriber* describer, const Clock& clock) {
  if (describer == nullptr) return;
  MVKGroupStatus& status = group.status;
  status.phase = describer->GetPhase();
  status.phase_details = describer->GetPhaseDetails();
  status.phase_troubleshoot_hints = describer->GetPhaseTroubleshoot();
  status.phase_type = describer->GetPhaseType();
  group.internal_status.wait_phase_duration = describer->GetWaitDuration();

  const bool healthy = status.phase == kPhaseHealthy;
  meta::Condition ready;
  ready.type = kReadyConditionType;
  ready.status = healthy ? meta::kConditionTrue : meta::kConditionFalse;
  ready.reason = healthy ? "MVKGroupIsReady" : "MVKGroupIsNotReady";
  ready.message = healthy ? "MVKGroup is ready" : "MVKGroup is not ready";
  ready.observed_generation = 0;
  meta::SetStatusCondition(status.conditions, std::move(ready), clock);
}

std::optional<postgres::ScheduledBackupSpec> GetCronBackupConfiguration(const MVKGroup& group) {
  const auto& backup = group.spec.backup;
  if (!backup || !backup->cron) return std::nullopt;
  return AccessorTranslateSchedule(*backup->cron, group);
}

std::map<std::string, postgres::ScheduledBackupSpec> GetSchedulersBackupConfigurations(
    const MVKGroup& group) {
  std::map<std::string, postgres::ScheduledBackupSpec> out;
  if (!group.spec.backup) return out;
  for (const ScheduledBackupSpec& s : group.spec.backup->schedulers)
    out.insert_or_assign(s.method, AccessorTranslateSchedule(s, group));
  return out;
}

std::map<std::string, postgres::ScheduledBackupSpec> GetAllSchedulersBackupConfigurations(
    const MVKGroup& group) {
  auto out = GetSchedulersBackupConfigurations(group);
  if (!out.empty()) return out;
  if (auto cron = GetCronBackupConfiguration(group)) {
    std::string method = cron->method;
    out.emplace(std::move(method), std::move(*cron));
  }
  return out;
}

std::optional<postgres::BackupConfiguration> GetBackupConfiguration(const MVKGroup& group,
                                                                    std::string_view cluster_name) {
  if (!group.spec.backup) return std::nullopt;
  postgres::BackupConfiguration copy = group.spec.backup->configuration;
  if (copy.object_store) copy.object_store->server_name = cluster_name;
  return copy;
}

const postgres::ObjectStoreConfiguration* GetBackupQuillanObjectStoreConfiguration(
    const MVKGroup& group) {
  const auto& backup = group.spec.backup;
  if (!backup || !backup->configuration.object_store) return nullptr;
  return &*backup->configuration.object_store;
}

const postgres::ObjectStoreConfiguration* GetRestoreQuillanObjectStoreConfiguration(
    const MVKGroup& group) {
  const auto& restore = group.spec.restore;
  if (!restore || !restore->object_store) return nullptr;
  return &*restore->object_store;
}

const postgres::PluginConfiguration* GetRestorePluginConfiguration(const MVKGroup& group) {
  const auto& restore = group.spec.restore;
  if (!restore || !restore->plugin) return nullptr;
  return &*restore->plugin;
}

std::string GetRestoreType(const MVKGroup& group) {
  const auto& restore = group.spec.restore;
  if (!restore) return std::string(kUnknownRestoreType);
  if (restore->volume_snapshots) return postgres::kBackupMethodVolumeSnapshot;
  if (restore->plugin) return postgres::kBackupMethodPlugin;
  if (restore->object_store) return postgres::kBackupMethodObjectStore;
  return std::string(kUnknownRestoreType);
}

bool IsRestoreFromVolumeSnapshots(const MVKGroup& group) {
  return GetRestoreType(group) == postgres::kBackupMethodVolumeSnapshot;
}

bool IsRestoreFromPlugin(const MVKGroup& group) {
  return GetRestoreType(group) == postgres::kBackupMethodPlugin;
}

bool IsRestoreFromQuillan(const MVKGroup& group) {
  return GetRestoreType(group) == postgres::kBackupMethodObjectStore;
}

bool IsQuillanCloudPluginEnabled(const meta::ObjectMeta& metadata) {
  auto it = metadata.annotations.find(
      fmt::format("{}/useQuillanCloudPlugin", config::kDistributedOperatorLabelDomain));
  return it != metadata.annotations.end() && it->second == "true";
}

bool UseQuillanCloudPlugin(const MVKGroup& group) {
  return IsQuillanCloudPluginEnabled(group.metadata);
}

}  // namespace sentrel::apis::mvk
