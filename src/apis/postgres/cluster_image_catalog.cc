/*
 * Defines the JSON codecs of the ClusterImageCatalog kind and its list.
 */
#include "apis/postgres/image_catalog.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalogList)

}  // namespace sentrel::apis::postgres
