// One round of steps, such as opening each of many databases: the steps
// 0 … count−1 run at most `concurrency` at once, on threads of the round,
// started in index order, and their outcomes are taken by index, so that the
// caller keeps the order of its steps and finds the first failure in that
// order.
//
// `OrderedRound<T>` takes steps that return their outcome. Its options say
// under which Context the steps run (`own_context`: a child of the caller's
// that the round's end cancels; otherwise the caller's, which what the steps
// start may keep) and whether a Context that has ended stops the round
// (`stop_when_done`: no further step starts, and `Take` gives nullopt for
// an outcome not there yet; otherwise every step runs and has its outcome).
// `BoundedRound` takes steps that throw, and hands each step's exception
// over.
//
// Should no thread of the round start (the process is out of threads),
// `thread_failed` is told and `Take` runs each step itself. The destructor
// starts no further step, cancels the round's own Context and joins the
// threads; outcomes not taken are dropped.
//
// Thread-safety: one caller takes the outcomes; the steps run side by side.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace sentrel {

template <typename T>
class OrderedRound {
 public:
  using Step = std::function<T(const Context&, size_t)>;
  struct Options {
    size_t concurrency = 1;
    bool own_context = true;
    bool stop_when_done = true;
    std::function<void(const std::exception&)> thread_failed;
  };

  OrderedRound(const Context& ctx, size_t count, Options options, Step step)
      : step_(std::move(step)),
        stop_when_done_(options.stop_when_done),
        own_(options.own_context ? std::optional<CancelableContext>(WithCancel(ctx))
                                 : std::nullopt),
        ctx_(own_ ? Context(*own_) : ctx),
        outcomes_(count) {
    const size_t threads = std::min(options.concurrency, count);
    try {
      for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      if (options.thread_failed) options.thread_failed(e);
      // The threads that started take the rest; with none, Take runs each step.
    }
  }
  ~OrderedRound() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    if (own_) own_->Cancel();
    threads_.clear();
  }
  OrderedRound(const OrderedRound&) = delete;
  OrderedRound& operator=(const OrderedRound&) = delete;

  // The outcome of step `i`, once there; nullopt when the round stops with
  // its Context first.
  std::optional<T> Take(size_t i) {
    if (threads_.empty()) {
      if (stop_when_done_ && ctx_.Done()) return std::nullopt;
      return step_(ctx_, i);
    }
    std::unique_lock lock(mu_);
    auto there = [&] { return outcomes_[i].has_value(); };
    if (!stop_when_done_) {
      cv_.wait(lock, there);
    } else if (!WaitUntil(ctx_, cv_, lock, there)) {
      return std::nullopt;
    }
    return std::exchange(outcomes_[i], std::nullopt);
  }

 private:
  void Work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        if (next_ == outcomes_.size() || stopped_ || (stop_when_done_ && ctx_.Done())) return;
        i = next_++;
      }
      T out = step_(ctx_, i);
      {
        std::lock_guard lock(mu_);
        outcomes_[i] = std::move(out);
      }
      cv_.notify_all();
    }
  }

  const Step step_;
  const bool stop_when_done_;
  std::optional<CancelableContext> own_;
  const Context ctx_;  // the steps'
  std::mutex mu_;      // guards next_, stopped_ and outcomes_
  std::condition_variable_any cv_;
  size_t next_ = 0;
  bool stopped_ = false;  // no further step starts
  std::vector<std::optional<T>> outcomes_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

class BoundedRound {
 public:
  using Step = std::function<void(const Context&, size_t)>;

  BoundedRound(const Context& ctx, size_t count, size_t concurrency, Step step,
               const std::function<void(const std::exception&)>& thread_failed)
      : round_(ctx, count,
               {.concurrency = concurrency,
                .own_context = true,
                .stop_when_done = false,
                .thread_failed = thread_failed},
               [step = std::move(step)](const Context& c, size_t i) -> std::exception_ptr {
                 try {
                   step(c, i);
                 } catch (...) {
                   return std::current_exception();
                 }
                 return nullptr;
               }) {}

  // The failure of step `i`, null when it succeeded; waits for it.
  std::exception_ptr Take(size_t i) { return *round_.Take(i); }

 private:
  OrderedRound<std::exception_ptr> round_;
};

}  // namespace sentrel
