// The provisioning capability against the fake API server: node limits,
// storage discovery, scheduling constraints, the image set, and the
// capability and image-set bytes kept in a ConfigMap.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "images/imageset/gzip.h"
#include "link/capabilities/providers.h"
#include "log/log.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/manager.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/temp_dir.h"

namespace sentrel::link::capabilities {
namespace {

namespace pb = ::sentrel_stream::v1;
using json::Json;
using platform::kube::DynamicClient;
using platform::kube::RestClient;
using platform::kube::RestConfig;
using sentrel::testing::FakeFault;
using sentrel::testing::FakeKind;
using sentrel::testing::FakeKubeServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the provisioning provider against an in-process fake API server and checks the protobuf
// message it returns. The base fixture wires a memory log sink, the server, a REST client and a
// reader; a typical test adds cluster objects, edits the shared settings, then calls
// Provisioning(), which builds a new provider from the state at that moment. Limits, image
// references and snapshot pairs are flattened to strings so that one comparison covers several
// fields. A derived fixture adds a YAML file of images and a ready-made discovered set, and ends
// by storing the results in a ConfigMap and reading them back.
const FakeKind kSnapshotClasses{"snapshot.storage.k8s.io",
                                "v1",
                                "VolumeSnapshotClass",
                                "volumesnapshotclasses",
                                false,
                                false,
                                false};

// Hands the provider a fixed image set in place of a running discovery. A null pointer is passed
// on unchanged, which is how a test plays a discovery that has no result yet.
class StaticImagesetProvider : public ImagesetProvider {
 public:
  explicit StaticImagesetProvider(std::shared_ptr<const images::imageset::ImageSet> set)
      : set_(std::move(set)) {}
  std::shared_ptr<const images::imageset::ImageSet> ImageSet() override { return set_; }

 private:
  std::shared_ptr<const images::imageset::ImageSet> set_;
};

// Each test gets its own server and settings, but the default logger is process-wide, so the
// constructor points it at sink_ and the destructor puts a plain one back.
class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() {
    log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kDebug));
    // Snapshot classes are a custom resource, not part of the core Kubernetes API, so the fake has
    // to be told of the kind before AddSnapshotClass can create one.
    fake_.AddKind(kSnapshotClasses);
    RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<RestClient>(config);
    reader_ = std::make_shared<DynamicClusterReader>(DynamicClient(rest_));
    settings_.provisioning.enabled = true;
  }
  ~ProvisioningTest() override { log::SetDefault(log::Logger()); }

  // Allocatable amounts belong to a node's status, so this takes two calls: create the node, then
  // write the status through the status endpoint. The second call starts from the object that
  // Create returned, not from the local one.
  void AddNode(const std::string& name, Json allocatable, Json labels = Json::object()) {
    Json node = {
        {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}}};
    Json stored = fake_.Create(node);
    stored["status"] = {{"allocatable", allocatable}};
    DynamicClient(rest_).Resource({"", "v1", "nodes"}).UpdateStatus(Context(), stored);
  }

  // The exclude text becomes the label value exactly as given, which lets a test tell "true" from
  // "True"; an empty string leaves the label off.
  void AddStorageClass(const std::string& name, const std::string& provisioner, bool is_default,
                       const std::string& exclude = "") {
    Json sc = {{"apiVersion", "storage.k8s.io/v1"},
               {"kind", "StorageClass"},
               {"metadata", {{"name", name}}},
               {"provisioner", provisioner}};
    if (is_default) {
      // Kubernetes annotation values are strings, hence "true" in quotes and not a JSON boolean.
      sc["metadata"]["annotations"] = {{"storageclass.kubernetes.io/is-default-class", "true"}};
    }
    if (!exclude.empty()) {
      sc["metadata"]["labels"] = {{"sentrel.kvo.io/exclude-storage-from-dbaas", exclude}};
    }
    fake_.Create(sc);
  }

  // The driver is what ties a snapshot class to storage classes: StorageDiscovery expects a pair
  // where it equals a storage class's provisioner.
  void AddSnapshotClass(const std::string& name, const std::string& driver,
                        const std::string& exclude = "") {
    Json vsc = {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                {"kind", "VolumeSnapshotClass"},
                {"metadata", {{"name", name}}},
                {"driver", driver},
                {"deletionPolicy", "Delete"}};
    if (!exclude.empty()) {
      vsc["metadata"]["labels"] = {{"sentrel.kvo.io/exclude-storage-from-dbaas", exclude}};
    }
    fake_.Create(vsc);
  }

  // Builds a new provider on each call, so changes a test makes to settings_ or reader_ between
  // two calls take effect in the second.
  pb::ProvisioningCapability Provisioning(std::vector<ProvisioningOption> options = {}) {
    options.insert(options.begin(), WithClientset(reader_));
    auto c = NewProvisioningCapability(settings_, options)->Capability(Context());
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a message. The next line then falls back to an empty message, so an
    // absent capability is never dereferenced.
    EXPECT_TRUE(c.has_value() && c->has_provisioning());
    return c ? c->provisioning() : pb::ProvisioningCapability();
  }

  // "cpu min-max, memory min-max, disk min-max".
  static std::string Limits(const pb::ResourceLimits& l) {
    // A maximum of -1 stands for no limit, so "0--1" reads as minimum 0, maximum -1. An unset
    // bound would show as an empty string.
    return l.cpu().minimum() + "-" + l.cpu().maximum() + " " + l.memory().minimum() + "-" +
           l.memory().maximum() + " " + l.disk().minimum() + "-" + l.disk().maximum();
  }
  // Keyed by the enum name, so comparisons do not depend on the order of the entries in the
  // message.
  static std::map<std::string, std::string> PerArch(const pb::ProvisioningCapability& p) {
    std::map<std::string, std::string> out;
    for (const auto& e : p.per_arch_resource_limits()) {
      out[sentr::model::PostgresArchitecture_Name(e.architecture())] = Limits(e.resource_limits());
    }
    return out;
  }
  // Returns only the message texts, in logging order. Entries pile up over the whole test, so a
  // test that checks the same level in several stages has to clear sink_ between them.
  std::vector<std::string> Logged(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e["level"] == level) out.push_back(e["msg"]);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Declared before the client and the reader, so it is destroyed after them and the server
  // outlives what talks to it.
  FakeKubeServer fake_;
  std::shared_ptr<RestClient> rest_;
  // Held by its base type so that LimitsThroughTheCache can swap in the cached reader and still
  // use Provisioning().
  std::shared_ptr<ClusterReader> reader_;
  config::CapabilitiesConfiguration settings_;
};

