// The storage-location kinds: their JSON as the server sends and the agent
// applies it, through the shared scheme and the API server; the GUID, the
// tenant's naming, the hashes and the bucket policy operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apis/shared_scheme.h"
#include "apis/storagelocation/appliance.h"
#include "apis/storagelocation/types.h"
#include "config/domains.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "testing/api_server_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::apis::storagelocation {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// The directory comes from a macro set by the build. A file that cannot be opened is reported with
// its name but does not stop here: the text is then empty, and it is the caller's parse that
// throws.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_STORAGELOCATION_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Order-insensitive comparison of JSON values.
nlohmann::json Unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Encodes a default-built object without a scheme, so the expected texts below hold no apiVersion
// or kind.
template <typename T>
std::string EmptyText() {
  return meta::EncodeObject(T{}).dump();
}

// Pins which keys are written when nothing is set. Keys left out here are omitted when empty,
// while the others show as "", false, {} or null; a list without elements, such as audiences or
// items, is written as null. Whole texts are compared, so moving a field in a record's table fails
// the test as well.
TEST(StorageLocationRecordsTest, EmptyObjectsWriteTheirAlwaysKeys) {
  struct Case {
    const char* kind;
    std::string encoded;
    const char* want;
  } cases[] = {
      {"AWSIAMPolicy", EmptyText<AWSIAMPolicy>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"cspInfo":{},"policyDocument":{}},"status":{}})"},
      {"AWSIAMRole", EmptyText<AWSIAMRole>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"cspInfo":{},"trustPolicy":{}},"status":{}})"},
      {"AWSIdentityProvider", EmptyText<AWSIdentityProvider>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","oidc":{"url":"","audiences":null},"awsCSPInfo":{}},"status":{}})"},
      {"AWSS3Bucket", EmptyText<AWSS3Bucket>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"cspInfo":{},"region":"","managed":false},"status":{}})"},
      {"AzurePrivateEndpoint", EmptyText<AzurePrivateEndpoint>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"resourceGroupName":"","region":"","subnetID":"","cspInfo":{"creds":{"subscriptionID":"","tenantID":"","clientID":""}}},"status":{}})"},
      {"AzureResourceGroup", EmptyText<AzureResourceGroup>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"cspInfo":{"creds":{"subscriptionID":"","tenantID":"","clientID":""}}},"status":{}})"},
      {"AzureStorageAccount", EmptyText<AzureStorageAccount>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"cspInfo":{"creds":{"subscriptionID":"","tenantID":"","clientID":""}},"managed":false},"status":{}})"},
      {"GCPBucket", EmptyText<GCPBucket>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"projectID":"","location":"","name":"","managed":false},"status":{}})"},
      {"StorageLocation", EmptyText<StorageLocation>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"awsCSPInfo":{},"azureCSPInfo":{"creds":{"subscriptionID":"","tenantID":"","clientID":""}},"gcpCSPInfo":{},"managed":false,"prefix":"","bucketName":"","flavor":"","csp":"","reservedByVastowl":false},"status":{}})"},
      {"Tenant", EmptyText<Tenant>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"organizationID":"","projectID":"","csp":"","region":"","awsCSPInfo":{},"awsOptions":{},"azureCSPInfo":{"creds":{"subscriptionID":"","tenantID":"","clientID":""}}},"status":{}})"},
      {"Workload", EmptyText<Workload>(),
       R"({"metadata":{"creationTimestamp":null},"spec":{"projectID":"","region":"","awsCSPInfo":{},"csp":""},"status":{}})"},
      {"TenantList", EmptyText<TenantList>(), R"({"metadata":{},"items":null})"},
      {"GCPBucketList", EmptyText<GCPBucketList>(), R"({"metadata":{},"items":null})"},
      {"PolicyStatement", json::Encode(PolicyStatement{}).dump(), R"({"effect":"","action":null})"},
      {"AzureEncryption", json::Encode(AzureEncryption{}).dump(),
       R"({"services":{},"keyVaultProperties":{"keyName":"","keyVaultURI":"","keyVersion":""}})"},
      {"DeleteRetentionPolicy", json::Encode(DeleteRetentionPolicy{}).dump(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.encoded, c.want);
  }
  // A present policy holder without bytes is written as null.
  AWSS3Bucket bucket;
  // The optional is engaged here although its holder has no text, so the key is written. In the
  // AWSS3Bucket case above the optional is empty and "policy" does not appear at all.
  bucket.spec.policy = RawJson{};
  EXPECT_EQ(meta::EncodeObject(bucket)["spec"]["policy"], nullptr);
}

