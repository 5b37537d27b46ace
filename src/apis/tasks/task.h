// The Task kind of the agent tasks group (version v1): one unit of work on a
// resource, with the gates that must open before it may run (a maintenance
// window, an approval), its parameters, retry policy and outcome. Also the
// records a task shares with the group's other kinds: the approval
// configuration (the `spec` of TaskApproval), the notification actions and
// the typed phase texts.
//
// The agent runs no controller for the group: objects the server sends are
// decoded through the shared scheme and applied, so the keys below are the
// keys that reach the cluster. The conversions into the public protocol
// messages are in carried/apis/tasks/conversion.h.
//
// Records are plain values (no shared or borrowed parts): a copy is a deep
// copy. A RawExtension member (`parameters`) is held as a JSON value; null
// stands for "no bytes" and is written as null.
#pragma once

#include <cstdint>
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

namespace sentrel::apis::tasks {

// TaskPhase.
inline constexpr std::string_view kTaskPhasePending = "Pending";
inline constexpr std::string_view kTaskPhaseGateSatisfied = "GateSatisfied";
inline constexpr std::string_view kTaskPhaseRunning = "Running";
inline constexpr std::string_view kTaskPhaseCompleted = "Completed";
inline constexpr std::string_view kTaskPhaseFailed = "Failed";
inline constexpr std::string_view kTaskPhaseCancelled = "Cancelled";

// TaskApprovalPhase.
inline constexpr std::string_view kApprovalPhasePending = "Pending";
inline constexpr std::string_view kApprovalPhaseApproved = "Approved";
inline constexpr std::string_view kApprovalPhaseRejected = "Rejected";
inline constexpr std::string_view kApprovalPhaseExpired = "Expired";

// GateStatusSummary.
inline constexpr std::string_view kGatesSatisfied = "Satisfied";
inline constexpr std::string_view kGatesAwaitingMaintenanceWindow = "AwaitingMaintenanceWindow";
inline constexpr std::string_view kGatesAwaitingApproval = "AwaitingApproval";
inline constexpr std::string_view kGatesAwaitingBoth = "AwaitingBoth";

// Exact, case-sensitive: "Completed", "Failed" and "Cancelled".
bool IsTerminalTaskPhase(std::string_view phase);
// Exact, case-sensitive: "Approved", "Rejected" and "Expired".
bool IsTerminalApprovalPhase(std::string_view phase);

struct NotificationAction {
  core::LocalObjectReference notification_ref;
  std::string condition;

  bool operator==(const NotificationAction&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"notificationRef", &NotificationAction::notification_ref},
      json::Field{"condition", &NotificationAction::condition, json::kOmitEmpty},
  };
};

struct ExternalReference {
  std::string system;
  std::string id;
  std::string url;

  bool operator==(const ExternalReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"system", &ExternalReference::system},
      json::Field{"id", &ExternalReference::id},
      json::Field{"url", &ExternalReference::url, json::kOmitEmpty},
  };
};

struct ApprovalNotifications {
  std::vector<NotificationAction> on_pending;
  std::vector<NotificationAction> on_approved;
  std::vector<NotificationAction> on_rejected;
  std::vector<NotificationAction> on_expired;

  bool operator==(const ApprovalNotifications&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"onPending", &ApprovalNotifications::on_pending, json::kOmitEmpty},
      json::Field{"onApproved", &ApprovalNotifications::on_approved, json::kOmitEmpty},
      json::Field{"onRejected", &ApprovalNotifications::on_rejected, json::kOmitEmpty},
      json::Field{"onExpired", &ApprovalNotifications::on_expired, json::kOmitEmpty},
  };
};

// The approval configuration of a task's gate, and the `spec` of a
// TaskApproval.
struct TaskApprovalSpec {
  std::string project_id;
  std::string description;
  std::optional<platform::kube::meta::Duration> expires_after;
  bool require_reason = false;
  std::optional<ExternalReference> external_ref;
  std::optional<ApprovalNotifications> notifications;

  bool operator==(const TaskApprovalSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &TaskApprovalSpec::project_id, json::kOmitEmpty},
      json::Field{"description", &TaskApprovalSpec::description},
      json::Field{"expiresAfter", &TaskApprovalSpec::expires_after, json::kOmitEmpty},
      json::Field{"requireReason", &TaskApprovalSpec::require_reason, json::kOmitEmpty},
      json::Field{"externalRef", &TaskApprovalSpec::external_ref, json::kOmitEmpty},
      json::Field{"notifications", &TaskApprovalSpec::notifications, json::kOmitEmpty},
  };
};

struct GateSpec {
  std::optional<core::LocalObjectReference> maintenance_window_ref;
  std::optional<TaskApprovalSpec> approval;
  // GateCheckMode: free text.
  std::string mode;

