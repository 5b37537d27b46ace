/*
 * Exercises the migration client over real gRPC calls: upload chunking, status mapping,
 * cancellation, early server endings, and the client's own time limit. Most tests script an
 * in-process loopback service, call it through the client, then compare what the service recorded;
 * the last fixture uses the project's fake server instead. Handlers run on gRPC threads, so
 * recorded requests are handed out as copies taken under a mutex, while scripted answers are read
 * without it and must be set before the call starts. Promises let a test wait for an exact point
 * inside the upload handler instead of sleeping.
 */
#include "schema/ddl/migration_client.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel::schema::ddl {

namespace v1 = ::sentr::api::v1;
namespace {

// A migration service on loopback that records what it receives and answers
// as scripted.
class FakeMigrationService final : public v1::SentrelMigrationPublic::Service {
 public:
  // Read returns false both when the client has finished sending and when the call has broken, so
  // the loop alone cannot tell a complete upload from an aborted one. That is why the cancellation
  // flag is reported once reading ends.
  grpc::Status StoreExtractedSchema(grpc::ServerContext* ctx,
                                    grpc::ServerReader<v1::StoreExtractedSchemaRequest>* reader,
                                    v1::StoreExtractedSchemaResponse* response) override {
    v1::StoreExtractedSchemaRequest request;
    while (reader->Read(&request)) {
      std::lock_guard lock(mu_);
      chunks_.push_back(request);
      // The count runs over the life of the service, not of one call, so the promise is fulfilled
      // by the first chunk ever received. Setting a promise twice would throw.
      if (chunks_.size() == 1 && first_chunk_) first_chunk_->set_value();
      // Leaving with messages unread and returning ends the call from the server's side, which is
      // how the early-ending test gets its failing send.
      if (end_after_first_chunk_) break;
    }
    // A promise can be fulfilled once, so each UploadEnded covers a single upload.
    if (ended_) ended_->set_value(ctx->IsCancelled());
    *response = upload_response_;
    return status_;
  }

  grpc::Status StoreGenericAssessmentDBMetrics(
      grpc::ServerContext*, const v1::StoreGenericAssessmentDBMetricsRequest* request,
      v1::StoreGenericAssessmentDBMetricsResponse*) override {
    std::lock_guard lock(mu_);
    metrics_.push_back(*request);
    return status_;
  }

  grpc::Status StoreGenericAssessmentDBQueryResults(
      grpc::ServerContext*, const v1::StoreGenericAssessmentDBQueryResultsRequest*,
      v1::StoreGenericAssessmentDBQueryResultsResponse* response) override {
    // Filled in whatever the scripted status is; a client sees the id only when the status is OK.
    response->set_query_results_id("qr-1");
    return status_;
  }

  grpc::Status TriggerAutomaticCorvaneProjectsCreation(
      grpc::ServerContext*, const v1::TriggerAutomaticCorvaneProjectsCreationRequest*,
      v1::TriggerAutomaticCorvaneProjectsCreationResponse*) override {
    return status_;
  }

  // Scripts, set before the first call.
  void Answer(grpc::Status status) { status_ = std::move(status); }
  // The answer stays in force for later uploads until it is replaced.
  void AnswerUpload(v1::StoreExtractedSchemaResponse response) {
    upload_response_ = std::move(response);
  }
  // The upload handler answers after the first chunk, without reading on.
  void EndAfterFirstChunk() { end_after_first_chunk_ = true; }
  // Must be called before the upload starts: the handler skips the signal when no promise exists,
  // and the future would then never resolve.
  std::future<void> FirstChunk() {
    first_chunk_.emplace();
    return first_chunk_->get_future();
  }
  // Resolves when the upload handler is done reading, with whether the call
  // was cancelled.
  std::future<bool> UploadEnded() {
    ended_.emplace();
    return ended_->get_future();
  }

