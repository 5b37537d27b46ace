/*
 * Turns a ServerLimits into settings on a gRPC server builder, so it has to run before the server
 * is built; the ping and keepalive values come from the header's constants instead.
 */
#include "platform/grpcserver/limits.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <limits>

namespace sentrel::platform::grpcserver {

void ApplyServerLimits(grpc::ServerBuilder& builder, const char* name, const ServerLimits& limits) {
  // The builder takes an int: capping at 2147483647 first keeps a larger size from wrapping in the
  // cast, perhaps to a negative.
  builder.SetMaxReceiveMessageSize(static_cast<int>(
      std::min<size_t>(limits.max_receive_message_bytes, std::numeric_limits<int>::max())));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, limits.max_metadata_bytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, kMaxPingStrikes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // The builder takes its own reference to the quota, so the local handle may go.
  grpc::ResourceQuota quota(name);
  quota.Resize(static_cast<size_t>(limits.memory_bytes));
  builder.SetResourceQuota(quota);
}

}  // namespace sentrel::platform::grpcserver
