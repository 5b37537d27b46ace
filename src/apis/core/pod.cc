// The field-table codecs of Pod and PodList, instantiated once here.
#include "apis/core/pod.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Pod)
SENTREL_DEFINE_KIND_CODEC(PodList)

}  // namespace sentrel::apis::core
