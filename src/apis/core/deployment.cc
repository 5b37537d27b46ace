// The field-table codecs of Deployment and DeploymentList, instantiated once here.
#include "apis/core/deployment.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Deployment)
SENTREL_DEFINE_KIND_CODEC(DeploymentList)

}  // namespace sentrel::apis::core
