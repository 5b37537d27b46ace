// The codecs of the group's kinds, instantiated once here; the spec and the
// status are encoded out of line (spec_codec.cc, status_codec.cc).
#include "apis/mvk/cleanup.h"
#include "apis/mvk/group.h"
#include "apis/mvk/image_catalog.h"

namespace sentrel::apis::mvk {

SENTREL_DEFINE_KIND_CODEC(MVKGroup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupList)
SENTREL_DEFINE_KIND_CODEC(MVKGroupCleanup)
SENTREL_DEFINE_KIND_CODEC(MVKGroupCleanupList)
SENTREL_DEFINE_KIND_CODEC(ImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ImageCatalogList)
SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ClusterImageCatalogList)

}  // namespace sentrel::apis::mvk
