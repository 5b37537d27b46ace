// The shut-down sweep against the fake API server, in one run: 2,000
// objects with the stream finalizer over four kinds (500 each, 200 to a
// page), stripped by ReleaseStreamFinalizers (up to 4 kinds at once), against
// a single-threaded loop that lists each kind and merge-patches the listed
// objects one by one, as the sweep's first attempt does. Prints finalizers stripped per second for
// both, their ratio, and how many finalizers the sweep's 30 s minimum budget would strip at that
// rate.
//
// The fake serves every request under one lock, so the parallel figure is a
// floor: a real API server handles the four kinds' requests side by side.
#include <chrono>
#include <cstdio>

#include "link/dispatcher/shutdown_sweep.h"
#include "log/log.h"
#include "platform/kube/discovery.h"
#include "platform/kube/manager.h"
#include "platform/kube/object.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel {
namespace {

namespace kube = platform::kube;
using json::Json;

constexpr int kPerKind = 500;

struct BenchKind {
  kube::GroupVersionKind gvk;
  std::string api_version;
};

const BenchKind kBenchKinds[] = {
    {{"", "v1", "ConfigMap"}, "v1"},
    {{"", "v1", "Secret"}, "v1"},
    {{"example.test", "v1", "Widget"}, "example.test/v1"},
    {{"example.test", "v1", "Gizmo"}, "example.test/v1"},
};

class Targeter : public link::dispatcher::StreamFinalizerTargeter {
 public:
  explicit Targeter(kube::GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  std::pair<kube::GroupVersionKind, kube::ListFilter> StreamFinalizerTargets() const override {
    return {gvk_, {}};
  }

 private:
  kube::GroupVersionKind gvk_;
};

void Fill(testing::FakeKubeServer& fake, const std::string& prefix) {
  for (const BenchKind& k : kBenchKinds) {
    for (int i = 0; i < kPerKind; ++i) {
      fake.Create({{"apiVersion", k.api_version},
                   {"kind", k.gvk.kind},
                   {"metadata",
                    {{"name", prefix + std::to_string(i)},
                     {"namespace", "default"},
                     {"labels", {{"app", "db"}}},
                     {"finalizers", {link::dispatcher::StreamFinalizer(), "example.test/keep"}}}}});
    }
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Main() {
  log::SetDefault(log::Logger());
  testing::FakeKubeServer fake;
  fake.AddKind({"example.test", "v1", "Widget", "widgets"});
  fake.AddKind({"example.test", "v1", "Gizmo", "gizmos"});
  kube::RestConfig rc;
  rc.host = fake.url();
  auto rest = std::make_shared<kube::RestClient>(rc);
  auto mapper = std::make_shared<kube::RestMapper>(std::make_shared<kube::Discovery>(rest));
  kube::Manager manager(rest, mapper);
  Context ctx;
  const int total = kPerKind * 4;

  // The single-threaded loop: list each kind, then patch every listed
  // object in turn.
  Fill(fake, "loop-");
  auto start = std::chrono::steady_clock::now();
  int looped = 0;
  for (const BenchKind& k : kBenchKinds) {
    for (const Json& listed : manager.api_reader().List(ctx, k.gvk)) {
      Json changed = listed;
      if (!kube::RemoveFinalizer(changed, link::dispatcher::StreamFinalizer())) continue;
      manager.client().MergePatch(ctx, listed, changed, {.optimistic_lock = true});
      ++looped;
    }
  }
  double loop_s = Seconds(std::chrono::steady_clock::now() - start);

  Fill(fake, "sweep-");
  std::vector<std::shared_ptr<link::dispatcher::StreamFinalizerTargeter>> targets;
  for (const BenchKind& k : kBenchKinds) targets.push_back(std::make_shared<Targeter>(k.gvk));
  double before = link::dispatcher::FinalizersStripped().Value();
  start = std::chrono::steady_clock::now();
  // No Deployment: the sweep runs with its 80 s budget.
  link::dispatcher::ReleaseStreamFinalizers(ctx, manager.api_reader(), manager.client(), targets,
                                            {"agent", "agent"});
  double sweep_s = Seconds(std::chrono::steady_clock::now() - start);
  double swept = link::dispatcher::FinalizersStripped().Value() - before;

  double loop_rate = looped / loop_s, sweep_rate = swept / sweep_s;
  std::printf("objects: %d over 4 kinds (%d each)\n", total, kPerKind);
  std::printf("single-threaded loop: %d stripped in %.3f s, %.0f finalizers/s\n", looped, loop_s,
              loop_rate);
  std::printf("sweep (4 kinds at once): %.0f stripped in %.3f s, %.0f finalizers/s\n", swept,
              sweep_s, sweep_rate);
  std::printf("sweep / loop: %.2fx\n", sweep_rate / loop_rate);
  std::printf("in the 30 s minimum budget at this rate: about %.0f finalizers\n", sweep_rate * 30);
  return swept == total && looped == total ? 0 : 1;
}

}  // namespace
}  // namespace sentrel

int main() { return sentrel::Main(); }
