// The agent domain group (the agent domain, version v1): the agent's own
// Kubernetes API. `AddToScheme` registers its kinds with their list kinds,
// each under the name of its record, in the group's fixed order: the
// sixteen kinds MNEXPipelineConfig, MNEXPipelineRecord, BackupWrapper,
// SentrelApp, SentrelAppRoute, SentrelAppWrapper, SentrelPackage,
// SentrelPackageMetadata, ClusterResource, ClusterWrapper, ExternalService,
// Location, RemotePG, RemoteQuery, ResourcePropagation and
// ScheduledBackupWrapper. Registration never fails on a scheme that does
// not hold the group's kinds already.
//
// Deep copies: every record of the group is a plain value (no shared or
// borrowed parts), so copying a record is its deep copy.
//
// Codecs: the field-table codec of every kind is instantiated once, in
// codecs.cc (the application, package and AI-pipeline kinds),
// cluster_codecs.cc (cluster wrappers, cluster resources, remote Postgres)
// or estate_codecs.cc (backups, locations, queries, propagation).
#pragma once

#include <string>

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::agent {

// The agent domain and "v1".
platform::kube::meta::GroupVersion GroupVersion();

// Throws platform::kube::meta::SchemeError when one of the kinds is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

// kapp-controller's PackageInstall and Package (with their list kinds),
// which the application controller reads; throws platform::kube::meta::SchemeError when
// they are registered already.
void AddKappToScheme(platform::kube::meta::Scheme& scheme);

// "<agent domain>/<suffix>": the agent's finalizer, label and annotation keys.
std::string AgentKey(std::string_view suffix);

}  // namespace sentrel::apis::agent