  bool operator==(const GateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maintenanceWindowRef", &GateSpec::maintenance_window_ref, json::kOmitEmpty},
      json::Field{"approval", &GateSpec::approval, json::kOmitEmpty},
      json::Field{"mode", &GateSpec::mode, json::kOmitEmpty},
  };
};

struct SecretKeySelector {
  std::string name;
  std::string key;

  bool operator==(const SecretKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &SecretKeySelector::name},
      json::Field{"key", &SecretKeySelector::key},
  };
};

// A further source of parameters; carried, never interpreted here.
struct ParameterSource {
  std::optional<core::LocalObjectReference> secret_ref;
  std::optional<SecretKeySelector> secret_key_ref;
  std::optional<core::LocalObjectReference> config_map_ref;
  std::string prefix;
  std::string parameter;
  bool optional = false;
  bool owned = false;

  bool operator==(const ParameterSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secretRef", &ParameterSource::secret_ref, json::kOmitEmpty},
      json::Field{"secretKeyRef", &ParameterSource::secret_key_ref, json::kOmitEmpty},
      json::Field{"configMapRef", &ParameterSource::config_map_ref, json::kOmitEmpty},
      json::Field{"prefix", &ParameterSource::prefix, json::kOmitEmpty},
      json::Field{"parameter", &ParameterSource::parameter, json::kOmitEmpty},
      json::Field{"optional", &ParameterSource::optional, json::kOmitEmpty},
      json::Field{"owned", &ParameterSource::owned, json::kOmitEmpty},
  };
};

struct RetryPolicy {
  int64_t max_retries = 0;
  platform::kube::meta::Duration initial_delay;
  platform::kube::meta::Duration max_delay;
  // A decimal number in a text, not a JSON number.
  std::string backoff_multiplier;

  bool operator==(const RetryPolicy&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maxRetries", &RetryPolicy::max_retries},
      json::Field{"initialDelay", &RetryPolicy::initial_delay},
      json::Field{"maxDelay", &RetryPolicy::max_delay},
      json::Field{"backoffMultiplier", &RetryPolicy::backoff_multiplier, json::kOmitEmpty},
  };
};

struct TaskNotifications {
  std::vector<NotificationAction> on_start;
  std::vector<NotificationAction> on_success;
  std::vector<NotificationAction> on_failure;
  std::vector<NotificationAction> on_cancel;
  std::vector<NotificationAction> on_retry;

  bool operator==(const TaskNotifications&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"onStart", &TaskNotifications::on_start, json::kOmitEmpty},
      json::Field{"onSuccess", &TaskNotifications::on_success, json::kOmitEmpty},
      json::Field{"onFailure", &TaskNotifications::on_failure, json::kOmitEmpty},
      json::Field{"onCancel", &TaskNotifications::on_cancel, json::kOmitEmpty},
      json::Field{"onRetry", &TaskNotifications::on_retry, json::kOmitEmpty},
  };
};

struct TaskSpec {
  std::string project_id;
  std::string type;
  std::string display_name;
  std::string description;
  std::optional<common::ResourceRef> source;
  std::optional<common::ResourceRef> target;
  std::optional<GateSpec> gate;
  // 0: none given.
  int64_t priority = 0;
  // RawExtension: expected to be an object; null when empty.
  json::Json parameters;
  std::vector<ParameterSource> parameters_from;
  std::optional<platform::kube::meta::Duration> timeout;
  std::optional<RetryPolicy> retry_policy;
  std::optional<TaskNotifications> notifications;
  std::optional<platform::kube::meta::Duration> ttl_after_termination;

  bool operator==(const TaskSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &TaskSpec::project_id, json::kOmitEmpty},
      json::Field{"type", &TaskSpec::type},
      json::Field{"displayName", &TaskSpec::display_name, json::kOmitEmpty},
      json::Field{"description", &TaskSpec::description, json::kOmitEmpty},
      json::Field{"source", &TaskSpec::source, json::kOmitEmpty},
      json::Field{"target", &TaskSpec::target, json::kOmitEmpty},
      json::Field{"gate", &TaskSpec::gate, json::kOmitEmpty},
      json::Field{"priority", &TaskSpec::priority, json::kOmitEmpty},
      json::Field{"parameters", &TaskSpec::parameters},
      json::Field{"parametersFrom", &TaskSpec::parameters_from, json::kOmitEmpty},
      json::Field{"timeout", &TaskSpec::timeout, json::kOmitEmpty},
      json::Field{"retryPolicy", &TaskSpec::retry_policy, json::kOmitEmpty},
      json::Field{"notifications", &TaskSpec::notifications, json::kOmitEmpty},
      json::Field{"ttlAfterTermination", &TaskSpec::ttl_after_termination, json::kOmitEmpty},
  };
};

