// The field-table codec of the group status, instantiated once here: it is
// the largest record tree of the group, and every other unit calls it.
#include "apis/mvk/group_status.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_RECORD_CODEC(MVKGroupStatus)

}  // namespace sentrel::apis::mvk
