// The conversions of tasks and maintenance windows into the public messages,
// the backoff multiplier and the parameters.
#include "carried/apis/tasks/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <typeinfo>

#include "apis/shared_scheme.h"
#include "apis/tasks/maintenance_window.h"
#include "apis/tasks/register.h"
#include "apis/tasks/task.h"
#include "apis/tasks/task_approval.h"
#include "apis/tasks/task_definition.h"
#include "carried/apis/tasks/values.h"
#include "config/domains.h"
#include "testing/log_capture.h"

namespace sentrel::apis::tasks {

namespace v1 = ::sentr::api::v1;

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

// BackoffMultiplier counts log entries by this text, so a change to the wording of the
// conversion's warning has to be made here too, or the rows that expect one warning find none.
constexpr const char* kBackoffWarning = "unable to parse backoff multiplier, defaulting to 2.0";

// The directory comes from the macro SENTREL_APIS_TASKS_TESTDATA, which the build has to define as
// a string. A file that can't be opened fails the test through EXPECT_TRUE but does not stop it:
// the function goes on and returns an empty string to the caller.
std::string ReadTasksTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_TASKS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes whole seconds relative to the Unix epoch. Negative values are allowed: At(-10) is ten
// seconds before it.
meta::Time At(int64_t unix_seconds) {
  return meta::Time(meta::Time::Seconds(std::chrono::seconds(unix_seconds)));
}

// googletest builds a new fixture object for each test, so every test starts with its own scheme,
// and SetUp has filled it before the body decodes anything.
class TasksKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

// A realistic task and every rule of its conversion that the golden object
// exercises.
TEST_F(TasksKindsTest, TaskConvertsFieldByField) {
  // The expected values below repeat what task.json holds, so the two have to be changed together.
  Task task = scheme_.DecodeAs<Task>(Json::parse(ReadTasksTestdata("task.json")));
  v1::Task p = ToProto(task);
  EXPECT_EQ(p.task_id(), "t1");
  EXPECT_EQ(p.project_id(), "p1");
  EXPECT_EQ(p.type(), "pg-upgrade");
  EXPECT_EQ(p.display_name(), "Upgrade");
  EXPECT_EQ(p.description(), "minor upgrade");
  EXPECT_EQ(p.source().kind(), sentr::model::RESOURCE_REF_KIND_AUTOMATION);
  EXPECT_EQ(p.source().id(), "ns/a1");
  // The reference carries just the kind and the joined "ns/a1" id here; the oneof with details of
  // the referenced object stays unselected.
  EXPECT_EQ(p.source().ref_case(), sentr::model::ResourceRefDetails::REF_NOT_SET);
  EXPECT_EQ(p.target().kind(), sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE);
  EXPECT_EQ(p.target().id(), "ns/db");
  EXPECT_EQ(p.gate().maintenance_window_id(), "mw1");
  EXPECT_TRUE(p.gate().requires_approval());
  EXPECT_EQ(p.gate().approval_config().description(), "approve upgrade");
  // One day: 24 * 3600 = 86400 seconds.
  EXPECT_EQ(p.gate().approval_config().expires_after().seconds(), 86400);
  EXPECT_TRUE(p.gate().approval_config().require_reason());
  EXPECT_EQ(p.parameters().fields().at("version").string_value(), "16.4");
  // Follows nested, keep, the third list element and then deep. A null this far down has to arrive
  // as an explicit null value; if the conversion dropped null members, at("deep") would find no
  // entry.
  EXPECT_TRUE(p.parameters()
                  .fields()
                  .at("nested")
                  .struct_value()
                  .fields()
                  .at("keep")
                  .list_value()
                  .values(2)
                  .struct_value()
                  .fields()
                  .at("deep")
                  .has_null_value());
  EXPECT_EQ(p.timeout().seconds(), 3600);
  EXPECT_EQ(p.retry_policy().max_retries(), 3);
  EXPECT_EQ(p.retry_policy().initial_delay().seconds(), 10);
  EXPECT_EQ(p.retry_policy().max_delay().seconds(), 300);
  EXPECT_EQ(p.retry_policy().backoff_multiplier(), 1.5);
  EXPECT_EQ(p.priority(), 5);
  EXPECT_EQ(p.phase(), v1::TASK_PHASE_RUNNING);
  EXPECT_EQ(p.gate_status().maintenance_window().reason(), "open");
  EXPECT_EQ(p.gate_status().approval().phase(), v1::TASK_APPROVAL_PHASE_APPROVED);
  EXPECT_EQ(p.gate_status().approval().approved_by(), "alice");
  EXPECT_EQ(p.gate_status().approval().approved_at().seconds(), 1740826800);
  EXPECT_EQ(p.gate_status().approval().reason(), "ok");
  // An approved decision fills the approved fields only, and an expiry that the record does not
  // give stays unset instead of becoming a zero time.
  EXPECT_FALSE(p.gate_status().approval().has_rejected_by());
  EXPECT_FALSE(p.gate_status().approval().has_expires_at());
  EXPECT_EQ(p.execution().attempts(), 1);
  EXPECT_TRUE(p.execution().has_started_at());
  EXPECT_FALSE(p.execution().has_completed_at());
  EXPECT_FALSE(p.result().success());
  EXPECT_FALSE(p.result().has_summary());
  EXPECT_EQ(p.error().code(), "E1");
  EXPECT_TRUE(p.error().retryable());
  EXPECT_EQ(p.create_time().seconds(), 1740823200);
  // The termination lies three hours after the creation: 1740834000 - 1740823200 = 10800 seconds.
  EXPECT_EQ(p.terminated_time().seconds(), 1740834000);
}

// One table over the rules of the task and window conversions: each case
// changes a realistic base record and checks what the change does.
TEST(TasksConversionTest, CasesOfTheTaskConversion) {
  // The base has a name and a type and nothing else, so whatever a check finds beyond these comes
  // from the row's own change or from a default of the conversion.
  Task base;
  base.metadata.name = "t1";
  base.spec.type = "backup";
  // The change edits a copy of the base and the check sees only the resulting message. Among the
  // one-line rows, a timeout is sent only when it is above zero, and a priority keeps its low 32
  // bits read as a signed number: 2^32 + 1 gives 1, and 0xFFFFFFFF gives -1.
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::function<void(const v1::Task&)> check;
  } cases[] = {
      {"empty texts and no creation time", [](Task&) {},
       [](const v1::Task& p) {
         // The project id is compared as plain text, while the display name and description track
         // presence and must stay unset when the record's text is empty.
         EXPECT_EQ(p.project_id(), "");
         EXPECT_FALSE(p.has_display_name());
         EXPECT_FALSE(p.has_description());
         EXPECT_FALSE(p.has_source());
         EXPECT_FALSE(p.has_gate());
         EXPECT_FALSE(p.has_parameters());
         EXPECT_FALSE(p.has_timeout());
         EXPECT_FALSE(p.has_priority());
         EXPECT_FALSE(p.has_gate_status());
         EXPECT_FALSE(p.has_terminated_time());
         EXPECT_EQ(p.phase(), v1::TASK_PHASE_UNSPECIFIED);
         // The creation time is written even when the record has none. The zero time is the start
         // of year 1, which lies 62135596800 seconds before the Unix epoch.
         EXPECT_EQ(p.create_time().seconds(), -62135596800);
         EXPECT_EQ(p.create_time().nanos(), 0);
       }},
      {"phase in the wrong case", [](Task& t) { t.status.phase = "running"; },
       [](const v1::Task& p) { EXPECT_EQ(p.phase(), v1::TASK_PHASE_UNSPECIFIED); }},
      {"cancelled", [](Task& t) { t.status.phase = "Cancelled"; },
       [](const v1::Task& p) { EXPECT_EQ(p.phase(), v1::TASK_PHASE_CANCELLED); }},
      {"zero timeout", [](Task& t) { t.spec.timeout = meta::Duration{0s}; },
       [](const v1::Task& p) { EXPECT_FALSE(p.has_timeout()); }},
      {"negative timeout", [](Task& t) { t.spec.timeout = meta::Duration{-5s}; },
       [](const v1::Task& p) { EXPECT_FALSE(p.has_timeout()); }},
      {"priority of 2^32+1", [](Task& t) { t.spec.priority = (int64_t{1} << 32) + 1; },
       [](const v1::Task& p) { EXPECT_EQ(p.priority(), 1); }},
      {"priority whose low 32 bits are negative", [](Task& t) { t.spec.priority = 0xFFFFFFFF; },
       [](const v1::Task& p) { EXPECT_EQ(p.priority(), -1); }},
      {"parameters as an object",
       [](Task& t) {
         t.spec.parameters = {{"a", 1}};
       },
       [](const v1::Task& p) { EXPECT_EQ(p.parameters().fields().at("a").number_value(), 1); }},
      {"parameters as a list",
       [](Task& t) {
         // A protobuf Struct is a map from names to values and can't hold a list at its top level,
         // so the field is left out and the rest of the task still converts.
         t.spec.parameters = Json::array({1, 2});
       },
       [](const v1::Task& p) { EXPECT_FALSE(p.has_parameters()); }},
      {"gate with an empty window name and an empty approval",
       [](Task& t) {
         // What counts in a gate is whether a member is present, not what it contains. The empty
         // window name is still sent as a set, empty id, and the zero expiry is still sent as 0
         // seconds, unlike a zero task timeout, which is dropped.
         t.spec.gate = GateSpec{.maintenance_window_ref = core::LocalObjectReference{},
                                .approval = TaskApprovalSpec{.expires_after = meta::Duration{0s}}};
       },
       [](const v1::Task& p) {
         EXPECT_TRUE(p.gate().has_maintenance_window_id());
         EXPECT_EQ(p.gate().maintenance_window_id(), "");
         // This flag has no counterpart in the record's gate as built here; it follows from the
         // approval being present.
         EXPECT_TRUE(p.gate().requires_approval());
         EXPECT_EQ(p.gate().approval_config().description(), "");
         EXPECT_TRUE(p.gate().approval_config().has_expires_after());
         EXPECT_EQ(p.gate().approval_config().expires_after().seconds(), 0);
         EXPECT_FALSE(p.gate().approval_config().has_require_reason());
       }},
      {"gate without approval", [](Task& t) { t.spec.gate = GateSpec{.mode = "Any"}; },
       [](const v1::Task& p) {
         // The gate message exists although none of the checked fields is set. Without an approval
         // the flag stays unset rather than being sent as false, so a reader has to treat unset as
         // not required.
         EXPECT_TRUE(p.has_gate());
         EXPECT_FALSE(p.gate().has_maintenance_window_id());
         EXPECT_FALSE(p.gate().has_requires_approval());
         EXPECT_FALSE(p.gate().has_approval_config());
       }},
      {"approval condition without details",
       [](Task& t) {
         // The condition is satisfied but has no approval details, so ToApprovalGateStatusProto
         // has nothing to return. The enclosing gate status is still sent, only without its
         // approval.
         t.status.gate_status = GateStatus{.approval = GateCondition{.satisfied = true}};
       },
       [](const v1::Task& p) {
         EXPECT_TRUE(p.has_gate_status());
         EXPECT_FALSE(p.gate_status().has_approval());
         EXPECT_FALSE(p.gate_status().has_maintenance_window());
       }},
      {"rejected without a time, reason from the condition",
       [](Task& t) {
         // The record has a single decided_by, and the phase decides where it goes: "Rejected"
         // sends "bob" to rejected_by. The details give no reason, so the condition's "declined"
         // is used instead.
         t.status.gate_status =
             GateStatus{.approval = GateCondition{.reason = "declined",
                                                  .approval = ApprovalConditionDetails{
                                                      .phase = "Rejected", .decided_by = "bob"}}};
       },
       [](const v1::Task& p) {
         const auto& a = p.gate_status().approval();
         EXPECT_EQ(a.phase(), v1::TASK_APPROVAL_PHASE_REJECTED);
         EXPECT_EQ(a.rejected_by(), "bob");
         // A missing decision time leaves the field unset; it does not turn into the zero time as
         // a missing creation time does.
         EXPECT_FALSE(a.has_rejected_at());
         EXPECT_FALSE(a.has_approved_by());
         EXPECT_EQ(a.reason(), "declined");
       }},
      {"pending sets neither decision",
       [](Task& t) {
         // The decider and the time are filled in on purpose: with a pending phase both must be
         // dropped, while the reason from the details is still passed on.
         t.status.gate_status = GateStatus{
             .approval = GateCondition{.approval = ApprovalConditionDetails{.phase = "Pending",
                                                                            .decided_by = "x",
                                                                            .decided_at = At(100),
                                                                            .reason = "own"}}};
       },
       [](const v1::Task& p) {
         const auto& a = p.gate_status().approval();
         EXPECT_EQ(a.phase(), v1::TASK_APPROVAL_PHASE_PENDING);
         EXPECT_FALSE(a.has_approved_by());
         EXPECT_FALSE(a.has_approved_at());
         EXPECT_FALSE(a.has_rejected_by());
         EXPECT_FALSE(a.has_rejected_at());
         EXPECT_EQ(a.reason(), "own");
       }},
      {"approval phase in the wrong case",
       [](Task& t) {
         // The lower-case text matches no phase, and since the phase routes the decider, "x" ends
         // up in neither the approved nor the rejected field.
         t.status.gate_status =
             GateStatus{.approval = GateCondition{.approval = ApprovalConditionDetails{
                                                      .phase = "approved", .decided_by = "x"}}};
       },
       [](const v1::Task& p) {
         EXPECT_EQ(p.gate_status().approval().phase(), v1::TASK_APPROVAL_PHASE_UNSPECIFIED);
         EXPECT_FALSE(p.gate_status().approval().has_approved_by());
       }},
      {"execution attempts by their low 32 bits",
       [](Task& t) { t.status.execution = ExecutionStatus{.attempts = (int64_t{1} << 32) + 7}; },
       [](const v1::Task& p) { EXPECT_EQ(p.execution().attempts(), 7); }},
      {"result summary",
       [](Task& t) { t.status.result = TaskResult{.success = true, .summary = "done"}; },
       [](const v1::Task& p) { EXPECT_EQ(p.result().summary(), "done"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row works on its own copy, so a change can't leak into the next row.
    Task task = base;
    c.change(task);
    // Taken after the row's change and before the conversion, so the comparison at the end shows
    // that ToProto left the record as it was.
    const Task before = task;
    c.check(ToProto(task));
    EXPECT_EQ(task, before);
  }
}

TEST(TasksConversionTest, BackoffMultiplier) {
  struct Case {
    const char* text;
    std::optional<double> expected;  // nullopt: unset
    // Needed beside the value because 2.0 is also the fallback: "0x1p1" is 1 * 2^1 = 2.0 without a
    // warning, while "abc" gives 2.0 with one. The empty text is not parsed as a failure: it
    // leaves the field unset and logs nothing. Too large a value such as "1e400" warns, but
    // "1e-400" quietly becomes 0.
    bool warned;
  } cases[] = {
      {"", std::nullopt, false}, {"1.5", 1.5, false},
      {"abc", 2.0, true},        {"1.5x", 2.0, true},
      {"0x1p1", 2.0, false},     {"1e400", 2.0, true},
      {"-1e400", 2.0, true},     {"1e-400", 0.0, false},
      {"4e-320", 4e-320, false}, {"INF", std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Created before ToProto and anew for each row, so that the count below covers this one
    // conversion.
    sentrel::testing::LogCapture logs;
    // The other members are the same in each row and check further rules: 2^32 + 2 retries keep
    // their low 32 bits, which is 2, and delays of zero or less are sent, unlike a task's timeout.
    RetryPolicy policy{.max_retries = (int64_t{1} << 32) + 2,
                       .initial_delay = meta::Duration{0s},
                       .max_delay = meta::Duration{-1500ms},
                       .backoff_multiplier = c.text};
    v1::TaskRetryPolicy p = ToProto(policy);
    EXPECT_EQ(p.max_retries(), 2);
    EXPECT_TRUE(p.has_initial_delay());
    // A protobuf Duration needs seconds and nanos of the same sign, so -1500 ms is cut toward zero
    // into -1 s and -500000000 ns, not rounded down to -2 s with positive nanos.
    EXPECT_EQ(p.max_delay().seconds(), -1);
    EXPECT_EQ(p.max_delay().nanos(), -500'000'000);
    EXPECT_EQ(p.has_backoff_multiplier(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(p.backoff_multiplier(), *c.expected);
    }
    EXPECT_EQ(logs.Count(kBackoffWarning), c.warned ? 1 : 0);
  }
  std::string error;
  // NaN compares unequal to everything, itself included, so it can't be a row in the table above.
  // Here a failed parse would give value_or(0) == 0 and fail the test, whereas NaN == 0 is false.
  EXPECT_FALSE(ParseFloat64("nan", &error).value_or(0) == 0);  // NaN is a value
  EXPECT_FALSE(ParseFloat64("abc", &error));
  EXPECT_EQ(error, "parsing \"abc\": invalid syntax");
}

// JSON and YAML go through the same StructFromYaml call. Input that is empty, malformed, not UTF-8
// or not a mapping at the top gives nullopt.
TEST(TasksConversionTest, ParametersFromRawBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> field;  // the member "a" as a string, or nullopt: no Struct
  } cases[] = {
      {"empty", "", std::nullopt},
      {"JSON object", R"({"a":"x"})", "x"},
      {"YAML mapping", "a: x\nb: [1, 2]\n", "x"},
      {"JSON list", "[1, 2]", std::nullopt},
      {"scalar", "hello", std::nullopt},
      {"invalid YAML", "a: [1, 2\n", std::nullopt},
      {"text that is not UTF-8", "a: \"\xff\xfe\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentrel::testing::LogCapture logs;
    std::optional<google::protobuf::Struct> s = StructFromYaml(c.bytes);
    EXPECT_EQ(s.has_value(), c.field.has_value());
    // EXPECT_EQ does not end the test on a mismatch, so both optionals are tested again before
    // they are dereferenced.
    if (s && c.field) {
      EXPECT_EQ(s->fields().at("a").string_value(), *c.field);
    }
    // Holds for the malformed rows as well: nullopt is the only sign of failure that a caller
    // gets.
    EXPECT_TRUE(logs.Entries().empty());
  }
  // A JSON null gives no bytes at all rather than the text "null", and empty bytes in turn give no
  // Struct.
  EXPECT_EQ(RawBytes(nullptr), "");
  EXPECT_EQ(RawBytes(Json{{"a", 1}}), R"({"a":1})");
}

TEST(TasksConversionTest, PhaseTexts) {
  // Covers texts that the rows of the task table do not use.
  EXPECT_EQ(ApprovalPhaseToProto("Expired"), v1::TASK_APPROVAL_PHASE_EXPIRED);
  EXPECT_EQ(TaskPhaseToProto("GateSatisfied"), v1::TASK_PHASE_GATE_SATISFIED);
}

TEST(TasksConversionTest, CasesOfTheWindowConversion) {
  struct Case {
    const char* name;
    std::function<void(MaintenanceWindow&)> change;
    std::function<void(const v1::MaintenanceWindow&)> check;
  } cases[] = {
      {"empty window", [](MaintenanceWindow&) {},
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.maintenance_window_id(), "mw");
         EXPECT_EQ(p.display_name(), "");
         // The schedule message is set even when the record has neither kind of schedule; a reader
         // has to look at the oneof case to tell. An absent close policy, in contrast, leaves its
         // field unset.
         EXPECT_TRUE(p.has_schedule());
         EXPECT_EQ(p.schedule().schedule_case(), v1::MaintenanceWindowSchedule::SCHEDULE_NOT_SET);
         EXPECT_FALSE(p.has_window_close_policy());
         EXPECT_EQ(p.phase(), v1::MAINTENANCE_WINDOW_PHASE_UNSPECIFIED);
         EXPECT_FALSE(p.has_current_window_start());
         EXPECT_EQ(p.create_time().seconds(), -62135596800);
       }},
      {"cron of minus 1.5 s",
       [](MaintenanceWindow& w) {
         // The start text is passed on unchanged, and the negative duration splits into -1 s and
         // -500000000 ns with equal signs.
         w.spec.schedule.cron = CronSchedule{.start = "0 2 * * *", .duration = {-1500ms}};
       },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.schedule().cron().start(), "0 2 * * *");
         EXPECT_EQ(p.schedule().cron().duration().seconds(), -1);
         EXPECT_EQ(p.schedule().cron().duration().nanos(), -500'000'000);
       }},
      {"both members give the one-time window",
       [](MaintenanceWindow& w) {
         // Both members are filled to pin down the precedence: the daily cron entry must vanish
         // from the message and the window from 1000 to 2000 must remain.
         w.spec.schedule.cron = CronSchedule{.start = "@daily", .duration = {1h}};
         w.spec.schedule.one_time = OneTimeSchedule{.start = At(1000), .end = At(2000)};
       },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.schedule().schedule_case(), v1::MaintenanceWindowSchedule::kOneTime);
         EXPECT_EQ(p.schedule().one_time().start().seconds(), 1000);
         EXPECT_EQ(p.schedule().one_time().end().seconds(), 2000);
       }},
      {"one-time window with unset times",
       [](MaintenanceWindow& w) { w.spec.schedule.one_time = OneTimeSchedule{}; },
       [](const v1::MaintenanceWindow& p) {
         // Start and end have no unset state in the message here; a time that was never given is
         // sent as the zero time.
         EXPECT_EQ(p.schedule().one_time().start().seconds(), -62135596800);
       }},
      {"close action Extend",
       [](MaintenanceWindow& w) { w.spec.window_close_policy = WindowClosePolicy{"Extend"}; },
       [](const v1::MaintenanceWindow& p) {
         // The action is spelled in lower case in the record, unlike the phases, so "Extend" is an
         // unknown text here. The policy itself is still sent.
         EXPECT_EQ(p.window_close_policy().action(), v1::WINDOW_CLOSE_ACTION_UNSPECIFIED);
         EXPECT_FALSE(p.window_close_policy().has_grace_period());
       }},
      {"close action extend",
       [](MaintenanceWindow& w) { w.spec.window_close_policy = WindowClosePolicy{"extend"}; },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.window_close_policy().action(), v1::WINDOW_CLOSE_ACTION_EXTEND);
       }},
      {"close policy without action",
       [](MaintenanceWindow& w) { w.spec.window_close_policy = WindowClosePolicy{}; },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_TRUE(p.has_window_close_policy());
         EXPECT_EQ(p.window_close_policy().action(), v1::WINDOW_CLOSE_ACTION_UNSPECIFIED);
       }},
      {"phase open", [](MaintenanceWindow& w) { w.status.phase = "open"; },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.phase(), v1::MAINTENANCE_WINDOW_PHASE_UNSPECIFIED);
       }},
      {"phase Open and the current window",
       [](MaintenanceWindow& w) {
         w.status.phase = "Open";
         // Ten seconds before the epoch, which shows that negative times pass through unchanged.
         w.status.current_window_start = At(-10);
         w.status.current_window_end = At(3600);
         w.status.next_window_start = At(7200);
       },
       [](const v1::MaintenanceWindow& p) {
         EXPECT_EQ(p.phase(), v1::MAINTENANCE_WINDOW_PHASE_OPEN);
         EXPECT_EQ(p.current_window_start().seconds(), -10);
         EXPECT_EQ(p.current_window_end().seconds(), 3600);
         EXPECT_EQ(p.next_window_start().seconds(), 7200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceWindow w;
    // The name is set before the row's change runs; the empty window row relies on it for its id.
    w.metadata.name = "mw";
    c.change(w);
    c.check(ToProto(w));
  }
  // The rows above reach only the open phase, so the other two known texts are checked directly.
  EXPECT_EQ(WindowPhaseToProto("Closed"), v1::MAINTENANCE_WINDOW_PHASE_CLOSED);
  EXPECT_EQ(WindowPhaseToProto("Extending"), v1::MAINTENANCE_WINDOW_PHASE_EXTENDING);
}

}  // namespace
}  // namespace sentrel::apis::tasks