  std::vector<v1::StoreExtractedSchemaRequest> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::vector<v1::StoreGenericAssessmentDBMetricsRequest> metrics() {
    std::lock_guard lock(mu_);
    return metrics_;
  }

 private:
  // A default-constructed status is OK, so calls succeed unless a test scripts otherwise.
  grpc::Status status_;
  v1::StoreExtractedSchemaResponse upload_response_;
  bool end_after_first_chunk_ = false;
  std::optional<std::promise<void>> first_chunk_;
  std::optional<std::promise<bool>> ended_;
  std::mutex mu_;  // guards chunks_ and metrics_
  std::vector<v1::StoreExtractedSchemaRequest> chunks_;
  std::vector<v1::StoreGenericAssessmentDBMetricsRequest> metrics_;
};

// GoogleTest builds a new fixture for each test, so scripts, promises and recorded requests do not
// leak from one test into another.
class MigrationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The chosen number is stored in port by
    // BuildAndStart, so the channel can only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_.emplace(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::InsecureChannelCredentials()));
  }
  // Shutdown without a deadline waits for handlers still running, so an upload left open by a test
  // would block here.
  void TearDown() override { server_->Shutdown(); }

  // The fields that accompany an upload, without chunk data. The hash is 16 fixed bytes, not
  // computed from any content; tests only check that it arrives intact.
  static v1::StoreExtractedSchemaRequest Header(std::int64_t size) {
    v1::StoreExtractedSchemaRequest header;
    header.set_project_id("prj-1");
    header.set_resource_id("res-1");
    header.set_schema_name("public");
    header.set_hash(std::string(16, '\x5a'));
    header.set_file_size(size);
    return header;
  }

  // Declared before the server, which keeps a plain pointer to it, so that it is destroyed after
  // the server.
  FakeMigrationService service_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<SentrelMigrationPublicClient> client_;
};

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, while byte
// 256 is (1792 + 1) & 0xff = 1. Repeated or swapped blocks are therefore more likely to show in a
// comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The sizes sit on the boundaries: an empty file sends no message but still gets an answer, an
// exact chunk size yields one message with no empty one after it, and one byte more yields a
// second message of length 1.
TEST_F(MigrationClientTest, UploadSplitsTheFileIntoChunks) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {kExtractedSchemaChunkSize, {kExtractedSchemaChunkSize}},
      {kExtractedSchemaChunkSize + 1, {kExtractedSchemaChunkSize, 1}},
  };
  // The service keeps chunks from earlier cases, so this marks where the current case begins: 0,
  // 0, 1 and 2 for the four cases.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string file = Pattern(c.size);
    std::istringstream in(file);
    v1::StoreExtractedSchemaResponse answer;
    answer.set_status(v1::MIG_PUB_STATUS_SUCCESS);
    answer.set_extraction_id("ext-" + std::to_string(c.size));
    service_.AnswerUpload(answer);

    auto response = client_->UploadExtractedSchema(Context::Background(),
                                                   Header(static_cast<int64_t>(c.size)), in);
    EXPECT_EQ(response.extraction_id(), answer.extraction_id());
    EXPECT_EQ(response.status(), v1::MIG_PUB_STATUS_SUCCESS);

    auto all = service_.chunks();
    std::vector<v1::StoreExtractedSchemaRequest> got(all.begin() + seen, all.end());
    seen = all.size();
    // Has to be fatal, because the loop below indexes the expected sizes by the received count.
    ASSERT_EQ(got.size(), c.chunks.size());
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].chunk().size(), c.chunks[i]);
      // Every message repeats the header fields, not only the first.
      EXPECT_EQ(got[i].project_id(), "prj-1");
      EXPECT_EQ(got[i].resource_id(), "res-1");
      EXPECT_EQ(got[i].schema_name(), "public");
      EXPECT_EQ(got[i].hash(), std::string(16, '\x5a'));
      EXPECT_EQ(got[i].file_size(), static_cast<int64_t>(c.size));
      joined += got[i].chunk();
    }
    EXPECT_EQ(joined, file);
  }
}

