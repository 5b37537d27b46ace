// The Automation kind of the agent automations group (version v1): binds one
// automation definition to one resource, with parameter values, an
// evaluation interval, an optional cooldown and a pause flag; its status
// records the last trigger evaluation and action execution, the task it
// waits for, the end of the cooldown and a phase.
//
// Within the agent the kind is data: objects the server sends are decoded
// through the shared scheme and applied, so the keys below are the keys that
// reach the cluster. Its operations are in
// carried/apis/automations/operations.h.
//
// Records are plain values: a copy is a deep copy. A RawExtension member is
// held as a JSON value; null stands for "no bytes" and is written as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/common/resource_ref.h"
#include "apis/core/object_reference.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::automations {

// AutomationPhase: the texts the group recognises.
inline constexpr std::string_view kAutomationPhaseActive = "Active";
inline constexpr std::string_view kAutomationPhasePaused = "Paused";
inline constexpr std::string_view kAutomationPhaseError = "Error";

struct AutomationSpec {
  std::string project_id;
  std::string display_name;
  common::ResourceRef resource_ref;
  std::string automation_definition;
  // RawExtension: a JSON object; null when empty.
  json::Json parameters;
  platform::kube::meta::Duration interval;
  std::optional<platform::kube::meta::Duration> cooldown_period;
  bool paused = false;

  bool operator==(const AutomationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &AutomationSpec::project_id, json::kOmitEmpty},
      json::Field{"displayName", &AutomationSpec::display_name, json::kOmitEmpty},
      json::Field{"resourceRef", &AutomationSpec::resource_ref},
      json::Field{"automationDefinition", &AutomationSpec::automation_definition},
      json::Field{"parameters", &AutomationSpec::parameters},
      json::Field{"interval", &AutomationSpec::interval},
      json::Field{"cooldownPeriod", &AutomationSpec::cooldown_period, json::kOmitEmpty},
      json::Field{"paused", &AutomationSpec::paused, json::kOmitEmpty},
  };
};

struct TriggerStepStatus {
  bool fired = false;
  std::string reason;
  std::map<std::string, std::string> metadata;

  bool operator==(const TriggerStepStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"fired", &TriggerStepStatus::fired},
      json::Field{"reason", &TriggerStepStatus::reason, json::kOmitEmpty},
      json::Field{"metadata", &TriggerStepStatus::metadata, json::kOmitEmpty},
  };
};

struct TriggerEvaluationStatus {
  platform::kube::meta::Time time;
  bool fired = false;
  std::string reason;
  std::map<std::string, TriggerStepStatus> steps;

  bool operator==(const TriggerEvaluationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"time", &TriggerEvaluationStatus::time},
      json::Field{"fired", &TriggerEvaluationStatus::fired},
      json::Field{"reason", &TriggerEvaluationStatus::reason, json::kOmitEmpty},
      json::Field{"steps", &TriggerEvaluationStatus::steps, json::kOmitEmpty},
  };
};

struct ActionStepStatus {
  bool success = false;
  std::string summary;
  std::string error;
  std::optional<core::LocalObjectReference> task_ref;

  bool operator==(const ActionStepStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"success", &ActionStepStatus::success},
      json::Field{"summary", &ActionStepStatus::summary, json::kOmitEmpty},
      json::Field{"error", &ActionStepStatus::error, json::kOmitEmpty},
      json::Field{"taskRef", &ActionStepStatus::task_ref, json::kOmitEmpty},
  };
};

struct ActionExecutionStatus {
  platform::kube::meta::Time time;
  bool success = false;
  std::string error;
  // The Task of the agent tasks group that belongs to the execution.
  std::optional<core::LocalObjectReference> task_ref;
  std::map<std::string, ActionStepStatus> steps;

  bool operator==(const ActionExecutionStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"time", &ActionExecutionStatus::time},
      json::Field{"success", &ActionExecutionStatus::success},
      json::Field{"error", &ActionExecutionStatus::error, json::kOmitEmpty},
      json::Field{"taskRef", &ActionExecutionStatus::task_ref, json::kOmitEmpty},
      json::Field{"steps", &ActionExecutionStatus::steps, json::kOmitEmpty},
  };
};

struct PendingTaskStatus {
  std::string name;
  std::string phase;
  // A GateStatusSummary of the tasks group.
  std::string gate_status;
  platform::kube::meta::Time created_at;

  bool operator==(const PendingTaskStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &PendingTaskStatus::name},
      json::Field{"phase", &PendingTaskStatus::phase},
      json::Field{"gateStatus", &PendingTaskStatus::gate_status, json::kOmitEmpty},
      json::Field{"createdAt", &PendingTaskStatus::created_at},
  };
};

struct AutomationStatus {
  std::string phase;
  std::optional<TriggerEvaluationStatus> last_trigger_evaluation;
  std::optional<ActionExecutionStatus> last_action_execution;
  // Blocks execution while present.
  std::optional<PendingTaskStatus> pending_task;
  // Blocks execution until then.
  std::optional<platform::kube::meta::Time> cooldown_until;
  // Merged by `type` under strategic merge patch.
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const AutomationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &AutomationStatus::phase, json::kOmitEmpty},
      json::Field{"lastTriggerEvaluation", &AutomationStatus::last_trigger_evaluation,
                  json::kOmitEmpty},
      json::Field{"lastActionExecution", &AutomationStatus::last_action_execution,
                  json::kOmitEmpty},
      json::Field{"pendingTask", &AutomationStatus::pending_task, json::kOmitEmpty},
      json::Field{"cooldownUntil", &AutomationStatus::cooldown_until, json::kOmitEmpty},
      json::Field{"conditions", &AutomationStatus::conditions, json::kOmitEmpty},
  };
};

struct Automation {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  AutomationSpec spec;
  AutomationStatus status;

  bool operator==(const Automation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Automation::type_meta, json::kInline},
      json::Field{"metadata", &Automation::metadata},
      json::Field{"spec", &Automation::spec},
      json::Field{"status", &Automation::status},
  };
};

struct AutomationList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<Automation>> items;

  bool operator==(const AutomationList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AutomationList::type_meta, json::kInline},
      json::Field{"metadata", &AutomationList::metadata},
      json::Field{"items", &AutomationList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Automation);
SENTREL_DECLARE_KIND_CODEC(AutomationList);

}  // namespace sentrel::apis::automations
