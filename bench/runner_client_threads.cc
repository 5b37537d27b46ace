// What runners cost the agent's process in threads: real runners (the
// agent's stream clients, one per database) opened in steps (RUNNER_STEPS,
// "10,100,300") against the dispatcher's runner server on loopback in the same
// process, whose platform link goes to an in-process fake server. At each step
// every runner has been entered with its heartbeat (its database does not
// answer: no capabilities) and has answered one echo request that the server
// routed to it, and the answer has reached the server; the process's threads
// (/proc/self/task) are printed against the count with the dispatcher up and
// no runner, measured in the same run; THREAD_NAMES=1 adds the threads by
// name. The runners' own API is all it uses, so the same source measures any
// version of the stream client.
#include <grpcpp/create_channel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_dispatcher.h"
#include "db/connect.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"
#include "testing/threads.h"

namespace {

using namespace sentrel;
using namespace std::chrono_literals;

}  // namespace

int main() {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  bench::BenchDispatcher bench("runner_client_threads");
  if (!bench.connected()) return 1;
  bench.CountEchoAnswers();

  std::shared_ptr<db::Pgx> pool = db::OpenPool("postgres://nobody@127.0.0.1:1/none");
  std::vector<std::unique_ptr<link::runner::Runner>> runners;
  const bool names = std::getenv("THREAD_NAMES") != nullptr;
  const size_t base = testing::ThreadsOfThisProcess();
  if (names) std::printf("%s", testing::ThreadNamesOfThisProcess().c_str());
  std::printf("runners  threads  over_base  per_100_runners  seconds\n");
  std::printf("%7d  %7zu  %9d  %15s  %7s\n", 0, base, 0, "-", "-");
  for (size_t step : bench::StepsFrom("RUNNER_STEPS")) {
    const auto start = std::chrono::steady_clock::now();
    const size_t from = runners.size();
    if (step <= from) continue;
    for (size_t i = from; i < step; ++i) {
      config::RunnerConfiguration settings;
      settings.dispatcher_server = bench.runner_address();
      settings.resource_id = "db-" + std::to_string(i);
      settings.runner_id = "r";
      settings.heartbeat_interval = 1h;
      link::runner::RunnerClient client =
          link::runner::NewRunnerClient(settings, {.access_key = bench::kBenchAccessKey});
      runners.push_back(link::runner::NewRunner(client, pool, nullptr, settings));
      runners.back()->Connect(bench.root());
    }
    auto limit = WithTimeout(bench.root(), 120s);
    while (bench.EnteredRunners() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    for (size_t i = from; i < step; ++i) bench.SendEcho(i, "db-" + std::to_string(i));
    while (bench.EchoAnswers() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    if (limit.Done()) {
      std::fprintf(stderr, "runner_client_threads: %zu of %zu runners registered, %zu answers\n",
                   bench.EnteredRunners(), step, bench.EchoAnswers());
      return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t now = testing::ThreadsOfThisProcess();
    const long over = static_cast<long>(now) - static_cast<long>(base);
    std::printf("%7zu  %7zu  %9ld  %15.1f  %7.2f\n", step, now, over, 100.0 * over / step, seconds);
    if (names) std::printf("%s", testing::ThreadNamesOfThisProcess().c_str());
  }
  runners.clear();
  return 0;
}