TEST_F(MigrationClientTest, UnreadableFileOpensNoStream) {
  std::istringstream in("ddl");
  // The stream is already failed before the client touches it, so the expected result is an
  // exception and no recorded chunk.
  in.setstate(std::ios::failbit);
  EXPECT_THROW(client_->UploadExtractedSchema(Context::Background(), Header(3), in), Error);
  EXPECT_TRUE(service_.chunks().empty());
}

TEST_F(MigrationClientTest, StatusCodesPassThroughUnchanged) {
  const grpc::StatusCode codes[] = {
      grpc::StatusCode::UNIMPLEMENTED,      grpc::StatusCode::INVALID_ARGUMENT,
      grpc::StatusCode::ALREADY_EXISTS,     grpc::StatusCode::PERMISSION_DENIED,
      grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::FAILED_PRECONDITION,
      grpc::StatusCode::INTERNAL,
  };
  for (auto code : codes) {
    SCOPED_TRACE(static_cast<int>(code));
    service_.Answer(grpc::Status(code, "scripted answer"));
    // Runs one call and requires an RpcError with the scripted code and message. Any other
    // exception type escapes the lambda and fails the test.
    const auto expect = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.status().error_message(), "scripted answer");
      }
    };
    expect([&] { client_->TriggerAutomaticCorvaneProjectsCreation(Context::Background(), {}); });
    expect([&] { client_->StoreGenericAssessmentDBMetrics(Context::Background(), {}); });
    expect([&] { client_->StoreGenericAssessmentDBQueryResults(Context::Background(), {}); });
    // Here the status arrives only after the handler has read all 10 bytes, so the error comes
    // from ending the stream rather than opening it.
    expect([&] {
      std::istringstream in(Pattern(10));
      client_->UploadExtractedSchema(Context::Background(), Header(10), in);
    });
  }
}

TEST_F(MigrationClientTest, UnaryCallsCarryRequestAndResponse) {
  v1::StoreGenericAssessmentDBMetricsRequest request;
  request.set_project_id("prj-1");
  request.set_resource_id("res-1");
  request.mutable_metrics()
      ->mutable_postgresql_metrics()
      ->mutable_wal_measurement()
      ->set_current_lsn("0/16B3748");
  client_->StoreGenericAssessmentDBMetrics(Context::Background(), request);
  auto got = service_.metrics();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SerializeAsString(), request.SerializeAsString());

  EXPECT_EQ(
      client_->StoreGenericAssessmentDBQueryResults(Context::Background(), {}).query_results_id(),
      "qr-1");
}

