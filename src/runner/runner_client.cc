/*
 * Builds the runner's gRPC channel and stub so that identifying headers go out with every call
 * without the callers adding them. NewRunnerClient checks the two ids, makes one interceptor
 * factory per header and gives the list to the channel, which owns it from then on. For each call
 * a factory makes an interceptor that only points at the factory's strings, so the factory must
 * outlive it.
 */
#include "runner/runner_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/error.h"
#include "grpcclient/client_metrics.h"

namespace sentrel::runner {
namespace {

// gRPC accepts metadata keys in lower case only: `X-Id` becomes `x-id`. Taking unsigned char keeps
// bytes above 0x7F from reaching tolower as negative values, which is undefined.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Appends one header to the initial metadata of every call.
class HeaderInterceptor : public grpc::experimental::Interceptor {
 public:
  HeaderInterceptor(const std::string* name, const std::string* value)
      : name_(name), value_(value) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(*name_, *value_);
    }
    // Needed at every hook point, not just the one handled above; without it the call would stall.
    methods->Proceed();
  }

 private:
  const std::string* name_;
  const std::string* value_;
};

class HeaderInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  HeaderInterceptorFactory(std::string name, std::string value)
      : name_(Lower(std::move(name))), value_(std::move(value)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new HeaderInterceptor(&name_, &value_);
  }

 private:
  const std::string name_;
  const std::string value_;
};

}  // namespace

RunnerClient NewRunnerClient(const config::RunnerConfiguration& settings, const RunnerAuth& auth) {
  if (settings.runner_id.empty()) throw Error("runner config: runner_id is required");
  if (settings.resource_id.empty()) throw Error("runner config: resource_id is required");

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
  chain.push_back(std::make_unique<HeaderInterceptorFactory>(settings.resource_id_grpc_header,
                                                             settings.resource_id));
  chain.push_back(std::make_unique<HeaderInterceptorFactory>(settings.runner_id_grpc_header,
                                                             settings.runner_id));
  // Needs both a name and a value; with either empty, calls carry just the two id headers.
  if (!auth.access_key.empty() && !auth.access_key_header.empty()) {
    chain.push_back(
        std::make_unique<HeaderInterceptorFactory>(auth.access_key_header, auth.access_key));
  }
  chain.push_back(grpcclient::NewClientMetricsFactory());

  std::shared_ptr<grpc::ChannelCredentials> credentials =
      auth.credentials ? auth.credentials : grpc::InsecureChannelCredentials();
  RunnerClient out;
  // The channel connects lazily, so getting one does not show that the dispatcher can be reached.
  out.conn = grpc::experimental::CreateCustomChannelWithInterceptors(
      settings.dispatcher_server, credentials, grpc::ChannelArguments(), std::move(chain));
  if (!out.conn) throw Error("failed to create the runner connection");
  out.client = sentrel_stream::v1::Runner::NewStub(out.conn);
  return out;
}

}  // namespace sentrel::runner
