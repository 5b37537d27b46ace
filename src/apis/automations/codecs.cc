// The group's registration and the field-table codecs of its kinds,
// instantiated once here.
#include "apis/automations/automation.h"
#include "apis/automations/automation_definition.h"
#include "apis/automations/plugins.h"
#include "apis/automations/register.h"
#include "config/domains.h"

namespace sentrel::apis::automations {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(ActionPlugin)
SENTREL_DEFINE_KIND_CODEC(ActionPluginList)
SENTREL_DEFINE_KIND_CODEC(Automation)
SENTREL_DEFINE_KIND_CODEC(AutomationList)
SENTREL_DEFINE_KIND_CODEC(AutomationDefinition)
SENTREL_DEFINE_KIND_CODEC(AutomationDefinitionList)
SENTREL_DEFINE_KIND_CODEC(TriggerPlugin)
SENTREL_DEFINE_KIND_CODEC(TriggerPluginList)

meta::GroupVersion GroupVersion() { return {std::string(config::kAgentAutomationsGroup), "v1"}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  meta::AddWithList<ActionPlugin, ActionPluginList>(scheme, gv, "ActionPlugin");
  meta::AddWithList<Automation, AutomationList>(scheme, gv, "Automation");
  meta::AddWithList<AutomationDefinition, AutomationDefinitionList>(scheme, gv,
                                                                    "AutomationDefinition");
  meta::AddWithList<TriggerPlugin, TriggerPluginList>(scheme, gv, "TriggerPlugin");
}

}  // namespace sentrel::apis::automations
