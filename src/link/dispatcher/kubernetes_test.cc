// Objects the server sends to apply and delete, and the versions it reports
// stored, against the fake API server through a real dispatcher on the fake
// platform server.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "apis/core/register.h"
#include "apis/shared_scheme.h"
#include "link/dispatcher/dispatcher.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/within.h"

namespace sentrel::link::dispatcher {
namespace {

using testing::Within;

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
using json::Json;
using sentrel::testing::FakeKind;

// A record that keeps every key, as the published kinds are registered.
struct LooseObject {
  Json extra;
  static constexpr auto kFields = json::Fields{json::Field{"", &LooseObject::extra, json::kExtra}};
};

const char kManagedBy[] = "managed.cloud.kvo.io/managed-resource";
const char kPause[] = "sentrel.kvo.io/pause-resource-streaming";

class KubernetesHandlerTest : public ::testing::Test {
 protected:
  KubernetesHandlerTest() {
    apis::core::AddToScheme(scheme_);
    scheme_.Add<LooseObject>({"snapshot.storage.k8s.io", "v1", "VolumeSnapshotContent"});
    scheme_.Add<LooseObject>({"example.com", "v1", "Gadget"});
    fake_.AddKind(FakeKind{.group = "snapshot.storage.k8s.io",
                           .version = "v1",
                           .kind = "VolumeSnapshotContent",
                           .resource = "volumesnapshotcontents",
                           .namespaced = false});
    platform::kube::RestConfig rc;
    rc.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(rc);
    clientset_->scheme = &scheme_;
    clientset_->mapper = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    clientset_->dynamic = std::make_shared<platform::kube::DynamicClient>(rest_);
  }

  void Start(std::string managed_by_label = kManagedBy) {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "loc";
    cfg.heartbeat_interval = 1h;
    cfg.capabilities.provisioning.managed_by_label = std::move(managed_by_label);
    dispatcher_ = std::make_unique<Dispatcher>(
        GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<DispatcherOption>{WithKubernetesClientset(clientset_), WithServerID("sid")});
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(10s));
    ASSERT_TRUE(stream_);
  }

  void TearDown() override {
    root_.Cancel();
    dispatcher_.reset();
  }

  // Sends `m` under `correlation` and returns the final acknowledgement (5
  // or 6).
  v1::AckMessage Roundtrip(ServerMessage m, const std::string& correlation) {
    m.mutable_location_message()->set_correlation_id(correlation);
    m.mutable_location_message()->set_message_id("m-" + correlation);
    EXPECT_TRUE(stream_->Send(m));
    for (;;) {
      auto got = stream_->Receive(Within(10s));
      if (!got) throw Error("stream ended");
      const auto& l = got->location_message();
      if (!l.has_ack() || l.correlation_id() != correlation) continue;
      if (l.ack().status() == v1::STATUS_COMPLETE || l.ack().status() == v1::STATUS_ERROR) {
        return l.ack();
      }
    }
  }

  v1::AckMessage Apply(const std::string& bytes, const std::string& correlation) {
    ServerMessage m;
    m.mutable_location_message()->mutable_kubernetes_apply()->set_resources_bytes(bytes);
    return Roundtrip(m, correlation);
  }

  v1::AckMessage Delete(std::optional<platform::kube::GroupVersionKind> gvk,
                        std::optional<std::string> ns, const std::string& name,
                        const std::string& correlation) {
    ServerMessage m;
    auto* d = m.mutable_location_message()->mutable_kubernetes_delete();
    if (gvk) {
      d->mutable_gvk()->set_group(gvk->group);
      d->mutable_gvk()->set_version(gvk->version);
      d->mutable_gvk()->set_kind(gvk->kind);
    }
    if (ns) d->set_namespace_(*ns);
    d->set_name(name);
    return Roundtrip(m, correlation);
  }

  CancelableContext root_ = WithCancel(Context::Background());
  sentrel::testing::FakeKubeServer fake_;
  sentrel::testing::FakeServer server_;
  platform::kube::meta::Scheme scheme_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<KubernetesClientset> clientset_ = std::make_shared<KubernetesClientset>();
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<sentrel::testing::FakeDispatchStream> stream_;
};

bool OwnsField(const Json& object, const std::string& manager, const std::string& field) {
  for (const Json& entry : object["metadata"]["managedFields"]) {
    if (entry.value("manager", "") == manager && entry.dump().find(field) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(KubernetesHandlerTest, AppliesServerSentObjects) {
  // Another manager owns data.k of "taken" before the server sends it.
  fake_.Create(Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"taken","namespace":"default"},"data":{"k":"old"}})"));
  platform::kube::ResourceClient cms = clientset_->dynamic->Resource({"", "v1", "configmaps"});
  cms.Namespace("default").Apply(root_, "taken",
                                 Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
          "metadata":{"name":"taken","namespace":"default"},"data":{"k":"other"}})"),
                                 {.field_manager = "other", .force = true});
  Start();