// Switched off means an empty optional, not a capability with empty fields. No client is needed to
// find that out.
TEST_F(ProvisioningTest, DisabledYieldsNothing) {
  settings_.provisioning.enabled = false;
  EXPECT_FALSE(NewProvisioningCapability(settings_)->Capability(Context()).has_value());
}

TEST_F(ProvisioningTest, DefaultsWithoutNodeDiscovery) {
  // The node is there to be ignored: discovery is not enabled, so its 8 CPUs must not show up in
  // any maximum below.
  AddNode("n1", {{"cpu", "8"}, {"memory", "32Gi"}});
  pb::ProvisioningCapability p = Provisioning();
  EXPECT_EQ(Limits(p.resource_limits()), "0--1 0--1 0--1");
  // Without overrides each architecture has its own minimums, for example 2 CPUs, 2Gi and 10 of
  // disk for MVK, while ANALYTICS starts at 0 like the general limits.
  EXPECT_EQ(PerArch(p), (std::map<std::string, std::string>{{"PSR", "1--1 1Gi--1 4--1"},
                                                            {"MVK", "2--1 2Gi--1 10--1"},
                                                            {"ANALYTICS", "0--1 0--1 0--1"},
                                                            {"OXU", "2--1 2Gi--1 10--1"}}));
  EXPECT_EQ(p.managed_by_label().key(), "managed.cloud.kvo.io/managed-resource");
  EXPECT_EQ(p.managed_by_label().value(), "managed");
  // Issuers and the image set are sent as present but empty messages, whereas encryption and the
  // node selector are left out altogether. The has_ checks pin that difference, which the sizes
  // alone would not show.
  EXPECT_TRUE(p.has_certificate_issuers());
  EXPECT_EQ(p.certificate_issuers().issuers_size(), 0);
  EXPECT_TRUE(p.has_image_set());
  EXPECT_EQ(p.image_set().images_size(), 0);
  EXPECT_FALSE(p.has_transparent_data_encryption());
  EXPECT_FALSE(p.has_pg_cluster_node_selector());
}

