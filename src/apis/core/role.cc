// The field-table codecs of Role, RoleList, ClusterRole and ClusterRoleList, instantiated
// once here.
#include "apis/core/role.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Role)
SENTREL_DEFINE_KIND_CODEC(RoleList)
SENTREL_DEFINE_KIND_CODEC(ClusterRole)
SENTREL_DEFINE_KIND_CODEC(ClusterRoleList)

}  // namespace sentrel::apis::core
