// A burst of large admission reviews at the pod-injection webhook: N reviews
// of M MiB each (a pod with K annotations), posted at once over HTTPS, each
// on its own connection, as the API server does when many large pods are
// created together. Prints how the reviews were answered (allowed, refused
// with a status, failed calls), the time until the last answer (the drain
// time), the answer times, and the resident memory of the server process:
// idle before the burst, at its peak, and a few seconds after the last answer.
// The baseline, measured in the same run, is one such review alone.
//
// The server is a child process of this program (the same executable with
// --serve): the real injection handler on the admission server, reading the
// pod's owner cluster from a fake API server in that process.
//
// With --holders H, H further connections hold reviews that together
// declare the server's whole budget of review bytes in flight (16 MiB) and
// send them 2 bytes a second, each reopened as soon as the server ends it,
// from before the burst to its end: a careless or hostile client beside the
// API server (`--holders 3 --reviews 39 --mib 0.01 --keys 10`).
//
// Usage: webhook_burst [--reviews N] [--mib M] [--keys K] [--after S]
//                      [--holders H] [--serve-binary PATH]
// The defaults (64 reviews of 6.5 MiB with 10,000 annotations, 5 s after)
// take a few seconds with the webhook's limits in force, and less than a
// minute without them. --serve-binary runs the server of another build of
// this program (say, before a change).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/shared_scheme.h"
#include "kube/webhook/inject_webhook.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "platform/webhook/server.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace {

using sentrel::json::Json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the server (--serve) ----

int Serve() {
  using namespace sentrel;
  ::signal(SIGPIPE, SIG_IGN);
  // Every thread started from here on leaves SIGTERM to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  testing::FakeKubeServer kube;
  kube.AddKind({"postgresql.pg.kvo.io", "v1", "Cluster", "clusters"});
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "data"}}}});
  kube.Create({{"apiVersion", "postgresql.pg.kvo.io/v1"},
               {"kind", "Cluster"},
               {"metadata", {{"name", "shop"}, {"namespace", "data"}}},
               {"spec", {{"instances", 3}, {"bootstrap", {{"initdb", {{"database", "shop"}}}}}}}});
  auto rest =
      std::make_shared<platform::kube::RestClient>(platform::kube::RestConfig{.host = kube.url()});
  auto mapper = std::make_shared<platform::kube::RestMapper>(
      std::make_shared<platform::kube::Discovery>(rest));
  platform::kube::meta::Scheme scheme;
  apis::AddSharedKinds(scheme);
  platform::kube::ApiReader reader(rest, mapper);
  platform::kube::DelegatingClient client(reader, rest, mapper, &scheme);

  config::AgentConfiguration cfg;
  cfg.webhook.enabled = true;
  cfg.webhook.project_id_configuration = {"static", "p-1", ""};
  cfg.webhook.resource_id_configuration = {"uid", "", ""};
  cfg.agent.access_key = "k";
  cfg.agent.root_ca_path = "/etc/ca.crt";
  cfg.container.sentrel_server = "server.example:443";
  kube::webhook::InjectWebhook inject(cfg, "registry.example.com/sentrel-agent:2.0", reader,
                                      client);

  testing::TestCA ca;
  testing::TempDir dir("webhook-burst");
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  dir.Write("tls.crt", cert.cert_pem);
  dir.Write("tls.key", cert.key_pem);
  std::string ca_file = dir.Write("ca.crt", ca.ca().cert_pem).string();
  // The webhook's defaults, as the agent runs it.
  platform::webhook::Server::Options options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.cert_dir = dir.str();
  platform::webhook::Server server(options);
  server.Register("/inject", [&](const Context& ctx, const platform::webhook::AdmissionRequest& r) {
    return inject.Handle(ctx, r);
  });
  server.Start(Context::Background());
  std::cout << "ready " << server.port() << " " << ca_file << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown();
  return 0;
}

// ---- the client ----

