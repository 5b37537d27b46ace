// The protocol's gRPC services over real loopback connections: every unary
// call of SentrelIngest and a bidirectional echo on Dispatch and on Run, each
// with the metadata headers the agent sends.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>

#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel::proto {
namespace {

namespace ingest = ::sentrel_ingest::v1;
namespace v1 = ::sentrel_stream::v1;
using google::protobuf::util::MessageDifferencer;
using ::sentrel::testing::FakeServer;
using ::sentrel::testing::Headers;
using ::sentrel::testing::HeaderValue;

std::shared_ptr<grpc::Channel> Connect(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// Call this before the stub method, since the headers leave with the start of the call. gRPC wants
// metadata keys in lower case. ExpectAgentHeaders checks the same two pairs, so change both
// together.
void AddAgentHeaders(grpc::ClientContext& ctx) {
  ctx.AddMetadata("x-auth-scope", "project-1");
  ctx.AddMetadata("x-access-key", "key-1");
}

void ExpectAgentHeaders(const Headers& headers) {
  EXPECT_EQ(HeaderValue(headers, "x-auth-scope"), "project-1");
  EXPECT_EQ(HeaderValue(headers, "x-access-key"), "key-1");
}

// Calls one unary method of the stub and checks that the server received the
// request and headers and that its scripted response came back.
template <typename Request, typename Response, typename Call>
void ExpectUnaryCall(Call call, ::sentrel::testing::FakeUnaryMethod<Request, Response>& method,
                     const Request& request, const Response& scripted) {
  // Scripted first, because call() below blocks until the server has answered.
  method.Respond(scripted);
  grpc::ClientContext ctx;
  AddAgentHeaders(ctx);
  Response response;
  grpc::Status status = call(&ctx, request, &response);
  // A fatal failure leaves only this helper. The test that called it goes on with its next block,
  // and SCOPED_TRACE names the failed one.
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(response, scripted)) << response.DebugString();
  auto calls = method.Calls();
  // Each block of the test calls another method, so a single recorded call means that this one
  // arrived once; the index below needs it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(calls[0].request, request));
  ExpectAgentHeaders(calls[0].headers);
}

// One server and one stub serve all blocks. Request and Response are deduced from the server
// method as well as from the messages, so a block that pairs them wrongly does not compile.
TEST(Loopback, EveryUnaryCallOfSentrelIngest) {
  FakeServer server;
  auto stub = ingest::SentrelIngest::NewStub(Connect(server.address()));

  {
    SCOPED_TRACE("Send");
    ingest::IngestionPayload request;
    auto* ingestion = request.add_ingestions();
    ingestion->set_version("v0.1.0");
    ingestion->set_type("onprem/postgresql");
    ingestion->set_id("db-1");
    ingestion->mutable_metadata()->mutable_on_prem_postgresql_metadata()->set_db_port(5432);
    ingest::IngestionResponse response;
    *response.add_successful_ingestions()->mutable_ingestion() = *ingestion;
    ExpectUnaryCall([&](auto* ctx, auto& req, auto* resp) { return stub->Send(ctx, req, resp); },
                    server.send(), request, response);
  }
  {
    SCOPED_TRACE("SendSchema");
    ingest::SchemaIngestionPayload request;
    request.set_version("v0.2.0");
    auto* schema = request.add_schemas();
    schema->set_resource_id("r-1");
    (*schema->mutable_databases())["app"].set_encoding("UTF8");
    ingest::SchemaIngestionResponse response;
    ExpectUnaryCall(
        [&](auto* ctx, auto& req, auto* resp) { return stub->SendSchema(ctx, req, resp); },
        server.send_schema(), request, response);
  }
  {
    SCOPED_TRACE("SendSettings");
    ingest::SettingsIngestionPayload request;
    request.mutable_pg_instance()->set_type(sentr::model::SELF_HOSTED_ON_PREM);
    auto* guc = request.add_gucs();
    guc->set_name("work_mem");
    guc->set_current_value("4MB");
    request.add_hba_entries()->set_auth_method("scram-sha-256");
    ingest::SettingsIngestionResponse response;
    // The refusal is a field of the response and not a gRPC status, so the call still ends ok and
    // the text has to come back in the message.
    response.set_error("refused");
    ExpectUnaryCall(
        [&](auto* ctx, auto& req, auto* resp) { return stub->SendSettings(ctx, req, resp); },
        server.send_settings(), request, response);
  }
  {
    SCOPED_TRACE("Me");
    ingest::MeResponse response;
    response.set_project_id("project-1");
    ExpectUnaryCall([&](auto* ctx, auto& req, auto* resp) { return stub->Me(ctx, req, resp); },
                    server.me(), ingest::MeRequest(), response);
  }
  {
    SCOPED_TRACE("FeatureFlags");
    ingest::FeatureFlagsResponse response;
    (*response.mutable_flags())["sentrel-kill-switch"] = "false";
    (*response.mutable_flags())["sentrel-appdb-enabled-projects"] = R"(["p1","p2"])";
    ExpectUnaryCall(
        [&](auto* ctx, auto& req, auto* resp) { return stub->FeatureFlags(ctx, req, resp); },
        server.feature_flags(), ingest::FeatureFlagsRequest(), response);
  }
}

// One thread plays both ends, so each blocking read comes after the write that feeds it; in
// another order the test could hang.
TEST(Loopback, DispatchEcho) {
  FakeServer server;
  auto stub = v1::Dispatcher::NewStub(Connect(server.address()));
  grpc::ClientContext ctx;
  AddAgentHeaders(ctx);
  ctx.AddMetadata("x-location-id", "location-1");
  // Starting the call sends the headers without waiting for a message, so AcceptDispatch can
  // return before the client has written anything.
  auto call = stub->Dispatch(&ctx);

  auto stream = server.AcceptDispatch(Context::Background());
  ASSERT_NE(stream, nullptr);
  ExpectAgentHeaders(stream->headers());
  EXPECT_EQ(HeaderValue(stream->headers(), "x-location-id"), "location-1");

  v1::ServerMessage request;
  request.mutable_location_message()->set_message_id("s-1");
  request.mutable_location_message()->mutable_echo()->set_content("ping");
  ASSERT_TRUE(stream->Send(request));

  v1::ServerMessage received;
  ASSERT_TRUE(call->Read(&received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, request));
  v1::DispatcherMessage reply;
  auto* location = reply.mutable_location_message();
  location->set_message_id("a-1");
  location->set_correlation_id(received.location_message().message_id());
  location->mutable_echo()->set_content(received.location_message().echo().content());
  ASSERT_TRUE(call->Write(reply));

  auto got = stream->Receive(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*got, reply));

