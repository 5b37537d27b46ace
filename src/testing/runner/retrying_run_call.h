// A test's runner on a dispatcher's Run service that comes back after a
// refusal, as the project's runner client does (link/stream/client.h): a call
// that the dispatcher ends with the retry trailer (kRetryAfterMetadata) is
// opened again once the trailer's wait has passed, with the same headers and
// the same first messages (the runner's heartbeat), until the call is served
// or the Context ends.
//
// A dispatcher refuses runners until its stream to the server has opened, and
// a test that opens its runner on seeing the first heartbeat may come too
// early: it waits for the served call rather than for a moment.
//
// A reader thread collects what the dispatcher sends on the current call.
// `Write` sends on the current call; a message written on a call that the
// dispatcher then refused is not written again (only the first messages are).
//
// Thread-safety: every operation may be called from any thread. Destroying
// the runner cancels its call and joins the reader.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/stream/client_connection.h"

namespace sentrel::testing {

class RetryingRunCall {
 public:
  using Headers = std::multimap<std::string, std::string>;

  // Opens the call on `channel` with `headers` under `ctx` and writes `first`
  // on it, and again on every call that follows a refusal.
  RetryingRunCall(const Context& ctx, std::shared_ptr<grpc::Channel> channel, Headers headers,
                  std::vector<sentrel_stream::v1::RunnerMessage> first)
      : ctx_(WithCancel(ctx)),
        stub_(sentrel_stream::v1::Runner::NewStub(std::move(channel))),
        headers_(std::move(headers)),
        first_(std::move(first)) {
    reader_ = std::thread([this] { Serve(); });
  }
  ~RetryingRunCall() {
    Cancel();
    reader_.join();
  }
  RetryingRunCall(const RetryingRunCall&) = delete;
  RetryingRunCall& operator=(const RetryingRunCall&) = delete;

  // Writes `message` on the current call; false when that call is over.
  bool Write(const sentrel_stream::v1::RunnerMessage& message) {
    std::lock_guard writing(write_mu_);
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      call = call_;
    }
    return call && call->Write(message);
  }

  // The next message the dispatcher sent; nullopt when `ctx` ends first or
  // the runner has given up (its last call's status is then `Ended`).
  std::optional<sentrel_stream::v1::ServerRunnerMessage> Read(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, cv_, lock, [&] { return !inbox_.empty() || ended_; }) || inbox_.empty()) {
      return std::nullopt;
    }
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // The refusals with the retry trailer so far.
  int Refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }
  // The status of the call the runner did not come back from, once there is one.
  std::optional<grpc::Status> Ended() const {
    std::lock_guard lock(mu_);
    return final_;
  }

  // Cancels the current call and opens no other.
  void Cancel() {
    ctx_.Cancel();
    std::lock_guard lock(mu_);
    if (context_) context_->TryCancel();
  }

 private:
  using Call = grpc::ClientReaderWriter<sentrel_stream::v1::RunnerMessage,
                                        sentrel_stream::v1::ServerRunnerMessage>;

  void Serve() {
    while (!ctx_.Done()) {
      auto context = std::make_shared<grpc::ClientContext>();
      for (const auto& [k, v] : headers_) context->AddMetadata(k, v);
      std::shared_ptr<Call> call;
      {
        std::lock_guard lock(mu_);
        if (ctx_.Done()) break;
        context_ = context;
        call = stub_->Run(context.get());
      }
      {
        std::lock_guard writing(write_mu_);
        for (const auto& m : first_) {
          if (!call->Write(m)) break;
        }
        std::lock_guard lock(mu_);
        call_ = call;
      }
      sentrel_stream::v1::ServerRunnerMessage in;
      while (call->Read(&in)) {
        std::lock_guard lock(mu_);
        inbox_.push_back(in);
        cv_.notify_all();
      }
      grpc::Status status;
      {
        std::lock_guard writing(write_mu_);  // a Write under way returns: the call is over
        {
          std::lock_guard lock(mu_);
          call_ = nullptr;
        }
        status = call->Finish();
      }
      std::optional<Duration> retry = RetryAfter(*context);
      if (!retry) {
        std::lock_guard lock(mu_);
        final_ = status;
        break;
      }
      {
        std::lock_guard lock(mu_);
        ++refusals_;
      }
      // As the runner client waits: no longer than the dispatcher asked.
      ctx_.SleepFor(*retry);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  static std::optional<Duration> RetryAfter(const grpc::ClientContext& context) {
    const auto& trailers = context.GetServerTrailingMetadata();
    auto it = trailers.find(std::string(link::stream::kRetryAfterMetadata));
    if (it == trailers.end()) return std::nullopt;
    try {
      return std::chrono::milliseconds(
          std::stoll(std::string(it->second.data(), it->second.size())));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  CancelableContext ctx_;
  std::unique_ptr<sentrel_stream::v1::Runner::Stub> stub_;
  const Headers headers_;
  const std::vector<sentrel_stream::v1::RunnerMessage> first_;

  std::mutex write_mu_;    // one writer on a call at a time, and none while it is finished
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::shared_ptr<Call> call_;  // the call being read, once its first messages are written
  std::shared_ptr<grpc::ClientContext> context_;
  std::deque<sentrel_stream::v1::ServerRunnerMessage> inbox_;
  int refusals_ = 0;
  std::optional<grpc::Status> final_;
  bool ended_ = false;
  std::thread reader_;  // last: started once everything above exists
};

}  // namespace sentrel::testing
