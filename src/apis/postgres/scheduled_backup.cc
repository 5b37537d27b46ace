#include "apis/postgres/scheduled_backup.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(ScheduledBackup)
SENTREL_DEFINE_KIND_CODEC(ScheduledBackupList)

}  // namespace sentrel::apis::postgres
