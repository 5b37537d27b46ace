/*
 * Delivers table schema messages through the send function, one at a time. Consume takes messages
 * off the channel and hands each to Stream, which repeats TryStream and sleeps for the wait it
 * returns until the message is sent or an error is thrown. The Attempts record carries the count
 * and the error texts between those calls, so one record must serve one message only.
 */
#include "schema/exporter/schema_streamer.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "link/stream/client_connection.h"
#include "log/log.h"

namespace sentrel::schema::exporter {

void SchemaStreamer::Consume(const Context& ctx, Channel<RunnerMessage>& messages) {
  for (;;) {
    std::optional<RunnerMessage> message = messages.Receive(ctx);
    if (!message) {
      // Receive gives nothing both for a closed channel and for an ended Context; this throws in
      // the second case.
      ctx.ThrowIfDone();
      return;  // closed
    }
    try {
      Stream(ctx, *message);
    } catch (const std::exception& e) {
      // An error caused by an ended Context is logged here too and does not itself leave the loop.
      log::Error().Err(e).Msg("error streaming table schema message");
    }
  }
}

void SchemaStreamer::Stream(const Context& ctx, const RunnerMessage& message) {
  Attempts attempts;
  for (;;) {
    std::optional<Duration> wait = TryStream(ctx, message, attempts);
    if (!wait) return;
    // A Context that ends cuts the wait short; TryStream then throws.
    clock_.SleepFor(ctx, *wait);
  }
}

std::optional<Duration> SchemaStreamer::WaitForStream(const std::exception& e) {
  const auto* refused = FindError<link::stream::StreamError>(e);
  // The server's hint is capped: 2 s becomes 250 ms, while 100 ms would stay.
  if (refused && refused->retry_after()) return std::min(*refused->retry_after(), kStreamPoll);
  return std::nullopt;
}

std::optional<Duration> SchemaStreamer::TryStream(const Context& ctx, const RunnerMessage& message,
                                                  Attempts& attempts) {
  // Checked before the count goes up, so an ended Context uses no attempt.
  if (ctx.Done()) {
    if (attempts.made == 0) throw Error("table schema message not sent: " + ctx.ErrText());
    throw Error(
        fmt::format("table schema message not sent: {}: {}", ctx.ErrText(), attempts.errors));
  }
  // Zero-based: the first try is attempt 0 and leaves `made` at 1.
  const int attempt = attempts.made++;
  RunnerMessage envelope = message;
  envelope.set_message_id(NewUUID());
  envelope.set_correlation_id(NewUUID());
  try {
    send_(envelope);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (std::optional<Duration> wait = WaitForStream(e)) {
      // The runner's dispatcher has no stream to the server yet and asked
      // the runner to come back: the send goes again as the runner's stream
      // opens, and counts as no attempt.
      --attempts.made;
      log::Debug().Err(e).Msg("table schema send waits for the runner's stream");
      return *wait;
    }
    log::Error().Err(e).Int("attempt", attempt).Msg("failed to send table schema");
    if (!attempts.errors.empty()) attempts.errors += "\n";
    attempts.errors += e.what();
  }
  // The last failure throws instead of returning a wait nobody needs.
  if (attempts.made == kAttempts) {
    throw Error(fmt::format("table schema message not sent after {} attempts: {}", kAttempts,
                            attempts.errors));
  }
  Duration jitter = std::chrono::duration_cast<Duration>(kMaxJitter * random_());
  // Attempt 0 gives 5 s, attempt 1 gives 10 s, and attempt 18, the last one followed by a wait, 5
  // s * 262144, about 15 days.
  return kFirstDelay * (int64_t{1} << attempt) + jitter;
}

}  // namespace sentrel::schema::exporter
