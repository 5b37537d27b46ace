// The assigned instance of a backup, read from a fake API server.
#include "carried/pgoperator/backup_instance.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/kube/errors.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::pgoperator {
namespace {

// Points a real dynamic client at an in-process fake server, so the tests cover the request and
// the decoding together.
class BackupAssignedInstanceTest : public ::testing::Test {
 protected:
  BackupAssignedInstanceTest() {
    platform::kube::RestConfig config;
    config.host = fake_.url();
    client_ = std::make_unique<platform::kube::DynamicClient>(
        std::make_shared<platform::kube::RestClient>(config));
  }
  // Declared before the client because members are destroyed in reverse order: the client goes
  // first, while its server still exists.
  testing::FakeKubeServer fake_;
  std::unique_ptr<platform::kube::DynamicClient> client_;
};

TEST_F(BackupAssignedInstanceTest, ReadsThePodOfTheInstance) {
  fake_.Create({{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", "pg-1"}, {"namespace", "default"}}},
                {"spec", {{"containers", {{{"name", "postgres"}, {"image", "pg:16"}}}}}}});
  apis::postgres::Backup b;
  b.metadata.namespace_ = "default";
  // The status has no instance id yet; the next step adds one with an empty pod name, and both
  // must give nullopt.
  EXPECT_FALSE(GetAssignedInstance(Context::Background(), *client_, b).has_value());
  b.status.instance_id.emplace();
  EXPECT_FALSE(GetAssignedInstance(Context::Background(), *client_, b).has_value());
  // Must stand before the first lookup that names a pod, since that one does send a request.
  EXPECT_TRUE(fake_.Requests().empty());

  b.status.instance_id->pod_name = "pg-1";
  std::optional<apis::core::Pod> pod = GetAssignedInstance(Context::Background(), *client_, b);
  ASSERT_TRUE(pod.has_value());
  EXPECT_EQ(pod->metadata.name, "pg-1");
  ASSERT_EQ(pod->spec.containers.size(), 1u);
  EXPECT_EQ(pod->spec.containers[0].image, "pg:16");

  // The name is set but no such pod was created: the error reaches the caller instead of turning
  // into nullopt.
  b.status.instance_id->pod_name = "pg-2";
  EXPECT_THROW(GetAssignedInstance(Context::Background(), *client_, b),
               platform::kube::NotFoundError);
}

}  // namespace
}  // namespace sentrel::pgoperator
