// Hundreds of runners in one process, each with a Run stream of its own to
// the real dispatcher's runner server on loopback.
#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "db/connect.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "testing/fake_server/fake_server.h"
#include "testing/threads.h"

namespace sentrel::runner {
namespace {

using namespace std::chrono_literals;
using sentrel_stream::v1::ServerMessage;

// Every runner is entered with its heartbeat and answers the echo request
// the server routes to it, and the runners hold no thread of their own: the
// process's threads beyond those it had with one runner are at most the
// runners' shared executor and gRPC's own.
TEST(RunnerCrowdTest, ManyRunnersShareAFixedNumberOfThreads) {
  constexpr size_t kRunners = 300;
  testing::FakeServer platform_server;
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.mode = "standalone";
  cfg.location_id = "loc-1";
  cfg.heartbeat_interval = 1h;
  dispatcher::RunnerAuthentication auth;
  auth.access_key = "crowd-key";
  dispatcher::Dispatcher dispatcher(
      dispatcher::GrpcDispatchConnector(
          grpc::CreateChannel(platform_server.address(), grpc::InsecureChannelCredentials())),
      cfg,
      {dispatcher::WithRunnerAuthentication(auth),
       dispatcher::WithRunnerMailExecutor({.name = "served", .threads = 2, .max_threads = 4})});
  dispatcher::RunnerServer runner_server(dispatcher, 0, std::nullopt);
  CancelableContext root = WithCancel(Context::Background());
  dispatcher.Start(root);
  auto platform = platform_server.AcceptDispatch(WithTimeout(root, 10s));
  ASSERT_TRUE(platform);
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::string> answered;  // target resources of the forwarded answers
  std::jthread reader([&] {
    while (auto m = platform->Receive(root)) {
      if (!m->has_runner_message() || !m->runner_message().has_echo()) continue;
      std::lock_guard lock(mu);
      answered.insert(m->runner_message().target_resource());
      cv.notify_all();
    }
  });
  auto entered = [&] {
    size_t n = 0;
    for (const auto& [id, info] : dispatcher.runners().Connections())
      n += info.Metadata() != nullptr;
    return n;
  };
  auto wait_entered = [&](size_t n) {
    for (auto limit = SteadyClock::now() + 60s; entered() < n && SteadyClock::now() < limit;) {
      std::this_thread::sleep_for(2ms);
    }
    return entered();
  };

  // No database answers: each heartbeat reports no capabilities.
  std::shared_ptr<db::Pgx> pool = db::OpenPool("postgres://nobody@127.0.0.1:1/none");
  std::vector<std::unique_ptr<Runner>> runners;
  auto open = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      config::RunnerConfiguration settings;
      settings.dispatcher_server = "127.0.0.1:" + std::to_string(runner_server.port());
      settings.resource_id = "db-" + std::to_string(runners.size());
      settings.runner_id = "r";
      settings.heartbeat_interval = 1h;
      RunnerClient client = NewRunnerClient(settings, {.access_key = "crowd-key"});
      runners.push_back(NewRunner(client.client, pool, nullptr, settings));
      runners.back()->Connect(root);
    }
  };
  // One runner first, so that what starts once (the shared executor,
  // gRPC's callback machinery) is running when the base is taken.
  open(1);
  ASSERT_EQ(wait_entered(1), 1u);
  const size_t base = testing::ThreadsOfThisProcess();
  open(kRunners - 1);
  ASSERT_EQ(wait_entered(kRunners), kRunners);
  for (size_t i = 0; i < kRunners; ++i) {
    ServerMessage m;
    auto* r = m.mutable_runner_message();
    const std::string resource = "db-" + std::to_string(i);
    r->set_message_id("echo-" + std::to_string(i));
    r->set_target_resource(resource);
    r->mutable_selector()->mutable_by_id()->set_id(resource + ":r");
    r->mutable_echo()->set_content("ping");
    ASSERT_TRUE(platform->Send(m));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        WaitUntil(WithTimeout(root, 60s), cv, lock, [&] { return answered.size() == kRunners; }))
        << answered.size() << " of " << kRunners << " answered";
  }
  const size_t grpc_executor = 2 * std::max(1u, std::thread::hardware_concurrency());
  const size_t allowed = base + kRunnerMailExecutor.max_threads + grpc_executor;
  const size_t threads = testing::ThreadsOfThisProcess();
  EXPECT_LE(threads, allowed) << "base " << base;
  EXPECT_LT(threads, kRunners) << "base " << base;
  runners.clear();  // each one cancels its call and waits for gRPC to be done with it
  for (auto limit = SteadyClock::now() + 60s;
       dispatcher.runners().Count() > 0 && SteadyClock::now() < limit;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(dispatcher.runners().Count(), 0u);
  root.Cancel();
}

}  // namespace
}  // namespace sentrel::runner
