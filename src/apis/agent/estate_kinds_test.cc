// The estate kinds of the agent domain group: golden JSON through the shared
// scheme (null map and list entries kept, unknown keys dropped but where
// the plugin's records keep them), the shadowed `softDeleted` of scheduled
// backups, the operations of cluster wrappers, Postgres resources and their
// object stores, cluster resources, locations and remote queries, and the
// reads of cluster wrappers, their RemotePG objects and cluster resources
// through the fake API server.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <typeinfo>

#include "apis/agent/backup_wrapper.h"
#include "apis/agent/cluster_resource.h"
#include "apis/agent/cluster_wrapper.h"
#include "apis/agent/location.h"
#include "apis/agent/register.h"
#include "apis/agent/remote_query.h"
#include "apis/agent/resource_propagation.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

// Returns a whole file from the test data directory that the build passes in as a macro. A missing
// file is recorded as a failure with its name, but the test goes on with an empty text.
std::string ReadEstateTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds a scheme with the shared kinds registered; without that step neither decoding nor encoding
// would know the types. The API server fixture further down builds on it.
class EstateKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  // Reads the golden text rather than the raw input, so the typed tests start from exactly what
  // the encoder is expected to write.
  template <typename T>
  T Golden(const std::string& name) {
    return scheme_.DecodeAs<T>(Json::parse(ReadEstateTestdata(name + ".golden.json")));
  }
  meta::Scheme scheme_;
};

// Two passes per kind: the input must encode to the golden text byte for byte, and the golden text
// must then encode to itself. The second pass shows that the written form is stable, so a read and
// write back of a stored object changes nothing more.
TEST_F(EstateKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    const char* kind;
    // Objects returned by `typeid` live as long as the program, so the table can hold references
    // to them.
    const std::type_info& type;
  } cases[] = {
      {"cluster_wrapper", "ClusterWrapper", typeid(ClusterWrapper)},
      {"cluster_resource", "ClusterResource", typeid(ClusterResource)},
      {"remote_pg", "RemotePG", typeid(RemotePG)},
      {"backup_wrapper", "BackupWrapper", typeid(BackupWrapper)},
      {"scheduled_backup_wrapper", "ScheduledBackupWrapper", typeid(ScheduledBackupWrapper)},
      {"location", "Location", typeid(Location)},
      {"remote_query", "RemoteQuery", typeid(RemoteQuery)},
      {"resource_propagation", "ResourcePropagation", typeid(ResourcePropagation)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta::TypedObject o = scheme_.Decode(ReadEstateTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), GroupVersion().WithKind(c.kind));
    // The apiVersion and kind alone do not prove which C++ type was built, so the held value's
    // type is compared as well.
    EXPECT_EQ(o.value().type(), c.type);
    const std::string golden = ReadEstateTestdata(std::string(c.name) + ".golden.json");
    // `dump(2)` indents by two spaces and ends without a newline, while the golden files end with
    // one.
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

// Starts from an object with nothing but apiVersion and kind, so what comes out is the set of
// fields each kind writes even when they are empty. Adding a field that is not left out when
// empty, or dropping one, shows up here.
TEST_F(EstateKindsTest, EmptyObjects) {
  const std::string meta = R"("metadata":{"creationTimestamp":null})";
  struct Case {
    const char* kind;
    // The text that follows apiVersion, up to but without the object's closing brace.
    std::string body;
  } cases[] = {
      {"ClusterWrapper", meta + R"(,"spec":{},"status":{})"},
      {"ClusterResource",
       meta + R"(,"spec":{"networking":{"connectionConfiguration":{}}},"status":{})"},
      {"RemotePG", meta + R"(,"spec":{},"status":{})"},
      {"BackupWrapper",
       meta + R"(,"spec":{"projectID":"","clusterWrapperName":"","clusterResourceName":"",)"
              R"("clusterName":"","locationID":"","name":"","method":"","softDeleted":false,)"
              R"("pluginConfiguration":null},"status":{"lastCorrelationID":"",)"
              R"("backupStatus":{"snapshotBackupStatus":{}}})"},
      {"ScheduledBackupWrapper",
       meta + R"(,"spec":{"projectID":"","clusterWrapperName":"","clusterResourceName":"",)"
              R"("clusterName":"","locationID":"","name":"","method":"",)"
              R"("pluginConfiguration":null,"schedule":"","softDeleted":false},)"
              R"("status":{"scheduledBackupStatus":{}})"},
      {"Location", meta + R"(,"spec":{},"status":{})"},
      {"RemoteQuery", meta + R"(,"spec":{"query":{}},"status":{"lastAttemptTimestamp":null})"},
      {"ResourcePropagation",
       meta + R"(,"spec":{"source":{"group":"","version":"","kind":"","name":""},)"
              R"("targets":{},"policy":{}},"status":{})"},
  };
  const std::string api_version = std::string(config::kAgentDomain) + "/v1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json in = {{"apiVersion", api_version}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), R"({"kind":")" + std::string(c.kind) +
                                                               R"(","apiVersion":")" + api_version +
                                                               R"(",)" + c.body + "}");
    // A list without `items` is written with `"items":null`, not as an empty array, so an absent
    // list stays distinct from an empty one.
    Json list = {{"apiVersion", api_version}, {"kind", std::string(c.kind) + "List"}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(list)).dump(),
              R"({"kind":")" + std::string(c.kind) + R"(List","apiVersion":")" + api_version +
                  R"(","metadata":{},"items":null})");
  }
}

