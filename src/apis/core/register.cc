/*
 * Ties the group, version and kind names of the API to the C++ records that hold them. Each
 * function covers one group and version and passes AddWithList an object type with its list type,
 * and AddToScheme runs them all. Nothing is kept here: the results go into the caller's scheme. As
 * a kind may be registered only once, call either AddToScheme or the single functions on a given
 * scheme, not both.
 */
#include "apis/core/register.h"

#include "apis/core/config_map.h"
#include "apis/core/custom_resource_definition.h"
#include "apis/core/deployment.h"
#include "apis/core/endpoint_slice.h"
#include "apis/core/namespace.h"
#include "apis/core/node.h"
#include "apis/core/pod.h"
#include "apis/core/role.h"
#include "apis/core/role_binding.h"
#include "apis/core/secret.h"
#include "apis/core/service.h"
#include "apis/core/service_account.h"
#include "apis/core/storage_class.h"
#include "apis/core/volume_snapshot_class.h"

namespace sentrel::apis::core {

namespace meta = platform::kube::meta;

using meta::AddWithList;

// The kind string is separate from the template arguments, so the compiler does not notice when
// the two disagree.
void AddCoreV1ToScheme(meta::Scheme& scheme) {
  meta::GroupVersion gv{kCoreGroup, "v1"};
  AddWithList<ConfigMap, ConfigMapList>(scheme, gv, "ConfigMap");
  AddWithList<Secret, SecretList>(scheme, gv, "Secret");
  AddWithList<Pod, PodList>(scheme, gv, "Pod");
  AddWithList<Service, ServiceList>(scheme, gv, "Service");
  AddWithList<Namespace, NamespaceList>(scheme, gv, "Namespace");
  AddWithList<ServiceAccount, ServiceAccountList>(scheme, gv, "ServiceAccount");
  AddWithList<Node, NodeList>(scheme, gv, "Node");
}

void AddAppsV1ToScheme(meta::Scheme& scheme) {
  AddWithList<Deployment, DeploymentList>(scheme, {kAppsGroup, "v1"}, "Deployment");
}

void AddRbacV1ToScheme(meta::Scheme& scheme) {
  meta::GroupVersion gv{kRbacGroup, "v1"};
  AddWithList<Role, RoleList>(scheme, gv, "Role");
  AddWithList<RoleBinding, RoleBindingList>(scheme, gv, "RoleBinding");
  AddWithList<ClusterRole, ClusterRoleList>(scheme, gv, "ClusterRole");
}

void AddDiscoveryV1ToScheme(meta::Scheme& scheme) {
  AddWithList<EndpointSlice, EndpointSliceList>(scheme, {kDiscoveryGroup, "v1"}, "EndpointSlice");
}

void AddStorageV1ToScheme(meta::Scheme& scheme) {
  AddWithList<StorageClass, StorageClassList>(scheme, {kStorageGroup, "v1"}, "StorageClass");
}

// VolumeSnapshot and VolumeSnapshotContent share this group and version but are added by
// AddStreamedPublishedKindsToScheme; the kinds do not overlap, so one scheme can take both calls.
void AddSnapshotV1ToScheme(meta::Scheme& scheme) {
  AddWithList<VolumeSnapshotClass, VolumeSnapshotClassList>(scheme, {kSnapshotGroup, "v1"},
                                                            "VolumeSnapshotClass");
}

void AddApiextensionsV1ToScheme(meta::Scheme& scheme) {
  AddWithList<CustomResourceDefinition, CustomResourceDefinitionList>(
      scheme, {kApiextensionsGroup, "v1"}, "CustomResourceDefinition");
}

// The streamed published kinds are not included. If a call throws, the kinds added before it are
// not taken out again here.
void AddToScheme(meta::Scheme& scheme) {
  AddCoreV1ToScheme(scheme);
  AddAppsV1ToScheme(scheme);
  AddRbacV1ToScheme(scheme);
  AddDiscoveryV1ToScheme(scheme);
  AddStorageV1ToScheme(scheme);
  AddSnapshotV1ToScheme(scheme);
  AddApiextensionsV1ToScheme(scheme);
}

}  // namespace sentrel::apis::core