TEST_F(ProvisioningTest, LimitsFromTheLargestNodeLessTheBallast) {
  AddNode("small", {{"cpu", "4"}, {"memory", "16Gi"}}, {{"pool", "db"}});
  AddNode("large", {{"cpu", "8"}, {"memory", "32Gi"}});
  // A node that reports no allocatable amounts. It matches the pool=db selector used below, and
  // must neither fail the discovery nor pull the maximum down.
  AddNode("bare", Json::object(), {{"pool", "db"}});
  settings_.provisioning.resource_limits.enable_discovery = true;
  pb::ProvisioningCapability p = Provisioning();
  // The ballast takes 300m of CPU and 400Mi of memory: 8 CPUs are 8000m, less 300m is 7700m; 32Gi
  // is 32768Mi, less 400Mi is 32368Mi. Disk is not derived from nodes and stays at -1.
  EXPECT_EQ(Limits(p.resource_limits()), "0-7700m 0-32368Mi 0--1");
  // Discovery replaces only the maximums; the minimums of the architecture stay.
  EXPECT_EQ(PerArch(p)["PSR"], "1-7700m 1Gi-32368Mi 4--1");
  EXPECT_EQ(PerArch(p)["ANALYTICS"], "0-7700m 0-32368Mi 0--1");

  settings_.provisioning.resource_limits.discovery.label_selector = "pool=db";
  // The selector leaves "small" and "bare", so the figures come from "small": 4000m less 300m is
  // 3700m, and 16384Mi less 400Mi is 15984Mi.
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0-3700m 0-15984Mi 0--1");
}

// The same limits through the controller manager's cache, as the agent
// reads them in a cluster.
TEST_F(ProvisioningTest, LimitsThroughTheCache) {
  AddNode("small", {{"cpu", "4"}, {"memory", "16Gi"}}, {{"pool", "db"}});
  AddNode("large", {{"cpu", "8"}, {"memory", "32Gi"}});
  auto mapper = std::make_shared<platform::kube::RestMapper>(
      std::make_shared<platform::kube::Discovery>(rest_));
  platform::kube::Manager manager(rest_, mapper);
  CancelableContext run = WithCancel(Context::Background());
  manager.Start(run);
  // Provisioning() passes whatever reader_ holds, so from here on the provider reads nodes from
  // the manager's cache and not straight from the server.
  reader_ = std::make_shared<CachedClusterReader>(manager.cache());
  settings_.provisioning.resource_limits.enable_discovery = true;
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0-7700m 0-32368Mi 0--1");
  settings_.provisioning.resource_limits.discovery.label_selector = "pool=db";
  // The same cached reader has to answer with and without a label selector, so the selection must
  // hold for cached objects too.
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0-3700m 0-15984Mi 0--1");
  // An object that does not exist is an empty optional through the cache as well, not an
  // exception.
  EXPECT_FALSE(reader_->GetConfigMap(run, "default", "imageset"));
  // Stops the manager while the fake server is still running; reader_ is not used after this.
  manager.Shutdown();
}

// A selector that matches nothing is not an error. The maximum stays -1 and the ballast is not
// taken from it, and the architecture minimums are unaffected.
TEST_F(ProvisioningTest, NoMatchingNodeKeepsNoLimit) {
  AddNode("n1", {{"cpu", "8"}, {"memory", "32Gi"}});
  settings_.provisioning.resource_limits.enable_discovery = true;
  settings_.provisioning.resource_limits.discovery.label_selector = "pool=none";
  pb::ProvisioningCapability p = Provisioning();
  EXPECT_EQ(Limits(p.resource_limits()), "0--1 0--1 0--1");
  EXPECT_EQ(PerArch(p)["MVK"], "2--1 2Gi--1 10--1");
}

TEST_F(ProvisioningTest, DiscoveryAndBallastFailuresDegrade) {
  AddNode("n1", {{"cpu", "8"}, {"memory", "32Gi"}});
  auto& rl = settings_.provisioning.resource_limits;
  rl.enable_discovery = true;
  // An unfinished set expression that cannot be parsed as a label selector. The provider logs one
  // error and reports no limits instead of throwing.
  rl.discovery.label_selector = "pool in (";
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0--1 0--1 0--1");
  EXPECT_THAT(Logged("error"), ElementsAre("failed to discover resource limits"));

  // Each stage expects exactly one error, so the one from the stage before has to go first.
  sink_->Clear();
  rl.discovery.label_selector = "";
  // Not a quantity. Only the CPU deduction is lost: the maximum stays at the node's full 8, while
  // memory still drops by 400Mi to 32368Mi.
  rl.ballast.cpu = "lots";
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0-8 0-32368Mi 0--1");
  EXPECT_THAT(Logged("error"), ElementsAre("failed to parse ballast cpu"));

  sink_->Clear();
  // Makes the node list fail with a server error. The valid ballast is restored next, so the list
  // failure is the only error this stage can log.
  fake_.InjectFault(FakeFault{"GET", "/api/v1/nodes", false, 1, 500});
  rl.ballast.cpu = "300m";
  EXPECT_EQ(Limits(Provisioning().resource_limits()), "0--1 0--1 0--1");
  EXPECT_THAT(Logged("error"), ElementsAre("failed to discover resource limits"));

  // Without a client, discovery is not attempted.
  auto c = NewProvisioningCapability(settings_)->Capability(Context());
  EXPECT_EQ(Limits(c->provisioning().resource_limits()), "0--1 0--1 0--1");
}

