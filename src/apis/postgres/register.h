// Registration of the Postgres operator's kinds in a scheme, under the
// operator's API group (`postgresql.` followed by the operator domain),
// version v1. Every kind is registered together with its list kind, each
// under the name of its record: Backup, Cluster, ClusterImageCatalog,
// Database, FailoverQuorum, ImageCatalog, Pooler, Publication,
// ScheduledBackup and Subscription, in that order.
//
// Deep copies: every record of the group is a plain value (texts, numbers,
// optionals, vectors, maps, nested records and JSON values held by value,
// no shared or borrowed parts), so copying a record is its deep copy: the
// copy can be changed without touching its source, and an absent optional,
// list or map stays apart from an empty one. Kinds travel through the
// scheme as TypedObjects, which copy their record the same way.
#pragma once

#include <string>
#include <string_view>

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

// The operator's API group and version.
platform::kube::meta::GroupVersion SchemeGroupVersion();

// Registers the ten kinds and their list kinds; throws platform::kube::meta::SchemeError
// when one of them is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

// The community Postgres operator's API group. Its `Cluster` has the fields
// the agent reads under the same keys, so the same record serves it.
inline constexpr std::string_view kCommunityGroup = "postgresql.cnpg.io";
platform::kube::meta::GroupVersion CommunitySchemeGroupVersion();

// Registers Cluster and ClusterList under the community group, version v1.
// Register the operator's own kinds first: a record's first registration is
// the kind its typed calls use.
void AddCommunityClusterToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::postgres
