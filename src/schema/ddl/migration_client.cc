/*
 * Wraps the generated gRPC stub so that failures arrive as exceptions and outgoing text is valid
 * UTF-8. Plain calls all run through one template that sets up the call context, invokes the stub
 * and throws on a bad status. The extracted-schema upload instead uses a stream handle, which must
 * be finished exactly once: by a failed send, by closing, or by its destructor. Its `finished_`
 * flag records that this has happened and turns away later use.
 */
#include "schema/ddl/migration_client.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "link/grpcclient/status_text.h"
#include "proto/utf8_strings.h"

namespace sentrel::schema::ddl {

namespace v1 = ::sentr::api::v1;
namespace {

// A broken stream whose call nonetheless finished OK has no status of its own
// to report; the caller must still see a failure.
grpc::Status FailedOrBroken(grpc::Status status, std::string_view what) {
  if (!status.ok()) return status;
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(what));
}

// `Response` comes first because it appears only in the return type and callers must name it; the
// rest is deduced. `method` is a member pointer into the stub interface.
template <typename Response, typename Request, typename Method>
Response Unary(const Context& ctx, Duration limit, v1::SentrelMigrationPublic::StubInterface& stub,
               const Request& request, Method method) {
  link::grpccall::CallContext call(ctx, limit);
  // Declared outside the call expression so that whatever WithValidUTF8 stores in it lives until
  // the call returns.
  std::optional<Request> valid;
  Response response;
  grpc::Status status = (stub.*method)(call.get(), proto::WithValidUTF8(request, valid), &response);
  if (!status.ok()) throw RpcError(std::move(status));
  return response;
}

}  // namespace

// The base class is initialised before `status_`, so the text is built from the status before it
// is moved away.
RpcError::RpcError(grpc::Status status)
    : Error(fmt::format("rpc error: code = {} desc = {}",
                        link::grpcclient::StatusCodeName(status.error_code()),
                        status.error_message())),
      status_(std::move(status)) {}

// The stub keeps pointers to `call_` and `response_`. Both are declared before `writer_`, so they
// exist when the stream opens and outlive it on destruction; keep that member order.
SentrelMigrationPublic_StoreExtractedSchemaClient::
    SentrelMigrationPublic_StoreExtractedSchemaClient(
        const Context& ctx, v1::SentrelMigrationPublic::StubInterface& stub)
    : call_(ctx), writer_(stub.StoreExtractedSchema(call_.get(), &response_)) {}

SentrelMigrationPublic_StoreExtractedSchemaClient::
    ~SentrelMigrationPublic_StoreExtractedSchemaClient() {
  if (finished_) return;
  // Abandoned mid-upload: the server must not take the partial file as whole.
  call_->TryCancel();
  // Waits for the cancelled call to end while `response_` still exists. The status is dropped, as
  // a destructor has nobody to report it to.
  writer_->Finish();
}

// A write that fails means the call is already over, so Finish returns at
// once. It must come before any TryCancel: cancelling first replaces the
// server's own status (say ResourceExhausted) with Cancelled.
grpc::Status SentrelMigrationPublic_StoreExtractedSchemaClient::Broken() {
  finished_ = true;
  return writer_->Finish();
}

void SentrelMigrationPublic_StoreExtractedSchemaClient::Send(
    const v1::StoreExtractedSchemaRequest& request) {
  if (finished_) throw Error("failed to send: the stream is finished");
  std::optional<v1::StoreExtractedSchemaRequest> valid;
  if (writer_->Write(proto::WithValidUTF8(request, valid))) return;
  // A server that ends the call early with OK still makes this throw, as UNAVAILABLE with this
  // text.
  throw RpcError(FailedOrBroken(Broken(), "failed to send: the stream is broken"));
}

