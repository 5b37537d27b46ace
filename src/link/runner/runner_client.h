// The runner's connection to its dispatcher.
//
// `NewRunnerClient` makes the runner's opener on the gRPC channel to
// `dispatcher_server` (lazily: nothing connects until the first stream is
// opened). The runners of the process that name the same dispatcher with the
// same credentials share one channel, however many they are; it lives while a
// runner holds it. Every stream a runner opens carries its resource-id
// header, its runner-id header and the access-key header (when a key is
// given), and goes through the shared client call metrics.
//
// The dispatcher authenticates every runner: by SPIFFE mutual TLS when the
// agent runs with SPIFFE (the caller passes the channel credentials it built
// for that), otherwise by the agent's access key, which the runner always
// sends when it has one. Without credentials the channel is plaintext. The
// key is never logged.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "config/configuration.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/stream/wire_out.h"

namespace sentrel::link::runner {

// How the runner proves itself to the dispatcher.
struct RunnerAuth {
  std::string access_key_header = "x-access-key";  // general.client.access_key_grpc_header
  std::string access_key;                          // agent.access_key; empty: no header
  // The SPIFFE mutual-TLS credentials when general.spiffe is enabled; null
  // for plaintext.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// The runner's connection: the shared channel and what opens the runner's
// Run stream on it, with its headers, in the form the runner's stream writes
// (link/stream/wire_out.h). Nothing closes the channel; it ends with its
// last holder.
struct RunnerClient {
  std::shared_ptr<grpc::Channel> conn;
  link::stream::BidiOpen<sentrel_stream::v1::RunnerMessage, sentrel_stream::v1::ServerRunnerMessage>
      open_run;
};

// Throws Error "runner config: runner_id is required" or
// "runner config: resource_id is required" (tested in this order).
RunnerClient NewRunnerClient(const config::RunnerConfiguration& settings, const RunnerAuth& auth);

}  // namespace sentrel::link::runner
