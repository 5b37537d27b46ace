#include "link/runner/runner_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <vector>

#include "base/error.h"
#include "link/grpcclient/client_metrics.h"
#include "link/grpcclient/headers.h"

namespace sentrel::runner {

RunnerClient NewRunnerClient(const config::RunnerConfiguration& settings, const RunnerAuth& auth) {
  if (settings.runner_id.empty()) throw Error("runner config: runner_id is required");
  if (settings.resource_id.empty()) throw Error("runner config: resource_id is required");

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
  chain.push_back(grpcclient::NewFixedHeaderInterceptorFactory(settings.resource_id_grpc_header,
                                                               settings.resource_id));
  chain.push_back(grpcclient::NewFixedHeaderInterceptorFactory(settings.runner_id_grpc_header,
                                                               settings.runner_id));
  if (!auth.access_key.empty() && !auth.access_key_header.empty()) {
    chain.push_back(
        grpcclient::NewFixedHeaderInterceptorFactory(auth.access_key_header, auth.access_key));
  }
  chain.push_back(grpcclient::NewClientMetricsFactory());

  std::shared_ptr<grpc::ChannelCredentials> credentials =
      auth.credentials ? auth.credentials : grpc::InsecureChannelCredentials();
  RunnerClient out;
  out.conn = grpc::experimental::CreateCustomChannelWithInterceptors(
      settings.dispatcher_server, credentials, grpc::ChannelArguments(), std::move(chain));
  if (!out.conn) throw Error("failed to create the runner connection");
  out.client = sentrel_stream::v1::Runner::NewStub(out.conn);
  return out;
}

}  // namespace sentrel::runner
