// The agent automations group (version v1): Automation,
// AutomationDefinition, ActionPlugin and TriggerPlugin. `AddToScheme`
// registers each kind with its list kind, under the name of its record, in
// the group's order (ActionPlugin, Automation, AutomationDefinition,
// TriggerPlugin). The group's `Automation` stands for
// RESOURCE_REF_KIND_AUTOMATION in the kind registry of resource references,
// which holds that entry from its start.
//
// Codecs: the field-table codec of every kind is instantiated once, in
// codecs.cc.
#pragma once

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::automations {

// The agent automations group and "v1".
platform::kube::meta::GroupVersion GroupVersion();

// Throws platform::kube::meta::SchemeError when one of the kinds is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::automations
