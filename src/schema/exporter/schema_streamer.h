// Forwards the table-level schema messages of one database's table streamer
// to the server over that database's runner stream.
//
// `Stream` sends one message with up to 20 attempts, each a fresh envelope
// (new random message id and correlation id, the given payload); after
// failure k (counted from 1) it waits 5 s * 2^(k-1) plus up to 100 ms of
// jitter, without upper bound, and every error is retried. A send that
// fails because the runner's dispatcher refused its stream with the retry
// trailer (it has no stream to the server yet) is no attempt: it is made again every kStreamPoll,
// logged at debug level only, until the runner's stream opens. The waits are on the given clock and
// end at once with the Context. The runner's stream client neither queues nor retries, so these
// attempts are the only ones. `TryStream` is the same sequence for callers that wait elsewhere (a
// pass on the scheduler): one attempt a call, returning the wait before the next.
//
// `Consume` forwards a channel's messages in order, one after the other,
// until the channel is closed (returns) or the Context ends (throws its
// error); a message that cannot be delivered is logged and skipped.
//
// Runs on the caller's task; the send function may be shared with the other
// senders of the same runner.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::schema::exporter {

using RunnerMessage = ::sentrel_stream::v1::RunnerMessage;

class SchemaStreamer {
 public:
  static constexpr int kAttempts = 20;
  static constexpr Duration kFirstDelay = std::chrono::seconds(5);
  static constexpr Duration kMaxJitter = std::chrono::milliseconds(100);
  // How often a send that waits for the runner's stream to open looks again.
  static constexpr Duration kStreamPoll = std::chrono::milliseconds(250);

  // `send` sends on the runner's current stream and throws on failure
  // (ClientNotStartedError before the first stream).
  using SendFunc = std::function<void(const RunnerMessage&)>;

  explicit SchemaStreamer(SendFunc send, Clock& clock = RealClock(),
                          RandomSource random = DefaultRandomSource())
      : send_(std::move(send)), clock_(clock), random_(std::move(random)) {}

  void Consume(const Context& ctx, Channel<RunnerMessage>& messages);
  // Throws an error combining every attempt's error after the last one, or
  // one carrying the Context's cause when it ends first.
  void Stream(const Context& ctx, const RunnerMessage& message);

  // The attempts made at one message, carried from one TryStream to the next.
  struct Attempts {
    int made = 0;
    std::string errors;  // theirs, one a line
  };
  // Makes attempt `attempts.made` at `message`: nullopt when it was sent,
  // else the wait before the next attempt. Throws Stream's errors: after the
  // last attempt, or, making none, when the Context has ended.
  std::optional<Duration> TryStream(const Context& ctx, const RunnerMessage& message,
                                    Attempts& attempts);

 private:
  // The wait before the next look, for a send that failed on a stream the
  // dispatcher refused with its retry trailer; nullopt for any other error.
  static std::optional<Duration> WaitForStream(const std::exception& e);

  SendFunc send_;
  Clock& clock_;
  RandomSource random_;
};

}  // namespace sentrel::schema::exporter
