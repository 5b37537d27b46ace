// The field-table codec of the cluster status, instantiated once here.
#include "apis/postgres/cluster_status.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_RECORD_CODEC(ClusterStatus)

}  // namespace sentrel::apis::postgres
