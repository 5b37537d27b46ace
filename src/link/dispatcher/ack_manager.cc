#include "link/dispatcher/ack_manager.h"

#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"
#include "proto/enum_text.h"

namespace sentrel::link::dispatcher {

bool AckWaiter::Offer(const AckMessage& ack) {
  std::lock_guard lock(mu_);
  if (closed_ || ack_) return false;
  ack_ = ack;
  cv_.notify_all();
  return true;
}

std::optional<AckMessage> AckWaiter::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(ctx, cv_, lock, [&] { return ack_.has_value() || closed_; })) return std::nullopt;
  return ack_;
}

void AckWaiter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

AcknowledgementManager::AcknowledgementManager() = default;

AcknowledgementManager::~AcknowledgementManager() {
  delivery_.request_stop();
  incoming_.Close();
}

void AcknowledgementManager::ProcessAck(const Context& ctx, const std::string& correlation_id,
                                        const AckMessage* ack) {
  if (ack == nullptr || correlation_id.empty()) {
    log::Warn().Msg("nil ack or empty correlation ID received");
    return;
  }
  incoming_.Send(ctx, Correlated{correlation_id, *ack});
}

void AcknowledgementManager::HandleAcks(const Context& ctx) {
  std::call_once(started_, [&] {
    delivery_ = std::jthread([this, ctx](std::stop_token stop) {
      // Ends with `ctx` or when the manager goes.
      auto own = WithCancel(ctx);
      std::stop_callback on_stop(stop, [&] { own.Cancel(); });
      Deliver(own);
    });
  });
}

void AcknowledgementManager::Deliver(const Context& ctx) {
  for (;;) {
    std::optional<Correlated> item = incoming_.Receive(ctx);
    if (!item) {
      if (ctx.Done()) log::Info().Msg("acknowledgement manager context done, stopping");
      return;
    }
    if (item->correlation_id.empty()) {
      log::Warn().Msg("received nil or empty correlation ID in ack message");
      continue;
    }
    std::lock_guard lock(mu_);
    auto it = waiters_.find(item->correlation_id);
    // No waiter: a late or unsolicited acknowledgement, dropped silently.
    if (it != waiters_.end()) it->second->Offer(item->message);
  }
}

std::shared_ptr<AckWaiter> AcknowledgementManager::AddAwaitingAck(
    const std::string& correlation_id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(correlation_id);
  if (it != waiters_.end()) {
    log::Warn()
        .Str("correlation_id", correlation_id)
        .Msg("acknowledgement channel already exists, overwriting");
    return it->second;
  }
  auto waiter = std::make_shared<AckWaiter>();
  waiters_.emplace(correlation_id, waiter);
  return waiter;
}

void AcknowledgementManager::RemoveAwaitingAck(const std::string& correlation_id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(correlation_id);
  if (it == waiters_.end()) {
    log::Warn().Str("correlation_id", correlation_id).Msg("acknowledgement channel not found");
    return;
  }
  it->second->Close();
  waiters_.erase(it);
}

void AcknowledgementManager::SendAndAwait(
    const Context& ctx, Duration timeout, DispatcherMessage message,
    const std::function<void(const DispatcherMessage&)>& send) {
  std::string correlation_id = NewUUID();
  auto choose = [&](auto* inner) {
    if (inner->has_correlation_id() && !inner->correlation_id().empty()) {
      correlation_id = inner->correlation_id();
    } else {
      inner->set_correlation_id(correlation_id);
    }
  };
  if (message.has_runner_message()) choose(message.mutable_runner_message());
  if (message.has_location_message()) choose(message.mutable_location_message());

  std::shared_ptr<AckWaiter> waiter = AddAwaitingAck(correlation_id);
  struct Remove {
    AcknowledgementManager* self;
    const std::string& id;
    ~Remove() { self->RemoveAwaitingAck(id); }
  } remove{this, correlation_id};

  try {
    send(message);
  } catch (const std::exception&) {
    throw Wrap("failed to send message");
  }
  auto wait = WithTimeout(ctx, timeout);
  std::optional<AckMessage> ack = waiter->Wait(wait);
  wait.Cancel();
  if (!ack) {
    ctx.ThrowIfDone();
    throw Error(
        fmt::format("timeout waiting for ack for message with correlation ID: {}", correlation_id));
  }
  if (ack->status() == sentrel_stream::v1::STATUS_COMPLETE ||
      ack->status() == sentrel_stream::v1::STATUS_SERVER_ENQUEUED) {
    log::Debug().Str("correlation_id", correlation_id).Msg("ack received for location message");
    return;
  }
  throw Error(fmt::format("incomplete ack received with status: {}, details: {}",
                          proto::EnumText(ack->status()), ack->details()));
}

}  // namespace sentrel::link::dispatcher
