// The field-table codecs of the backup wrappers, locations, remote queries
// and resource propagation, instantiated once here.
#include "apis/agent/backup_wrapper.h"
#include "apis/agent/location.h"
#include "apis/agent/remote_query.h"
#include "apis/agent/resource_propagation.h"

namespace sentrel::apis::agent {

SENTREL_DEFINE_KIND_CODEC(BackupWrapper)
SENTREL_DEFINE_KIND_CODEC(BackupWrapperList)
SENTREL_DEFINE_KIND_CODEC(ScheduledBackupWrapper)
SENTREL_DEFINE_KIND_CODEC(ScheduledBackupWrapperList)
SENTREL_DEFINE_KIND_CODEC(Location)
SENTREL_DEFINE_KIND_CODEC(LocationList)
SENTREL_DEFINE_KIND_CODEC(RemoteQuery)
SENTREL_DEFINE_KIND_CODEC(RemoteQueryList)
SENTREL_DEFINE_KIND_CODEC(ResourcePropagation)
SENTREL_DEFINE_KIND_CODEC(ResourcePropagationList)

}  // namespace sentrel::apis::agent
