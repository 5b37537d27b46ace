// The field-table codec of the group spec, instantiated once here.
#include "apis/mvk/group.h"

SENTREL_DEFINE_RECORD_CODEC(::sentrel::apis::mvk::MVKGroupSpec)
