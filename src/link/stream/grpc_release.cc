#include "link/stream/grpc_release.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace sentrel::link::stream {
namespace {

class Releaser {
 public:
  // False when the thread cannot be started.
  bool Push(std::shared_ptr<void>& last) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      try {
        std::thread thread([this] { Run(); });
        pthread_setname_np(thread.native_handle(), kGrpcReleaseThreadName);
        thread.detach();
        running_ = true;
      } catch (const std::system_error&) {
        started_ = false;  // tried again by the next release
      }
    }
    if (!running_) return false;
    queue_.push_back(std::move(last));
    cv_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void Run() {
    for (;;) {
      std::deque<std::shared_ptr<void>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      batch.clear();  // outside the lock: a release may release more
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<void>> queue_;
  bool started_ = false;
  bool running_ = false;
};

}  // namespace

void ReleaseOffGrpcThreads(std::shared_ptr<void> last) {
  if (!last) return;
  // Never destroyed: the thread serves the process until it exits, and what
  // is queued at exit is left to the exit.
  static Releaser* releaser = new Releaser();
  if (!releaser->Push(last)) last.reset();
}

}  // namespace sentrel::link::stream
