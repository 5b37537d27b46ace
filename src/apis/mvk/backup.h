// An MVK group's backup (where and on which schedules its data is backed
// up) and restore (from where a new group is restored). The records reuse
// the Postgres operator's backup records; the translation into the
// operator's own backup objects lives with the group's accessors.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/backup.h"
#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/bootstrap.h"
#include "base/json_codec.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// The group's schedule: the operator's scheduled-backup spec
// without the cluster reference, which the translation fills.
struct ScheduledBackupSpec {
  std::optional<bool> suspend;
  std::optional<bool> immediate;
  std::string schedule;
  std::string backup_owner_reference;
  // `BackupTarget` and `BackupMethod` texts.
  std::string target;
  std::string method;
  std::optional<postgres::BackupPluginConfiguration> plugin_configuration;
  std::optional<bool> online;
  std::optional<postgres::OnlineConfiguration> online_configuration;

  bool operator==(const ScheduledBackupSpec&) const = default;
  using S = ScheduledBackupSpec;
  static constexpr auto kFields = json::Fields{
      json::Field{"suspend", &S::suspend, json::kOmitEmpty},
      json::Field{"immediate", &S::immediate, json::kOmitEmpty},
      json::Field{"schedule", &S::schedule},
      json::Field{"backupOwnerReference", &S::backup_owner_reference, json::kOmitEmpty},
      json::Field{"target", &S::target, json::kOmitEmpty},
      json::Field{"method", &S::method, json::kOmitEmpty},
      json::Field{"pluginConfiguration", &S::plugin_configuration, json::kOmitEmpty},
      json::Field{"online", &S::online, json::kOmitEmpty},
      json::Field{"onlineConfiguration", &S::online_configuration, json::kOmitEmpty},
  };
};

struct Backup {
  postgres::BackupConfiguration configuration;
  // Deprecated single schedule; the defaults move it into `schedulers`.
  std::optional<ScheduledBackupSpec> cron;
  std::vector<ScheduledBackupSpec> schedulers;

  bool operator==(const Backup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"configuration", &Backup::configuration},
      json::Field{"cron", &Backup::cron, json::kOmitEmpty},
      json::Field{"schedulers", &Backup::schedulers, json::kOmitEmpty},
  };
};

struct VolumeSnapshotsConfiguration {
  platform::kube::meta::LabelSelector selector;

  bool operator==(const VolumeSnapshotsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"selector", &VolumeSnapshotsConfiguration::selector},
  };
};

struct Restore {
  std::optional<VolumeSnapshotsConfiguration> volume_snapshots;
  // The backup tool's object-store record.
  std::optional<postgres::ObjectStoreConfiguration> object_store;
  std::optional<postgres::PluginConfiguration> plugin;
  std::optional<postgres::RecoveryTarget> recovery_target;
  std::vector<std::string> server_names;

  bool operator==(const Restore&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"volumeSnapshots", &Restore::volume_snapshots, json::kOmitEmpty},
      json::Field{"quillanObjectStore", &Restore::object_store, json::kOmitEmpty},
      json::Field{"plugin", &Restore::plugin, json::kOmitEmpty},
      json::Field{"recoveryTarget", &Restore::recovery_target, json::kOmitEmpty},
      json::Field{"serverNames", &Restore::server_names, json::kOmitEmpty},
  };
};

SENTREL_DECLARE_KIND_CODEC(Backup);
SENTREL_DECLARE_KIND_CODEC(Restore);

}  // namespace sentrel::apis::mvk