struct ApprovalConditionDetails {
  std::string phase;
  std::string decided_by;
  std::optional<platform::kube::meta::Time> decided_at;
  std::string reason;

  bool operator==(const ApprovalConditionDetails&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &ApprovalConditionDetails::phase, json::kOmitEmpty},
      json::Field{"decidedBy", &ApprovalConditionDetails::decided_by, json::kOmitEmpty},
      json::Field{"decidedAt", &ApprovalConditionDetails::decided_at, json::kOmitEmpty},
      json::Field{"reason", &ApprovalConditionDetails::reason, json::kOmitEmpty},
  };
};

struct GateCondition {
  bool satisfied = false;
  std::string reason;
  std::optional<ApprovalConditionDetails> approval;

  bool operator==(const GateCondition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"satisfied", &GateCondition::satisfied},
      json::Field{"reason", &GateCondition::reason, json::kOmitEmpty},
      json::Field{"approval", &GateCondition::approval, json::kOmitEmpty},
  };
};

struct GateStatus {
  std::optional<GateCondition> maintenance_window;
  std::optional<GateCondition> approval;

  bool operator==(const GateStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maintenanceWindow", &GateStatus::maintenance_window, json::kOmitEmpty},
      json::Field{"approval", &GateStatus::approval, json::kOmitEmpty},
  };
};

struct ExecutionStatus {
  std::optional<platform::kube::meta::Time> started_at;
  std::optional<platform::kube::meta::Time> completed_at;
  int64_t attempts = 0;

  bool operator==(const ExecutionStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"startedAt", &ExecutionStatus::started_at, json::kOmitEmpty},
      json::Field{"completedAt", &ExecutionStatus::completed_at, json::kOmitEmpty},
      json::Field{"attempts", &ExecutionStatus::attempts},
  };
};

struct TaskResult {
  bool success = false;
  std::string summary;

  bool operator==(const TaskResult&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"success", &TaskResult::success},
      json::Field{"summary", &TaskResult::summary, json::kOmitEmpty},
  };
};

struct TaskError {
  std::string code;
  std::string message;
  bool retryable = false;

  bool operator==(const TaskError&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"code", &TaskError::code},
      json::Field{"message", &TaskError::message},
      json::Field{"retryable", &TaskError::retryable},
  };
};

struct TaskStatus {
  std::string phase;
  std::optional<GateStatus> gate_status;
  std::optional<ExecutionStatus> execution;
  std::optional<TaskResult> result;
  std::optional<TaskError> error;
  std::optional<platform::kube::meta::Time> terminated_at;
  // Merged by `type` under strategic merge patch.
  std::vector<platform::kube::meta::Condition> conditions;
  std::string last_activity_phase;

  bool operator==(const TaskStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &TaskStatus::phase, json::kOmitEmpty},
      json::Field{"gateStatus", &TaskStatus::gate_status, json::kOmitEmpty},
      json::Field{"execution", &TaskStatus::execution, json::kOmitEmpty},
      json::Field{"result", &TaskStatus::result, json::kOmitEmpty},
      json::Field{"error", &TaskStatus::error, json::kOmitEmpty},
      json::Field{"terminatedAt", &TaskStatus::terminated_at, json::kOmitEmpty},
      json::Field{"conditions", &TaskStatus::conditions, json::kOmitEmpty},
      json::Field{"lastActivityPhase", &TaskStatus::last_activity_phase, json::kOmitEmpty},
  };
};

struct Task {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  TaskSpec spec;
  TaskStatus status;

  bool operator==(const Task&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Task::type_meta, json::kInline},
      json::Field{"metadata", &Task::metadata},
      json::Field{"spec", &Task::spec},
      json::Field{"status", &Task::status},
  };
};

struct TaskList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<Task>> items;

  bool operator==(const TaskList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TaskList::type_meta, json::kInline},
      json::Field{"metadata", &TaskList::metadata},
      json::Field{"items", &TaskList::items},
  };
};

// The gate summary: an absent condition counts as satisfied.
std::string_view Summary(const GateStatus& status);
// The empty text for an absent gate status.
std::string_view Summary(const std::optional<GateStatus>& status);

// "<task name>-approval" when the task's gate has an approval (the name of
// its TaskApproval), else "".
std::string ApprovalName(const Task& task);

// "namespace/name (apiVersion Kind=kind)" of the target reference, else of
// the source reference, else "".
std::string ResourceKey(const Task& task);

SENTREL_DECLARE_KIND_CODEC(Task);
SENTREL_DECLARE_KIND_CODEC(TaskList);

}  // namespace sentrel::apis::tasks
