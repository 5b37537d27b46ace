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
#include <dirent.h>
#include <grpcpp/create_channel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
namespace v1 = sentrel_stream::v1;

std::vector<size_t> Steps() {
  const char* v = std::getenv("RUNNER_STEPS");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "10,100,300");
  std::vector<size_t> out;
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main() {
  log::SetDefault(
      log::Logger(std::make_shared<log::MemorySink>(), log::Format::kJson, log::Level::kError));
  testing::FakeServer server;
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.mode = "standalone";
  cfg.location_id = "bench";
  cfg.heartbeat_interval = 1h;
  dispatcher::RunnerAuthentication auth;
  auth.access_key = "bench-key";
  dispatcher::Dispatcher d(dispatcher::GrpcDispatchConnector(grpc::CreateChannel(
                               server.address(), grpc::InsecureChannelCredentials())),
                           cfg, {dispatcher::WithRunnerAuthentication(auth)});
  dispatcher::RunnerServer runner_server(d, 0, std::nullopt);
  CancelableContext root = WithCancel(Context::Background());
  d.Start(root);
  auto platform = server.AcceptDispatch(WithTimeout(root, 10s));
  if (!platform) {
    std::fprintf(stderr, "runner_client_threads: the dispatcher did not connect\n");
    return 1;
  }
  std::atomic<size_t> answers{0};
  std::jthread reader([&] {
    while (auto m = platform->Receive(root)) {
      if (m->has_runner_message() && m->runner_message().has_echo()) ++answers;
    }
  });

  std::shared_ptr<db::Pgx> pool = db::OpenPool("postgres://nobody@127.0.0.1:1/none");
  std::vector<std::unique_ptr<runner::Runner>> runners;
  const bool names = std::getenv("THREAD_NAMES") != nullptr;
  const size_t base = testing::ThreadsOfThisProcess();
  if (names) std::printf("%s", testing::ThreadNamesOfThisProcess().c_str());
  std::printf("runners  threads  over_base  per_100_runners  seconds\n");
  std::printf("%7d  %7zu  %9d  %15s  %7s\n", 0, base, 0, "-", "-");
  for (size_t step : Steps()) {
    const auto start = std::chrono::steady_clock::now();
    const size_t from = runners.size();
    if (step <= from) continue;
    for (size_t i = from; i < step; ++i) {
      config::RunnerConfiguration settings;
      settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server.port());
      settings.resource_id = "db-" + std::to_string(i);
      settings.runner_id = "r";
      settings.heartbeat_interval = 1h;
      runner::RunnerClient client = runner::NewRunnerClient(settings, {.access_key = "bench-key"});
      runners.push_back(runner::NewRunner(client.client, pool, nullptr, settings));
      runners.back()->Connect(root);
    }
    auto limit = WithTimeout(root, 120s);
    auto registered = [&] {
      size_t n = 0;
      for (const auto& [id, info] : d.runners().Connections()) n += info.Metadata() ? 1 : 0;
      return n;
    };
    while (registered() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    for (size_t i = from; i < step; ++i) {
      v1::ServerMessage m;
      auto* r = m.mutable_runner_message();
      const std::string resource = "db-" + std::to_string(i);
      r->set_message_id("echo-" + std::to_string(i));
      r->set_target_resource(resource);
      r->mutable_selector()->mutable_by_id()->set_id(resource + ":r");
      r->mutable_echo()->set_content("ping");
      platform->Send(m);
    }
    while (answers.load() < step && !limit.Done()) std::this_thread::sleep_for(2ms);
    if (limit.Done()) {
      std::fprintf(stderr, "runner_client_threads: %zu of %zu runners registered, %zu answers\n",
                   registered(), step, answers.load());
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
  root.Cancel();
  reader.join();
  return 0;
}
