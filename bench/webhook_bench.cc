// Cost of the admission webhook server for a typical pod review: a pod of
// two containers (about 3 KB of JSON) that the handler gives a sidecar
// container, two volumes, an annotation and three labels, answered with a
// JSON patch.
//
//   * the patch alone (difference of the two pod versions);
//   * the same review answered by a handler that allows without a patch
//     (decoding and encoding of the envelope without the mutation);
//   * the whole review over HTTPS on loopback, over a kept-alive connection
//     and with a new connection (and TLS handshake) per review, against the
//     same body echoed in the same run by the HTTP server under it, over TLS
//     with the same certificate and in plain HTTP (the transport floors:
//     request and response of the same size, no JSON).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "platform/http/server.h"
#include "platform/webhook/admission.h"
#include "platform/webhook/json_patch.h"
#include "platform/webhook/server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::platform::webhook {
namespace {

Json Container(const std::string& name, int port) {
  Json env = Json::array();
  for (int i = 0; i < 12; ++i) {
    env.push_back(
        {{"name", "SETTING_" + std::to_string(i)}, {"value", "value-" + std::to_string(i)}});
  }
  return {
      {"name", name},
      {"image", "registry.example.com/postgresql:15.4-3"},
      {"command", {"/controller/manager", "instance", "run"}},
      {"ports", {{{"name", "postgresql"}, {"containerPort", port}, {"protocol", "TCP"}}}},
      {"env", env},
      {"resources",
       {{"limits", {{"cpu", "2"}, {"memory", "4Gi"}}},
        {"requests", {{"cpu", "500m"}, {"memory", "2Gi"}}}}},
      {"volumeMounts",
       {{{"name", "pgdata"}, {"mountPath", "/var/lib/postgresql/data"}},
        {{"name", "scratch-data"}, {"mountPath", "/run"}}}},
      {"readinessProbe",
       {{"httpGet", {{"path", "/readyz"}, {"port", 8000}}}, {"periodSeconds", 10}}},
      {"securityContext", {{"allowPrivilegeEscalation", false}, {"runAsNonRoot", true}}},
  };
}

Json TypicalPod() {
  return {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", "pg-main-1"},
        {"namespace", "databases"},
        {"labels",
         {{"cnpg.io/cluster", "pg-main"},
          {"cnpg.io/instanceName", "pg-main-1"},
          {"cnpg.io/podRole", "instance"},
          {"role", "primary"}}},
        {"annotations", {{"cnpg.io/operatorVersion", "1.22.1"}}},
        {"ownerReferences",
         {{{"apiVersion", "postgresql.cnpg.io/v1"},
           {"kind", "Cluster"},
           {"name", "pg-main"},
           {"uid", "6f0d0d43-2f49-4b53-a1c4-2b8b3e0c7a11"},
           {"controller", true},
           {"blockOwnerDeletion", true}}}}}},
      {"spec",
       {{"initContainers", {Container("bootstrap-controller", 0)}},
        {"containers", {Container("postgres", 5432)}},
        {"volumes",
         {{{"name", "pgdata"}, {"persistentVolumeClaim", {{"claimName", "pg-main-1"}}}},
          {{"name", "scratch-data"}, {"emptyDir", Json::object()}}}},
        {"serviceAccountName", "pg-main"},
        {"terminationGracePeriodSeconds", 1800}}},
  };
}

// What the injection handler does to a pod, in size and shape.
Json Inject(const Json& pod, const std::string& uid) {
  Json out = pod;
  Json sidecar = Container("sentrel-agent-" + uid, 8081);
  sidecar["volumeMounts"].push_back(
      {{"name", "sentrel-agent-config-" + uid}, {"mountPath", "/etc/sentrel"}});
  out["spec"]["containers"].push_back(sidecar);
  out["spec"]["volumes"].push_back(
      {{"name", "sentrel-agent-config-" + uid},
       {"downwardAPI",
        {{"items",
          {{{"path", "sentrel_agent.json"},
            {"fieldRef",
             {{"fieldPath", "metadata.annotations['sentrel.io/sentrel-config']"}}}}}}}}});
  out["spec"]["volumes"].push_back({{"name", "podmeta-" + uid}, {"downwardAPI", Json::object()}});
  out["metadata"]["annotations"]["sentrel.io/sentrel-config"] = std::string(1500, 'c');
  out["metadata"]["labels"]["sentrel.io/sentrel-resource-id"] = "pg-main-6f0d0d43";
  out["metadata"]["labels"]["sentrel.io/sentrel-project-id"] = "p-1";
  out["metadata"]["labels"]["agent.sentrel.io/clusterwrapper-name"] = "pg-main-6f0d0d43";
  return out;
}

