// The memory that SQL results may take, for every runner of the process.
//
// A result is held in its wire form (the encoded bytes of its message, see
// sql_executor.h), so its cost is its encoded size. Two budgets bound what
// all runners hold together:
//
// - In flight: results being built or sent. Each request builds its first
//   kFreeResultBytes freely; a result that grows past them reserves the rest
//   up to the message limit (kMaxResultMessageBytes) from this budget before
//   it takes another row, and waits for it within its own time limit. Only
//   such reservations wait, and a holder never waits for anything but its
//   database and its send, so no two half-built results wait on each other.
//   The reservation goes once the result has been sent (or has failed).
// - Sending: the large results (from kFreeResultBytes on) queued on the
//   runners' streams at once, kSendingBytes. The runners of a process share
//   one connection to the dispatcher, whose port holds a message whole until
//   it is read and can hold only so many at once (more, and it resets their
//   streams), so a large result waits its turn to be sent, without a thread.
// - Cached: the finished results that the runners' caches of asynchronous
//   results hold (AsyncCacheLedger, async_cache.h), least recently used
//   dropped first.
//
// Waiters are served in the order they came: a large reservation is not
// passed over for ever by smaller ones. A reservation larger than the whole
// budget asks for the whole budget.
//
// Thread-safety: every operation may be called from any thread. A waiter is
// told on the thread that released what it waited for, on the thread that
// ended its Context, or at once on the calling thread; never under the
// budget's lock.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "link/runner/async_cache.h"

namespace sentrel::link::runner {

// Bytes that holders reserve and waiters wait for, in arrival order.
class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Made through std::make_shared (reservations hold the budget).
  explicit ByteBudget(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes of the in-flight budget, given back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept { *this = std::move(other); }
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { Release(); }
    size_t bytes() const { return bytes_; }
    explicit operator bool() const { return owner_ != nullptr; }
    void Release();

   private:
    friend class ByteBudget;
    std::shared_ptr<ByteBudget> owner_;
    size_t bytes_ = 0;
  };

  // Waits until `bytes` are reserved; throws the Context's error when it
  // ends first.
  Reservation Reserve(const Context& ctx, size_t bytes);
  // The same without a thread waiting: `granted` gets the reservation, or
  // the Context's error when it ends first.
  using Granted = std::function<void(std::exception_ptr error, Reservation reservation)>;
  void ReserveLater(const Context& ctx, size_t bytes, Granted granted);

  size_t capacity() const { return capacity_; }
  size_t reserved() const;
  size_t waiting() const;

 private:
  struct Waiter {
    size_t bytes;
    Granted granted;
    std::unique_ptr<CancelCallback> on_cancel;
    bool told = false;
  };
  void Give(size_t bytes);
  // Holds mu_: the waiters at the front that fit now, taken off the queue.
  std::list<std::shared_ptr<Waiter>> GrantLocked();
  void Grant(std::list<std::shared_ptr<Waiter>> ready);

  const size_t capacity_;
  mutable std::mutex mu_;  // guards reserved_ and waiters_
  size_t reserved_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

class ResultBudgets {
 public:
  static constexpr size_t kFreeResultBytes = size_t{1} << 20;
  static constexpr size_t kInFlightBytes = size_t{512} << 20;
  static constexpr size_t kCachedBytes = size_t{256} << 20;
  static constexpr size_t kSendingBytes = size_t{64} << 20;

  explicit ResultBudgets(size_t in_flight_bytes = kInFlightBytes,
                         size_t cached_bytes = kCachedBytes, size_t sending_bytes = kSendingBytes);

  using Reservation = ByteBudget::Reservation;
  ByteBudget& in_flight() { return *in_flight_; }
  ByteBudget& sending() { return *sending_; }
  size_t in_flight_reserved() const { return in_flight_->reserved(); }
  const std::shared_ptr<AsyncCacheLedger>& cache_ledger() const { return ledger_; }

 private:
  const std::shared_ptr<ByteBudget> in_flight_;
  const std::shared_ptr<ByteBudget> sending_;
  const std::shared_ptr<AsyncCacheLedger> ledger_;
};

// The budgets every runner of the process shares unless it is given others;
// made on first use, they live as long as a runner uses them.
std::shared_ptr<ResultBudgets> SharedResultBudgets();

// Gives the freed pages of a large result back to the system: glibc keeps
// what a large free leaves in its heaps for reuse, which a long-running
// process would hold for ever. Called after a result of at least
// kFreeResultBytes has gone.
void ReturnFreedResultMemory(size_t result_bytes);

}  // namespace sentrel::link::runner
