// Names of gRPC status codes as the agent's peers print them ("OK",
// "Canceled", "InvalidArgument", ...; "Code(17)" for a number without a name).
#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace sentrel::grpcclient {

std::string StatusCodeName(grpc::StatusCode code);

}  // namespace sentrel::grpcclient
