/*
 * Builds the Backup for one run in memory by copying fields from its schedule; storing it is left
 * to the caller.
 */
#include "carried/apis/postgres/scheduled_backup_operations.h"

#include "apis/postgres/keys.h"
#include "carried/apis/postgres/inheritance.h"

namespace sentrel::apis::postgres {

Backup CreateBackup(const ScheduledBackup& schedule, const std::string& name,
                    const configuration::Data& config) {
  Backup backup;
  backup.metadata.name = name;
  backup.metadata.namespace_ = schedule.metadata.namespace_;
  backup.spec.cluster = schedule.spec.cluster;
  backup.spec.target = schedule.spec.target;
  backup.spec.method = schedule.spec.method;
  backup.spec.online = schedule.spec.online;
  backup.spec.online_configuration = schedule.spec.online_configuration;
  backup.spec.plugin_configuration = schedule.spec.plugin_configuration;
  InheritAnnotations(backup.metadata, &schedule.metadata.annotations, nullptr, config);
  // The deadline is copied separately, so it arrives even when the configuration does not mark it
  // as inherited. Coming after the inheritance step, it sets the final value for its key, and an
  // empty value counts as not set.
  const std::string deadline_key = OperatorKey(kVolumeSnapshotDeadlineAnnotationName);
  if (auto it = schedule.metadata.annotations.find(deadline_key);
      it != schedule.metadata.annotations.end() && !it->second.empty())
    backup.metadata.annotations[deadline_key] = it->second;
  return backup;
}

}  // namespace sentrel::apis::postgres
