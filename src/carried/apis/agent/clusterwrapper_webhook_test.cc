// The cluster wrapper's admission validator behind the webhook server.
#include "carried/apis/agent/clusterwrapper_webhook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apis/agent/register.h"
#include "apis/shared_scheme.h"
#include "platform/http/client.h"
#include "platform/kube/errors.h"
#include "platform/webhook/server.h"
#include "testing/admission_server.h"
#include "testing/temp_dir.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

class ClusterWrapperWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSharedKinds(scheme_);
    SetupClusterWrapperWebhookWithManager(scheme_, admission_.server());
    admission_.Start();
  }
  void TearDown() override { admission_.server().Shutdown(); }

  // The response of the review of `object` (and `old`).
  Json Review(const std::string& operation, const Json& object, const Json& old = nullptr) {
    const std::string path =
        platform::webhook::ValidatingPath(GroupVersion().WithKind("ClusterWrapper"));
    return admission_.Post(path, operation, object, old, {"sentrel.kvo.io", "v1", "x", "x"});
  }

  meta::Scheme scheme_;
  sentrel::testing::AdmissionServer admission_;
  Context ctx_ = Context::Background();
};

Json CwWrapper(Json spec) {
  return {{"apiVersion", "sentrel.kvo.io/v1"},
          {"kind", "ClusterWrapper"},
          {"metadata", {{"name", "w1"}, {"namespace", "db"}}},
          {"spec", std::move(spec)}};
}

TEST_F(ClusterWrapperWebhookTest, PrimaryResourceAtCreation) {
  const Json resources = {{"p-1", {{"name", "one"}}}, {"p-2", nullptr}};
  struct Case {
    const char* what;
    Json spec;
    std::string want;
  } cases[] = {
      {"no primary", {{"pgResources", resources}}, ""},
      {"nothing at all", Json::object(), ""},
      {"primary is a key", {{"pgResources", resources}, {"primaryResource", "p-2"}}, ""},
      {"primary is no key",
       {{"pgResources", resources}, {"primaryResource", "P-1"}},
       "primaryResource P-1 does not exist in the resources definition"},
      {"primary without resources",
       {{"primaryResource", ""}},
       "primaryResource  does not exist in the resources definition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json r = Review("CREATE", CwWrapper(c.spec));
    if (c.want.empty()) {
      EXPECT_EQ(r["allowed"], true) << r.dump();
    } else {
      EXPECT_EQ(r["allowed"], false);
      EXPECT_EQ(r["status"]["message"], c.want);
      EXPECT_EQ(r["status"]["code"], 403);
    }
  }
}

TEST_F(ClusterWrapperWebhookTest, SoftDeletionCannotBeUndone) {
  auto spec = [](bool soft_deleted) {
    return Json{{"softDeleted", soft_deleted}, {"primaryResource", "missing"}};
  };
  // Updates do not look at the primary resource.
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(true)), CwWrapper(spec(false)))["allowed"], true);
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(true)), CwWrapper(spec(true)))["allowed"], true);
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(false)), CwWrapper(spec(false)))["allowed"], true);

  Json r = Review("UPDATE", CwWrapper(spec(false)), CwWrapper(spec(true)));
  EXPECT_EQ(r["allowed"], false);
  const Json& status = r["status"];
  EXPECT_EQ(status["code"], 422);
  EXPECT_EQ(status["reason"], "Invalid");
  EXPECT_EQ(status["message"],
            R"(ClusterWrapper.sentrel.kvo.io "w1" is invalid: spec.softDeleted: Invalid value: )"
            R"({"primaryResource":"missing"}: Deleted ClusterWrapper cannot be undeleted)");
  EXPECT_EQ(status["details"]["kind"], "ClusterWrapper");
  EXPECT_EQ(status["details"]["group"], "sentrel.kvo.io");
  ASSERT_EQ(status["details"]["causes"].size(), 1u);
  EXPECT_EQ(status["details"]["causes"][0]["field"], "spec.softDeleted");
  EXPECT_EQ(status["details"]["causes"][0]["reason"], "FieldValueInvalid");

  EXPECT_EQ(Review("DELETE", nullptr, CwWrapper(spec(true)))["allowed"], true);
}

TEST_F(ClusterWrapperWebhookTest, AnotherKindIsABadRequest) {
  Json app = {
      {"apiVersion", "sentrel.kvo.io/v1"}, {"kind", "SentrelApp"}, {"metadata", {{"name", "a"}}}};
  struct Case {
    const char* operation;
    Json object;
    Json old;
    const char* want;
  } cases[] = {
      {"CREATE", app, nullptr, "expected a ClusterWrapper object"},
      {"DELETE", nullptr, app, "expected a ClusterWrapper object"},
      {"UPDATE", CwWrapper(Json::object()), app,
       "expected an old ClusterWrapper object for update"},
      {"UPDATE", app, CwWrapper(Json::object()), "expected a new ClusterWrapper object for update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Json r = Review(c.operation, c.object, c.old);
    EXPECT_EQ(r["allowed"], false);
    EXPECT_EQ(r["status"]["code"], 400);
    EXPECT_EQ(r["status"]["reason"], "BadRequest");
    EXPECT_EQ(r["status"]["message"], c.want);
  }
}

TEST(ClusterWrapperValidationTest, SoftDeleteFieldErrorCarriesTheSpecification) {
  ClusterWrapper old_w, new_w;
  old_w.spec.soft_deleted = true;
  new_w.spec.primary_resource = "p";
  auto errors = validateSoftDeleteUpdate(old_w, new_w);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, "spec.softDeleted");
  EXPECT_EQ(errors[0].bad_value, Json::parse(R"({"primaryResource":"p"})"));
  EXPECT_EQ(errors[0].detail, "Deleted ClusterWrapper cannot be undeleted");
  EXPECT_TRUE(validateSoftDeleteUpdate(new_w, old_w).empty());
}

}  // namespace
}  // namespace sentrel::apis::agent
