/*
 * Implements the two schema clients and the check that sorts their errors. The gRPC client makes
 * one call per SendSchema and turns a status other than OK into a SchemaCallError that keeps the
 * status code. IsPermanentRefusal later digs that code out of the exception an export reported.
 * The logging client makes no call and so never produces such an error.
 */
#include "schema/exporter/schema_client.h"

#include <google/protobuf/util/json_util.h>

#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "link/grpcclient/status_text.h"
#include "log/log.h"
#include "proto/utf8_strings.h"

namespace sentrel::schema::exporter {
namespace {

using sentrel_ingest::v1::SchemaIngestionPayload;
using sentrel_ingest::v1::SchemaIngestionResponse;

class GrpcSchemaClient : public SchemaClient {
 public:
  GrpcSchemaClient(std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
      : stub_(sentrel_ingest::v1::SentrelIngest::NewStub(std::move(channel))),
        call_timeout_(call_timeout) {}

  SchemaIngestionResponse SendSchema(const Context& ctx, const Metadata& metadata,
                                     const SchemaIngestionPayload& payload) const override {
    // Built anew for each call, since a gRPC client context serves one call only.
    link::grpccall::CallContext call(ctx, call_timeout_);
    for (const auto& [key, value] : metadata) call.AddHeader(key, value);
    // Declared out here so that a repaired copy of the payload, if one is put in it, lives until
    // the call has returned.
    std::optional<SchemaIngestionPayload> valid;
    SchemaIngestionResponse response;
    grpc::Status status =
        stub_->SendSchema(call.get(), proto::WithValidUTF8(payload, valid), &response);
    if (!status.ok()) {
      // Adjusted with the caller's Context before use, so that the thrown code and the text come
      // from the same status.
      status = link::grpcclient::CallStatus(ctx, status);
      throw SchemaCallError(status.error_code(), fmt::format("rpc error: code = {} desc = {}",
                                                             static_cast<int>(status.error_code()),
                                                             status.error_message()));
    }
    return response;
  }

 private:
  std::unique_ptr<sentrel_ingest::v1::SentrelIngest::Stub> stub_;
  const Duration call_timeout_;
};

class LoggingSchemaClient : public SchemaClient {
 public:
  SchemaIngestionResponse SendSchema(const Context&, const Metadata&,
                                     const SchemaIngestionPayload& payload) const override {
    std::string schemas;
    google::protobuf::util::JsonPrintOptions options;
    for (const auto& s : payload.schemas()) {
      std::string one;
      (void)google::protobuf::util::MessageToJsonString(s, &one, options);
      // Commas go between entries only: two schemas log as "[a,b]" and an empty payload as "[]".
      if (!schemas.empty()) schemas += ",";
      schemas += one;
    }
    log::Info()
        .Str("schemas", "[" + schemas + "]")
        .Msg("sending schemas via log client (not actually sending)");
    // A default response has no error set, so the exporter reports success for it.
    return {};
  }
};

}  // namespace

// An exception_ptr can be examined only by rethrowing it, and rethrowing a null one is undefined,
// hence the check first. An exception not derived from std::exception gives false.
bool IsPermanentRefusal(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const auto* call = FindError<SchemaCallError>(e);
    return call != nullptr && link::grpcclient::IsPermanentRefusal(call->code());
  } catch (...) {
  }
  return false;
}

std::shared_ptr<SchemaClient> NewGrpcSchemaClient(std::shared_ptr<grpc::Channel> channel,
                                                  Duration call_timeout) {
  return std::make_shared<GrpcSchemaClient>(std::move(channel), call_timeout);
}

std::shared_ptr<SchemaClient> NewLoggingSchemaClient() {
  return std::make_shared<LoggingSchemaClient>();
}

}  // namespace sentrel::schema::exporter
