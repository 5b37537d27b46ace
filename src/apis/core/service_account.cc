// The field-table codecs of ServiceAccount and ServiceAccountList, instantiated once here.
#include "apis/core/service_account.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(ServiceAccount)
SENTREL_DEFINE_KIND_CODEC(ServiceAccountList)

}  // namespace sentrel::apis::core
