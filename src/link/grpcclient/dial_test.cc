/*
 * Checks the dial settings against live servers on loopback: each transport mode is turned into a
 * real channel and judged by whether its first handshake succeeds, and the SPIFFE id rules are
 * also tried on bare lists of URIs. Certificates come from authorities made for the test, and the
 * agent's files are written to a temporary directory before credentials are built from them. One
 * test sends an oversized payload through a fake ingest server to show that the channel arguments
 * set no send limit.
 */
#include "link/grpcclient/dial.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "testing/fake_server/fake_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::link::grpcclient {
namespace {

using namespace std::chrono_literals;

// A server with one generic service that answers nothing: the TLS handshake
// is what is tested.
class TlsServer {
 public:
  explicit TlsServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which BuildAndStart stores in port_; address() is
    // right only after that.
    b.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~TlsServer() { server_->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  // Declared before server_, so it is destroyed after it: the server uses the service without
  // owning it.
  grpc::CallbackGenericService service_;
  std::unique_ptr<grpc::Server> server_;
};

// With `client_ca` the server demands a client certificate and verifies it against that authority,
// so a completed handshake also proves what the client presented. The pointer is read only during
// the call.
std::shared_ptr<grpc::ServerCredentials> ServerTls(const testing::TestCert& cert,
                                                   const std::string* client_ca = nullptr) {
  grpc::SslServerCredentialsOptions opts(
      client_ca ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  opts.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  if (client_ca) opts.pem_root_certs = *client_ca;
  return grpc::SslServerCredentials(opts);
}

bool Connects(const DialSettings& s, const std::string& authority = "") {
  grpc::ChannelArguments args = BuildChannelArguments();
  if (!authority.empty()) args.SetSslTargetNameOverride(authority);
  auto ch = grpc::CreateCustomChannel(s.address, BuildCredentials(s), args);
  return WaitForFirstConnection(*ch, std::chrono::system_clock::now() + 10s);
}

// A unary call (the largest full schema) goes whole at any size: the server
// admits it or answers with its own limit. The runner road's streams keep
// their bound (link/stream's tests and the road's).
TEST(DialTest, UnaryCallsHaveNoSendLimitOfTheAgentsOwn) {
  testing::FakeServer server;
  auto channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(),
                                           BuildChannelArguments());
  auto stub = sentrel_ingest::v1::SentrelIngest::NewStub(channel);
  sentrel_ingest::v1::IngestionPayload payload;
  // 64 MiB plus 1 MiB is 68,157,440 bytes, above the bound used for receiving, so a send limit of
  // that size on the channel would fail the call.
  payload.add_ingestions()->set_id(std::string(kMaxServerMessageBytes + (1 << 20), 'x'));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 60s);
  sentrel_ingest::v1::IngestionResponse response;
  grpc::Status status = stub->Send(&call, payload, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  auto calls = server.send().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.ingestions(0).id().size(), kMaxServerMessageBytes + (1 << 20));
}

TEST(DialTest, TlsModes) {
  testing::TestCA ca, other_ca;
  testing::TempDir dir("sentrel-dial");
  std::string ca_path = dir.Write("ca.pem", ca.ca().cert_pem).string();
  std::string other_path = dir.Write("other.pem", other_ca.ca().cert_pem).string();
  TlsServer tls(ServerTls(ca.Issue("server", {"localhost"}, {"127.0.0.1"}, {})));
  TlsServer plain(grpc::InsecureServerCredentials());
  std::string plain_addr = plain.address();

  struct Case {
    const char* name;
    DialSettings settings;
    bool want;
  } cases[] = {
      {"custom CA", {tls.address(), false, false, ca_path}, true},
      {"wrong CA refused", {tls.address(), false, false, other_path}, false},
      {"system roots do not know the test CA", {tls.address(), false, false, ""}, false},
      {"insecure skips verification", {tls.address(), false, true, ""}, true},
      {"plaintext to a plaintext server", {plain_addr, true, false, ""}, true},
      {"TLS to a plaintext server fails", {plain_addr, false, false, ca_path}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Connects(c.settings), c.want) << c.name;
  // The suffix names a file that was never written, so reading the CA file fails; that must
  // surface as DialError while the credentials are built, before any connection.
  EXPECT_THROW(
      BuildCredentials({tls.address(), false, false, dir.Write("x", "").string() + "-missing"}),
      DialError);
}

// Success needs both directions: the server accepts only a client certificate from the test's
// authority, and the agent's verifier must accept the server's id. The server certificates carry
// no DNS or IP names, so the passing cases also show that host names are not checked.
TEST(DialTest, SpiffeMutualTls) {
  testing::TestCA ca;
  testing::TempDir dir("sentrel-dial");
  auto agent_svid = ca.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
  SpiffeDialSettings spiffe;
  spiffe.files = {dir.Write("svid.pem", agent_svid.cert_pem).string(),
                  dir.Write("svid.key", agent_svid.key_pem).string(),
                  dir.Write("bundle.pem", ca.ca().cert_pem).string()};
  // Takes effect only in the cases whose allowed list is empty.
  spiffe.own_trust_domain = "example.org";

  struct Case {
    const char* name;
    std::string server_uri;
    std::string server_identity;
    std::vector<std::string> allowed;
    bool want;
  } cases[] = {
      {"same trust domain", "spiffe://example.org/server", "", {}, true},
      {"expected server id",
       "spiffe://example.org/server",
       "spiffe://example.org/server",
       {},
       true},
      {"another server id refused",
       "spiffe://example.org/other",
       "spiffe://example.org/server",
       {},
       false},
      {"foreign trust domain refused", "spiffe://evil.org/server", "", {"example.org"}, false},
      {"allowed foreign trust domain",
       "spiffe://partner.org/server",
       "",
       {"example.org", "partner.org"},
       true},
  };
  for (const auto& c : cases) {
    std::string client_ca = ca.ca().cert_pem;
    TlsServer server(ServerTls(ca.Issue("server", {}, {}, {c.server_uri}), &client_ca));
    SpiffeDialSettings s = spiffe;
    s.server_identity = c.server_identity;
    s.allowed_trust_domains = c.allowed;
    DialSettings d{server.address(), false, false, "", s};
    EXPECT_EQ(Connects(d), c.want) << c.name;
  }
}

TEST(DialTest, ServerSpiffeIDRules) {
  SpiffeDialSettings s;
  s.own_trust_domain = "example.org";
  EXPECT_EQ(CheckServerSpiffeID({"spiffe://example.org/s"}, s), "");
  EXPECT_NE(CheckServerSpiffeID({}, s), "");
  // Each id would pass alone; it is the count of two that is refused.
  EXPECT_NE(CheckServerSpiffeID({"spiffe://example.org/a", "spiffe://example.org/b"}, s), "");
  // The trust domain is the allowed one, so the refusal has to come from parsing the path.
  EXPECT_NE(CheckServerSpiffeID({"spiffe://example.org/../x"}, s), "");
  // URIs of other schemes are not counted, which leaves exactly one SPIFFE id.
  EXPECT_EQ(CheckServerSpiffeID({"https://example.org/x", "spiffe://example.org/s"}, s), "");
}

}  // namespace
}  // namespace sentrel::link::grpcclient
