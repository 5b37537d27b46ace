// What runner streams cost the dispatcher's process in threads: the
// dispatcher with access-key authentication and its runner server on
// loopback, the platform link to an in-process fake server, and runners on
// gRPC callback reactors (no thread of their own) opened in steps
// (STREAM_STEPS, "10,100,300"). At each step every runner has been entered
// with its heartbeat and has answered one echo request that the server
// routed to it, and the answer has reached the server; the process's threads
// (/proc/self/task) are printed against the count before the first runner,
// measured in the same run; THREAD_NAMES=1 adds the threads by name.
#include <grpcpp/create_channel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_dispatcher.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"
#include "testing/runner/runner_crowd.h"
#include "testing/threads.h"

namespace {

using namespace sentrel;
using namespace std::chrono_literals;

}  // namespace

int main() {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  bench::BenchDispatcher bench("runner_stream_threads");
  if (!bench.connected()) return 1;
  // The forwarded answers, counted as they reach the server.
  bench.CountEchoAnswers();

  testing::RunnerCrowd crowd(bench.runner_address(), bench::kBenchAccessKey);
  const bool names = std::getenv("THREAD_NAMES") != nullptr;
  const size_t base = testing::ThreadsOfThisProcess();
  if (names) std::printf("%s", testing::ThreadNamesOfThisProcess().c_str());
  std::printf("streams  threads  over_base  per_100_streams  seconds\n");
  std::printf("%7d  %7zu  %9d  %15s  %7s\n", 0, base, 0, "-", "-");
  for (size_t step : bench::StepsFrom("STREAM_STEPS")) {
    const auto start = std::chrono::steady_clock::now();
    const size_t from = crowd.size();
    if (step <= from) continue;
    crowd.Open(step - from);
    auto limit = WithTimeout(bench.root(), 60s);
    while (bench.EnteredRunners() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    for (size_t i = from; i < step; ++i) bench.SendEcho(i, crowd.Resource(i));
    while (bench.EchoAnswers() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    if (limit.Done()) {
      std::fprintf(stderr, "runner_stream_threads: %zu of %zu runners registered, %zu answers\n",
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
  return 0;
}
