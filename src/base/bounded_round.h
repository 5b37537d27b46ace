// One round of start-up steps, such as opening each of many databases: the
// steps 0 … count−1 run at most `concurrency` at once, on threads of the
// round, started in index order, and their outcomes are taken by index, so
// that the caller keeps the order of its steps and finds the first failure in
// that order. A step that fails throws; `Take` hands its exception over.
//
// Should no thread of the round start (the process is out of threads),
// `thread_failed` is told and `Take` runs each step itself. The destructor
// starts no further step, cancels the Context the steps run under and joins
// the threads.
//
// Thread-safety: one caller takes the outcomes; the steps run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

namespace sentrel {

class BoundedRound {
 public:
  using Step = std::function<void(const Context&, size_t)>;

  BoundedRound(const Context& ctx, size_t count, size_t concurrency, Step step,
               const std::function<void(const std::exception&)>& thread_failed);
  ~BoundedRound();
  BoundedRound(const BoundedRound&) = delete;
  BoundedRound& operator=(const BoundedRound&) = delete;

  // The failure of step `i`, null when it succeeded; waits for it.
  std::exception_ptr Take(size_t i);

 private:
  std::exception_ptr Run(size_t i);
  void Work();

  const Step step_;
  const CancelableContext ctx_;
  std::mutex mu_;  // guards next_, stopped_ and errors_
  std::condition_variable cv_;
  size_t next_ = 0;
  bool stopped_ = false;  // no further step starts
  std::vector<std::optional<std::exception_ptr>> errors_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace sentrel
