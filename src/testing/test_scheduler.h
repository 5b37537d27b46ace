// A scheduler on a fake clock whose runs go to a few real threads, for tests
// of periodic work: the test moves the clock, the runs happen for real.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "testing/fake_clock.h"

namespace sentrel::testing {

// A fixed set of threads taking tasks in order; the destructor runs what is
// queued, then joins them.
class TestPool {
 public:
  explicit TestPool(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~TestPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  Scheduler::SubmitFunc Submit() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      cv_.notify_one();
    };
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

class TestScheduler {
 public:
  explicit TestScheduler(FakeClock& clock, int threads = 4)
      : clock_(clock), pool_(threads), scheduler_(clock, pool_.Submit()) {}

  Scheduler& scheduler() { return scheduler_; }
  operator Scheduler&() { return scheduler_; }

  // Blocks until `n` entries wait for their time (none queued or running)
  // and the scheduler sleeps on the clock towards the earliest of them.
  // Gives up with a test failure after 20 s (real time) rather than hanging.
  void WaitIdle(size_t n) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scheduler_.Waiting() != n) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << scheduler_.Waiting() << " entries wait, not " << n;
        return;
      }
      std::this_thread::yield();
    }
    clock_.WaitForSleepers(1);
  }

 private:
  FakeClock& clock_;
  TestPool pool_;
  Scheduler scheduler_;  // after the pool: stopped before it
};

}  // namespace sentrel::testing
