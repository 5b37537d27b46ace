/*
 * Builds the public protobuf messages from stored automation records, and decides whether an
 * automation may execute now. Conversion runs from the outside in: the overload for an automation
 * calls the one for its status, which calls those for the last trigger evaluation, the last action
 * execution and the pending task, each returning a fresh message by value. Optional parts of a
 * record stay unset when absent, so a reader can tell absence from a zero. SetCooldownFrom and
 * CheckExecutionBlock meet in the status's cooldown end: the first writes it, the second compares
 * it with the clock.
 */
#include <algorithm>
#include <chrono>

#include "carried/apis/automations/operations.h"
#include "carried/apis/tasks/values.h"
#include "proto/struct_value.h"

namespace sentrel::apis::automations {

namespace v1 = ::sentr::api::v1;

namespace meta = platform::kube::meta;

using tasks::ToProtoDuration;
using tasks::ToProtoTime;

// The switch has no default label, which lets a compiler warn about an enumerator without a case;
// the return after it serves values outside the enumeration, such as a cast 7.
std::string_view String(ExecutionBlockReason reason) {
  switch (reason) {
    case ExecutionBlockReason::kExecutionAllowed:
      return "allowed";
    case ExecutionBlockReason::kExecutionBlockedPaused:
      return "paused";
    case ExecutionBlockReason::kExecutionBlockedPendingTask:
      return "pending task";
    case ExecutionBlockReason::kExecutionBlockedCooldown:
      return "cooldown";
  }
  return "unknown";
}

v1::AutomationPhase AutomationPhaseToProto(std::string_view phase) {
  if (phase == kAutomationPhaseActive) return v1::AUTOMATION_PHASE_ACTIVE;
  if (phase == kAutomationPhasePaused) return v1::AUTOMATION_PHASE_PAUSED;
  if (phase == kAutomationPhaseError) return v1::AUTOMATION_PHASE_ERROR;
  return v1::AUTOMATION_PHASE_UNSPECIFIED;
}

v1::Automation ToProto(const Automation& automation) {
  const AutomationSpec& spec = automation.spec;
  v1::Automation out;
  *out.mutable_resource_ref() = spec.resource_ref.ToProtoDetails();
  *out.mutable_interval() = ToProtoDuration(spec.interval);
  *out.mutable_status() = ToProto(automation.status);
  *out.mutable_create_time() = ToProtoTime(automation.metadata.creation_timestamp);
  out.set_automation_id(automation.metadata.name);
  out.set_project_id(spec.project_id);
  out.set_display_name(spec.display_name);
  out.set_automation_definition_id(spec.automation_definition);
  out.set_paused(spec.paused);
  // Presence decides, not the amount: a configured period of zero is sent as a zero duration.
  if (spec.cooldown_period) *out.mutable_cooldown_period() = ToProtoDuration(*spec.cooldown_period);
  // The result is empty when the parameters are not an object, for example the list [1]; the other
  // fields are sent all the same.
  if (auto parameters = tasks::StructFromYaml(tasks::RawBytes(spec.parameters))) {
    *out.mutable_parameters() = std::move(*parameters);
  }
  return out;
}

v1::AutomationStatus ToProto(const AutomationStatus& status) {
  v1::AutomationStatus out;
  out.set_phase(AutomationPhaseToProto(status.phase));
  if (status.last_trigger_evaluation) {
    *out.mutable_last_trigger_evaluation() = ToProto(*status.last_trigger_evaluation);
  }
  if (status.last_action_execution) {
    *out.mutable_last_action_execution() = ToProto(*status.last_action_execution);
  }
  if (status.pending_task) *out.mutable_pending_task() = ToProto(*status.pending_task);
  if (status.cooldown_until) *out.mutable_cooldown_until() = ToProtoTime(*status.cooldown_until);
  return out;
}

v1::TriggerEvaluation ToProto(const TriggerEvaluationStatus& evaluation) {
  v1::TriggerEvaluation out;
  *out.mutable_time() = ToProtoTime(evaluation.time);
  out.set_fired(evaluation.fired);
  // Setting an empty string would still mark the field as present, so empty reasons are skipped
  // here and in the steps.
  if (!evaluation.reason.empty()) out.set_reason(evaluation.reason);
  for (const auto& [name, step] : evaluation.steps) {
    v1::TriggerStepResult result;
    result.set_fired(step.fired);
    if (!step.reason.empty()) result.set_reason(step.reason);
    if (!step.metadata.empty()) {
      json::Json fields = json::Json::object();
      // Values go in as strings: a ratio of "0.3" arrives as text, not as a number.
      for (const auto& [key, value] : step.metadata) fields[key] = value;
      // A key or value that is not UTF-8 cannot be carried: the step stays,
      // without its metadata.
      if (auto value = proto::ToStructValue(fields)) {
        *result.mutable_metadata() = std::move(*value->mutable_struct_value());
      }
    }
    (*out.mutable_steps())[name] = std::move(result);
  }
  return out;
}

v1::ActionExecution ToProto(const ActionExecutionStatus& execution) {
  v1::ActionExecution out;
  *out.mutable_time() = ToProtoTime(execution.time);
  out.set_success(execution.success);
  // The reference decides, not its name: a reference with an empty name gives a task id that is
  // present but empty.
  if (execution.task_ref) out.set_task_id(execution.task_ref->name);
  if (!execution.error.empty()) out.set_error(execution.error);
  for (const auto& [name, step] : execution.steps) {
    v1::ActionStepResult result;
    result.set_success(step.success);
    if (!step.summary.empty()) result.set_summary(step.summary);
    if (!step.error.empty()) result.set_error(step.error);
    if (step.task_ref) result.set_task_id(step.task_ref->name);
    (*out.mutable_steps())[name] = std::move(result);
  }
  return out;
}

v1::PendingTaskInfo ToProto(const PendingTaskStatus& pending) {
  v1::PendingTaskInfo out;
  out.set_task_id(pending.name);
  out.set_phase(pending.phase);
  *out.mutable_created_at() = ToProtoTime(pending.created_at);
  if (!pending.gate_status.empty()) out.set_gate_status(pending.gate_status);
  return out;
}

std::pair<ExecutionBlockReason, Duration> CheckExecutionBlock(const Automation& automation,
                                                              const Clock& clock) {
  if (automation.spec.paused) return {ExecutionBlockReason::kExecutionBlockedPaused, Duration(0)};
  const AutomationStatus& status = automation.status;
  if (status.pending_task) {
    return {ExecutionBlockReason::kExecutionBlockedPendingTask, Duration(0)};
  }
  if (status.cooldown_until) {
    // Both the whole second and the fraction below come from this one reading, so they cannot
    // disagree.
    const SystemClock::time_point now = clock.SystemNow();
    // Counted in seconds first: a cooldown end may lie outside the range of
    // the clock's own time points.
    const auto until = status.cooldown_until->seconds();
    // Rounds down, also before the epoch, so the fraction now - now_seconds lies from 0 to just
    // under one second.
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    if (until > now_seconds) {
      // Time left beyond the range of a duration saturates, as the peers'
      // clocks do.
      constexpr auto kMaxSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
      // The limit is cut to whole seconds, so every smaller difference fits the cast below without
      // overflow.
      if (until - now_seconds >= kMaxSeconds) {
        return {ExecutionBlockReason::kExecutionBlockedCooldown, Duration::max()};
      }
      // With the end 1 s after the current whole second and the clock 200 ms into it, 1 s - 200 ms
      // leaves 800 ms.
      const Duration left = std::chrono::duration_cast<Duration>(until - now_seconds) -
                            std::chrono::duration_cast<Duration>(now - now_seconds);
      if (left > Duration(0)) return {ExecutionBlockReason::kExecutionBlockedCooldown, left};
    }
  }
  return {ExecutionBlockReason::kExecutionAllowed, Duration(0)};
}

void SetCooldownFrom(Automation& automation, SystemClock::time_point t, Duration minimum) {
  Duration period(0);
  const auto& configured = automation.spec.cooldown_period;
  // A negative period counts as 0: with -30 min configured and a minimum of 5 min, the larger of 0
  // and 5 min gives 5 min.
  if (configured && configured->duration > Duration(0)) period = configured->duration;
  const Duration effective = std::max(period, minimum);
  if (effective <= Duration(0)) return;
  // Replaces the stored end without comparing, even when that one lies later.
  automation.status.cooldown_until =
      meta::Time(t + std::chrono::duration_cast<SystemClock::duration>(effective));
}

}  // namespace sentrel::apis::automations
