// Many fake runners on the dispatcher's Run service, for tests and
// benchmarks of what many runner streams cost the dispatcher's process.
//
// Every runner is a gRPC callback reactor on one shared channel, so the crowd
// adds no thread per runner: the threads of the process are the dispatcher's
// and a fixed number of gRPC's own. Runner i names itself resource
// "<prefix><i>", runner "r" (connection id "<prefix><i>:r"), sends one
// heartbeat as soon as its stream opens and answers every echo request of
// the server with an echo reply of the same content and correlation id.
//
// Thread-safety: every operation may be called from any thread. Destroying
// the crowd cancels the calls still open and waits until gRPC is done with
// every one.
#pragma once

#include <grpcpp/channel.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"

namespace sentrel::testing {

class RunnerCrowd {
 public:
  // Runners dial `address` (host:port, plaintext) with `access_key` in the
  // "x-access-key" header.
  RunnerCrowd(const std::string& address, std::string access_key,
              std::string resource_prefix = "db-");
  ~RunnerCrowd();
  RunnerCrowd(const RunnerCrowd&) = delete;
  RunnerCrowd& operator=(const RunnerCrowd&) = delete;

  // Opens `n` more runner streams, numbered on from the last one opened.
  void Open(size_t n);
  size_t size() const;
  // The resource id of runner `i`.
  std::string Resource(size_t i) const;

  // Waits until the runners have received `n` echo requests in all; false
  // when `ctx` ends first.
  bool WaitForRequests(const Context& ctx, size_t n) const;
  // Streams the dispatcher has ended so far.
  size_t Ended() const;

 private:
  class Runner;
  friend class Runner;

  const std::string access_key_;
  const std::string prefix_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sentrel_stream::v1::Runner::Stub> stub_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable_any cv_;
  std::vector<Runner*> runners_;  // owned; deleted once gRPC is done with them
  size_t requests_ = 0;
  size_t done_ = 0;
};

}  // namespace sentrel::testing
