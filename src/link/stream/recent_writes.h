// What a stream keeps of its own writes, so that a peer's refusal of one
// message can be told to an operator with the message named.
//
// A gRPC server that receives a message above its limit ends the whole
// stream with RESOURCE_EXHAUSTED and a text that gives only the size
// ("Received message larger than max (21089008 vs 4194304)"). `RecentWrites`
// holds the ids and sizes of the messages a stream started writing last,
// bounded by the bytes it holds (a few KiB, ids included), so that the
// stream's end can be logged with the request, the runner and the size of
// the message of that size.
//
// `WriteOptions` are what a stream is told about its writes: its own bound
// on a message's size (the runner road's, kept per stream so that unary
// calls on the same channel have none of the agent's own) and how to name a
// message for the record. Not thread-safe: the stream guards its record.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::link::stream {

// The ids of one written message and the bytes it took on the wire.
struct WrittenMessage {
  std::string message_id;
  std::string correlation_id;  // the request it answers, when it answers one
  std::string runner_id;       // the runner it comes from, when it does
  size_t bytes = 0;
};

class RecentWrites {
 public:
  // What the record holds at most, its entries and their ids together.
  static constexpr size_t kMaxBytes = 4 << 10;
  // The most of one id it keeps: ids come from the server and the runners.
  static constexpr size_t kMaxIdBytes = 128;

  // Keeps `m` as the latest write, letting go of the oldest beyond kMaxBytes.
  void Add(WrittenMessage m);
  // The latest write of exactly `bytes`, when the record still holds one.
  std::optional<WrittenMessage> Find(size_t bytes) const;
  size_t held_bytes() const { return held_; }
  size_t size() const { return writes_.size(); }

 private:
  static size_t Cost(const WrittenMessage& m);

  std::deque<WrittenMessage> writes_;  // the latest last
  size_t held_ = 0;
};

// The size of the refused message and the limit, from the text of a status
// that refuses a message as too large ("... larger than max (N vs M)", also
// "vs."); nullopt for any other text.
struct RefusedSize {
  size_t bytes = 0;
  size_t limit = 0;
};
std::optional<RefusedSize> ParseRefusedSize(std::string_view status_message);

// Logs a RESOURCE_EXHAUSTED end of a stream that names a refused size,
// naming the message of that size among `writes` (or saying none is held).
// Does nothing for any other status.
void LogRefusedMessage(std::string_view stream, const grpc::Status& status,
                       const RecentWrites& writes);

template <typename S>
struct WriteOptions {
  // Messages larger than this are refused by the stream's sends
  // (RESOURCE_EXHAUSTED), the stream kept; 0: no bound of the stream's own.
  size_t max_message_bytes = 0;
  // The stream's name in the log ("dispatch", "run").
  std::string stream;
  // Names a message for the record of recent writes; null: no record kept.
  std::function<WrittenMessage(const S&)> describe;
};

// The runner road's streams: the Dispatch stream to the server and a
// runner's Run stream to the dispatcher, each bounded by the server link's
// message limit and keeping its record.
WriteOptions<sentrel_stream::v1::DispatcherMessage> DispatchWriteOptions();
WriteOptions<sentrel_stream::v1::RunnerMessage> RunWriteOptions(std::string runner_id);

}  // namespace sentrel::link::stream