// Gives each test a scheme built like the agent's, with all groups in it. A kind registered twice
// throws in this constructor and fails every test of the fixture.
class StorageLocationSchemeTest : public ::testing::Test {
 protected:
  StorageLocationSchemeTest() { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

TEST_F(StorageLocationSchemeTest, ElevenKindsWithTheirListsUnderTheGroup) {
  const std::string group(config::kCloudServiceGroup);
  int kinds = 0;
  for (const auto& gvk : scheme_.KnownKinds())
    if (gvk.group == group) ++kinds;
  // Eleven kinds, each with its list: 11 * 2 = 22. Kinds of other groups in the shared scheme are
  // filtered out by the group above.
  EXPECT_EQ(kinds, 22);
  // KindFor goes the other way, from the C++ type to the registered name, and would show a type
  // paired with the wrong name.
  EXPECT_EQ(scheme_.KindFor<AWSS3Bucket>().kind, "AWSS3Bucket");
  EXPECT_EQ(scheme_.KindFor<WorkloadList>().kind, "WorkloadList");
  EXPECT_EQ(scheme_.KindFor<Tenant>().version, "v1");
}

// Sets similar spellings side by side to pin the one the record reads. The field use_path_stype
// takes "usePathStyle", the status takes "awss3BucketRef", StorageLocation takes "flavor" but
// Workload "flavour", and the bucket takes "tagHash". The near misses and the unknown key vanish
// on re-encoding, because these records, unlike the SPIRE ones, keep no raw rest.
TEST_F(StorageLocationSchemeTest, UndeclaredKeysAreDroppedAndIrregularKeysKept) {
  Json object = Json::parse(R"({"apiVersion":"cloud.kvo.io/v1","kind":"StorageLocation",
      "metadata":{"name":"loc"},
      "spec":{"flavor":"qol","flavour":"dropped","awsCSPInfo":{"usePathStyle":true,"usePathStype":false},
              "unknown":{"deep":1}},
      "status":{"awss3BucketRef":"b","awsS3BucketRef":"dropped"}})");
  auto loc = scheme_.DecodeAs<StorageLocation>(object);
  EXPECT_EQ(loc.spec.flavor, "qol");
  EXPECT_TRUE(loc.spec.aws_csp_info.use_path_stype);
  EXPECT_EQ(loc.status.awss3_bucket_ref, "b");
  Json back = scheme_.ToJson(loc);
  EXPECT_FALSE(back["spec"].contains("unknown"));
  EXPECT_FALSE(back["spec"].contains("flavour"));
  // Comparing the whole object shows both that the value came through and that the other spelling
  // is gone.
  EXPECT_EQ(back["spec"]["awsCSPInfo"], Json::parse(R"({"usePathStyle":true})"));
  EXPECT_EQ(back["status"], Json::parse(R"({"awss3BucketRef":"b"})"));

  Json workload = Json::parse(R"({"apiVersion":"cloud.kvo.io/v1","kind":"Workload",
      "spec":{"flavour":"qol","flavor":"dropped"}})");
  EXPECT_EQ(scheme_.ToJson(scheme_.DecodeAs<Workload>(workload))["spec"]["flavour"], "qol");
  Json bucket = Json::parse(R"({"apiVersion":"cloud.kvo.io/v1","kind":"AWSS3Bucket",
      "status":{"tagHash":"t","tagsHash":"dropped"}})");
  EXPECT_EQ(scheme_.ToJson(scheme_.DecodeAs<AWSS3Bucket>(bucket))["status"],
            Json::parse(R"({"tagHash":"t"})"));
}