  struct Case {
    const char* name;
    std::string bytes;
    v1::Status status;
    std::string details_prefix;
    // The stored object to look at: resource, namespace, name; empty: none.
    std::string resource, ns, object;
    std::function<void(const std::optional<Json>&)> check;
  } cases[] = {
      {"no namespace: default, labelled, our field manager",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"plain"},"data":{"a":"1"}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "plain",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["metadata"]["labels"][kManagedBy], "sid");
         EXPECT_EQ((*o)["data"]["a"], "1");
         EXPECT_TRUE(OwnsField(*o, "sentrel-dispatcher", "f:a"));
       }},
      {"an existing managed-by value is kept",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"kept","namespace":"default",
           "labels":{"managed.cloud.kvo.io/managed-resource":""}}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "kept",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["metadata"]["labels"][kManagedBy], "");
       }},
      {"paused \"true\" is skipped",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"paused",
           "labels":{"sentrel.kvo.io/pause-resource-streaming":"true"}}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "paused",
       [](const std::optional<Json>& o) { EXPECT_FALSE(o); }},
      {"paused \"True\" is applied",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"capital",
           "labels":{"sentrel.kvo.io/pause-resource-streaming":"True"}}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "capital",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["metadata"]["labels"][kPause], "True");
       }},
      {"declared fields as sent, an undeclared key dropped",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"fields"},
           "data":{"x":"y"},"binaryData":{"b":"AAE="},"unknownTop":{"z":1}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "fields",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["data"], Json::parse(R"({"x":"y"})"));
         EXPECT_EQ((*o)["binaryData"]["b"], "AAE=");
         EXPECT_FALSE(o->contains("unknownTop"));
       }},
      {"a field of another manager is taken over",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"taken"},"data":{"k":"ours"}})",
       v1::STATUS_COMPLETE, "", "configmaps", "default", "taken",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["data"]["k"], "ours");
         EXPECT_TRUE(OwnsField(*o, "sentrel-dispatcher", "f:k"));
         EXPECT_FALSE(OwnsField(*o, "other", "f:k"));
       }},
      {"VolumeSnapshotContent loses spec.sourceVolumeMode",
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotContent",
           "metadata":{"name":"vsc"},
           "spec":{"driver":"d","sourceVolumeMode":"Filesystem","deletionPolicy":"Delete"}})",
       v1::STATUS_COMPLETE, "", "volumesnapshotcontents", "", "vsc",
       [](const std::optional<Json>& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ((*o)["spec"], Json::parse(R"({"driver":"d","deletionPolicy":"Delete"})"));
       }},
      {"bad JSON", "{not json", v1::STATUS_ERROR, "failed to decode bytes : ", "", "", "", nullptr},
      {"unregistered kind",
       R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"}})",
       v1::STATUS_ERROR, "failed to decode bytes : ", "", "", "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AckMessage ack = Apply(c.bytes, "apply-" + std::to_string(n++));
    EXPECT_EQ(ack.status(), c.status);
    EXPECT_EQ(ack.details().rfind(c.details_prefix, 0), 0u) << ack.details();
    if (c.check) {
      std::string group = c.resource == "volumesnapshotcontents" ? "snapshot.storage.k8s.io" : "";
      c.check(fake_.Get(group, c.resource, c.ns, c.object));
    }
  }
}

// The agent's own scheme, as start-up builds it.
class SharedSchemeHandlerTest : public KubernetesHandlerTest {
 protected:
  SharedSchemeHandlerTest() {
    apis::AddSharedKinds(shared_);
    clientset_->scheme = &shared_;
  }
  platform::kube::meta::Scheme shared_;
};

TEST_F(SharedSchemeHandlerTest, AppliesACertificateWithEveryPublishedKey) {
  fake_.AddKind(FakeKind{.group = "cert-manager.io",
                         .version = "v1",
                         .kind = "Certificate",
                         .resource = "certificates",
                         .status_subresource = true});
  Start();
  // Keys the distributed operator's certificate subset would drop are
  // applied too.
  const Json spec = Json::parse(R"({"literalSubject":"CN=db","secretName":"db-tls",
      "secretTemplate":{"labels":{"app":"db"}},
      "keystores":{"pkcs12":{"create":true,"passwordSecretRef":{"name":"ks","key":"k"},
                             "profile":"Modern2023"}},
      "issuerRef":{"name":"ca","kind":"ClusterIssuer","group":"cert-manager.io"},
      "signatureAlgorithm":"SHA384WithRSA","additionalOutputFormats":[{"type":"DER"}]})");
  Json sent = {{"apiVersion", "cert-manager.io/v1"},
               {"kind", "Certificate"},
               {"metadata", {{"name", "db-tls"}}},
               {"spec", spec}};
  v1::AckMessage ack = Apply(sent.dump(), "certificate");
  EXPECT_EQ(ack.status(), v1::STATUS_COMPLETE) << ack.details();
  auto stored = fake_.Get("cert-manager.io", "certificates", "default", "db-tls");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"], spec);
  EXPECT_EQ((*stored)["metadata"]["labels"][kManagedBy], "sid");
  EXPECT_TRUE(OwnsField(*stored, "sentrel-dispatcher", "f:literalSubject"));
}

