// The tasks group: golden JSON of every kind through the shared scheme and
// the small operations.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <typeinfo>

#include "apis/shared_scheme.h"
#include "apis/tasks/maintenance_window.h"
#include "apis/tasks/register.h"
#include "apis/tasks/task.h"
#include "apis/tasks/task_approval.h"
#include "apis/tasks/task_definition.h"
#include "config/domains.h"

namespace sentrel::apis::tasks {

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string ReadTasksTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_TASKS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TasksV1() { return std::string(config::kAgentTasksGroup) + "/v1"; }

class TasksKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

TEST_F(TasksKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    const char* kind;
    const std::type_info& type;
  } cases[] = {
      {"task", "Task", typeid(Task)},
      {"task_approval", "TaskApproval", typeid(TaskApproval)},
      {"task_definition", "TaskDefinition", typeid(TaskDefinition)},
      {"maintenance_window", "MaintenanceWindow", typeid(MaintenanceWindow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta::TypedObject o = scheme_.Decode(ReadTasksTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), GroupVersion().WithKind(c.kind));
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadTasksTestdata(std::string(c.name) + ".golden.json");
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST_F(TasksKindsTest, EmptyObjects) {
  const std::string v1 = TasksV1();
  auto head = [&](const char* kind) {
    return std::string(R"({"kind":")") + kind + R"(","apiVersion":")" + v1 + R"(",)";
  };
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      {"Task", head("Task") + R"("metadata":{"creationTimestamp":null},)"
                              R"("spec":{"type":"","parameters":null},"status":{}})"},
      {"TaskList", head("TaskList") + R"("metadata":{},"items":null})"},
      {"TaskApproval", head("TaskApproval") + R"("metadata":{"creationTimestamp":null},)"
                                              R"("spec":{"description":""},"status":{}})"},
      {"TaskApprovalList", head("TaskApprovalList") + R"("metadata":{},"items":null})"},
      {"TaskDefinition", head("TaskDefinition") +
                             R"("metadata":{"creationTimestamp":null},)"
                             R"("spec":{"displayName":"","parameterSchema":null}})"},
      {"TaskDefinitionList", head("TaskDefinitionList") + R"("metadata":{},"items":null})"},
      {"MaintenanceWindow", head("MaintenanceWindow") + R"("metadata":{"creationTimestamp":null},)"
                                                        R"("spec":{"schedule":{}},"status":{}})"},
      {"MaintenanceWindowList", head("MaintenanceWindowList") + R"("metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json in = {{"apiVersion", v1}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), c.encoded);
  }
}

TEST_F(TasksKindsTest, EmptyNestedRecordsKeepTheirAlwaysWrittenKeys) {
  // Records inside a kind whose keys are written even when empty.
  struct Case {
    const char* kind;
    Json object;
    const char* pointer;
    Json encoded;
  } cases[] = {
      {"TaskApproval",
       {{"status", {{"approval", {{"approvedBy", "a"}}}, {"rejection", Json::object()}}}},
       "/status",
       {{"approval", {{"approvedBy", "a"}, {"approvedAt", nullptr}}},
        {"rejection", {{"rejectedBy", ""}, {"rejectedAt", nullptr}}}}},
      {"TaskDefinition",
       {{"spec", {{"supportedGates", {{"maintenanceWindow", false}, {"approval", false}}}}}},
       "/spec/supportedGates",
       Json::object()},
      {"MaintenanceWindow",
       {{"spec",
         {{"schedule", {{"oneTime", Json::object()}, {"cron", Json::object()}}},
          {"notifications", {{"preOpen", {{"leadTime", "1m0s"}}}}}}}},
       "/spec",
       {{"schedule",
         {{"cron", {{"start", ""}, {"duration", "0s"}}},
          {"oneTime", {{"start", nullptr}, {"end", nullptr}}}}},
        {"notifications", {{"preOpen", {{"notificationRef", nullptr}, {"leadTime", "1m0s"}}}}}}},
      {"Task",
       {{"spec",
         {{"retryPolicy", Json::object()},
          {"notifications", {{"onCancel", {Json::object()}}}},
          {"gate", {{"approval", Json::object()}}}}},
        {"status",
         {{"execution", Json::object()}, {"result", Json::object()}, {"error", Json::object()}}}},
       "",
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.object["apiVersion"] = TasksV1();
    c.object["kind"] = c.kind;
    Json out = scheme_.ToJson(scheme_.FromJson(c.object));
    if (std::string(c.pointer).empty()) {
      EXPECT_EQ(out["spec"]["retryPolicy"].dump(),
                R"({"maxRetries":0,"initialDelay":"0s","maxDelay":"0s"})");
      EXPECT_EQ(out["spec"]["notifications"].dump(), R"({"onCancel":[{"notificationRef":{}}]})");
      EXPECT_EQ(out["spec"]["gate"].dump(), R"({"approval":{"description":""}})");
      EXPECT_EQ(out["status"].dump(), R"({"execution":{"attempts":0},"result":{"success":false},)"
                                      R"("error":{"code":"","message":"","retryable":false}})");
    } else {
      EXPECT_EQ(out.at(Json::json_pointer(c.pointer)), c.encoded);
    }
  }
}

TEST(TasksOperationsTest, PhasesSummaryAndNames) {
  EXPECT_FALSE(IsTerminalTaskPhase("running"));
  EXPECT_FALSE(IsTerminalTaskPhase("Running"));
  EXPECT_TRUE(IsTerminalTaskPhase("Cancelled"));
  EXPECT_TRUE(IsTerminalTaskPhase("Failed"));
  EXPECT_FALSE(IsTerminalTaskPhase("completed"));
  EXPECT_TRUE(IsTerminalApprovalPhase("Expired"));
  EXPECT_FALSE(IsTerminalApprovalPhase("Pending"));

  const GateCondition open{.satisfied = true};
  const GateCondition closed{};
  EXPECT_EQ(Summary(std::optional<GateStatus>()), "");
  EXPECT_EQ(Summary(GateStatus{}), "Satisfied");
  EXPECT_EQ(Summary(GateStatus{.approval = closed}), "AwaitingApproval");
  EXPECT_EQ(Summary(GateStatus{.maintenance_window = closed, .approval = open}),
            "AwaitingMaintenanceWindow");
  EXPECT_EQ(Summary(GateStatus{.maintenance_window = closed, .approval = closed}), "AwaitingBoth");
  EXPECT_EQ(Summary(GateStatus{.maintenance_window = open, .approval = open}), "Satisfied");

  Task task;
  task.metadata.name = "t1";
  EXPECT_EQ(ApprovalName(task), "");
  task.spec.gate = GateSpec{};
  EXPECT_EQ(ApprovalName(task), "");
  task.spec.gate->approval = TaskApprovalSpec{};
  EXPECT_EQ(ApprovalName(task), "t1-approval");

  EXPECT_EQ(ResourceKey(task), "");
  task.spec.source = common::ResourceRef{"v1", "Pod", "src", ""};
  EXPECT_EQ(ResourceKey(task), "/src (v1 Kind=Pod)");
  task.spec.target = common::ResourceRef{"apps/v1", "Deployment", "web", "ns"};
  EXPECT_EQ(ResourceKey(task), "ns/web (apps/v1 Kind=Deployment)");
}

}  // namespace
}  // namespace sentrel::apis::tasks