// A value of the wrong JSON type fails the whole object instead of being skipped, and the message
// must contain the path to it, with list positions as [0]. The cases include a list where one text
// is expected (resource) and one text where a list is expected (action); neither is converted to
// the other.
TEST_F(StorageLocationSchemeTest, WrongJsonTypeFailsTheObjectNamingItsKeyPath) {
  struct Case {
    const char* object;
    const char* path;
  } cases[] = {
      {R"({"kind":"AWSIAMPolicy","spec":{"policyDocument":{"statement":[{"resource":["a"]}]}}})",
       "spec.policyDocument.statement[0].resource"},
      {R"({"kind":"AWSIAMPolicy","spec":{"policyDocument":{"statement":[{"principal":{"AWS":["a"]}}]}}})",
       "spec.policyDocument.statement[0].principal.AWS"},
      {R"({"kind":"AWSIAMRole","spec":{"trustPolicy":{"statement":[{"action":"s3:*"}]}}})",
       "spec.trustPolicy.statement[0].action"},
      {R"({"kind":"Tenant","spec":{"useSharedStorage":"yes"}})", "spec.useSharedStorage"},
      {R"({"kind":"AzureStorageAccount","spec":{"blobServiceProperties":{"deleteRetentionPolicy":{"days":"7"}}}})",
       "spec.blobServiceProperties.deleteRetentionPolicy.days"},
      {R"({"kind":"StorageLocationList","items":[{"spec":{"prefix":["a"]}}]})",
       "items[0].spec.prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    Json object = Json::parse(c.object);
    // FromJson picks the type by apiVersion and kind, so the version shared by all cases is filled
    // in here.
    object["apiVersion"] = "cloud.kvo.io/v1";
    try {
      scheme_.FromJson(object);
      // Reached only when decoding succeeded. The failure is recorded and the loop goes on to the
      // next case.
      ADD_FAILURE() << "decoded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

TEST_F(StorageLocationSchemeTest, PolicyKeepsTheCompactTextAsRead) {
  Json object = Json::parse(R"({"apiVersion":"cloud.kvo.io/v1","kind":"AWSS3Bucket",
      "spec":{"policy":{"Version":"2012-10-17",  "Statement":[ {"Sid":"b","Action":"s3:*"} ],"A":1.50}}})");
  auto bucket = scheme_.DecodeAs<AWSS3Bucket>(object);
  ASSERT_TRUE(bucket.spec.policy.has_value());
  EXPECT_EQ(bucket.spec.policy->raw,
            R"({"Version":"2012-10-17","Statement":[{"Sid":"b","Action":"s3:*"}],"A":1.5})");
  // A null policy is no policy.
  object["spec"]["policy"] = nullptr;
  bucket = scheme_.DecodeAs<AWSS3Bucket>(object);
  EXPECT_FALSE(bucket.spec.policy.has_value());
}

class StorageLocationThroughTheApiServerTest : public StorageLocationSchemeTest {
 protected:
  StorageLocationThroughTheApiServerTest() {
    // Built in the body because the client needs the URL of the running fake server and the scheme
    // that the base class has filled by then. As api_ is declared after fake_, it is destroyed
    // first, so the client does not outlive its server.
    api_ = std::make_unique<sentrel::testing::ApiServerClient>(fake_.url(), &scheme_);
  }
  sentrel::testing::FakeKubeServer fake_;
  std::unique_ptr<sentrel::testing::ApiServerClient> api_;
  Context ctx_ = Context::Background();
};

// Checks one object in two stages: first that decoding and encoding lose nothing of spec and
// status, then that the typed record survives Create and Get. The first stage finds a key the
// record does not declare, since it would be missing in the encoded form; the second would not, as
// both sides are typed there.
template <typename T>
void RoundTrip(platform::kube::Client& client, const meta::Scheme& scheme, const Context& ctx,
               const Json& sent) {
  T typed = scheme.DecodeAs<T>(sent);
  // The record declares every member the server sends.
  Json encoded = scheme.ToJson(typed);
  // Compared without regard to member order, because the record writes its fields in declaration
  // order and the sent object may have another.
  EXPECT_EQ(Unordered(encoded["spec"]), Unordered(sent["spec"]));
  EXPECT_EQ(Unordered(encoded["status"]), Unordered(sent["status"]));
  T created = client.Create(ctx, typed);
  T read = client.Get<T>(ctx, {typed.metadata.namespace_, typed.metadata.name});
  EXPECT_EQ(read.spec, typed.spec);
  EXPECT_EQ(read.metadata.name, typed.metadata.name);
  EXPECT_EQ(read.metadata.annotations, typed.metadata.annotations);
  EXPECT_EQ(created.spec, typed.spec);
}

TEST_F(StorageLocationThroughTheApiServerTest, ServerObjectsKeepEveryDeclaredMember) {
  const std::string group(config::kCloudServiceGroup);
  // Maps the kind, known only at run time, to a call with the matching C++ type. A new kind needs
  // an entry here and an object in the test data.
  std::map<std::string, std::function<void(const Json&)>> round_trips = {
      {"AWSIAMPolicy",
       [&](const Json& j) { RoundTrip<AWSIAMPolicy>(api_->client, scheme_, ctx_, j); }},
      {"AWSIAMRole", [&](const Json& j) { RoundTrip<AWSIAMRole>(api_->client, scheme_, ctx_, j); }},
      {"AWSIdentityProvider",
       [&](const Json& j) { RoundTrip<AWSIdentityProvider>(api_->client, scheme_, ctx_, j); }},
      {"AWSS3Bucket",
       [&](const Json& j) { RoundTrip<AWSS3Bucket>(api_->client, scheme_, ctx_, j); }},
      {"AzurePrivateEndpoint",
       [&](const Json& j) { RoundTrip<AzurePrivateEndpoint>(api_->client, scheme_, ctx_, j); }},
      {"AzureResourceGroup",
       [&](const Json& j) { RoundTrip<AzureResourceGroup>(api_->client, scheme_, ctx_, j); }},
      {"AzureStorageAccount",
       [&](const Json& j) { RoundTrip<AzureStorageAccount>(api_->client, scheme_, ctx_, j); }},
      {"GCPBucket", [&](const Json& j) { RoundTrip<GCPBucket>(api_->client, scheme_, ctx_, j); }},
      {"StorageLocation",
       [&](const Json& j) { RoundTrip<StorageLocation>(api_->client, scheme_, ctx_, j); }},
      {"Tenant", [&](const Json& j) { RoundTrip<Tenant>(api_->client, scheme_, ctx_, j); }},
      {"Workload", [&](const Json& j) { RoundTrip<Workload>(api_->client, scheme_, ctx_, j); }},
  };
  Json objects = Json::parse(ReadTestdata("server_objects.json"));
  // Stops the test when the file and the map differ in number, so an object cannot be added to one
  // side alone unnoticed.
  ASSERT_EQ(objects.size(), round_trips.size());
  for (const Json& sent : objects) {
    std::string kind = sent["kind"];
    SCOPED_TRACE(kind);
    std::string resource;
    // The resource name is simply the kind in lower case plus "s": AWSS3Bucket becomes
    // awss3buckets and AWSIAMPolicy becomes awsiampolicys, with no regard to English plurals.
    for (char c : kind) resource += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fake_.AddKind({.group = group,
                   .version = "v1",
                   .kind = kind,
                   .resource = resource + "s",
                   .namespaced = true});
    // Comes after AddKind, because the Create inside addresses this kind on the fake server. at()
    // throws for a kind without an entry in the map.
    round_trips.at(kind)(sent);
  }
}

// Fixes the exact output, not just its stability: names of cloud resources derive from this text,
// so another hash, seed or byte order would lead to other names for the same input. Empty input is
// valid and has its own digest.
TEST(DeterministicGUIDTest, CanonicalXXH3Of128Bits) {
  // Expected texts from `xxhsum -H2`, grouped as a UUID.
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "99aa06d3-0147-98d8-6001-c324468d497f"},
      {"a", "a96faf70-5af1-6834-e6c6-32b61e964e1f"},
      {"storage", "255300e2-256a-f968-3566-c36af2b879df"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeterministicGUID(c.input), c.want) << c.input;
    EXPECT_EQ(DeterministicGUID(c.input), DeterministicGUID(c.input));
  }
  // The input is hashed as it stands; neither case nor a leading blank is evened out.
  EXPECT_NE(DeterministicGUID("Storage"), DeterministicGUID("storage"));
  EXPECT_NE(DeterministicGUID(" storage"), DeterministicGUID("storage"));
}

// The account id "1234" shows up only in the shared names. In the Azure case "my-tenant-Logs" the
// name is first "pg-my-tenant-Logs-tenant-0F8E...", then "pg-my-Logs-0F8E...", and after
// lower-casing and dropping the dashes it is cut to "pgmylogs0f8e000011114222", 24 characters.
TEST(TenantNamingTest, GenerateNameAndLabels) {
  const std::string uuid = "0F8E0000-1111-4222-8333-444455556666";
  struct Case {
    const char* csp;
    bool shared;
    const char* storage_type;
    const char* want;
  } cases[] = {
      {"aws", false, "backup", "pg-backup-tenant-0F8E0000-1111-4222-8333-444455556666"},
      {"aws", true, "backup", "pg-vastowl-backup-shared-1234-eu"},
      {"azure", false, "backup", "pgbackup0f8e000011114222"},
      // Every "tenant-" goes, also one in the storage type.
      {"azure", false, "my-tenant-Logs", "pgmylogs0f8e000011114222"},
      // The Azure rule is case-sensitive; a shared tenant keeps dashes and case.
      {"Azure", false, "backup", "pg-backup-tenant-0F8E0000-1111-4222-8333-444455556666"},
      {"azure", true, "Backup", "pg-vastowl-Backup-shared-1234-eu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Tenant t;
    t.spec.csp = c.csp;
    t.spec.use_shared_storage = c.shared;
    t.spec.uuid = uuid;
    t.spec.region = "eu";
    EXPECT_EQ(t.GenerateName(c.storage_type, "1234"), c.want);
  }

  // This tenant has no uuid, and the TenantUUID label is still expected, with an empty value.
  Tenant t;
  t.spec.organization_id = "org";
  t.spec.project_id = "proj";
  EXPECT_EQ(t.GenerateLabels("logs"),
            (std::map<std::string, std::string>{{"CreatedBy", "kvo-api-tenant-provisioner"},
                                                {"ManagedBy", "Vastowl"},
                                                {"StorageType", "logs"},
                                                {"TenantUUID", ""},
                                                {"ProjectID", "proj"},
                                                {"OrganizationID", "org"}}));
  // The same tenant turned to shared storage loses the two labels for project and organization,
  // which leaves four of the six.
  t.spec.use_shared_storage = true;
  t.spec.uuid = uuid;
  auto labels = t.GenerateLabels("logs");
  EXPECT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels.count("ProjectID"), 0u);
  EXPECT_EQ(labels.at("TenantUUID"), uuid);
}

TEST(StorageLocationHashTest, TagsInAnyOrderAndSpecsWithoutMetadataOrStatus) {
  AWSS3Bucket a, b;
  // The two buckets get equal tags in opposite order, so the hash must not depend on the order of
  // insertion.
  a.spec.tags["team"] = "db";
  a.spec.tags["env"] = "prod";
  b.spec.tags["env"] = "prod";
  b.spec.tags["team"] = "db";
  EXPECT_EQ(a.GetTagsHash(), b.GetTagsHash());
  b.spec.tags["env"] = "dev";
  EXPECT_NE(a.GetTagsHash(), b.GetTagsHash());

  a.spec.policy = RawJson{R"({"Version":"2012-10-17"})"};
  b.spec.policy = RawJson{R"({"Version":"2012-10-17"})"};
  EXPECT_EQ(a.GetPolicyHash(), b.GetPolicyHash());
  // One blank after the colon is the whole difference. Both texts mean the same JSON, yet the
  // hashes differ, since the policy hash covers the text and not its meaning.
  b.spec.policy = RawJson{R"({"Version": "2012-10-17"})"};
  EXPECT_NE(a.GetPolicyHash(), b.GetPolicyHash());

  AzureStorageAccount x, y;
  x.spec.tags = {{"a", "1"}, {"b", "2"}};
  y.spec.tags = {{"b", "2"}, {"a", "1"}};
  // Name, labels and status differ from x while the spec is equal. The status matters most: if the
  // stored spec_hash entered the hash, storing it would change the next result.
  y.metadata.name = "other";
  y.metadata.labels["l"] = "v";
  y.status.spec_hash = "old";
  EXPECT_EQ(x.GetSpecHash(), y.GetSpecHash());
  // A reference set deep inside the credentials must count too, not just the top-level fields of
  // the spec.
  y.spec.csp_info.creds.client_secret_key_ref = SecretKeySelector{{"s", "ns"}, "k"};
  EXPECT_NE(x.GetSpecHash(), y.GetSpecHash());

  // The same two checks for the other Azure kinds: a change outside the spec keeps the hash, and a
  // change inside it gives a new one.
  AzurePrivateEndpoint p, q;
  q.status.id = "/x";
  EXPECT_EQ(p.GetSpecHash(), q.GetSpecHash());
  q.spec.private_dns_zone_ref = PrivateDNSZoneRef{"rg", "zone"};
  EXPECT_NE(p.GetSpecHash(), q.GetSpecHash());
  AzureResourceGroup r, s;
  s.metadata.annotations["a"] = "b";
  EXPECT_EQ(r.GetSpecHash(), s.GetSpecHash());
  s.spec.region = "eu";
  EXPECT_NE(r.GetSpecHash(), s.GetSpecHash());
}

// ---- the bucket policy ------------------------------------------------------

class ApplianceEnv {
 public:
  // Sets APPLIANCE for the lifetime of the object, or removes it for a null value. This works in
  // the middle of a process because ApplianceMode reads the environment on every call.
  explicit ApplianceEnv(const char* value) {
    if (value)
      setenv(kAppliance, value, 1);
    else
      unsetenv(kAppliance);
  }
  // Removes the variable rather than restoring an earlier value, so tests that run afterwards
  // start outside appliance mode.
  ~ApplianceEnv() { unsetenv(kAppliance); }
};

// The name "bkt" is part of the ARNs in the expected texts below. nullopt leaves the bucket
// without a policy, which is a different starting point from the text "{}".
AWSS3Bucket Bucket(std::optional<std::string> policy) {
  AWSS3Bucket b;
  b.metadata.name = "bkt";
  if (policy) b.spec.policy = RawJson{*policy};
  return b;
}

// Members are in key order, Action first and Sid last, as Default writes them, whatever order
// DenyStatement lists them in.
constexpr char kTLS[] =
    R"({"Action":"s3:*","Condition":{"NumericLessThan":{"s3:TlsVersion":"1.2"}},"Effect":"Deny","Principal":"*","Resource":["arn:aws:s3:::bkt","arn:aws:s3:::bkt/*"],"Sid":"denyOutdatedTLS"})";
constexpr char kTransport[] =
    R"({"Action":"s3:*","Condition":{"Bool":{"aws:SecureTransport":"false"}},"Effect":"Deny","Principal":"*","Resource":["arn:aws:s3:::bkt","arn:aws:s3:::bkt/*"],"Sid":"denyInsecureTransport"})";

// Bytes are compared because the policy hash is taken over them. The case with "Z" shows several
// rules at once: Version stays "2008", 1.0 becomes 1, the existing TLS statement keeps its odd
// content and its place, and just the transport statement is appended. In appliance mode a TLS
// statement that is already present is kept.
TEST(BucketPolicyDefaultTest, GoldenBytesInBothModes) {
  struct Case {
    const char* appliance;
    std::optional<std::string> policy;
    std::string want;
  } cases[] = {
      {nullptr, std::nullopt,
       std::string(R"({"Statement":[)") + kTLS + "," + kTransport + R"(],"Version":"2012-10-17"})"},
      {"true", std::nullopt,
       std::string(R"({"Statement":[)") + kTransport + R"(],"Version":"2012-10-17"})"},
      // Only exactly "true" is appliance mode.
      {"TRUE", "{}",
       std::string(R"({"Statement":[)") + kTLS + "," + kTransport + R"(],"Version":"2012-10-17"})"},
      // A present statement of either Sid, whatever its content, is not added again;
      // members are sorted, numbers in shortest form, <>& escaped.
      {nullptr, R"({"Version":"2008","Z":1.0,"Statement":[{"Sid":"denyOutdatedTLS","x":"<&>"}]})",
       std::string(R"({"Statement":[{"Sid":"denyOutdatedTLS","x":"\u003c\u0026\u003e"},)") +
           kTransport + R"(],"Version":"2008","Z":1})"},
      {"true", R"({"Statement":[{"Sid":"denyOutdatedTLS"},{"Sid":"denyInsecureTransport"}]})",
       R"({"Statement":[{"Sid":"denyOutdatedTLS"},{"Sid":"denyInsecureTransport"}],"Version":"2012-10-17"})"},
      // Problems leave the bytes alone.
      {nullptr, R"({"Statement":{"Sid":"one"}})", R"({"Statement":{"Sid":"one"}})"},
      {nullptr, "not json", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Has to exist before Default runs; being local to the loop body, it is undone before the next
    // case.
    ApplianceEnv env(c.appliance);
    AWSS3Bucket b = Bucket(c.policy);
    b.Default();
    ASSERT_TRUE(b.spec.policy.has_value());
    EXPECT_EQ(b.spec.policy->raw, c.want);
  }
}

// The initializers follow the declaration order of the record, as C++20 requires. TypedStatement
// writes its members in the same order.
AWSS3BucketPolicyStatement2StorageLocation Statement(const std::string& sid,
                                                     const std::string& arn) {
  return {.sid = sid,
          .effect = "Allow",
          .action = {"s3:GetObject", "s3:PutObject"},
          .principal = {.aws = arn},
          .resource = {"arn:aws:s3:::bkt/loc/*"}};
}

// The first case is a statement that counts. The seven after it each change one member of it, so a
// failure points to one condition of the check, and the last is an element that is not an object
// at all.
TEST(StorageLocationStatementsTest, ShapesThatCount) {
  struct Case {
    const char* statement;
    bool kept;
  } cases[] = {
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":["r"],"Principal":{"AWS":"arn"}})",
       true},
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":["r"],"Principal":"*"})",
       false},
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":["r"],"Principal":{"AWS":["arn"]}})",
       false},
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":"s3:*","Resource":["r"],"Principal":{"AWS":"arn"}})",
       false},
      {R"({"Sid":"Caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":["r"],"Principal":{"AWS":"arn"}})",
       false},
      {R"({"Sid":"caslassignment1","Effect":"","Action":["s3:*"],"Resource":["r"],"Principal":{"AWS":"arn"}})",
       false},
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":[],"Principal":{"AWS":"arn"}})",
       false},
      {R"({"Sid":"caslassignment1","Effect":"Allow","Action":["s3:*"],"Resource":["r"],"Principal":{}})",
       false},
      {R"("caslassignment1")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    AWSS3Bucket b = Bucket(std::string(R"({"Statement":[)") + c.statement + "]}");
    EXPECT_EQ(b.GetStatementsForStorageLocation().size(), c.kept ? 1u : 0u);
  }
  // No policy, a policy that is an array, and a Statement that is an object all give an empty
  // answer instead of an exception.
  EXPECT_TRUE(Bucket(std::nullopt).GetStatementsForStorageLocation().empty());
  EXPECT_TRUE(Bucket("[]").GetStatementsForStorageLocation().empty());
  EXPECT_TRUE(Bucket(R"({"Statement":{}})").GetStatementsForStorageLocation().empty());
}

// Appending does not look for an equal Sid, so callers that want one statement per Sid have to
// overwrite or remove. Reading back gives the record that went in, which covers the conversion in
// both directions.
TEST(StorageLocationStatementsTest, AppendTwiceGivesTwo) {
  AWSS3Bucket b = Bucket(std::nullopt);
  b.AppendNewStatementForStorageLocation(Statement("caslassignmentA", "arn:a"));
  b.AppendNewStatementForStorageLocation(Statement("caslassignmentA", "arn:a"));
  auto got = b.GetStatementsForStorageLocation();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], Statement("caslassignmentA", "arn:a"));
  // Adding a Version is left to Default; the append alone must not bring one in.
  EXPECT_EQ(b.spec.policy->raw.find("Version"), std::string::npos);
  AWSS3Bucket bad = Bucket(R"({"Statement":"x"})");
  EXPECT_THROW(bad.AppendNewStatementForStorageLocation(Statement("caslassignmentA", "arn:a")),
               Error);
  // The exception comes before the text is written back, so the policy is the same as before the
  // call.
  EXPECT_EQ(bad.spec.policy->raw, R"({"Statement":"x"})");
}

TEST(StorageLocationStatementsTest, OverwriteAndRemoveKeepEveryOtherStatementInPlace) {
  AWSS3Bucket b = Bucket(std::nullopt);
  // Adds both deny statements, since APPLIANCE is not set at this point. With A and B appended
  // they take positions 0 and 1, which the checks below count on.
  b.Default();
  b.AppendNewStatementForStorageLocation(Statement("caslassignmentA", "arn:a"));
  b.AppendNewStatementForStorageLocation(Statement("caslassignmentB", "arn:b"));
  // A foreign grant after them.
  Json doc = Json::parse(b.spec.policy->raw);
  // Put last so that there is a foreign statement on both sides of the storage-location ones. Its
  // Action and Resource are single texts, a shape that the rewriting has to pass through as it is.
  doc["Statement"].push_back(Json::parse(
      R"({"Sid":"other","Effect":"Allow","Principal":"*","Action":"s3:ListBucket","Resource":"arn:aws:s3:::bkt"})"));
  b.spec.policy->raw = doc.dump();

  b.OverwriteStatementForStorageLocation(Statement("caslassignmentB", "arn:new"));
  doc = Json::parse(b.spec.policy->raw);
  // Two deny statements, A, B and the foreign one make five: the overwrite neither adds nor moves
  // a statement.
  ASSERT_EQ(doc["Statement"].size(), 5u);
  EXPECT_EQ(doc["Statement"][0]["Sid"], "denyOutdatedTLS");
  EXPECT_EQ(doc["Statement"][1]["Sid"], "denyInsecureTransport");
  EXPECT_EQ(doc["Statement"][2]["Principal"]["AWS"], "arn:a");
  // The replaced statement is written in its record's order.
  EXPECT_EQ(
      doc["Statement"][3].dump(),
      R"({"Sid":"caslassignmentB","Effect":"Allow","Action":["s3:GetObject","s3:PutObject"],"Principal":{"AWS":"arn:new"},"Resource":["arn:aws:s3:::bkt/loc/*"]})");
  EXPECT_EQ(doc["Statement"][4]["Sid"], "other");
  EXPECT_EQ(doc["Version"], "2012-10-17");

  // A Sid that matches nothing changes no statement.
  nlohmann::json before = nlohmann::json::parse(b.spec.policy->raw);
  b.OverwriteStatementForStorageLocation(Statement("caslassignmentZ", "arn:z"));
  // Compared as parsed values, not as text: B was just written in record order, Sid first, and
  // this second pass keeps it as a generic statement and so sorts its members. The text changes
  // while the content does not.
  EXPECT_EQ(nlohmann::json::parse(b.spec.policy->raw), before);

  b.RemoveStatementForStorageLocation("caslassignmentA");
  b.RemoveStatementForStorageLocation("caslassignmentB");
  doc = Json::parse(b.spec.policy->raw);
  // Five less A and B leaves three, and the remaining ones close up without changing their order.
  ASSERT_EQ(doc["Statement"].size(), 3u);
  EXPECT_EQ(doc["Statement"][0]["Sid"], "denyOutdatedTLS");
  EXPECT_EQ(doc["Statement"][1]["Sid"], "denyInsecureTransport");
  EXPECT_EQ(doc["Statement"][2]["Sid"], "other");
  EXPECT_TRUE(b.GetStatementsForStorageLocation().empty());
}

}  // namespace
}  // namespace sentrel::apis::storagelocation
