/*
 * Runs the exporter through the real gRPC client against a fake server, and checks three views of
 * each export: what the server received, what the callbacks recorded in an Outcome, and what was
 * thrown. The fake server's next behaviour (respond, fail or stall) is set before the export it
 * should affect. The last tests need no server: they check which errors count as a permanent
 * refusal, and what the logging client writes and returns.
 */
#include "schema/exporter/pass_through_exporter.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::schema::exporter {
namespace {

using namespace std::chrono_literals;
using sentrel_ingest::v1::SchemaIngestionResponse;

// What the callbacks reported for an item. Item's lambdas hold a raw pointer to it, so it must
// outlive the export.
struct Outcome {
  int successes = 0;
  std::vector<std::string> errors;
};

// Builds an item with fixed ids the tests can look for. A null `outcome` leaves `callbacks` null,
// which is the case of a producer that wants no report.
ProjectScopedSchema Item(Outcome* outcome) {
  ProjectScopedSchema item;
  item.project_id = "proj-7";
  item.schema.set_resource_id("res-1");
  if (outcome) {
    auto cb = std::make_shared<CallbackHandler>();
    cb->on_success = [outcome](const Context&, const FullSchema& s) {
      EXPECT_EQ(s.resource_id(), "res-1");
      ++outcome->successes;
    };
    cb->on_error = [outcome](const Context&, const FullSchema* s, const std::exception_ptr& e) {
      // The failure callback must still get the schema, not just the error.
      EXPECT_NE(s, nullptr);
      outcome->errors.push_back(ErrorText(e));
    };
    item.callbacks = cb;
  }
  return item;
}

class ExporterTest : public ::testing::Test {
 protected:
  // Must stay declared before `exporter_`: members are initialized in declaration order, and the
  // initializer of `exporter_` reads this server's address.
  testing::FakeServer server_;
  PassThroughSchemaExporter exporter_{NewGrpcSchemaClient(grpc::CreateChannel(
                                          server_.address(), grpc::InsecureChannelCredentials())),
                                      "x-auth-scope"};
};

TEST_F(ExporterTest, SendsOneSchemaWithVersionAndProjectHeader) {
  Outcome outcome;
  exporter_.Export(Context::Background(), std::any(Item(&outcome)));
  auto calls = server_.send_schema().Calls();
  // An ASSERT, because `calls[0]` below would be out of range if nothing had arrived.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.version(), "v0.2.0");
  ASSERT_EQ(calls[0].request.schemas_size(), 1);
  EXPECT_EQ(calls[0].request.schemas(0).resource_id(), "res-1");
  EXPECT_EQ(testing::HeaderValue(calls[0].headers, "x-auth-scope"), "proj-7");
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(ExporterTest, ResponseErrorTextDecidesTheOutcome) {
  // One row per state of the response's error field: unset, set but empty, and set with text. The
  // first two must both end in success, since only non-empty text is a failure.
  struct Case {
    std::optional<std::string> error;
    std::string thrown;  // empty: success
  };
  for (const Case& c :
       {Case{std::nullopt, ""}, Case{"", ""}, Case{"boom", "error submitting schema: boom"}}) {
    SchemaIngestionResponse response;
    if (c.error) response.set_error(*c.error);
    server_.send_schema().Respond(response);
    Outcome outcome;
    // Stays empty when nothing is thrown, which is how a success row matches its empty `thrown`.
    std::string thrown;
    try {
      exporter_.Export(Context::Background(), std::any(Item(&outcome)));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown) << c.error.value_or("(unset)");
    if (c.thrown.empty()) {
      EXPECT_EQ(outcome.successes, 1);
      EXPECT_TRUE(outcome.errors.empty());
    } else {
      EXPECT_EQ(outcome.successes, 0);
      EXPECT_EQ(outcome.errors, std::vector<std::string>{"boom"});  // exactly the server's text
    }
  }
}

TEST_F(ExporterTest, FailedCallCallsOnErrorAndThrowsAndItemsWithoutCallbacksAreFine) {
  testing::LogCapture logs;
  server_.send_schema().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Outcome outcome;
  EXPECT_THROW(exporter_.Export(Context::Background(), std::any(Item(&outcome))), std::exception);
  ASSERT_EQ(outcome.errors.size(), 1u);
  // Searched for rather than compared, since the client puts "rpc error: code = ..." in front of
  // the status text.
  EXPECT_NE(outcome.errors[0].find("down"), std::string::npos);
  EXPECT_EQ(logs.Count("error passthrough exporting schema"), 1);
  // The failure set above still applies. With no callbacks to tell, the throw is the only report,
  // and the null pointer must not be called through.
  EXPECT_THROW(exporter_.Export(Context::Background(), std::any(Item(nullptr))), std::exception);

  server_.send_schema().Respond({});
  EXPECT_NO_THROW(exporter_.Export(Context::Background(), std::any(Item(nullptr))));
}

// gRPC accepts only lower-case metadata keys, so a configured name with capitals has to be lowered
// on its way into the call.
TEST_F(ExporterTest, AConfiguredHeaderNameIsSentInLowerCase) {
  PassThroughSchemaExporter exporter(NewGrpcSchemaClient(grpc::CreateChannel(
                                         server_.address(), grpc::InsecureChannelCredentials())),
                                     "X-Auth-Scope");
  exporter.Export(Context::Background(), std::any(Item(nullptr)));
  auto calls = server_.send_schema().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testing::HeaderValue(calls[0].headers, "x-auth-scope"), "proj-7");
}

TEST_F(ExporterTest, AServerThatNeverAnswersCostsOneItemAtTheDeadline) {
  // The exporter's own bound, and the client's bound of a single call.
  struct Case {
    Duration exporter_timeout, client_timeout;
  };
  // Two limits apply to each call and the shorter one ends it. The first row sets the exporter's
  // to 300 ms and leaves the client's at its default; the second leaves the exporter at 30 s and
  // sets the client's to 300 ms.
  for (const Case& c :
       {Case{300ms, link::grpccall::kDefaultCallTimeout}, Case{kSendTimeout, 300ms}}) {
    server_.send_schema().Stall();
    PassThroughSchemaExporter exporter(
        NewGrpcSchemaClient(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()),
            c.client_timeout),
        "x-auth-scope", c.exporter_timeout);
    Outcome outcome;
    try {
      exporter.Export(Context::Background(), std::any(Item(&outcome)));
      // Reached only if the export returned normally. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "the export did not fail";
    } catch (const SchemaCallError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.what();
    }
    ASSERT_EQ(outcome.errors.size(), 1u);
    // DEADLINE_EXCEEDED is status code 4; the space after it keeps a longer number that starts
    // with 4 from matching.
    EXPECT_NE(outcome.errors[0].find("code = 4 "), std::string::npos) << outcome.errors[0];

    // The next item goes through once the server answers again.
    server_.send_schema().Respond({});
    Outcome next;
    exporter.Export(Context::Background(), std::any(Item(&next)));
    EXPECT_EQ(next.successes, 1);
  }
}

