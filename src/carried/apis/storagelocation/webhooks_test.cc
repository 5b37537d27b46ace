// The storage-location admission components behind the webhook server:
// AdmissionReviews posted over HTTPS, one table per rule family.
#include "carried/apis/storagelocation/webhooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "apis/shared_scheme.h"
#include "apis/storagelocation/appliance.h"
#include "apis/storagelocation/types.h"
#include "base/text.h"
#include "platform/http/client.h"
#include "platform/webhook/builder.h"
#include "platform/webhook/server.h"
#include "testing/admission_server.h"
#include "testing/fake_kube/patch.h"
#include "testing/temp_dir.h"

namespace sentrel::apis::storagelocation {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Sends reviews through a running webhook server, so each test covers decoding, the choice of the
// component by path and the answer sent back, not just the validator's method.
class StorageLocationWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the webhooks decode through the scheme, so the kinds go in first, and the
    // webhooks are registered before the server starts to take requests.
    AddSharedKinds(scheme_);
    SetupWebhooks(scheme_, admission_.server());
    admission_.Start();
  }
  void TearDown() override {
    admission_.server().Shutdown();
    // Some tests set the appliance variable, which belongs to the whole process; clearing it here
    // keeps it from changing the name rules in later tests.
    unsetenv(kAppliance);
  }

  // The review's response for `object` (and `old`) posted to `path`.
  Json Post(const std::string& path, const std::string& operation, const Json& object,
            const Json& old = nullptr) {
    // The last argument is the same for every kind, as the path is what selects the webhook.
    return admission_.Post(path, operation, object, old, {"cloud.kvo.io", "v1", "x", "x"});
  }

  // "" when allowed, else the refusal message.
  std::string Validate(const std::string& kind, const std::string& operation, const Json& object,
                       const Json& old = nullptr) {
    // ValidatingPath builds the path from the kind under test, which need not be the kind of the
    // object sent. The wrong-kind tests depend on that difference.
    Json r = Post(platform::webhook::ValidatingPath(GroupVersion().WithKind(kind)), operation,
                  object, old);
    // An empty string stands for "allowed", so a table can hold the expected result of both
    // outcomes in one field.
    if (r["allowed"] == true) return "";
    return r["status"]["message"].get<std::string>();
  }

  // Declared before admission_ and so destroyed after it, which keeps the rule that the scheme
  // outlives the server.
  meta::Scheme scheme_;
  sentrel::testing::AdmissionServer admission_;
  Context ctx_ = Context::Background();
};

// With null annotations the member is left out altogether, which differs from an empty map in the
// JSON sent. The spec defaults to an empty object, so a kind's fields take their decoded defaults.
Json Object(const std::string& kind, const std::string& name, Json spec = Json::object(),
            Json annotations = nullptr) {
  Json o = {{"apiVersion", "cloud.kvo.io/v1"},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"spec", std::move(spec)}};
  if (!annotations.is_null()) o["metadata"]["annotations"] = std::move(annotations);
  return o;
}

