/*
 * Provides two interchangeable SchemaClient implementations behind factory functions: one makes a
 * blocking gRPC call, the other writes the payload's schemas to the log as JSON. Callers hold the
 * interface, so they need not know which one they were given.
 */
#include "schemaexport/schema_client.h"

#include <google/protobuf/util/json_util.h>

#include "base/error.h"
#include "grpccall/call_context.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "log/log.h"

namespace sentrel::schemaexport {
namespace {

using sentrel_ingest::v1::SchemaIngestionPayload;
using sentrel_ingest::v1::SchemaIngestionResponse;

class GrpcSchemaClient : public SchemaClient {
 public:
  explicit GrpcSchemaClient(std::shared_ptr<grpc::Channel> channel)
      : stub_(sentrel_ingest::v1::SentrelIngest::NewStub(std::move(channel))) {}

  SchemaIngestionResponse SendSchema(const Context& ctx, const Metadata& metadata,
                                     const SchemaIngestionPayload& payload) const override {
    // A gRPC client context serves a single call, so each send builds its own, and the metadata
    // has to be added before the call starts.
    grpccall::CallContext call(ctx);
    for (const auto& [key, value] : metadata) call->AddMetadata(key, value);
    SchemaIngestionResponse response;
    grpc::Status status = stub_->SendSchema(call.get(), payload, &response);
    if (!status.ok()) {
      // A failed status becomes an exception whose text carries the numeric code: UNAVAILABLE, for
      // instance, reads "rpc error: code = 14 desc = ...".
      throw Error(fmt::format("rpc error: code = {} desc = {}",
                              static_cast<int>(status.error_code()), status.error_message()));
    }
    return response;
  }

 private:
  std::unique_ptr<sentrel_ingest::v1::SentrelIngest::Stub> stub_;
};

class LoggingSchemaClient : public SchemaClient {
 public:
  SchemaIngestionResponse SendSchema(const Context&, const Metadata&,
                                     const SchemaIngestionPayload& payload) const override {
    // The JSON objects are joined by hand and bracketed in the log call: two schemas give
    // "[{...},{...}]", an empty payload gives "[]".
    std::string schemas;
    google::protobuf::util::JsonPrintOptions options;
    for (const auto& s : payload.schemas()) {
      std::string one;
      (void)google::protobuf::util::MessageToJsonString(s, &one, options);
      if (!schemas.empty()) schemas += ",";
      schemas += one;
    }
    log::Info()
        .Str("schemas", "[" + schemas + "]")
        .Msg("sending schemas via log client (not actually sending)");
    return {};
  }
};

}  // namespace

std::shared_ptr<SchemaClient> NewGrpcSchemaClient(std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GrpcSchemaClient>(std::move(channel));
}

std::shared_ptr<SchemaClient> NewLoggingSchemaClient() {
  return std::make_shared<LoggingSchemaClient>();
}

}  // namespace sentrel::schemaexport