Json LargePod(double mib, int keys) {
  Json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata",
               {{"name", "shop-1"},
                {"namespace", "data"},
                {"labels", {{"role", "primary"}, {"cluster", "shop"}}},
                {"ownerReferences",
                 {{{"apiVersion", "postgresql.pg.kvo.io/v1"},
                   {"kind", "Cluster"},
                   {"name", "shop"},
                   {"uid", "6f0d0d43-2f49-4b53-a1c4-2b8b3e0c7a11"},
                   {"controller", true}}}}}},
              {"spec",
               {{"containers",
                 {{{"name", "postgres"},
                   {"image", "registry.example.com/postgresql:16.4"},
                   {"volumeMounts", {{{"name", "scratch-data"}, {"mountPath", "/run"}}}}}}},
                {"volumes", {{{"name", "scratch-data"}, {"emptyDir", Json::object()}}}}}}};
  size_t total = static_cast<size_t>(mib * (1 << 20));
  size_t value_bytes = std::max<size_t>(1, total / static_cast<size_t>(std::max(keys, 1)));
  // Built as a plain map and converted: inserting this many keys one by one
  // into the ordered map of the codec takes long itself.
  nlohmann::json annotations = nlohmann::json::object();
  for (int i = 0; i < keys; ++i) {
    annotations[fmt::format("example.com/note-{:06}", i)] = std::string(value_bytes - 30, 'n');
  }
  pod["metadata"]["annotations"] = Json::parse(annotations.dump());
  return pod;
}

