// The control-plane admission components behind the webhook server:
// AdmissionReviews posted over HTTPS.
#include "carried/apis/velde/admission.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apis/shared_scheme.h"
#include "base/text.h"
#include "platform/http/client.h"
#include "platform/webhook/server.h"
#include "testing/admission_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::apis::velde {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Applies an RFC 6902 patch of "add", "replace" and "remove" operations,
// the ones a defaulter's diff holds.
Json ApplyVeldePatch(Json doc, const Json& patch) {
  for (const Json& op : patch) {
    const std::string path = op["path"].get<std::string>();
    Json::json_pointer ptr(path);
    const std::string kind = op["op"].get<std::string>();
    if (kind == "remove") {
      doc[ptr.parent_pointer()].erase(ptr.back());
    } else if (kind == "add" && ptr.back() == "-") {
      doc[ptr.parent_pointer()].push_back(op["value"]);
    } else if (kind == "add" && doc[ptr.parent_pointer()].is_array()) {
      auto& array = doc[ptr.parent_pointer()];
      array.insert(array.begin() + std::stol(ptr.back()), op["value"]);
    } else {
      doc[ptr] = op["value"];
    }
  }
  return doc;
}

std::string ReadVeldeTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_VELDE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VeldeAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSharedKinds(scheme_);
    SetupWebhookWithManager(scheme_, admission_.server());
    admission_.Start();
  }
  void TearDown() override { admission_.server().Shutdown(); }

  Json Post(const std::string& path, const std::string& operation, const Json& object,
            const Json& old = nullptr) {
    return admission_.Post(path, operation, object, old,
                           {"velde.kvo.io", "v1alpha1", kKind, "veldecontrolplanes"});
  }

  // The object after the defaulting webhook's patch.
  Json Defaulted(const Json& object) {
    Json r = Post(MutatingPath(), "CREATE", object);
    EXPECT_EQ(r["allowed"], true) << r.dump();
    if (!r.contains("patch")) return object;
    return ApplyVeldePatch(object, Json::parse(*DecodeBase64(r["patch"].get<std::string>())));
  }

  // "" when allowed, else the refusal message.
  std::string Validate(const std::string& operation, const Json& object,
                       const Json& old = nullptr) {
    Json r = Post(ValidatingPath(), operation, object, old);
    if (r["allowed"] == true) return "";
    return r["status"]["message"].get<std::string>();
  }

  static std::string MutatingPath() {
    return platform::webhook::MutatingPath(GroupVersion().WithKind(kKind));
  }
  static std::string ValidatingPath() {
    return platform::webhook::ValidatingPath(GroupVersion().WithKind(kKind));
  }

  meta::Scheme scheme_;
  sentrel::testing::AdmissionServer admission_;
  Context ctx_ = Context::Background();
};

Json ControlPlane(Json spec, Json annotations = nullptr) {
  Json o = {{"apiVersion", "velde.kvo.io/v1alpha1"},
            {"kind", kKind},
            {"metadata", {{"name", "vtlwemt"}}},
            {"spec", std::move(spec)}};
  if (!annotations.is_null()) o["metadata"]["annotations"] = std::move(annotations);
  return o;
}

// A spec that passes every check.
Json ValidSpec() {
  return {{"flavour", "eks"},
          {"imageRegistry", "registry.example"},
          {"globalParameters",
           {{"portal_domain_name", "portal.example"},
            {"internal_backup_folder", "backups"},
            {"storage_class", "gp3"}}},
          {"source", {{"useLocalKustomizations", true}}},
          {"wemt",
           {{"portal",
             {{"authentication",
               {{"clientSecret", "very-secret-client"},
                {"staticPasswords", {{{"email", "a@example"}, {"hash", "$2y$x"}}}}}}}}}}};
}

TEST_F(VeldeAdmissionTest, DefaultingGivesTheGoldenObjectOnce) {
  for (const char* flavour : {"rhos", "eks", "onprem"}) {
    SCOPED_TRACE(flavour);
    Json in = ControlPlane(
        {{"flavour", flavour},
         {"imageRegistry", "registry.example"},
         {"undeclared", {{"kept", true}}},
         {"globalParameters", {{"portal_port", ""}, {"session_duration_seconds", "7200"}}},
         {"componentsParameters",
          {{"kvo-thanos", Json::object()},
           {"kvo-prometheus", {{"memory", "8Gi"}}},
           {"kvo-istio-gateway", nullptr}}},
         {"disabledComponents", {"kvo-replicator", "kvo-extra"}},
         {"resourceAnnotations",
          {{{"name", "istio-ingressgateway"},
            {"kind", "Service"},
            {"annotations",
             {{"service.beta.kubernetes.io/load-balancer-source-ranges", "10.0.0.0/8"}}}}}}});
    in["extraTop"] = "kept";
    Json once = Defaulted(in);
    EXPECT_EQ(once["extraTop"], "kept");
    EXPECT_EQ(once["spec"]["undeclared"], in["spec"]["undeclared"]);
    const std::string golden_name = fmt::format("defaulted_{}.json", flavour);
    const std::string golden = ReadVeldeTestdata(golden_name);
    if (golden.empty()) {
      std::ofstream(std::string(SENTREL_APIS_VELDE_TESTDATA) + "/" + golden_name)
          << once.dump(2) << "\n";
      ADD_FAILURE() << "wrote " << golden_name;
      continue;
    }
    EXPECT_EQ(once, Json::parse(golden)) << once.dump(2);
    // Defaulting a defaulted object changes nothing: no patch at all.
    Json again = Post(MutatingPath(), "CREATE", once);
    EXPECT_EQ(again["allowed"], true);
    EXPECT_FALSE(again.contains("patch")) << again.dump();
  }
}

