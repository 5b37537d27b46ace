// A real dispatcher serving runners, as the tests and benchmarks of many Run
// streams stand on it: access-key authentication, its runner server on a
// free loopback port and its platform link to an in-process fake server,
// started and connected, with what they count of it (runners entered with
// their heartbeat, echo answers that reach the server).
#pragma once

#include <grpcpp/create_channel.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/stream/mail_executor.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel::testing {

class ServedDispatcher {
 public:
  struct Options {
    std::string access_key;
    // The executor of the runners' mailboxes; the dispatcher's default when
    // unset.
    std::optional<link::stream::MailExecutorOptions> runner_mail;
  };

  explicit ServedDispatcher(Options options)
      : dispatcher_(link::dispatcher::GrpcDispatchConnector(
                        grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
                    Configuration(), DispatcherOptions(options)),
        runner_server_(dispatcher_, 0, std::nullopt),
        root_(WithCancel(Context::Background())) {
    dispatcher_.Start(root_);
    platform_ = server_.AcceptDispatch(WithTimeout(root_, std::chrono::seconds(10)));
    // Runners are served once the Dispatch stream's first heartbeat is written.
    for (int i = 0; platform_ && i < 10000 && !dispatcher_.ServingRunners(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ServedDispatcher() {
    root_.Cancel();
    if (reader_.joinable()) reader_.join();
  }
  ServedDispatcher(const ServedDispatcher&) = delete;
  ServedDispatcher& operator=(const ServedDispatcher&) = delete;

  // False when the dispatcher did not connect to the fake server.
  bool connected() const { return platform_ != nullptr; }
  link::dispatcher::Dispatcher& dispatcher() { return dispatcher_; }
  link::dispatcher::RunnerServer& runner_server() { return runner_server_; }
  std::string runner_address() const {
    return "127.0.0.1:" + std::to_string(runner_server_.port());
  }
  const CancelableContext& root() const { return root_; }
  FakeDispatchStream& platform() { return *platform_; }

  // Runners entered with their heartbeat.
  size_t EnteredRunners() {
    size_t n = 0;
    for (const auto& [id, info] : dispatcher_.runners().Connections()) n += info.Metadata() ? 1 : 0;
    return n;
  }
  // Waits up to `limit` for `n` entered runners; how many are entered.
  size_t WaitEntered(size_t n, Duration limit) {
    for (auto end = SteadyClock::now() + limit; EnteredRunners() < n && SteadyClock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return EnteredRunners();
  }

  // From now on counts the echo answers that reach the server.
  void CountEchoAnswers() {
    reader_ = std::jthread([this] {
      while (auto m = platform_->Receive(root_)) {
        if (!m->has_runner_message() || !m->runner_message().has_echo()) continue;
        std::lock_guard lock(mu_);
        ++echo_answers_;
        answered_.insert(m->runner_message().target_resource());
        cv_.notify_all();
      }
    });
  }
  size_t EchoAnswers() {
    std::lock_guard lock(mu_);
    return echo_answers_;
  }
  // The target resources of the echo answers so far.
  std::set<std::string> Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Waits until `n` resources have answered; false when `ctx` ends first.
  bool WaitAnswered(const Context& ctx, size_t n) {
    std::unique_lock lock(mu_);
    return WaitUntil(ctx, cv_, lock, [&] { return answered_.size() >= n; });
  }

  // Routes an echo request to the runner `resource`:r; false when the
  // platform's stream has ended.
  bool SendEcho(size_t i, const std::string& resource) {
    sentrel_stream::v1::ServerMessage m;
    auto* r = m.mutable_runner_message();
    r->set_message_id("echo-" + std::to_string(i));
    r->set_target_resource(resource);
    r->mutable_selector()->mutable_by_id()->set_id(resource + ":r");
    r->mutable_echo()->set_content("ping");
    return platform_->Send(m);
  }

 private:
  static config::DispatcherConfiguration Configuration() {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "loc-1";
    cfg.heartbeat_interval = std::chrono::hours(1);
    return cfg;
  }
  static std::vector<link::dispatcher::DispatcherOption> DispatcherOptions(const Options& options) {
    link::dispatcher::RunnerAuthentication auth;
    auth.access_key = options.access_key;
    std::vector<link::dispatcher::DispatcherOption> out{
        link::dispatcher::WithRunnerAuthentication(auth)};
    if (options.runner_mail)
      out.push_back(link::dispatcher::WithRunnerMailExecutor(*options.runner_mail));
    return out;
  }

  FakeServer server_;
  link::dispatcher::Dispatcher dispatcher_;
  link::dispatcher::RunnerServer runner_server_;
  CancelableContext root_;
  std::shared_ptr<FakeDispatchStream> platform_;
  std::mutex mu_;  // guards what the reader counts
  std::condition_variable_any cv_;
  size_t echo_answers_ = 0;
  std::set<std::string> answered_;
  std::jthread reader_;
};

}  // namespace sentrel::testing
