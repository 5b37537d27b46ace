// gRPC client call counts, in the default metrics registry: calls started
// and calls finished by status code, per method and call type.
//
//   grpc_client_started_total{grpc_type, grpc_service, grpc_method}
//   grpc_client_handled_total{grpc_type, grpc_service, grpc_method, grpc_code}
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>

namespace sentrel::link::grpcclient {

// The interceptor factory that counts calls; pass it with the channel's
// other interceptors. Its metrics are registered once per process.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientMetricsFactory();

}  // namespace sentrel::link::grpcclient