// General overrides reach every architecture, then the architecture's own are laid on top. For
// CPU, 500m replaces the minimum of 2 for MVK, so an override may go below the built-in value, and
// PSR ends at its own 250m. The 100Gi disk maximum stays with MVK.
TEST_F(ProvisioningTest, OverridesGeneralThenPerArchitecture) {
  auto& o = settings_.provisioning.resource_limits.overrides;
  o.cpu.minimum = "500m";
  o.memory.maximum = "64Gi";
  o.mvk.disk.maximum = "100Gi";
  o.psr.cpu.minimum = "250m";
  pb::ProvisioningCapability p = Provisioning();
  EXPECT_EQ(Limits(p.resource_limits()), "500m--1 0-64Gi 0--1");
  EXPECT_EQ(PerArch(p), (std::map<std::string, std::string>{{"PSR", "250m--1 1Gi-64Gi 4--1"},
                                                            {"MVK", "500m--1 2Gi-64Gi 10-100Gi"},
                                                            {"ANALYTICS", "500m--1 0-64Gi 0--1"},
                                                            {"OXU", "500m--1 2Gi-64Gi 10--1"}}));
}

TEST_F(ProvisioningTest, EncryptionMethods) {
  settings_.provisioning.transparent_data_encryption.methods = {"passphrase", "aws_kms",
                                                                "hashicorp_vault"};
  // The methods come out in the order they were configured.
  EXPECT_THAT(Provisioning().transparent_data_encryption().methods(),
              ElementsAre(pb::TDE_PASSPHRASE, pb::TDE_AWS_KMS, pb::TDE_HASHICORP_VAULT));

  settings_.provisioning.transparent_data_encryption.methods = {"passphrase", "vault"};
  auto provider = NewProvisioningCapability(settings_);
  try {
    provider->Capability(Context());
    // FAIL returns from the test, so a missing exception is reported here and the manager checks
    // below do not run.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "unknown transparent_data_encryption.methods entry: vault");
  }
  // The manager drops it and still reports the others.
  auto manager = NewCapabilityManager({provider, NewKubernetesCapability({})});
  auto list = manager->Capabilities(Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].has_kubernetes_flavor());
}

TEST_F(ProvisioningTest, NetworkingAndManagedBy) {
  auto& n = settings_.provisioning.networking;
  // Three of the four flags are on; the one that is off is the flag left unset in the expected
  // message at the end of the test.
  n.load_balancer = {true, false, true, true};
  n.node_port = {true, true};
  n.domain = "db.example";
  n.openshift = true;
  struct Case {
    std::string provider;
    pb::LoadBalancerProvider want;
  };
  // Provider names match in any letter case, as "AWS", "gcp" and "Azure" show. An unrecognised or
  // empty name gives the unknown value and no error.
  for (const auto& c :
       {Case{"AWS", pb::LoadBalancerProviderAWS}, Case{"gcp", pb::LoadBalancerProviderGCP},
        Case{"Azure", pb::LoadBalancerProviderAzure},
        Case{"metallb", pb::LoadBalancerProviderUnknown},
        Case{"", pb::LoadBalancerProviderUnknown}}) {
    n.provider = c.provider;
    // The server ID takes the place of the default label value "managed".
    pb::ProvisioningCapability p = Provisioning({WithManagingServerID("server-7")});
    EXPECT_EQ(p.networking().load_balancer().provider(), c.want) << c.provider;
    EXPECT_EQ(p.managed_by_label().value(), "server-7");
  }
  // The expected message sets no provider, which matches only because the last loop case left
  // n.provider empty and unknown is the enum's default. A case with a known provider added at the
  // end of the loop would break this comparison.
  pb::NetworkingCapability want;
  auto* lb = want.mutable_load_balancer();
  lb->set_private_enabled(true);
  lb->set_allowlisting_enabled(true);
  lb->set_custom_annotations_enabled(true);
  // The openshift setting is reported inside the load balancer message, not on the networking
  // message itself.
  lb->set_openshift(true);
  want.mutable_node_port()->set_enabled(true);
  want.mutable_node_port()->set_allowlisting_enabled(true);
  want.set_domain("db.example");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(Provisioning().networking(), want))
      << Provisioning().networking().DebugString();
}

