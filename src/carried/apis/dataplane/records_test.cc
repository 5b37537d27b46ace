// The data-plane kinds' JSON (keys, presence rules, irregular keys), their
// registration, copies, the SPIRE-entry match, account ids and the fixed
// tables.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "apis/postgres/hash.h"
#include "carried/apis/dataplane/definitions.h"
#include "carried/apis/dataplane/quota.h"
#include "carried/apis/dataplane/types.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Encodes a default-constructed object without a scheme, which is why the expected texts have no
// kind or apiVersion.
template <typename T>
std::string DataPlaneEmptyText() {
  return meta::EncodeObject(T{}).dump();
}

// Pins which keys are written for values that were never set, and in what order, since the
// comparison is on the text. A member that gains or loses its omit-empty option changes one of
// these strings. In the list kinds, items that were never set are written as null and not as [].
TEST(DataPlaneRecordsTest, EmptyObjectsWriteTheirAlwaysKeys) {
  constexpr char kMeta[] = R"("metadata":{"creationTimestamp":null})";
  struct Case {
    const char* kind;
    std::string encoded;
    std::string want;
  } cases[] = {
      {"DataPlane", DataPlaneEmptyText<DataPlane>(),
       std::string("{") + kMeta +
           R"(,"spec":{"cloudDataPlaneName":"","organizationID":"","cloudProvider":"","location":"","k8sID":"","image":"","qxID":"","additionalInfo":{"createSuperset":false},"reportedStatus":{"PublicAccessEnabled":false},"kubeVersions":{},"account":{}},"status":{"eventHubConn":{"connectionString":"","keyId":"","keyManagerType":""},"kubeVersions":{}}})"},
      {"Region", DataPlaneEmptyText<Region>(),
       std::string("{") + kMeta +
           R"(,"spec":{"organizationID":"","cloudProvider":"","location":"","qxID":"","suspend":false,"additionalInfo":{"createSuperset":false},"account":{}},"status":{"phase":"","displayPhase":""}})"},
      {"RegionalResource", DataPlaneEmptyText<RegionalResource>(),
       std::string("{") + kMeta +
           R"(,"spec":{"organizationID":"","cloudProvider":"","location":"","qxID":"","resources":{"azureResources":{},"awsResources":{},"gcpResources":{}},"additionalInfo":{"createSuperset":false},"reportedStatus":{},"account":{}},"status":{}})"},
      {"Plan", DataPlaneEmptyText<Plan>(),
       std::string("{") + kMeta +
           R"(,"spec":{"resourceType":"","resourceName":"","cloudProvider":"","image":""},"status":{"state":""}})"},
      {"AzureDNSZone", DataPlaneEmptyText<AzureDNSZone>(),
       std::string("{") + kMeta +
           R"(,"spec":{"resourceGroupName":"","zoneName":"","location":"","organizationID":"","projectID":""},"status":{}})"},
      {"AzureMSI", DataPlaneEmptyText<AzureMSI>(),
       std::string("{") + kMeta +
           R"(,"spec":{"resourceGroupName":"","identityName":"","location":""},"status":{}})"},
      {"DPWorkloadSpireEntry", DataPlaneEmptyText<DPWorkloadSpireEntry>(),
       std::string("{") + kMeta +
           R"(,"spec":{"workload":{"serviceAccountName":"","namespace":""},"dataPlaneSelector":{}},"status":{}})"},
      {"DataPlaneList", DataPlaneEmptyText<DataPlaneList>(), R"({"metadata":{},"items":null})"},
      {"RegionList", DataPlaneEmptyText<RegionList>(), R"({"metadata":{},"items":null})"},
      {"DPWorkloadSpireEntryList", DataPlaneEmptyText<DPWorkloadSpireEntryList>(),
       R"({"metadata":{},"items":null})"},
  };
  // The encoding already happened while the table was built, so the trace names the kind only for
  // the comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.encoded, c.want);
  }
}

// Every kind read through the scheme and written back gives the same JSON,
// irregular keys and key order included.
TEST(DataPlaneRecordsTest, SchemeRoundTripKeepsEveryKey) {
  // The scheme picks the C++ type from the kind in each object, so this also checks that every
  // kind in the test data is registered.
  meta::Scheme scheme;
  AddToScheme(scheme);
  std::ifstream in(std::string(SENTREL_APIS_DATAPLANE_TESTDATA) + "/objects.json");
  // Stops here when the file is missing, before an empty text reaches the parser.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const Json objects = Json::parse(text.str());
  // Without this count a shortened file would pass, because the loop checks only the objects it
  // finds. One object per registered kind is expected, so a new kind needs a new object and a new
  // number.
  ASSERT_EQ(objects.size(), 7u);
  for (const Json& object : objects) {
    SCOPED_TRACE(object["kind"].get<std::string>());
    meta::TypedObject typed = scheme.FromJson(object);
    // Compares the dumped text and not the parsed values, so a change in key order fails as well.
    EXPECT_EQ(scheme.ToJson(typed).dump(), object.dump());
  }
}

