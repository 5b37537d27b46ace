// The field-table codecs of the group kind, its list, spec and status,
// instantiated once here: every other unit calls them.
#include "apis/mvk/group.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_RECORD_CODEC(MVKGroupSpec)
SENTREL_DEFINE_RECORD_CODEC(MVKGroupStatus)
SENTREL_DEFINE_KIND_CODEC(MVKGroup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupList)

}  // namespace sentrel::apis::mvk
