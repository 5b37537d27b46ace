#include "link/runner/result_budgets.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <optional>

namespace sentrel::link::runner {

ResultBudgets::ResultBudgets(size_t in_flight_bytes, size_t cached_bytes, size_t sending_bytes)
    : in_flight_(std::make_shared<ByteBudget>(in_flight_bytes)),
      sending_(std::make_shared<ByteBudget>(sending_bytes)),
      ledger_(std::make_shared<AsyncCacheLedger>(cached_bytes)) {}

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    bytes_ = other.bytes_;
    other.owner_.reset();
    other.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Reservation::Release() {
  if (!owner_) return;
  std::shared_ptr<ByteBudget> owner = std::move(owner_);
  owner_.reset();
  owner->Give(bytes_);
  bytes_ = 0;
}

size_t ByteBudget::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

ByteBudget::Reservation ByteBudget::Reserve(const Context& ctx, size_t bytes) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool told = false;
    std::exception_ptr error;
    Reservation reservation;
  };
  auto outcome = std::make_shared<Outcome>();
  ReserveLater(ctx, bytes, [outcome](std::exception_ptr error, Reservation r) {
    std::lock_guard lock(outcome->mu);
    outcome->error = error;
    outcome->reservation = std::move(r);
    outcome->told = true;
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->told; });
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(outcome->reservation);
}

void ByteBudget::ReserveLater(const Context& ctx, size_t bytes, Granted granted) {
  bytes = std::min(bytes, capacity_);
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  waiter->granted = std::move(granted);
  std::list<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(waiter);
    ready = GrantLocked();
  }
  if (!ready.empty()) return Grant(std::move(ready));
  // Waits: until granted, or until its Context ends (which may be now, on
  // this thread).
  std::weak_ptr<ByteBudget> weak = weak_from_this();
  std::weak_ptr<Waiter> weak_waiter = waiter;
  auto on_cancel = ctx.OnCancel([weak, weak_waiter, ctx] {
    auto self = weak.lock();
    auto w = weak_waiter.lock();
    if (!self || !w) return;
    std::list<std::shared_ptr<Waiter>> next;
    {
      std::lock_guard lock(self->mu_);
      if (w->told) return;
      w->told = true;
      self->waiters_.remove(w);
      // The queue's head may have gone: those behind it may fit now.
      next = self->GrantLocked();
    }
    std::exception_ptr error;
    try {
      ctx.ThrowIfDone();
    } catch (...) {
      error = std::current_exception();
    }
    Granted told = std::move(w->granted);
    if (told) told(error, Reservation());
    self->Grant(std::move(next));
    // The waiter holds this very callback: it goes last, as nothing here is
    // touched after it.
    w.reset();
  });
  std::lock_guard lock(mu_);
  // Dropped outside the lock by whoever takes it off the queue; kept with
  // the waiter so that the callback stays registered while it waits.
  if (!waiter->told) waiter->on_cancel = std::move(on_cancel);
}

void ByteBudget::Give(size_t bytes) {
  std::list<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    reserved_ -= std::min(bytes, reserved_);
    ready = GrantLocked();
  }
  Grant(std::move(ready));
}

std::list<std::shared_ptr<ByteBudget::Waiter>> ByteBudget::GrantLocked() {
  std::list<std::shared_ptr<Waiter>> ready;
  while (!waiters_.empty()) {
    const std::shared_ptr<Waiter>& head = waiters_.front();
    if (reserved_ + head->bytes > capacity_) break;
    reserved_ += head->bytes;
    head->told = true;
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
  return ready;
}

void ByteBudget::Grant(std::list<std::shared_ptr<Waiter>> ready) {
  for (auto& w : ready) {
    // Unregistered first: a cancel callback running now sees `told` and
    // returns.
    std::unique_ptr<CancelCallback> on_cancel;
    {
      std::lock_guard lock(mu_);
      on_cancel = std::move(w->on_cancel);
    }
    on_cancel.reset();
    Reservation r;
    r.owner_ = shared_from_this();
    r.bytes_ = w->bytes;
    Granted granted = std::move(w->granted);
    if (granted) granted(nullptr, std::move(r));
  }
}

std::shared_ptr<ResultBudgets> SharedResultBudgets() {
  static std::mutex mu;
  static std::weak_ptr<ResultBudgets> shared;
  std::lock_guard lock(mu);
  std::shared_ptr<ResultBudgets> budgets = shared.lock();
  if (!budgets) {
    budgets = std::make_shared<ResultBudgets>();
    shared = budgets;
  }
  return budgets;
}

void ReturnFreedResultMemory(size_t result_bytes) {
  if (result_bytes >= ResultBudgets::kFreeResultBytes) malloc_trim(0);
}

}  // namespace sentrel::link::runner
