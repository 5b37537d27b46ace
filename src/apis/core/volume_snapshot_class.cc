// The field-table codecs of VolumeSnapshotClass and VolumeSnapshotClassList, instantiated once
// here.
#include "apis/core/volume_snapshot_class.h"

namespace sentrel::apis::core {

SENTREL_DEFINE_KIND_CODEC(VolumeSnapshotClass)
SENTREL_DEFINE_KIND_CODEC(VolumeSnapshotClassList)

}  // namespace sentrel::apis::core
