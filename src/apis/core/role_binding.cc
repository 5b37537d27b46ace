// The field-table codecs of RoleBinding and RoleBindingList, instantiated once here.
#include "apis/core/role_binding.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(RoleBinding)
SENTREL_DEFINE_KIND_CODEC(RoleBindingList)

}  // namespace sentrel::apis::core
