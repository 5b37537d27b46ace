#include "base/bounded_round.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace sentrel {

BoundedRound::BoundedRound(const Context& ctx, size_t count, size_t concurrency, Step step,
                           const std::function<void(const std::exception&)>& thread_failed)
    : step_(std::move(step)), ctx_(WithCancel(ctx)), errors_(count) {
  const size_t threads = std::min(concurrency, count);
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    if (thread_failed) thread_failed(e);
    // The threads that started take the rest; with none, Take runs each step.
  }
}

BoundedRound::~BoundedRound() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  ctx_.Cancel();
  threads_.clear();
}

std::exception_ptr BoundedRound::Take(size_t i) {
  if (threads_.empty()) return Run(i);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return errors_[i].has_value(); });
  return *std::exchange(errors_[i], std::nullopt);
}

std::exception_ptr BoundedRound::Run(size_t i) {
  try {
    step_(ctx_, i);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void BoundedRound::Work() {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(mu_);
      if (next_ == errors_.size() || stopped_) return;
      i = next_++;
    }
    std::exception_ptr error = Run(i);
    {
      std::lock_guard lock(mu_);
      errors_[i] = std::move(error);
    }
    cv_.notify_all();
  }
}

}  // namespace sentrel
