/*
 * Pins down the helpers that fill in a cluster definition: node selectors, inherited labels,
 * hardware figures, snapshot classes, recovery times and the choice of a backup to restore. The
 * first five groups are plain tables of inputs and wanted results that need no server. The last
 * group runs against a fake Kubernetes API server which the fixture fills with BackupWrapper
 * objects, so selection, error passing and label lookup go through a real client call. Absent
 * inputs are passed as null pointers or empty optionals, and several tables check that these
 * differ from, or match, empty ones.
 */
#include "carried/archapi/shared_enrichment.h"

#include <gtest/gtest.h>

#include "apis/agent/register.h"
#include "config/configuration.h"
#include "config/domains.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/kube/meta/scheme.h"
#include "testing/api_server_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::archapi::pgspec {
namespace {

namespace meta = ::sentrel::platform::kube::meta;

// Keys are merged one by one: with zone=a and disk=ssd from the location and zone=b from the
// resource, zone becomes b while disk survives. A result without entries must be nullopt, also
// when both sides are present but empty.
TEST(MergedNodeSelectorTest, ResourceEntriesWinOverTheLocations) {
  struct Case {
    const char* name;
    std::optional<StringMap> location;
    std::optional<StringMap> resource;
    std::optional<StringMap> want;
  } cases[] = {
      {"both", StringMap{{"zone", "a"}, {"disk", "ssd"}}, StringMap{{"zone", "b"}},
       StringMap{{"zone", "b"}, {"disk", "ssd"}}},
      {"both empty", StringMap{}, StringMap{}, std::nullopt},
      {"no location data", std::nullopt, StringMap{{"x", "1"}}, StringMap{{"x", "1"}}},
      {"no resource", StringMap{{"zone", "a"}}, std::nullopt, StringMap{{"zone", "a"}}},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    link::capabilities::PGLocationData location;
    // An unset optional in the table becomes a null pointer in the call below, while an empty map
    // becomes a present object with no selectors, so the two cases stay distinct.
    if (c.location) location.node_selector = *c.location;
    apis::agent::PGResource resource;
    if (c.resource) resource.node_selectors = *c.resource;
    EXPECT_EQ(
        MergedNodeSelector(c.location ? &location : nullptr, c.resource ? &resource : nullptr),
        c.want)
        << c.name;
  }
}

// The inputs collide on purpose: the workload reuses the key that otherwise reads "enabled", and
// the managed-by label reuses the wrapper label's key. The expected map therefore fixes the order
// of writes, with the workload after the defaults and the wrapper id after the managed-by label.
TEST(CommonClusterInheritedMetadataTest, LaterWritesWinInTheirOrder) {
  config::ProvisioningConfiguration provisioning;
  const config::TQSAgentConfiguration& keys = provisioning.tqs_agent;
  const std::string wrapper_label = std::string(config::kAgentDomain) + "/clusterwrapper-name";
  sentrel_stream::v1::ManagedByLabel managed_by;
  managed_by.set_key(wrapper_label);
  managed_by.set_value("platform");
  apis::agent::ClusterWorkload workload{.labels = {{keys.label, "disabled"}, {"team", "data"}},
                                        .annotations = {{"note", "kept"}}};

  ClusterInheritedMetadata m = CommonClusterInheritedMetadata(provisioning, &workload, &managed_by,
                                                              "proj-1", "wrap-1", "psr", "pg-1");
  const std::string domain(config::kAgentDomain);
  // The whole map is compared, so a label added to the common set has to be added here too.
  EXPECT_EQ(m.labels, (StringMap{
                          // The workload's label replaces "enabled".
                          {keys.label, "disabled"},
                          {keys.project_id_label, "proj-1"},
                          {keys.resource_id_label, "pg-1"},
                          {keys.schema_collection_label, "enabled"},
                          {domain + "/clusterresource-name", "pg-1"},
                          // The wrapper label overwrites the managed-by label of that key.
                          {wrapper_label, "wrap-1"},
                          {domain + "/cluster-architecture", "psr"},
                          {"team", "data"},
                      }));
  EXPECT_EQ(m.annotations, (StringMap{{"note", "kept"}}));

  // Without a workload and a managed-by label: no annotations, no such label.
  m = CommonClusterInheritedMetadata(provisioning, nullptr, nullptr, "proj-1", "wrap-1", "psr",
                                     "pg-1");
  EXPECT_TRUE(m.annotations.empty());
  // The first call gave eight labels. Only "team" goes away with the workload; dropping the
  // managed-by label removes none, because the wrapper label already held its key.
  EXPECT_EQ(m.labels.size(), 7u);
  EXPECT_EQ(m.labels.at(keys.label), "enabled");
}

// The figures are compared as quantities, so 2000m equals 2 and 4096Mi equals 4Gi. An empty memory
// figure counts as zero and is written as "0", whereas one that does not parse, such as "two",
// leaves both cpu entries alone and does not stop the memory figure from being applied.
TEST(EnrichResourceRequirementsFromHardwareTest, ComparesAmountsNotTexts) {
  auto q = [](const char* text) { return meta::Quantity::Parse(text); };
  struct Case {
    const char* name;
    apis::agent::HardwareRequirements hardware;
    apis::core::ResourceRequirements in;
    // Canonical or as-written texts of the entries afterwards.
    std::map<std::string, std::string> requests;
    // Requests and limits are listed apart because entries the hardware does not name, such as
    // "ephemeral", must stay on their own side only.
    std::map<std::string, std::string> limits;
  } cases[] = {
      {"empty requirements get the CPU and a zero memory",
       {.cpu = "2"},
       {},
       {{"cpu", "2"}, {"memory", "0"}},
       {{"cpu", "2"}, {"memory", "0"}}},
      {"an equal amount keeps its form, a different one is replaced",
       {.cpu = "2", .memory = "4Gi"},
       {.limits = {{"cpu", q("1")}, {"memory", q("4096Mi")}},
        .requests = {{"cpu", q("2000m")}, {"memory", q("1Gi")}}},
       {{"cpu", "2"}, {"memory", "4Gi"}},
       {{"cpu", "2"}, {"memory", "4Gi"}}},
      {"a malformed figure leaves its entries unchanged",
       {.cpu = "two", .memory = "8Gi"},
       {.limits = {{"cpu", q("1")}}, .requests = {{"cpu", q("500m")}, {"ephemeral", q("1")}}},
       {{"cpu", "500m"}, {"memory", "8Gi"}, {"ephemeral", "1"}},
       {{"cpu", "1"}, {"memory", "8Gi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call edits its argument in place, so each case works on a copy of its constant input.
    apis::core::ResourceRequirements r = c.in;
    EnrichResourceRequirementsFromHardware(&c.hardware, &r);
    std::map<std::string, std::string> requests, limits;
    for (const auto& [k, v] : r.requests) requests[k] = v.String();
    // String() gives the canonical text, so 4096Mi reads "4Gi" here whether the entry was kept or
    // replaced.
    for (const auto& [k, v] : r.limits) limits[k] = v.String();
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(limits, c.limits);
  }
  // The written form survives where the amount is equal: "2000m" is not
  // rewritten as "2" (Quantity keeps the value, so compare the objects).
  apis::core::ResourceRequirements r{.requests = {{"cpu", q("2000m")}}};
  apis::agent::HardwareRequirements two{.cpu = "2"};
  EnrichResourceRequirementsFromHardware(&two, &r);
  EXPECT_EQ(r.requests.at("cpu"), q("2"));
  apis::core::ResourceRequirements untouched{.limits = {{"cpu", q("1")}}};
  // Null on either side is a permitted no-op: without hardware the single limit stays as it was,
  // and without requirements the call must simply return.
  EnrichResourceRequirementsFromHardware(nullptr, &untouched);
  EXPECT_EQ(untouched.limits.size(), 1u);
  EnrichResourceRequirementsFromHardware(&two, nullptr);
}

// Builds a location whose snapshot classes keep the order of the given pairs. The order matters,
// since the first suitable class is the one chosen.
link::capabilities::PGLocationData SnapshotLocation(
    const std::string& default_class,
    const std::vector<std::pair<std::string, std::string>>& classes) {
  link::capabilities::PGLocationData data;
  // The provisioning part is optional and has to be created before its storage section can be
  // filled.
  data.provisioning.emplace();
  auto* storage = data.provisioning->mutable_storage();
  storage->set_default_storage_class_name(default_class);
  for (const auto& [name, storage_class] : classes) {
    auto* c = storage->add_volumesnapshot_class_names();
    c->set_name(name);
    c->set_storage_class_name(storage_class);
  }
  return data;
}

// With a storage class named, the first snapshot class belonging to it wins: "fast" gives snapB,
// not snapC. A WAL storage class that differs from it gives no name at all, while an empty or
// equal one changes nothing. With no storage class named, a snapshot class of the default is
// preferred: gp3 gives snapB although snapA is listed first, and io2, which matches none, falls
// back to snapA.
TEST(GetVolumeSnapshotClassNameTest, PrefersTheDefaultStorageClass) {
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"snapA", "slow"}, {"snapB", "fast"}, {"snapC", "fast"}};
  struct Case {
    const char* name;
    std::string default_class;
    std::vector<std::pair<std::string, std::string>> classes;
    std::string storage;
    std::string wal;
    std::string want;
  } cases[] = {
      {"a WAL class of its own", "", classes, "fast", "slow", ""},
      {"the first class of the storage class", "", classes, "fast", "", "snapB"},
      {"the same WAL class", "", classes, "fast", "fast", "snapB"},
      {"any class, the default's first",
       "gp3",
       {{"snapA", "slow"}, {"snapB", "gp3"}},
       "",
       "",
       "snapB"},
      {"any class, no default's: the first",
       "io2",
       {{"snapA", "slow"}, {"snapB", "gp3"}},
       "",
       "",
       "snapA"},
      {"an empty name is skipped", "io2", {{"", "slow"}, {"snapB", "gp3"}}, "", "", "snapB"},
      {"no class of the storage class", "", classes, "other", "", ""},
  };
  for (const Case& c : cases) {
    link::capabilities::PGLocationData location = SnapshotLocation(c.default_class, c.classes);
    EXPECT_EQ(GetVolumeSnapshotClassName(&location, c.storage, c.wal), c.want) << c.name;
  }
  // A location without provisioning data and a null location both give the empty name instead of
  // an error.
  link::capabilities::PGLocationData no_provisioning;
  EXPECT_EQ(GetVolumeSnapshotClassName(&no_provisioning, "", ""), "");
  EXPECT_EQ(GetVolumeSnapshotClassName(nullptr, "", ""), "");
}

// An offset is subtracted to reach UTC: 13:00:00.25+02 is 11:00:00.25, 05:30-05:30 is 11:00 and
// 12:00+01:00 is 11:00. A text without an offset is read as UTC, and either a space or a "T" may
// divide date and time.
TEST(ParseRecoveryTargetTimeTest, AcceptsEachFormAndRefusesOthers) {
  using namespace std::chrono;
  const system_clock::time_point eleven = sys_days{2024y / May / 1} + 11h;
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2024-05-01 11:00:00", eleven},       {"2024-05-01 13:00:00.250000+02", eleven + 250ms},
      {"2024-05-01 05:30:00-05:30", eleven}, {"2024-05-01T11:00:00.000000Z", eleven},
      {"2024-05-01T12:00:00+01:00", eleven}, {"2024-05-01T11:00:00", eleven},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRecoveryTargetTime(c.text), c.want) << c.text;
  // Seconds are required, a date alone is not enough, and a month of 13 is refused rather than
  // rolled over into the next year.
  for (const char* bad : {"yesterday", "2024-05-01", "2024-05-01 11:00", "2024-13-01T11:00:00"}) {
    EXPECT_THROW(ParseRecoveryTargetTime(bad), RecoveryTargetTimeError) << bad;
  }
}

// Serves one fixed set of wrappers to each test, with a fresh server per test, so a fault injected
// in one cannot reach another.
class BackupWrapperForRestoreTest : public ::testing::Test {
 protected:
  BackupWrapperForRestoreTest() {
    apis::agent::AddToScheme(scheme_);
    fake_.AddKind({.group = std::string(config::kAgentDomain),
                   .version = "v1",
                   .kind = "BackupWrapper",
                   .resource = "backupwrappers"});
    api_ = std::make_unique<sentrel::testing::ApiServerClient>(fake_.url(), &scheme_);
    // Source "src": majors 15 and 16, with and without stop times; one of
    // another source that must never be chosen.
    AddWrapper("b-0900-16", "src", 16, "nine", "2024-05-01T09:30:00Z");
    // Noon is created before ten, so the latest backup has to be found by its stop time and not by
    // creation order.
    AddWrapper("b-1200-16", "src", 16, "noon", "2024-05-01T12:00:00Z");
    AddWrapper("b-1000-16", "src", 16, "ten", "2024-05-01T10:00:00Z");
    AddWrapper("b-running-16", "src", 16, "running", "");
    AddWrapper("b-1300-15", "src", 15, "old-major", "2024-05-01T13:00:00Z");
    AddWrapper("b-1400-other", "other", 16, "elsewhere", "2024-05-01T14:00:00Z");
  }

