/*
 * Defines the JSON codecs of the Cluster kind, its list, spec and status.
 */
#include "apis/postgres/cluster.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_RECORD_CODEC(ClusterSpec)
SENTREL_DEFINE_RECORD_CODEC(ClusterStatus)
SENTREL_DEFINE_KIND_CODEC(Cluster)
SENTREL_DEFINE_KIND_CODEC(ClusterList)

}  // namespace sentrel::apis::postgres