std::string ReviewText() {
  Json review = {{"apiVersion", "admission.k8s.io/v1"},
                 {"kind", "AdmissionReview"},
                 {"request",
                  {{"uid", "705ab4f5-6393-11e8-b7cc-42010a800002"},
                   {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                   {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
                   {"namespace", "databases"},
                   {"operation", "CREATE"},
                   {"userInfo", {{"username", "system:serviceaccount:cnpg-system:cnpg-manager"}}},
                   {"object", TypicalPod()}}}};
  return review.dump();
}

void BM_CreateJsonPatch(benchmark::State& state) {
  Json pod = TypicalPod();
  Json injected = Inject(pod, "705ab4f5-6393-11e8-b7cc-42010a800002");
  for (auto _ : state) benchmark::DoNotOptimize(CreateJsonPatch(pod, injected));
  state.counters["pod_bytes"] = static_cast<double>(pod.dump().size());
}
BENCHMARK(BM_CreateJsonPatch);

// One webhook server and one echo server for every review benchmark.
struct Servers {
  testing::TestCA ca;
  testing::TempDir dir{"webhook-bench"};
  std::unique_ptr<Server> webhook;
  http::Server echo;
  std::unique_ptr<http::Server> tls_echo;
  X509* ca_cert = nullptr;

  Servers() {
    testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
    dir.Write("tls.crt", cert.cert_pem);
    dir.Write("tls.key", cert.key_pem);
    webhook = std::make_unique<Server>(
        Server::Options{.host = "127.0.0.1", .port = 0, .cert_dir = dir.str()});
    webhook->Register("/inject", [](const Context&, const AdmissionRequest& request) {
      return PatchResponse(request.object, Inject(request.object, request.uid));
    });
    webhook->Register("/allow", [](const Context&, const AdmissionRequest&) { return Allowed(); });
    webhook->Start(Context::Background());
    echo.Handle("/echo", [](const http::Request& r) {
      return http::Response{.content_type = "application/json", .body = r.body};
    });
    echo.Start("127.0.0.1", 0);
    tls_echo = std::make_unique<http::Server>(http::Server::Options{
        .keep_alive_max_requests = 1000,
        .tls = http::TlsFiles{dir.str() + "/tls.crt", dir.str() + "/tls.key"}});
    tls_echo->Handle("/echo", [](const http::Request& r) {
      return http::Response{.content_type = "application/json", .body = r.body};
    });
    tls_echo->Start("127.0.0.1", 0);
    const std::string& pem = ca.ca().cert_pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    ca_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Servers() { X509_free(ca_cert); }

  std::unique_ptr<httplib::SSLClient> Client(int port) const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_cert);
    client->set_ca_cert_store(store);  // the client owns it
    client->enable_server_certificate_verification(true);
    // As the API server's client does.
    client->set_tcp_nodelay(true);
    return client;
  }
};

Servers& Shared() {
  static Servers servers;
  return servers;
}

void Review(benchmark::State& state, bool keep_alive, const char* path = "/inject") {
  std::string body = ReviewText();
  std::unique_ptr<httplib::SSLClient> client = Shared().Client(Shared().webhook->port());
  client->set_keep_alive(keep_alive);
  size_t response_bytes = 0;
  for (auto _ : state) {
    auto res = client->Post(path, body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("review failed");
      break;
    }
    response_bytes = res->body.size();
  }
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["response_bytes"] = static_cast<double>(response_bytes);
}

void BM_Review_Https_KeepAlive(benchmark::State& state) { Review(state, true); }
BENCHMARK(BM_Review_Https_KeepAlive)->UseRealTime();

void BM_AllowReview_Https_KeepAlive(benchmark::State& state) { Review(state, true, "/allow"); }
BENCHMARK(BM_AllowReview_Https_KeepAlive)->UseRealTime();

void BM_Review_Https_NewConnection(benchmark::State& state) { Review(state, false); }
BENCHMARK(BM_Review_Https_NewConnection)->UseRealTime();

// Baselines: the same request echoed as the response, over TLS and in plain
// HTTP.
void BM_Echo_Https_KeepAlive(benchmark::State& state) {
  std::string body = ReviewText();
  std::unique_ptr<httplib::SSLClient> client = Shared().Client(Shared().tls_echo->port());
  client->set_keep_alive(true);
  for (auto _ : state) {
    auto res = client->Post("/echo", body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("echo failed");
      break;
    }
  }
}
BENCHMARK(BM_Echo_Https_KeepAlive)->UseRealTime();

void BM_Echo_Http_KeepAlive(benchmark::State& state) {
  std::string body = ReviewText();
  httplib::Client client("127.0.0.1", Shared().echo.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/echo", body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("echo failed");
      break;
    }
  }
}
BENCHMARK(BM_Echo_Http_KeepAlive)->UseRealTime();

}  // namespace
}  // namespace sentrel::platform::webhook

BENCHMARK_MAIN();
