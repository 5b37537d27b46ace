// Ends the calls whose clients keep them waiting: gRPC holds a request's
// bytes until the whole message is there, and a call whose client sends
// nothing more would otherwise stay open, holding them, for as long as the
// connection lives. One thread for all the calls of a server.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::platform::grpcserver {

class CallDeadlines {
 public:
  class Call {
   public:
    // Ends the call (each call finishes itself at most once, whichever of
    // its own paths and Expire comes first). Runs on the watch's thread,
    // outside its lock; the call may reach Unwatch from inside.
    virtual void Expire() = 0;

   protected:
    ~Call() = default;
  };

  // Deadlines are looked at every `tick`.
  explicit CallDeadlines(Duration tick);
  ~CallDeadlines();
  CallDeadlines(const CallDeadlines&) = delete;
  CallDeadlines& operator=(const CallDeadlines&) = delete;

  // Expires `call` at `deadline` unless it is unwatched or watched anew
  // before.
  void Watch(Call* call, TimePoint deadline);
  // After it returns, Expire of `call` is neither running (but on the
  // calling thread, from within it) nor to come.
  void Unwatch(Call* call);

 private:
  void Loop();

  const Duration tick_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::unordered_map<Call*, TimePoint> calls_;
  Call* expiring_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sentrel::platform::grpcserver
