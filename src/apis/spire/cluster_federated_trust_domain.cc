/*
 * Instantiates the JSON codecs of both SPIRE kinds and of their lists, and registers the two pairs
 * under spire.spiffe.io/v1alpha1. The ClusterSPIFFEID header only declares its codecs; their
 * definitions are here, so the two headers share this unit.
 */
#include "apis/spire/cluster_federated_trust_domain.h"

#include "apis/spire/cluster_spiffe_id.h"

namespace sentrel::apis::spire {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(ClusterFederatedTrustDomain)
SENTREL_DEFINE_KIND_CODEC(ClusterFederatedTrustDomainList)
SENTREL_DEFINE_KIND_CODEC(ClusterSPIFFEID)
SENTREL_DEFINE_KIND_CODEC(ClusterSPIFFEIDList)

meta::GroupVersion GroupVersion() { return {kGroup, kVersion}; }

void AddToScheme(meta::Scheme& scheme) {
  meta::AddWithList<ClusterFederatedTrustDomain, ClusterFederatedTrustDomainList>(
      scheme, GroupVersion(), "ClusterFederatedTrustDomain");
  meta::AddWithList<ClusterSPIFFEID, ClusterSPIFFEIDList>(scheme, GroupVersion(),
                                                          "ClusterSPIFFEID");
}

}  // namespace sentrel::apis::spire
