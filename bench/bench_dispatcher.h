// The dispatcher as the runner benchmarks run it: access-key authentication
// (kBenchAccessKey), its runner server on a free loopback port and its
// platform link to an in-process fake server, started and connected, with
// what the benchmarks count of it.
#pragma once

#include <grpcpp/create_channel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel::bench {

inline constexpr const char* kBenchAccessKey = "bench-key";

class BenchDispatcher {
 public:
  // `name` prefixes the message printed when the dispatcher does not connect.
  explicit BenchDispatcher(const char* name)
      : dispatcher_(dispatcher::GrpcDispatchConnector(
                        grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
                    Configuration(), {dispatcher::WithRunnerAuthentication(Authentication())}),
        runner_server_(dispatcher_, 0, std::nullopt),
        root_(WithCancel(Context::Background())) {
    dispatcher_.Start(root_);
    platform_ = server_.AcceptDispatch(WithTimeout(root_, std::chrono::seconds(10)));
    if (!platform_) std::fprintf(stderr, "%s: the dispatcher did not connect\n", name);
  }
  ~BenchDispatcher() {
    root_.Cancel();
    if (reader_.joinable()) reader_.join();
  }

  // False when the dispatcher did not connect to the fake server.
  bool connected() const { return platform_ != nullptr; }
  dispatcher::Dispatcher& dispatcher() { return dispatcher_; }
  dispatcher::RunnerServer& runner_server() { return runner_server_; }
  std::string runner_address() const {
    return "127.0.0.1:" + std::to_string(runner_server_.port());
  }
  const CancelableContext& root() const { return root_; }
  testing::FakeDispatchStream& platform() { return *platform_; }

  // Runners entered with their heartbeat.
  size_t EnteredRunners() {
    size_t n = 0;
    for (const auto& [id, info] : dispatcher_.runners().Connections()) n += info.Metadata() ? 1 : 0;
    return n;
  }

  // From now on counts the echo answers that reach the server.
  void CountEchoAnswers() {
    reader_ = std::jthread([this] {
      while (auto m = platform_->Receive(root_)) {
        if (m->has_runner_message() && m->runner_message().has_echo()) ++echo_answers_;
      }
    });
  }
  size_t EchoAnswers() const { return echo_answers_.load(); }

  // Routes an echo request to the runner `resource`:r.
  void SendEcho(size_t i, const std::string& resource) {
    sentrel_stream::v1::ServerMessage m;
    auto* r = m.mutable_runner_message();
    r->set_message_id("echo-" + std::to_string(i));
    r->set_target_resource(resource);
    r->mutable_selector()->mutable_by_id()->set_id(resource + ":r");
    r->mutable_echo()->set_content("ping");
    platform_->Send(m);
  }

 private:
  static config::DispatcherConfiguration Configuration() {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "bench";
    cfg.heartbeat_interval = std::chrono::hours(1);
    return cfg;
  }
  static dispatcher::RunnerAuthentication Authentication() {
    dispatcher::RunnerAuthentication auth;
    auth.access_key = kBenchAccessKey;
    return auth;
  }

  testing::FakeServer server_;
  dispatcher::Dispatcher dispatcher_;
  dispatcher::RunnerServer runner_server_;
  CancelableContext root_;
  std::shared_ptr<testing::FakeDispatchStream> platform_;
  std::atomic<size_t> echo_answers_{0};
  std::jthread reader_;
};

// The comma-separated steps in the environment variable `name`, else
// "10,100,300".
inline std::vector<size_t> StepsFrom(const char* name) {
  const char* v = std::getenv(name);
  std::stringstream in(v != nullptr && *v != '\0' ? v : "10,100,300");
  std::vector<size_t> out;
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace sentrel::bench