TEST_F(KubernetesHandlerTest, AKindNotServedFailsUntilItIsServed) {
  Start();
  const std::string gadget =
      R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g"},"spec":{"n":1}})";
  v1::AckMessage failed = Apply(gadget, "g-1");
  EXPECT_EQ(failed.status(), v1::STATUS_ERROR);
  EXPECT_EQ(failed.details().rfind("failed to get rest mapping: ", 0), 0u) << failed.details();
  // Even when paused: the mapping comes first.
  v1::AckMessage paused = Apply(
      R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"p",
          "labels":{"sentrel.kvo.io/pause-resource-streaming":"true"}}})",
      "g-2");
  EXPECT_EQ(paused.status(), v1::STATUS_ERROR);

  fake_.AddKind(
      FakeKind{.group = "example.com", .version = "v1", .kind = "Gadget", .resource = "gadgets"});
  v1::AckMessage ok = Apply(gadget, "g-3");
  EXPECT_EQ(ok.status(), v1::STATUS_COMPLETE) << ok.details();
  auto stored = fake_.Get("example.com", "gadgets", "default", "g");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"]["n"], 1);
}

TEST_F(KubernetesHandlerTest, DeletesAndReportsFailuresClearly) {
  fake_.Create(Json::parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"gone","namespace":"default"}})"));
  Start();
  const platform::kube::GroupVersionKind cm{"", "v1", "ConfigMap"};
  struct Case {
    const char* name;
    std::optional<platform::kube::GroupVersionKind> gvk;
    std::optional<std::string> ns;
    std::string object;
    v1::Status status;
    std::string details_prefix;
  } cases[] = {
      {"an existing object", cm, "default", "gone", v1::STATUS_COMPLETE, ""},
      {"a missing object", cm, "default", "never-there", v1::STATUS_COMPLETE, ""},
      {"namespaced kind without namespace", cm, std::nullopt, "gone", v1::STATUS_ERROR,
       "must set namespace for namespaced-scoped kind: ConfigMap"},
      {"no gvk", std::nullopt, "default", "gone", v1::STATUS_ERROR,
       "delete message names no group, version and kind"},
      {"a kind not served", platform::kube::GroupVersionKind{"example.com", "v1", "Nothing"},
       "default", "x", v1::STATUS_ERROR, "failed to get rest mapping: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AckMessage ack = Delete(c.gvk, c.ns, c.object, "del-" + std::to_string(n++));
    EXPECT_EQ(ack.status(), c.status);
    EXPECT_EQ(ack.details().rfind(c.details_prefix, 0), 0u) << ack.details();
  }
  EXPECT_FALSE(fake_.Get("", "configmaps", "default", "gone"));
  // The agent goes on.
  ServerMessage echo;
  echo.mutable_location_message()->mutable_echo()->set_content("still here");
  EXPECT_EQ(Roundtrip(echo, "echo").status(), v1::STATUS_COMPLETE);
}

TEST_F(KubernetesHandlerTest, SyncedVersionsAreRecorded) {
  Start();
  ServerMessage m;
  auto& versions = *m.mutable_location_message()
                        ->mutable_kubernetes_synced_resource_versions()
                        ->mutable_uid_resource_versions();
  versions["uid-a"] = "7";
  versions["uid-b"] = "9";
  EXPECT_EQ(Roundtrip(m, "synced").status(), v1::STATUS_COMPLETE);
  EXPECT_EQ(dispatcher_->synced_versions().LatestVersion({.uid = "uid-a"}), "7");
  EXPECT_EQ(dispatcher_->synced_versions().LatestVersion({.uid = "uid-b"}), "9");
}

TEST_F(KubernetesHandlerTest, AnEmptyManagedByKeyMeansNoKubernetesClient) {
  Start("");
  v1::AckMessage ack =
      Apply(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})", "no-client");
  EXPECT_EQ(ack.status(), v1::STATUS_ERROR);
  EXPECT_EQ(ack.details(), "dispatcher is not configured with a kubernetes client");
}

}  // namespace
}  // namespace sentrel::link::dispatcher
