// The fake server's own contract: scripting, recording and the life of a
// Dispatch call, seen by real gRPC clients over loopback.
#include "testing/fake_server/fake_server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "credentials/v1/credentials.grpc.pb.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "sentr/private/schema.grpc.pb.h"

namespace sentrel::testing {
namespace {

namespace ingest = ::sentrel_ingest::v1;
namespace v1 = ::sentrel_stream::v1;

// The channel connects lazily, so an unreachable server shows up as a failed call on a stub, not
// as an error here. Each stub keeps its channel alive.
std::shared_ptr<grpc::Channel> Connect(const FakeServer& server) {
  return grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
}

TEST(FakeServer, ListensOnLoopback) {
  FakeServer server;
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // "has this prefix"; anything else gives npos.
  EXPECT_EQ(server.address().rfind("127.0.0.1:", 0), 0u);
  // Port 0 only asks the kernel to choose, so seeing it here would mean the address was not
  // updated with the port really bound.
  EXPECT_NE(server.address(), "127.0.0.1:0");
}

TEST(FakeServer, UnscriptedCallsAnswerEmptyAndAreRecorded) {
  FakeServer server;
  auto channel = Connect(server);
  auto internal = ingest::SentrelIngestInternal::NewStub(channel);
  auto schema = sentr::api::private_::Schema::NewStub(channel);
  auto accounts = credentials::v1::Credentials::NewStub(channel);

  {
    // A ClientContext serves a single call, hence the separate block and context for each RPC.
    grpc::ClientContext ctx;
    ingest::BatchIngestionPayload request;
    request.add_ingestions()->set_project_id("p-2");
    ingest::IngestionResponse response;
    ASSERT_TRUE(internal->Send(&ctx, request, &response).ok());
    // A serialized size of zero shows that no field of the answer was set.
    EXPECT_EQ(response.ByteSizeLong(), 0u);
  }
  {
    grpc::ClientContext ctx;
    sentr::api::private_::ListTableHashesRequest request;
    request.set_page_index(2);
    sentr::api::private_::ListTableHashesResponse response;
    ASSERT_TRUE(schema->ListTableHashes(&ctx, request, &response).ok());
  }
  {
    grpc::ClientContext ctx;
    credentials::v1::ListAccountsRequest request;
    request.set_usage(credentials::v1::SENTREL_COLLECTION);
    credentials::v1::ListAccountsResponse response;
    ASSERT_TRUE(accounts->ListAccounts(&ctx, request, &response).ok());
  }
  {
    grpc::ClientContext ctx;
    // Metadata has to be added before the call starts, and gRPC wants its keys in lower case.
    ctx.AddMetadata("x-auth-scope", "p-3");
    credentials::v1::GetAccountRequest request;
    request.set_id("acct-1");
    credentials::v1::GetAccountResponse response;
    ASSERT_TRUE(accounts->GetAccount(&ctx, request, &response).ok());
  }

  // The sizes are asserted, not just expected, because the line after each one indexes element 0.
  ASSERT_EQ(server.internal_send().Calls().size(), 1u);
  EXPECT_EQ(server.internal_send().Calls()[0].request.ingestions(0).project_id(), "p-2");
  ASSERT_EQ(server.list_table_hashes().Calls().size(), 1u);
  // This checks that the field was present in the recorded request, not that its value was the 2
  // sent above.
  EXPECT_TRUE(server.list_table_hashes().Calls()[0].request.has_page_index());
  ASSERT_EQ(server.list_accounts().Calls().size(), 1u);
  EXPECT_EQ(server.list_accounts().Calls()[0].request.usage(), credentials::v1::SENTREL_COLLECTION);
  ASSERT_EQ(server.get_account().Calls().size(), 1u);
  EXPECT_EQ(HeaderValue(server.get_account().Calls()[0].headers, "x-auth-scope"), "p-3");
  // The Send made above went to SentrelIngestInternal, so it must count under internal_send() and
  // leave this recorder at zero.
  EXPECT_EQ(server.send().Calls().size(), 0u);
}

TEST(FakeServer, ScriptedFailureThenComputedAnswer) {
  FakeServer server;
  auto stub = ingest::SentrelIngest::NewStub(Connect(server));
  // The failure is scripted before the call is made; its code and its message must both reach the
  // client unchanged.
  server.me().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet"));
  {
    grpc::ClientContext ctx;
    ingest::MeResponse response;
    grpc::Status status = stub->Me(&ctx, ingest::MeRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "not yet");
  }
  // The answer is computed from the headers of the call being served. A missing header would give
  // "none", so "p-1" below proves that the metadata arrived.
  server.me().Handle([](const auto& call, ingest::MeResponse* response) {
    response->set_project_id(HeaderValue(call.headers, "x-auth-scope").value_or("none"));
    return grpc::Status::OK;
  });
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-auth-scope", "p-1");
    ingest::MeResponse response;
    ASSERT_TRUE(stub->Me(&ctx, ingest::MeRequest(), &response).ok());
    EXPECT_EQ(response.project_id(), "p-1");
  }
  // The failed call counts as well as the answered one. Both are over by now, so the wait has
  // nothing to block on, though its context would never end it.
  EXPECT_TRUE(server.me().WaitForCalls(Context::Background(), 2));
  EXPECT_EQ(server.me().Calls().size(), 2u);
}

TEST(FakeServer, WaitForCallsEndsWithItsContext) {
  FakeServer server;
  auto ctx = WithCancel(Context::Background());
  // Cancelled before either wait begins and with no client connected, so both waits can end only
  // through the context: one with false, the other with null.
  ctx.Cancel();
  EXPECT_FALSE(server.send().WaitForCalls(ctx, 1));
  EXPECT_EQ(server.AcceptDispatch(ctx), nullptr);
}

TEST(FakeServer, DispatchFinishDeliversQueuedMessagesThenStatus) {
  FakeServer server;
  auto stub = v1::Dispatcher::NewStub(Connect(server));
  // Declared before `call` so that it is destroyed after it, since the call uses its context until
  // the end.
  grpc::ClientContext ctx;
  auto call = stub->Dispatch(&ctx);
  auto stream = server.AcceptDispatch(Context::Background());
  ASSERT_NE(stream, nullptr);

  for (const char* id : {"s-1", "s-2", "s-3"}) {
    v1::ServerMessage m;
    m.mutable_location_message()->set_message_id(id);
    // All three messages are sent before the client's first Read, so Send must succeed without
    // waiting for a reader.
    ASSERT_TRUE(stream->Send(m));
  }
  // The status is given while the client has read nothing yet. It must line up behind the three
  // messages, not replace them.
  stream->Finish(grpc::Status(grpc::StatusCode::ABORTED, "closing"));
  EXPECT_FALSE(stream->Send(v1::ServerMessage()));

  v1::ServerMessage in;
  for (const char* id : {"s-1", "s-2", "s-3"}) {
    ASSERT_TRUE(call->Read(&in));
    EXPECT_EQ(in.location_message().message_id(), id);
  }
  // A false Read marks the end of the stream. The status is then fetched with Finish, once the
  // messages have been drained.
  EXPECT_FALSE(call->Read(&in));
  grpc::Status status = call->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "closing");
  EXPECT_TRUE(stream->WaitDone(Context::Background()));
  // A call that the server ended is done but not cancelled, even when its status is an error such
  // as ABORTED.
  EXPECT_FALSE(stream->Cancelled());
}

