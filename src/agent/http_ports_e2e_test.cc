// Every HTTP port of the real executable under a raw client that sends what
// no well-behaved one would: malformed request lines, heads and bodies that
// never end, an HTTP/2 preface on an HTTP/1.1 port. The probe port, the
// metrics port, the push-metrics port, the embedded collector's Prometheus
// exporter and OTLP/HTTP receiver, and the admission webhook over TLS: each
// refuses or ends every case within its limits, and the probes are answered
// throughout, also while partial requests are held open on every port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/http/client.h"
#include "testing/agent_process.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

// Longer than any passing case waits.
constexpr int kWaitMs = 20000;
// A server that reads this much of an endless request has no bound.
constexpr size_t kEndlessBytes = size_t{64} << 20;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A raw client connection, plain or TLS (without verifying the server: what
// is tested is what the server does with the bytes).
class RawConnection {
 public:
  RawConnection(int port, bool tls) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        ERR_clear_error();
        throw std::runtime_error("handshake failed");
      }
    }
    // From here on nothing blocks: what the server sends unasked (a TLS
    // session ticket) must not stall a client that is still sending.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ERR_clear_error();
    ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server takes no more.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      short wait = POLLOUT;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
          int err = SSL_get_error(ssl_, 0);
          ERR_clear_error();
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
          if (err == SSL_ERROR_WANT_READ) wait = POLLIN;
          n = 0;
        }
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        n = r < 0 ? 0 : static_cast<size_t>(r);
      }
      if (n == 0) {
        pollfd p{fd_, wait, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }

  // Reads what has come within `ms`; false at the end of the connection.
  bool Fill(int ms) {
    if (closed_) return false;
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return true;
    }
    char buf[16384];
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl_, static_cast<int>(n));
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      }
    } else {
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    }
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The status of the answer, once its status line has come.
  std::optional<int> Status() const {
    if (in_.size() < 12 || !in_.starts_with("HTTP/1.1 ")) return std::nullopt;
    return std::stoi(in_.substr(9, 3));
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return in_; }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool closed_ = false;
};

struct Port {
  std::string name;
  int port;
  bool tls = false;
};

// What the raw client sends: `first`, then `again` over and over (when not
// empty) until the server answers or ends the connection.
struct Case {
  std::string name;
  std::string first;
  std::string again;
  std::vector<int> statuses;  // one of which answers it
};

std::vector<Case> Cases() {
  std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  return {
      {"malformed request line", "GARBAGE\r\n\r\n", "", {400}},
      {"binary junk", std::string("\x16\x03\x01\x00\xff\x01\x00\x00\r\n\r\n", 12), "", {400}},
      {"request line without a version", "GET /healthz\r\n\r\n", "", {400}},
      {"unknown protocol version", "GET / HTTP/3.7\r\nHost: x\r\n\r\n", "", {505}},
      {"HTTP/2 prior-knowledge preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings,
       "",
       {400, 505}},
      {"declared length past every limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n",
       "",
       {413}},
      {"both framings",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "",
       {400}},
      {"endless header line", "GET / HTTP/1.1\r\nX-Long: ", std::string(16 << 10, 'a'), {431}},
      {"endless header fields",
       "GET / HTTP/1.1\r\nHost: x\r\n",
       "X-Field: " + std::string(100, 'b') + "\r\n",
       {431}},
      {"endless chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "4000\r\n" + std::string(0x4000, 'c') + "\r\n",
       {413, 503}},
      {"endless chunk-size line",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;",
       std::string(1024, 'e'),
       {400}},
  };
}

// Sends `c` to `port`, and true when the server answered with one of its
// statuses or, for an endless request, at least ended the connection
// before kEndlessBytes; `why` says what it did otherwise.
bool Refuses(const Port& port, const Case& c, std::string* why) {
  RawConnection conn(port.port, port.tls);
  size_t sent = 0;
  bool taken = conn.Send(c.first);
  sent += c.first.size();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (taken && !c.again.empty() && !conn.Status() && !conn.closed() && sent < kEndlessBytes) {
    taken = conn.Send(c.again);
    sent += c.again.size();
    conn.Fill(0);
  }
  while (!conn.Status() && !conn.closed() && std::chrono::steady_clock::now() < give_up) {
    conn.Fill(100);
  }
  if (sent >= kEndlessBytes) {
    *why = fmt::format("read {} bytes and went on", sent);
    return false;
  }
  std::optional<int> status = conn.Status();
  if (!status) {
    // An endless request may be cut off by a reset that the answer was lost to.
    if (!c.again.empty() && (conn.closed() || !taken)) return true;
    *why = fmt::format("no answer (closed: {}): {:?}", conn.closed(), conn.received());
    return false;
  }
  if (std::find(c.statuses.begin(), c.statuses.end(), *status) == c.statuses.end()) {
    *why = fmt::format("answered {} after {} bytes", conn.received().substr(0, 200), sent);
    return false;
  }
  return true;
}

