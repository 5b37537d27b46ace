// The field-table codecs of Service and ServiceList, instantiated once here.
#include "apis/core/service.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Service)
SENTREL_DEFINE_KIND_CODEC(ServiceList)

}  // namespace sentrel::apis::core