TEST(FakeServer, DispatchCancelledByTheAgent) {
  FakeServer server;
  auto stub = v1::Dispatcher::NewStub(Connect(server));
  grpc::ClientContext ctx;
  auto call = stub->Dispatch(&ctx);
  auto stream = server.AcceptDispatch(Context::Background());
  ASSERT_NE(stream, nullptr);
  v1::DispatcherMessage out;
  out.mutable_location_message()->set_message_id("d-1");
  ASSERT_TRUE(call->Write(out));
  // Getting one message through first proves that the call is live on both sides before it is
  // cancelled.
  ASSERT_TRUE(stream->Receive(Context::Background()).has_value());

  // TryCancel returns at once and the server learns of it later, so WaitDone has to come before
  // the checks of the server's side below.
  ctx.TryCancel();
  EXPECT_TRUE(stream->WaitDone(Context::Background()));
  EXPECT_TRUE(stream->Cancelled());
  EXPECT_FALSE(stream->Receive(Context::Background()).has_value());
  EXPECT_FALSE(stream->Send(v1::ServerMessage()));
  EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(FakeServer, CallsAreAcceptedInOrderAndEndWithTheServer) {
  // Held by pointer so that the test can destroy the server while its clients are still in use.
  auto server = std::make_unique<FakeServer>();
  auto stub = v1::Dispatcher::NewStub(Connect(*server));
  grpc::ClientContext first_ctx, second_ctx;
  first_ctx.AddMetadata("x-location-id", "first");
  auto first = stub->Dispatch(&first_ctx);
  // The first call is accepted before the second is started, which fixes the order of arrival; the
  // headers then tell which stream is which.
  auto first_stream = server->AcceptDispatch(Context::Background());
  second_ctx.AddMetadata("x-location-id", "second");
  auto second = stub->Dispatch(&second_ctx);
  auto second_stream = server->AcceptDispatch(Context::Background());
  ASSERT_NE(first_stream, nullptr);
  ASSERT_NE(second_stream, nullptr);
  EXPECT_EQ(HeaderValue(first_stream->headers(), "x-location-id"), "first");
  EXPECT_EQ(HeaderValue(second_stream->headers(), "x-location-id"), "second");

  // Destroys the server with both calls open and both streams still held here. It must return
  // rather than wait for the clients, which then see UNAVAILABLE.
  server.reset();
  for (auto* call : {first.get(), second.get()}) {
    v1::ServerMessage in;
    EXPECT_FALSE(call->Read(&in));
    EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

}  // namespace
}  // namespace sentrel::testing
