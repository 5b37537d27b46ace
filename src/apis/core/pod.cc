// The field-table codecs of Pod and PodList, instantiated once here.
#include "apis/core/pod.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Pod)
SENTREL_DEFINE_KIND_CODEC(PodList)

SENTREL_DEFINE_RECORD_CODEC(Container)
SENTREL_DEFINE_RECORD_CODEC(PodSpec)
SENTREL_DEFINE_RECORD_CODEC(PodTemplateSpec)

}  // namespace sentrel::apis::core
