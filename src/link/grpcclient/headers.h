// Metadata headers that every call to the server carries.
//
//   * the scope header (`x-auth-scope` by default): a caller that scopes a
//     call to a project sets it on its own ClientContext; otherwise the
//     interceptor adds the agent's project id, or the default scope. On the
//     Dispatch stream no default is added when SPIFFE identifies the agent.
//   * the access-key header (`x-access-key`) when an access key is set;
//   * the location header (`x-location-id`) on the Dispatch stream.
//
// Header names come from the configuration and are sent in lower case, as
// gRPC requires; a name gRPC cannot carry at all makes the factory throw
// sentrel::Error. Values are never logged.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>
#include <vector>

namespace sentrel::link::grpcclient {

// Full method name of the Dispatch stream.
inline constexpr const char* kDispatchMethod = "/sentrel_stream.v1.Dispatcher/Dispatch";

struct HeaderSettings {
  std::string scope_header = "x-auth-scope";
  std::string project_id;     // agent.project_id
  std::string default_scope;  // used without a project id
  std::string access_key_header = "x-access-key";
  std::string access_key;
  std::string location_header = "x-location-id";
  std::string location_id;  // dispatcher.location_id
  bool spiffe_enabled = false;
};

// The interceptor factory that adds the headers; pass it to
// grpc::experimental::CreateCustomChannelWithInterceptors.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewHeaderInterceptorFactory(
    HeaderSettings settings);

// Adds the header `name` (written in lower case) with `value` to every call.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewFixedHeaderInterceptorFactory(std::string name, std::string value);

}  // namespace sentrel::link::grpcclient
