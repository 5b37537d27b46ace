// Client configuration (kubeconfig, in-cluster) and TLS against the fake API
// server over HTTPS on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "log/log.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/errors.h"
#include "platform/kube/in_cluster_config.h"
#include "platform/kube/kubeconfig.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;
using sentrel::testing::FakeKubeServer;
using sentrel::testing::LogCapture;
using ::testing::HasSubstr;

// Builds a kubeconfig with two contexts around the given lines. `cluster` and `user` are pasted in
// at column zero, so each of their lines must bring its own four spaces of indentation to land
// under the right key; the doubled braces come out as single YAML braces. Context "main" uses u1
// and namespace "team", while "other" uses u2 and sets no namespace. An empty `current` leaves
// current-context without a value.
std::string Kubeconfig(const std::string& cluster, const std::string& user,
                       const std::string& current = "main") {
  return fmt::format(R"(apiVersion: v1
kind: Config
current-context: {}
contexts:
- name: main
  context: {{cluster: c1, user: u1, namespace: team}}
- name: other
  context: {{cluster: c1, user: u2}}
clusters:
- name: c1
  cluster:
{}
users:
- name: u1
  user:
{}
- name: u2
  user:
    token: "12345"
)",
                     current, cluster, user);
}

TEST(KubeconfigTest, TokenUserAndCertificateAuthorityData) {
  // All credentials are inline here, so the directory for relative paths is not needed and need
  // not exist.
  RestConfig config =
      ConfigFromKubeconfigText(Kubeconfig(fmt::format("    server: https://10.0.0.1:6443/\n"
                                                      "    certificate-authority-data: {}",
                                                      EncodeBase64("CA PEM")),
                                          "    token: abc.def"),
                               "/nowhere");
  // The trailing slash of the server URL is dropped, so that request paths can be appended without
  // doubling it.
  EXPECT_EQ(config.host, "https://10.0.0.1:6443");
  EXPECT_EQ(config.ca_pem, "CA PEM");
  ASSERT_TRUE(config.token);
  EXPECT_EQ(config.token->Token(), "abc.def");
  EXPECT_EQ(config.default_namespace, "team");
  EXPECT_FALSE(config.insecure_skip_tls_verify);
  EXPECT_TRUE(config.client_cert_pem.empty());

  // Another context, and a token that YAML would read as a number.
  RestConfig other = ConfigFromKubeconfigText(
      Kubeconfig("    server: https://10.0.0.1:6443", "    token: x"), "/nowhere", "other");
  EXPECT_EQ(other.token->Token(), "12345");
  // A context without a namespace yields an empty string; the loader does not fill in "default".
  EXPECT_EQ(other.default_namespace, "");
}

TEST(KubeconfigTest, FilesAreRelativeToTheKubeconfig) {
  testing::TempDir dir("kube-test");
  dir.Write("ca.crt", "CA FILE");
  dir.Write("client.crt", "CERT FILE");
  dir.Write("client.key", "KEY FILE");
  // The newline at the end of the file must be stripped, as the check on the token below expects.
  dir.Write("token", "file-token\n");
  std::filesystem::path path =
      dir.Write("config", Kubeconfig("    server: https://k8s.example:443\n"
                                     "    certificate-authority: ca.crt",
                                     "    client-certificate: client.crt\n"
                                     "    client-key: client.key\n"
                                     "    token: inline-token\n"
                                     "    tokenFile: token"));
  RestConfig config = ConfigFromKubeconfig({.path = path});
  EXPECT_EQ(config.ca_pem, "CA FILE");
  EXPECT_EQ(config.client_cert_pem, "CERT FILE");
  EXPECT_EQ(config.client_key_pem, "KEY FILE");
  EXPECT_EQ(config.token->Token(), "file-token") << "tokenFile wins over token";

  // A FIFO named for the kubeconfig or a file in it is refused instead of
  // holding the load in the open.
  std::filesystem::path fifo = dir.path() / "fifo";
  // Nobody opens the writing end, so an ordinary blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.Write("config", Kubeconfig("    server: https://k8s.example:443\n"
                                 "    certificate-authority: fifo",
                                 "    token: t"));
  // `path` now holds a valid kubeconfig whose certificate authority is the FIFO, and `fifo` is
  // passed as the kubeconfig itself. Both errors must name the FIFO, so one matcher serves both.
  for (const std::filesystem::path& kubeconfig : {path, fifo}) {
    EXPECT_THAT([&] { ConfigFromKubeconfig({.path = kubeconfig}); },
                ::testing::ThrowsMessage<ConfigError>(
                    HasSubstr("read " + fifo.string() + ": is a FIFO, not a regular file")));
  }
}