TEST(DataPlaneRecordsTest, RegistersSevenKindsWithTheirLists) {
  meta::Scheme scheme;
  AddToScheme(scheme);
  // Seven kinds, each registered with its list type, make 14. A new kind raises this by two.
  EXPECT_EQ(scheme.KnownKinds().size(), 14u);
  EXPECT_EQ(scheme.KindFor<RegionalResourceList>().kind, "RegionalResourceList");
  EXPECT_EQ(scheme.KindFor<DataPlane>().group, "cloud.kvo.io");
  // Registering a second time on the same scheme throws, so AddToScheme must be called once per
  // scheme.
  EXPECT_THROW(AddToScheme(scheme), meta::SchemeError);
}

// Decoding is lenient about keys it does not know and strict about the types of those it does:
// "unknown" is skipped, while the string "2" for the numeric `index` throws rather than being
// converted.
TEST(DataPlaneRecordsTest, UndeclaredKeysAreDroppedAndWrongTypesFail) {
  DataPlane dp;
  json::DecodeInto(Json::parse(R"({"spec":{"qxID":"q","unknown":1}})"), dp);
  EXPECT_EQ(dp.spec.vastowl_id, "q");
  EXPECT_THROW(json::DecodeInto(Json::parse(R"({"spec":{"index":"2"}})"), dp), Error);
}

// A value of the wrong type names its path and JSON kind, never the values
// beside it (the connection string and client secret are secrets).
TEST(DataPlaneRecordsTest, DecodeErrorsCarryNoSecret) {
  DataPlane dp;
  try {
    json::DecodeInto(
        Json::parse(R"({"status":{"eventHubConn":{"connectionString":"s3cr3t","keyId":5}}})"), dp);
    // Reached only if decoding did not throw. Without it the test would pass with no error text
    // examined.
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    // The message must still name the offending key, so dropping all detail from the error would
    // not satisfy the test.
    EXPECT_NE(std::string(e.what()).find("keyId"), std::string::npos) << e.what();
  }
  definitions::CustomerInfo info;
  try {
    // client_secret comes before tenant_id in the field table, and the array given for tenant_id
    // is what fails. The secret sits in the same object as the bad value, where an error that
    // quoted its surroundings would reveal it.
    json::DecodeInto(Json::parse(R"({"azure":{"client_secret":"s3cr3t","tenant_id":[]}})"), info);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
  }
}

TEST(DataPlaneRecordsTest, CopiesAreDeep) {
  DataPlane dp;
  dp.metadata.labels["a"] = "b";
  dp.status.operations.push_back({.name = "create"});
  DPWorkloadSpireEntry entry;
  // Makes the list present but empty, while `flavors` stays absent. The copy has to keep that
  // difference, because Match treats the two in opposite ways.
  entry.spec.data_plane_selector.cloud_providers.emplace();
  DataPlane copy = dp;
  DPWorkloadSpireEntry entry_copy = entry;
  // The copy is changed and the source is checked, which would show a map or vector shared between
  // the two.
  copy.metadata.labels["a"] = "c";
  copy.status.operations[0].name = "delete";
  EXPECT_EQ(dp.metadata.labels["a"], "b");
  EXPECT_EQ(dp.status.operations[0].name, "create");
  ASSERT_TRUE(entry_copy.spec.data_plane_selector.cloud_providers.has_value());
  EXPECT_TRUE(entry_copy.spec.data_plane_selector.cloud_providers->empty());
  EXPECT_FALSE(entry_copy.spec.data_plane_selector.flavors.has_value());
  EXPECT_FALSE(copy.spec.csp.has_value());
}

// Leaves `csp` unset when no node image is given, so most cases below also run without the
// optional record.
DataPlane SomeDataPlane(std::string provider, std::string k8s_id, bool hosted,
                        std::string node_image = "") {
  DataPlane dp;
  dp.spec.cloud_provider = std::move(provider);
  dp.spec.k8s_id = std::move(k8s_id);
  dp.spec.is_qx_hosted = hosted;
  if (!node_image.empty()) dp.spec.csp = CSP{.aws = AWS{std::move(node_image)}};
  return dp;
}

using List = std::optional<std::vector<std::string>>;

