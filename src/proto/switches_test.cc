// The payload switches: every case reaches its own operation with the right
// stream, envelope and payload; no payload fails with UNIMPLEMENTED.
#include "proto/switches.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentrel_stream::v1;

// Tests tell streams apart by address, which shows that a switch passed on the caller's object and
// not a copy.
struct TestStream {
  int id = 0;
};

// What one operation received.
struct Delivery {
  std::string operation;
  // These point into the test's own locals, so a Delivery may be read only while the stream and
  // envelope it describes are alive.
  const TestStream* stream = nullptr;
  const pb::Message* envelope = nullptr;
  const pb::Message* payload = nullptr;
};

// Second base of every handler below. It keeps the latest delivery only, so a further call would
// overwrite the one before.
class Recorder {
 protected:
  void Record(std::string operation, TestStream& stream, const pb::Message& envelope,
              const pb::Message& payload) {
    // Stored before the throw, so that a test of a failing handler can still see which operation
    // was reached.
    delivery = {std::move(operation), &stream, &envelope, &payload};
    if (fail) throw std::runtime_error("handler failed");
  }

 public:
  Delivery delivery;
  bool fail = false;
};

// Defines one operation that records its own name: #Op turns the identifier into the text the
// tests compare with. Because of `override`, a payload or envelope type that differs from the
// interface's does not compile. The context is left unnamed, as it is not recorded.
#define RECORD(Op, Envelope, Payload)                                                    \
  void Op(const Context&, TestStream& s, const Envelope& e, const Payload& p) override { \
    Record(#Op, s, e, p);                                                                \
  }

// The overrides are private in this class and the handlers below. The switches can still call
// them, because they go through the interface, where the operations are public.
class ServerMessageHandler : public Dispatcher_ServerMessageHandler<TestStream>, public Recorder {
  // The envelope type is spelled out because this interface declares no `Envelope` alias; the
  // other handlers inherit one.
  RECORD(HandleLocationMessage, v1::ServerMessage, v1::ServerLocationMessage)
  RECORD(HandleRunnerMessage, v1::ServerMessage, v1::ServerRunnerMessage)
};

class LocationHandler : public Dispatcher_ServerLocationMessageHandler<TestStream>,
                        public Recorder {
  RECORD(HandleAck, Envelope, v1::AckMessage)
  RECORD(HandleEcho, Envelope, v1::EchoRequestMessage)
  RECORD(HandleImageDiscoveryConfig, Envelope, v1::ImageDiscoveryConfigResponseMessage)
  RECORD(HandleKubernetesApply, Envelope, v1::ApplyKubernetesResourceMessage)
  RECORD(HandleKubernetesDelete, Envelope, v1::DeleteKubernetesResourceMessage)
  RECORD(HandleKubernetesSyncedResourceVersions, Envelope,
         v1::SyncedKubernetesResourceVersionsMessage)
};

class RunnerHandler : public Runner_RunnerMessageHandler<TestStream>, public Recorder {
  RECORD(HandleAck, Envelope, v1::AckMessage)
  RECORD(HandleMnexKnowledgeBases, Envelope, v1::MNEXKnowledgeBasesMessage)
  RECORD(HandleMnexResources, Envelope, v1::MNEXResourcesMessage)
  RECORD(HandleCatalog, Envelope, v1::CatalogMessage)
  RECORD(HandleDeleteCatalog, Envelope, v1::DeleteCatalogMessage)
  RECORD(HandleDeleteTableSchema, Envelope, v1::DeleteTableSchemaMessage)
  RECORD(HandleEcho, Envelope, v1::EchoResponseMessage)
  RECORD(HandleHeartbeat, Envelope, v1::RunnerHeartbeatMessage)
  RECORD(HandleSql, Envelope, v1::SQLMessageResponseMessage)
  RECORD(HandleStatsCollector, Envelope, v1::StatsCollectorMessage)
  RECORD(HandleTableSchema, Envelope, v1::TableSchemaMessage)
};

class ServerRunnerHandler : public Runner_ServerRunnerMessageHandler<TestStream>, public Recorder {
  RECORD(HandleAck, Envelope, v1::AckMessage)
  RECORD(HandleMnex, Envelope, v1::MNEXRequestMessage)
  RECORD(HandleAsyncSql, Envelope, v1::AsyncSQLMessageRequestMessage)
  RECORD(HandleEcho, Envelope, v1::EchoRequestMessage)
  RECORD(HandleSql, Envelope, v1::SQLMessageRequestMessage)
};

#undef RECORD

// For every member of the envelope's one-of `message`: sets it, dispatches,
// and expects the operation `expected[member]` with the member as payload.
template <typename Envelope, typename Handler, typename Switch>
void ExpectEveryCaseRouted(const std::map<std::string, std::string>& expected, Switch dispatch) {
  // The cases come from the schema's descriptor rather than from a list kept here, so a member
  // added to the one-of fails the count check until `expected` names it.
  const pb::OneofDescriptor* oneof = Envelope::descriptor()->FindOneofByName("message");
  // Equal counts, together with the lookup of each member below, mean that `expected` holds
  // exactly the one-of's members. ASSERT macros return from the enclosing function, which
  // therefore has to return void.
  ASSERT_EQ(oneof->field_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < oneof->field_count(); ++i) {
    const pb::FieldDescriptor* member = oneof->field(i);
    SCOPED_TRACE(member->name());
    ASSERT_TRUE(expected.count(member->name()));
    Envelope envelope;
    envelope.set_message_id("m-1");  // every switched envelope but ServerMessage has one
    // Asking for the mutable submessage selects this member as the one-of's case, even though the
    // payload stays empty. The returned pointer is the submessage inside the envelope, the same
    // object the switch's accessor refers to, so the addresses can be compared at the end. This
    // works for message-typed members only.
    const pb::Message* payload = envelope.GetReflection()->MutableMessage(&envelope, member);
    TestStream stream{7};
    // A new handler for each member, so that a delivery left from the previous round cannot
    // satisfy the checks.
    Handler handler;
    dispatch(Context::Background(), stream, handler, envelope);
    EXPECT_EQ(handler.delivery.operation, expected.at(member->name()));
    EXPECT_EQ(handler.delivery.stream, &stream);
    EXPECT_EQ(handler.delivery.envelope, &envelope);
    EXPECT_EQ(handler.delivery.payload, payload);
  }
}

TEST(Switches, ServerMessageCases) {
  // ExpectEveryCaseRouted does not fit here: it calls set_message_id, which this envelope lacks.
  for (bool location : {true, false}) {
    v1::ServerMessage m;
    // Only the chosen arm runs, so one payload is set. The cast gives both arms a common type, as
    // the two calls return pointers to unrelated classes.
    const pb::Message* payload = location
                                     ? static_cast<const pb::Message*>(m.mutable_location_message())
                                     : m.mutable_runner_message();
    TestStream stream;
    ServerMessageHandler handler;
    Dispatcher_HandleServerMessage(Context::Background(), stream, handler, m);
    EXPECT_EQ(handler.delivery.operation,
              location ? "HandleLocationMessage" : "HandleRunnerMessage");
    EXPECT_EQ(handler.delivery.payload, payload);
    EXPECT_EQ(handler.delivery.envelope, &m);
  }
}

TEST(Switches, ServerLocationMessageCases) {
  // Keys are the field names in the one-of, values the operation names that RECORD turns into
  // text. The lambda passes its named parameters on as lvalues, which the switch's non-const
  // references to stream and handler require.
  ExpectEveryCaseRouted<v1::ServerLocationMessage, LocationHandler>(
      {{"ack", "HandleAck"},
       {"echo", "HandleEcho"},
       {"kubernetes_apply", "HandleKubernetesApply"},
       {"kubernetes_delete", "HandleKubernetesDelete"},
       {"image_discovery_config", "HandleImageDiscoveryConfig"},
       {"kubernetes_synced_resource_versions", "HandleKubernetesSyncedResourceVersions"}},
      [](auto&&... a) { Dispatcher_HandleServerLocationMessage<TestStream>(a...); });
}

TEST(Switches, RunnerMessageCases) {
  // The order of the entries is free, since the helper looks members up by name.
  ExpectEveryCaseRouted<v1::RunnerMessage, RunnerHandler>(
      {{"ack", "HandleAck"},
       {"heartbeat", "HandleHeartbeat"},
       {"sql", "HandleSql"},
       {"echo", "HandleEcho"},
       {"stats_collector", "HandleStatsCollector"},
       {"mnex_knowledge_bases", "HandleMnexKnowledgeBases"},
       {"mnex_resources", "HandleMnexResources"},
       {"table_schema", "HandleTableSchema"},
       {"catalog", "HandleCatalog"},
       {"delete_table_schema", "HandleDeleteTableSchema"},
       {"delete_catalog", "HandleDeleteCatalog"}},
      [](auto&&... a) { Runner_HandleRunnerMessage<TestStream>(a...); });
}

TEST(Switches, ServerRunnerMessageCases) {
  // `sql` and `echo` carry request messages here but response messages in RunnerMessage, so the
  // same operation names take different payload types in the two handlers.
  ExpectEveryCaseRouted<v1::ServerRunnerMessage, ServerRunnerHandler>(
      {{"ack", "HandleAck"},
       {"sql", "HandleSql"},
       {"echo", "HandleEcho"},
       {"mnex", "HandleMnex"},
       {"async_sql", "HandleAsyncSql"}},
      [](auto&&... a) { Runner_HandleServerRunnerMessage<TestStream>(a...); });
}

// Runs `dispatch` and returns the UnknownMessageTypeError it throws.
template <typename F>
std::string UnknownTypeText(F dispatch) {
  // An exception of another type is not caught here and fails the test through GoogleTest.
  try {
    dispatch();
  } catch (const UnknownMessageTypeError& e) {
    EXPECT_EQ(e.status().error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // Pins the number as well as the name, since the number is what a gRPC peer receives.
    EXPECT_EQ(static_cast<int>(e.status().error_code()), 12);
    EXPECT_EQ(e.status().error_message(), e.what());
    return e.what();
  }
  // Reached only when `dispatch` returned normally. ADD_FAILURE does not leave the function, so a
  // value still has to be returned.
  ADD_FAILURE() << "no UnknownMessageTypeError";
  return "";
}

TEST(Switches, NoPayloadIsUnimplemented) {
  const Context ctx;
  TestStream stream;
  ServerMessageHandler server;
  LocationHandler location;
  RunnerHandler runner;
  ServerRunnerHandler server_runner;
  v1::ServerLocationMessage location_envelope;
  location_envelope.set_message_id("m-1");  // ids alone are no payload
  v1::RunnerMessage runner_envelope;
  // Like the message id above, this field lies outside the one-of, so setting it leaves the case
  // at MESSAGE_NOT_SET.
  runner_envelope.set_correlation_id("c-1");
  v1::ServerRunnerMessage server_runner_envelope;
  server_runner_envelope.set_target_resource("r-1");

  // Case number 0 yields `<nil>` before any field is looked up, hence one text for all four
  // envelopes.
  const std::string nil = "unknown message type: <nil>";
  EXPECT_EQ(UnknownTypeText(
                [&] { Dispatcher_HandleServerMessage(ctx, stream, server, v1::ServerMessage()); }),
            nil);
  EXPECT_EQ(UnknownTypeText([&] {
              Dispatcher_HandleServerLocationMessage(ctx, stream, location, location_envelope);
            }),
            nil);
  EXPECT_EQ(
      UnknownTypeText([&] { Runner_HandleRunnerMessage(ctx, stream, runner, runner_envelope); }),
      nil);
  EXPECT_EQ(UnknownTypeText([&] {
              Runner_HandleServerRunnerMessage(ctx, stream, server_runner, server_runner_envelope);
            }),
            nil);
  // The throw must come without any operation having been called first.
  EXPECT_TRUE(server.delivery.operation.empty());
  EXPECT_TRUE(location.delivery.operation.empty());
}

TEST(Switches, PayloadOfANewerSchemaIsNoPayload) {
  // Field 99, length-delimited, holding "x": a case this schema lacks.
  v1::ServerLocationMessage envelope;
  // The tag of field 99 with wire type 2 is 99 * 8 + 2 = 794, written as the varint 9a 06. The
  // explicit length covers 5 bytes for the message id and 4 for the unknown field.
  ASSERT_TRUE(envelope.ParseFromString(std::string("\x0a\x03m-1\x9a\x06\x01x", 9)));
  EXPECT_EQ(envelope.message_id(), "m-1");
  EXPECT_EQ(envelope.message_case(), v1::ServerLocationMessage::MESSAGE_NOT_SET);
  TestStream stream;
  LocationHandler handler;
  EXPECT_EQ(UnknownTypeText([&] {
              Dispatcher_HandleServerLocationMessage(Context(), stream, handler, envelope);
            }),
            "unknown message type: <nil>");
}

TEST(Switches, CaseNumberWithoutSwitchArmNamesThePayloadType) {
  // Constructed directly, because the switch routes a heartbeat to its handler and does not throw
  // for it. Field 4 is found in the descriptor, so the text carries the full name of its message
  // type.
  EXPECT_STREQ(UnknownMessageTypeError(*v1::RunnerMessage::descriptor(), 4).what(),
               "unknown message type: sentrel_stream.v1.RunnerHeartbeatMessage");
}

TEST(Switches, HandlerFailurePassesThrough) {
  v1::RunnerMessage m;
  // Setting a field inside the payload also selects `echo` as the envelope's case.
  m.mutable_echo()->set_content("x");
  TestStream stream;
  RunnerHandler handler;
  handler.fail = true;
  EXPECT_THROW(Runner_HandleRunnerMessage(Context(), stream, handler, m), std::runtime_error);
  // The recorded name shows that the exception came after the operation was reached.
  EXPECT_EQ(handler.delivery.operation, "HandleEcho");
}

}  // namespace
}  // namespace sentrel::proto
