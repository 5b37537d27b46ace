// The field-table codecs of the group kind and its list, instantiated once
// here: the group's spec and status are the largest records of the tree.
#include "apis/mvk/group.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_KIND_CODEC(MVKGroup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupList)

}  // namespace sentrel::apis::mvk