// In this table {} is an absent list, which accepts everything. A present, empty list has to be
// written with an explicit vector, and it matches nothing. The two AmazonLinux rows show that the
// node image does not affect the match: hosted is still "qol" and customer-hosted is still "byoa".
TEST(DataPlaneRecordsTest, SelectorMatch) {
  struct Case {
    const char* name;
    List providers, k8s_ids, flavors;
    DataPlane dp;
    bool want;
  } cases[] = {
      {"all lists absent", {}, {}, {}, SomeDataPlane("gcp", "k", false), true},
      {"provider listed", List{{"aws"}}, {}, {}, SomeDataPlane("aws", "k", false), true},
      {"provider in upper case", List{{"AWS"}}, {}, {}, SomeDataPlane("aws", "k", false), false},
      {"empty provider list",
       List{std::vector<std::string>{}},
       {},
       {},
       SomeDataPlane("aws", "k", false),
       false},
      {"k8s id not listed", {}, List{{"a", "b"}}, {}, SomeDataPlane("aws", "k", false), false},
      {"k8s id listed", {}, List{{"a", "k"}}, {}, SomeDataPlane("aws", "k", false), true},
      {"qol, hosted AmazonLinux",
       {},
       {},
       List{{"qol"}},
       SomeDataPlane("aws", "k", true, kNodeImageAmazonLinux),
       true},
      {"qol, customer hosted", {}, {}, List{{"qol"}}, SomeDataPlane("aws", "k", false), false},
      {"byoa, customer AmazonLinux",
       {},
       {},
       List{{"byoa"}},
       SomeDataPlane("aws", "k", false, kNodeImageAmazonLinux),
       true},
      {"empty flavour list",
       {},
       {},
       List{std::vector<std::string>{}},
       SomeDataPlane("aws", "k", true),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DPWorkloadSpireEntry entry;
    // Filled by position, so the order of the selector's members matters: providers, k8s ids,
    // flavours. All three have the same type, and a swap would compile.
    entry.spec.data_plane_selector = {c.providers, c.k8s_ids, c.flavors};
    EXPECT_EQ(Match(entry, c.dp), c.want);
  }
}

// An entry whose provider list is present and empty stays one that matches
// nothing after it is written and read again.
TEST(DataPlaneRecordsTest, EmptySelectorListSurvivesARoundTrip) {
  DPWorkloadSpireEntry entry;
  json::DecodeInto(Json::parse(R"({"spec":{"dataPlaneSelector":{"cloudProviders":[]}}})"), entry);
  const DataPlane dp = SomeDataPlane("aws", "k", false);
  EXPECT_FALSE(Match(entry, dp));
  const Json written = json::Encode(entry);
  // Only the list that is present is written. If the empty one were omitted like the absent ones,
  // the entry would match every data plane once it was read back.
  EXPECT_EQ(written["spec"]["dataPlaneSelector"].dump(), R"({"cloudProviders":[]})");
  DPWorkloadSpireEntry reread;
  json::DecodeInto(written, reread);
  EXPECT_FALSE(Match(reread, dp));
  EXPECT_EQ(reread, entry);
}

TEST(DataPlaneRecordsTest, AccountIDPerProvider) {
  // These are the account records of the data-plane kinds, not the ones of the same name in
  // `definitions`, which have other members.
  CSPAccount account{.aws = AWSAccount{"acct"},
                     .azure = AzureAccount{"tenant", "subscription"},
                     .gcp = GCPAccount{"project"}};
  EXPECT_EQ(account.GetID("aws"), "acct");
  // The Azure record holds two ids, and the subscription is the one returned, not the tenant.
  EXPECT_EQ(account.GetID("azure"), "subscription");
  EXPECT_EQ(account.GetID("gcp"), "project");
  // Upper case, an unknown provider and an account without the provider's record all give an empty
  // string instead of an error.
  EXPECT_EQ(account.GetID("AWS"), "");
  EXPECT_EQ(account.GetID("oci"), "");
  EXPECT_EQ(CSPAccount{}.GetID("aws"), "");
}

TEST(DataPlaneRecordsTest, GCPHashesAreThoseOfFreshRecords) {
  // Pairs of references, so the comparisons below look at the shared objects themselves and not at
  // copies.
  const std::pair<const GCP&, const std::string&> configs[] = {
      {GCP1(), GCP1Hash()}, {GCP2(), GCP2Hash()}, {GCP3(), GCP3Hash()},
      {GCP4(), GCP4Hash()}, {GCP5(), GCP5Hash()},
  };
  // The ranges are written out again in full instead of being taken from the accessors. An edit to
  // one range in the implementation, or two swapped arguments there, then fails against this list.
  const GCP fresh[] = {
      {"10.247.212.0/28", "10.244.0.0/17", "10.246.128.0/18", "10.247.192.0/22",
       "10.247.212.80/28"},
      {"10.247.212.16/28", "10.244.128.0/17", "10.246.192.0/18", "10.247.196.0/22",
       "10.247.212.80/28"},
      {"10.247.212.32/28", "10.245.0.0/17", "10.247.0.0/18", "10.247.200.0/22", "10.247.212.80/28"},
      {"10.247.212.48/28", "10.245.128.0/17", "10.247.64.0/18", "10.247.204.0/22",
       "10.247.212.80/28"},
      {"10.247.212.64/28", "10.246.0.0/17", "10.247.128.0/18", "10.247.208.0/22",
       "10.247.212.80/28"},
  };
  std::set<std::string> distinct;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(configs[i].first, fresh[i]);
    // The stored hash must equal one computed from a separately built record with the same values,
    // so it depends on the contents alone.
    EXPECT_EQ(configs[i].second, postgres::ComputeHash(fresh[i]));
    EXPECT_FALSE(configs[i].second.empty());
    distinct.insert(configs[i].second);
  }
  // Five different hashes show that no two configurations are the same and that no accessor
  // returns its neighbour's hash.
  EXPECT_EQ(distinct.size(), 5u);
  // Pins the JSON keys and their order for one configuration; the third is used, with its own four
  // ranges and the shared connector range.
  EXPECT_EQ(
      json::Encode(GCP3()).dump(),
      R"({"apiserverIPRange":"10.247.212.32/28","podsIPRange":"10.245.0.0/17","servicesIPRange":"10.247.0.0/18","nodesIPRange":"10.247.200.0/22","vpcConnectorIPRange":"10.247.212.80/28"})");
}

