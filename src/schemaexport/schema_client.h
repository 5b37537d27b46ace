// The schema call of the ingestion service (`SentrelIngest.SendSchema`).
//
// `NewGrpcSchemaClient` calls the server on a channel; the call's metadata
// carries the pairs the caller gives, in front of what the channel's
// interceptors add. `NewLoggingSchemaClient` is the client of the "stdout"
// server address: it only logs and answers with an empty response.
//
// Thread-safety: both clients hold no mutable state.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"

namespace sentrel::schemaexport {

using Metadata = std::vector<std::pair<std::string, std::string>>;

class SchemaClient {
 public:
  virtual ~SchemaClient() = default;
  // Throws Error "<status text>" when the call fails.
  virtual ::sentrel_ingest::v1::SchemaIngestionResponse SendSchema(
      const Context& ctx, const Metadata& metadata,
      const ::sentrel_ingest::v1::SchemaIngestionPayload& payload) const = 0;
};

std::shared_ptr<SchemaClient> NewGrpcSchemaClient(std::shared_ptr<grpc::Channel> channel);
std::shared_ptr<SchemaClient> NewLoggingSchemaClient();

}  // namespace sentrel::schemaexport
