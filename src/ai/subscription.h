// Update subscriptions of the AI managers: how a manager hands each batch of
// changes of its cache to the tasks that report them to the server.
//
// A subscriber (the update forwarder of a stream) registers with its Context
// and gets an `UpdateChannel`; it takes each batch with `Receive` (or, told of
// each offer, with `TryReceive`), reports it, and then acknowledges the
// delivery with `Sent` or `Failed`. The manager
// offers every batch to every subscriber in turn (`Notify`), unbuffered: a
// batch is delivered only when a subscriber takes it, and counts as reported
// only once that subscriber acknowledged the send. Each subscriber gets
// `kUpdateSubscriberTimeout` on the injected clock to take and acknowledge a
// batch; a subscriber whose Context has ended is dropped (its channel is
// closed) without error.
//
// `Notify` returns how many subscribers reported the batch, so that the
// manager commits its cache only when the batch really went out: a batch
// nobody took, one that timed out or whose send failed stays pending and is
// offered again, with what changed meanwhile, on the next pass.
//
// Thread-safety: the subscriber lock is held for a whole notification,
// including its waits, so `Subscribe` and `Unsubscribe` wait for a running
// one. A channel is closed only under that lock, so never twice and never
// offered a batch after closing. Any number of tasks may use the object;
// each channel has one reader.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/cache.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/log.h"

namespace sentrel::ai {

// How long one subscriber has to take and acknowledge a batch.
inline constexpr Duration kUpdateSubscriberTimeout = std::chrono::seconds(5);

namespace internal {

// One batch offered to one subscriber, shared by the notifier and the
// subscriber's delivery.
template <typename Ref>
struct UpdateHandover {
  enum class State { kOffered, kTaken, kSent, kFailed, kAbandoned };
  UpdateHandover(std::shared_ptr<const std::vector<Update<Ref>>> u, CancelableContext s)
      : updates(std::move(u)), settled(std::move(s)) {}
  std::shared_ptr<const std::vector<Update<Ref>>> updates;
  CancelableContext settled;  // ends when acknowledged (or the subscriber ends)
  std::mutex mu;              // guards state and error
  State state = State::kOffered;
  std::string error;