TEST(DataPlaneRecordsTest, FixedTables) {
  const auto& zones = definitions::FargateAvailableZones();
  EXPECT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones.at("ap-northeast-1"), "apne1-az1");
  EXPECT_EQ(zones.at("ca-central-1"), "cac1-az1");
  // Regions outside the table have no entry, so a lookup has to allow for a miss; at() would throw
  // std::out_of_range.
  EXPECT_EQ(zones.count("us-east-1"), 0u);
  EXPECT_EQ(definitions::FFEnvMap(),
            (std::map<std::string, std::string>{{"release-channel", "KUSTOMIZATION_CHANNEL"}}));
  // Loops over pointers because an initializer list cannot hold references, and the tables are not
  // copied this way. Both tables must have the same contents.
  for (const quota::QuotaTable* table : {&quota::DPUpdateQuota(), &quota::DPDeleteQuota()}) {
    EXPECT_EQ(table->at("aws"),
              (std::map<std::string, double>{{"Network interfaces per Region", 1}}));
    // "gcp" and "azure" are present with no quota, whereas an unknown provider such as "oci" has
    // no entry at all. Asserted first, as at() would throw if the entry were missing.
    ASSERT_EQ(table->count("gcp"), 1u);
    EXPECT_TRUE(table->at("gcp").empty());
    EXPECT_TRUE(table->at("azure").empty());
    EXPECT_EQ(table->count("oci"), 0u);
  }
}

// Fills a few members and compares the whole text, which covers the inlined accounts, the keys
// that differ from their member names, and the `accounts` map: left out for aws and azure, where
// it is empty, and written for gcp, where it has one entry.
TEST(DataPlaneRecordsTest, CustomerInfoKeys) {
  definitions::CustomerInfo info;
  info.project_id = "prj_a";
  info.aws.account = {"ext", "arn:aws:iam::1:role/r"};
  info.aws.use_regional_tf_state = true;
  info.gcp.accounts["main"].gcp_project_id = "g";
  EXPECT_EQ(
      json::Encode(info).dump(),
      R"({"ProjectID":"prj_a","aws":{"external_id":"ext","role_arn":"arn:aws:iam::1:role/r","use_regional_tfstate":true},)"
      R"("azure":{"organization_id":"","client_id":"","client_secret":"","subscription_id":"","tenant_id":"","client_secret_key_id":"","client_secret_key_manager_type":"","azure_strategy":"","management_resource_group_name":"","state_storage_account_name":"","state_storage_container_name":"","management_location":"","key_vault_name":"","managed_identity_name":"","bootstrap_vnet_name":"","bootstrap_private_endpoint_name":""},)"
      R"("gcp":{"gcp_project_id":"","credentials":"","credentials_key":"","key_manager":"","service_account":"",)"
      R"("accounts":{"main":{"gcp_project_id":"g","credentials":"","credentials_key":"","key_manager":"","service_account":""}}}})");
  definitions::CustomerInfo back;
  // Decoding the encoded text must give an equal record. This checks that the inlined keys find
  // their way back into the embedded account and the omitted maps come back empty.
  json::DecodeInto(json::Encode(info), back);
  EXPECT_EQ(back, info);
}

}  // namespace
}  // namespace sentrel::apis::dataplane
