#include "apis/spire/cluster_federated_trust_domain.h"

namespace sentrel::apis::spire {

SENTREL_DEFINE_KIND_CODEC(ClusterFederatedTrustDomain)
SENTREL_DEFINE_KIND_CODEC(ClusterFederatedTrustDomainList)

meta::GroupVersion GroupVersion() { return {kGroup, kVersion}; }

void AddToScheme(meta::Scheme& scheme) {
  meta::AddWithList<ClusterFederatedTrustDomain, ClusterFederatedTrustDomainList>(
      scheme, GroupVersion(), "ClusterFederatedTrustDomain");
}

}  // namespace sentrel::apis::spire
