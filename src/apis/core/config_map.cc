// The field-table codecs of ConfigMap and ConfigMapList, instantiated once here.
#include "apis/core/config_map.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(ConfigMap)
SENTREL_DEFINE_KIND_CODEC(ConfigMapList)

}  // namespace sentrel::apis::core
