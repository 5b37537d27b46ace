// The field-table codec of the group status, instantiated once here.
#include "apis/mvk/group_status.h"

SENTREL_DEFINE_RECORD_CODEC(::sentrel::apis::mvk::MVKGroupStatus)