// The byte E9 starts a three-byte sequence in UTF-8, but nothing follows it here, so the name is
// invalid. It must arrive with that one byte replaced by U+FFFD, which is EF BF BD in UTF-8, and
// the export must still count as a success.
TEST_F(ExporterTest, NamesThatAreNotUTF8ArriveWithTheirInvalidBytesReplaced) {
  Outcome outcome;
  ProjectScopedSchema item = Item(&outcome);
  item.schema.set_resource_id("res-1");
  (*(*item.schema.mutable_databases())["app"].mutable_schemas())["public"].set_name("caf\xE9");
  exporter_.Export(Context::Background(), std::any(std::move(item)));
  EXPECT_EQ(outcome.successes, 1);
  auto calls = server_.send_schema().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.schemas(0).databases().at("app").schemas().at("public").name(),
            "caf\xEF\xBF\xBD");
}

TEST(SchemaRefusalTest, OnlyStatusesThatRefuseTheSchemaItselfArePermanent) {
  using grpc::StatusCode;
  for (StatusCode code :
       {StatusCode::INVALID_ARGUMENT, StatusCode::INTERNAL, StatusCode::RESOURCE_EXHAUSTED,
        StatusCode::FAILED_PRECONDITION, StatusCode::UNIMPLEMENTED, StatusCode::OUT_OF_RANGE}) {
    // The status error is wrapped in another error here, so this also proves that the check looks
    // through the chain and not just at the outermost error.
    EXPECT_TRUE(IsPermanentRefusal(std::make_exception_ptr(
        Wrap("send failed", std::make_exception_ptr(SchemaCallError(code, "x"))))))
        << static_cast<int>(code);
  }
  for (StatusCode code :
       {StatusCode::UNAVAILABLE, StatusCode::DEADLINE_EXCEEDED, StatusCode::CANCELLED,
        StatusCode::UNAUTHENTICATED, StatusCode::PERMISSION_DENIED, StatusCode::UNKNOWN}) {
    EXPECT_FALSE(IsPermanentRefusal(std::make_exception_ptr(SchemaCallError(code, "x"))))
        << static_cast<int>(code);
  }
  // An error with no call status in it, and no error at all, both count as not permanent, so a
  // provider would send again.
  EXPECT_FALSE(IsPermanentRefusal(std::make_exception_ptr(Error("boom"))));
  EXPECT_FALSE(IsPermanentRefusal(nullptr));
}

TEST(LoggingSchemaClientTest, LogsAndAnswersEmpty) {
  testing::LogCapture logs;
  sentrel_ingest::v1::SchemaIngestionPayload payload;
  payload.add_schemas()->set_resource_id("res-9");
  auto response = NewLoggingSchemaClient()->SendSchema(Context::Background(), {}, payload);
  EXPECT_FALSE(response.has_error());
  // The log line is the only trace of the payload, so the schema's id is looked for in its text.
  auto values = logs.Values("sending schemas via log client (not actually sending)", "schemas");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NE(values[0].find("res-9"), std::string::npos);
}

}  // namespace
}  // namespace sentrel::schema::exporter
