/*
 * Registers one generic pair of records, an object and its list, under several published kinds, so
 * that a carried-through kind needs a registration line and no type of its own.
 */
#include "apis/core/published_object.h"

#include "apis/core/register.h"

namespace sentrel::apis::core {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(PublishedObject)
SENTREL_DEFINE_KIND_CODEC(PublishedObjectList)

void AddStreamedPublishedKindsToScheme(meta::Scheme& scheme) {
  using meta::AddWithList;
  // All four kinds share the same C++ type, so only an object's `type_meta` tells them apart.
  const meta::GroupVersion snapshot{kSnapshotGroup, "v1"};
  AddWithList<PublishedObject, PublishedObjectList>(scheme, snapshot, "VolumeSnapshot");
  AddWithList<PublishedObject, PublishedObjectList>(scheme, snapshot, "VolumeSnapshotContent");
  const meta::GroupVersion packaging{"data.packaging.carvel.dev", "v1alpha1"};
  AddWithList<PublishedObject, PublishedObjectList>(scheme, packaging, "PackageMetadata");
  AddWithList<PublishedObject, PublishedObjectList>(scheme, {"quillancloud.cnpg.io", "v1"},
                                                    "ObjectStore");
}

}  // namespace sentrel::apis::core