int Healthz(int port) {
  return platform::http::Client()
      .Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz"})
      .status;
}

TEST(HttpPortsE2ETest, EveryPortRefusesRawAbuseAndTheProbesAreAnswered) {
  testing::FakeKubeServer kube({.tls = true});
  kube.Create({{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", "kvo-sentrel-agent-k8s"}}}});
  kube.Create(nlohmann::json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "kvo-sentrel-agent-k8s", "namespace": "kvo-sentrel-agent-k8s"},
    "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": {
      "metadata": {"labels": {"app": "agent"}},
      "spec": {"containers": [{"name": "agent", "image": "agent:2"}]}}}})"));
  testing::FakeOtlpServer otlp;
  // The webhook runs with a platform server only; the on-premises provider
  // then runs the collector.
  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  testing::TempDir files("http-ports-e2e");
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  std::filesystem::create_directories(files.path() / "certs");
  files.Write("certs/tls.crt", cert.cert_pem);
  files.Write("certs/tls.key", cert.key_pem);
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();

  testing::AgentProcess::Options options;
  auto& c = options.config;
  auto& push = c.general.metrics.push;
  push.enabled = true;
  push.push_endpoint = otlp.address();
  push.plaintext = true;
  push.prometheus.enabled = true;
  push.prometheus.disable_tls = true;
  push.receiver.port = testing::FreePort();
  push.receiver.http_port = testing::FreePort();
  c.agent.project_id = "proj-1";
  c.provider.onprem.host.resource_id = "host-1";
  c.agent.sentrel_server = server.address();
  c.agent.plaintext = true;
  c.agent.access_key = "k-secret";
  c.agent.providers = {"onprem"};
  c.webhook.enabled = true;
  c.webhook.certificate_dir_path = (files.path() / "certs").string();
  options.env = {{"KUBECONFIG", kubeconfig}};
  const std::vector<Port> ports = {
      {"probe", c.general.http.listen_port},
      {"metrics", c.general.metrics.port},
      {"push metrics", push.port},
      {"collector prometheus exporter", push.prometheus.port},
      {"collector OTLP/HTTP receiver", push.receiver.http_port},
      {"webhook", c.webhook.port, true},
  };
  testing::AgentProcess agent(options);
  ASSERT_TRUE(agent.WaitReady(40s)) << ::testing::PrintToString(agent.Log());

  // The collector's servers start beside the agent's own, not before them.
  for (const Port& port : ports) {
    bool listening = false;
    for (int i = 0; i < 400 && !listening; ++i) {
      try {
        RawConnection probe(port.port, port.tls);
        listening = true;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(listening) << port.name << " on " << port.port << ": "
                           << ::testing::PrintToString(agent.Log());
  }

  // Partial requests held open on every port while the cases run: bodies
  // that together declare the webhook's whole budget for reviews in flight
  // (16 MiB), and send one byte.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const Port& port : ports) {
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConnection>(port.port, port.tls));
      held.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5592405\r\n\r\n{");
    }
    for (int i = 0; i < 13; ++i) {
      held.push_back(std::make_unique<RawConnection>(port.port, port.tls));
      held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
    }
  }
  // The API server's reviews are answered meanwhile.
  nlohmann::json review = {
      {"apiVersion", "admission.k8s.io/v1"},
      {"kind", "AdmissionReview"},
      {"request",
       {{"uid", "r-1"},
        {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
        {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
        {"namespace", "data"},
        {"operation", "CREATE"},
        {"userInfo", {{"username", "op"}}},
        {"object",
         {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "p"}, {"namespace", "data"}}},
          {"spec", {{"containers", {{{"name", "app"}, {"image", "app:1"}}}}}}}}}}};
  platform::http::Client webhook(
      platform::http::Client::Options{.ca_file = files.Write("ca.crt", ca.ca().cert_pem).string()});
  auto answer =
      webhook.Do(Context::Background(),
                 {"POST",
                  "https://localhost:" + std::to_string(ports[5].port) + "/inject-sentrel-agent",
                  {{"Content-Type", "application/json"}},
                  review.dump()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  for (const Port& port : ports) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(port.name + ": " + c.name);
      std::string why;
      EXPECT_TRUE(Refuses(port, c, &why)) << why;
      EXPECT_EQ(Healthz(ports[0].port), 200);
    }
  }
  EXPECT_EQ(Healthz(ports[0].port), 200);
  EXPECT_EQ(Healthz(ports[1].port), 200);
  held.clear();

  EXPECT_EQ(agent.Stop(30s), 0);
}

}  // namespace
}  // namespace sentrel::agent
