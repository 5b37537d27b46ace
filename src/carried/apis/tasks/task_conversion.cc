#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "carried/apis/tasks/conversion.h"
#include "carried/apis/tasks/values.h"
#include "log/log.h"

namespace sentrel::apis::tasks {

namespace v1 = ::sentr::api::v1;

v1::TaskPhase TaskPhaseToProto(std::string_view phase) {
  if (phase == kTaskPhasePending) return v1::TASK_PHASE_PENDING;
  if (phase == kTaskPhaseGateSatisfied) return v1::TASK_PHASE_GATE_SATISFIED;
  if (phase == kTaskPhaseRunning) return v1::TASK_PHASE_RUNNING;
  if (phase == kTaskPhaseCompleted) return v1::TASK_PHASE_COMPLETED;
  if (phase == kTaskPhaseFailed) return v1::TASK_PHASE_FAILED;
  if (phase == kTaskPhaseCancelled) return v1::TASK_PHASE_CANCELLED;
  return v1::TASK_PHASE_UNSPECIFIED;
}

v1::TaskApprovalPhase ApprovalPhaseToProto(std::string_view phase) {
  if (phase == kApprovalPhasePending) return v1::TASK_APPROVAL_PHASE_PENDING;
  if (phase == kApprovalPhaseApproved) return v1::TASK_APPROVAL_PHASE_APPROVED;
  if (phase == kApprovalPhaseRejected) return v1::TASK_APPROVAL_PHASE_REJECTED;
  if (phase == kApprovalPhaseExpired) return v1::TASK_APPROVAL_PHASE_EXPIRED;
  return v1::TASK_APPROVAL_PHASE_UNSPECIFIED;
}

v1::Task ToProto(const Task& task) {
  const TaskSpec& spec = task.spec;
  const TaskStatus& status = task.status;
  v1::Task out;
  out.set_task_id(task.metadata.name);
  out.set_project_id(spec.project_id);
  out.set_type(spec.type);
  if (!spec.display_name.empty()) out.set_display_name(spec.display_name);
  if (!spec.description.empty()) out.set_description(spec.description);
  if (spec.source) *out.mutable_source() = spec.source->ToProtoDetails();
  if (spec.target) *out.mutable_target() = spec.target->ToProtoDetails();
  if (spec.gate) *out.mutable_gate() = ToProto(*spec.gate);
  if (auto parameters = StructFromYaml(RawBytes(spec.parameters))) {
    *out.mutable_parameters() = std::move(*parameters);
  }
  if (spec.timeout && spec.timeout->duration.count() > 0) {
    *out.mutable_timeout() = ToProtoDuration(*spec.timeout);
  }
  if (spec.retry_policy) *out.mutable_retry_policy() = ToProto(*spec.retry_policy);
  if (spec.priority != 0) out.set_priority(Low32(spec.priority));
  out.set_phase(TaskPhaseToProto(status.phase));
  if (status.gate_status) *out.mutable_gate_status() = ToProto(*status.gate_status);
  if (status.execution) *out.mutable_execution() = ToProto(*status.execution);
  if (status.result) *out.mutable_result() = ToProto(*status.result);
  if (status.error) *out.mutable_error() = ToProto(*status.error);
  *out.mutable_create_time() = ToProtoTime(task.metadata.creation_timestamp);
  if (status.terminated_at) *out.mutable_terminated_time() = ToProtoTime(*status.terminated_at);
  return out;
}

v1::TaskGate ToProto(const GateSpec& gate) {
  v1::TaskGate out;
  if (gate.maintenance_window_ref) {
    out.set_maintenance_window_id(gate.maintenance_window_ref->name);
  }
  if (!gate.approval) return out;
  out.set_requires_approval(true);
  *out.mutable_approval_config() = ToProto(*gate.approval);
  return out;
}

v1::TaskApprovalConfig ToProto(const TaskApprovalSpec& approval) {
  v1::TaskApprovalConfig out;
  out.set_description(approval.description);
  if (approval.expires_after)
    *out.mutable_expires_after() = ToProtoDuration(*approval.expires_after);
  if (approval.require_reason) out.set_require_reason(true);
  return out;
}

v1::TaskGateStatus ToProto(const GateStatus& status) {
  v1::TaskGateStatus out;
  if (status.maintenance_window) {
    *out.mutable_maintenance_window() = ToProto(*status.maintenance_window);
  }
  if (status.approval) {
    if (auto approval = ToApprovalGateStatusProto(*status.approval)) {
      *out.mutable_approval() = std::move(*approval);
    }
  }
  return out;
}

v1::GateConditionStatus ToProto(const GateCondition& condition) {
  v1::GateConditionStatus out;
  out.set_satisfied(condition.satisfied);
  if (!condition.reason.empty()) out.set_reason(condition.reason);
  return out;
}

std::optional<v1::ApprovalGateStatus> ToApprovalGateStatusProto(const GateCondition& condition) {
  if (!condition.approval) return std::nullopt;
  const ApprovalConditionDetails& details = *condition.approval;
  v1::ApprovalGateStatus out;
  out.set_phase(ApprovalPhaseToProto(details.phase));
  if (!details.reason.empty()) out.set_reason(details.reason);
  if (details.phase == kApprovalPhaseApproved) {
    if (!details.decided_by.empty()) out.set_approved_by(details.decided_by);
    if (details.decided_at) *out.mutable_approved_at() = ToProtoTime(*details.decided_at);
  } else if (details.phase == kApprovalPhaseRejected) {
    if (!details.decided_by.empty()) out.set_rejected_by(details.decided_by);
    if (details.decided_at) *out.mutable_rejected_at() = ToProtoTime(*details.decided_at);
  }
  if (!out.has_reason() && !condition.reason.empty()) out.set_reason(condition.reason);
  return out;
}

v1::TaskExecutionStatus ToProto(const ExecutionStatus& execution) {
  v1::TaskExecutionStatus out;
  if (execution.started_at) *out.mutable_started_at() = ToProtoTime(*execution.started_at);
  if (execution.completed_at) *out.mutable_completed_at() = ToProtoTime(*execution.completed_at);
  out.set_attempts(Low32(execution.attempts));
  return out;
}

v1::TaskResult ToProto(const TaskResult& result) {
  v1::TaskResult out;
  out.set_success(result.success);
  if (!result.summary.empty()) out.set_summary(result.summary);
  return out;
}

v1::TaskError ToProto(const TaskError& error) {
  v1::TaskError out;
  out.set_code(error.code);
  out.set_message(error.message);
  out.set_retryable(error.retryable);
  return out;
}

std::optional<double> ParseFloat64(std::string_view text, std::string* error) {
  const std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (s.empty() || end != begin + s.size()) {
    if (error) *error = "parsing \"" + s + "\": invalid syntax";
    return std::nullopt;
  }
  // strtod reports overflow and underflow alike as ERANGE; only overflow
  // (a result of infinite size from finite text) is a failure, a tiny value
  // is a value.
  if (errno == ERANGE && std::isinf(value)) {
    if (error) *error = "parsing \"" + s + "\": value out of range";
    return std::nullopt;
  }
  return value;
}

v1::TaskRetryPolicy ToProto(const RetryPolicy& policy) {
  v1::TaskRetryPolicy out;
  *out.mutable_initial_delay() = ToProtoDuration(policy.initial_delay);
  *out.mutable_max_delay() = ToProtoDuration(policy.max_delay);
  out.set_max_retries(Low32(policy.max_retries));
  if (policy.backoff_multiplier.empty()) return out;
  std::string error;
  std::optional<double> multiplier = ParseFloat64(policy.backoff_multiplier, &error);
  if (!multiplier) {
    log::Warn().Err(error).Msg("unable to parse backoff multiplier, defaulting to 2.0");
    multiplier = 2.0;
  }
  out.set_backoff_multiplier(*multiplier);
  return out;
}

}  // namespace sentrel::apis::tasks
