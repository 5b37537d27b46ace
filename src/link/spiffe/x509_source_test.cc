/*
 * Runs the source against a fake Workload API served by a real gRPC server on a unix socket. The
 * fixture owns the server, the fake and three certificate authorities: the agent's own, an allowed
 * partner and a stranger. The tests push responses, wait on the update count and then compare the
 * files on disk with the issued PEM text.
 */
#include "link/spiffe/x509_source.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "spiffe/workload.grpc.pb.h"
#include "testing/fake_workload_api.h"
#include "testing/test_certs.h"

namespace sentrel::link::spiffe {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class X509SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-wl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    grpc::ServerBuilder b;
    b.AddListeningPort("unix://" + dir_ + "/agent.sock", grpc::InsecureServerCredentials());
    b.RegisterService(&api_);
    server_ = b.BuildAndStart();
  }
  void TearDown() override {
    // Shutdown without a deadline waits for running calls, so the fake is closed first.
    api_.Close();
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Builds a response with one SVID, whose chain is the leaf followed by its CA, and with both
  // foreign bundles; the source has to pick the allowed one.
  X509SVIDResponse Response(const testing::TestCert& svid, const std::string& id) {
    X509SVIDResponse r;
    auto* s = r.add_svids();
    s->set_spiffe_id(id);
    s->set_x509_svid(svid.cert_der + ca_.ca().cert_der);
    s->set_x509_svid_key(svid.key_der);
    s->set_bundle(ca_.ca().cert_der);
    (*r.mutable_federated_bundles())["spiffe://partner.org"] = partner_.ca().cert_der;
    (*r.mutable_federated_bundles())["spiffe://stranger.org"] = stranger_.ca().cert_der;
    return r;
  }

  std::string dir_;
  testing::TestCA ca_, partner_, stranger_;
  testing::FakeWorkloadAPI api_;
  // Declared after `api_` and so destroyed before it: a registered service must outlive its
  // server.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(X509SourceTest, WritesPrivateFilesAndFollowsRotation) {
  std::string parent = dir_ + "/out";
  std::filesystem::create_directory(parent);
  std::string svid_dir;
  {
    X509Source source({"unix://" + dir_ + "/agent.sock", {"partner.org"}, parent});
    source.Start(Context::Background());
    auto first = ca_.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
    api_.Push(Response(first, "spiffe://example.org/agent"));
    ASSERT_TRUE(source.WaitUntilReady(WithTimeout(Context::Background(), 10s)));
    EXPECT_EQ(source.spiffe_id(), "spiffe://example.org/agent");
    EXPECT_EQ(source.trust_domain(), "example.org");
    EXPECT_EQ(ReadFile(source.cert_chain_path()), first.cert_pem + ca_.ca().cert_pem);
    // Own bundle and the allowed federated one, not the stranger's.
    EXPECT_EQ(ReadFile(source.bundle_path()), ca_.ca().cert_pem + partner_.ca().cert_pem);
    // The directory name is random, so it is taken from a file path and kept outside the block for
    // the check after destruction.
    svid_dir = std::filesystem::path(source.private_key_path()).parent_path();
    struct stat st {};
    ASSERT_EQ(stat(svid_dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(stat(source.private_key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto second = ca_.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
    api_.Push(Response(second, "spiffe://example.org/agent"));
    // Waits for a count of 2, since the first update already satisfies WaitUntilReady.
    ASSERT_TRUE(source.WaitForUpdates(WithTimeout(Context::Background(), 10s), 2));
    EXPECT_EQ(ReadFile(source.cert_chain_path()), second.cert_pem + ca_.ca().cert_pem);
  }
  EXPECT_FALSE(std::filesystem::exists(svid_dir));  // removed with the source
}

TEST_F(X509SourceTest, StopsWhileWaitingAndSkipsBadUpdates) {
  X509Source source({"unix://" + dir_ + "/agent.sock", {}, dir_});
  CancelableContext ctx = WithCancel(Context::Background());
  source.Start(ctx);
  X509SVIDResponse bad;
  // ID::Parse refuses this text, so Apply throws before it writes a file or raises the count.
  bad.add_svids()->set_spiffe_id("not-an-id");
  api_.Push(bad);
  // The wait ends by its own 200 ms deadline, while the source's context is still live.
  EXPECT_FALSE(source.WaitUntilReady(WithTimeout(Context::Background(), 200ms)));
  // The source is destroyed at the end of the test and joins its task, so the test finishes only
  // if the task really stops.
  ctx.Cancel();
  EXPECT_EQ(source.updates(), 0);
}

}  // namespace
}  // namespace sentrel::link::spiffe
