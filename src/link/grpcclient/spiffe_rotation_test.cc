// SPIFFE end to end: SVIDs from a Workload API reach the TLS stack through
// the source's files, and a rotated SVID is presented without a restart.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "link/grpcclient/dial.h"
#include "link/spiffe/x509_source.h"
#include "testing/fake_workload_api.h"
#include "testing/test_certs.h"

namespace sentrel::link::grpcclient {
namespace {

using namespace std::chrono_literals;

// Records the client certificate of each call, then refuses it.
class PeerRecorder : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto certs = ctx->auth_context()->FindPropertyValues("x509_pem_cert");
    {
      std::lock_guard lock(mu_);
      last_ = certs.empty() ? "" : std::string(certs.front().data(), certs.front().size());
    }
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

X509SVIDResponse Svid(const testing::TestCert& cert, const testing::TestCA& ca,
                      const std::string& id) {
  X509SVIDResponse r;
  auto* s = r.add_svids();
  s->set_spiffe_id(id);
  s->set_x509_svid(cert.cert_der);
  s->set_x509_svid_key(cert.key_der);
  s->set_bundle(ca.ca().cert_der);
  return r;
}

TEST(SpiffeRotationTest, RotatedSvidIsPresentedWithoutRestart) {
  char tmpl[] = "/tmp/sentrel-rot-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  testing::TestCA ca;

  testing::FakeWorkloadAPI api;
  grpc::ServerBuilder wb;
  wb.AddListeningPort("unix://" + dir + "/agent.sock", grpc::InsecureServerCredentials());
  wb.RegisterService(&api);
  auto workload = wb.BuildAndStart();

  auto server_svid = ca.Issue("server", {}, {}, {"spiffe://example.org/server"});
  grpc::SslServerCredentialsOptions sopts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  sopts.pem_key_cert_pairs.push_back({server_svid.key_pem, server_svid.cert_pem});
  sopts.pem_root_certs = ca.ca().cert_pem;
  PeerRecorder recorder;
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(sopts), &port);
  sb.RegisterCallbackGenericService(&recorder);
  auto server = sb.BuildAndStart();

  {
    link::spiffe::X509Source source({"unix://" + dir + "/agent.sock", {}, dir});
    source.Start(Context::Background());
    auto first = ca.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
    api.Push(Svid(first, ca, "spiffe://example.org/agent"));
    ASSERT_TRUE(source.WaitUntilReady(WithTimeout(Context::Background(), 10s)));

    DialSettings d;
    d.address = "127.0.0.1:" + std::to_string(port);
    d.spiffe = SpiffeDialSettings{
        {source.cert_chain_path(), source.private_key_path(), source.bundle_path()},
        source.trust_domain(),
        "spiffe://example.org/server",
        {}};
    // One set of credentials, as a long-running agent holds: its certificate
    // provider must notice the rotation by itself.
    auto creds = BuildCredentials(d);
    auto call = [&] {
      // A new connection, so that a new handshake presents the current SVID.
      grpc::ChannelArguments args = BuildChannelArguments();
      args.SetInt("grpc.use_local_subchannel_pool", 1);
      auto ch = grpc::CreateCustomChannel(d.address, creds, args);
      grpc::GenericStub stub(ch);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      grpc::Slice empty("");
      grpc::ByteBuffer req(&empty, 1), resp;
      std::promise<void> done;
      stub.UnaryCall(&ctx, "/x.Y/Z", grpc::StubOptions(), &req, &resp,
                     [&](grpc::Status) { done.set_value(); });
      done.get_future().wait();
      return recorder.last();
    };
    EXPECT_EQ(call(), first.cert_pem);

    auto second = ca.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
    api.Push(Svid(second, ca, "spiffe://example.org/agent"));
    ASSERT_TRUE(source.WaitForUpdates(WithTimeout(Context::Background(), 10s), 2));
    // The TLS stack re-reads the files on its own period: poll, bounded.
    std::string seen;
    for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;) {
      seen = call();
      if (seen == second.cert_pem) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, second.cert_pem);
  }
  api.Close();
  server->Shutdown();
  workload->Shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sentrel::link::grpcclient
