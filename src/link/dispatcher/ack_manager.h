// Acknowledgements the server sends for the dispatcher's own messages, and
// the waits for them.
//
// A sender registers a waiter under the correlation id of the message it is
// about to send; the "acks" mailbox hands every acknowledgement the server
// sends to `ProcessAck`, which queues it (up to 100) for the delivery task;
// the delivery task gives it to the waiter of its correlation id, if any.
// A waiter holds one acknowledgement: a surplus one is dropped rather than
// blocking the delivery task, which delivers under the waiter table's lock.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::link::dispatcher {

using sentrel_stream::v1::AckMessage;
using sentrel_stream::v1::DispatcherMessage;

// Room for one acknowledgement; closed when its sender stops waiting.
class AckWaiter {
 public:
  // False when the waiter is closed or already holds one.
  bool Offer(const AckMessage& ack);
  // The acknowledgement, or nullopt when `ctx` ended or the waiter closed.
  std::optional<AckMessage> Wait(const Context& ctx);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<AckMessage> ack_;
  bool closed_ = false;
};

inline constexpr size_t kIncomingAckCapacity = 100;

class AcknowledgementManager {
 public:
  AcknowledgementManager();
  ~AcknowledgementManager();
  AcknowledgementManager(const AcknowledgementManager&) = delete;
  AcknowledgementManager& operator=(const AcknowledgementManager&) = delete;

  // Queues `ack` for delivery, waiting while 100 are queued (or until `ctx`
  // ends). A null ack or an empty correlation id is dropped with a warning.
  void ProcessAck(const Context& ctx, const std::string& correlation_id, const AckMessage* ack);

  // Starts the delivery task, which runs until `ctx` ends; once only.
  void HandleAcks(const Context& ctx);

  std::shared_ptr<AckWaiter> AddAwaitingAck(const std::string& correlation_id);
  void RemoveAwaitingAck(const std::string& correlation_id);

  // Gives `message` a correlation id (keeping a non-empty one it carries),
  // sends it with `send` and waits for the server's acknowledgement: success
  // on STATUS_COMPLETE and STATUS_SERVER_ENQUEUED; throws otherwise, on a
  // failed send, after `timeout` from the end of the send, and when `ctx`
  // ends (with its error).
  void SendAndAwait(const Context& ctx, Duration timeout, DispatcherMessage message,
                    const std::function<void(const DispatcherMessage&)>& send);

 private:
  struct Correlated {
    std::string correlation_id;
    AckMessage message;
  };
  void Deliver(const Context& ctx);

  std::mutex mu_;  // guards waiters_
  std::map<std::string, std::shared_ptr<AckWaiter>> waiters_;
  Channel<Correlated> incoming_{kIncomingAckCapacity};
  std::once_flag started_;
  std::jthread delivery_;
};

}  // namespace sentrel::link::dispatcher
