// The namespace secrets controller on a running manager against the fake API
// server.
#include "kube/clustercontrollers/namespace_controller.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/kube/clustercontrollers_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::kube::clustercontrollers {
namespace {

using json::Json;

// No value leaves out the labels altogether, while an empty string gives a label that is present
// but empty. The filter must turn down both.
Json LabelledNamespace(const std::string& name, std::optional<std::string> value) {
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  if (value) ns["metadata"]["labels"] = {{ClusterResourceNameLabel(), *value}};
  return ns;
}

// Runs the real controller with both settings filled in; a test that needs other settings changes
// cfg_ before Start. Members are destroyed in reverse order, so cluster_ goes before the directory
// and the log capture that were set up ahead of it.
class NamespaceControllerTest : public ::testing::Test {
 protected:
  NamespaceControllerTest() {
    cfg_.operator_.enabled = true;
    cfg_.agent.root_ca_path = dir_.Write("ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n").string();
    cfg_.agent.access_key = "the-access-key";
  }

  // The reconciler takes its own copy of cfg_, so a later change to cfg_ does not reach a
  // controller that is already registered.
  void Start() { NewNamespaceController(cluster_.ctx(), cluster_.manager(), cfg_); }

  std::optional<Json> SecretIn(const std::string& ns, const std::string& name) {
    return cluster_.Stored("", "secrets", ns, name);
  }
  // The decoded value of `key`, or nullopt while the Secret is missing.
  std::optional<std::string> SecretValue(const std::string& ns, const std::string& name,
                                         const std::string& key) {
    auto s = SecretIn(ns, name);
    if (!s || !s->contains("data") || !s->at("data").contains(key)) return std::nullopt;
    return DecodeBase64(s->at("data").at(key).get<std::string>());
  }
  bool WaitForValue(const std::string& ns, const std::string& name, const std::string& key,
                    const std::string& want) {
    // A missing Secret or key gives nullopt, which equals no string, so polling goes on until the
    // Secret appears with the wanted value.
    return testing::ControllerTestCluster::Eventually(
        [&] { return SecretValue(ns, name, key) == want; });
  }
  int SecretWrites() {
    int n = 0;
    for (const auto& r : cluster_.fake().Requests()) {
      // Creates arrive as POST and updates as PUT. Reads of Secrets use the same paths, hence the
      // check of the method.
      n +=
          (r.method == "POST" || r.method == "PUT") && r.path.find("/secrets") != std::string::npos;
    }
    return n;
  }