  // Records the subscriber's answer unless the notifier gave up already.
  void Settle(bool sent, std::string cause) {
    {
      std::lock_guard lock(mu);
      if (state != State::kTaken) return;
      state = sent ? State::kSent : State::kFailed;
      error = std::move(cause);
    }
    settled.Cancel();
  }
};

}  // namespace internal

// One taken batch. Acknowledge it once, after reporting it; a delivery
// dropped without an acknowledgement counts as a failed send.
template <typename Ref>
class UpdateDelivery {
 public:
  explicit UpdateDelivery(std::shared_ptr<internal::UpdateHandover<Ref>> h) : h_(std::move(h)) {}
  UpdateDelivery(UpdateDelivery&&) noexcept = default;
  UpdateDelivery& operator=(UpdateDelivery&& o) noexcept {
    if (this != &o) {
      Drop();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~UpdateDelivery() { Drop(); }

  const std::vector<Update<Ref>>& updates() const { return *h_->updates; }
  void Sent() {
    if (h_) std::exchange(h_, nullptr)->Settle(true, "");
  }
  void Failed(std::string cause) {
    if (h_) std::exchange(h_, nullptr)->Settle(false, std::move(cause));
  }

 private:
  void Drop() {
    if (h_) Failed("update dropped before it was sent");
  }
  std::shared_ptr<internal::UpdateHandover<Ref>> h_;
};

// The receiving end of one subscription.
template <typename Ref>
class UpdateChannel {
 public:
  UpdateChannel() = default;
  UpdateChannel(const UpdateChannel&) = delete;
  UpdateChannel& operator=(const UpdateChannel&) = delete;

  // The next batch; nullopt once the channel is closed (unsubscribed, or
  // dropped as stale) or when `ctx` ends first.
  std::optional<UpdateDelivery<Ref>> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (WaitUntil(ctx, cv_, lock, [&] { return pending_ != nullptr || closed_; })) {
      if (closed_) return std::nullopt;
      std::shared_ptr<internal::UpdateHandover<Ref>> h = std::exchange(pending_, nullptr);
      std::lock_guard hl(h->mu);
      if (h->state == internal::UpdateHandover<Ref>::State::kOffered) {
        h->state = internal::UpdateHandover<Ref>::State::kTaken;
        return UpdateDelivery<Ref>(std::move(h));
      }
    }
    return std::nullopt;
  }

  // The batch offered now, if any; never waits.
  std::optional<UpdateDelivery<Ref>> TryReceive() {
    std::lock_guard lock(mu_);
    while (pending_ != nullptr && !closed_) {
      std::shared_ptr<internal::UpdateHandover<Ref>> h = std::exchange(pending_, nullptr);
      std::lock_guard hl(h->mu);
      if (h->state == internal::UpdateHandover<Ref>::State::kOffered) {
        h->state = internal::UpdateHandover<Ref>::State::kTaken;
        return UpdateDelivery<Ref>(std::move(h));
      }
    }
    return std::nullopt;
  }

  // Called (without the channel's lock) after every offer, for a reader that
  // takes batches with TryReceive instead of waiting in Receive. Set once,
  // before the channel is offered anything.
  void OnOffer(std::function<void()> cb) {
    std::lock_guard lock(mu_);
    on_offer_ = std::move(cb);
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  template <typename>
  friend class UpdateSubscribers;

  void Offer(std::shared_ptr<internal::UpdateHandover<Ref>> h) {
    std::function<void()> on_offer;
    {
      std::lock_guard lock(mu_);
      pending_ = std::move(h);
      cv_.notify_all();
      on_offer = on_offer_;
    }
    if (on_offer) on_offer();
  }
  void Withdraw() {
    std::lock_guard lock(mu_);
    pending_ = nullptr;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_ = nullptr;
    cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards pending_ and closed_
  std::condition_variable_any cv_;
  std::shared_ptr<internal::UpdateHandover<Ref>> pending_;
  bool closed_ = false;
  std::function<void()> on_offer_;
};

template <typename Ref>
class UpdateSubscribers {
 public:
  using ChannelPtr = std::shared_ptr<UpdateChannel<Ref>>;

  // `kind` names the resources in log lines ("mnex model").
  explicit UpdateSubscribers(std::string kind, Clock& clock = RealClock())
      : kind_(std::move(kind)), clock_(clock) {}
  UpdateSubscribers(const UpdateSubscribers&) = delete;
  UpdateSubscribers& operator=(const UpdateSubscribers&) = delete;

  // Registers a subscriber that stays until `Unsubscribe` or the end of `ctx`.
  ChannelPtr Subscribe(const Context& ctx) {
    auto ch = std::make_shared<UpdateChannel<Ref>>();
    std::lock_guard lock(mu_);
    subscribers_.emplace(ch, ctx);
    log::Debug()
        .Int("registered_subscribers", static_cast<int64_t>(subscribers_.size()))
        .Msgf("registered new {} subscriber", kind_);
    return ch;
  }

  // Removes and closes the channel; one not registered (any more) is ignored.
  void Unsubscribe(const ChannelPtr& ch) {
    std::lock_guard lock(mu_);
    auto it = subscribers_.find(ch);
    if (it == subscribers_.end()) return;
    subscribers_.erase(it);
    ch->Close();
    log::Debug()
        .Int("registered_subscribers", static_cast<int64_t>(subscribers_.size()))
        .Msgf("unsubscribed {} subscriber", kind_);
  }

  // Offers `updates` to every subscriber and returns how many acknowledged
  // sending it. Throws Error "failed to notify <n> subscribers: <causes>"
  // when n of them timed out or failed to send. An empty batch notifies
  // nobody.
  size_t Notify(std::vector<Update<Ref>> updates) {
    if (updates.empty()) return 0;
    auto batch = std::make_shared<const std::vector<Update<Ref>>>(std::move(updates));
    using State = typename internal::UpdateHandover<Ref>::State;
    std::lock_guard lock(mu_);
    size_t sent = 0;
    std::vector<std::string> errors;
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      const ChannelPtr& ch = it->first;
      const Context& sub_ctx = it->second;
      State outcome = State::kAbandoned;
      std::string cause;
      if (!sub_ctx.Done()) {
        auto h = std::make_shared<internal::UpdateHandover<Ref>>(batch, WithCancel(sub_ctx));
        ch->Offer(h);
        clock_.SleepUntil(h->settled, clock_.Now() + kUpdateSubscriberTimeout);
        ch->Withdraw();
        {
          std::lock_guard hl(h->mu);
          outcome = h->state;
          cause = h->error;
          if (outcome == State::kOffered || outcome == State::kTaken) {
            h->state = State::kAbandoned;
          }
        }
        h->settled.Cancel();
      }
      if (outcome == State::kSent) {
        ++sent;
      } else if (outcome == State::kFailed) {
        errors.push_back(fmt::format("subscriber failed to send update: {}", cause));
        log::Error().Err(errors.back()).Msgf("failed to notify {} subscriber", kind_);
      } else if (sub_ctx.Done()) {
        ch->Close();
        it = subscribers_.erase(it);
        log::Debug()
            .Int("registered_subscribers", static_cast<int64_t>(subscribers_.size()))
            .Msgf("unregistered stale {} subscriber", kind_);
        continue;
      } else {
        errors.emplace_back("timeout sending update to subscriber");
        log::Error().Err(errors.back()).Msgf("failed to notify {} subscriber", kind_);
      }
      ++it;
    }
    if (!errors.empty()) {
      throw Error(fmt::format("failed to notify {} subscribers: {}", errors.size(),
                              fmt::join(errors, "\n")));
    }
    return sent;
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  const std::string kind_;
  Clock& clock_;
  mutable std::mutex mu_;  // guards subscribers_; held for a whole notification
  std::map<ChannelPtr, Context> subscribers_;
};

}  // namespace sentrel::ai
