// The automations group: golden JSON of every kind through the shared
// scheme and the kind registry entry of `Automation`.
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
#include "config/domains.h"
#include "testing/log_capture.h"

namespace sentrel::apis::automations {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

constexpr const char* kUnknownRefKind =
    "unknown kind when attempting to convert resource ref to proto";

std::string ReadAutomationsTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AUTOMATIONS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string AutomationsV1() { return std::string(config::kAgentAutomationsGroup) + "/v1"; }

class AutomationsKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

TEST_F(AutomationsKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    const char* kind;
    const std::type_info& type;
  } cases[] = {
      {"automation", "Automation", typeid(Automation)},
      {"automation_definition", "AutomationDefinition", typeid(AutomationDefinition)},
      {"action_plugin", "ActionPlugin", typeid(ActionPlugin)},
      {"trigger_plugin", "TriggerPlugin", typeid(TriggerPlugin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta::TypedObject o = scheme_.Decode(ReadAutomationsTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), GroupVersion().WithKind(c.kind));
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadAutomationsTestdata(std::string(c.name) + ".golden.json");
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST_F(AutomationsKindsTest, EmptyObjects) {
  const std::string v1 = AutomationsV1();
  auto head = [&](const char* kind) {
    return std::string(R"({"kind":")") + kind + R"(","apiVersion":")" + v1 + R"(",)";
  };
  const std::string no_meta = R"("metadata":{"creationTimestamp":null},)";
  const std::string plugin_spec =
      R"("spec":{"displayName":"","parameterSchema":null,"outputSchema":null,)"
      R"("endpoint":{"service":{"name":"","port":0}}}})";
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      {"Automation",
       head("Automation") + no_meta +
           R"("spec":{"resourceRef":{"apiVersion":"","kind":"","name":"","namespace":""},)"
           R"("automationDefinition":"","parameters":null,"interval":"0s"},"status":{}})"},
      {"AutomationList", head("AutomationList") + R"("metadata":{},"items":null})"},
      {"AutomationDefinition",
       head("AutomationDefinition") + no_meta +
           R"("spec":{"displayName":"","parameterSchema":null,"triggerPipeline":null,)"
           R"("actionPipeline":null}})"},
      {"AutomationDefinitionList",
       head("AutomationDefinitionList") + R"("metadata":{},"items":null})"},
      {"ActionPlugin", head("ActionPlugin") + no_meta + plugin_spec},
      {"ActionPluginList", head("ActionPluginList") + R"("metadata":{},"items":null})"},
      {"TriggerPlugin", head("TriggerPlugin") + no_meta + plugin_spec},
      {"TriggerPluginList", head("TriggerPluginList") + R"("metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json in = {{"apiVersion", v1}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), c.encoded);
  }
  // Nested records with always-written keys.
  Json status = scheme_.ToJson(scheme_.FromJson(
      {{"apiVersion", v1},
       {"kind", "Automation"},
       {"status",
        {{"pendingTask", Json::object()}, {"lastActionExecution", Json::object()}}}}))["status"];
  EXPECT_EQ(status.dump(), R"({"lastActionExecution":{"time":null,"success":false},)"
                           R"("pendingTask":{"name":"","phase":"","createdAt":null}})");
  Json pipeline = scheme_.ToJson(scheme_.FromJson(
      {{"apiVersion", v1},
       {"kind", "AutomationDefinition"},
       {"spec",
        {{"triggerPipeline",
          {{{"name", "s"}, {"continueOnFalse", false}}}}}}}))["spec"]["triggerPipeline"];
  EXPECT_EQ(pipeline.dump(), R"([{"name":"s","type":"","parametersTemplate":null}])");
}

TEST_F(AutomationsKindsTest, AutomationKindIsRegisteredForResourceReferences) {
  sentrel::testing::LogCapture logs;
  common::ResourceRef ref{AutomationsV1(), "Automation", "a1", "ns"};
  EXPECT_EQ(ref.ToProtoDetails().kind(), sentr::model::RESOURCE_REF_KIND_AUTOMATION);
  EXPECT_EQ(logs.Count(kUnknownRefKind), 0);
  // The other kinds of the group stand for nothing.
  common::ResourceRef definition{AutomationsV1(), "AutomationDefinition", "d", ""};
  EXPECT_EQ(definition.ToProtoDetails().kind(), sentr::model::RESOURCE_REF_KIND_UNSPECIFIED);
}

}  // namespace
}  // namespace sentrel::apis::automations
