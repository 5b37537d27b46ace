// The codecs and the registration of the eleven kinds, in one unit: their
// field tables share most records, so they are instantiated once.
#include "apis/storagelocation/types.h"
#include "config/domains.h"

namespace sentrel::apis::storagelocation {

namespace meta = platform::kube::meta;

// Defines the codec of a kind and of its list from one name: the ## joins the argument with
// "List", so Tenant also yields TenantList. A list type must therefore be named exactly like its
// kind plus "List".
#define SENTREL_STORAGELOCATION_CODECS(Kind) \
  SENTREL_DEFINE_KIND_CODEC(Kind)            \
  SENTREL_DEFINE_KIND_CODEC(Kind##List)

SENTREL_STORAGELOCATION_CODECS(AWSIAMPolicy)
SENTREL_STORAGELOCATION_CODECS(AWSIAMRole)
SENTREL_STORAGELOCATION_CODECS(AWSIdentityProvider)
SENTREL_STORAGELOCATION_CODECS(AWSS3Bucket)
SENTREL_STORAGELOCATION_CODECS(AzurePrivateEndpoint)
SENTREL_STORAGELOCATION_CODECS(AzureResourceGroup)
SENTREL_STORAGELOCATION_CODECS(AzureStorageAccount)
SENTREL_STORAGELOCATION_CODECS(GCPBucket)
SENTREL_STORAGELOCATION_CODECS(StorageLocation)
SENTREL_STORAGELOCATION_CODECS(Tenant)
SENTREL_STORAGELOCATION_CODECS(Workload)

meta::GroupVersion GroupVersion() { return {std::string(config::kCloudServiceGroup), kVersion}; }

// Puts the eleven kinds and their lists, 22 entries, under one group and version. A new kind needs
// a line here as well as one in the codec block above.
void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  // The quoted name is what objects carry in their "kind" key. Nothing here ties it to the C++
  // type beside it, so the two have to be kept in step by hand.
  meta::AddWithList<AWSIAMPolicy, AWSIAMPolicyList>(scheme, gv, "AWSIAMPolicy");
  meta::AddWithList<AWSIAMRole, AWSIAMRoleList>(scheme, gv, "AWSIAMRole");
  meta::AddWithList<AWSIdentityProvider, AWSIdentityProviderList>(scheme, gv,
                                                                  "AWSIdentityProvider");
  meta::AddWithList<AWSS3Bucket, AWSS3BucketList>(scheme, gv, "AWSS3Bucket");
  meta::AddWithList<AzurePrivateEndpoint, AzurePrivateEndpointList>(scheme, gv,
                                                                    "AzurePrivateEndpoint");
  meta::AddWithList<AzureResourceGroup, AzureResourceGroupList>(scheme, gv, "AzureResourceGroup");
  meta::AddWithList<AzureStorageAccount, AzureStorageAccountList>(scheme, gv,
                                                                  "AzureStorageAccount");
  meta::AddWithList<GCPBucket, GCPBucketList>(scheme, gv, "GCPBucket");
  meta::AddWithList<StorageLocation, StorageLocationList>(scheme, gv, "StorageLocation");
  meta::AddWithList<Tenant, TenantList>(scheme, gv, "Tenant");
  meta::AddWithList<Workload, WorkloadList>(scheme, gv, "Workload");
}

}  // namespace sentrel::apis::storagelocation
