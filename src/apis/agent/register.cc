/*
 * Registers the agent's own kinds, and two Carvel packaging kinds, with a scheme the caller passes
 * in, each kind together with its list type. The agent's kinds share one group and version, and
 * the group's domain also prefixes the keys built here. The two registration functions don't call
 * each other, so a scheme that needs both sets must be given to both. No state is kept between
 * calls.
 */
#include "apis/agent/register.h"

#include "apis/agent/app_packages.h"
#include "apis/agent/backup_wrapper.h"
#include "apis/agent/cluster_resource.h"
#include "apis/agent/cluster_wrapper.h"
#include "apis/agent/external_service.h"
#include "apis/agent/kapp.h"
#include "apis/agent/location.h"
#include "apis/agent/mnex_pipeline.h"
#include "apis/agent/remote_query.h"
#include "apis/agent/resource_propagation.h"
#include "apis/agent/sentrel_app.h"
#include "apis/agent/sentrel_app_route.h"
#include "config/domains.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

using meta::AddWithList;

meta::GroupVersion GroupVersion() { return {std::string(config::kAgentDomain), "v1"}; }

// Joins the agent's domain and the suffix with one slash, so "x" gives the domain followed by
// "/x". The suffix is not checked: a leading slash would be doubled, and an empty suffix leaves
// the key ending in a slash.
std::string AgentKey(std::string_view suffix) {
  std::string key(config::kAgentDomain);
  key += '/';
  key += suffix;
  return key;
}

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  // The group's order: MNEXPipelineConfig, MNEXPipelineRecord, BackupWrapper,
  // SentrelApp, SentrelAppRoute, SentrelAppWrapper, SentrelPackage,
  // SentrelPackageMetadata, ClusterResource, ClusterWrapper, ExternalService,
  // Location, RemotePG, RemoteQuery, ResourcePropagation,
  // ScheduledBackupWrapper.
  AddWithList<MNEXPipelineConfig, MNEXPipelineConfigList>(scheme, gv, "MNEXPipelineConfig");
  AddWithList<MNEXPipelineRecord, MNEXPipelineRecordList>(scheme, gv, "MNEXPipelineRecord");
  AddWithList<BackupWrapper, BackupWrapperList>(scheme, gv, "BackupWrapper");
  AddWithList<SentrelApp, SentrelAppList>(scheme, gv, "SentrelApp");
  AddWithList<SentrelAppRoute, SentrelAppRouteList>(scheme, gv, "SentrelAppRoute");
  AddWithList<SentrelAppWrapper, SentrelAppWrapperList>(scheme, gv, "SentrelAppWrapper");
  AddWithList<SentrelPackage, SentrelPackageList>(scheme, gv, "SentrelPackage");
  // The kind is a string of its own, not taken from the C++ type, so renaming the type leaves the
  // registered name as it was, and a typing error here would still compile.
  AddWithList<SentrelPackageMetadata, SentrelPackageMetadataList>(scheme, gv,
                                                                  "SentrelPackageMetadata");
  AddWithList<ClusterResource, ClusterResourceList>(scheme, gv, "ClusterResource");
  AddWithList<ClusterWrapper, ClusterWrapperList>(scheme, gv, "ClusterWrapper");
  AddWithList<ExternalService, ExternalServiceList>(scheme, gv, "ExternalService");
  AddWithList<Location, LocationList>(scheme, gv, "Location");
  AddWithList<RemotePG, RemotePGList>(scheme, gv, "RemotePG");
  AddWithList<RemoteQuery, RemoteQueryList>(scheme, gv, "RemoteQuery");
  AddWithList<ResourcePropagation, ResourcePropagationList>(scheme, gv, "ResourcePropagation");
  AddWithList<ScheduledBackupWrapper, ScheduledBackupWrapperList>(scheme, gv,
                                                                  "ScheduledBackupWrapper");
}

// These kinds belong to Carvel's API groups, so they carry their own group and version instead of
// the agent's.
void AddKappToScheme(meta::Scheme& scheme) {
  AddWithList<PackageInstall, PackageInstallList>(scheme, {"packaging.carvel.dev", "v1alpha1"},
                                                  "PackageInstall");
  // Package sits in the "data." group, unlike PackageInstall, so its apiVersion is
  // data.packaging.carvel.dev/v1alpha1.
  AddWithList<Package, PackageList>(scheme, {"data.packaging.carvel.dev", "v1alpha1"}, "Package");
}

}  // namespace sentrel::apis::agent
