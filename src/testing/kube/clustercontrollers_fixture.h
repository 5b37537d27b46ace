// A fake API server with the kinds the cluster controllers touch, and a
// running controller manager over it with the shared scheme. Tests write
// through `client()` (straight to the server) and read the server's own
// objects with `Stored`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apis/shared_scheme.h"
#include "platform/kube/discovery.h"
#include "platform/kube/manager.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::kube::clustercontrollers::testing {

class ControllerTestCluster {
 public:
  ControllerTestCluster() {
    using sentrel::testing::FakeKind;
    // The kinds are registered before the manager starts, so its first discovery can already find
    // them.
    fake_.AddKind(FakeKind{.group = "sentrel.kvo.io",
                           .version = "v1",
                           .kind = "ExternalService",
                           .resource = "externalservices",
                           .status_subresource = true});
    // Cluster-scoped, as is the kind below: their objects have no namespace.
    fake_.AddKind(FakeKind{.group = "spire.spiffe.io",
                           .version = "v1alpha1",
                           .kind = "ClusterSPIFFEID",
                           .resource = "clusterspiffeids",
                           .namespaced = false});
    fake_.AddKind(FakeKind{.group = "spire.spiffe.io",
                           .version = "v1alpha1",
                           .kind = "ClusterFederatedTrustDomain",
                           .resource = "clusterfederatedtrustdomains",
                           .namespaced = false});
    apis::AddSharedKinds(scheme_);
    platform::kube::RestConfig rc;
    rc.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(rc);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    // The manager is given the address of scheme_, not a copy, so the scheme has to be filled
    // before this and outlive the manager.
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{.scheme = &scheme_, .sync_period = Duration::zero()});
    // Since the manager starts here, whatever a test adds through `manager()` joins one that is
    // already running.
    manager_->Start(root_);
  }
  ~ControllerTestCluster() {
    // Cancels the context the manager was started with before shutting it down, so work that waits
    // on that context can end.
    root_.Cancel();
    manager_->Shutdown();
  }

  sentrel::testing::FakeKubeServer& fake() { return fake_; }
  platform::kube::Manager& manager() { return *manager_; }
  platform::kube::Client& client() { return manager_->client(); }
  // Cancelled when the fixture is destroyed, so calls made with it do not outlast the test.
  const Context& ctx() const { return root_; }

  std::optional<json::Json> Stored(const std::string& group, const std::string& resource,
                                   const std::string& ns, const std::string& name) const {
    // Asks the fake server directly, so the manager and its client play no part in the answer.
    return fake_.Get(group, resource, ns, name);
  }

  // Polls `done` for up to ten seconds.
  static bool Eventually(const std::function<bool()>& done) {
    // 2000 rounds of 5 ms make the ten seconds; time spent in `done` comes on top.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a change that came during the final sleep.
    return done();
  }

 private:
  // Members are destroyed in reverse order, so the manager goes before the mapper, client, scheme
  // and server it works with.
  sentrel::testing::FakeKubeServer fake_;
  platform::kube::meta::Scheme scheme_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  std::unique_ptr<platform::kube::Manager> manager_;
  CancelableContext root_ = WithCancel(Context::Background());
};

}  // namespace sentrel::kube::clustercontrollers::testing
