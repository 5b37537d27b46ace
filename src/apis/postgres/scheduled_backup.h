// The ScheduledBackup kind of the Postgres operator's API group: a schedule
// from which backups of a Cluster are created. Carried and applied as JSON
// like the other kinds of the group (the operator builds the Backup of one
// scheduled run: carried/apis/postgres/scheduled_backup_operations.h).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/backup.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::postgres {

struct ScheduledBackupSpec {
  std::optional<bool> suspend;
  std::optional<bool> immediate;
  std::string schedule;
  LocalObjectReference cluster;
  std::string backup_owner_reference;
  std::string target;
  std::string method;
  std::optional<BackupPluginConfiguration> plugin_configuration;
  std::optional<bool> online;
  std::optional<OnlineConfiguration> online_configuration;

  bool operator==(const ScheduledBackupSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"suspend", &ScheduledBackupSpec::suspend, json::kOmitEmpty},
      json::Field{"immediate", &ScheduledBackupSpec::immediate, json::kOmitEmpty},
      json::Field{"schedule", &ScheduledBackupSpec::schedule},
      json::Field{"cluster", &ScheduledBackupSpec::cluster},
      json::Field{"backupOwnerReference", &ScheduledBackupSpec::backup_owner_reference,
                  json::kOmitEmpty},
      json::Field{"target", &ScheduledBackupSpec::target, json::kOmitEmpty},
      json::Field{"method", &ScheduledBackupSpec::method, json::kOmitEmpty},
      json::Field{"pluginConfiguration", &ScheduledBackupSpec::plugin_configuration,
                  json::kOmitEmpty},
      json::Field{"online", &ScheduledBackupSpec::online, json::kOmitEmpty},
      json::Field{"onlineConfiguration", &ScheduledBackupSpec::online_configuration,
                  json::kOmitEmpty},
  };
};

struct ScheduledBackupStatus {
  std::optional<platform::kube::meta::Time> last_check_time;
  std::optional<platform::kube::meta::Time> last_schedule_time;
  std::optional<platform::kube::meta::Time> next_schedule_time;

  bool operator==(const ScheduledBackupStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastCheckTime", &ScheduledBackupStatus::last_check_time, json::kOmitEmpty},
      json::Field{"lastScheduleTime", &ScheduledBackupStatus::last_schedule_time, json::kOmitEmpty},
      json::Field{"nextScheduleTime", &ScheduledBackupStatus::next_schedule_time, json::kOmitEmpty},
  };
};

struct ScheduledBackup {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ScheduledBackupSpec spec;
  ScheduledBackupStatus status;

  bool IsSuspended() const { return spec.suspend.value_or(false); }
  bool IsImmediate() const { return spec.immediate.value_or(false); }
  const std::string& GetName() const { return metadata.name; }
  const std::string& GetNamespace() const { return metadata.namespace_; }
  const std::string& GetSchedule() const { return spec.schedule; }
  ScheduledBackupStatus& GetStatus() { return status; }

  bool operator==(const ScheduledBackup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ScheduledBackup::type_meta, json::kInline},
      json::Field{"metadata", &ScheduledBackup::metadata},
      json::Field{"spec", &ScheduledBackup::spec},
      json::Field{"status", &ScheduledBackup::status},
  };
};

struct ScheduledBackupList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<ScheduledBackup>> items;

  bool operator==(const ScheduledBackupList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ScheduledBackupList::type_meta, json::kInline},
      json::Field{"metadata", &ScheduledBackupList::metadata},
      json::Field{"items", &ScheduledBackupList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ScheduledBackup);
SENTREL_DECLARE_KIND_CODEC(ScheduledBackupList);

}  // namespace sentrel::apis::postgres
