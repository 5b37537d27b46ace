// The field-table codecs of EndpointSlice and EndpointSliceList, instantiated once here.
#include "apis/core/endpoint_slice.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(EndpointSlice)
SENTREL_DEFINE_KIND_CODEC(EndpointSliceList)

}  // namespace sentrel::apis::core
