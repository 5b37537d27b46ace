// Client of the server's public migration service `SentrelMigrationPublic`,
// through which the migration assessment uploads query results, rate
// measurements and extracted DDL.
//
// Contract:
//   - Every call takes a `Context`: its deadline becomes the call's deadline
//     and its cancellation cancels the call (on both sides of the wire). A
//     unary call also ends `call_timeout` after it starts, whatever the
//     Context allows: a server that never answers cannot hold the caller.
//   - Text that is not valid UTF-8 (names from a SQL_ASCII database) is sent
//     with its invalid bytes replaced: the server could not parse it.
//   - A failed call throws `RpcError` carrying the transport's status, code
//     and message exactly as they came; nothing is retried or rewritten. A
//     response is returned only together with success.
//   - The client holds no mutable state: one instance serves any number of
//     threads at once. A stream handle belongs to the thread that opened it.
//   - A stream handle never leaves a call open: a failed `Send` or close
//     finishes the call and reports the status it ended with; destroying an
//     unfinished handle cancels the call and finishes it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "link/grpccall/call_context.h"
#include "sentr/public/v1/migrations.grpc.pb.h"

namespace sentrel::schema::ddl {

// The size of one `chunk` of the extracted-schema upload: 128 KiB.
inline constexpr std::size_t kExtractedSchemaChunkSize = 131072;

// A call ended with a non-OK status; `status()` is the transport's, unchanged.
class RpcError : public Error {
 public:
  explicit RpcError(grpc::Status status);
  const grpc::Status& status() const { return status_; }
  grpc::StatusCode code() const { return status_.error_code(); }

 private:
  grpc::Status status_;
};

// One open `StoreExtractedSchema` upload: any number of `Send`s, then one
// `CloseAndRecv`. After a throw from either, the call is over and the handle
// only awaits destruction.
class SentrelMigrationPublic_StoreExtractedSchemaClient {
 public:
  SentrelMigrationPublic_StoreExtractedSchemaClient(
      const Context& ctx, ::sentr::api::v1::SentrelMigrationPublic::StubInterface& stub);
  ~SentrelMigrationPublic_StoreExtractedSchemaClient();
  SentrelMigrationPublic_StoreExtractedSchemaClient(
      const SentrelMigrationPublic_StoreExtractedSchemaClient&) = delete;
  SentrelMigrationPublic_StoreExtractedSchemaClient& operator=(
      const SentrelMigrationPublic_StoreExtractedSchemaClient&) = delete;

  // Sends one chunk message. Throws RpcError with the call's final status
  // when the stream is broken.
  void Send(const ::sentr::api::v1::StoreExtractedSchemaRequest& request);

  // Closes the sending side and receives the one answer. When closing fails
  // the call's error is thrown without waiting for an answer; otherwise the
  // error of receiving, if any.
  ::sentr::api::v1::StoreExtractedSchemaResponse CloseAndRecv();

 private:
  // Collects the final status of a call whose stream broke and marks the
  // handle finished.
  grpc::Status Broken();

  link::grpccall::CallContext call_;
  ::sentr::api::v1::StoreExtractedSchemaResponse response_;  // filled by the call on success
  std::unique_ptr<grpc::ClientWriterInterface<::sentr::api::v1::StoreExtractedSchemaRequest>>
      writer_;
  bool finished_ = false;
};

class SentrelMigrationPublicClient {
 public:
  // `channel` is the connection to the main server address.
  explicit SentrelMigrationPublicClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel,
      Duration call_timeout = link::grpccall::kDefaultCallTimeout);

  // Opens an upload stream of one extracted DDL file.
  std::unique_ptr<SentrelMigrationPublic_StoreExtractedSchemaClient> StoreExtractedSchema(
      const Context& ctx) const;

  // Uploads one extracted DDL file read from `file` in chunks of
  // `kExtractedSchemaChunkSize` bytes, in order; no more than one chunk is held
  // in memory. Every message copies `header` (project, resource, schema, hash
  // and file size) with the next `chunk`; an empty file sends no message.
  // `on_chunk`, when given, is told each chunk's number (from 0) and size
  // just before it is sent. Throws Error when `file` cannot be read, RpcError
  // when the call fails.
  ::sentr::api::v1::StoreExtractedSchemaResponse UploadExtractedSchema(
      const Context& ctx, const ::sentr::api::v1::StoreExtractedSchemaRequest& header,
      std::istream& file,
      const std::function<void(std::size_t index, std::size_t size)>& on_chunk = {}) const;

  ::sentr::api::v1::StoreGenericAssessmentDBQueryResultsResponse
  StoreGenericAssessmentDBQueryResults(
      const Context& ctx,
      const ::sentr::api::v1::StoreGenericAssessmentDBQueryResultsRequest& request) const;
  ::sentr::api::v1::StoreGenericAssessmentDBMetricsResponse StoreGenericAssessmentDBMetrics(
      const Context& ctx,
      const ::sentr::api::v1::StoreGenericAssessmentDBMetricsRequest& request) const;
  ::sentr::api::v1::GetMigrationDatabaseDetailsResponse GetMigrationDatabaseDetails(
      const Context& ctx,
      const ::sentr::api::v1::GetMigrationDatabaseDetailsRequest& request) const;
  ::sentr::api::v1::PatchMigrationDatabaseResponse PatchMigrationDatabase(
      const Context& ctx, const ::sentr::api::v1::PatchMigrationDatabaseRequest& request) const;
  ::sentr::api::v1::ListMigrationDatabaseSchemasResponse ListMigrationDatabaseSchemas(
      const Context& ctx,
      const ::sentr::api::v1::ListMigrationDatabaseSchemasRequest& request) const;
  ::sentr::api::v1::GetMigrationDatabaseAssessmentResponse GetMigrationDatabaseAssessment(
      const Context& ctx,
      const ::sentr::api::v1::GetMigrationDatabaseAssessmentRequest& request) const;
  ::sentr::api::v1::GetMigrationDatabaseAssessmentReportResponse
  GetMigrationDatabaseAssessmentReport(
      const Context& ctx,
      const ::sentr::api::v1::GetMigrationDatabaseAssessmentReportRequest& request) const;
  ::sentr::api::v1::GetDownloadableMigrationDatabaseMetricsReportResponse
  GetDownloadableMigrationDatabaseMetricsReport(
      const Context& ctx,
      const ::sentr::api::v1::GetDownloadableMigrationDatabaseMetricsReportRequest& request) const;
  ::sentr::api::v1::BatchMigrationDatabaseAssessmentReportResponse
  BatchMigrationDatabaseAssessmentReport(
      const Context& ctx,
      const ::sentr::api::v1::BatchMigrationDatabaseAssessmentReportRequest& request) const;
  ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse
  TriggerAutomaticCorvaneProjectsCreation(
      const Context& ctx,
      const ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationRequest& request) const;

 private:
  std::shared_ptr<::sentr::api::v1::SentrelMigrationPublic::StubInterface> stub_;
  Duration call_timeout_;
};

}  // namespace sentrel::schema::ddl
