// The agent tasks group (version v1): Task, TaskApproval, TaskDefinition and
// MaintenanceWindow. `AddToScheme` registers each kind with its list kind,
// under the name of its record, in the group's order (MaintenanceWindow,
// Task, TaskApproval, TaskDefinition). None of the kinds is entered in the
// kind registry of resource references.
//
// Codecs: the field-table codec of every kind is instantiated once, in
// codecs.cc.
#pragma once

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::tasks {

// The agent tasks group and "v1".
platform::kube::meta::GroupVersion GroupVersion();

// Throws platform::kube::meta::SchemeError when one of the kinds is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::tasks
