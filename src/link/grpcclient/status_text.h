// Names of gRPC status codes as the agent's peers print them ("OK",
// "Canceled", "InvalidArgument", ...; "Code(17)" for a number without a name),
// and which codes refuse a request for good.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "base/context.h"

namespace sentrel::link::grpcclient {

std::string StatusCodeName(grpc::StatusCode code);

// Whether a call that ended with `code` was refused for what it carries, so
// that sending the same request again gets the same answer: the server could
// not parse it (Internal), found it invalid, too large, out of range or not
// possible in its state, or does not offer the call. Every other code
// (Unavailable, DeadlineExceeded, Canceled, Unauthenticated, Unknown, ...) is
// worth trying again later with the same request.
bool IsPermanentRefusal(grpc::StatusCode code);

// The status of a call made under `ctx`: the Context's own deadline may end
// the call (by cancelling it) before gRPC's copy of that deadline does, and
// such a call ended at its deadline, not by a cancellation.
grpc::Status CallStatus(const Context& ctx, const grpc::Status& status);

}  // namespace sentrel::link::grpcclient
