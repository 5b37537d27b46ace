// The two ingest calls the exporters make, behind small interfaces so that
// the "stdout" mode can replace them by clients that only log.
//
// `IngestClient::Send` is SentrelIngest.Send: the server takes the project
// from the scope header the caller passes in `headers`. `InternalIngestClient
// ::Send` is SentrelIngestInternal.Send: every record names its project.
// A call that fails on the transport throws `IngestTransportError` (with the
// gRPC status code); a call ends with the Context it is given, with the
// Context's deadline, and `call_timeout` after it starts at the latest. Header
// names are sent in lower case, and text that is not valid UTF-8 with its
// invalid bytes replaced (the server could not parse it otherwise).
//
// Thread-safety: calls may be made from any thread at once.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "link/grpccall/call_context.h"

namespace sentrel::inventory {

// Outgoing metadata of one call: (name, value) pairs.
using CallHeaders = std::vector<std::pair<std::string, std::string>>;

class IngestTransportError : public Error {
 public:
  IngestTransportError(grpc::StatusCode code, const std::string& message)
      : Error(message), code_(code) {}
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
};

class IngestClient {
 public:
  virtual ~IngestClient() = default;
  virtual sentrel_ingest::v1::IngestionResponse Send(
      const Context& ctx, const sentrel_ingest::v1::IngestionPayload& payload,
      const CallHeaders& headers) = 0;
};

class InternalIngestClient {
 public:
  virtual ~InternalIngestClient() = default;
  virtual sentrel_ingest::v1::IngestionResponse Send(
      const Context& ctx, const sentrel_ingest::v1::BatchIngestionPayload& payload) = 0;
};

std::shared_ptr<IngestClient> NewGrpcIngestClient(
    std::shared_ptr<grpc::Channel> channel,
    Duration call_timeout = link::grpccall::kDefaultCallTimeout);
std::shared_ptr<InternalIngestClient> NewGrpcInternalIngestClient(
    std::shared_ptr<grpc::Channel> channel,
    Duration call_timeout = link::grpccall::kDefaultCallTimeout);
// Logs each payload at info level and answers with an empty response.
std::shared_ptr<IngestClient> NewLoggingIngestClient();

}  // namespace sentrel::inventory
