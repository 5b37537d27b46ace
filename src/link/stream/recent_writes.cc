/*
 * Keeps a byte-bounded queue of a stream's latest writes and uses it to name the message a peer
 * refused by size. Each stream's write options supply a function that takes the ids out of a
 * message, and the record clips and stores them. When a stream ends, the status text is parsed for
 * the refused size, which is the only key into the record, and the outcome is logged as an error.
 */
#include "link/stream/recent_writes.h"

#include <charconv>

#include "link/grpcclient/dial.h"
#include "log/log.h"

namespace sentrel::link::stream {

namespace v1 = ::sentrel_stream::v1;

namespace {

// Resizing alone would keep the long buffer allocated, so the string is also asked to give its
// spare memory back.
void Clip(std::string& id) {
  if (id.size() > RecentWrites::kMaxIdBytes) {
    id.resize(RecentWrites::kMaxIdBytes);
    id.shrink_to_fit();
  }
}

// The decimal number at the start of `s`, which is advanced past it.
std::optional<size_t> TakeNumber(std::string_view& s) {
  // from_chars skips no spaces and accepts no sign for an unsigned type. A number too large for
  // size_t is an error as well, and leaves the view where it was.
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return n;
}

}  // namespace

size_t RecentWrites::Cost(const WrittenMessage& m) {
  // The entry and its ids, wherever the ids live.
  return sizeof(WrittenMessage) + m.message_id.size() + m.correlation_id.size() +
         m.runner_id.size();
}

void RecentWrites::Add(WrittenMessage m) {
  Clip(m.message_id);
  Clip(m.correlation_id);
  Clip(m.runner_id);
  // Counted after clipping and before the move empties the ids, so the same amount comes off when
  // the entry is dropped.
  held_ += Cost(m);
  writes_.push_back(std::move(m));
  // The newest entry always stays. With three ids of at most 128 bytes it costs 384 bytes plus the
  // struct.
  while (held_ > kMaxBytes && writes_.size() > 1) {
    held_ -= Cost(writes_.front());
    writes_.pop_front();
  }
}

std::optional<WrittenMessage> RecentWrites::Find(size_t bytes) const {
  for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
    if (it->bytes == bytes) return *it;
  }
  return std::nullopt;
}

// For "larger than max (21089008 vs. 4194304)" the first number is read up to the space, " vs. "
// is removed, and the second must end at the bracket. Text before the marker is ignored.
std::optional<RefusedSize> ParseRefusedSize(std::string_view text) {
  constexpr std::string_view kMarker = "larger than max (";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  std::optional<size_t> bytes = TakeNumber(rest);
  if (!bytes) return std::nullopt;
  for (std::string_view sep : {" vs. ", " vs "}) {
    if (rest.starts_with(sep)) {
      rest.remove_prefix(sep.size());
      std::optional<size_t> limit = TakeNumber(rest);
      // Without the closing bracket the text may be cut short, and the digits read could be only
      // part of the limit.
      if (!limit || !rest.starts_with(")")) return std::nullopt;
      return RefusedSize{*bytes, *limit};
    }
  }
  return std::nullopt;
}

void LogRefusedMessage(std::string_view stream, const grpc::Status& status,
                       const RecentWrites& writes) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return;
  std::optional<RefusedSize> refused = ParseRefusedSize(status.error_message());
  if (!refused) return;
  std::optional<WrittenMessage> m = writes.Find(refused->bytes);
  if (!m) {
    log::Error()
        .Str("stream", stream)
        .Uint("size", refused->bytes)
        .Uint("limit", refused->limit)
        .Msg("the server refused a message as too large; it is not among the recent writes");
    return;
  }
  log::Error()
      .Str("stream", stream)
      .Str("message_id", m->message_id)
      .Str("correlation_id", m->correlation_id)
      .Str("runner_id", m->runner_id)
      .Uint("size", refused->bytes)
      .Uint("limit", refused->limit)
      .Msg("the server refused a message as too large");
}

// The describe function fills in ids only and leaves bytes at 0; the wire size has to be set
// before the entry is added, or a lookup by size cannot match it.
WriteOptions<v1::DispatcherMessage> DispatchWriteOptions() {
  return {.max_message_bytes = link::grpcclient::kMaxServerMessageBytes,
          .stream = "dispatch",
          .describe = [](const v1::DispatcherMessage& m) {
            WrittenMessage w;
            switch (m.message_case()) {
              case v1::DispatcherMessage::kRunnerMessage:
                w.message_id = m.runner_message().message_id();
                w.correlation_id = m.runner_message().correlation_id();
                w.runner_id = m.runner_message().runner_id();
                break;
              // No runner id is set for this kind, so it is logged as empty.
              case v1::DispatcherMessage::kLocationMessage:
                w.message_id = m.location_message().message_id();
                w.correlation_id = m.location_message().correlation_id();
                break;
              case v1::DispatcherMessage::MESSAGE_NOT_SET:
                break;
            }
            return w;
          }};
}

// The runner id comes from the caller, not from each message, and the function owns its copy
// because it outlives this call.
WriteOptions<v1::RunnerMessage> RunWriteOptions(std::string runner_id) {
  return {.max_message_bytes = link::grpcclient::kMaxServerMessageBytes,
          .stream = "run",
          .describe = [runner_id = std::move(runner_id)](const v1::RunnerMessage& m) {
            return WrittenMessage{.message_id = m.message_id(),
                                  .correlation_id = m.correlation_id(),
                                  .runner_id = runner_id};
          }};
}

}  // namespace sentrel::link::stream
