// The backup-plugin group (the backup-plugin domain, version v1alpha1):
// `AddToScheme` registers PluginConfiguration and Server, each with its list
// kind, under the names of their records. The agent's shared scheme holds
// the group; the agent only decodes and applies its objects.
//
// Deep copies: every record of the group is a plain value, so copying a
// record is its deep copy.
//
// Codecs: the field-table codec of every kind is instantiated once, in
// codecs.cc.
#pragma once

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::drenn {

// The backup-plugin group and "v1alpha1".
platform::kube::meta::GroupVersion GroupVersion();

// Throws platform::kube::meta::SchemeError when one of the kinds is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::drenn
