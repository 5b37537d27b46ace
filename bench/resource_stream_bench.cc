// Resource streaming, fake API server to fake platform server, in one run:
//
//   * write-to-arrival latency: one ConfigMap at a time is created, and the
//     time until its JSON arrives at the fake platform server through the
//     stream controller and the dispatcher's Dispatch stream is taken
//     (p50, p99), against the informer's own event latency for the same
//     writes (the time until a plain event handler of the same cache sees
//     the object);
//   * a resynchronisation of 5,000 ConfigMaps of 2 KiB (listing from the
//     cache, acknowledged batches of the default 3.8 MB), against listing
//     them with the plain client from the API server.
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "apis/core/register.h"
#include "kube/resourcestream/stream_controller.h"
#include "link/dispatcher/dispatcher.h"
#include "log/log.h"
#include "platform/kube/discovery.h"
#include "platform/kube/manager.h"
#include "platform/kube/object.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
namespace kube = platform::kube;
namespace v1 = sentrel_stream::v1;
using json::Json;

const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

Json ConfigMap(const std::string& name, size_t pad) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"data", {{"payload", std::string(pad, 'x')}}}};
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sees the informer's events for the named objects.
class Arrivals : public kube::EventHandler {
 public:
  void OnAdd(const kube::ObjectPtr& o) override { Mark(*o); }
  void OnUpdate(const kube::ObjectPtr&, const kube::ObjectPtr& o) override { Mark(*o); }
  void OnDelete(const kube::ObjectPtr&, bool) override {}
  SteadyClock::time_point Wait(const std::string& name) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.count(name) != 0; });
    return seen_[name];
  }

 private:
  void Mark(const Json& o) {
    std::lock_guard lock(mu_);
    seen_.emplace(kube::NameOf(o), SteadyClock::now());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SteadyClock::time_point> seen_;
};

class Sender : public link::dispatcher::ResourceSender {
 public:
  explicit Sender(link::dispatcher::Dispatcher& d) : d_(d) {}
  Duration FinalizerRemovalTimeout() const override { return 10min; }
  bool IsShuttingDown() const override { return false; }
  void SendResourceUpdate(const Json& o) override { d_.SendResourceUpdate(o); }
  void SendSynchronousResourcesUpdate(const Context& ctx, std::span<const Json> o) override {
    d_.SendSynchronousResourcesUpdate(ctx, o);
  }
  bool SupportsStreamFinalizer() const override { return false; }

 private:
  link::dispatcher::Dispatcher& d_;
};

int Main() {
  log::Configure("warn", false);
  CancelableContext root = WithCancel(Context::Background());
  testing::FakeKubeServer fake;
  testing::FakeServer server;
  platform::kube::meta::Scheme scheme;
  apis::core::AddToScheme(scheme);
  kube::RestConfig rc;
  rc.host = fake.url();
  auto rest = std::make_shared<kube::RestClient>(rc);
  auto mapper = std::make_shared<kube::RestMapper>(std::make_shared<kube::Discovery>(rest));
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.mode = "standalone";
  cfg.location_id = "bench";
  cfg.heartbeat_interval = 1h;
  link::dispatcher::Dispatcher d(link::dispatcher::GrpcDispatchConnector(grpc::CreateChannel(
                                     server.address(), grpc::InsecureChannelCredentials())),
                                 cfg);
  d.Start(root);
  auto stream = server.AcceptDispatch(root);
  kube::Manager manager(rest, mapper, {.scheme = &scheme, .sync_period = Duration::zero()});
  manager.Start(root);
  Sender sender(d);
  sentrel::kube::resourcestream::ResourceStreamSender streamer(root, {.gvk = kConfigMap}, sender,
                                                               manager, d.synced_versions());
  auto arrivals = std::make_shared<Arrivals>();
  manager.cache().GetInformer(root, kConfigMap)->AddEventHandler(arrivals);
  manager.WaitForCacheSync(root);

  // Latency, one object at a time.
  kube::ResourceClient cms = kube::ResourceForKind(root, rest, *mapper, kConfigMap, "default");
  constexpr int kWrites = 300;
  std::vector<double> arrival, informer;
  for (int i = 0; i < kWrites; ++i) {
    std::string name = "lat-" + std::to_string(i);
    auto start = SteadyClock::now();
    cms.Create(root, ConfigMap(name, 200));
    for (;;) {
      auto m = stream->Receive(root);
      if (!m) return 1;
      const auto& l = m->location_message();
      if (!l.has_kubernetes_resources() || l.kubernetes_resources().resources_size() != 1) continue;
      if (Json::parse(l.kubernetes_resources().resources(0))["metadata"]["name"] != name) continue;
      arrival.push_back(Ms(SteadyClock::now() - start));
      break;
    }
    informer.push_back(Ms(arrivals->Wait(name) - start));
  }
  std::printf("write-to-arrival over %d writes: p50 %.3f ms, p99 %.3f ms\n", kWrites,
              Percentile(arrival, 0.5), Percentile(arrival, 0.99));
  std::printf("informer event latency, same writes: p50 %.3f ms, p99 %.3f ms\n",
              Percentile(informer, 0.5), Percentile(informer, 0.99));

  // Resynchronisation of 5,000 ConfigMaps of 2 KiB against a plain list.
  constexpr int kObjects = 5000;
  for (int i = 0; i < kObjects; ++i) fake.Create(ConfigMap("sync-" + std::to_string(i), 2048));
  while (manager.cache().List(root, kConfigMap).size() < static_cast<size_t>(kObjects + kWrites)) {
    std::this_thread::sleep_for(5ms);
  }
  // Let the single-object sends of the new objects drain.
  std::this_thread::sleep_for(2s);
  std::jthread acker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto m = stream->Receive(WithTimeout(root, 200ms));
      if (!m) continue;
      const auto& l = m->location_message();
      if (l.message_id().rfind("resource-stream-", 0) != 0) continue;
      v1::ServerMessage ack;
      ack.mutable_location_message()->set_correlation_id(l.correlation_id());
      ack.mutable_location_message()->mutable_ack()->set_status(v1::STATUS_COMPLETE);
      stream->Send(ack);
    }
  });
  auto start = SteadyClock::now();
  streamer.RefreshStreamResources(root);
  double resync = Ms(SteadyClock::now() - start);
  acker.request_stop();
  acker.join();
  start = SteadyClock::now();
  size_t listed = 0;
  std::string token;
  do {
    Json page = cms.List(root, {.limit = 500, .continue_token = token});
    listed += page["items"].size();
    token = page["metadata"].value("continue", "");
  } while (!token.empty());
  double list = Ms(SteadyClock::now() - start);
  std::printf(
      "resync of %d ConfigMaps of 2 KiB (+%d small): %.1f ms; plain client list of %zu: "
      "%.1f ms; ratio %.2f\n",
      kObjects, kWrites, resync, listed, list, resync / list);
  root.Cancel();
  manager.Shutdown();
  return 0;
}

}  // namespace
}  // namespace sentrel

int main() { return sentrel::Main(); }
