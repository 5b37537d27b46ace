// The operations of the automations group: the conversions of automations
// and definitions into the public messages, the execution check and cooldown
// on a manual clock, and the parameter schema.
#include "carried/apis/automations/operations.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <typeinfo>

#include "apis/automations/automation.h"
#include "apis/automations/automation_definition.h"
#include "apis/automations/plugins.h"
#include "apis/automations/register.h"
#include "apis/shared_scheme.h"
#include "carried/apis/tasks/values.h"
#include "config/domains.h"
#include "testing/log_capture.h"

namespace sentrel::apis::automations {

namespace v1 = ::sentr::api::v1;

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

// Has to stay in step with the text that the definition's ToProto logs, because the tests find the
// warning by it.
constexpr const char* kSchemaUnmarshalWarning =
    "failed to protojson unmarshal parameters to json schema";
// Expected when a resource reference names a kind that is not registered, which includes the empty
// reference of a default automation.
constexpr const char* kUnknownRefKind =
    "unknown kind when attempting to convert resource ref to proto";

// The directory comes from a macro that the build has to define. The check is an EXPECT because
// ASSERT needs a function returning void; a missing file is therefore reported by name, and the
// empty text returned then fails in the JSON parser.
std::string ReadAutomationsTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AUTOMATIONS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the configured group with "/v1", the form in which a resource reference names its group
// and version.
std::string AutomationsV1() { return std::string(config::kAgentAutomationsGroup) + "/v1"; }

// A clock that stands still at a whole second unless moved.
class ManualAutomationClock : public Clock {
 public:
  explicit ManualAutomationClock(SystemClock::time_point now) : now_(now) {}
  // Carries the same offset from the epoch as the system time, and does not count as a read.
  TimePoint Now() const override { return TimePoint(now_.time_since_epoch()); }
  SystemClock::time_point SystemNow() const override {
    // The counter is mutable because this method is const; it lets a test see how often the code
    // under test asks for the time.
    ++reads_;
    return now_;
  }
  // Returns at once without waiting and without moving the clock.
  bool SleepUntil(const Context&, TimePoint) override { return false; }
  int reads() const { return reads_; }

