/*
 * Sends ingestion payloads over gRPC, or only logs them. Both gRPC clients follow the same path: a
 * fresh call context with the timeout, a payload with valid UTF-8, a blocking call, and then
 * either the server's response or an IngestTransportError. A failure reported inside a response is
 * not an error here and stays for the caller to read.
 */
#include "inventory/ingest_client.h"

#include <fmt/format.h>

#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/status_text.h"
#include "log/log.h"
#include "proto/utf8_strings.h"

namespace sentrel::inventory {
namespace {

namespace pb = ::sentrel_ingest::v1;

// Code and text are both taken from the status that CallStatus derives from the context and the
// raw status, so the two agree with each other.
IngestTransportError TransportError(const Context& ctx, const grpc::Status& call_status) {
  const grpc::Status st = link::grpcclient::CallStatus(ctx, call_status);
  return IngestTransportError(
      st.error_code(),
      fmt::format("rpc error: code = {} desc = {}",
                  link::grpcclient::StatusCodeName(st.error_code()), st.error_message()));
}

class GrpcIngestClient : public IngestClient {
 public:
  GrpcIngestClient(std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
      : stub_(pb::SentrelIngest::NewStub(std::move(channel))), call_timeout_(call_timeout) {}

  pb::IngestionResponse Send(const Context& ctx, const pb::IngestionPayload& payload,
                             const CallHeaders& headers) override {
    // A new context for each call, since a gRPC client context cannot be used twice; the timeout
    // thus counts per call.
    link::grpccall::CallContext call(ctx, call_timeout_);
    // Headers must be added before the call starts, because gRPC sends them with its beginning.
    for (const auto& [name, value] : headers) call.AddHeader(name, value);
    // Storage for a corrected copy of the payload. It is declared outside the call expression so
    // that it lives until Send returns.
    std::optional<pb::IngestionPayload> valid;
    pb::IngestionResponse response;
    grpc::Status st = stub_->Send(call.get(), proto::WithValidUTF8(payload, valid), &response);
    // The response is returned only for an OK status; otherwise it is dropped and the caller sees
    // just the exception.
    if (!st.ok()) throw TransportError(ctx, st);
    return response;
  }

 private:
  std::unique_ptr<pb::SentrelIngest::Stub> stub_;
  const Duration call_timeout_;
};

// The counterpart for batch payloads on the internal service. It takes no call headers.
class GrpcInternalIngestClient : public InternalIngestClient {
 public:
  GrpcInternalIngestClient(std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
      : stub_(pb::SentrelIngestInternal::NewStub(std::move(channel))),
        call_timeout_(call_timeout) {}

  pb::IngestionResponse Send(const Context& ctx,
                             const pb::BatchIngestionPayload& payload) override {
    link::grpccall::CallContext call(ctx, call_timeout_);
    std::optional<pb::BatchIngestionPayload> valid;
    pb::IngestionResponse response;
    grpc::Status st = stub_->Send(call.get(), proto::WithValidUTF8(payload, valid), &response);
    if (!st.ok()) throw TransportError(ctx, st);
    return response;
  }

 private:
  std::unique_ptr<pb::SentrelIngestInternal::Stub> stub_;
  const Duration call_timeout_;
};

// Sends nothing and returns an empty response, so a caller that matches results to its items finds
// none.
class LoggingIngestClient : public IngestClient {
 public:
  pb::IngestionResponse Send(const Context&, const pb::IngestionPayload& payload,
                             const CallHeaders&) override {
    log::Info()
        .Int("count", payload.ingestions_size())
        .Str("payload", payload.ShortDebugString())
        .Msg("calling Send via log client (not actually sending)");
    return {};
  }
};

}  // namespace

// The channel is shared, so several clients may be built on the same one.
std::shared_ptr<IngestClient> NewGrpcIngestClient(std::shared_ptr<grpc::Channel> channel,
                                                  Duration call_timeout) {
  return std::make_shared<GrpcIngestClient>(std::move(channel), call_timeout);
}

std::shared_ptr<InternalIngestClient> NewGrpcInternalIngestClient(
    std::shared_ptr<grpc::Channel> channel, Duration call_timeout) {
  return std::make_shared<GrpcInternalIngestClient>(std::move(channel), call_timeout);
}

std::shared_ptr<IngestClient> NewLoggingIngestClient() {
  return std::make_shared<LoggingIngestClient>();
}

}  // namespace sentrel::inventory
