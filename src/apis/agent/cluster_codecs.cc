// The field-table codecs of the cluster kinds (cluster wrappers, cluster
// resources, remote Postgres), instantiated once here. The embedded
// operator and MVK specifications and statuses are coded out of line by
// their own libraries.
#include "apis/agent/cluster_resource.h"
#include "apis/agent/cluster_wrapper.h"

namespace sentrel::apis::agent {

SENTREL_DEFINE_KIND_CODEC(ClusterWrapper)
SENTREL_DEFINE_KIND_CODEC(ClusterWrapperList)
SENTREL_DEFINE_KIND_CODEC(ClusterResource)
SENTREL_DEFINE_KIND_CODEC(ClusterResourceList)
SENTREL_DEFINE_KIND_CODEC(RemotePG)
SENTREL_DEFINE_KIND_CODEC(RemotePGList)

}  // namespace sentrel::apis::agent
