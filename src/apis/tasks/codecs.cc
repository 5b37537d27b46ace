// The group's registration and the field-table codecs of its kinds,
// instantiated once here.
#include "apis/tasks/maintenance_window.h"
#include "apis/tasks/register.h"
#include "apis/tasks/task.h"
#include "apis/tasks/task_approval.h"
#include "apis/tasks/task_definition.h"
#include "config/domains.h"

namespace sentrel::apis::tasks {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(MaintenanceWindow)
SENTREL_DEFINE_KIND_CODEC(MaintenanceWindowList)
SENTREL_DEFINE_KIND_CODEC(Task)
SENTREL_DEFINE_KIND_CODEC(TaskList)
SENTREL_DEFINE_KIND_CODEC(TaskApproval)
SENTREL_DEFINE_KIND_CODEC(TaskApprovalList)
SENTREL_DEFINE_KIND_CODEC(TaskDefinition)
SENTREL_DEFINE_KIND_CODEC(TaskDefinitionList)

meta::GroupVersion GroupVersion() { return {std::string(config::kAgentTasksGroup), "v1"}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  meta::AddWithList<MaintenanceWindow, MaintenanceWindowList>(scheme, gv, "MaintenanceWindow");
  meta::AddWithList<Task, TaskList>(scheme, gv, "Task");
  meta::AddWithList<TaskApproval, TaskApprovalList>(scheme, gv, "TaskApproval");
  meta::AddWithList<TaskDefinition, TaskDefinitionList>(scheme, gv, "TaskDefinition");
}

}  // namespace sentrel::apis::tasks
