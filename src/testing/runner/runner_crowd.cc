/*
 * Opens client calls as gRPC callback reactors and answers their echo requests from within gRPC's
 * reactions. A reactor has one read and at most one write under way, and reports echo requests and
 * its own end to counters under the crowd's `mu_`. The crowd's waiting methods sleep on those
 * counters. A reactor's own `mu_` covers just its write queue and is released before the crowd's
 * is taken. Reactors are freed in the crowd's destructor, once OnDone has been counted for every
 * one.
 */
#include "testing/runner/runner_crowd.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_callback.h>

#include <deque>

namespace sentrel::testing {

namespace v1 = ::sentrel_stream::v1;

// One runner's call. Writes go out one at a time from a queue; gRPC may run a
// reaction on the thread that starts an operation, so none is started with
// `mu_` held.
class RunnerCrowd::Runner
    : public grpc::ClientBidiReactor<v1::RunnerMessage, v1::ServerRunnerMessage> {
 public:
  Runner(RunnerCrowd& crowd, size_t index) : crowd_(crowd) {
    context_.AddMetadata("x-resource-id", crowd.Resource(index));
    context_.AddMetadata("x-runner-id", "r");
    context_.AddMetadata("x-access-key", crowd.access_key_);
    crowd.stub_->async()->Run(&context_, this);
    v1::RunnerMessage heartbeat;
    heartbeat.set_message_id("hb");
    heartbeat.mutable_heartbeat()->add_capabilities()->mutable_sql()->set_privilege(
        v1::SQLPRIVILEGE_READ);
    // gRPC holds operations started before StartCall until that call, so the heartbeat and the
    // first read are in place when the stream opens.
    Write(std::move(heartbeat));
    StartRead(&in_);
    StartCall();
  }

  void Cancel() { context_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the call is ending; OnDone follows
    if (in_.has_echo()) {
      v1::RunnerMessage reply;
      reply.set_message_id("reply-" + in_.message_id());
      if (in_.has_correlation_id()) reply.set_correlation_id(in_.correlation_id());
      reply.mutable_echo()->set_content(in_.echo().content());
      Write(std::move(reply));
      std::lock_guard lock(crowd_.mu_);
      ++crowd_.requests_;
      crowd_.cv_.notify_all();
    }
    // Reading again overwrites `in_`, so this must come after the reply has copied what it needs.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    const v1::RunnerMessage* next = nullptr;
    {
      std::lock_guard lock(mu_);
      // gRPC uses the front message until this reaction, so it is dropped only now. A deque keeps
      // its other elements in place, so `next` stays valid while Write appends.
      out_.pop_front();
      if (!ok) out_.clear();
      if (!out_.empty()) next = &out_.front();
      writing_ = next != nullptr;
    }
    if (next) StartWrite(next);
  }

  void OnDone(const grpc::Status&) override {
    // Counting and notifying under the lock keeps the destructor from deleting this reactor before
    // the notification is made.
    std::lock_guard lock(crowd_.mu_);
    ++crowd_.done_;
    crowd_.cv_.notify_all();
  }

 private:
  void Write(v1::RunnerMessage message) {
    const v1::RunnerMessage* start = nullptr;
    {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(message));
      if (!writing_) {
        writing_ = true;
        start = &out_.back();
      }
    }
    if (start) StartWrite(start);
  }

  RunnerCrowd& crowd_;
  grpc::ClientContext context_;
  v1::ServerRunnerMessage in_;
  std::mutex mu_;                      // guards the two below
  std::deque<v1::RunnerMessage> out_;  // the front is being written
  bool writing_ = false;
};

RunnerCrowd::RunnerCrowd(const std::string& address, std::string access_key,
                         std::string resource_prefix)
    : access_key_(std::move(access_key)),
      prefix_(std::move(resource_prefix)),
      channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(v1::Runner::NewStub(channel_)) {}

RunnerCrowd::~RunnerCrowd() {
  std::unique_lock lock(mu_);
  for (Runner* r : runners_) r->Cancel();
  // The wait releases `mu_`, which OnDone needs in order to count.
  cv_.wait(lock, [&] { return done_ == runners_.size(); });
  for (Runner* r : runners_) delete r;
}

void RunnerCrowd::Open(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = runners_.size();
      runners_.push_back(nullptr);
    }
    // The slot was reserved first so that concurrent calls get distinct numbers: Open(2) after
    // Open(3) makes runners 3 and 4. Construction runs unlocked because it starts operations whose
    // reactions may take `mu_` on this thread.
    auto* r = new Runner(*this, index);
    std::lock_guard lock(mu_);
    runners_[index] = r;
  }
}

size_t RunnerCrowd::size() const {
  std::lock_guard lock(mu_);
  return runners_.size();
}

std::string RunnerCrowd::Resource(size_t i) const { return prefix_ + std::to_string(i); }

bool RunnerCrowd::WaitForRequests(const Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  // `requests_` is a running total: for a second round of one echo to each of 3 runners, wait for
  // 6.
  return WaitUntil(ctx, cv_, lock, [&] { return requests_ >= n; });
}

size_t RunnerCrowd::Ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace sentrel::testing