  // Stores a wrapper as the API would return it. The clusterresource-name label ties it to its
  // source cluster, and the facts the choice depends on sit under status.backupStatus.
  void AddWrapper(const std::string& name, const std::string& source, int64_t major,
                  const std::string& backup_id, const std::string& stopped_at) {
    json::Json status = {{"majorVersion", major}, {"backupId", backup_id}};
    // The key is left out, not written as an empty text, to stand for a backup that has not
    // finished.
    if (!stopped_at.empty()) status["stoppedAt"] = stopped_at;
    fake_.Create(
        {{"apiVersion", std::string(config::kAgentDomain) + "/v1"},
         {"kind", "BackupWrapper"},
         {"metadata",
          {{"name", name},
           {"namespace", "default"},
           {"labels", {{std::string(config::kAgentDomain) + "/clusterresource-name", source}}}}},
         {"spec", {{"method", "volumeSnapshot"}}},
         {"status", {{"backupStatus", status}}}});
  }

  // The backup id of the chosen wrapper, or "none".
  std::string Chosen(const apis::agent::RestoreRequest& request, uint32_t major = 16) {
    std::optional<apis::agent::BackupWrapper> w =
        BackupWrapperForRestore(ctx_, api_->client, &request, major);
    return w ? w->status.backup_status.backup_id : "none";
  }

