// Hundreds of runners in one process, each with a Run stream of its own to
// the real dispatcher's runner server on loopback.
#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "db/connect.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "testing/runner/served_dispatcher.h"
#include "testing/threads.h"

namespace sentrel::link::runner {
namespace {

using namespace std::chrono_literals;
using sentrel_stream::v1::ServerMessage;

// Every runner is entered with its heartbeat and answers the echo request
// the server routes to it, and the runners hold no thread of their own: the
// process's threads beyond those it had with one runner are at most the
// runners' shared executor and gRPC's own.
TEST(RunnerCrowdTest, ManyRunnersShareAFixedNumberOfThreads) {
  constexpr size_t kRunners = 300;
  testing::ServedDispatcher served({.access_key = "crowd-key",
                                    .runner_mail = link::stream::MailExecutorOptions{
                                        .name = "served", .threads = 2, .max_threads = 4}});
  ASSERT_TRUE(served.connected());
  served.CountEchoAnswers();
  const CancelableContext& root = served.root();

  // No database answers: each heartbeat reports no capabilities.
  std::shared_ptr<db::Pgx> pool = db::OpenPool("postgres://nobody@127.0.0.1:1/none");
  std::vector<std::unique_ptr<Runner>> runners;
  auto open = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      config::RunnerConfiguration settings;
      settings.dispatcher_server = served.runner_address();
      settings.resource_id = "db-" + std::to_string(runners.size());
      settings.runner_id = "r";
      settings.heartbeat_interval = 1h;
      RunnerClient client = NewRunnerClient(settings, {.access_key = "crowd-key"});
      runners.push_back(NewRunner(client, pool, nullptr, settings));
      runners.back()->Connect(root);
    }
  };
  // One runner first, so that what starts once (the shared executor,
  // gRPC's callback machinery) is running when the base is taken.
  open(1);
  ASSERT_EQ(served.WaitEntered(1, 60s), 1u);
  const size_t base = testing::ThreadsOfThisProcess();
  open(kRunners - 1);
  ASSERT_EQ(served.WaitEntered(kRunners, 60s), kRunners);
  for (size_t i = 0; i < kRunners; ++i) ASSERT_TRUE(served.SendEcho(i, "db-" + std::to_string(i)));
  ASSERT_TRUE(served.WaitAnswered(WithTimeout(root, 60s), kRunners))
      << served.Answered().size() << " of " << kRunners << " answered";
  const size_t grpc_executor = 2 * std::max(1u, std::thread::hardware_concurrency());
  const size_t allowed = base + kRunnerMailExecutor.max_threads + grpc_executor;
  const size_t threads = testing::ThreadsOfThisProcess();
  EXPECT_LE(threads, allowed) << "base " << base;
  EXPECT_LT(threads, kRunners) << "base " << base;
  runners.clear();  // each one cancels its call and waits for gRPC to be done with it
  for (auto limit = SteadyClock::now() + 60s;
       served.dispatcher().runners().Count() > 0 && SteadyClock::now() < limit;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(served.dispatcher().runners().Count(), 0u);
}

}  // namespace
}  // namespace sentrel::link::runner
