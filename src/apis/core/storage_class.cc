// The field-table codecs of StorageClass and StorageClassList, instantiated once here.
#include "apis/core/storage_class.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(StorageClass)
SENTREL_DEFINE_KIND_CODEC(StorageClassList)

}  // namespace sentrel::apis::core
