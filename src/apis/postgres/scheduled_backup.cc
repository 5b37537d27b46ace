#include "apis/postgres/scheduled_backup.h"

#include "apis/postgres/inheritance.h"
#include "apis/postgres/keys.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(ScheduledBackup)
SENTREL_DEFINE_KIND_CODEC(ScheduledBackupList)

Backup ScheduledBackup::CreateBackup(const std::string& name,
                                     const configuration::Data& config) const {
  Backup backup;
  backup.metadata.name = name;
  backup.metadata.namespace_ = metadata.namespace_;
  backup.spec.cluster = spec.cluster;
  backup.spec.target = spec.target;
  backup.spec.method = spec.method;
  backup.spec.online = spec.online;
  backup.spec.online_configuration = spec.online_configuration;
  backup.spec.plugin_configuration = spec.plugin_configuration;
  InheritAnnotations(backup.metadata, &metadata.annotations, nullptr, config);
  const std::string deadline_key = OperatorKey(kVolumeSnapshotDeadlineAnnotationName);
  if (auto it = metadata.annotations.find(deadline_key);
      it != metadata.annotations.end() && !it->second.empty())
    backup.metadata.annotations[deadline_key] = it->second;
  return backup;
}

}  // namespace sentrel::apis::postgres