 private:
  SystemClock::time_point now_;
  mutable int reads_ = 0;
};

// A whole second, so that cooldown ends built from it have no fraction and the expected time left
// can be compared exactly.
const SystemClock::time_point kNow = SystemClock::time_point(1'750'000'000s);

// Gives each test a fresh scheme with the shared kinds added, which the tests need to decode typed
// records from JSON. Tests that build their records by hand do without it.
class AutomationsKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

// Takes one filled-in record from JSON through the scheme and the whole chain of conversions, so a
// field lost at either stage shows up here. The expected values mirror the testdata file and have
// to change with it.
TEST_F(AutomationsKindsTest, RealisticAutomationConverts) {
  Automation a =
      scheme_.DecodeAs<Automation>(Json::parse(ReadAutomationsTestdata("automation.json")));
  v1::Automation p = ToProto(a);
  EXPECT_EQ(p.automation_id(), "vacuum-db");
  EXPECT_EQ(p.project_id(), "p1");
  EXPECT_EQ(p.display_name(), "Vacuum");
  EXPECT_EQ(p.automation_definition_id(), "vacuum");
  EXPECT_EQ(p.resource_ref().kind(), sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE);
  // The id joins namespace and name with a slash.
  EXPECT_EQ(p.resource_ref().id(), "ns/db");
  EXPECT_EQ(p.interval().seconds(), 300);
  EXPECT_EQ(p.cooldown_period().seconds(), 3600);
  EXPECT_FALSE(p.paused());
  // Parameters keep their JSON type, so the threshold is a number, while the step metadata further
  // down holds strings.
  EXPECT_EQ(p.parameters().fields().at("threshold").number_value(), 0.2);
  EXPECT_EQ(p.create_time().seconds(), 1738396800);
  const v1::AutomationStatus& s = p.status();
  EXPECT_EQ(s.phase(), v1::AUTOMATION_PHASE_ACTIVE);
  EXPECT_EQ(s.last_trigger_evaluation().reason(), "bloat");
  EXPECT_EQ(s.last_trigger_evaluation()
                .steps()
                .at("bloat")
                .metadata()
                .fields()
                .at("ratio")
                .string_value(),
            "0.3");
  // The step "quiet" stands for the empty side: neither field may be present, not even as an empty
  // value.
  EXPECT_FALSE(s.last_trigger_evaluation().steps().at("quiet").has_metadata());
  EXPECT_FALSE(s.last_trigger_evaluation().steps().at("quiet").has_reason());
  EXPECT_EQ(s.last_action_execution().task_id(), "task-1");
  EXPECT_EQ(s.last_action_execution().error(), "timeout");
  EXPECT_EQ(s.last_action_execution().steps().at("run").summary(), "ran");
  EXPECT_EQ(s.last_action_execution().steps().at("run").task_id(), "task-1");
  EXPECT_EQ(s.pending_task().task_id(), "task-2");
  EXPECT_EQ(s.pending_task().phase(), "Pending");
  EXPECT_EQ(s.pending_task().gate_status(), "AwaitingApproval");
  // This is 7260 seconds after the creation time above, that is 2 h 1 min.
  EXPECT_EQ(s.cooldown_until().seconds(), 1738404060);
}

// Each case changes a nearly empty automation in one respect and checks the message made from it.
// The shared loop adds two checks to every case: the record is unchanged, and the unknown-kind
// warning appears exactly once or not at all.
TEST(AutomationsConversionTest, CasesOfTheAutomationConversion) {
  const std::string group_v1 = AutomationsV1();
  struct Case {
    const char* name;
    std::function<void(Automation&)> change;
    std::function<void(const v1::Automation&)> check;
    // True where the reference has no registered kind. Cases that leave the reference at its
    // default need it too, so a new case must either set a registered reference or expect the
    // warning.
    bool warned = false;
  } cases[] = {
      {"empty automation", [](Automation&) {},
       [](const v1::Automation& p) {
         // The interval is a plain field of the record, so it is sent even when zero; the cooldown
         // period is optional and stays out.
         EXPECT_TRUE(p.has_interval());
         EXPECT_EQ(p.interval().seconds(), 0);
         EXPECT_FALSE(p.has_cooldown_period());
         EXPECT_FALSE(p.has_parameters());
         EXPECT_TRUE(p.has_status());
         EXPECT_EQ(p.status().phase(), v1::AUTOMATION_PHASE_UNSPECIFIED);
         EXPECT_FALSE(p.status().has_pending_task());
         // An unset creation time does not become 0 but the first instant of year 1, counted in
         // seconds from the Unix epoch.
         EXPECT_EQ(p.create_time().seconds(), -62135596800);
       },
       true},
      {"phase in lower case", [](Automation& a) { a.status.phase = "active"; },
       [](const v1::Automation& p) {
         // The phase is compared with case, so "active" does not count as "Active".
         EXPECT_EQ(p.status().phase(), v1::AUTOMATION_PHASE_UNSPECIFIED);
       },
       true},
      {"reference with a namespace",
       [&](Automation& a) {
         // The initialisers are group and version, kind, name and namespace, in that order; the
         // expected id turns the last two round, giving "ns/db".
         a.spec.resource_ref = {group_v1, "Automation", "db", "ns"};
       },
       [](const v1::Automation& p) {
         EXPECT_EQ(p.resource_ref().kind(), sentr::model::RESOURCE_REF_KIND_AUTOMATION);
         EXPECT_EQ(p.resource_ref().id(), "ns/db");
         // For this kind the reference is described by kind and id alone, and none of the specific
         // alternatives is set.
         EXPECT_EQ(p.resource_ref().ref_case(), sentr::model::ResourceRefDetails::REF_NOT_SET);
       }},
      {"reference without a namespace",
       [&](Automation& a) {
         // With an empty namespace the id is the bare name, without a leading slash.
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
       },
       [](const v1::Automation& p) { EXPECT_EQ(p.resource_ref().id(), "db"); }},
      {"unregistered reference",
       [](Automation& a) {
         a.spec.resource_ref = {"example.io/v1", "Widget", "w", ""};
       },
       [](const v1::Automation& p) {
         // An unregistered kind loses only its kind: the id still arrives, next to one warning.
         EXPECT_EQ(p.resource_ref().kind(), sentr::model::RESOURCE_REF_KIND_UNSPECIFIED);
         EXPECT_EQ(p.resource_ref().id(), "w");
       },
       true},
      {"parameters as a list",
       [&](Automation& a) {
         // A registered reference keeps the unknown-kind warning away, so the expected count of 0
         // holds.
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
         a.spec.parameters = Json::array({1});
         a.spec.display_name = "shown";
       },
       [](const v1::Automation& p) {
         EXPECT_FALSE(p.has_parameters());
         // Shows that dropping the parameters leaves the rest of the message alone.
         EXPECT_EQ(p.display_name(), "shown");
       }},
      {"parameters as YAML text in the raw bytes",
       // A RawExtension holding a JSON text reads as that text, a YAML
       // scalar: not an object.
       [&](Automation& a) {
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
         a.spec.parameters = "a: 1";
       },
       [](const v1::Automation& p) { EXPECT_FALSE(p.has_parameters()); }},
      {"zero cooldown",
       [&](Automation& a) {
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
         a.spec.cooldown_period = meta::Duration{0s};
       },
       [](const v1::Automation& p) {
         // Only presence tells this case from the empty automation, since the seconds read 0 in
         // both.
         EXPECT_TRUE(p.has_cooldown_period());
         EXPECT_EQ(p.cooldown_period().seconds(), 0);
       }},
      {"empty step metadata, an empty task name",
       [&](Automation& a) {
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
         a.status.last_trigger_evaluation =
             TriggerEvaluationStatus{.steps = {{"s", TriggerStepStatus{.fired = true}}}};
         // The execution has a task reference with an empty name, while its step has no reference
         // at all; the checks below tell the two apart.
         a.status.last_action_execution = ActionExecutionStatus{
             .task_ref = core::LocalObjectReference{}, .steps = {{"x", ActionStepStatus{}}}};
       },
       [](const v1::Automation& p) {
         const auto& step = p.status().last_trigger_evaluation().steps().at("s");
         EXPECT_TRUE(step.fired());
         EXPECT_FALSE(step.has_metadata());
         EXPECT_TRUE(p.status().last_action_execution().has_task_id());
         EXPECT_EQ(p.status().last_action_execution().task_id(), "");
         EXPECT_FALSE(p.status().last_action_execution().has_error());
         EXPECT_FALSE(p.status().last_action_execution().steps().at("x").has_task_id());
         EXPECT_FALSE(p.status().last_action_execution().steps().at("x").has_summary());
       }},
      {"step metadata key that is not UTF-8",
       [&](Automation& a) {
         a.spec.resource_ref = {group_v1, "Automation", "db", ""};
         // The byte 0xff cannot occur in UTF-8, so the metadata of "bad" cannot be carried. The
         // second step shows that the loss stays within one step.
         a.status.last_trigger_evaluation = TriggerEvaluationStatus{
             .steps = {{"bad", TriggerStepStatus{.reason = "r", .metadata = {{"\xff", "v"}}}},
                       {"good", TriggerStepStatus{.metadata = {{"k", "v"}}}}}};
       },
       [](const v1::Automation& p) {
         const auto& steps = p.status().last_trigger_evaluation().steps();
         // Stops this check before the lookups below, which need both keys. An ASSERT inside a
         // lambda leaves only the lambda, so the loop still runs the remaining cases.
         ASSERT_EQ(steps.size(), 2u);
         EXPECT_FALSE(steps.at("bad").has_metadata());
         EXPECT_EQ(steps.at("bad").reason(), "r");
         EXPECT_EQ(steps.at("good").metadata().fields().at("k").string_value(), "v");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the conversion, so the counts do not mix between cases.
    sentrel::testing::LogCapture logs;
    Automation a;
    a.metadata.name = "a1";
    c.change(a);
    // Copied after the change and before the conversion, so the comparison below covers the
    // conversion alone.
    const Automation before = a;
    c.check(ToProto(a));
    EXPECT_EQ(a, before);
    EXPECT_EQ(logs.Count(kUnknownRefKind), c.warned ? 1 : 0);
  }
}

TEST(AutomationsConversionTest, ParametersWrittenAsYamlConvertLikeJson) {
  // The raw bytes of a definition's schema or an automation's parameters
  // may be YAML; the value conversion reads them through the YAML reader.
  auto from_json = tasks::StructFromYaml(R"({"a": 1, "b": ["x"]})");
  auto from_yaml = tasks::StructFromYaml("a: 1\nb:\n  - x\n");
  // Both values are dereferenced below, so the test has to stop here if either text failed to
  // convert.
  ASSERT_TRUE(from_json && from_yaml);
  // Map fields serialise in no fixed order: compare as messages.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_json, *from_yaml));
}

// Covers the order of the reasons and the edges of the cooldown. An end equal to now no longer
// blocks, an end 10 min ahead blocks with 10 min left, and an end in the year 9999 gives the
// largest duration instead of overflowing.
TEST(AutomationsChecksTest, ExecutionBlock) {
  struct Case {
    const char* name;
    std::function<void(Automation&)> change;
    ExecutionBlockReason reason;
    // Zero in every case but those blocked by the cooldown.
    Duration left;
  } cases[] = {
      {"nothing blocks", [](Automation&) {}, ExecutionBlockReason::kExecutionAllowed, 0s},
      {"paused over a pending task and a running cooldown",
       [](Automation& a) {
         // All three obstacles are set at once, so the result shows which check comes first, and
         // the running cooldown must not leak into the time left.
         a.spec.paused = true;
         a.status.pending_task = PendingTaskStatus{.name = "t"};
         a.status.cooldown_until = meta::Time(kNow + 10min);
       },
       ExecutionBlockReason::kExecutionBlockedPaused, 0s},
      {"pending task over a running cooldown",
       [](Automation& a) {
         a.status.pending_task = PendingTaskStatus{.name = "t"};
         a.status.cooldown_until = meta::Time(kNow + 10min);
       },
       ExecutionBlockReason::kExecutionBlockedPendingTask, 0s},
      {"running cooldown",
       [](Automation& a) { a.status.cooldown_until = meta::Time(kNow + 10min); },
       ExecutionBlockReason::kExecutionBlockedCooldown, 10min},
      {"cooldown ending now", [](Automation& a) { a.status.cooldown_until = meta::Time(kNow); },
       ExecutionBlockReason::kExecutionAllowed, 0s},
      {"cooldown in the past",
       [](Automation& a) { a.status.cooldown_until = meta::Time(kNow - 1s); },
       ExecutionBlockReason::kExecutionAllowed, 0s},
      {"cooldown beyond the range of a duration",
       [](Automation& a) { a.status.cooldown_until = meta::Time::Parse("9999-12-31T23:59:59Z"); },
       ExecutionBlockReason::kExecutionBlockedCooldown, Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One clock per case, so the number of reads belongs to a single check.
    ManualAutomationClock clock(kNow);
    Automation a;
    c.change(a);
    auto [reason, left] = CheckExecutionBlock(a, clock);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(left, c.left);
    // At most one rather than exactly one: a paused automation, a pending task or an absent
    // cooldown end is decided without asking the clock.
    EXPECT_LE(clock.reads(), 1);
  }
  // Less than a second left on a clock between seconds.
  ManualAutomationClock clock(kNow + 200ms);
  // The end lies 1 s after kNow and the clock 200 ms after it. Rounding the clock down gives kNow,
  // so 1 s - 200 ms = 800 ms remain.
  Automation a;
  a.status.cooldown_until = meta::Time(kNow + 1s);
  EXPECT_EQ(CheckExecutionBlock(a, clock),
            std::make_pair(ExecutionBlockReason::kExecutionBlockedCooldown, Duration(800ms)));

  EXPECT_EQ(String(ExecutionBlockReason::kExecutionAllowed), "allowed");
  EXPECT_EQ(String(ExecutionBlockReason::kExecutionBlockedPaused), "paused");
  EXPECT_EQ(String(ExecutionBlockReason::kExecutionBlockedPendingTask), "pending task");
  EXPECT_EQ(String(ExecutionBlockReason::kExecutionBlockedCooldown), "cooldown");
  // The value 7 belongs to no enumerator and reaches the return after the switch.
  EXPECT_EQ(String(static_cast<ExecutionBlockReason>(7)), "unknown");
}

// Each case starts with a cooldown end one hour in the past. An unchanged result therefore differs
// both from a cleared end and from one set to the current time.
TEST(AutomationsChecksTest, SetCooldownFrom) {
  const meta::Time earlier(kNow - 1h);
  struct Case {
    const char* name;
    // Empty means that the period is not configured, which is kept apart from a configured zero
    // although both have the same effect.
    std::optional<Duration> period;
    Duration minimum;
    std::optional<meta::Time> expected;
  } cases[] = {
      {"minimum over the period", 10min, 15min, meta::Time(kNow + 15min)},
      {"period over the minimum", 20min, 15min, meta::Time(kNow + 20min)},
      {"no period, no minimum: unchanged", std::nullopt, 0s, earlier},
      {"zero period, no minimum: unchanged", 0s, 0s, earlier},
      {"negative period counts as none", -30min, 5min, meta::Time(kNow + 5min)},
      {"negative minimum and no period: unchanged", std::nullopt, -5min, earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualAutomationClock clock(kNow);
    Automation a;
    // Left untouched when the case has no period, so the absent branch is really taken.
    if (c.period) a.spec.cooldown_period = meta::Duration{*c.period};
    a.status.cooldown_until = earlier;
    SetCooldownFrom(a, clock.SystemNow(), c.minimum);
    // Compares optionals, so a cooldown end that was removed would fail as well.
    EXPECT_EQ(a.status.cooldown_until, c.expected);
  }
}

TEST_F(AutomationsKindsTest, DefinitionConverts) {
  AutomationDefinition d = scheme_.DecodeAs<AutomationDefinition>(
      Json::parse(ReadAutomationsTestdata("automation_definition.json")));
  // Starts after decoding, so the check for no entries at all concerns the conversion only.
  sentrel::testing::LogCapture logs;
  v1::AutomationDefinition p = ToProto(d);
  EXPECT_EQ(p.id(), "vacuum");
  EXPECT_EQ(p.display_name(), "Vacuum");
  EXPECT_EQ(p.description(), "vacuum bloated tables");
  EXPECT_EQ(p.category(), "maintenance");
  EXPECT_EQ(p.min_cooldown_period().seconds(), 1800);
  EXPECT_EQ(p.parameter_schema().type(), "object");
  EXPECT_EQ(p.parameter_schema().properties().at("threshold").minimum(), 0);
  EXPECT_EQ(p.parameter_schema().required(0), "threshold");
  // The size is asserted before elements are read by index, because an index beyond the end of a
  // repeated field is not allowed.
  ASSERT_EQ(p.trigger_pipeline_size(), 2);
  EXPECT_EQ(p.trigger_pipeline(1).name(), "quiet");
  EXPECT_EQ(p.trigger_pipeline(1).type(), "schedule");
  ASSERT_EQ(p.action_pipeline_size(), 1);
  EXPECT_EQ(p.action_pipeline(0).type(), "task");
  EXPECT_TRUE(logs.Entries().empty());
  // The same period as the 1800 seconds above, here read straight from the record.
  EXPECT_EQ(MinCooldown(&d), 30min);
  // A caller without a definition may pass null and gets no minimum.
  EXPECT_EQ(MinCooldown(nullptr), 0s);
}

// Checks which schemas survive the strict parse into the protocol's message. Keys without a
// matching field, here "examples" and "$schema", and a boolean where a schema is expected cost the
// whole schema, not just the key. Names are accepted both as "min_length" and as "fieldOrder".
TEST(AutomationsDefinitionTest, SchemasTheProtocolCannotHoldAreLeftOut) {
  struct Case {
    const char* name;
    Json schema;
    // Whether the message is expected to hold the schema; false also for the null schema, which is
    // absent rather than rejected.
    bool kept;
  } cases[] = {
      {"unknown key examples", {{"type", "object"}, {"examples", {1}}}, false},
      {"schema version key", {{"$schema", "http://json-schema.org/draft-07/schema#"}}, false},
      {"boolean additionalProperties",
       {{"type", "object"}, {"additionalProperties", false}},
       false},
      {"schema additionalProperties and field names",
       {{"type", "object"},
        {"additionalProperties", {{"type", "string"}}},
        {"min_length", 1},
        {"fieldOrder", {"a"}}},
       true},
      {"empty", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentrel::testing::LogCapture logs;
    AutomationDefinition d;
    d.metadata.name = "def";
    d.spec.parameter_schema = c.schema;
    // Both pipelines are filled in every case to show that a rejected schema does not stop the
    // conversion of what follows it.
    d.spec.trigger_pipeline = std::vector<TriggerStep>{{.name = "t", .type = "metric"}};
    d.spec.action_pipeline = std::vector<ActionStep>{{.name = "a", .type = "task"}};
    v1::AutomationDefinition p = ToProto(d);
    EXPECT_EQ(p.has_parameter_schema(), c.kept);
    // A null schema is left out silently, so only a schema that is present and not kept calls for
    // the warning.
    const bool warned = !c.kept && !c.schema.is_null();
    EXPECT_EQ(logs.Count(kSchemaUnmarshalWarning), warned ? 1 : 0);
    if (warned) {
      // The entry has to name the definition, as that is how a reader of the log finds the schema
      // concerned.
      EXPECT_TRUE(logs.Has(kSchemaUnmarshalWarning, "automation_definition", "def"));
    }
    EXPECT_EQ(p.trigger_pipeline_size(), 1);
    EXPECT_EQ(p.action_pipeline_size(), 1);
  }
  // A default definition leaves its optional parts unset instead of sending empty ones.
  AutomationDefinition empty;
  v1::AutomationDefinition p = ToProto(empty);
  EXPECT_EQ(p.trigger_pipeline_size(), 0);
  EXPECT_EQ(p.action_pipeline_size(), 0);
  EXPECT_FALSE(p.has_min_cooldown_period());
  EXPECT_FALSE(p.has_category());
}

TEST(AutomationsDefinitionTest, ParameterSchema) {
  AutomationDefinition d;
  // Written as try and catch because the message and the cause are both inspected; the failure
  // line is reached only when nothing was thrown.
  try {
    ParameterSchema(d);
    ADD_FAILURE() << "no error for an empty schema";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no parameter schema defined in definition");
    // With no schema there was no attempt to load, hence no underlying error to carry.
    EXPECT_EQ(e.cause(), nullptr);
  }

  // A reference that leads nowhere cannot be loaded.
  d.spec.parameter_schema = {{"type", "object"}, {"properties", {{"a", {{"$ref", "#/nowhere"}}}}}};
  try {
    ParameterSchema(d);
    ADD_FAILURE() << "no error for a broken schema";
  } catch (const Error& e) {
    // Only the beginning is compared, since the text of the loader's own error follows it.
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to load parameter schema: ")) << e.what();
    // Has to hold before the next line, because rethrowing a null exception pointer is undefined.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(e.cause()), platform::openapi::LoadError);
  }

  // Replaces the broken schema in the same definition, so the earlier failure must not affect this
  // load.
  d.spec.parameter_schema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
  platform::openapi::Document doc = ParameterSchema(d);
  // Reads the schema from the root of the document, which is where ParameterSchema puts it: one
  // type and one property.
  platform::openapi::Schema schema(doc.root());
  EXPECT_EQ(schema.Types(), std::vector<std::string>{"object"});
  EXPECT_EQ(schema.Properties().size(), 1u);
}

}  // namespace
}  // namespace sentrel::apis::automations