TEST(KubeconfigTest, InsecureOnlyWhenTheFileSaysSoAndWithAWarning) {
  for (const auto& [flag, insecure] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {"false", false}, {"", false}}) {
    // Made anew for each case, so a warning from the "true" case cannot count for the ones after
    // it.
    LogCapture logs;
    std::string cluster = "    server: https://10.0.0.1:6443";
    // The empty flag stands for a kubeconfig that leaves the key out altogether, which must mean
    // verification stays on.
    if (!flag.empty()) cluster += "\n    insecure-skip-tls-verify: " + flag;
    RestConfig config = ConfigFromKubeconfigText(Kubeconfig(cluster, "    token: t"), "/");
    EXPECT_EQ(config.insecure_skip_tls_verify, insecure) << flag;
    bool warned = false;
    for (const auto& e : logs.Entries()) {
      warned = warned || (e["level"] == "warn" &&
                          e["msg"].get<std::string>().find("verification") != std::string::npos);
    }
    EXPECT_EQ(warned, insecure) << flag;
    // The token in these cases is the single letter t, so it is searched for with its quotes; the
    // bare letter would turn up in ordinary log text.
    EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("\"t\"")));
  }
}

TEST(KubeconfigTest, Refusals) {
  struct Case {
    std::string text;
    std::string context;
    std::string error;
  };
  const std::string server = "    server: https://10.0.0.1:6443";
  // Rows with an empty context fall back to current-context, which is "main" except in the first
  // row. Apart from the last row, which is no mapping at all, the rest of each kubeconfig is kept
  // valid, so the expected fragment ties the refusal to the one thing that was changed.
  for (const Case& c : std::vector<Case>{
           {Kubeconfig(server, "    token: t", ""), "", "no current-context"},
           {Kubeconfig(server, "    token: t"), "missing", "no context named \"missing\""},
           {Kubeconfig("    insecure-skip-tls-verify: true", "    token: t"), "", "has no server"},
           {Kubeconfig(server, "    exec: {command: get-token}"), "", "uses exec"},
           {Kubeconfig(server, "    client-certificate-data: " + EncodeBase64("c")), "",
            "both a client certificate and a client key"},
           {Kubeconfig(server +
                           "\n    insecure-skip-tls-verify: true\n"
                           "    certificate-authority-data: " +
                           EncodeBase64("ca"),
                       "    token: t"),
            "", "exclude each other"},
           {Kubeconfig(server + "\n    certificate-authority-data: '***'", "    token: t"), "",
            "not valid base64"},
           {"[a list]", "", "not a mapping"},
       }) {
    try {
      ConfigFromKubeconfigText(c.text, "/", c.context);
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at the first one
      // that was accepted.
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const ConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(RestClientTest, CredentialsGoOverPlainHttpOnlyToLoopback) {
  RestConfig config;
  config.host = "http://10.0.0.1:8080";
  config.token = StaticToken("secret");
  try {
    // The check sits in the constructor, so the refusal comes before any request could carry the
    // token.
    RestClient client(config);
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("plain HTTP"));
    // Error texts tend to end up in logs, so the message must not quote the token.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
  }
  config.host = "http://127.0.0.1:8080";
  EXPECT_NO_THROW(RestClient{config});
  // The remote host refused above is accepted once there is no token: only credentials together
  // with plain HTTP to a remote host are the problem.
  config.token = nullptr;
  config.host = "http://10.0.0.1:8080";
  EXPECT_NO_THROW(RestClient{config});
  // There is no token at this point, so it is the URL scheme alone that is refused.
  config.host = "ftp://10.0.0.1";
  EXPECT_THROW(RestClient{config}, ConfigError);
}

class TlsTest : public ::testing::Test {
 protected:
  // Makes a new RestClient for each call, so edits to `config` between calls take effect and no
  // state of an earlier client can decide the outcome.
  Json GetNamespace(const RestConfig& config) {
    return DynamicClient(std::make_shared<RestClient>(config))
        .Resource({"", "v1", "namespaces"})
        .Get(Context(), "default");
  }

  // GoogleTest builds a new fixture for each test, so the server's certificate authority and its
  // list of recorded requests start fresh every time.
  FakeKubeServer fake_{{.tls = true}};
};

TEST_F(TlsTest, TheServerCertificateIsVerified) {
  RestConfig config;
  config.host = fake_.url();
  EXPECT_THROW(GetNamespace(config), TransportError) << "not signed by a CA the system trusts";

  config.ca_pem = fake_.ca().ca().cert_pem;
  EXPECT_EQ(GetNamespace(config)["metadata"]["name"], "default");

  sentrel::testing::TestCA stranger;
  // Replaces the right authority with an unrelated one. The failure shows that a configured
  // authority is really compared with the server's certificate and does not merely switch
  // verification on or off.
  config.ca_pem = stranger.ca().cert_pem;
  EXPECT_THROW(GetNamespace(config), TransportError);

  // With no authority set, the first request of this test failed, so success now can come only
  // from the skip flag.
  config.ca_pem.clear();
  config.insecure_skip_tls_verify = true;
  EXPECT_EQ(GetNamespace(config)["metadata"]["name"], "default");
}

TEST_F(TlsTest, KubeconfigWithAClientCertificate) {
  sentrel::testing::TestCert client = fake_.ca().Issue("alice", {}, {}, {});
  RestConfig config = ConfigFromKubeconfigText(
      Kubeconfig(fmt::format("    server: {}\n    certificate-authority-data: {}", fake_.url(),
                             EncodeBase64(fake_.ca().ca().cert_pem)),
                 fmt::format("    client-certificate-data: {}\n    client-key-data: {}",
                             EncodeBase64(client.cert_pem), EncodeBase64(client.key_pem))),
      "/");
  // The reply is not looked at; what matters is the request as the server recorded it, checked
  // below.
  GetNamespace(config);
  std::vector<sentrel::testing::FakeRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].client_cert_cn, "alice");
  // No Authorization header was sent, so the client certificate alone identified the caller as
  // alice.
  EXPECT_EQ(requests[0].authorization, "");
}

