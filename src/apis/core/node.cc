// The field-table codecs of Node and NodeList, instantiated once here.
#include "apis/core/node.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(Node)
SENTREL_DEFINE_KIND_CODEC(NodeList)

}  // namespace sentrel::apis::core