TEST_F(StorageLocationWebhookTest, NamesAtCreation) {
  const std::string endpoint_message =
      "name must be between 2 and 64 characters in length, alphanumerics and hyphens, start and "
      "end with alphanumeric";
  const std::string account_message =
      "name must be between 3 and 24 characters in length and may contain numbers and lowercase "
      "letters only";
  // The lengths sit on both sides of each limit: 1 + 62 + 1 = 64 characters pass for an endpoint
  // and 65 fail; 24 pass for a storage account and 25 fail. The row of 62 hyphens also shows that
  // hyphens may repeat as long as both ends are alphanumeric.
  struct Case {
    const char* kind;
    std::string name;
    std::string want;
  } cases[] = {
      {"AzurePrivateEndpoint", "ab", endpoint_message},
      {"AzurePrivateEndpoint", "abc", ""},
      {"AzurePrivateEndpoint", "a" + std::string(62, '-') + "z", ""},
      {"AzurePrivateEndpoint", std::string(65, 'a'), endpoint_message},
      {"AzurePrivateEndpoint", "-abc", endpoint_message},
      {"AzurePrivateEndpoint", "abc-", endpoint_message},
      {"AzurePrivateEndpoint", "aBc", endpoint_message},
      {"AzureStorageAccount", "abc", ""},
      {"AzureStorageAccount", std::string(24, '7'), ""},
      {"AzureStorageAccount", "ab", account_message},
      {"AzureStorageAccount", std::string(25, 'a'), account_message},
      {"AzureStorageAccount", "ab-c", account_message},
      {"StorageLocation", "loc1", ""},
      {"StorageLocation", "Loc1",
       "name: Loc1, storage location name must satisfies the regular expression '^[a-z0-9]*$'"},
      {"StorageLocation", "loc-1",
       "name: loc-1, storage location name must satisfies the regular expression '^[a-z0-9]*$'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.kind, "CREATE", Object(c.kind, c.name)), c.want);
  }
}

TEST_F(StorageLocationWebhookTest, GUIDDerivedNamesAndBucketNames) {
  // An empty object_name asks for the derived name, so that a valid bucket name passes the last
  // check and is allowed as a whole. A given name is used as it is, to test that last check.
  auto gcs = [&](const std::string& bucket, std::string object_name = "") {
    if (object_name.empty()) object_name = "gcs-" + DeterministicGUID(bucket);
    return Validate("GCPBucket", "CREATE", Object("GCPBucket", object_name, {{"name", bucket}}));
  };
  struct Case {
    std::string bucket;
    std::string want;
  } cases[] = {
      {"my-bucket.data", ""},
      {"ab", "name must be between 3 and 222 characters, but got 2"},
      {"-ab", "name must match ^[a-z0-9][a-z0-9._-]*[a-z0-9]$, but got -ab"},
      {std::string(64, 'a') + ".b",
       "each dot-separated component can be no longer than 63 characters, but got 64"},
      {"192.168.1.10", "name cannot be an IP address, but got 192.168.1.10"},
      {"192.168.01.10", ""},
      {"fe80::1", "name must match ^[a-z0-9][a-z0-9._-]*[a-z0-9]$, but got fe80::1"},
      {"googlebucket", "name cannot begin with \"goog\", but got googlebucket"},
      {"my-g00gle-data", "name cannot contain \"google\" or \"g00gle\", but got my-g00gle-data"},
      {"my-google", "name cannot contain \"google\" or \"g00gle\", but got my-google"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(gcs(c.bucket), c.want);
  }
  // The bucket name is valid, so the refusal can come only from the object's name.
  EXPECT_EQ(gcs("bucket", "gcs-bucket"),
            "name must be gcs-" + DeterministicGUID("bucket") + ", but got gcs-bucket");

  // The expected name is computed with the same function as in the validator, so the test checks
  // the rule and the message, not the GUID's value.
  const std::string rg = "rg-" + DeterministicGUID("prod");
  EXPECT_EQ(Validate("AzureResourceGroup", "CREATE",
                     Object("AzureResourceGroup", rg, {{"name", "prod"}})),
            "");
  EXPECT_EQ(Validate("AzureResourceGroup", "CREATE",
                     Object("AzureResourceGroup", "rg-prod", {{"name", "prod"}})),
            "name must be " + rg +
                ",\n\t\tfor more details, refer to the function:\n\t\t"
                "\"sentrel/apis/storagelocation\".DeterministicGUID()\n\t\t"
                "with the \".spec.name\" as the input\n\t\t");
}

TEST_F(StorageLocationWebhookTest, OtherCreationRules) {
  // The object has an empty spec, so the role ARN decodes as empty and is refused.
  EXPECT_EQ(Validate("AWSIAMRole", "CREATE", Object("AWSIAMRole", "r")),
            "spec.cspInfo.roleARN is required");
  EXPECT_EQ(Validate("AWSIAMPolicy", "CREATE",
                     Object("AWSIAMPolicy", "p", {{"cspInfo", {{"roleARN", "arn"}}}})),
            "");
  // The same object without a role ARN passes on update, because the ARN is required at creation
  // only.
  EXPECT_EQ(Validate("AWSIAMRole", "UPDATE", Object("AWSIAMRole", "r"), Object("AWSIAMRole", "r")),
            "");
  const char* qol = "name: loc, spec.tenantID is required if spec.flavor is qol";
  // The tenant rule must hold in both modes. The order of the values matters as well: "true" comes
  // last and stays set for the check after the loop.
  for (const char* appliance : {"false", "true"}) {
    setenv(kAppliance, appliance, 1);
    EXPECT_EQ(Validate("StorageLocation", "CREATE",
                       Object("StorageLocation", "loc", {{"flavor", "qol"}})),
              qol);
  }
  // Appliance mode relaxes the name rule.
  EXPECT_EQ(Validate("StorageLocation", "CREATE", Object("StorageLocation", "Loc-1")), "");
}

TEST_F(StorageLocationWebhookTest, DeletionProtectionOnlyForExactlyEnabled) {
  const std::string key = DeletionProtectionKey();
  const std::string refusal =
      "cannot delete the resource because the annotation '" + key +
      ": enabled' is present, to unblock the deletion, set the value to the annotation to "
      "'disabled'";
  // The values near "enabled" show that case and blanks count. The last two rows show that the IAM
  // policy and role ignore the annotation even at the exact value.
  struct Case {
    const char* kind;
    Json annotations;
    std::string want;
  } cases[] = {
      {"Tenant", {{key, "enabled"}}, refusal},
      {"Tenant", {{key, "disabled"}}, ""},
      {"Tenant", {{key, "Enabled"}}, ""},
      {"Tenant", {{key, " enabled"}}, ""},
      {"Tenant", nullptr, ""},
      {"AWSS3Bucket", {{key, "enabled"}}, refusal},
      {"GCPBucket", {{key, "enabled"}}, refusal},
      {"StorageLocation", {{key, "enabled"}}, refusal},
      {"AWSIAMPolicy", {{key, "enabled"}}, ""},
      {"AWSIAMRole", {{key, "enabled"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.annotations.dump());
    // A deletion carries no new object; the one to be deleted travels as the old object, and its
    // annotations decide.
    EXPECT_EQ(
        Validate(c.kind, "DELETE", nullptr, Object(c.kind, "x", Json::object(), c.annotations)),
        c.want);
  }
}

TEST_F(StorageLocationWebhookTest, UpdatesKeepImmutableFields) {
  Json tenant = Object("Tenant", "t", {{"region", "eu"}, {"organizationID", "o"}});
  // A copy with one changed field leaves the region as the only possible difference.
  Json moved = tenant;
  moved["spec"]["region"] = "us";
  EXPECT_EQ(
      Validate("Tenant", "UPDATE", moved, tenant),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"Region","Value1":"eu","Value2":"us"}])");
  // Two fields differ, so the message lists both in the comparison's order, not the order of
  // assignment. The characters in "<o&>" check the escaping, and the boolean is reported as the
  // text "false" or "true".
  Json shared = tenant;
  shared["spec"]["useSharedStorage"] = true;
  shared["spec"]["organizationID"] = "<o&>";
  EXPECT_EQ(
      Validate("Tenant", "UPDATE", shared, tenant),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"OrganizationID","Value1":"o","Value2":"\u003co\u0026\u003e"},{"FieldName":"UseSharedStorage","Value1":"false","Value2":"true"}])");
  // A field of the spec outside the immutable set may change, and so may labels, so this update is
  // allowed.
  Json aws = tenant;
  aws["spec"]["awsCSPInfo"] = {{"roleARN", "arn"}};
  aws["metadata"]["labels"] = {{"a", "b"}};
  EXPECT_EQ(Validate("Tenant", "UPDATE", aws, tenant), "");

  Json endpoint = Object("AzurePrivateEndpoint", "pe",
                         {{"storageAccountRef", {{"name", "a"}, {"resourceGroupName", "rg"}}}});
  // The name inside the storage account reference is not among the compared fields, so changing it
  // is allowed.
  Json renamed_ref = endpoint;
  renamed_ref["spec"]["storageAccountRef"]["name"] = "b";
  EXPECT_EQ(Validate("AzurePrivateEndpoint", "UPDATE", renamed_ref, endpoint), "");
  // The old endpoint has no subnet ID; it is compared as empty text, so filling it in later counts
  // as a change too.
  Json moved_endpoint = endpoint;
  moved_endpoint["spec"]["subnetID"] = "s2";
  EXPECT_EQ(
      Validate("AzurePrivateEndpoint", "UPDATE", moved_endpoint, endpoint),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"SubnetID","Value1":"","Value2":"s2"}])");

  Json loc = Object("StorageLocation", "loc", {{"prefix", "a/"}});
  // Equal specs pass although the metadata differs, which shows that the comparison covers the
  // spec alone.
  Json relabelled = loc;
  relabelled["metadata"]["labels"] = {{"x", "y"}};
  EXPECT_EQ(Validate("StorageLocation", "UPDATE", relabelled, loc), "");
  Json reprefixed = loc;
  reprefixed["spec"]["prefix"] = "b/";
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the rest
  // of the message holds the two encoded specs.
  EXPECT_EQ(
      Validate("StorageLocation", "UPDATE", reprefixed, loc).rfind("spec is immutable. old: ", 0),
      0u);
}