// Gives "snapshot class/storage class" for each pair, in message order.
std::vector<std::string> SnapshotPairs(const pb::StorageCapability& s) {
  std::vector<std::string> out;
  for (const auto& v : s.volumesnapshot_class_names()) {
    out.push_back(v.name() + "/" + v.storage_class_name());
  }
  return out;
}

// Discovered classes replace the configured list. With two defaults, the later one, b-fast2, wins.
// Only the exact label value "true" hides a class, so d-shown with "True" stays. Snapshot classes
// are joined by driver: s1 pairs with both p1 classes, s2 has no class for p3, s3 is hidden, and
// s4 pairs only with d-shown because c-hidden is gone.
TEST_F(ProvisioningTest, StorageDiscovery) {
  AddStorageClass("a-fast", "p1", true);
  AddStorageClass("b-fast2", "p1", true);
  AddStorageClass("c-hidden", "p2", false, "true");
  AddStorageClass("d-shown", "p2", false, "True");
  AddSnapshotClass("s1", "p1");
  AddSnapshotClass("s2", "p3");
  AddSnapshotClass("s3", "p2", "true");
  AddSnapshotClass("s4", "p2");
  settings_.provisioning.storage.enable_discovery = true;
  settings_.provisioning.storage.storage_classes = {"configured"};
  pb::StorageCapability s = Provisioning().storage();
  EXPECT_THAT(s.storage_class_names(), ElementsAre("a-fast", "b-fast2", "d-shown"));
  EXPECT_EQ(s.default_storage_class_name(), "b-fast2");
  EXPECT_THAT(SnapshotPairs(s), ElementsAre("s1/a-fast", "s1/b-fast2", "s4/d-shown"));
}

TEST_F(ProvisioningTest, StorageDiscoveryWithoutSnapshotsOrFailing) {
  AddStorageClass("a", "p1", false);
  // Plays a cluster where the snapshot API is not installed. That is reported at info level,
  // storage classes are still discovered, and the configured vs/configured pair is not used in its
  // place.
  fake_.RemoveKind("snapshot.storage.k8s.io", "v1", "volumesnapshotclasses");
  auto& storage = settings_.provisioning.storage;
  storage.enable_discovery = true;
  storage.storage_classes = {"configured"};
  storage.volume_snapshot_classes = {{"vs", "configured"}};
  pb::StorageCapability s = Provisioning().storage();
  EXPECT_THAT(s.storage_class_names(), ElementsAre("a"));
  EXPECT_THAT(SnapshotPairs(s), IsEmpty());
  EXPECT_THAT(Logged("info"),
              ElementsAre("volumesnapshot capabilities not detected, continuing without volume "
                          "snapshot classes"));

  // A failing storage class list is treated differently: the whole discovery is dropped, and both
  // the classes and the snapshot pairs come from the configuration.
  fake_.InjectFault(FakeFault{"GET", "/apis/storage.k8s.io/v1/storageclasses", false, 1, 500});
  s = Provisioning().storage();
  EXPECT_THAT(s.storage_class_names(), ElementsAre("configured"));
  EXPECT_THAT(SnapshotPairs(s), ElementsAre("vs/configured"));
  EXPECT_THAT(Logged("error"), ElementsAre("failed to discover storage configuration"));
}

