/*
 * Takes messages from a channel one by one and sends each with a limited number of attempts. A
 * message that still fails is logged and dropped, so it does not hold up those behind it.
 */
#include "schema/export/schema_streamer.h"

#include <string>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::schemaexport {

void SchemaStreamer::Consume(const Context& ctx, Channel<RunnerMessage>& messages) {
  for (;;) {
    std::optional<RunnerMessage> message = messages.Receive(ctx);
    if (!message) {
      // No message means either an ended context, which throws here, or a closed channel.
      ctx.ThrowIfDone();
      return;  // closed
    }
    try {
      Stream(ctx, *message);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error streaming table schema message");
    }
  }
}

void SchemaStreamer::Stream(const Context& ctx, const RunnerMessage& message) {
  if (ctx.Done()) throw Error("table schema message not sent: " + ctx.ErrText());
  std::string errors;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt sends a copy with new ids; the caller's message stays unchanged.
    RunnerMessage envelope = message;
    envelope.set_message_id(NewUUID());
    envelope.set_correlation_id(NewUUID());
    try {
      send_(envelope);
      return;
    } catch (const std::exception& e) {
      log::Error().Err(e).Int("attempt", attempt).Msg("failed to send table schema");
      if (!errors.empty()) errors += "\n";
      errors += e.what();
    }
    if (attempt + 1 == kAttempts) break;
    Duration jitter = std::chrono::duration_cast<Duration>(kMaxJitter * random_());
    // The base delay doubles: attempts 0, 1 and 2 give factors 1, 2 and 4, plus jitter.
    if (!clock_.SleepFor(ctx, kFirstDelay * (int64_t{1} << attempt) + jitter)) {
      throw Error(fmt::format("table schema message not sent: {}: {}", ctx.ErrText(), errors));
    }
  }
  throw Error(
      fmt::format("table schema message not sent after {} attempts: {}", kAttempts, errors));
}

}  // namespace sentrel::schemaexport