  // Closes the client's direction only: the server's next Receive sees the end and returns empty,
  // while the server can still end the call. The client's Finish waits for the status, so on this
  // one thread the server's Finish has to come first.
  ASSERT_TRUE(call->WritesDone());
  EXPECT_FALSE(stream->Receive(Context::Background()).has_value());
  stream->Finish(grpc::Status::OK);
  EXPECT_TRUE(call->Finish().ok());
}

// A runner-side peer for the test: echoes every echo request as a response
// and remembers the headers of the call.
class EchoRunner final : public v1::Runner::Service {
 public:
  grpc::Status Run(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v1::ServerRunnerMessage, v1::RunnerMessage>* stream) override {
    {
      // Held for the copy only; kept through the read loop, it would block headers() as long as
      // the call lasts.
      std::lock_guard lock(mu_);
      // Keys and values are string_refs into the call's memory with no promise of a final zero, so
      // they are copied by length to outlive the call.
      for (const auto& [k, v] : ctx->client_metadata()) {
        headers_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    v1::RunnerMessage in;
    while (stream->Read(&in)) {
      if (in.message_case() != v1::RunnerMessage::kEcho) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "only echo");
      }
      v1::ServerRunnerMessage out;
      // For a request m-a the answer has the id echo-m-a and the correlation id m-a.
      out.set_message_id("echo-" + in.message_id());
      out.set_correlation_id(in.message_id());
      out.mutable_echo()->set_content(in.echo().content());
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

  Headers headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  // Guards headers_, which Run fills on a gRPC thread and the test reads on its own.
  std::mutex mu_;
  Headers headers_;
};

TEST(Loopback, RunEcho) {
  // Declared before the server and so destroyed after it; RegisterService keeps only the pointer.
  EchoRunner runner;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port. BuildAndStart stores the choice in `port`, or leaves
  // 0 there when it could not bind.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&runner);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);

  auto stub = v1::Runner::NewStub(Connect("127.0.0.1:" + std::to_string(port)));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-resource-id", "resource-1");
  ctx.AddMetadata("x-runner-id", "runner-1");
  auto call = stub->Run(&ctx);
  // Write and read alternate, so each answer belongs to the message just sent. With empty content
  // the id is just m-, and mutable_echo() still selects the one-of member that Run tests for.
  for (const std::string content : {"a", "", "ü\n"}) {
    v1::RunnerMessage out;
    out.set_message_id("m-" + content);
    out.mutable_echo()->set_content(content);
    ASSERT_TRUE(call->Write(out));
    v1::ServerRunnerMessage in;
    ASSERT_TRUE(call->Read(&in));
    EXPECT_EQ(in.correlation_id(), out.message_id());
    EXPECT_TRUE(in.has_correlation_id());
    EXPECT_EQ(in.echo().content(), content);
  }
  // Ends Run's read loop so that it returns OK; without it Finish would wait for a server that is
  // still reading.
  ASSERT_TRUE(call->WritesDone());
  EXPECT_TRUE(call->Finish().ok());

  Headers headers = runner.headers();
  EXPECT_EQ(HeaderValue(headers, "x-resource-id"), "resource-1");
  EXPECT_EQ(HeaderValue(headers, "x-runner-id"), "runner-1");
  server->Shutdown();
}

}  // namespace
}  // namespace sentrel::proto
