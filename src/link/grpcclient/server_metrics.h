// gRPC server call counts, in the default metrics registry: calls started
// and calls finished by status code, per method and call type.
//
//   grpc_server_started_total{grpc_type, grpc_service, grpc_method}
//   grpc_server_handled_total{grpc_type, grpc_service, grpc_method, grpc_code}
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

namespace sentrel::link::grpcclient {

// The interceptor factory that counts calls; pass it to the server builder's
// interceptor creators. Its metrics are registered once per process.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsFactory();

}  // namespace sentrel::link::grpcclient
