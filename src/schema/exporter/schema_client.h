// The schema call of the ingestion service (`SentrelIngest.SendSchema`).
//
// `NewGrpcSchemaClient` calls the server on a channel; the call's metadata
// carries the pairs the caller gives (names lower-cased as gRPC requires), in
// front of what the channel's interceptors add. Each call ends after
// `call_timeout` at the latest, or earlier with the caller's Context; text
// that is not valid UTF-8 is sent with its invalid bytes replaced (the server
// could not parse it otherwise). `NewLoggingSchemaClient` is the client of
// the "stdout" server address: it only logs and answers with an empty
// response.
//
// Thread-safety: both clients hold no mutable state.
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

namespace sentrel::schema::exporter {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A SendSchema call that ended with a status other than OK.
class SchemaCallError : public Error {
 public:
  SchemaCallError(grpc::StatusCode code, const std::string& message)
      : Error(message), code_(code) {}
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
};

class SchemaClient {
 public:
  virtual ~SchemaClient() = default;
  // Throws SchemaCallError "rpc error: code = <n> desc = <text>" when the
  // call fails.
  virtual ::sentrel_ingest::v1::SchemaIngestionResponse SendSchema(
      const Context& ctx, const Metadata& metadata,
      const ::sentrel_ingest::v1::SchemaIngestionPayload& payload) const = 0;
};

// Whether `error` (as an export reports it through the item's error
// callback) is the server's refusal of the schema itself: a SendSchema status
// after which the same schema would be refused again (see
// link::grpcclient::IsPermanentRefusal). A provider then keeps what it sent instead
// of sending it again at every poll; it sends again once the schema changes.
bool IsPermanentRefusal(const std::exception_ptr& error);

std::shared_ptr<SchemaClient> NewGrpcSchemaClient(
    std::shared_ptr<grpc::Channel> channel,
    Duration call_timeout = link::grpccall::kDefaultCallTimeout);
std::shared_ptr<SchemaClient> NewLoggingSchemaClient();

}  // namespace sentrel::schema::exporter