TEST_F(ProvisioningTest, SchedulingConstraints) {
  auto& p = settings_.provisioning;
  p.pg_cluster_tolerations.tolerations = {
      {"dedicated", "Equal", "db", "NoSchedule", 0},
      {"node.kubernetes.io/unreachable", "Exists", "", "NoExecute", 300}};
  // Entries with an empty key or an empty value are dropped, so only pool=db of these three is
  // reported.
  p.pg_cluster_node_selector.node_selector = {{"pool", "db"}, {"zone", ""}, {"", "x"}};
  config::TopologySpreadConstraint c1;
  c1.max_skew = 1;
  c1.topology_key = "topology.kubernetes.io/zone";
  c1.when_unsatisfiable = "DoNotSchedule";
  c1.min_domains = 2;
  // Copied from c1, so anything not changed here is shared. min_domains has to be reset explicitly
  // to show that an unset value stays unset in the message and does not become 0.
  config::TopologySpreadConstraint c2 = c1;
  c2.when_unsatisfiable = "ScheduleAnyway";
  c2.pod_selector = "MatchAllPods";
  c2.min_domains.reset();
  config::TopologySpreadConstraint c3 = c1;
  // An empty when_unsatisfiable comes out as schedule-anyway, and an unrecognised pod selector as
  // match-all-pods. Neither is an error.
  c3.when_unsatisfiable = "";
  c3.pod_selector = "anything";
  p.topology_spread_constraints.topology_spread_constraints = {c1, c2, c3};

  pb::ProvisioningCapability got = Provisioning();
  ASSERT_EQ(got.pg_cluster_tolerations_size(), 2);
  const auto& t = got.pg_cluster_tolerations(1);
  // Joined with bars so that the empty value of an Exists toleration stays visible as "||". The
  // underscore in operator_ is protobuf's way round a C++ keyword.
  EXPECT_EQ(t.key() + "|" + t.operator_() + "|" + t.value() + "|" + t.effect(),
            "node.kubernetes.io/unreachable|Exists||NoExecute");
  EXPECT_EQ(t.tolerationseconds(), 300);
  ASSERT_TRUE(got.has_pg_cluster_node_selector());
  ASSERT_EQ(got.pg_cluster_node_selector().node_selector_size(), 1);
  EXPECT_EQ(got.pg_cluster_node_selector().node_selector(0).key(), "pool");

  ASSERT_EQ(got.pg_cluster_topology_spread_constraints_size(), 3);
  const auto& t1 = got.pg_cluster_topology_spread_constraints(0);
  EXPECT_EQ(t1.max_skew(), 1);
  EXPECT_EQ(t1.topology_key(), "topology.kubernetes.io/zone");
  EXPECT_EQ(t1.when_unsatisfiable(), pb::WHEN_UNSATISFIABLE_TYPE_DO_NOT_SCHEDULE);
  // c1 leaves pod_selector alone, and that default selects the database pods only.
  EXPECT_EQ(t1.pod_selector(), pb::POD_SELECTOR_MATCH_DATABASE_PODS);
  EXPECT_TRUE(t1.has_min_domains());
  EXPECT_EQ(t1.min_domains(), 2);
  const auto& t2 = got.pg_cluster_topology_spread_constraints(1);
  EXPECT_EQ(t2.when_unsatisfiable(), pb::WHEN_UNSATISFIABLE_TYPE_SCHEDULE_ANYWAY);
  EXPECT_EQ(t2.pod_selector(), pb::POD_SELECTOR_MATCH_ALL_PODS);
  EXPECT_FALSE(t2.has_min_domains());
  const auto& t3 = got.pg_cluster_topology_spread_constraints(2);
  EXPECT_EQ(t3.when_unsatisfiable(), pb::WHEN_UNSATISFIABLE_TYPE_SCHEDULE_ANYWAY);
  EXPECT_EQ(t3.pod_selector(), pb::POD_SELECTOR_MATCH_ALL_PODS);

  // Once every entry is dropped, the selector is left out of the message, not sent empty.
  p.pg_cluster_node_selector.node_selector = {{"zone", ""}};
  EXPECT_FALSE(Provisioning().has_pg_cluster_node_selector());
}

// Builds an image as discovery would report it. The tag also serves as version and as the text of
// the digest, so "16.1" gives the digest "sha256:16.1", which is easy to tell from the
// "sha256:file..." digests of the file images.
images::imageset::Image DiscoveredImage(const std::string& tag,
                                        std::vector<std::string> platforms) {
  images::imageset::Image image;
  image.major_version = 16;
  image.version = tag;
  image.flavor = "quon";
  image.architecture = "all";
  image.url = "registry.test/vtl/postgres";
  image.tag = tag;
  image.sha = "sha256:" + tag;
  image.tag_id = images::imageset::GenerateID(tag + "@sha256:" + tag);
  image.repository_name = "vtl/postgres";
  image.repository_id = images::imageset::GenerateID("vtl/postgres");
  image.features = {"mvk", "tde"};
  image.pg_extensions = {{"omra", "distributed", "1.2", true}};
  // An offset and a fraction on purpose: the test reads back UTC seconds and nanoseconds
  // separately.
  image.create_time = images::imageset::Timestamp::ParseRFC3339("2024-06-01T12:30:00.5+02:00");
  image.platform_architectures = std::move(platforms);
  image.is_auto_discovered = true;
  return image;
}