// A null in a map or an array is an entry without a value, not a missing entry. The golden objects
// hold such nulls in several places, and each must keep its key or its position.
TEST_F(EstateKindsTest, NullEntriesSurviveAndTheRestDecodesTyped) {
  ClusterWrapper w = Golden<ClusterWrapper>("cluster_wrapper");
  ASSERT_EQ(w.spec.pg_resources.size(), 3u);
  // `at` would throw if the key had been dropped, so this line checks both that the key is there
  // and that its value is null.
  EXPECT_FALSE(w.spec.pg_resources.at("p-abc-3").has_value());
  const PGResource& r = *w.spec.pg_resources.at("p-abc-1");
  EXPECT_EQ(r.msl_info->storage_provider, kStorageProviderS3);
  // The provider is written as a number, not as a name.
  EXPECT_EQ(json::Encode(*r.msl_info)["provider"], Json(1));
  // The null keeps its place: the array has two elements, and the second is the empty one.
  ASSERT_EQ(r.allowed_ips.size(), 2u);
  EXPECT_FALSE(r.allowed_ips[1].has_value());
  EXPECT_EQ(r.tolerations.at(0)["effect"], "NoSchedule");

  ClusterResource cr = Golden<ClusterResource>("cluster_resource");
  EXPECT_FALSE(cr.spec.external_services.at("gone").has_value());
  EXPECT_FALSE(cr.status.remote_resources.at("stale").has_value());
  // The plugin's records keep the keys this agent does not declare.
  EXPECT_EQ(cr.spec.object_store->extra["pluginSpecFuture"], "kept");
  // Unknown keys are kept at both levels, in the object store record itself and in the sidecar
  // configuration nested in it.
  EXPECT_TRUE(cr.spec.object_store->instance_sidecar_configuration.extra.contains("pluginFuture"));

  RemotePG pg = Golden<RemotePG>("remote_pg");
  EXPECT_FALSE(pg.status.object_stores.at("old-store").has_value());
  ASSERT_EQ(pg.status.connections.size(), 3u);
  EXPECT_FALSE(pg.status.connections[1].has_value());
  EXPECT_TRUE(pg.status.tqs.has_value());
  EXPECT_TRUE(pg.status.mvk_group.has_value());
  // Refers into `pg`, so it holds only as long as that entry of the map is neither removed nor
  // replaced.
  const RecoveryWindow& window =
      pg.status.object_stores.at("acme-backups")->server_recovery_window.at("p-abc-1");
  EXPECT_EQ(window.last_successful_backup_time->String(), "2026-09-01T03:10:00Z");
  EXPECT_FALSE(window.last_failed_backup_time.has_value());

  // Copies are whole values: a change to the copy leaves the original.
  RemotePG copy = pg;
  copy.status.connections[0]->host = "elsewhere";
  EXPECT_EQ(pg.status.connections[0]->host, "orders-rw.example.com");
}

// A scheduled backup embeds the spec of a plain backup, and both have a soft deletion flag. The
// JSON has a single `softDeleted` key, which is read into the outer flag and leaves the embedded
// one false.
TEST_F(EstateKindsTest, ScheduledBackupSoftDeletedBelongsToItsOwnSpec) {
  ScheduledBackupWrapper s = Golden<ScheduledBackupWrapper>("scheduled_backup_wrapper");
  EXPECT_TRUE(s.spec.soft_deleted);
  EXPECT_FALSE(s.spec.backup.soft_deleted);
  EXPECT_EQ(s.spec.backup.plugin_configuration->name, "backup.example.com");

  // Setting the two flags against each other makes it visible which one is written.
  s.spec.backup.soft_deleted = true;
  s.spec.soft_deleted = false;
  const std::string text = scheme_.ToJson(s).dump();
  // The first and the last occurrence are the same, so the key is not written twice. This would
  // hold for a text without the key too; the next check rules that out by asking for the outer
  // value, false, at the end of the spec.
  EXPECT_EQ(text.find(R"("softDeleted")"), text.rfind(R"("softDeleted")")) << text;
  EXPECT_NE(text.find(R"("schedule":"0 0 3 * * *","suspend":false,"softDeleted":false})"),
            std::string::npos)
      << text;

  // In a plain backup the same flag is not hidden and is written even when false. The missing
  // plugin configuration is written as an explicit null.
  BackupWrapper b = Golden<BackupWrapper>("backup_wrapper");
  EXPECT_FALSE(b.spec.plugin_configuration.has_value());
  const Json encoded = scheme_.ToJson(b);
  EXPECT_TRUE(encoded["spec"]["pluginConfiguration"].is_null());
  EXPECT_EQ(encoded["spec"]["softDeleted"], false);
}

// ---- cluster wrappers and Postgres resources ---------------------------------

ClusterWrapper WrapperOf(std::vector<std::pair<std::string, std::optional<PGResource>>> rs) {
  // Entries go in by key, so an ID given twice keeps the last value. The tests below use "a", "b"
  // and so on because the result of Architecture depends on which key comes first.
  ClusterWrapper w;
  for (auto& [id, r] : rs) w.spec.pg_resources[id] = std::move(r);
  return w;
}

PGResource ResourceOf(std::string architecture, uint32_t instances = 1,
                      std::string retention = "") {
  // With the default of one instance an mvk or oxu resource is a data group; a witness needs an
  // explicit 0.
  PGResource r;
  r.architecture = std::move(architecture);
  r.instances = instances;
  r.backup_retention_period = std::move(retention);
  return r;
}

