// The distributed-operator group's kinds through the shared scheme: golden
// JSON of empty and realistic objects, presence where the status tells
// absent from empty, the internal status kept out of every encoding, the
// catalogs and the cleanup kind, and the kinds through the API server as
// ingestion reads them.
#include "apis/mvk/group.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "apis/mvk/cleanup.h"
#include "apis/mvk/image_catalog.h"
#include "apis/mvk/register.h"
#include "apis/postgres/image_catalog.h"
#include "apis/postgres/register.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// The directory comes from the SENTREL_APIS_MVK_TESTDATA macro, which must expand to a string. A
// file that can't be opened is recorded as a failure under its name but doesn't stop here: the
// caller goes on with an empty text.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_MVK_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The apiVersion text in Kubernetes form, "group/version", which the tests write into their
// objects and expect back from the scheme.
std::string V1beta1() { return std::string(config::kDistributedOperatorGroup) + "/v1beta1"; }

// GoogleTest builds a new fixture for each test, so every test starts with its own scheme, filled
// by AddSharedKinds before its body runs.
class MvkKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

TEST_F(MvkKindsTest, RegisteredInStartUpOrder) {
  // A second scheme, filled by this package's registration alone, so that its kinds can be counted
  // exactly; the shared scheme holds other groups' kinds too.
  meta::Scheme own;
  AddToScheme(own);
  const meta::GroupVersion gv = GroupVersion();
  EXPECT_EQ(gv.String(), V1beta1());
  // A type_info can't be copied, so the rows hold references; typeid results live until the
  // program ends, which keeps them valid.
  struct Case {
    const char* kind;
    const std::type_info& type;
  } cases[] = {
      {"ClusterImageCatalog", typeid(ClusterImageCatalog)},
      {"ClusterImageCatalogList", typeid(ClusterImageCatalogList)},
      {"ImageCatalog", typeid(ImageCatalog)},
      {"ImageCatalogList", typeid(ImageCatalogList)},
      {"MVKGroup", typeid(MVKGroup)},
      {"MVKGroupList", typeid(MVKGroupList)},
      {"MVKGroupCleanup", typeid(MVKGroupCleanup)},
      {"MVKGroupCleanupList", typeid(MVKGroupCleanupList)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both ways of registering must build the same C++ type for a kind, so the type held by a new
    // object is compared in each scheme.
    for (const meta::Scheme* s : {&own, &scheme_})
      EXPECT_EQ(s->New(gv.WithKind(c.kind)).value().type(), c.type);
  }
  // The loop finds a kind that is missing or bound to the wrong type; the count finds one that has
  // no row above. A newly registered kind needs both a row and a higher number here.
  EXPECT_EQ(own.KnownKinds().size(), 8u);
  // Despite the names of these functions, their result is a group, version and resource, with the
  // resource in its lower-case plural form.
  EXPECT_EQ(MVKGroupGVK(), (GroupVersionResource{gv.group, "v1beta1", "mvkgroups"}));
  EXPECT_EQ(MVKGroupCleanupGVK(), (GroupVersionResource{gv.group, "v1beta1", "mvkgroupcleanups"}));
  // A group's kind is what its owner references name.
  EXPECT_EQ(own.KindFor<MVKGroup>(), gv.WithKind(std::string(config::kMVKGroupKind)));
}

TEST_F(MvkKindsTest, EmptyGroupWritesEveryAlwaysKey) {
  // Just the two keys that tell the scheme which type to build. Everything else in the expected
  // text comes from the records' default values.
  Json in = {{"apiVersion", V1beta1()}, {"kind", "MVKGroup"}};
  // The pause times are written as null while records without content are written as {}. The
  // status is kept apart only to make the long expected text below easier to read.
  const std::string status =
      R"({"backup":{},"restore":{},"MVK":{"nodeGroup":{},"globalNodeGroup":{}},"TQS":{},)"
      R"("connectivity":{"replicationTLSCertificate":{}},)"
      R"("pause":{"lastStartedTime":null,"lastCompletedTime":null,"lastResumeStartedTime":null,)"
      R"("lastResumeCompletedTime":null},"image":{},"plugins":{"quillanCloud":{},"drenn":{}},)"
      R"("managedRolesStatus":{}})";
  // The comparison is on the dumped text, so the order of the keys counts, and null, {} and a
  // missing key are three different results. A new field that is written even when unset has to be
  // added here at its place.
  EXPECT_EQ(
      scheme_.ToJson(scheme_.FromJson(in)).dump(),
      R"({"kind":"MVKGroup","apiVersion":")" + V1beta1() +
          R"(","metadata":{"creationTimestamp":null},"spec":{"instances":0,)"
          R"("tqs":{"storage":{},"affinity":{},"resources":{},)"
          R"("postgresql":{"syncReplicaElectionConstraint":{"enabled":false}},"metadata":{}},)"
          R"("mvk":{"parentGroup":{"name":""},"discoveryJob":{},"nodeGroupSettings":{}},)"
          R"("connectivity":{"dns":{},"tls":{"mode":"","serverCert":{"caCertSecret":"",)"
          R"("certManager":{"spec":null,"metadata":{}}},"clientCert":{"caCertSecret":""}}}},)"
          R"("status":)" +
          status + "}");
}