TEST_F(StorageLocationWebhookTest, WrongKindAndWrongOldMessages) {
  Json bucket = Object("AWSS3Bucket", "b");
  // kind selects the webhook, while object and old are what is sent to it, so a row can mismatch
  // either one. The rows with a wrong old object cover both wordings, quoted and with an article.
  struct Case {
    const char* kind;
    Json object;
    Json old;
    std::string want;
  } cases[] = {
      {"Tenant", bucket, nullptr, "expected Tenant, got AWSS3Bucket"},
      {"GCPBucket", bucket, nullptr, "expected GCPBucket, got AWSS3Bucket"},
      {"AWSS3Bucket", Object("AWSS3Bucket", "b"), Object("Tenant", "t"),
       "expected 'AWSS3Bucket', got 'Tenant'"},
      {"AzureStorageAccount", Object("AzureStorageAccount", "abc"), bucket,
       "expected an AzureStorageAccount but got a AWSS3Bucket"},
      {"GCPBucket", Object("GCPBucket", "g"), bucket,
       "expected an GCPBucket but got a AWSS3Bucket"},
      // The tenant's update checks the old object; a new one of another kind
      // fails the comparison.
      {"Tenant", Object("Tenant", "t"), bucket, "expected Tenant, got AWSS3Bucket"},
      {"Tenant", bucket, Object("Tenant", "t"), "old and new should be the same type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A row without an old object is sent as a creation, the others as updates.
    EXPECT_EQ(Validate(c.kind, c.old.is_null() ? "CREATE" : "UPDATE", c.object, c.old), c.want);
  }
  // Defaulters check the kind as well, and their error refuses the request in the same way as a
  // validator's.
  Json r = Post(platform::webhook::MutatingPath(GroupVersion().WithKind("AWSS3Bucket")), "CREATE",
                Object("Tenant", "t"));
  EXPECT_EQ(r["allowed"], false);
  EXPECT_EQ(r["status"]["message"], "expected AWSS3Bucket, got Tenant");
}

TEST_F(StorageLocationWebhookTest, BucketDefaulterPatchLeavesUndeclaredMembersAlone) {
  // The spec and the top level each carry a member that is not among the type's declared fields.
  // Decoding into the type and encoding it again could lose them, so the patch must not touch
  // them.
  Json bucket = Object("AWSS3Bucket", "bkt", {{"region", "eu"}, {"undeclared", {{"x", 1}}}});
  bucket["extraTop"] = "kept";
  for (const char* appliance : {"false", "true"}) {
    SCOPED_TRACE(appliance);
    setenv(kAppliance, appliance, 1);
    Json r = Post(platform::webhook::MutatingPath(GroupVersion().WithKind("AWSS3Bucket")), "CREATE",
                  bucket);
    ASSERT_EQ(r["allowed"], true) << r.dump();
    // The response holds the patch as base64 text of a JSON Patch. It is applied to the object as
    // posted, which gives what a cluster would store.
    Json patched = sentrel::testing::ApplyJsonPatch(
        bucket, Json::parse(*DecodeBase64(r["patch"].get<std::string>())));
    EXPECT_EQ(patched["extraTop"], "kept");
    EXPECT_EQ(patched["spec"]["undeclared"], bucket["spec"]["undeclared"]);
    // The expected policy comes from calling Default directly, in the same process and so under
    // the same appliance setting. The name is set to that of the posted bucket so that both calls
    // start from the same name.
    AWSS3Bucket want;
    want.metadata.name = "bkt";
    want.Default();
    EXPECT_EQ(patched["spec"]["policy"].dump(), want.spec.policy->raw);
    // The TLS statement has to be there outside appliance mode and absent in it. This checks the
    // effect of the mode itself, which the comparison above would miss if both sides were wrong
    // alike.
    const bool tls = patched["spec"]["policy"].dump().find("denyOutdatedTLS") != std::string::npos;
    EXPECT_EQ(tls, std::string(appliance) == "false");
  }
}

// Calls the comparison without a server, for fields and null cases that the posted reviews do not
// cover.
TEST(ImmutableFieldsTest, DirectComparison) {
  Tenant a, b;
  // T is spelled out because it cannot be deduced from nullptr. One null side is enough for an
  // error.
  EXPECT_THROW(ValidateImmutableFields<Tenant>(nullptr, &b), Error);
  a.spec.uuid = "u1";
  b.spec.uuid = "u2";
  a.spec.csp = "aws";
  b.spec.csp = "gcp";
  auto diffs = ValidateImmutableFields(&a, &b);
  ASSERT_EQ(diffs.size(), 2u);
  // CSP comes before UUID although the UUID was set first, so the order is fixed by the
  // comparison.
  EXPECT_EQ(diffs[0], (CompareResult{"CSP", "aws", "gcp"}));
  EXPECT_EQ(diffs[1], (CompareResult{"UUID", "u1", "u2"}));
  AWSIdentityProvider p, q;
  q.spec.oidc.url = "https://new";
  diffs = ValidateImmutableFields(&p, &q);
  // The nested oidc.url is reported by its own short name, "URL", without the path that leads to
  // it.
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].field_name, "URL");
  try {
    // These holders contain no object, so the overload for TypedObject throws before it tries any
    // kind.
    ValidateImmutableFields(meta::TypedObject{}, meta::TypedObject{});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "both old and new should not be nil");
  }
}

}  // namespace
}  // namespace sentrel::apis::storagelocation
