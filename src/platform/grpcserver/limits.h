// The bounds every gRPC server of the agent sets on what one peer may make
// it hold: header blocks, messages, streams, memory and pings. gRPC's own
// defaults bound none of them for a peer that never finishes what it sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grpc {
class ServerBuilder;
}

namespace sentrel::platform::grpcserver {

struct ServerLimits {
  // A request message's bytes on the wire.
  size_t max_receive_message_bytes = 4 << 20;
  // All that gRPC holds for the server's connections and calls (read
  // buffers, partial messages, header blocks, call arenas). Near the bound
  // gRPC shrinks the flow-control windows it grants, so that senders wait;
  // at the bound it cancels streams, then connections.
  int64_t memory_bytes = 128 << 20;
  // Streams open at once on one connection; a client past it has its new
  // streams refused, which it retries.
  int max_concurrent_streams = 100;
  // A request's header block, decoded. Runners and OTLP senders send well
  // under 1 KiB.
  int max_metadata_bytes = 16 << 10;
};

// Pings from clients: the agent's own clients ping every 30 s, even without
// calls; a client that pings more often than every kMinPingInterval without
// sending data gets GOAWAY after kMaxPingStrikes such pings.
inline constexpr int kMinPingIntervalMs = 10'000;
inline constexpr int kMaxPingStrikes = 2;
// The server pings an idle connection every kKeepaliveMs and closes it
// when no answer came within kKeepaliveTimeoutMs: a peer that went away
// without closing frees what its streams hold.
inline constexpr int kKeepaliveMs = 60'000;
inline constexpr int kKeepaliveTimeoutMs = 20'000;

// Sets `limits` on `builder`, with a memory quota of its own named `name`.
void ApplyServerLimits(grpc::ServerBuilder& builder, const char* name, const ServerLimits& limits);

}  // namespace sentrel::platform::grpcserver