TEST_F(MvkKindsTest, EmptyCleanupAndCatalogs) {
  const std::string v = V1beta1();
  // The rows differ where the types do: the cleanup writes an empty status while the catalogs
  // write none, an unset image list or item list is null, and a list's metadata has no
  // creationTimestamp.
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      {"MVKGroupCleanup",
       R"({"kind":"MVKGroupCleanup","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},"spec":{"executor":"","target":""},"status":{}})"},
      {"ImageCatalog", R"({"kind":"ImageCatalog","apiVersion":")" + v +
                           R"(","metadata":{"creationTimestamp":null},"spec":{"mvkImages":null}})"},
      {"ClusterImageCatalog",
       R"({"kind":"ClusterImageCatalog","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},"spec":{"mvkImages":null}})"},
      {"MVKGroupList",
       R"({"kind":"MVKGroupList","apiVersion":")" + v + R"(","metadata":{},"items":null})"},
      {"MVKGroupCleanupList",
       R"({"kind":"MVKGroupCleanupList","apiVersion":")" + v + R"(","metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json in = {{"apiVersion", v}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), c.encoded);
  }
}

TEST_F(MvkKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    const std::type_info& type;
  } cases[] = {
      {"mvk_group", typeid(MVKGroup)},
      {"cleanup", typeid(MVKGroupCleanup)},
      {"image_catalog", typeid(ImageCatalog)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode gets the text alone and must find the type from it; the next check confirms that
    // choice before any encoding is compared.
    meta::TypedObject o = scheme_.Decode(ReadTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadTestdata(std::string(c.name) + ".golden.json");
    // The golden files are indented by two spaces and end with a line break, hence dump(2) and the
    // added newline.
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    // The golden text must also be a fixed point: decoded and encoded again, it gives itself, so
    // nothing the encoder writes is lost or altered when it is read back.
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST_F(MvkKindsTest, ListsReencodeTheirItems) {
  Json group = Json::parse(ReadTestdata("mvk_group.json"));
  Json golden = Json::parse(ReadTestdata("mvk_group.golden.json"));
  Json cleanup = Json::parse(ReadTestdata("cleanup.json"));
  Json cleanup_golden = Json::parse(ReadTestdata("cleanup.golden.json"));
  struct Case {
    const char* kind;
    Json item;
    Json want;
  } cases[] = {{"MVKGroupList", group, golden}, {"MVKGroupCleanupList", cleanup, cleanup_golden}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The item appears twice to show that repeated items are neither merged nor dropped. The
    // selfLink is there to be left out of the result, while resourceVersion must stay.
    Json list = {{"apiVersion", V1beta1()},
                 {"kind", c.kind},
                 {"metadata", {{"resourceVersion", "9001"}, {"selfLink", "dropped"}}},
                 {"items", {c.item, c.item}}};
    // Here kind comes before apiVersion, the reverse of the input, because the encoder writes its
    // own key order and the texts are compared.
    Json want = {{"kind", c.kind},
                 {"apiVersion", V1beta1()},
                 {"metadata", {{"resourceVersion", "9001"}}},
                 {"items", {c.want, c.want}}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(list)).dump(), want.dump());
  }
}

TEST_F(MvkKindsTest, StatusKeepsAbsentApartFromEmpty) {
  MVKGroup g = scheme_.DecodeAs<MVKGroup>(Json::parse(ReadTestdata("mvk_group.json")));
  const MVKGroupStatus& s = g.status;
  // The key is present with an empty text, which must decode to an optional that holds "", not to
  // an empty optional.
  EXPECT_EQ(s.mvk.global_write_lead_last_detected, std::optional<std::string>(""));
  // The lower-case key is not the status's.
  EXPECT_EQ(s.mvk.write_lead_last_detected, "east-1");
  EXPECT_EQ(s.tqs.data_instances, 3);
  // Fatal on purpose: with fewer than two entries the indexing below would run past the end.
  ASSERT_EQ(s.conn_mgr.size(), 2u);
  // Three outcomes are told apart: an explicit false, an explicit true and, on the second entry, a
  // key that isn't there.
  EXPECT_EQ(s.conn_mgr[0].is_live, std::optional<bool>(false));
  EXPECT_EQ(s.conn_mgr[0].is_ready, std::optional<bool>(true));
  EXPECT_EQ(s.conn_mgr[1].is_live, std::nullopt);
  EXPECT_EQ(s.tqs.cluster_status[0].drenn_client_cert_is_ready, std::optional<bool>(false));
  EXPECT_EQ(s.tqs.cluster_status[1].drenn_client_cert_is_ready, std::nullopt);
  // The outer key must exist even though its inner map is absent. Checking the count first
  // separates that case from a missing key, for which at() would throw.
  ASSERT_EQ(s.tqs.first_recoverability_points_by_method.count("east-2"), 1u);
  EXPECT_EQ(s.tqs.first_recoverability_points_by_method.at("east-2"), std::nullopt);
  // Camel-case node keys are dropped.
  EXPECT_EQ(s.nodes[1].node_name, "east-w1");
  EXPECT_EQ(s.restore.volume_snapshots.size(), 1u);

  // A copy keeps the inner map absent; changing the copy leaves the source.
  MVKGroupStatus copy = s;
  EXPECT_EQ(copy.tqs.first_recoverability_points_by_method.at("east-2"), std::nullopt);
  copy.conn_mgr[0].is_live = true;
  // The test data must give "east-1" an inner map, since using the arrow on an empty optional is
  // undefined. The source's map is then expected to keep its one entry, which fails if the copy
  // shared it.
  copy.tqs.first_recoverability_points_by_method["east-1"]->clear();
  EXPECT_EQ(s.conn_mgr[0].is_live, std::optional<bool>(false));
  EXPECT_EQ(s.tqs.first_recoverability_points_by_method.at("east-1")->size(), 1u);

  // Absent, the keys stay out.
  MVKGroupStatus empty;
  // Just the name is set, so the expected text {"nodeName":"n"} proves that the unset flags are
  // left out rather than written as false or null.
  empty.conn_mgr.push_back({.node_name = "n"});
  Json out = json::Encode(empty);
  EXPECT_FALSE(out["MVK"].contains("globalWriteLeadLastDetected"));
  EXPECT_EQ(out["connMgr"].dump(), R"([{"nodeName":"n"}])");
}

TEST_F(MvkKindsTest, InternalStatusTravelsWithCopiesOnly) {
  MVKGroup g = scheme_.DecodeAs<MVKGroup>(Json::parse(ReadTestdata("mvk_group.json")));
  EXPECT_EQ(g.internal_status, MVKGroupInternalStatus{});
  // Taken before the internal status is filled, as the reference for the encoding made after it.
  const Json before = scheme_.ToJson(g);

  // From here on, several kinds of internal field get values: records, a flag, a map, an optional,
  // nested lists and a duration. They make both the copy check and the encoding check meaningful.
  g.internal_status.nodes.push_back(
      {.summary = {.node_name = "east-1"}, .connection_string = "host=east-1 sslmode=verify-full"});
  g.internal_status.needs_write_lead_transfer = true;
  g.internal_status.node_maintenance_connections["east-1"] = "host=east-1-rw";
  g.internal_status.mvk_version = MVKSemanticVersion{"6.2.0", 6, 2, 0};
  g.internal_status.unapplied_mutations_type_always.push_back({.exec = {{"SELECT 1"}}});
  g.internal_status.connectivity.unused_certificates.emplace_back().metadata.name = "old-cert";
  g.internal_status.wait_phase_duration = std::chrono::seconds(10);

  MVKGroup copy = g;
  EXPECT_EQ(copy.internal_status, g.internal_status);
  // Changing the copy must leave the source's text alone, which shows that the node list was
  // copied and is not shared.
  copy.internal_status.nodes[0].connection_string = "changed";
  EXPECT_EQ(g.internal_status.nodes[0].connection_string, "host=east-1 sslmode=verify-full");

  const Json after = scheme_.ToJson(g);
  EXPECT_EQ(after, before);
  const std::string text = after.dump();
  // Each text was put into a different internal field above, so a failure names the one that got
  // out. The test data itself must not contain any of them, or the search would find it there.
  for (const char* secret : {"sslmode", "east-1-rw", "old-cert", "SELECT 1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Decoding never fills it, whatever keys the object holds.
  Json with_keys = after;
  // Both spellings are tried, with a node in each, and the result must still equal a default
  // internal status.
  with_keys["internalStatus"] = {{"nodes", {{{"node_name", "x"}}}}};
  with_keys["InternalStatus"] = with_keys["internalStatus"];
  EXPECT_EQ(scheme_.DecodeAs<MVKGroup>(with_keys).internal_status, MVKGroupInternalStatus{});
}

TEST(ImageCatalogTest, FindImageForMajor) {
  ImageCatalogSpec spec;
  // Major 17 is listed twice: the search returns the first match, "img-17a", so the order of the
  // catalog matters. Major 15 has no entry and gives an empty optional.
  spec.mvk_images = {{"img-16", 16}, {"img-17a", 17}, {"img-17b", 17}};
  EXPECT_EQ(spec.FindImageForMajor(17), std::optional<std::string>("img-17a"));
  EXPECT_EQ(spec.FindImageForMajor(16), std::optional<std::string>("img-16"));
  EXPECT_EQ(spec.FindImageForMajor(15), std::nullopt);
  // An absent list and a present but empty one must behave alike: no image is found, and the
  // absent list must not be dereferenced.
  for (auto images : {std::optional<std::vector<CatalogImage>>{},
                      std::optional<std::vector<CatalogImage>>{std::vector<CatalogImage>{}}}) {
    ImageCatalogSpec empty{.mvk_images = images};
    EXPECT_EQ(empty.FindImageForMajor(17), std::nullopt);
    EXPECT_EQ(empty.FindImageForMajor(0), std::nullopt);
  }
  // Both kinds hand out their spec itself.
  ClusterImageCatalog cluster;
  cluster.GetSpec().proxy_image = "proxy";
  EXPECT_EQ(cluster.spec.proxy_image, "proxy");
}

TEST(CleanupTest, SetPhase) {
  MVKGroupCleanup c;
  c.SetPhase("parting nodes");
  EXPECT_EQ(c.status.phase, "parting nodes");
  // An empty phase is ignored, so "parting nodes" stays. The whole status is compared, not just
  // the phase, so a change to another field would fail as well.
  const MVKGroupCleanupStatus before = c.status;
  c.SetPhase("");
  EXPECT_EQ(c.status, before);
}

class MvkThroughTheApiServerTest : public ::testing::Test {
 protected:
  MvkThroughTheApiServerTest() {
    AddSharedKinds(scheme_);
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
    const std::string group(config::kDistributedOperatorGroup);
    // The status subresource is turned on for the group kind, which is why the listing test sends
    // the status in a second call after creating the object.
    fake_.AddKind({.group = group,
                   .version = "v1beta1",
                   .kind = "MVKGroup",
                   .resource = "mvkgroups",
                   .namespaced = true,
                   .status_subresource = true});
    // This resource and the next share the kind and the plural name "imagecatalogs"; they differ
    // in group and version, which is what the catalog test relies on.
    fake_.AddKind({.group = group,
                   .version = "v1beta1",
                   .kind = "ImageCatalog",
                   .resource = "imagecatalogs",
                   .namespaced = true});
    postgres_group_ = postgres::SchemeGroupVersion().group;
    fake_.AddKind({.group = postgres_group_,
                   .version = "v1",
                   .kind = "ImageCatalog",
                   .resource = "imagecatalogs",
                   .namespaced = true});
  }

  // Members are destroyed in reverse order, so the server, declared first, outlives the client
  // that points at its address.
  sentrel::testing::FakeKubeServer fake_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  meta::Scheme scheme_;
  std::string postgres_group_;
  Context ctx_ = Context::Background();
};

TEST_F(MvkThroughTheApiServerTest, GroupsListedByKindAndDecodedTyped) {
  // As ingestion finds the resource: by group, version and kind.
  platform::kube::RestMapper mapper(std::make_shared<platform::kube::Discovery>(rest_));
  // The mapper turns the kind into its plural resource through discovery; the result must agree
  // with the resource name fixed in MVKGroupGVK.
  auto mapping = mapper.RESTMapping(ctx_, config::kDistributedOperatorGroup, config::kMVKGroupKind,
                                    {std::string(config::kMVKGroupVersion)});
  EXPECT_EQ(mapping.resource.resource, MVKGroupGVK().resource);
  platform::kube::ResourceClient groups =
      platform::kube::DynamicClient(rest_).Resource(mapping.resource);

  MVKGroup sent = scheme_.DecodeAs<MVKGroup>(Json::parse(ReadTestdata("mvk_group.json")));
  for (const char* name : {"east", "west"}) {
    MVKGroup g = sent;
    // The metadata from the test data is cleared so that the two groups differ in name alone and
    // carry nothing else over from the file.
    g.metadata = {};
    g.metadata.name = name;
    g.metadata.namespace_ = "default";
    // The object returned by Create is kept and given the status, so the status update carries the
    // metadata the server handed back.
    Json created = groups.Namespace("default").Create(ctx_, scheme_.ToJson(g));
    // The status goes through its subresource.
    created["status"] = scheme_.ToJson(g)["status"];
    groups.Namespace("default").UpdateStatus(ctx_, created);
  }

  Json list = groups.List(ctx_);
  ASSERT_EQ(list["items"].size(), 2u);
  // Each item is copied, so the keys set on it below don't change the list, which is decoded as a
  // whole afterwards.
  for (Json item : list["items"]) {
    // Ingestion reads the global node group's id from the raw object.
    EXPECT_EQ(item["status"]["MVK"]["globalNodeGroup"]["uuid"],
              "9f8e7d6c-0000-4000-8000-000000000001");
    // Items of a Kubernetes list may come without their own apiVersion and kind, so both are set
    // before the typed decoding.
    item["apiVersion"] = V1beta1();
    item["kind"] = "MVKGroup";
    MVKGroup typed = scheme_.DecodeAs<MVKGroup>(item);
    EXPECT_EQ(typed.spec, sent.spec);
    EXPECT_EQ(typed.status, sent.status);
    EXPECT_EQ(typed.status.phase, "MVKGroup - Healthy");
    EXPECT_EQ(typed.status.tqs.first_recoverability_points.at("east-1"), "2026-11-02T10:00:00Z");
  }
  // The typed list decodes the same items.
  list["apiVersion"] = V1beta1();
  list["kind"] = "MVKGroupList";
  MVKGroupList typed_list = scheme_.DecodeAs<MVKGroupList>(list);
  // The items are optional, so their presence has to be settled before they are dereferenced for
  // the size.
  ASSERT_TRUE(typed_list.items.has_value());
  EXPECT_EQ(typed_list.items->size(), 2u);
}

TEST_F(MvkThroughTheApiServerTest, CatalogsOfTheTwoGroupsStayApart) {
  platform::kube::DynamicClient dynamic(rest_);
  auto mvk_catalogs =
      dynamic.Resource({std::string(config::kDistributedOperatorGroup), "v1beta1", "imagecatalogs"})
          .Namespace("default");
  auto pg_catalogs =
      dynamic.Resource({postgres_group_, "v1", "imagecatalogs"}).Namespace("default");

  ImageCatalog mvk_catalog;
  mvk_catalog.metadata.name = "images";
  mvk_catalog.metadata.namespace_ = "default";
  mvk_catalog.spec.mvk_images = {{"registry.kvo.io/mvk:17.2", 17}};
  mvk_catalog.spec.proxy_image = "registry.kvo.io/mvk-proxy:1.4";
  postgres::ImageCatalog pg_catalog;
  // Both catalogs get the same name and namespace on purpose, so that group and version are all
  // that keeps them apart on the server.
  pg_catalog.metadata = mvk_catalog.metadata;
  pg_catalog.spec.images = {{"registry.kvo.io/postgres:17.2", 17}};

  mvk_catalogs.Create(ctx_, scheme_.ToJson(mvk_catalog));
  pg_catalogs.Create(ctx_, scheme_.ToJson(pg_catalog));

  Json mvk_raw = mvk_catalogs.Get(ctx_, "images");
  Json pg_raw = pg_catalogs.Get(ctx_, "images");
  // Different uids show that the server stored two objects and that neither Get returned the
  // other's.
  EXPECT_NE(mvk_raw["metadata"]["uid"], pg_raw["metadata"]["uid"]);
  EXPECT_FALSE(mvk_raw["spec"].contains("images"));
  EXPECT_FALSE(pg_raw["spec"].contains("mvkImages"));
  EXPECT_FALSE(pg_raw["spec"].contains("proxyImage"));

  // Both objects have the kind "ImageCatalog", so the scheme must choose the C++ type by
  // apiVersion. As gives null for another type, hence the fatal checks before the specs are read.
  meta::TypedObject mvk_typed = scheme_.FromJson(mvk_raw);
  meta::TypedObject pg_typed = scheme_.FromJson(pg_raw);
  ASSERT_NE(mvk_typed.As<ImageCatalog>(), nullptr);
  ASSERT_NE(pg_typed.As<postgres::ImageCatalog>(), nullptr);
  EXPECT_EQ(mvk_typed.As<ImageCatalog>()->spec, mvk_catalog.spec);
  EXPECT_EQ(pg_typed.As<postgres::ImageCatalog>()->spec, pg_catalog.spec);
  // Either object read as the other group's kind keeps none of its keys.
  Json crossed = mvk_raw;
  // Changing the apiVersion alone is enough to select the other type. That type doesn't know
  // mvkImages and proxyImage, so they are dropped and the spec equals a default one.
  crossed["apiVersion"] = postgres::SchemeGroupVersion().String();
  EXPECT_EQ(scheme_.DecodeAs<postgres::ImageCatalog>(crossed).spec, postgres::ImageCatalogSpec{});
}

}  // namespace
}  // namespace sentrel::apis::mvk
