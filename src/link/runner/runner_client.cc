#include "link/runner/runner_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/client_metrics.h"

namespace sentrel::link::runner {
namespace {

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;

// The headers that name one runner, as metadata keys and values.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One channel per dispatcher address and credentials, shared by the runners
// that use them: a channel per runner would cost each of the process's
// hundreds of runners a resolver, a balancing policy and a filter stack of
// its own for the one connection they share anyway. The channel lives while
// a runner holds it.
std::shared_ptr<grpc::Channel> SharedChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  struct Entry {
    std::string target;
    std::shared_ptr<grpc::ChannelCredentials> credentials;  // null: plaintext
    std::weak_ptr<grpc::Channel> channel;
  };
  static std::mutex mu;
  static std::vector<Entry> entries;  // guarded by mu
  std::lock_guard lock(mu);
  std::erase_if(entries, [](const Entry& e) { return e.channel.expired(); });
  for (const Entry& e : entries) {
    if (e.target == target && e.credentials == credentials) {
      if (auto channel = e.channel.lock()) return channel;
    }
  }
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
  chain.push_back(link::grpcclient::NewClientMetricsFactory());
  grpc::ChannelArguments args;
  // A call that may still be retried keeps a copy of every message it sent
  // until the server's first response headers commit it, or until the copies
  // pass the retry buffer (256 KiB a call). A Run stream lives for hours and
  // the dispatcher may answer nothing for long: each runner's heartbeats and
  // reports would pile up in its call, hundreds of KiB times the number of
  // databases. The runner configures no retry policy, and a stream that
  // fails is opened again by the runner's stream client, so the retry layer
  // is left out of the channel.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      target, credentials ? credentials : grpc::InsecureChannelCredentials(), args,
      std::move(chain));
  if (!channel) throw Error("failed to create the runner connection");
  entries.push_back({target, credentials, channel});
  return channel;
}

}  // namespace

RunnerClient NewRunnerClient(const config::RunnerConfiguration& settings, const RunnerAuth& auth) {
  if (settings.runner_id.empty()) throw Error("runner config: runner_id is required");
  if (settings.resource_id.empty()) throw Error("runner config: resource_id is required");

  // An illegal header name fails here, not in a call.
  Headers headers;
  headers.emplace_back(link::grpccall::MetadataKey(settings.resource_id_grpc_header),
                       settings.resource_id);
  headers.emplace_back(link::grpccall::MetadataKey(settings.runner_id_grpc_header),
                       settings.runner_id);
  if (!auth.access_key.empty() && !auth.access_key_header.empty()) {
    headers.emplace_back(link::grpccall::MetadataKey(auth.access_key_header), auth.access_key);
  }

  RunnerClient out;
  out.conn = SharedChannel(settings.dispatcher_server, auth.credentials);
  // The runner's headers go on each call's context, which is what a
  // channel's own interceptors would do for a channel per runner.
  auto open = link::stream::BidiOpener<RunnerMessage, ServerRunnerMessage>(
      out.conn, std::string("/") + sentrel_stream::v1::Runner::service_full_name() + "/Run");
  out.open_run = [headers = std::move(headers), open](grpc::ClientContext* context, auto* reactor) {
    for (const auto& [key, value] : headers) context->AddMetadata(key, value);
    open(context, reactor);
  };
  return out;
}

}  // namespace sentrel::link::runner
