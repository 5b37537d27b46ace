// The object-store backup plugin's `ObjectStore` records that the cluster
// resource and remote Postgres kinds embed: the `spec` (the backup
// tool's object-store record, a retention policy and the settings of the
// plugin's instance sidecar) and the status (recovery windows by server).
// They declare the keys this agent reads or sets; every other key the
// plugin's records carry is kept in `extra` and written back, so an object
// passed through the agent loses nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/core/pod.h"
#include "apis/postgres/backup_configuration.h"
#include "base/json_codec.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

struct InstanceSidecarConfiguration {
  std::vector<core::EnvVar> env;
  int64_t retention_policy_interval_seconds = 0;
  core::ResourceRequirements resources;
  std::vector<std::string> additional_container_args;
  std::string log_level;
  json::Json extra;

  bool operator==(const InstanceSidecarConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"env", &InstanceSidecarConfiguration::env, json::kOmitEmpty},
      json::Field{"retentionPolicyIntervalSeconds",
                  &InstanceSidecarConfiguration::retention_policy_interval_seconds,
                  json::kOmitEmpty},
      json::Field{"resources", &InstanceSidecarConfiguration::resources, json::kOmitEmpty},
      json::Field{"additionalContainerArgs",
                  &InstanceSidecarConfiguration::additional_container_args, json::kOmitEmpty},
      json::Field{"logLevel", &InstanceSidecarConfiguration::log_level, json::kOmitEmpty},
      json::Field{"", &InstanceSidecarConfiguration::extra, json::kExtra},
  };
};

struct ObjectStoreSpec {
  postgres::ObjectStoreConfiguration configuration;
  std::string retention_policy;
  InstanceSidecarConfiguration instance_sidecar_configuration;
  json::Json extra;

  bool operator==(const ObjectStoreSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"configuration", &ObjectStoreSpec::configuration},
      json::Field{"retentionPolicy", &ObjectStoreSpec::retention_policy, json::kOmitEmpty},
      json::Field{"instanceSidecarConfiguration", &ObjectStoreSpec::instance_sidecar_configuration,
                  json::kOmitEmpty},
      json::Field{"", &ObjectStoreSpec::extra, json::kExtra},
  };
};

// What can be recovered from the backups of one server.
struct RecoveryWindow {
  std::optional<platform::kube::meta::Time> first_recoverability_point;
  std::optional<platform::kube::meta::Time> last_successful_backup_time;
  std::optional<platform::kube::meta::Time> last_failed_backup_time;
  json::Json extra;

  bool operator==(const RecoveryWindow&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"firstRecoverabilityPoint", &RecoveryWindow::first_recoverability_point,
                  json::kOmitEmpty},
      json::Field{"lastSuccessfulBackupTime", &RecoveryWindow::last_successful_backup_time,
                  json::kOmitEmpty},
      json::Field{"lastFailedBackupTime", &RecoveryWindow::last_failed_backup_time,
                  json::kOmitEmpty},
      json::Field{"", &RecoveryWindow::extra, json::kExtra},
  };
};

struct ObjectStoreStatus {
  std::map<std::string, RecoveryWindow> server_recovery_window;
  json::Json extra;

  bool operator==(const ObjectStoreStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverRecoveryWindow", &ObjectStoreStatus::server_recovery_window,
                  json::kOmitEmpty},
      json::Field{"", &ObjectStoreStatus::extra, json::kExtra},
  };
};

}  // namespace sentrel::apis::agent
