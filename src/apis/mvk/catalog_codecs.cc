// The field-table codecs of the cleanup and image catalog kinds,
// instantiated once here.
#include "apis/mvk/cleanup.h"
#include "apis/mvk/image_catalog.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_KIND_CODEC(MVKGroupCleanup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupCleanupList)
SENTREL_DEFINE_KIND_CODEC(ImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ImageCatalogList)
SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalogList)

}  // namespace sentrel::apis::mvk