  // The client holds a pointer to the scheme and the server's address, so both are declared before
  // it and are destroyed after it.
  meta::Scheme scheme_;
  sentrel::testing::FakeKubeServer fake_;
  std::unique_ptr<sentrel::testing::ApiServerClient> api_;
  Context ctx_ = Context::Background();
};

// Each type of request is limited to finished backups of the same source and major version. A
// point in time takes the latest backup stopped at or before it: 11:00 lies between ten and noon,
// so ten is chosen, and 12:00 exactly still allows noon. The text 14:00:00.5+02 is 12:00:00.5 UTC,
// again noon, while 09:00 precedes the first stop at 09:30 and gives none.
TEST_F(BackupWrapperForRestoreTest, ChoosesByRestoreType) {
  struct Case {
    const char* name;
    apis::agent::RestoreRequest request;
    uint32_t major;
    const char* want;
  } cases[] = {
      {"targeted", {.source_cluster_id = "src", .postgres_backup_id = "ten"}, 16, "ten"},
      {"targeted at a backup of another major",
       {.source_cluster_id = "src", .postgres_backup_id = "old-major"},
       16,
       "none"},
      {"targeted at a backup still running",
       {.source_cluster_id = "src", .postgres_backup_id = "running"},
       16,
       "none"},
      {"point in time between backups",
       {.source_cluster_id = "src", .point_in_time = "2024-05-01 11:00:00"},
       16,
       "ten"},
      {"point in time exactly at a stop",
       {.source_cluster_id = "src", .point_in_time = "2024-05-01T12:00:00Z"},
       16,
       "noon"},
      {"point in time in Postgres text with fraction and offset",
       {.source_cluster_id = "src", .point_in_time = "2024-05-01 14:00:00.5+02"},
       16,
       "noon"},
      {"point in time before every backup",
       {.source_cluster_id = "src", .point_in_time = "2024-05-01T09:00:00"},
       16,
       "none"},
      {"full takes the latest of the major", {.source_cluster_id = "src"}, 16, "noon"},
      {"full of the other major", {.source_cluster_id = "src"}, 15, "old-major"},
      {"full of a source without backups", {.source_cluster_id = "gone"}, 16, "none"},
      {"a source id that no label can hold", {.source_cluster_id = "src,x=y"}, 16, "none"},
  };
  // The id "src,x=y" would read as two requirements in a label selector. It must end as "none",
  // without an exception and without matching the wrappers of "src".
  for (const Case& c : cases) EXPECT_EQ(Chosen(c.request, c.major), c.want) << c.name;
  EXPECT_EQ(BackupWrapperForRestore(ctx_, api_->client, nullptr, 16), std::nullopt);
}

// The caller can tell a bad request from a failed listing by the exception type, so neither may be
// wrapped or turned into "no backup".
TEST_F(BackupWrapperForRestoreTest, ReturnsParseAndListFailuresUnchanged) {
  apis::agent::RestoreRequest bad_time{.source_cluster_id = "src", .point_in_time = "noonish"};
  EXPECT_THROW(BackupWrapperForRestore(ctx_, api_->client, &bad_time, 16), RecoveryTargetTimeError);

  // The fault is set only after the first check, so that the exception seen there can come from
  // nothing but the time text.
  fake_.InjectFault(
      {.method = "GET", .path_regex = ".*/backupwrappers", .times = 0, .status = 500});
  apis::agent::RestoreRequest full{.source_cluster_id = "src"};
  EXPECT_THROW(BackupWrapperForRestore(ctx_, api_->client, &full, 16), platform::kube::ApiError);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
