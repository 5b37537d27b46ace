// A typed channel between tasks, closable and cancellable.
//
// `Channel<T>(0)` is unbuffered: `Send` returns only once a receiver has taken
// the value, so a slow consumer holds its producers back. `Channel<T>(n)`
// buffers up to n values. Every blocking operation takes a Context and returns
// early when it ends. After `Close`, sends fail and receivers drain what is
// buffered, then see the end.
//
// Thread-safety: any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace sentrel {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers `value`. Returns false, without delivering, when the channel is
  // closed or `ctx` ends first.
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!WaitUntil(ctx, cv_, lock, [&] { return closed_ || queue_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      queue_.push_back(Item{0, std::move(value)});
      cv_.notify_all();
      return true;
    }
    // Unbuffered: one value waits at a time per sender; it counts as sent
    // once a receiver has taken it.
    if (closed_) return false;
    uint64_t id = ++next_id_;
    queue_.push_back(Item{id, std::move(value)});
    cv_.notify_all();
    bool taken = WaitUntil(ctx, cv_, lock, [&] { return taken_through_ >= id || closed_; });
    if (taken_through_ >= id) return true;
    // Not taken: withdraw the value.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        queue_.erase(it);
        break;
      }
    }
    (void)taken;
    return false;
  }

  // Buffers `value` when there is room now; never waits. False when the
  // channel is full or closed (an unbuffered channel never takes one).
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || queue_.size() >= capacity_) return false;
    queue_.push_back(Item{0, std::move(value)});
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt when the channel is closed and drained, or when
  // `ctx` ends first (tell the two apart with ctx.Done()).
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, cv_, lock, [&] { return !queue_.empty() || closed_; })) {
      return std::nullopt;
    }
    return PopLocked();
  }

  // A value when one is ready now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked();
  }

  // Ends the channel: pending and later sends fail, receivers drain.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (capacity_ == 0) queue_.clear();  // unbuffered senders see the close
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Item {
    uint64_t id;
    T value;
  };

  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.id > taken_through_) taken_through_ = item.id;
    cv_.notify_all();
    return std::move(item.value);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  uint64_t taken_through_ = 0;  // ids are taken in order: FIFO
};

}  // namespace sentrel
