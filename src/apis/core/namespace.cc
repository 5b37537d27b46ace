// The field-table codecs of Namespace and NamespaceList, instantiated once here.
#include "apis/core/namespace.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Namespace)
SENTREL_DEFINE_KIND_CODEC(NamespaceList)

}  // namespace sentrel::apis::core
