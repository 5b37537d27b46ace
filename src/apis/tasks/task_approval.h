// The TaskApproval kind of the agent tasks group: an approval request (the
// approval configuration of a task's gate) with its decision. The approval
// of a task's gate is named after the task (ApprovalName in task.h). The
// group converts it into no protocol message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/tasks/task.h"

namespace sentrel::apis::tasks {

struct ApprovalDetails {
  std::string approved_by;
  // Written as null when unset.
  platform::kube::meta::Time approved_at;
  std::string reason;

  bool operator==(const ApprovalDetails&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"approvedBy", &ApprovalDetails::approved_by},
      json::Field{"approvedAt", &ApprovalDetails::approved_at},
      json::Field{"reason", &ApprovalDetails::reason, json::kOmitEmpty},
  };
};

struct RejectionDetails {
  std::string rejected_by;
  // Written as null when unset.
  platform::kube::meta::Time rejected_at;
  std::string reason;

  bool operator==(const RejectionDetails&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"rejectedBy", &RejectionDetails::rejected_by},
      json::Field{"rejectedAt", &RejectionDetails::rejected_at},
      json::Field{"reason", &RejectionDetails::reason, json::kOmitEmpty},
  };
};

struct TaskApprovalStatus {
  std::string phase;
  std::optional<ApprovalDetails> approval;
  std::optional<RejectionDetails> rejection;
  std::optional<platform::kube::meta::Time> expires_at;
  // Merged by `type` under strategic merge patch.
  std::vector<platform::kube::meta::Condition> conditions;
  std::string last_activity_phase;

  bool operator==(const TaskApprovalStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &TaskApprovalStatus::phase, json::kOmitEmpty},
      json::Field{"approval", &TaskApprovalStatus::approval, json::kOmitEmpty},
      json::Field{"rejection", &TaskApprovalStatus::rejection, json::kOmitEmpty},
      json::Field{"expiresAt", &TaskApprovalStatus::expires_at, json::kOmitEmpty},
      json::Field{"conditions", &TaskApprovalStatus::conditions, json::kOmitEmpty},
      json::Field{"lastActivityPhase", &TaskApprovalStatus::last_activity_phase, json::kOmitEmpty},
  };
};

struct TaskApproval {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  TaskApprovalSpec spec;
  TaskApprovalStatus status;

  bool operator==(const TaskApproval&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TaskApproval::type_meta, json::kInline},
      json::Field{"metadata", &TaskApproval::metadata},
      json::Field{"spec", &TaskApproval::spec},
      json::Field{"status", &TaskApproval::status},
  };
};

struct TaskApprovalList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<TaskApproval>> items;

  bool operator==(const TaskApprovalList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TaskApprovalList::type_meta, json::kInline},
      json::Field{"metadata", &TaskApprovalList::metadata},
      json::Field{"items", &TaskApprovalList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(TaskApproval);
SENTREL_DECLARE_KIND_CODEC(TaskApprovalList);

}  // namespace sentrel::apis::tasks
