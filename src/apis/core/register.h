// Registration of the built-in kinds the agent reads or writes in a scheme,
// one function per API group and version, and all of them at once. Each
// function throws platform::kube::meta::SchemeError when one of its kinds is registered
// already.
#pragma once

#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

inline constexpr const char* kCoreGroup = "";
inline constexpr const char* kAppsGroup = "apps";
inline constexpr const char* kRbacGroup = "rbac.authorization.k8s.io";
inline constexpr const char* kDiscoveryGroup = "discovery.k8s.io";
inline constexpr const char* kStorageGroup = "storage.k8s.io";
inline constexpr const char* kSnapshotGroup = "snapshot.storage.k8s.io";
inline constexpr const char* kApiextensionsGroup = "apiextensions.k8s.io";

// v1: ConfigMap, Secret, Pod, Service, Namespace, ServiceAccount, Node.
void AddCoreV1ToScheme(platform::kube::meta::Scheme& scheme);
// apps/v1: Deployment.
void AddAppsV1ToScheme(platform::kube::meta::Scheme& scheme);
// rbac.authorization.k8s.io/v1: Role, RoleBinding, ClusterRole.
void AddRbacV1ToScheme(platform::kube::meta::Scheme& scheme);
// discovery.k8s.io/v1: EndpointSlice.
void AddDiscoveryV1ToScheme(platform::kube::meta::Scheme& scheme);
// storage.k8s.io/v1: StorageClass.
void AddStorageV1ToScheme(platform::kube::meta::Scheme& scheme);
// snapshot.storage.k8s.io/v1: VolumeSnapshotClass.
void AddSnapshotV1ToScheme(platform::kube::meta::Scheme& scheme);
// apiextensions.k8s.io/v1: CustomResourceDefinition.
void AddApiextensionsV1ToScheme(platform::kube::meta::Scheme& scheme);

// Each of the above, every kind with its list kind.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::core
