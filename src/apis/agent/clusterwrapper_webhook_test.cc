// The cluster wrapper's admission validator behind the webhook server.
#include "apis/agent/clusterwrapper_webhook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apis/agent/register.h"
#include "apis/shared_scheme.h"
#include "platform/http/client.h"
#include "platform/kube/errors.h"
#include "platform/webhook/server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::apis::agent {
namespace {

using json::Json;

// Runs the admission validator over real HTTPS on the loopback address. SetUp issues a certificate
// from a throwaway CA, starts the server on it, and Review posts one AdmissionReview per call and
// hands back the `response` part. The server is declared after the scheme and the certificate
// directory, so it is destroyed before both.
class ClusterWrapperWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSharedKinds(scheme_);
    sentrel::testing::TestCert cert = ca_.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
    certs_.Write("tls.crt", cert.cert_pem);
    certs_.Write("tls.key", cert.key_pem);
    ca_file_ = certs_.Write("ca.crt", ca_.ca().cert_pem).string();
    // Port 0 lets the system pick a free port, so `port()` is read only after Start, when Review
    // builds its URL. The key pair must already be in `cert_dir` at that point.
    server_ = std::make_unique<platform::webhook::Server>(platform::webhook::Server::Options{
        .host = "127.0.0.1", .port = 0, .cert_dir = certs_.str()});
    SetupClusterWrapperWebhookWithManager(scheme_, *server_);
    server_->Start(ctx_);
  }
  void TearDown() override { server_->Shutdown(); }

  // The response of the review of `object` (and `old`).
  Json Review(const std::string& operation, const Json& object, const Json& old = nullptr) {
    // The kind and resource in the request are only "x": the validator is reached through the URL
    // path built from ClusterWrapper, not through these fields.
    Json request = {{"uid", "req-1"},
                    {"kind", {{"group", "sentrel.kvo.io"}, {"version", "v1"}, {"kind", "x"}}},
                    {"resource", {{"group", "sentrel.kvo.io"}, {"version", "v1"}, {"resource", "x"}}},
                    {"operation", operation},
                    {"userInfo", Json::object()}};
    // A null argument leaves its key out of the request altogether, so a CREATE carries no
    // `oldObject` and a DELETE no `object`.
    if (!object.is_null()) request["object"] = object;
    if (!old.is_null()) request["oldObject"] = old;
    Json review = {
        {"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"request", request}};
    const std::string path =
        platform::webhook::ValidatingPath(GroupVersion().WithKind("ClusterWrapper"));
    platform::http::Client client(platform::http::Client::Options{.ca_file = ca_file_});
    auto answer = client.Do(Context::Background(),
                            {"POST", fmt::format("https://localhost:{}{}", server_->port(), path),
                             {{"Content-Type", "application/json"}},
                             review.dump()});
    // A refusal is still HTTP 200; the verdict stands in `response.allowed` and `response.status`.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body)["response"];
  }

  meta::Scheme scheme_;
  sentrel::testing::TestCA ca_;
  sentrel::testing::TempDir certs_{"clusterwrapper-webhook-certs"};
  std::string ca_file_;
  std::unique_ptr<platform::webhook::Server> server_;
  Context ctx_ = Context::Background();
};

Json CwWrapper(Json spec) {
  return {{"apiVersion", "sentrel.kvo.io/v1"},
          {"kind", "ClusterWrapper"},
          {"metadata", {{"name", "w1"}, {"namespace", "db"}}},
          {"spec", std::move(spec)}};
}

// The primary must be a key of `pgResources`, compared with case: P-1 is refused beside p-1. A
// null entry still counts as a key, so p-2 is accepted. An absent primary is not checked, but one
// given as an empty string is, which leaves two spaces in the message.
TEST_F(ClusterWrapperWebhookTest, PrimaryResourceAtCreation) {
  const Json resources = {{"p-1", {{"name", "one"}}}, {"p-2", nullptr}};
  struct Case {
    const char* what;
    Json spec;
    // The refusal message, or empty when the creation must be allowed.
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

// The four updates cover each pairing of old and new flag, and only deleted to not deleted is
// refused. The spec names a primary that is no key, which a creation would refuse with 403.
TEST_F(ClusterWrapperWebhookTest, SoftDeletionCannotBeUndone) {
  auto spec = [](bool soft_deleted) {
    return Json{{"softDeleted", soft_deleted}, {"primaryResource", "missing"}};
  };
  // Updates do not look at the primary resource.
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(true)), CwWrapper(spec(false)))["allowed"], true);
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(true)), CwWrapper(spec(true)))["allowed"], true);
  EXPECT_EQ(Review("UPDATE", CwWrapper(spec(false)), CwWrapper(spec(false)))["allowed"], true);

  // The refusal is a field error, hence 422 with a cause rather than the plain 403 of a creation.
  // The quoted value is the new spec, where a false `softDeleted` is not written, so only
  // `primaryResource` shows.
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

// An object of the wrong kind gives 400. An update checks both sides, and the message tells which
// one was wrong: the third row has a foreign old object, the fourth a foreign new one.
TEST_F(ClusterWrapperWebhookTest, AnotherKindIsABadRequest) {
  Json app = {{"apiVersion", "sentrel.kvo.io/v1"},
              {"kind", "SentrelApp"},
              {"metadata", {{"name", "a"}}}};
  struct Case {
    const char* operation;
    Json object;
    Json old;
    const char* want;
  } cases[] = {
      {"CREATE", app, nullptr, "expected a ClusterWrapper object"},
      {"DELETE", nullptr, app, "expected a ClusterWrapper object"},
      {"UPDATE", CwWrapper(Json::object()), app, "expected an old ClusterWrapper object for update"},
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

// Calls the check directly, without server or JSON review. The old wrapper comes first; with the
// arguments swapped the change is an ordinary soft deletion and yields no error.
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