TEST_F(VeldeAdmissionTest, DefaultingFillsAnEmptySpecification) {
  Json once = Defaulted(ControlPlane(Json::object()));
  const Json& spec = once["spec"];
  EXPECT_EQ(spec["globalParameters"],
            Json({{"portal_port", "443"}, {"session_duration_seconds", "86400"}}));
  EXPECT_EQ(spec["disabledComponents"], Json({"kvo-replicator"}));
  EXPECT_EQ(spec["componentsParameters"].size(), DefaultComponentsParameters().size() + 1);
  EXPECT_EQ(spec["componentsParameters"]["kvo-istio-gateway"],
            Json({{"enable_server_session", "true"}}));
  EXPECT_EQ(spec["resourceAnnotations"],
            Json::parse(R"([{"name":"istio-ingressgateway","kind":"Service","annotations":{}}])"));
  EXPECT_EQ(spec["sentrelAgent"]["transparentDataEncryptionMethods"],
            Json({"passphrase", "hashicorp_vault"}));
}

TEST_F(VeldeAdmissionTest, ValidationRulesInOrder) {
  auto without_param = [](const char* key) {
    Json s = ValidSpec();
    s["globalParameters"].erase(key);
    return s;
  };
  auto with_param = [](Json s, const char* key, const char* value) {
    s["globalParameters"][key] = value;
    return s;
  };
  auto with_connectors = [](Json connectors) {
    Json s = ValidSpec();
    s["wemt"]["portal"]["authentication"] = {{"idpConnectors", std::move(connectors)}};
    return s;
  };
  Json no_source = ValidSpec();
  no_source["source"] = Json::object();
  Json no_source_no_params = no_source;
  no_source_no_params["globalParameters"].erase("storage_class");
  Json no_auth_no_source = no_source;
  no_auth_no_source["wemt"] = Json::object();
  Json no_auth = ValidSpec();
  no_auth["wemt"] = Json::object();
  Json empty_auth = ValidSpec();
  empty_auth["wemt"]["portal"]["authentication"] = Json::object();
  Json empty_params = ValidSpec();
  empty_params["globalParameters"] = Json::object();
  Json no_params = ValidSpec();
  no_params.erase("globalParameters");

  struct Case {
    const char* what;
    Json spec;
    std::string want;
  } cases[] = {
      {"valid", ValidSpec(), ""},
      {"no global parameters", no_params, ".spec.globalParameters is required"},
      {"empty global parameters", empty_params,
       R"(global parameter "portal_domain_name" is required)"},
      {"no storage class", without_param("storage_class"),
       R"(global parameter "storage_class" is required)"},
      {"no backup folder", without_param("internal_backup_folder"),
       R"(global parameter "internal_backup_folder" is required)"},
      {"empty values pass",
       with_param(with_param(ValidSpec(), "storage_class", ""), "portal_domain_name", ""), ""},
      {"issuer kind in lower case",
       with_param(ValidSpec(), "portal_certificate_issuer_kind", "clusterissuer"),
       ErrSpecUnknownCertificateIssuer().what()},
      {"issuer without name", with_param(ValidSpec(), "portal_certificate_issuer_kind", "Issuer"),
       ErrSpecCertificateIssuerMisconfigured().what()},
      {"issuer with name",
       with_param(with_param(ValidSpec(), "portal_certificate_issuer_kind", "ClusterIssuer"),
                  "portal_certificate_issuer_name", ""),
       ""},
      {"name without kind", with_param(ValidSpec(), "portal_certificate_issuer_name", "x"), ""},
      {"no source", no_source, ".spec.source is required"},
      {"parameters before source", no_source_no_params,
       R"(global parameter "storage_class" is required)"},
      {"source before portal", no_auth_no_source, ".spec.source is required"},
      {"no authentication", no_auth, ".spec.wemt.portal.authentication is required"},
      {"empty authentication", empty_auth, ErrSpecMissingIDPConnectorsStaticPasswords().what()},
      {"empty connector list", with_connectors(Json::array()),
       ErrSpecMissingIDPConnectorsStaticPasswords().what()},
      {"null connector", with_connectors({nullptr}), ""},
      {"oidc connector", with_connectors({{{"type", "oidc"}}}), ""},
      {"connector without type", with_connectors({{{"id", "x"}}}), ""},
      {"string connector", with_connectors({"saml"}), ""},
      {"saml without config", with_connectors({{{"type", "saml"}}}),
       ErrSpecMissingIDPConnectorConfig().what()},
      {"saml with array config", with_connectors({{{"type", "saml"}, {"config", {1, 2}}}}),
       ErrSpecInvalidIDPConnectorConfig().what()},
      {"saml without caData", with_connectors({{{"type", "saml"}, {"config", {{"x", 1}}}}}),
       ErrSpecMissingIDPConnectorConfigCAData().what()},
      {"saml with empty caData",
       with_connectors({{{"type", "saml"}, {"config", {{"caData", ""}}}}}), ""},
      {"first bad connector wins",
       with_connectors({{{"type", "saml"}, {"config", {{"caData", ""}}}}, {{"type", "saml"}}}),
       ErrSpecMissingIDPConnectorConfig().what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.want;
    if (std::string(c.what) == "string connector") {
      std::string got = Validate("CREATE", ControlPlane(c.spec));
      EXPECT_EQ(got.rfind(std::string(ErrSpecInvalidIDPConnector::kText) + ": ", 0), 0u) << got;
      EXPECT_GT(got.size(), std::string(ErrSpecInvalidIDPConnector::kText).size() + 2);
      continue;
    }
    EXPECT_EQ(Validate("CREATE", ControlPlane(c.spec)), want);
    EXPECT_EQ(Validate("UPDATE", ControlPlane(c.spec), ControlPlane(ValidSpec())), want);
  }
}

TEST_F(VeldeAdmissionTest, InvalidConnectorErrorKeepsTheParserError) {
  Json spec = ValidSpec();
  spec["wemt"]["portal"]["authentication"]["idpConnectors"] = {"saml"};
  VeldeControlPlane o = scheme_.DecodeAs<VeldeControlPlane>(ControlPlane(spec));
  try {
    ValidateCreate(o);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(IsError<ErrSpecInvalidIDPConnector>(e));
    EXPECT_TRUE(IsError<json::DecodeError>(e));
  }
}

TEST_F(VeldeAdmissionTest, DeletionProtectionAndWrongKind) {
  const std::string key = "labels.cloud.kvo.io/deletion-protect";
  Json protected_object = ControlPlane(ValidSpec(), {{key, "enabled"}});
  EXPECT_EQ(Validate("DELETE", nullptr, protected_object),
            R"(resource "vtlwemt" is protected from deletion)");
  EXPECT_EQ(Validate("DELETE", nullptr, ControlPlane(ValidSpec(), {{key, "Enabled"}})), "");
  EXPECT_EQ(Validate("DELETE", nullptr, ControlPlane(Json::object())), "");

  Json wrapper = {{"apiVersion", "sentrel.kvo.io/v1"},
                  {"kind", "ClusterWrapper"},
                  {"metadata", {{"name", "w"}}}};
  EXPECT_EQ(Validate("CREATE", wrapper), "expected VeldeControlPlane, got ClusterWrapper");
  EXPECT_EQ(Validate("UPDATE", wrapper, ControlPlane(ValidSpec())),
            "expected VeldeControlPlane, got ClusterWrapper");
  EXPECT_EQ(Validate("UPDATE", ControlPlane(ValidSpec()), wrapper), "")
      << "the old object is not consulted";
  Json r = Post(MutatingPath(), "CREATE", wrapper);
  EXPECT_EQ(r["allowed"], false);
  EXPECT_EQ(r["status"]["message"], "expected VeldeControlPlane, got ClusterWrapper");
}

TEST_F(VeldeAdmissionTest, ClientSecretStaysOutOfLogsAndRefusals) {
  sentrel::testing::LogCapture logs;
  Json spec = ValidSpec();
  spec["wemt"]["portal"]["authentication"]["idpConnectors"] = {{{"type", "saml"}}};
  std::string refusal = Validate("CREATE", ControlPlane(spec));
  EXPECT_FALSE(refusal.empty());
  Defaulted(ControlPlane(spec));
  EXPECT_EQ(refusal.find("very-secret-client"), std::string::npos);
  EXPECT_EQ(logs.Text().find("very-secret-client"), std::string::npos);
  EXPECT_NE(logs.Text().find("defaulting VeldeControlPlane"), std::string::npos);
  EXPECT_EQ(logs.Values("validate create", "name"), std::vector<std::string>{"vtlwemt"});
}

}  // namespace
}  // namespace sentrel::apis::velde
