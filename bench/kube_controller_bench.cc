// The controller run time against the in-process fake API server.
//
//   * event-to-reconcile latency with 1,000 watched ConfigMaps: one object at
//     a time is patched (its annotation carries the send time), and the time
//     until the controller's reconciler reads that version from the cache is
//     taken; median and p99, against a plain watch of the same resource in
//     the same run (the time until the watch event arrives), and the patch's
//     own round trip;
//   * heap held by an informer of 10,000 ConfigMaps (each with managed
//     fields on the server, which the informer drops), against the same
//     objects held as parsed JSON (whole, and without managed fields) and
//     as JSON text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "platform/kube/builder.h"
#include "platform/kube/manager.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::platform::kube {
namespace {

using namespace std::chrono_literals;
using json::Json;
using sentrel::testing::FakeKubeServer;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

Json ConfigMap(int i) {
  return {
      {"kind", "ConfigMap"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", "config-" + std::to_string(i)},
        {"namespace", "default"},
        {"labels", {{"app.kubernetes.io/name", "web"}, {"app.kubernetes.io/part-of", "shop"}}},
        {"annotations", {{"example.com/checksum", "sha256:9f86d081884c7d659a2feaa0c55ad015"}}}}},
      {"data",
       {{"LOG_LEVEL", "info"},
        {"FEATURES", "a,b,c"},
        {"settings.yaml", "server:\n  port: 8080\n  timeout: 30s\n  replicas: 3\n"}}},
  };
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Seen {
  int64_t seq;
  int64_t at_ns;
};

// The sequence number and send time that the patch wrote, if any.
std::optional<std::pair<int64_t, int64_t>> Stamp(const Json& object) {
  const Json& meta = object["metadata"];
  if (!meta.contains("annotations")) return std::nullopt;
  const Json& a = meta["annotations"];
  if (!a.contains("bench/seq")) return std::nullopt;
  return std::make_pair(std::stoll(a["bench/seq"].get<std::string>()),
                        std::stoll(a["bench/sent"].get<std::string>()));
}

void BM_EventToReconcile(benchmark::State& state) {
  constexpr int kObjects = 1000;
  const int kUpdates = static_cast<int>(state.range(0));
  log::SetDefault(log::Logger());
  for (auto _ : state) {
    FakeKubeServer fake;
    for (int i = 0; i < kObjects; ++i) fake.Create(ConfigMap(i));
    RestConfig config;
    config.host = fake.url();
    auto rest = std::make_shared<RestClient>(config);
    auto mapper = std::make_shared<RestMapper>(std::make_shared<Discovery>(rest));
    Context ctx;
    auto root = WithCancel(ctx);

    Channel<Seen> reconciled(100000);
    Manager manager(rest, mapper, {.logger = log::Logger()});
    manager.Start(root);
    ControllerBuilder(manager)
        .For(kConfigMap)
        .Complete(ctx, ReconcilerFunc([&](const Context& c, const Request& r) {
                    Json cm = manager.client().Get(c, kConfigMap, r);
                    if (auto stamp = Stamp(cm)) reconciled.Send(c, {stamp->first, NowNs()});
                    return Result{};
                  }));
    // The baseline: a plain watch of the same resource.
    Channel<Seen> watched(100000);
    ResourceClient client = DynamicClient(rest).Resource(kConfigMaps);
    std::jthread watcher([&] {
      try {
        client.Watch(root, {.resource_version = fake.ResourceVersion()}, [&](WatchEvent&& e) {
          if (auto stamp = Stamp(e.object)) watched.Send(root, {stamp->first, NowNs()});
          return !root.Done();
        });
      } catch (...) {
      }
    });
    manager.WaitForCacheSync(ctx);
    fake.WaitForWatches(2);
    // Let the first reconcile of every object pass.
    std::this_thread::sleep_for(500ms);

    std::vector<double> to_reconcile, to_watch, patch_rtt;
    ResourceClient in_default = client.Namespace("default");
    for (int seq = 1; seq <= kUpdates; ++seq) {
      std::string name = "config-" + std::to_string(seq % kObjects);
      int64_t sent = NowNs();
      in_default.Patch(
          ctx, name, PatchType::kMerge,
          {{"metadata",
            {{"annotations",
              {{"bench/seq", std::to_string(seq)}, {"bench/sent", std::to_string(sent)}}}}}});
      patch_rtt.push_back((NowNs() - sent) / 1e3);
      auto wait = WithTimeout(ctx, 10s);
      for (bool got_r = false, got_w = false; !(got_r && got_w);) {
        if (!got_r) {
          auto r = reconciled.Receive(wait);
          if (!r) break;
          if (r->seq == seq) {
            to_reconcile.push_back((r->at_ns - sent) / 1e3);
            got_r = true;
          }
          continue;
        }
        auto w = watched.Receive(wait);
        if (!w) break;
        if (w->seq == seq) {
          to_watch.push_back((w->at_ns - sent) / 1e3);
          got_w = true;
        }
      }
    }
    root.Cancel();
    manager.Shutdown();
    watcher.join();

    state.counters["reconcile_median_us"] = Percentile(to_reconcile, 0.5);
    state.counters["reconcile_p99_us"] = Percentile(to_reconcile, 0.99);
    state.counters["watch_median_us"] = Percentile(to_watch, 0.5);
    state.counters["watch_p99_us"] = Percentile(to_watch, 0.99);
    state.counters["patch_rtt_median_us"] = Percentile(patch_rtt, 0.5);
    state.counters["median_ratio_to_watch"] =
        Percentile(to_reconcile, 0.5) / Percentile(to_watch, 0.5);
    state.counters["samples"] = static_cast<double>(to_reconcile.size());
  }
}
BENCHMARK(BM_EventToReconcile)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- informer memory -----------------------------------------------------------

size_t Heap() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_InformerMemory(benchmark::State& state) {
  constexpr int kObjects = 10000;
  log::SetDefault(log::Logger());
  for (auto _ : state) {
    FakeKubeServer fake;
    RestConfig config;
    config.host = fake.url();
    auto rest = std::make_shared<RestClient>(config);
    ResourceClient in_default = DynamicClient(rest).Resource(kConfigMaps).Namespace("default");
    Context ctx;
    // Created through the API with a field manager, so that the server keeps
    // managed fields as it would.
    for (int i = 0; i < kObjects; ++i) {
      in_default.Create(ctx, ConfigMap(i), {.field_manager = "kubectl-client-side-apply"});
    }

    // The same objects as the API server sends them, for the baselines.
    Json list = DynamicClient(rest).Resource(kConfigMaps).List(ctx);
    size_t text_bytes = 0;
    for (const Json& item : list["items"]) text_bytes += item.dump().size();
    malloc_trim(0);
    size_t before_parsed = Heap();
    std::vector<Json> parsed;
    parsed.reserve(kObjects);
    for (const Json& item : list["items"]) parsed.push_back(Json::parse(item.dump()));
    size_t parsed_bytes = Heap() - before_parsed;
    parsed.clear();
    parsed.shrink_to_fit();
    malloc_trim(0);
    size_t before_stripped = Heap();
    for (const Json& item : list["items"]) {
      parsed.push_back(Json::parse(item.dump()));
      StripManagedFields(parsed.back());
    }
    size_t stripped_bytes = Heap() - before_stripped;
    parsed.clear();
    parsed.shrink_to_fit();
    list = Json();
    malloc_trim(0);

    size_t before = Heap();
    auto informer =
        std::make_unique<Informer>(DynamicClient(rest).Resource(kConfigMaps), kConfigMap,
                                   InformerOptions{.logger = log::Logger()});
    auto run = WithCancel(ctx);
    informer->Start(run);
    informer->WaitForSync(ctx);
    malloc_trim(0);
    size_t with = Heap();
    informer->Stop();
    informer.reset();
    malloc_trim(0);
    size_t after = Heap();

    double held = static_cast<double>(with > after ? with - after : 0);
    state.counters["informer_MiB_per_10k"] = held / 1048576.0;
    state.counters["informer_growth_MiB"] = static_cast<double>(with - before) / 1048576.0;
    state.counters["parsed_json_MiB_per_10k"] = parsed_bytes / 1048576.0;
    state.counters["parsed_stripped_MiB_per_10k"] = stripped_bytes / 1048576.0;
    state.counters["json_text_MiB_per_10k"] = text_bytes / 1048576.0;
    state.counters["bytes_each"] = held / kObjects;
    state.counters["ratio_to_parsed_json"] = held / static_cast<double>(parsed_bytes);
  }
}
BENCHMARK(BM_InformerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sentrel::platform::kube

BENCHMARK_MAIN();