// The resources are walked in key order, and the first architecture that is set is compared with
// those after it, case included. A null entry contributes none: a null before analytics gives
// analytics, and a lone null gives the empty string.
TEST(ClusterWrapperTest, Architecture) {
  struct Case {
    const char* name;
    ClusterWrapper wrapper;
    const char* want;
  } cases[] = {
      {"none", WrapperOf({}), ""},
      {"equal", WrapperOf({{"a", ResourceOf("mvk")}, {"b", ResourceOf("mvk")}}), "mvk"},
      {"mixed", WrapperOf({{"a", ResourceOf("psr")}, {"b", ResourceOf("mvk")}}), "unknown"},
      {"case differs", WrapperOf({{"a", ResourceOf("psr")}, {"b", ResourceOf("PSR")}}), "unknown"},
      // An empty architecture after a set one differs; before one it is
      // replaced by the next.
      {"empty after", WrapperOf({{"a", ResourceOf("psr")}, {"b", ResourceOf("")}}), "unknown"},
      {"empty before", WrapperOf({{"a", ResourceOf("")}, {"b", ResourceOf("oxu")}}), "oxu"},
      {"null", WrapperOf({{"a", std::nullopt}, {"b", ResourceOf("analytics")}}), "analytics"},
      {"only null", WrapperOf({{"a", std::nullopt}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wrapper.Architecture(), c.want);
  }
}

// The latest ID is the greatest among the map's keys and the last ID in the status, compared as
// text. So p-9 beats p-10, because 9 sorts after 1, and a last ID of p-10 loses to the key p-2.
TEST(ClusterWrapperTest, LatestResourceIDPrimaryAndPrevious) {
  struct Case {
    std::vector<std::string> keys;
    std::string last;
    const char* want;
  } cases[] = {
      {{}, "", ""},
      {{"p-1", "p-2"}, "p-3", "p-3"},
      {{"p-9", "p-10"}, "", "p-9"},
      {{"p-2"}, "p-10", "p-2"},
      {{}, "p-1", "p-1"},
  };
  for (const auto& c : cases) {
    ClusterWrapper w;
    // The entries are null because only their keys matter here.
    for (const auto& k : c.keys) w.spec.pg_resources[k] = std::nullopt;
    w.status.last_pg_resource_id = c.last;
    EXPECT_EQ(w.LastestPGResourceID(), c.want) << c.last;
  }
  ClusterWrapper w;
  // Both IDs are optional in the spec and read as the empty string when unset.
  EXPECT_EQ(w.PrimaryResourceID(), "");
  EXPECT_EQ(w.PreviousPrimaryID(), "");
  w.spec.primary_resource = "p-1";
  w.spec.previous_primary = "p-0";
  EXPECT_EQ(w.PrimaryResourceID(), "p-1");
  EXPECT_EQ(w.PreviousPrimaryID(), "p-0");
}

// The longest period wins after conversion to days: 30d is 30, 5w is 35 and 2m is 60, so the
// result is 60 days. The unknown unit in 9y and the lone d are passed over without an error, as
// are the null entry and the empty period. With no usable period the result is zero.
TEST(ClusterWrapperTest, MaxBackupRetention) {
  constexpr auto kDay = std::chrono::hours(24);
  EXPECT_EQ(WrapperOf({}).MaxBackupRetention(), Duration::zero());
  EXPECT_EQ(WrapperOf({{"a", ResourceOf("psr", 1, "30d")},
                       {"b", ResourceOf("psr", 1, "5w")},
                       {"c", ResourceOf("psr", 1, "2m")},
                       {"d", ResourceOf("psr", 1, "9y")},
                       {"e", ResourceOf("psr", 1, "d")},
                       {"f", std::nullopt},
                       {"g", ResourceOf("psr", 1, "")}})
                .MaxBackupRetention(),
            Duration(60 * kDay));
  // Negative and overflowing periods never win.
  EXPECT_EQ(
      WrapperOf({{"a", ResourceOf("psr", 1, "-3d")}, {"b", ResourceOf("psr", 1, "1000000000000d")}})
          .MaxBackupRetention(),
      Duration::zero());
}

// The last character is the unit and all before it a signed whole number: d is one day, w seven
// and m thirty. Units are lower case only, and neither spaces nor fractions are accepted. A text
// shorter than two characters fails on its format, while "-d" gets as far as the number and fails
// there.
TEST(ClusterWrapperTest, ParseRetentionPolicy) {
  constexpr auto kDay = std::chrono::hours(24);
  struct Case {
    const char* text;
    // The limit comes from 64-bit nanoseconds, about 9,223,372,036 seconds. 106751 days are
    // 9,223,286,400 seconds and fit; 106752 days are 9,223,372,800 and do not.
    Duration want;
    // The exact message, or null when the text must parse. Two range errors exist: twenty nines do
    // not fit the 64-bit number at all, whereas 9223372036854775807 does and fails only when
    // multiplied by the days of a month.
    const char* error;
  } cases[] = {
      {"30d", Duration(30 * kDay), nullptr},
      {"2w", Duration(14 * kDay), nullptr},
      {"1m", Duration(30 * kDay), nullptr},
      {"+2d", Duration(2 * kDay), nullptr},
      {"-1d", Duration(-kDay), nullptr},
      {"0d", Duration::zero(), nullptr},
      {"106751d", Duration(106751 * kDay), nullptr},
      {"7x", {}, "unsupported time unit: x"},
      {"7D", {}, "unsupported time unit: D"},
      {"d", {}, "invalid retention policy format"},
      {"", {}, "invalid retention policy format"},
      {"xd", {}, "parsing \"x\": invalid syntax"},
      {"1.5d", {}, "parsing \"1.5\": invalid syntax"},
      {"-d", {}, "parsing \"-\": invalid syntax"},
      {" 1d", {}, "parsing \" 1\": invalid syntax"},
      {"99999999999999999999d", {}, "parsing \"99999999999999999999\": value out of range"},
      // Beyond the range of 64-bit nanoseconds.
      {"106752d", {}, "retention period out of range"},
      {"1000000000000d", {}, "retention period out of range"},
      {"-1000000000000w", {}, "retention period out of range"},
      {"9223372036854775807m", {}, "retention period out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(ParseRetentionPolicy(c.text), c.want);
      continue;
    }
    try {
      ParseRetentionPolicy(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // For a resource an empty period means no retention and gives zero, although the same empty text
  // is an error for ParseRetentionPolicy.
  PGResource r;
  EXPECT_EQ(r.RetentionPolicyDuration(), Duration::zero());
  r.backup_retention_period = "3w";
  EXPECT_EQ(r.RetentionPolicyDuration(), Duration(21 * kDay));
  // The error reaches the caller here, unlike in MaxBackupRetention, which skips such a resource.
  r.backup_retention_period = "3y";
  EXPECT_THROW(r.RetentionPolicyDuration(), Error);
}

// The wrapper ID is the cluster ID without its last dash and what follows, so p-abc-1 becomes
// p-abc. The cut needs at least two dashes: abc-1 stays whole, and a--b becomes "a-". An analytics
// cluster's ID is returned unchanged, whatever its dashes.
TEST(ClusterWrapperTest, SourceWrapperIDAndRestoreType) {
  struct Case {
    const char* id;
    const char* architecture;
    const char* want;
  } cases[] = {
      {"p-abc-1", "psr", "p-abc"},
      {"p-abc-1", "analytics", "p-abc-1"},
      {"abc-1", "psr", "abc-1"},
      {"abc", "mvk", "abc"},
      {"a-b-c-d", "mvk", "a-b-c"},
      {"a--b", "psr", "a-"},
      {"", "psr", ""},
      {"", "analytics", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SourceWrapperIDFromClusterID(c.id, c.architecture), c.want) << c.id;

  // Without a restore request there is no source, and the result is empty rather than an error.
  PGResource r = ResourceOf("psr");
  EXPECT_EQ(r.RestoreSourceWrapperID(), "");
  r.restore_request = RestoreRequest{.source_cluster_id = "p-old-3"};
  EXPECT_EQ(r.RestoreSourceWrapperID(), "p-old");

  // A backup ID takes precedence over a point in time: a request with both is a targeted restore,
  // not a point-in-time one. With neither it is a full restore.
  struct TypeCase {
    RestoreRequest request;
    std::string_view want;
  } types[] = {
      {{}, kRestoreTypeFull},
      {{.point_in_time = "2026-08-31T23:00:00Z"}, kRestoreTypePITR},
      {{.postgres_backup_id = "b1"}, kRestoreTypeTargeted},
      {{.postgres_backup_id = "b1", .point_in_time = "2026-08-31T23:00:00Z"}, kRestoreTypeTargeted},
  };
  for (const auto& t : types) EXPECT_EQ(t.request.RestoreType(), t.want);
}

// Both mvk and oxu count as MVK groups, and the instance count then splits them: none makes a
// witness group, one or more a data group. For psr and analytics the count plays no part. Names
// are compared with case, so MVK belongs to no group.
TEST(ClusterWrapperTest, GroupKindsAndArchitectureDefaults) {
  struct Case {
    const char* architecture;
    uint32_t instances;
    bool mvk, witness, data, tqs;
  } cases[] = {
      {"mvk", 0, true, true, false, false},   {"mvk", 3, true, false, true, false},
      {"oxu", 0, true, true, false, false},   {"oxu", 2, true, false, true, false},
      {"psr", 0, false, false, false, true},  {"analytics", 1, false, false, false, true},
      {"MVK", 0, false, false, false, false}, {"", 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.architecture) + " " + std::to_string(c.instances));
    PGResource r = ResourceOf(c.architecture, c.instances);
    EXPECT_EQ(r.IsMVKGroup(), c.mvk);
    EXPECT_EQ(r.IsWitnessGroup(), c.witness);
    EXPECT_EQ(r.IsDataGroup(), c.data);
    EXPECT_EQ(r.IsTQS(), c.tqs);
  }
  // One size serves for both the primary and the WAL storage, so a row with different sizes would
  // need another column. Architectures outside the three with 10Gi, known or not, fall back to 1Gi
  // and an empty sub-type.
  struct DefaultCase {
    const char* architecture;
    const char* sub_type;
    const char* size;
  } defaults[] = {
      {"oxu", "OXU", "10Gi"}, {"mvk", "MVK", "10Gi"}, {"analytics", "analytics", "10Gi"},
      {"psr", "", "1Gi"},     {"other", "", "1Gi"},
  };
  for (const auto& d : defaults) {
    EXPECT_EQ(GucSubType(d.architecture), d.sub_type);
    EXPECT_EQ(DefaultPrimaryStorageSize(d.architecture), d.size);
    EXPECT_EQ(DefaultWalStorageSize(d.architecture), d.size);
  }
  PGResource r;
  EXPECT_FALSE(r.TDEEnabled());
  // The record alone does not turn encryption on; its flag must be set too.
  r.tde.emplace();
  EXPECT_FALSE(r.TDEEnabled());
  r.tde->enabled = true;
  EXPECT_TRUE(r.TDEEnabled());
}

// ---- object stores -------------------------------------------------------------

ClusterWorkload WorkloadOf(StorageProvider provider, std::string bucket, std::string prefix) {
  // For Azure the bucket name holds the account and the container, as in acct/cont; for S3 and GCS
  // it is the plain bucket name.
  ClusterWorkload w;
  w.storage_provider = provider;
  w.bucket_name = std::move(bucket);
  w.prefix = std::move(prefix);
  return w;
}

// The prefix is joined to the bucket with exactly one slash, whether or not it brings its own. For
// Azure the account becomes the first label of the host, so the bucket must have exactly one slash
// and the account must be 3 to 24 lower-case letters or digits; a ? or # there would end the host
// name early. Empty path segments are dropped, so //a//b/ becomes a/b, but dot segments are
// refused, since URL handling would resolve them to another path.
TEST(ObjectStoreTest, Destinations) {
  struct Case {
    const char* name;
    ClusterWorkload workload;
    // The encoded record. A refused workload has an empty `destinationPath` and no credentials, as
    // have an unspecified and an unknown provider; none of them throws.
    const char* want;  // the encoded record
  } cases[] = {
      {"s3 with a slash", WorkloadOf(kStorageProviderS3, "backups", "/pg"),
       R"({"s3Credentials":{"inheritFromIAMRole":true},"destinationPath":"s3://backups/pg"})"},
      // Without the separator the prefix would lengthen the bucket's name.
      {"s3 without a slash", WorkloadOf(kStorageProviderS3, "backups", "pg"),
       R"({"s3Credentials":{"inheritFromIAMRole":true},"destinationPath":"s3://backups/pg"})"},
      {"s3 without prefix", WorkloadOf(kStorageProviderS3, "backups", ""),
       R"({"s3Credentials":{"inheritFromIAMRole":true},"destinationPath":"s3://backups"})"},
      {"gcs", WorkloadOf(kStorageProviderGCS, "backups", "pg/x"),
       R"({"googleCredentials":{"gkeEnvironment":true},"destinationPath":"gs://backups/pg/x"})"},
      {"azure", WorkloadOf(kStorageProviderAzureBlob, "acct/cont", "x/"),
       R"({"azureCredentials":{"useDefaultAzureCredentials":true},)"
       R"("destinationPath":"https://acct.blob.core.windows.net/cont/x"})"},
      {"azure doubled slashes", WorkloadOf(kStorageProviderAzureBlob, "acct01/cont", "//a//b/"),
       R"({"azureCredentials":{"useDefaultAzureCredentials":true},)"
       R"("destinationPath":"https://acct01.blob.core.windows.net/cont/a/b"})"},
      {"azure without container", WorkloadOf(kStorageProviderAzureBlob, "acct/", ""),
       R"({"azureCredentials":{"useDefaultAzureCredentials":true},)"
       R"("destinationPath":"https://acct.blob.core.windows.net"})"},
      {"azure without slash", WorkloadOf(kStorageProviderAzureBlob, "acct", ""),
       R"({"destinationPath":""})"},
      {"azure two slashes", WorkloadOf(kStorageProviderAzureBlob, "acct/cont/x", ""),
       R"({"destinationPath":""})"},
      {"azure dot-dot container", WorkloadOf(kStorageProviderAzureBlob, "acct/..", "x"),
       R"({"destinationPath":""})"},
      {"azure dot prefix", WorkloadOf(kStorageProviderAzureBlob, "acct/cont", "a/./b"),
       R"({"destinationPath":""})"},
      {"azure dot-dot prefix",
       WorkloadOf(kStorageProviderAzureBlob, "acct/cont", "../../evil.example.com"),
       R"({"destinationPath":""})"},
      {"azure query in prefix", WorkloadOf(kStorageProviderAzureBlob, "acct/cont", "x?y"),
       R"({"destinationPath":""})"},
      {"azure fragment in container", WorkloadOf(kStorageProviderAzureBlob, "acct/c#x", ""),
       R"({"destinationPath":""})"},
      {"azure account with @", WorkloadOf(kStorageProviderAzureBlob, "evil.example.com@a/c", ""),
       R"({"destinationPath":""})"},
      {"azure account with ?", WorkloadOf(kStorageProviderAzureBlob, "evil?x/c", ""),
       R"({"destinationPath":""})"},
      {"azure account with #", WorkloadOf(kStorageProviderAzureBlob, "evil#x/c", ""),
       R"({"destinationPath":""})"},
      {"azure account upper case", WorkloadOf(kStorageProviderAzureBlob, "Acct/c", ""),
       R"({"destinationPath":""})"},
      {"azure account too short", WorkloadOf(kStorageProviderAzureBlob, "ab/c", ""),
       R"({"destinationPath":""})"},
      {"azure account too long",
       WorkloadOf(kStorageProviderAzureBlob, std::string(25, 'a') + "/c", ""),
       R"({"destinationPath":""})"},
      {"unspecified", WorkloadOf(kStorageProviderUnspecified, "backups", "pg"),
       R"({"destinationPath":""})"},
      {"unknown provider", WorkloadOf(9, "backups", "pg"), R"({"destinationPath":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero CPU quantity yields no WAL section, which keeps the expected texts down to
    // credentials and path.
    EXPECT_EQ(json::Encode(c.workload.QuillanObjectStoreConfig(meta::Quantity())).dump(), c.want);
  }
  // An Azure record refused for its bucket gets no WAL settings either.
  EXPECT_FALSE(WorkloadOf(kStorageProviderAzureBlob, "acct", "")
                   .QuillanObjectStoreConfig(meta::Quantity::Parse("8"))
                   .wal.has_value());
}

// The parallelism is half the CPUs, rounded down and held between 1 and 32. So 3 gives 1, 9 gives
// 4, 10500m gives 5, 500m is raised to 1 and 100 is cut from 50 to 32. Zero CPUs mean no setting
// at all, not the minimum of 1.
TEST(ObjectStoreTest, CPUToParallelism) {
  struct Case {
    const char* cpu;
    int64_t want;  // 0: no WAL record
  } cases[] = {
      {"500m", 1},   {"1", 1},   {"3", 1},    {"8", 4}, {"9", 4},
      {"10500m", 5}, {"64", 32}, {"100", 32}, {"0", 0}, {"0m", 0},
  };
  const ClusterWorkload w = WorkloadOf(kStorageProviderS3, "b", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    auto config = w.QuillanObjectStoreConfig(meta::Quantity::Parse(c.cpu));
    if (c.want == 0) {
      EXPECT_FALSE(config.wal.has_value());
    } else {
      // A fatal assertion, because the next line would otherwise read an empty optional.
      ASSERT_TRUE(config.wal.has_value());
      EXPECT_EQ(config.wal->max_parallel, c.want);
    }
  }
}

TEST(ObjectStoreTest, ReadTimeoutIsAddedOnce) {
  postgres::ObjectStoreConfiguration config;
  // Neither a null configuration nor a missing time-out does anything; in particular no empty data
  // or WAL section is created, which would show up in the encoded object.
  ApplyQuillanReadTimeout(nullptr, 600);
  ApplyQuillanReadTimeout(&config, std::nullopt);
  EXPECT_FALSE(config.data.has_value());
  EXPECT_FALSE(config.wal.has_value());

  // The first call creates both sections and adds the argument; the second finds the same text and
  // adds nothing, so the function can be applied repeatedly to one configuration.
  ApplyQuillanReadTimeout(&config, 600);
  ApplyQuillanReadTimeout(&config, 600);
  const std::vector<std::string> once = {"--read-timeout=600"};
  EXPECT_EQ(config.data->additional_command_args, once);
  EXPECT_EQ(config.wal->archive_additional_command_args, once);
  EXPECT_EQ(config.wal->restore_additional_command_args, once);
  // Of the four argument lists three get the time-out. The restore arguments of the data section
  // are left alone.
  EXPECT_TRUE(config.data->restore_additional_command_args.empty());

  // Only an identical argument counts as present. A different time-out is appended behind the old
  // one rather than replacing it, so both are passed on in this order.
  ApplyQuillanReadTimeout(&config, 300);
  const std::vector<std::string> both = {"--read-timeout=600", "--read-timeout=300"};
  EXPECT_EQ(config.data->additional_command_args, both);
  EXPECT_EQ(config.wal->archive_additional_command_args, both);
  EXPECT_EQ(config.wal->restore_additional_command_args, both);
}

// Builds one resource up step by step, so each block depends on the fields set before it: first no
// workload, then a bad CPU text, then no hardware, and at last the full set.
TEST(ObjectStoreTest, ObjectStoreOfAResource) {
  PGResource r = ResourceOf("psr");
  EXPECT_FALSE(r.ObjectStore().has_value());
  // Without mslInfo a bad CPU text is never read.
  r.hardware = HardwareRequirements{.cpu = "lots"};
  EXPECT_FALSE(r.ObjectStore().has_value());

  // With a workload set the CPU text "lots" from above is now read, and the call must throw.
  r.msl_info = WorkloadOf(kStorageProviderS3, "backups", "pg");
  try {
    r.ObjectStore();
    ADD_FAILURE() << "no error";
  } catch (const CPUParseError& e) {
    // A match at position 0 makes this a check of the beginning only; the rest of the message
    // comes from the quantity parser and is not fixed here.
    EXPECT_EQ(std::string(e.what()).rfind("unable to parse CPU value lots: ", 0), 0u) << e.what();
    // The parser's own error must still be found through the outer one, so callers can test for
    // either type.
    EXPECT_TRUE(IsError<meta::QuantityParseError>(e));
  }

  // Data compression without hardware: one job, and no WAL parallelism.
  r.hardware.reset();
  r.quillan = QuillanConfig{.data_compression = "gzip"};
  std::optional<ObjectStoreSpec> spec = r.ObjectStore();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->configuration.data->jobs, 1);
  EXPECT_FALSE(spec->configuration.wal.has_value());

  // Eight CPUs give 4, which appears twice below: as `maxParallel` of the WAL section and as
  // `jobs` of the data section.
  r.hardware = HardwareRequirements{.cpu = "8"};
  r.quillan = QuillanConfig{.retention_policy = "30d",
                            .data_compression = "gzip",
                            .wal_compression = "zstd",
                            .read_timeout = 900};
  // False is not written, so the expected text has no key for it; the flag is tried with true
  // after the comparison.
  r.immediate_checkpoint = false;
  spec = r.ObjectStore();
  ASSERT_TRUE(spec.has_value());
  // Comparing the whole text also catches fields that should not be there. The retention policy
  // comes from the quillan settings; the resource's own backup retention period is empty here.
  EXPECT_EQ(json::Encode(*spec).dump(),
            R"({"configuration":{"s3Credentials":{"inheritFromIAMRole":true},)"
            R"("destinationPath":"s3://backups/pg","wal":{"compression":"zstd","maxParallel":4,)"
            R"("archiveAdditionalCommandArgs":["--read-timeout=900"],)"
            R"("restoreAdditionalCommandArgs":["--read-timeout=900"]},)"
            R"("data":{"compression":"gzip","jobs":4,)"
            R"("additionalCommandArgs":["--read-timeout=900"]}},"retentionPolicy":"30d",)"
            R"("instanceSidecarConfiguration":{"retentionPolicyIntervalSeconds":1800,)"
            R"("resources":{},"logLevel":"info"}})");
  r.immediate_checkpoint = true;
  EXPECT_TRUE(r.ObjectStore()->configuration.data->immediate_checkpoint);

  // The restore store: the restore workload without WAL parallelism,
  // retention, time-out or compression.
  EXPECT_FALSE(r.RestoreObjectStore().has_value());
  // The resource still has its eight CPUs, time-out and compression from above, so their absence
  // below shows that the restore store takes nothing but the restore workload from it. The sidecar
  // settings are the same as in the backup store.
  r.restore_msl_info = WorkloadOf(kStorageProviderGCS, "old", "/p");
  std::optional<ObjectStoreSpec> restore = r.RestoreObjectStore();
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(json::Encode(*restore).dump(),
            R"({"configuration":{"googleCredentials":{"gkeEnvironment":true},)"
            R"("destinationPath":"gs://old/p"},"instanceSidecarConfiguration":)"
            R"({"retentionPolicyIntervalSeconds":1800,"resources":{},"logLevel":"info"}})");
}

// The default of 600 fills a gap only. A witness group gets no settings record at all.
TEST(ObjectStoreTest, EnsureQuillanReadTimeoutDefault) {
  PGResource witness = ResourceOf("mvk", 0);
  witness.EnsureQuillanReadTimeoutDefault();
  EXPECT_FALSE(witness.quillan.has_value());

  // No instances do not make a psr resource a witness, so it gets the record and the default.
  PGResource psr = ResourceOf("psr", 0);
  psr.EnsureQuillanReadTimeoutDefault();
  ASSERT_TRUE(psr.quillan.has_value());
  EXPECT_EQ(psr.quillan->read_timeout, 600);

  // An explicit 0 is a value, not a gap: it stays, and so do the other settings.
  PGResource zero = ResourceOf("mvk", 3);
  zero.quillan = QuillanConfig{.wal_compression = "zstd", .read_timeout = 0};
  zero.EnsureQuillanReadTimeoutDefault();
  EXPECT_EQ(zero.quillan->read_timeout, 0);
  EXPECT_EQ(zero.quillan->wal_compression, "zstd");
}

// ---- cluster resources ---------------------------------------------------------

TEST_F(EstateKindsTest, ClusterResourceOperations) {
  // The image is looked up in the TQS spec first, then in the MVK group spec. The golden object
  // has both, so removing them one after the other walks through each step down to the error.
  ClusterResource cr = Golden<ClusterResource>("cluster_resource");
  ASSERT_TRUE(cr.spec.tqs_cluster_spec && cr.spec.mvk_group_spec);
  EXPECT_EQ(cr.GetImageRef(), cr.spec.tqs_cluster_spec->image_name);
  EXPECT_EQ(cr.GetPGMajorVersion(), 16u);
  cr.spec.tqs_cluster_spec.reset();
  cr.spec.mvk_group_spec->image_name = "registry.example.com/mvk:16";
  EXPECT_EQ(cr.GetImageRef(), "registry.example.com/mvk:16");
  cr.spec.mvk_group_spec.reset();
  try {
    cr.GetImageRef();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The message names the resource, here by the name it has in the golden file.
    EXPECT_STREQ(e.what(),
                 "unable to determine image reference from cluster resource p-abc-1 - no cluster "
                 "spec found");
  }
}

// The presence of an error message decides, not its content: without one there is no condition,
// while an empty one still gives a condition whose message ends after the colon.
TEST(RemoteResourceTest, ToCondition) {
  RemoteResourceStatus s{.name = "p-abc-1-rw", .phase = "Applying"};
  EXPECT_FALSE(s.ToCondition().has_value());
  s.error_message = "";
  std::optional<meta::Condition> c = s.ToCondition();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->message,
            "Encountered an error while processing phase Applying of resource "
            "p-abc-1-rw: ");
  s.error_message = "denied";
  c = s.ToCondition();
  // The reason is the phase with "Error" behind it, so Applying becomes ApplyingError. The
  // transition time is left unset and written as null.
  EXPECT_EQ(json::Encode(*c).dump(),
            R"({"type":"RemoteResourceApplyError","status":"True","lastTransitionTime":null,)"
            R"("reason":"ApplyingError","message":"Encountered an error while processing )"
            R"(phase Applying of resource p-abc-1-rw: denied"})");
  // A status whose request time was never set writes it as null.
  EXPECT_EQ(json::Encode(s).dump(),
            R"({"name":"p-abc-1-rw","phase":"Applying","lastRequestAt":null,)"
            R"("errorMessage":"denied"})");
}

// Only the exact phases Applying and Deleting hold the result back. An empty or unknown phase and
// a null entry count as done, as does a status without resources, but a null entry does not hide a
// pending one beside it.
TEST(RemoteResourceTest, RemoteResourcesApplied) {
  // A missing phase stands for a null entry in the map, which differs from an entry whose phase is
  // empty.
  auto status = [](std::vector<std::pair<std::string, std::optional<std::string>>> phases) {
    ClusterResourceStatus s;
    for (auto& [name, phase] : phases) {
      if (phase)
        s.remote_resources[name] = RemoteResourceStatus{.phase = *phase};
      else
        s.remote_resources[name] = std::nullopt;
    }
    return s;
  };
  struct Case {
    const char* name;
    ClusterResourceStatus status;
    bool want;
  } cases[] = {
      {"none", status({}), true},
      {"applied", status({{"a", "Applied"}, {"b", ""}}), true},
      {"applying", status({{"a", "Applied"}, {"b", "Applying"}}), false},
      {"deleting", status({{"a", "Deleting"}}), false},
      {"case differs", status({{"a", "applying"}}), true},
      {"null", status({{"a", std::nullopt}}), true},
      {"null and deleting", status({{"a", std::nullopt}, {"b", "Deleting"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.RemoteResourcesApplied(), c.want) << c.name;
}

// ---- locations, backups, remote queries -----------------------------------------

TEST_F(EstateKindsTest, LocationOperations) {
  Location l = Golden<Location>("location");
  // The length is given because the bytes contain a zero, at which a string built from the literal
  // alone would end. Nine bytes also make twelve base64 characters without padding.
  const std::string want_bytes = std::string("\x0a\x05mnex1\x00\xff", 9);
  EXPECT_EQ(l.status.capabilities.data, want_bytes);
  EXPECT_EQ(scheme_.ToJson(l)["status"]["capabilities"], "CgVtbmV4MQD/");

  // Both the ID and the scope must match, the scope with its case. The golden location is
  // loc-eu-1, and its scope is overwritten for each row.
  struct Case {
    const char* id;
    const char* scope;
    bool want;
  } cases[] = {
      {"loc-eu-1", "managed", true},
      {"loc-eu-1", "Managed", false},
      {"loc-eu-2", "managed", false},
      {"loc-eu-1", "", false},
  };
  for (const auto& c : cases) {
    l.status.scope = c.scope;
    EXPECT_EQ(l.IsPrimary(c.id), c.want) << c.id << " " << c.scope;
  }

  // Streaming counts as enabled at every level that is missing: no location, no stream section,
  // and a section with its defaults. Only the explicit flag disables it.
  EXPECT_FALSE(RemoteResourceStreamingDisabled(nullptr));
  Location plain;
  EXPECT_FALSE(RemoteResourceStreamingDisabled(&plain));
  plain.spec.stream.emplace();
  EXPECT_FALSE(RemoteResourceStreamingDisabled(&plain));
  plain.spec.stream->remote_resources.disabled = true;
  EXPECT_TRUE(RemoteResourceStreamingDisabled(&plain));
}

// Both conditions of the first call have the same type, so they end up as one entry with the
// values of the second.
TEST(LocationTest, SetStatusConditions) {
  sentrel::testing::FakeClock clock;
  LocationStatus s;
  const meta::Time t0(clock.SystemNow());
  s.SetStatusConditions({{.type = "Connected", .status = "False", .reason = "First"},
                         {.type = "Connected", .status = "True", .reason = "Second"}},
                        clock);
  ASSERT_EQ(s.conditions.size(), 1u);
  EXPECT_EQ(s.conditions[0].status, "True");
  EXPECT_EQ(s.conditions[0].reason, "Second");
  EXPECT_EQ(s.conditions[0].last_transition_time, t0);

  // Moving the clock makes a kept time distinguishable from a fresh one.
  clock.Advance(10s);
  // Five seconds after t0 and five before now, so it can be confused with neither.
  const meta::Time given(clock.SystemNow() - 5s);
  // Connected stays True: its reason changes but its transition time remains t0. Synced is new and
  // brings its own time, which is kept instead of being replaced by now.
  s.SetStatusConditions({{.type = "Connected", .status = "True", .reason = "Same"},
                         {.type = "Synced", .status = "True", .last_transition_time = given}},
                        clock);
  ASSERT_EQ(s.conditions.size(), 2u);
  EXPECT_EQ(s.conditions[0].reason, "Same");
  EXPECT_EQ(s.conditions[0].last_transition_time, t0);
  EXPECT_EQ(s.conditions[1].last_transition_time, given);
}

// Each of the two middle rows leaves out one field, first the groups and then `mcs`, and that
// alone makes the record nil. A null pointer counts as nil as well.
TEST(BackupWrapperTest, SCCInformationIsNil) {
  struct Case {
    SCCInformation info;
    bool want;
  } cases[] = {
      {{}, true},
      {{.uid_range = "1000/10", .mcs = "s0:c1"}, true},
      {{.uid_range = "1000/10", .supplemental_groups = "1000/10"}, true},
      {{.uid_range = "1000/10", .supplemental_groups = "1000/10", .mcs = "s0:c1"}, false},
  };
  EXPECT_TRUE(IsNil(nullptr));
  for (const auto& c : cases) EXPECT_EQ(IsNil(&c.info), c.want) << json::Encode(c.info).dump();
}

// Without the annotation the period is 72 hours. A value that does not parse is an error and does
// not fall back to that default: the empty text fails, and so does 3d, since these durations have
// no unit for days, unlike the retention policies of backups.
TEST(RemoteQueryTest, RetentionPeriod) {
  const std::string key = std::string(config::kAgentDomain) + "/retention-period";
  struct Case {
    // Empty means that the annotation is not set, as opposed to set to an empty text.
    std::optional<std::string> value;
    Duration want;
    bool fails;
  } cases[] = {
      {std::nullopt, std::chrono::hours(72), false},
      {"30m", std::chrono::minutes(30), false},
      {"1h30m", std::chrono::minutes(90), false},
      {"", {}, true},
      {"3d", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    RemoteQuery q;
    // A valid duration under another key must not be picked up.
    q.metadata.annotations["other"] = "1h";
    if (c.value) q.metadata.annotations[key] = *c.value;
    if (c.fails)
      EXPECT_THROW(q.RetentionPeriod(), DurationParseError);
    else
      EXPECT_EQ(q.RetentionPeriod(), c.want);
  }
}

// ---- the estate read path through the API server ------------------------------

class EstateReadPathTest : public EstateKindsTest {
 protected:
  // The fake server is a member declared before the client, so it is already running here and its
  // URL can be read; it also outlives the client's last reference held by the fixture.
  EstateReadPathTest() {
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
  }

  // Creates `object`, then writes its status through the status
  // subresource, as the server's objects arrive.
  void CreateWithStatus(const platform::kube::ResourceClient& client, const Json& object) {
    // On a kind with a status subresource the API server ignores the status sent with a creation,
    // hence the second request. It starts from the object the server returned, which carries the
    // resource version the update is checked against.
    Json created = client.Create(ctx_, object);
    created["status"] = object["status"];
    client.UpdateStatus(ctx_, created);
  }

  // Registers the kind with the fake server before returning its client, so a test must call this
  // before any request for that kind. The client is not bound to a namespace; callers pick one
  // with `Namespace`.
  platform::kube::ResourceClient Client(const std::string& kind, const std::string& resource) {
    const std::string group(config::kAgentDomain);
    fake_.AddKind({.group = group,
                   .version = "v1",
                   .kind = kind,
                   .resource = resource,
                   .namespaced = true,
                   .status_subresource = true});
    return platform::kube::DynamicClient(rest_).Resource({group, "v1", resource});
  }

  sentrel::testing::FakeKubeServer fake_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  Context ctx_ = Context::Background();
};

// Follows the way from a wrapper to what belongs to it: the wrapper is listed in its namespace,
// its RemotePG objects are found by label, and its cluster resources are fetched from "default"
// under the keys of its resource map.
TEST_F(EstateReadPathTest, WrapperRemotePGsByLabelAndClusterResourcesInDefault) {
  auto wrappers = Client("ClusterWrapper", "clusterwrappers").Namespace("tenant-1");
  auto remote_pgs = Client("RemotePG", "remotepgs").Namespace("tenant-1");
  auto cluster_resources = Client("ClusterResource", "clusterresources");
  fake_.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tenant-1"}}}});

  ClusterWrapper w = Golden<ClusterWrapper>("cluster_wrapper");
  // Drops the golden metadata, so that only the name and namespace set here are sent.
  w.metadata = {};
  w.metadata.name = "cw-orders";
  w.metadata.namespace_ = "tenant-1";
  CreateWithStatus(wrappers, scheme_.ToJson(w));

  RemotePG pg = Golden<RemotePG>("remote_pg");
  // Two objects belong to the wrapper under test and one to another, which the label selector must
  // leave out.
  for (const char* name : {"p-abc-1", "p-abc-2", "other-1"}) {
    RemotePG p = pg;
    p.metadata = {};
    p.metadata.name = name;
    p.metadata.namespace_ = "tenant-1";
    p.metadata.labels[ClusterWrapperNameLabel()] =
        std::string(name) == "other-1" ? "cw-other" : "cw-orders";
    CreateWithStatus(remote_pgs, scheme_.ToJson(p));
  }
  ClusterResource cr = Golden<ClusterResource>("cluster_resource");
  // The same names exist in both namespaces, and the display name records where each copy lives,
  // such as "default/p-abc-1". A read from the wrong namespace therefore succeeds but shows the
  // wrong text.
  for (const char* ns : {"default", "tenant-1"}) {
    for (const char* name : {"p-abc-1", "p-abc-2"}) {
      ClusterResource c = cr;
      c.metadata = {};
      c.metadata.name = name;
      c.metadata.namespace_ = ns;
      c.spec.display_name = std::string(ns) + "/" + name;
      // A plain creation is enough, as only the spec is compared below.
      cluster_resources.Namespace(ns).Create(ctx_, scheme_.ToJson(c));
    }
  }

  // The wrappers of the namespace, typed.
  ClusterWrapperList listed = scheme_.DecodeAs<ClusterWrapperList>(wrappers.List(ctx_));
  ASSERT_TRUE(listed.items.has_value());
  ASSERT_EQ(listed.items->size(), 1u);
  const ClusterWrapper& got = listed.items->front();
  // The whole spec survives the way through the server, null resource entries included.
  EXPECT_EQ(got.spec, w.spec);
  EXPECT_EQ(got.spec.cluster_id, "c-orders");
  EXPECT_EQ(got.status.state, "Ready");
  EXPECT_TRUE(got.status.post_deploy_completed);
  EXPECT_EQ(got.Architecture(), "psr");

  // Its RemotePG objects by the label, keyed by name.
  platform::kube::ListOptions by_label;
  by_label.label_selector = ClusterWrapperNameLabel() + "=" + got.metadata.name;
  RemotePGList pgs = scheme_.DecodeAs<RemotePGList>(remote_pgs.List(ctx_, by_label));
  ASSERT_TRUE(pgs.items.has_value());
  std::map<std::string, RemotePG> by_name;
  for (const RemotePG& p : *pgs.items) by_name[p.metadata.name] = p;
  // Together with the next check this leaves exactly p-abc-1 and p-abc-2.
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name.count("other-1"), 0u);
  for (const auto& [name, p] : by_name) {
    SCOPED_TRACE(name);
    // Equal only because the status was written through the subresource.
    EXPECT_EQ(p.status, pg.status);
    ASSERT_TRUE(p.status.tqs.has_value());
    EXPECT_EQ(p.status.connections.at(0)->type, kConnectionReadWrite);
  }

  // Each resource's ClusterResource from "default", by its key.
  auto in_default = cluster_resources.Namespace("default");
  for (const auto& [id, resource] : got.spec.pg_resources) {
    // A null entry such as p-abc-3 has no ClusterResource on the server, so fetching it would
    // fail.
    if (!resource) continue;
    SCOPED_TRACE(id);
    ClusterResource c = scheme_.DecodeAs<ClusterResource>(in_default.Get(ctx_, id));
    EXPECT_EQ(c.spec.display_name, "default/" + id);
    EXPECT_EQ(c.spec.tqs_cluster_spec, cr.spec.tqs_cluster_spec);
    EXPECT_EQ(c.spec.mvk_group_spec, cr.spec.mvk_group_spec);
  }
}

}  // namespace
}  // namespace sentrel::apis::agent
