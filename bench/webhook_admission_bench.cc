// Latency of the pod-injection webhook's admission of a database pod over
// HTTPS, against an allow-all handler registered on the same server and
// called over the same kind of kept-alive connection in the same run.
//
// The injection handler does what it does in a cluster: it decodes the pod,
// reads the owner cluster twice from an API server (the fake, over loopback
// HTTP: the group-owner check and the cluster itself), builds the container,
// volumes and labels, renders the injected configuration (the JSON that its
// documented YAML reads back as) and answers with the JSON patch. The allow-all handler shares
// everything up to the handler: TLS, HTTP, the review's decoding and the answer's encoding.
//
// Prints p50 and p99 of each and their ratio. Usage: webhook_admission_bench [REVIEWS]
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace {

using sentrel::json::Json;
using Steady = std::chrono::steady_clock;

Json DatabasePod() {
  Json env = Json::array();
  for (int i = 0; i < 12; ++i) {
    env.push_back({{"name", "SETTING_" + std::to_string(i)}, {"value", "v" + std::to_string(i)}});
  }
  return {{"apiVersion", "v1"},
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
               {"env", env},
               {"resources", {{"limits", {{"cpu", "2"}, {"memory", "4Gi"}}}}},
               {"volumeMounts", {{{"name", "scratch-data"}, {"mountPath", "/run"}}}}}}},
            {"volumes",
             {{{"name", "pgdata"}, {"persistentVolumeClaim", {{"claimName", "shop-1"}}}},
              {{"name", "scratch-data"}, {"emptyDir", Json::object()}}}}}}};
}

std::string ReviewText() {
  Json review = {{"apiVersion", "admission.k8s.io/v1"},
                 {"kind", "AdmissionReview"},
                 {"request",
                  {{"uid", "705ab4f5-6393-11e8-b7cc-42010a800002"},
                   {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                   {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
                   {"namespace", "data"},
                   {"operation", "CREATE"},
                   {"userInfo", {{"username", "system:serviceaccount:data:operator"}}},
                   {"object", DatabasePod()}}}};
  return review.dump();
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sentrel;
  int reviews = argc > 1 ? std::atoi(argv[1]) : 2000;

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
  testing::TempDir dir("webhook-admission-bench");
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  dir.Write("tls.crt", cert.cert_pem);
  dir.Write("tls.key", cert.key_pem);
  platform::webhook::Server server(platform::webhook::Server::Options{
      .host = "127.0.0.1", .port = 0, .cert_dir = dir.str(), .keep_alive_max_requests = 1000000});
  server.Register("/inject", [&](const Context& ctx, const platform::webhook::AdmissionRequest& r) {
    return inject.Handle(ctx, r);
  });
  server.Register("/allow", [](const Context&, const platform::webhook::AdmissionRequest&) {
    return platform::webhook::Allowed();
  });
  server.Start(Context::Background());

  const std::string& pem = ca.ca().cert_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* ca_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto connect = [&] {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_cert);
    c->set_ca_cert_store(store);
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    return c;
  };
  std::string body = ReviewText();
  auto measure = [&](const char* path) {
    auto c = connect();
    std::vector<double> micros;
    for (int i = 0; i < reviews + reviews / 10; ++i) {
      auto start = Steady::now();
      auto res = c->Post(path, body, "application/json");
      double us = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
      if (!res || res->status != 200 || res->body.find("\"allowed\":true") == std::string::npos) {
        std::fprintf(stderr, "review to %s failed\n", path);
        std::exit(1);
      }
      if (i >= reviews / 10) micros.push_back(us);  // the first tenth warms up
    }
    return micros;
  };
  // Alternate rounds so that both see the same machine load.
  std::vector<double> injected, allowed;
  for (int round = 0; round < 4; ++round) {
    auto a = measure("/allow");
    auto b = measure("/inject");
    allowed.insert(allowed.end(), a.begin(), a.end());
    injected.insert(injected.end(), b.begin(), b.end());
  }
  X509_free(ca_cert);
  double ip50 = Percentile(injected, 0.50), ip99 = Percentile(injected, 0.99);
  double ap50 = Percentile(allowed, 0.50), ap99 = Percentile(allowed, 0.99);
  std::printf("review bytes %zu, %zu reviews each\n", body.size(), injected.size());
  std::printf("%-28s p50 %8.1f us  p99 %8.1f us\n", "allow-all handler", ap50, ap99);
  std::printf("%-28s p50 %8.1f us  p99 %8.1f us\n", "injection handler", ip50, ip99);
  std::printf(
      "injection / allow-all: p50 %.2fx, p99 %.2fx (the injection includes two "
      "cluster reads from the API server over loopback)\n",
      ip50 / ap50, ip99 / ap99);
  return 0;
}