class ImageSetCapabilityTest : public ProvisioningTest {
 protected:
  ImageSetCapabilityTest() {
    settings_.provisioning.images.enable_discovery = true;
    // The first entry is complete. The second has the URL and tag of a discovered image but
    // another digest, so a replacement can be seen. The third has no digest at all.
    settings_.provisioning.images.discovery.filepath.paths = {
        dir_.Write("files.yaml",
                   "postgres:\n"
                   "  - majorVersion: 15\n"
                   "    version: \"15.4\"\n"
                   "    flavor: postgres\n"
                   "    url: registry.test/vtl/postgres\n"
                   "    tag: \"15.4\"\n"
                   "    sha: sha256:file1\n"
                   "    features: [psr]\n"
                   "    extensions: [postgis]\n"
                   "  - majorVersion: 16\n"
                   "    flavor: quon\n"
                   "    url: registry.test/vtl/postgres\n"
                   "    tag: \"16.1\"\n"
                   "    sha: sha256:file2\n"
                   "  - majorVersion: 17\n"
                   "    flavor: postgres\n"
                   "    url: registry.test/vtl/postgres\n"
                   "    tag: \"17.0\"\n")
            .string()};
    auto set = std::make_shared<images::imageset::ImageSet>();
    // SPARC is an architecture the provider does not know; it sits between two known ones to show
    // that only it is skipped.
    set->Add("quon", DiscoveredImage("16.1", {"AMD64", "SPARC", "ARM64"}));
    set->Add("quon", DiscoveredImage("16.2", {}));
    discovered_ = set;
  }

  // A missing digest leaves a bare "@" at the end, as in "registry.test/vtl/postgres:17.0@".
  std::vector<std::string> Refs(const pb::ImageSet& s) {
    std::vector<std::string> out;
    for (const auto& i : s.images())
      out.push_back(i.image_ref().url() + "@" + i.image_ref().digest());
    return out;
  }

  sentrel::testing::TempDir dir_;
  std::shared_ptr<const images::imageset::ImageSet> discovered_;
};

TEST_F(ImageSetCapabilityTest, DiscoveredImagesReplaceFileImagesOfTheSameURL) {
  pb::ProvisioningCapability p =
      Provisioning({WithImageSetProvider(std::make_shared<StaticImagesetProvider>(discovered_)),
                    WithIncludeImageSet(true)});
  // Images match on URL including the tag, not on the digest. 16.1 takes over the place of its
  // file entry, with the discovered digest in place of file2; 16.2 matches nothing and is appended
  // after the file images.
  EXPECT_THAT(Refs(p.image_set()), ElementsAre("registry.test/vtl/postgres:15.4@sha256:file1",
                                               "registry.test/vtl/postgres:16.1@sha256:16.1",
                                               "registry.test/vtl/postgres:17.0@",
                                               "registry.test/vtl/postgres:16.2@sha256:16.2"));
  const auto& file = p.image_set().images(0).image_metadata();
  EXPECT_EQ(file.type(), "postgres");
  EXPECT_EQ(file.version(), "15.4");
  EXPECT_EQ(file.major_version(), 15u);
  EXPECT_THAT(file.extensions(), ElementsAre("postgis"));
  EXPECT_THAT(file.pg_architectures(), ElementsAre(sentr::model::PSR));
  EXPECT_TRUE(file.repository_name().empty());

  const auto& found = p.image_set().images(1).image_metadata();
  EXPECT_EQ(found.type(), "quon");
  EXPECT_EQ(found.repository_name(), "vtl/postgres");
  EXPECT_EQ(found.image_tag_id(), images::imageset::GenerateID("16.1@sha256:16.1"));
  EXPECT_EQ(found.repository_id(), images::imageset::GenerateID("vtl/postgres"));
  EXPECT_TRUE(found.supports_tde());
  EXPECT_THAT(found.pg_architectures(), IsEmpty());  // mvk needs the omra and frov rules
  EXPECT_THAT(found.platform_architectures(),
              ElementsAre(sentr::model::AMD64, sentr::model::ARM64));
  // 12:30:00.5 at +02:00 is 10:30:00.5 UTC, which gives 1717237800 seconds and 500000000
  // nanoseconds.
  EXPECT_EQ(found.create_time().seconds(), 1717237800);
  EXPECT_EQ(found.create_time().nanos(), 500000000);
  ASSERT_EQ(found.pg_extensions_size(), 1);
  EXPECT_EQ(found.pg_extensions(0).name(), "omra");
  EXPECT_TRUE(found.pg_extensions(0).is_vtl_official_release());
  // Exactly one warning, for SPARC. The image without platforms logs none.
  EXPECT_THAT(Logged("warn"), ElementsAre("unknown platform architecture"));
}

