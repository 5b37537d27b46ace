#include "apis/postgres/register.h"

#include "apis/postgres/backup.h"
#include "apis/postgres/cluster.h"
#include "apis/postgres/database.h"
#include "apis/postgres/failover_quorum.h"
#include "apis/postgres/image_catalog.h"
#include "apis/postgres/keys.h"
#include "apis/postgres/pooler.h"
#include "apis/postgres/publication.h"
#include "apis/postgres/scheduled_backup.h"
#include "apis/postgres/subscription.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;

using meta::AddWithList;

meta::GroupVersion SchemeGroupVersion() {
  return {"postgresql." + std::string(kOperatorDomain), "v1"};
}

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  AddWithList<Backup, BackupList>(scheme, gv, "Backup");
  AddWithList<Cluster, ClusterList>(scheme, gv, "Cluster");
  AddWithList<ClusterImageCatalog, ClusterImageCatalogList>(scheme, gv, "ClusterImageCatalog");
  AddWithList<Database, DatabaseList>(scheme, gv, "Database");
  AddWithList<FailoverQuorum, FailoverQuorumList>(scheme, gv, "FailoverQuorum");
  AddWithList<ImageCatalog, ImageCatalogList>(scheme, gv, "ImageCatalog");
  AddWithList<Pooler, PoolerList>(scheme, gv, "Pooler");
  AddWithList<Publication, PublicationList>(scheme, gv, "Publication");
  AddWithList<ScheduledBackup, ScheduledBackupList>(scheme, gv, "ScheduledBackup");
  AddWithList<Subscription, SubscriptionList>(scheme, gv, "Subscription");
}

meta::GroupVersion CommunitySchemeGroupVersion() { return {std::string(kCommunityGroup), "v1"}; }

void AddCommunityClusterToScheme(meta::Scheme& scheme) {
  AddWithList<Cluster, ClusterList>(scheme, CommunitySchemeGroupVersion(), "Cluster");
}

}  // namespace sentrel::apis::postgres
