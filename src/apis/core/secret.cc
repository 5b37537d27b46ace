// The field-table codecs of Secret and SecretList, instantiated once here.
#include "apis/core/secret.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Secret)
SENTREL_DEFINE_KIND_CODEC(SecretList)

}  // namespace sentrel::apis::core