std::string ReviewText(const Json& pod) {
  Json review = {{"apiVersion", "admission.k8s.io/v1"},
                 {"kind", "AdmissionReview"},
                 {"request",
                  {{"uid", "705ab4f5-6393-11e8-b7cc-42010a800002"},
                   {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                   {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
                   {"namespace", "data"},
                   {"operation", "CREATE"},
                   {"userInfo", {{"username", "system:serviceaccount:data:operator"}}},
                   {"object", pod}}}};
  return review.dump();
}

struct Answer {
  int status = 0;  // 0: no answer (connection failed or closed)
  bool allowed = false;
  double ms = 0;
};

// Posts `body` on a new TLS connection (verifying the server against the
// CA) and reads the answer to the end.
Answer Post(int port, SSL_CTX* ctx, const std::string& head, const std::string& body) {
  auto start = Steady::now();
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
      bool sent = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
      for (size_t at = 0; sent && at < body.size();) {
        int n = SSL_write(ssl, body.data() + at,
                          static_cast<int>(std::min<size_t>(body.size() - at, 1 << 20)));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // A refusal may come before the whole body went out; read it either way.
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
  if (got.size() >= 12 && got.rfind("HTTP/1.1 ", 0) == 0) {
    a.status = std::atoi(got.substr(9, 3).c_str());
    a.allowed = got.find("\"allowed\":true") != std::string::npos;
  }
  a.ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  return a;
}

double StatusField(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string k;
  double v = 0;
  while (in >> k) {
    if (k == key + ":") {
      in >> v;
      return v / 1024;
    }
  }
  return 0;
}

// Holds `count` connections that declare `declared` bytes each and send a
// byte of them every half second; reopens each that the server ends.
class Holders {
 public:
  Holders(int port, SSL_CTX* ctx, int count, size_t declared) {
    if (count <= 0) return;
    thread_ = std::jthread([=, this](std::stop_token stop) {
      std::string head = fmt::format(
          "POST /inject?timeout=10s HTTP/1.1\r\nHost: localhost\r\n"
          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
          declared);
      struct Held {
        int fd = -1;
        SSL* ssl = nullptr;
      };
      auto open = [&] {
        Held h;
        h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{5, 0};
        ::setsockopt(h.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(h.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          h.ssl = SSL_new(ctx);
          SSL_set_fd(h.ssl, h.fd);
          SSL_set_tlsext_host_name(h.ssl, "localhost");
          if (SSL_connect(h.ssl) != 1 ||
              SSL_write(h.ssl, head.data(), static_cast<int>(head.size())) <= 0) {
            ERR_clear_error();
          }
        }
        ++opened_;
        return h;
      };
      auto close = [](Held& h) {
        if (h.ssl != nullptr) SSL_free(h.ssl);
        ::close(h.fd);
        ERR_clear_error();
      };
      std::vector<Held> held;
      for (int i = 0; i < count; ++i) held.push_back(open());
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(500ms);
        for (Held& h : held) {
          if (h.ssl == nullptr || SSL_write(h.ssl, "{", 1) <= 0) {
            close(h);
            h = open();
          }
        }
      }
      for (Held& h : held) close(h);
    });
  }
  int opened() const { return opened_.load(); }

 private:
  std::atomic<int> opened_{0};
  std::jthread thread_;
};

std::string Counts(const std::vector<Answer>& answers) {
  std::map<std::string, int> by;
  for (const Answer& a : answers) {
    std::string what = a.status == 0     ? "no answer"
                       : a.status == 200 ? (a.allowed ? "200 allowed" : "200 refused")
                                         : fmt::format("{}", a.status);
    ++by[what];
  }
  std::string out;
  for (const auto& [what, n] : by) out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", what, n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reviews = 64, keys = 10000, after = 5, holders = 0;
  double mib = 6.5;
  std::string serve_binary = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--serve") return Serve();
    if (i + 1 >= argc) break;
    if (arg == "--reviews") reviews = std::atoi(argv[++i]);
    if (arg == "--mib") mib = std::atof(argv[++i]);
    if (arg == "--keys") keys = std::atoi(argv[++i]);
    if (arg == "--after") after = std::atoi(argv[++i]);
    if (arg == "--holders") holders = std::atoi(argv[++i]);
    if (arg == "--serve-binary") serve_binary = argv[++i];
  }
  ::signal(SIGPIPE, SIG_IGN);
  sentrel::testing::Process server({.args = {serve_binary, "--serve"}});
  auto ready =
      server.WaitForStdout([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 30000ms);
  if (!ready) {
    fmt::print("the server did not start\n");
    return 1;
  }
  int port = std::atoi(ready->substr(6).c_str());
  std::string ca_file = ready->substr(ready->find(' ', 6) + 1);
  while (!ca_file.empty() && (ca_file.back() == '\n' || ca_file.back() == '\r')) ca_file.pop_back();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  std::string body = ReviewText(LargePod(mib, keys));
  std::string head = fmt::format(
      "POST /inject?timeout=10s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      body.size());
  fmt::print("server: {}\n", serve_binary);
  fmt::print("{} reviews of {:.2f} MiB ({} annotations) at once, each on a new connection\n",
             reviews, static_cast<double>(body.size()) / (1 << 20), keys);

  std::this_thread::sleep_for(500ms);
  double idle_rss = StatusField(server.pid(), "VmRSS");
  Answer alone = Post(port, ctx, head, body);
  std::this_thread::sleep_for(500ms);
  double alone_rss = StatusField(server.pid(), "VmRSS");

  std::vector<Answer> answers(static_cast<size_t>(reviews));
  std::atomic<double> peak{0};
  std::atomic<bool> done{false};
  std::jthread sampler([&] {
    while (!done.load()) {
      double rss = StatusField(server.pid(), "VmRSS");
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::optional<Holders> holding;
  if (holders > 0) {
    holding.emplace(port, ctx, holders, (size_t{16} << 20) / static_cast<size_t>(holders));
    std::this_thread::sleep_for(1s);
  }
  auto start = Steady::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < reviews; ++i) {
      clients.emplace_back(
          [&, i] { answers[static_cast<size_t>(i)] = Post(port, ctx, head, body); });
    }
  }
  double drain = std::chrono::duration<double>(Steady::now() - start).count();
  int holder_connections = holding ? holding->opened() : 0;
  holding.reset();
  done.store(true);
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  double after_rss = StatusField(server.pid(), "VmRSS");
  double hwm = StatusField(server.pid(), "VmHWM");

  std::vector<double> ms;
  for (const Answer& a : answers) ms.push_back(a.ms);
  std::sort(ms.begin(), ms.end());
  fmt::print(
      "baseline, one review alone: {} in {:.0f} ms; VmRSS {:.1f} MiB idle, {:.1f} after it\n",
      Counts({alone}), alone.ms, idle_rss, alone_rss);
  fmt::print("burst answers: {}\n", Counts(answers));
  if (holders > 0) {
    fmt::print("holders: {} connections declaring {} bytes each, {} opened in all\n", holders,
               (size_t{16} << 20) / static_cast<size_t>(holders), holder_connections);
  }
  fmt::print(
      "drain time {:.1f} s ({:.1f}x the review alone); answer times: first {:.0f} ms, "
      "median {:.0f} ms, last {:.0f} ms\n",
      drain, drain * 1000 / std::max(alone.ms, 1.0), ms.front(), ms[ms.size() / 2], ms.back());
  fmt::print(
      "server VmRSS: peak {:.1f} MiB (VmHWM {:.1f}), {} s after the burst {:.1f} MiB "
      "(idle {:.1f})\n",
      std::max(peak.load(), after_rss), hwm, after, after_rss, idle_rss);
  SSL_CTX_free(ctx);
  server.Signal(SIGTERM);
  server.Wait(10000ms);
  return 0;
}