// The server base answers every method the service leaves out.
TEST_F(MigrationClientTest, MethodsTheServerLacksAreUnimplemented) {
  try {
    client_->GetMigrationDatabaseDetails(Context::Background(), {});
    ADD_FAILURE() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(MigrationClientTest, CancellingMidUploadEndsTheCallOnBothSides) {
  auto first = service_.FirstChunk();
  auto ended = service_.UploadEnded();
  auto ctx = WithCancel(Context::Background());
  auto stream = client_->StoreExtractedSchema(ctx);
  v1::StoreExtractedSchemaRequest chunk = Header(3);
  chunk.set_chunk("ddl");
  stream->Send(chunk);
  // Waiting proves that the handler is running. Cancelling earlier could stop the call before it
  // reaches the handler, and ended.get() would then block forever.
  first.get();

  ctx.Cancel();
  EXPECT_TRUE(ended.get()) << "the server did not see the cancellation";
  try {
    // Either call may be the one that throws; the test requires only that the cancellation
    // surfaces by the time the stream is closed.
    stream->Send(chunk);
    stream->CloseAndRecv();
    ADD_FAILURE() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
  }
}

// Closing a stream that is already broken reports the close failure at once,
// without waiting for an answer that can no longer come.
TEST_F(MigrationClientTest, CloseErrorComesBeforeTheReceive) {
  auto first = service_.FirstChunk();
  auto ctx = WithCancel(Context::Background());
  auto stream = client_->StoreExtractedSchema(ctx);
  v1::StoreExtractedSchemaRequest chunk = Header(3);
  chunk.set_chunk("ddl");
  stream->Send(chunk);
  first.get();
  ctx.Cancel();
  try {
    stream->CloseAndRecv();
    ADD_FAILURE() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
  }
  // The failed close finished the handle, so a second close must fail too.
  EXPECT_THROW(stream->CloseAndRecv(), Error);
}

// A server that ends the call early makes the next send fail with the
// server's own status, and the handle is finished.
TEST_F(MigrationClientTest, FailedSendFinishesTheCallWithTheServersStatus) {
  service_.Answer(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "schema too large"));
  service_.EndAfterFirstChunk();
  auto stream = client_->StoreExtractedSchema(Context::Background());
  v1::StoreExtractedSchemaRequest chunk = Header(3);
  chunk.set_chunk("ddl");
  try {
    // A send can succeed locally after the server has already ended the call, so the failure may
    // come several sends later. The loop exits only through the exception.
    for (;;) stream->Send(chunk);
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(e.status().error_message(), "schema too large");
  }
  EXPECT_THROW(stream->CloseAndRecv(), Error);
}

// Dropping an unfinished upload cancels it, so the server never takes a
// partial file for a whole one.
TEST_F(MigrationClientTest, AbandonedUploadIsCancelled) {
  auto first = service_.FirstChunk();
  auto ended = service_.UploadEnded();
  {
    // The inner scope destroys the stream without closing it, once the server is known to hold a
    // chunk.
    auto stream = client_->StoreExtractedSchema(Context::Background());
    v1::StoreExtractedSchemaRequest chunk = Header(3);
    chunk.set_chunk("ddl");
    stream->Send(chunk);
    first.get();
  }
  // True separates an abort from a normal end of stream, which would resolve the future with
  // false.
  EXPECT_TRUE(ended.get());
}

// Against the project's fake server, which can hold a call unanswered.
class MigrationClientLimitsTest : public ::testing::Test {
 protected:
  // Declared first because the client's initializer needs the server's address.
  sentrel::testing::FakeServer server_;
  SentrelMigrationPublicClient client_{
      grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()),
      std::chrono::milliseconds(300)};
};

TEST_F(MigrationClientLimitsTest, AUnaryCallTheServerHoldsEndsAtTheClientsLimit) {
  server_.migration().store_metrics().Stall();
  try {
    client_.StoreGenericAssessmentDBMetrics(Context::Background(), {});
    ADD_FAILURE() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // One recorded call shows that the request reached the server before the limit expired and was
  // not sent again.
  EXPECT_EQ(server_.migration().store_metrics().Calls().size(), 1u);
}

TEST_F(MigrationClientLimitsTest, SchemaNamesThatAreNotUTF8ArriveWithTheirInvalidBytesReplaced) {
  v1::StoreExtractedSchemaRequest header;
  header.set_schema_name("caf\xE9");
  header.set_hash("\xFF\xFE");  // bytes: sent as they are
  std::istringstream file("CREATE TABLE caf\xE9 ();");
  client_.UploadExtractedSchema(Context::Background(), header, file);
  auto calls = server_.migration().store_extracted_schema().Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].request.size(), 1u);
  // A lone E9 byte is not valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD. The hash and
  // chunk must keep their raw bytes.
  EXPECT_EQ(calls[0].request[0].schema_name(), "caf\xEF\xBF\xBD");
  EXPECT_EQ(calls[0].request[0].hash(), "\xFF\xFE");
  EXPECT_EQ(calls[0].request[0].chunk(), "CREATE TABLE caf\xE9 ();");
}

}  // namespace
}  // namespace sentrel::schema::ddl
