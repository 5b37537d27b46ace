// The field-table codecs of CustomResourceDefinition and CustomResourceDefinitionList, instantiated
// once here.
#include "apis/core/custom_resource_definition.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(CustomResourceDefinition)
SENTREL_DEFINE_KIND_CODEC(CustomResourceDefinitionList)

}  // namespace sentrel::apis::core
