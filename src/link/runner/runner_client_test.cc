#include "link/runner/runner_client.h"

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "testing/runner/fake_run_server.h"
#include "testing/test_certs.h"

namespace sentrel::link::runner {
namespace {

using namespace std::chrono_literals;
using sentrel_stream::v1::RunnerMessage;

config::RunnerConfiguration Settings(const std::string& address) {
  config::RunnerConfiguration s;
  s.dispatcher_server = address;
  s.resource_id = "res-1";
  s.runner_id = "runner-1";
  return s;
}

// One Run stream opened as the runner opens it, half-closed at once; held
// until it ends, which its destructor brings about.
class RunCall final : public grpc::ClientBidiReactor<link::stream::WireOut<RunnerMessage>,
                                                     sentrel_stream::v1::ServerRunnerMessage> {
 public:
  explicit RunCall(const RunnerClient& client, std::chrono::milliseconds limit = 10s) {
    context_.set_deadline(std::chrono::system_clock::now() + limit);
    client.open_run(&context_, this);
    StartWritesDone();
    StartCall();
  }
  ~RunCall() override {
    context_.TryCancel();
    Status();
  }
  // The call's status, once it has ended.
  grpc::Status Status() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    done_.notify_all();
  }

 private:
  grpc::ClientContext context_;
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<grpc::Status> status_;
};

// The server's side of `call`.
std::shared_ptr<testing::FakeRunStream> Accepted(testing::FakeRunServer& server) {
  return server.Accept(WithTimeout(Context::Background(), 10s));
}

TEST(NewRunnerClientTest, RequiresRunnerIdFirstThenResourceId) {
  config::RunnerConfiguration s;
  try {
    NewRunnerClient(s, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "runner config: runner_id is required");
  }
  s.runner_id = "r";
  try {
    NewRunnerClient(s, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "runner config: resource_id is required");
  }
}

TEST(NewRunnerClientTest, StreamsCarryTheIdsAndTheAccessKey) {
  testing::FakeRunServer server;
  auto settings = Settings(server.address());
  settings.resource_id_grpc_header = "X-Res";
  settings.runner_id_grpc_header = "x-run";
  RunnerClient client =
      NewRunnerClient(settings, {.access_key_header = "X-Access-Key", .access_key = "k3y"});
  RunCall call(client);
  auto s = Accepted(server);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Header("x-res"), "res-1");
  EXPECT_EQ(s->Header("x-run"), "runner-1");
  EXPECT_EQ(s->Header("x-access-key"), "k3y");
  EXPECT_EQ(s->peer_certificate(), "");
}

TEST(NewRunnerClientTest, NoAccessKeyHeaderWithoutKey) {
  testing::FakeRunServer server;
  RunnerClient client = NewRunnerClient(Settings(server.address()), {});
  RunCall call(client);
  auto s = Accepted(server);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Header("x-resource-id"), "res-1");
  EXPECT_EQ(s->Header("x-runner-id"), "runner-1");
  EXPECT_EQ(s->headers().count("x-access-key"), 0u);
}

TEST(NewRunnerClientTest, RunnersOfOneDispatcherShareAChannelAndKeepTheirOwnIds) {
  testing::FakeRunServer server;
  testing::FakeRunServer other;
  auto settings_a = Settings(server.address());
  auto settings_b = Settings(server.address());
  settings_b.resource_id = "res-2";
  settings_b.runner_id = "runner-2";
  RunnerClient a = NewRunnerClient(settings_a, {.access_key = "k3y"});
  RunnerClient b = NewRunnerClient(settings_b, {});
  RunnerClient c = NewRunnerClient(Settings(other.address()), {});
  EXPECT_EQ(a.conn, b.conn);
  EXPECT_NE(a.conn, c.conn);

  // Interleaved streams of both runners on the one channel.
  RunCall call_a(a);
  auto s_a = Accepted(server);
  RunCall call_b(b);
  auto s_b = Accepted(server);
  ASSERT_NE(s_a, nullptr);
  ASSERT_NE(s_b, nullptr);
  EXPECT_EQ(s_a->Header("x-resource-id"), "res-1");
  EXPECT_EQ(s_a->Header("x-runner-id"), "runner-1");
  EXPECT_EQ(s_a->Header("x-access-key"), "k3y");
  EXPECT_EQ(s_b->Header("x-resource-id"), "res-2");
  EXPECT_EQ(s_b->Header("x-runner-id"), "runner-2");
  EXPECT_EQ(s_b->headers().count("x-access-key"), 0u);
  EXPECT_EQ(s_b->headers().count("x-resource-id"), 1u);
}

TEST(NewRunnerClientTest, IllegalHeaderNameFailsWhenTheClientIsMade) {
  auto settings = Settings("127.0.0.1:1");
  settings.runner_id_grpc_header = "x runner";
  EXPECT_THROW(NewRunnerClient(settings, {}), Error);
}

TEST(NewRunnerClientTest, DialsWithTheGivenMutualTLSCredentials) {
  sentrel::testing::TestCA ca;
  auto server_cert =
      ca.Issue("dispatcher", {"localhost"}, {"127.0.0.1"}, {"spiffe://example.org/agent"});
  auto client_cert = ca.Issue("runner", {}, {}, {"spiffe://example.org/runner"});
  grpc::SslServerCredentialsOptions sopts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  sopts.pem_key_cert_pairs.push_back({server_cert.key_pem, server_cert.cert_pem});
  sopts.pem_root_certs = ca.ca().cert_pem;
  testing::FakeRunServer server(grpc::SslServerCredentials(sopts));

  grpc::SslCredentialsOptions copts;
  copts.pem_root_certs = ca.ca().cert_pem;
  copts.pem_private_key = client_cert.key_pem;
  copts.pem_cert_chain = client_cert.cert_pem;
  RunnerClient client =
      NewRunnerClient(Settings(server.address()),
                      {.access_key = "k3y", .credentials = grpc::SslCredentials(copts)});
  RunCall call(client);
  auto s = Accepted(server);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer_certificate(), client_cert.cert_pem);
  EXPECT_EQ(s->Header("x-runner-id"), "runner-1");
}

TEST(NewRunnerClientTest, PlaintextRunnerCannotReachATLSDispatcher) {
  sentrel::testing::TestCA ca;
  auto server_cert = ca.Issue("dispatcher", {"localhost"}, {"127.0.0.1"}, {});
  grpc::SslServerCredentialsOptions sopts;
  sopts.pem_key_cert_pairs.push_back({server_cert.key_pem, server_cert.cert_pem});
  testing::FakeRunServer server(grpc::SslServerCredentials(sopts));
  RunnerClient client = NewRunnerClient(Settings(server.address()), {});
  RunCall call(client, 2s);
  EXPECT_FALSE(call.Status().ok());
}

}  // namespace
}  // namespace sentrel::link::runner
