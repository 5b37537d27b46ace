// The Backup of one run of a ScheduledBackup, as the operator creates it.
#pragma once

#include <string>

#include "apis/postgres/backup.h"
#include "apis/postgres/scheduled_backup.h"
#include "carried/apis/postgres/operator_configuration.h"

namespace sentrel::apis::postgres {

// The Backup `name` of one run: in the schedule's namespace, with the
// schedule's cluster, target, method, online settings and plugin; the
// annotations the configuration marks as inherited (always a map, maybe
// empty) and the schedule's `volumeSnapshotDeadline` when it is set.
// Labels, owner references, type metadata and status are left empty.
Backup CreateBackup(const ScheduledBackup& schedule, const std::string& name,
                    const configuration::Data& config);

}  // namespace sentrel::apis::postgres