TEST_F(TlsTest, InClusterConfigReadsTheTokenAgainWhenItChanges) {
  testing::TempDir dir("kube-test");
  std::filesystem::path token = dir.Write("token", "first\n");
  std::filesystem::path ca = dir.Write("ca.crt", fake_.ca().ca().cert_pem);
  dir.Write("namespace", "agents\n");
  // Points every path at the temporary directory and the address at the fake server, so the test
  // does not depend on running in a pod.
  InClusterOptions options{.token_path = token,
                           .ca_path = ca,
                           .namespace_path = dir.path() / "namespace",
                           .host = "127.0.0.1",
                           .port = std::to_string(fake_.port())};
  RestConfig config = InClusterConfig(options);
  EXPECT_EQ(config.host, fmt::format("https://127.0.0.1:{}", fake_.port()));
  EXPECT_EQ(config.default_namespace, "agents");

  // This one client is kept through all the token changes below. A new token in a later request
  // can therefore come only from reading the file again, not from building the client anew.
  auto client =
      DynamicClient(std::make_shared<RestClient>(config)).Resource({"", "v1", "namespaces"});
  client.Get(Context(), "default");
  // Rotated the way the node does it: a new file renamed over the old one.
  dir.Write("token.new", "second");
  // The rename puts a different file under the same path, so a reader that kept the old file open
  // would still see "first".
  std::filesystem::rename(dir.path() / "token.new", token);
  client.Get(Context(), "default");
  // Rewritten in place, with another length.
  dir.Write("token", "third-token");
  // The rewrite took the token from 6 bytes to 11, so the change shows in the file's size even if
  // its timestamp looks the same.
  client.Get(Context(), "default");

  std::vector<std::string> seen;
  for (const auto& r : fake_.Requests()) seen.push_back(r.authorization);
  // One entry per request, in order. The first also shows that the newline in the token file did
  // not reach the header.
  EXPECT_THAT(seen, ::testing::ElementsAre("Bearer first", "Bearer second", "Bearer third-token"));

  // A token file that disappears keeps the last token, with a warning.
  LogCapture logs;
  std::filesystem::remove(token);
  // Asks the token source directly, without a request. It can know the third token only because it
  // is the source the client has been using.
  EXPECT_EQ(config.token->Token(), "third-token");
  EXPECT_THAT(logs.Text(), HasSubstr("keeping the previous token"));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("third-token")));
}

TEST(InClusterConfigTest, OutsideAPodOrWithoutItsFiles) {
  // An empty host and port mean the process is not in a pod. This has its own error type, while
  // the missing files below raise ConfigError.
  EXPECT_THROW(InClusterConfig({.host = "", .port = ""}), NotInClusterError);
  testing::TempDir dir("kube-test");
  InClusterOptions options{.token_path = dir.path() / "token",
                           .ca_path = dir.Write("ca.crt", "CA"),
                           .host = "fd00::1",
                           .port = "443"};
  // Host, port and the CA file are in place here and only the token file has not been written yet.
  EXPECT_THROW(InClusterConfig(options), ConfigError) << "no token";
  // With the token present, the next refusal can come only from the CA path.
  dir.Write("token", "t");
  options.ca_path = dir.path() / "missing.crt";
  EXPECT_THROW(InClusterConfig(options), ConfigError) << "no CA";
  options.ca_path = dir.path() / "ca.crt";
  // An IPv6 host needs brackets in a URL, since otherwise its colons could not be told from the
  // one before the port.
  EXPECT_EQ(InClusterConfig(options).host, "https://[fd00::1]:443");

  // What is not a file is refused, instead of holding start-up in the open
  // (a FIFO) or reading without end (a device).
  std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  options.token_path = fifo;
  EXPECT_THAT([&] { InClusterConfig(options); },
              ::testing::ThrowsMessage<ConfigError>(
                  HasSubstr("read " + fifo.string() + ": is a FIFO, not a regular file")));
  // Back to the readable token file, so that the refusal below is about the CA path.
  options.token_path = dir.path() / "token";
  options.ca_path = "/dev/zero";
  EXPECT_THAT([&] { InClusterConfig(options); },
              ::testing::ThrowsMessage<ConfigError>(
                  HasSubstr("read /dev/zero: is a character device, not a regular file")));
}

}  // namespace
}  // namespace sentrel::platform::kube