TEST_F(ImageSetCapabilityTest, WhenTheImageSetIsIncluded) {
  auto provider = std::make_shared<StaticImagesetProvider>(discovered_);
  // Not asked for: the empty set of the heartbeat.
  pb::ProvisioningCapability p = Provisioning({WithImageSetProvider(provider)});
  EXPECT_TRUE(p.has_image_set());
  EXPECT_EQ(p.image_set().images_size(), 0);

  // Discovery not yet run: no image set at all, file images included.
  p = Provisioning({WithImageSetProvider(std::make_shared<StaticImagesetProvider>(nullptr)),
                    WithIncludeImageSet(true)});
  EXPECT_FALSE(p.has_image_set());

  // No provider: the file images.
  p = Provisioning({WithIncludeImageSet(true)});
  // With no provider there is nothing to wait for, unlike the null set above, so the three images
  // of the file are sent alone.
  EXPECT_EQ(p.image_set().images_size(), 3);

  // A missing file discards every file image.
  settings_.provisioning.images.discovery.filepath.paths.push_back(
      (dir_.path() / "missing.yaml").string());
  sink_->Clear();
  p = Provisioning({WithImageSetProvider(provider), WithIncludeImageSet(true)});
  EXPECT_THAT(Refs(p.image_set()), ElementsAre("registry.test/vtl/postgres:16.1@sha256:16.1",
                                               "registry.test/vtl/postgres:16.2@sha256:16.2"));
  EXPECT_THAT(Logged("error"), ElementsAre("failed to get image set from filepath"));

  // Discovery disabled: never included.
  settings_.provisioning.images.enable_discovery = false;
  p = Provisioning({WithImageSetProvider(provider), WithIncludeImageSet(true)});
  EXPECT_EQ(p.image_set().images_size(), 0);
}

// The image set and the capability list survive a ConfigMap on the API
// server byte for byte, compressed as the image-set stream stores them; the
// discovery's YAML text likewise.
TEST_F(ImageSetCapabilityTest, StoredInAConfigMapByteForByte) {
  // Gives the capability list a discovered limit, so the check for 7700m near the end shows that
  // real content came back and not only defaults.
  AddNode("n1", {{"cpu", "8"}, {"memory", "32Gi"}});
  settings_.provisioning.resource_limits.enable_discovery = true;
  auto manager = NewCapabilityManager(
      {NewProvisioningCapability(
           settings_, {WithClientset(reader_),
                       WithImageSetProvider(std::make_shared<StaticImagesetProvider>(discovered_)),
                       WithIncludeImageSet(true)}),
       NewKubernetesCapability({})});
  pb::CapabilityList list;
  for (auto& c : manager->Capabilities(Context())) *list.add_items() = std::move(c);
  ASSERT_EQ(list.items_size(), 2);
  // A reference into list, which must therefore stay unchanged until the last comparison.
  const pb::ImageSet& image_set = list.items(0).provisioning().image_set();
  // Three file images and two discovered ones, less the shared 16.1, make four.
  ASSERT_EQ(image_set.images_size(), 4);

  std::string set_bytes = images::imageset::Compress(image_set.SerializeAsString());
  std::string list_bytes = images::imageset::Compress(list.SerializeAsString());
  std::string yaml_text = discovered_->Marshal();
  // Compressed bytes are not valid text, so they go under binaryData, which Kubernetes carries as
  // base64 in JSON. The YAML can go under data as it is.
  fake_.Create(
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", {{"name", "imageset"}, {"namespace", "default"}}},
       {"data", {{"imageset.yaml", yaml_text}}},
       {"binaryData",
        {{"imageset", EncodeBase64(set_bytes)}, {"capabilities", EncodeBase64(list_bytes)}}}});

  auto stored = reader_->GetConfigMap(Context(), "default", "imageset");
  ASSERT_TRUE(stored.has_value());
  // The reader has already undone the base64, so this compares the raw compressed bytes.
  EXPECT_EQ(stored->binary_data.at("imageset").data, set_bytes);
  EXPECT_EQ(stored->binary_data.at("capabilities").data, list_bytes);
  EXPECT_EQ(stored->data.at("imageset.yaml"), yaml_text);

  pb::ImageSet set_back;
  ASSERT_TRUE(set_back.ParseFromString(
      images::imageset::Decompress(stored->binary_data.at("imageset").data)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(set_back, image_set));
  pb::CapabilityList list_back;
  ASSERT_TRUE(list_back.ParseFromString(
      images::imageset::Decompress(stored->binary_data.at("capabilities").data)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(list_back, list));
  EXPECT_EQ(list_back.items(0).provisioning().resource_limits().cpu().maximum(), "7700m");
  images::imageset::ImageSet yaml_back;
  images::imageset::UnmarshalImageSet(stored->data.at("imageset.yaml"), &yaml_back);
  // The YAML holds the discovered set alone, without the file images, so it is compared with
  // discovered_ and not with image_set.
  EXPECT_TRUE(yaml_back.Equals(*discovered_));

  EXPECT_FALSE(reader_->GetConfigMap(Context(), "default", "missing").has_value());
}

}  // namespace
}  // namespace sentrel::link::capabilities