v1::StoreExtractedSchemaResponse SentrelMigrationPublic_StoreExtractedSchemaClient::CloseAndRecv() {
  if (finished_) throw Error("failed to close: the stream is finished");
  if (!writer_->WritesDone()) {
    throw RpcError(FailedOrBroken(Broken(), "failed to close the sending side"));
  }
  // Set before the status is examined, so that a throw below does not make the destructor finish
  // the call a second time.
  finished_ = true;
  grpc::Status status = writer_->Finish();
  if (!status.ok()) throw RpcError(std::move(status));
  // The member can be moved out because `finished_` rules out a second receive.
  return std::move(response_);
}

SentrelMigrationPublicClient::SentrelMigrationPublicClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel, Duration call_timeout)
    : stub_(v1::SentrelMigrationPublic::NewStub(channel)), call_timeout_(call_timeout) {}

std::unique_ptr<SentrelMigrationPublic_StoreExtractedSchemaClient>
SentrelMigrationPublicClient::StoreExtractedSchema(const Context& ctx) const {
  // `call_timeout_` is not passed on: an upload may run as long as its Context allows.
  return std::make_unique<SentrelMigrationPublic_StoreExtractedSchemaClient>(ctx, *stub_);
}

v1::StoreExtractedSchemaResponse SentrelMigrationPublicClient::UploadExtractedSchema(
    const Context& ctx, const v1::StoreExtractedSchemaRequest& header, std::istream& file,
    const std::function<void(std::size_t index, std::size_t size)>& on_chunk) const {
  // Checked before the stream opens, so an unreadable file starts no call.
  if (!file) throw Error("failed to read the extracted schema file");
  auto stream = StoreExtractedSchema(ctx);
  v1::StoreExtractedSchemaRequest message = header;
  // One message serves the whole loop: the header fields stay in place and only the chunk bytes
  // are replaced.
  std::string& chunk = *message.mutable_chunk();
  std::size_t index = 0;
  for (;;) {
    chunk.resize(kExtractedSchemaChunkSize);
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Cut to what was read. A file of 300000 bytes goes out as 131072, 131072 and 37856; one of
    // exactly 262144 needs a third read, which returns nothing and ends the loop without sending
    // an empty chunk.
    chunk.resize(static_cast<std::size_t>(file.gcount()));
    // Throwing here destroys the unfinished stream, whose destructor cancels the upload.
    if (file.bad()) throw Error("failed to read the extracted schema file");
    if (chunk.empty()) break;
    if (on_chunk) on_chunk(index++, chunk.size());
    stream->Send(message);
    if (file.eof()) break;
  }
  return stream->CloseAndRecv();
}

// Defines one client method from the RPC name, pasting it into the request and response types, so
// the name must match the service's spelling.
#define SENTREL_MIGRATION_UNARY(Method)                                                     \
  v1::Method##Response SentrelMigrationPublicClient::Method(                                \
      const Context& ctx, const v1::Method##Request& request) const {                       \
    return Unary<v1::Method##Response>(ctx, call_timeout_, *stub_, request,                 \
                                       &v1::SentrelMigrationPublic::StubInterface::Method); \
  }

SENTREL_MIGRATION_UNARY(StoreGenericAssessmentDBQueryResults)
SENTREL_MIGRATION_UNARY(StoreGenericAssessmentDBMetrics)
SENTREL_MIGRATION_UNARY(GetMigrationDatabaseDetails)
SENTREL_MIGRATION_UNARY(PatchMigrationDatabase)
SENTREL_MIGRATION_UNARY(ListMigrationDatabaseSchemas)
SENTREL_MIGRATION_UNARY(GetMigrationDatabaseAssessment)
SENTREL_MIGRATION_UNARY(GetMigrationDatabaseAssessmentReport)
SENTREL_MIGRATION_UNARY(GetDownloadableMigrationDatabaseMetricsReport)
SENTREL_MIGRATION_UNARY(BatchMigrationDatabaseAssessmentReport)
SENTREL_MIGRATION_UNARY(TriggerAutomaticCorvaneProjectsCreation)

#undef SENTREL_MIGRATION_UNARY

}  // namespace sentrel::schema::ddl
