// The field-table codecs of the group kind, its list and its spec,
// instantiated once here; the status has a unit of its own
// (group_status_codec.cc).
#include "apis/mvk/group.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_RECORD_CODEC(MVKGroupSpec)
SENTREL_DEFINE_KIND_CODEC(MVKGroup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupList)

}  // namespace sentrel::apis::mvk