  sentrel::testing::LogCapture logs_;
  sentrel::testing::TempDir dir_;
  testing::ControllerTestCluster cluster_;
  config::AgentConfiguration cfg_;
};

// Follows one Namespace through creation, an edit of one Secret and the deletion of the other. The
// test touches the Namespace only once, so the later repairs have to come from the Secrets' own
// events.
TEST_F(NamespaceControllerTest, LabelledNamespaceGetsBothSecretsAndKeepsThem) {
  Start();
  cluster_.fake().Create(LabelledNamespace("tenant", "cluster-1"));
  ASSERT_TRUE(
      WaitForValue("tenant", "sentrel-server-ca", "ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n"));
  // The first reconcile stops after writing the CA Secret, so the arrival of the key also shows
  // that a further reconcile took place.
  ASSERT_TRUE(WaitForValue("tenant", "sentrel-access-key", "access-key", "the-access-key"));

  // Owned by the namespace as a controller, with no labels of its own.
  Json key = *SecretIn("tenant", "sentrel-access-key");
  Json ns = *cluster_.Stored("", "namespaces", "", "tenant");
  ASSERT_EQ(key["metadata"]["ownerReferences"].size(), 1u);
  const Json& owner = key["metadata"]["ownerReferences"][0];
  EXPECT_EQ(owner.value("apiVersion", ""), "v1");
  EXPECT_EQ(owner.value("kind", ""), "Namespace");
  EXPECT_EQ(owner.value("name", ""), "tenant");
  // The uid is given out by the server, so it is compared with the stored Namespace and not with a
  // fixed text.
  EXPECT_EQ(owner.value("uid", ""), ns["metadata"].value("uid", ""));
  EXPECT_EQ(owner.value("controller", false), true);
  EXPECT_FALSE(key["metadata"].contains("labels"));

  // Edited data are restored.
  key["data"]["access-key"] = EncodeBase64("tampered");
  cluster_.client().Update(cluster_.ctx(), key);
  ASSERT_TRUE(WaitForValue("tenant", "sentrel-access-key", "access-key", "the-access-key"));

  // A deleted Secret is created again.
  cluster_.client().Delete(cluster_.ctx(), *SecretIn("tenant", "sentrel-server-ca"));
  EXPECT_TRUE(
      WaitForValue("tenant", "sentrel-server-ca", "ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n"));
  // The access key was never logged.
  EXPECT_EQ(logs_.Text().find("the-access-key"), std::string::npos);
}

TEST_F(NamespaceControllerTest, UnlabelledAndEmptyLabelledNamespacesAreLeftAlone) {
  Start();
  cluster_.fake().Create(LabelledNamespace("plain", std::nullopt));
  cluster_.fake().Create(LabelledNamespace("empty", ""));
  // Changing an annotation makes the metadata differ, so this update gets past the comparison of
  // old and new. Only the check for a non-empty label can drop it.
  Json updated = *cluster_.Stored("", "namespaces", "", "empty");
  updated["metadata"]["annotations"] = {{"note", "x"}};
  cluster_.client().Update(cluster_.ctx(), updated);
  // A labelled one after them shows that their events have passed.
  cluster_.fake().Create(LabelledNamespace("marker", "c"));
  ASSERT_TRUE(WaitForValue("marker", "sentrel-access-key", "access-key", "the-access-key"));
  for (const char* ns : {"plain", "empty"}) {
    EXPECT_FALSE(SecretIn(ns, "sentrel-server-ca")) << ns;
    EXPECT_FALSE(SecretIn(ns, "sentrel-access-key")) << ns;
    // A Namespace has no namespace of its own, so the logged request starts with a bare slash, as
    // in "/plain".
    EXPECT_FALSE(logs_.Has("Reconciling Namespace /" + std::string(ns), "level", "info")) << ns;
  }
}

// The access key is configured and valid here, yet it must not appear, because the CA Secret is
// built first and its failure ends the reconcile.
TEST_F(NamespaceControllerTest, MissingCAFileFailsEveryReconcileAndHoldsBackTheKey) {
  cfg_.agent.root_ca_path = (dir_.path() / "missing.crt").string();
  Start();
  cluster_.fake().Create(LabelledNamespace("tenant", "c"));
  // The Namespace is created once and nothing is written afterwards, so three read errors can only
  // come from the failed request being tried again.
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually(
      [&] { return logs_.Count("Error reading Root CA file") >= 3; }));
  EXPECT_GE(logs_.Count("Error reconciling Secrets"), 3);
  EXPECT_FALSE(SecretIn("tenant", "sentrel-access-key"));
  EXPECT_FALSE(SecretIn("tenant", "sentrel-server-ca"));
}

TEST_F(NamespaceControllerTest, NeitherSettingWritesNothing) {
  cfg_.agent.root_ca_path.clear();
  cfg_.agent.access_key.clear();
  Start();
  cluster_.fake().Create(LabelledNamespace("tenant", "c"));
  // The CA message is logged before this one in the same pass, so once this entry is seen the
  // other can be checked without waiting.
  ASSERT_TRUE(logs_.WaitForEntry(
      "Sentrel Access Key not set, skipping Access Key Secret reconciliation", "Name", "tenant"));
  EXPECT_TRUE(logs_.Has("Sentrel Root CA Path not set, skipping CA Cert Secret reconciliation",
                        "Name", "tenant"));
  // Both builders returned nullopt, so ReconcileSecret was not called for either Secret.
  EXPECT_EQ(SecretWrites(), 0);
}

// Tries each of the two switches alone: first the controller is disabled under an enabled
// operator, then the operator is disabled while the controller's own switch is back on. Each Start
// must log the message, hence the count of two.
TEST_F(NamespaceControllerTest, DisabledControllerIsNotRegistered) {
  cfg_.operator_.namespace_controller.disabled = true;
  Start();
  EXPECT_TRUE(logs_.Has("Namespace controller is disabled", "level", "info"));
  cfg_.operator_.namespace_controller.disabled = false;
  cfg_.operator_.enabled = false;
  Start();
  EXPECT_EQ(logs_.Count("Namespace controller is disabled"), 2);
  cluster_.fake().Create(LabelledNamespace("tenant", "c"));
  // No event marks that nothing happened, so the test gives a wrongly registered controller 100 ms
  // to write something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(SecretWrites(), 0);
}

}  // namespace
}  // namespace sentrel::kube::clustercontrollers
