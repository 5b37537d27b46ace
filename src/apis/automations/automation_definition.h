// The AutomationDefinition kind of the agent automations group: one sort of
// automation, with its display texts, visibility, category, minimum
// cooldown, the schema of its parameters (JSON; YAML is read as well) and
// its two ordered pipelines of steps. It has no status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::automations {

struct TriggerStep {
  std::string name;
  std::string type;
  // RawExtension; null when empty.
  json::Json parameters_template;
  std::string condition;
  std::string assert_;
  std::string assert_message;
  bool continue_on_false = false;

  bool operator==(const TriggerStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &TriggerStep::name},
      json::Field{"type", &TriggerStep::type},
      json::Field{"parametersTemplate", &TriggerStep::parameters_template},
      json::Field{"condition", &TriggerStep::condition, json::kOmitEmpty},
      json::Field{"assert", &TriggerStep::assert_, json::kOmitEmpty},
      json::Field{"assertMessage", &TriggerStep::assert_message, json::kOmitEmpty},
      json::Field{"continueOnFalse", &TriggerStep::continue_on_false, json::kOmitEmpty},
  };
};

struct ActionStep {
  std::string name;
  std::string type;
  // RawExtension; null when empty.
  json::Json parameters_template;
  std::string condition;
  std::string assert_;
  std::string assert_message;
  bool continue_on_error = false;

  bool operator==(const ActionStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ActionStep::name},
      json::Field{"type", &ActionStep::type},
      json::Field{"parametersTemplate", &ActionStep::parameters_template},
      json::Field{"condition", &ActionStep::condition, json::kOmitEmpty},
      json::Field{"assert", &ActionStep::assert_, json::kOmitEmpty},
      json::Field{"assertMessage", &ActionStep::assert_message, json::kOmitEmpty},
      json::Field{"continueOnError", &ActionStep::continue_on_error, json::kOmitEmpty},
  };
};

struct AutomationDefinitionSpec {
  std::string display_name;
  std::string description;
  // AutomationDefinitionVisibility: no value is interpreted.
  std::string visibility;
  std::string category;
  std::optional<platform::kube::meta::Duration> min_cooldown_period;
  // RawExtension: the JSON schema of the parameters; null when empty.
  json::Json parameter_schema;
  std::optional<std::vector<TriggerStep>> trigger_pipeline;
  std::optional<std::vector<ActionStep>> action_pipeline;

  bool operator==(const AutomationDefinitionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &AutomationDefinitionSpec::display_name},
      json::Field{"description", &AutomationDefinitionSpec::description, json::kOmitEmpty},
      json::Field{"visibility", &AutomationDefinitionSpec::visibility, json::kOmitEmpty},
      json::Field{"category", &AutomationDefinitionSpec::category, json::kOmitEmpty},
      json::Field{"minCooldownPeriod", &AutomationDefinitionSpec::min_cooldown_period,
                  json::kOmitEmpty},
      json::Field{"parameterSchema", &AutomationDefinitionSpec::parameter_schema},
      json::Field{"triggerPipeline", &AutomationDefinitionSpec::trigger_pipeline},
      json::Field{"actionPipeline", &AutomationDefinitionSpec::action_pipeline},
  };
};

struct AutomationDefinition {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  AutomationDefinitionSpec spec;

  bool operator==(const AutomationDefinition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AutomationDefinition::type_meta, json::kInline},
      json::Field{"metadata", &AutomationDefinition::metadata},
      json::Field{"spec", &AutomationDefinition::spec},
  };
};

struct AutomationDefinitionList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<AutomationDefinition>> items;

  bool operator==(const AutomationDefinitionList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AutomationDefinitionList::type_meta, json::kInline},
      json::Field{"metadata", &AutomationDefinitionList::metadata},
      json::Field{"items", &AutomationDefinitionList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(AutomationDefinition);
SENTREL_DECLARE_KIND_CODEC(AutomationDefinitionList);

}  // namespace sentrel::apis::automations
