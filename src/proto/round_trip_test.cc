// Encoding and decoding of the protocol messages: binary and canonical JSON
// round trips of every ingestion metadata kind and every stream envelope
// case, open enumerations, explicit presence, and the JSON Schema mapping.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvo-api-sentrel-ingest/metadata.pb.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "proto/enum_text.h"
#include "sentr/model/json_schema.pb.h"
#include "sentr/model/mnex_resource.pb.h"
#include "sentr/private/schema.pb.h"

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;
using pb::FieldDescriptor;
using pb::util::MessageDifferencer;

// Sets every field of `m` to a value other than its default (the first member
// of each one-of), nested messages down to `depth` levels, so that a round
// trip exercises every field. Values are exact in JSON (no float rounding,
// time stamps in range).
void Fill(pb::Message* m, int depth = 4) {
  // The type is read at run time through descriptor and reflection, so one function serves every
  // message. The three well-known types below return early because their JSON is a single value
  // with its own syntax, not an object of fields.
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const std::string& type = d->full_name();
  if (type == "google.protobuf.Timestamp") {
    // Seconds lie within the range that a JSON time stamp can express, and a quarter second in
    // nanoseconds has a short exact decimal form, .250.
    r->SetInt64(m, d->FindFieldByName("seconds"), 1700000000);
    r->SetInt32(m, d->FindFieldByName("nanos"), 250000000);
    return;
  }
  if (type == "google.protobuf.Duration") {
    r->SetInt64(m, d->FindFieldByName("seconds"), 90);
    return;
  }
  if (type == "google.protobuf.Value") {
    r->SetString(m, d->FindFieldByName("string_value"), "value");
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // real_containing_oneof ignores the synthetic one-of behind a proto3 `optional` field, so
    // explicitly optional fields are filled like others. In a real one-of only field(0) is set,
    // because setting a later member would clear the earlier one.
    const pb::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof != nullptr && oneof->field(0) != f) continue;
    // Ends the recursion, which a message type that contains itself would otherwise never leave. A
    // map costs two levels for its message values: one for the entry and one for the value.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth == 0) continue;
    // A map gets a single entry because its key is a singular field of the entry: Fill would name
    // it "key-0" each time, and a second entry would duplicate the first. Other repeated fields
    // get two elements, so that order is exercised too.
    const int count = !f->is_repeated() ? 1 : f->is_map() ? 1 : 2;
    for (int k = 0; k < count; ++k) {
      // The text names its field and element, such as "node_id-0", so a value that lands in the
      // wrong field shows up in a comparison. Fields of type bytes also take this path, since they
      // share CPPTYPE_STRING.
      const std::string text = f->name() + "-" + std::to_string(k);
      switch (f->cpp_type()) {
// Expands to one case per scalar type. Reflection has separate calls for singular and repeated
// fields and aborts when the wrong one is used, hence the choice inside the macro.
#define SET(CPPTYPE, Setter, Adder, value)                             \
  case FieldDescriptor::CPPTYPE:                                       \
    f->is_repeated() ? r->Adder(m, f, value) : r->Setter(m, f, value); \
    break;
        // Signed values are negative (-7, then -8). The 64-bit values below exceed 32 bits, so a
        // truncation would be noticed, and the floating-point ones are exact in binary.
        SET(CPPTYPE_INT32, SetInt32, AddInt32, -7 - k)
        SET(CPPTYPE_INT64, SetInt64, AddInt64, int64_t{1} << 40)
        SET(CPPTYPE_UINT32, SetUInt32, AddUInt32, 7u + k)
        SET(CPPTYPE_UINT64, SetUInt64, AddUInt64, uint64_t{1} << 50)
        SET(CPPTYPE_DOUBLE, SetDouble, AddDouble, 1.5)
        SET(CPPTYPE_FLOAT, SetFloat, AddFloat, 2.25f)
        SET(CPPTYPE_BOOL, SetBool, AddBool, true)
        SET(CPPTYPE_STRING, SetString, AddString, text)
#undef SET
        case FieldDescriptor::CPPTYPE_ENUM: {
          // The last declared enumerator is taken because proto3 requires the first to be zero,
          // the default. An enum with one enumerator therefore still gets its default here.
          const pb::EnumDescriptor* e = f->enum_type();
          const int number = e->value(e->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // MutableMessage marks the field as present even when the nested call sets nothing, as
          // for a message without fields, so empty submessages take part in the round trip.
          Fill(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth - 1);
          break;
      }
    }
  }
}

// Expects binary and canonical-JSON round trips of `m` to give `m` back.
void ExpectRoundTrips(const pb::Message& m) {
  // New() makes an empty message of the same dynamic type as `m`, owned by the caller. A failed
  // ASSERT leaves only this helper, so a calling loop goes on to its next case.
  std::unique_ptr<pb::Message> binary(m.New());
  ASSERT_TRUE(binary->ParseFromString(m.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(m, *binary)) << binary->DebugString();

  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(m, &json).ok());
  std::unique_ptr<pb::Message> decoded(m.New());
  // With default options the parser rejects keys it doesn't know, so a key that doesn't map back
  // to a field fails here instead of being dropped silently.
  auto status = pb::util::JsonStringToMessage(json, decoded.get());
  ASSERT_TRUE(status.ok()) << status << "\n" << json;
  EXPECT_TRUE(MessageDifferencer::Equals(m, *decoded)) << json;
}

std::string Json(const pb::Message& m) {
  std::string json;
  // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a function returning
  // a string cannot contain.
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &json).ok());
  return json;
}

// Round-trips `envelope` (filled) with each member of its one-of `oneof` set
// in turn; returns the members' names.
std::vector<std::string> RoundTripEveryCase(const pb::Message& prototype,
                                            const std::string& oneof) {
  std::vector<std::string> names;
  // `oneof` must name a one-of of the prototype, since a null result would be dereferenced below.
  // Its members must all be messages, because MutableMessage is called on each.
  const pb::OneofDescriptor* o = prototype.GetDescriptor()->FindOneofByName(oneof);
  for (int i = 0; i < o->field_count(); ++i) {
    const FieldDescriptor* member = o->field(i);
    SCOPED_TRACE(prototype.GetDescriptor()->full_name() + "." + member->name());
    std::unique_ptr<pb::Message> m(prototype.New());
    // The order matters. The first call fills the fields around the one-of and selects its first
    // member; MutableMessage then switches to `member`, which clears the other. In the first turn
    // both calls work on the same submessage, so its repeated fields grow further.
    Fill(m.get());
    Fill(m->GetReflection()->MutableMessage(m.get(), member));
    ExpectRoundTrips(*m);
    names.push_back(member->name());
  }
  return names;
}

TEST(RoundTrip, EveryMetadataMember) {
  // Member name and the key it has in canonical JSON.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"vastowl_cluster_metadata", "vastowlClusterMetadata"},
      {"storage_location_metadata", "storageLocationMetadata"},
      {"on_prem_host_metadata", "onPremHostMetadata"},
      {"on_prem_postgresql_metadata", "onPremPostgresqlMetadata"},
      {"rds_metadata", "rdsMetadata"},
      {"s3_metadata", "s3Metadata"},
      {"unspecified_metadata", "unspecifiedMetadata"},
      {"appliance_cluster_metadata", "applianceClusterMetadata"},
      {"on_prem_oracle_metadata", "onPremOracleMetadata"},
      {"on_prem_cluster_metadata", "onPremClusterMetadata"},
      {"on_prem_mvk_cluster_metadata", "onPremMvkClusterMetadata"},
  };
  const pb::OneofDescriptor* data =
      sentrel_ingest::v1::Metadata::descriptor()->FindOneofByName("data");
  // Ties the list to the schema: a member added to the one-of fails the test until its name and
  // JSON key are listed above.
  ASSERT_EQ(data->field_count(), static_cast<int>(members.size()));
  for (const auto& [name, json_key] : members) {
    SCOPED_TRACE(name);
    sentrel_ingest::v1::Metadata m;
    const FieldDescriptor* member = m.GetDescriptor()->FindFieldByName(name);
    ASSERT_NE(member, nullptr);
    Fill(m.GetReflection()->MutableMessage(&m, member));
    ExpectRoundTrips(m);
    // rfind with position 0 is a prefix test. For rds_metadata the text must begin with
    // {"rdsMetadata":{, which holds only if the key is spelled so and its value is an object.
    EXPECT_EQ(Json(m).rfind("{\"" + json_key + "\":{", 0), 0u) << Json(m);
  }
}

TEST(RoundTrip, MetadataJsonNamesThatReadersUse) {
  sentrel_ingest::v1::Metadata m;
  auto* cluster = m.mutable_on_prem_cluster_metadata();
  cluster->set_cluster_id("c1");
  cluster->set_manager(sentrel_ingest::v1::MGR_PATRONI);
  auto* node = cluster->add_nodes();
  node->set_node_id("n1");
  node->mutable_postgres()->set_pg_semver("15.4.0");
  node->mutable_postgres()->set_migration_status(sentrel_ingest::v1::IN_PROGRESS);
  // The exact text pins key spelling, enumerators written by name, and the omission of unset
  // fields. A round trip alone would not notice a renamed field, because it writes and reads with
  // the same schema.
  EXPECT_EQ(Json(m), R"({"onPremClusterMetadata":{"clusterId":"c1","manager":"MGR_PATRONI",)"
                     R"("nodes":[{"nodeId":"n1","postgres":{"pgSemver":"15.4.0",)"
                     R"("migrationStatus":"IN_PROGRESS"}}]}})");
}

TEST(RoundTrip, EveryStreamEnvelopeCase) {
  using namespace sentrel_stream::v1;
  // The prototype stays empty; it only supplies the descriptor and New() for the messages that
  // RoundTripEveryCase fills.
  struct Case {
    std::unique_ptr<pb::Message> prototype;
    std::string oneof;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<DispatcherMessage>(), "message"});
  cases.push_back({std::make_unique<ServerMessage>(), "message"});
  cases.push_back({std::make_unique<DispatcherLocationMessage>(), "message"});
  cases.push_back({std::make_unique<DispatcherRunnerMessage>(), "message"});
  cases.push_back({std::make_unique<ServerLocationMessage>(), "message"});
  cases.push_back({std::make_unique<ServerRunnerMessage>(), "message"});
  cases.push_back({std::make_unique<RunnerMessage>(), "message"});
  cases.push_back({std::make_unique<MNEXRequestMessage>(), "request"});
  cases.push_back({std::make_unique<LocationCapability>(), "capability"});
  std::vector<std::string> all;
  for (const auto& c : cases) {
    for (auto& name : RoundTripEveryCase(*c.prototype, c.oneof)) all.push_back(std::move(name));
  }
  // One term per entry of `cases`, in the same order, 50 in all. A new one-of member is
  // round-tripped without further work, but its term must be raised here.
  EXPECT_EQ(all.size(), 2u + 2u + 7u + 10u + 6u + 5u + 11u + 4u + 3u);
}

TEST(RoundTrip, HeartbeatWithCapabilities) {
  sentrel_stream::v1::DispatcherMessage m;
  auto* location = m.mutable_location_message();
  location->set_message_id("m-1");
  auto* heartbeat = location->mutable_heartbeat();
  // Each level down costs one: the capability list is filled at 7, its items at 6, provisioning at
  // 5, the image set at 4, images at 3 and their metadata at 2. The default of 4 would reach the
  // image set at 0 and leave it without images.
  Fill(heartbeat, 8);  // deep enough for the image set inside the capabilities
  // Guards the premise of the test: without this, a depth that became too small would still pass
  // the round trip, only with less in the message.
  ASSERT_GT(heartbeat->capability_list()
                .items(0)
                .provisioning()
                .image_set()
                .images(0)
                .image_metadata()
                .pg_extensions_size(),
            0);
  ExpectRoundTrips(m);
}

TEST(OpenEnums, UnknownNumberSurvives) {
  sentrel_stream::v1::AckMessage ack;
  ack.set_message_id("m-1");
  // The cast stores a number that the test treats as having no enumerator, as a peer with a newer
  // schema might send.
  ack.set_status(static_cast<sentrel_stream::v1::Status>(42));

  sentrel_stream::v1::AckMessage binary;
  ASSERT_TRUE(binary.ParseFromString(ack.SerializeAsString()));
  EXPECT_EQ(binary.status(), 42);
  EXPECT_EQ(binary.SerializeAsString(), ack.SerializeAsString());

  const std::string json = Json(ack);
  // Canonical JSON writes an enumerator's name where there is one and the bare number otherwise;
  // the parser accepts both forms, so 42 comes back below.
  EXPECT_EQ(json, R"({"messageId":"m-1","status":42})");
  sentrel_stream::v1::AckMessage decoded;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &decoded).ok());
  EXPECT_EQ(decoded.status(), 42);

  // EnumText follows the same convention as the JSON: the decimal number when there is no name,
  // the declared name otherwise.
  EXPECT_EQ(EnumText(binary.status()), "42");
  EXPECT_EQ(EnumText(sentrel_stream::v1::STATUS_COMPLETE), "STATUS_COMPLETE");
  EXPECT_EQ(EnumText(sentrel_stream::v1::INITIAL_OFFLOAD), "INITIAL_OFFLOAD");
}

TEST(OpenEnums, NameTablesAreNamesNotTexts) {
  auto op = sentr::model::MNEX_DISTANCE_OPERATOR_UNKNOWN;
  ASSERT_TRUE(sentr::model::MNEXDistanceOperator_Parse("MNEX_DISTANCE_OPERATOR_L1", &op));
  // Parse wants the full declared name and stores its number. The short form "L1" is refused
  // below, so callers must not pass display texts.
  EXPECT_EQ(op, 4);
  EXPECT_FALSE(sentr::model::MNEXDistanceOperator_Parse("L1", &op));
}

TEST(Presence, ExplicitZeroAndAbsentStayApart) {
  sentr::api::private_::ListTableHashesResponse last_page;
  sentr::api::private_::ListTableHashesResponse more_pages;
  more_pages.set_next_page_index(0);
  // Setting a field with explicit presence to 0 still writes it, so the two encodings differ; with
  // implicit presence both would be empty.
  EXPECT_NE(last_page.SerializeAsString(), more_pages.SerializeAsString());
  EXPECT_EQ(Json(more_pages), R"({"nextPageIndex":0})");

  sentr::api::private_::ListTableHashesResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(more_pages.SerializeAsString()));
  EXPECT_TRUE(decoded.has_next_page_index());
  // `decoded` still holds the index 0 from the binary parse, so the expectation after this line
  // also needs the JSON parse to replace the old content rather than merge into it.
  ASSERT_TRUE(pb::util::JsonStringToMessage(Json(last_page), &decoded).ok());
  EXPECT_FALSE(decoded.has_next_page_index());

  // The same distinction for a bool: an explicit false must survive as "set", apart from a step
  // that says nothing.
  sentr::model::MNEXPipelineStep absent, off;
  off.set_save_step_result(false);
  sentr::model::MNEXPipelineStep off_decoded;
  ASSERT_TRUE(off_decoded.ParseFromString(off.SerializeAsString()));
  EXPECT_TRUE(off_decoded.has_save_step_result());
  EXPECT_NE(absent.SerializeAsString(), off.SerializeAsString());
}

TEST(Compatibility, PipelineAndPipelineResponseShareTheirEncoding) {
  // Both step kinds, and both knowledge-base step kinds, agree field for
  // field, so a pipeline decodes as a response (without error message).
  sentr::model::MNEXPipeline pipeline;
  // Fill adds two steps, each with the first member of its one-of. The step appended next covers
  // the knowledge-base kind and an explicit false.
  Fill(&pipeline);
  auto* step = pipeline.add_steps();
  Fill(step->mutable_knowledge_base());
  step->set_save_step_result(false);

  sentr::model::MNEXPipelineResponse response;
  ASSERT_TRUE(response.ParseFromString(pipeline.SerializeAsString()));
  // Parsing keeps fields it doesn't recognise and writes them out again, so equal bytes alone
  // would not prove that the response knows the pipeline's fields. This looks at the top-level
  // message itself.
  EXPECT_TRUE(response.GetReflection()->GetUnknownFields(response).empty());
  EXPECT_TRUE(response.error_message().empty());
  EXPECT_EQ(response.SerializeAsString(), pipeline.SerializeAsString());
}

TEST(JsonSchema, SchemaDocumentDecodesDirectly) {
  const std::string document = R"({
    "type": "object",
    "title": "Values",
    "required": ["port"],
    "properties": {
      "port": {"type": "integer", "minimum": 1, "exclusiveMaximum": 65536, "default": 5432},
      "mode": {"type": "string", "enum": ["a", "b"], "minLength": 1, "pattern": "^[ab]$"},
      "extra": {"type": "object", "additionalProperties": {"type": "string"}},
      "either": {"oneOf": [{"type": "string"}, {"type": "number"}], "deprecated": true}
    },
    "fieldOrder": ["port", "mode"]
  })";
  sentr::model::JSONSchema schema;
  auto status = pb::util::JsonStringToMessage(document, &schema);
  ASSERT_TRUE(status.ok()) << status;
  const auto& port = schema.properties().at("port");
  EXPECT_EQ(port.minimum(), 1);
  // An absent keyword must stay distinguishable from a bound of 0, hence the presence check beside
  // the values.
  EXPECT_FALSE(port.has_maximum());
  EXPECT_EQ(port.exclusive_maximum(), 65536);
  // The trailing underscores in default_() and enum__size() come from the C++ generator, which
  // must avoid keywords. The JSON keys remain "default" and "enum".
  EXPECT_EQ(port.default_().number_value(), 5432);
  EXPECT_EQ(schema.properties().at("mode").enum__size(), 2);
  EXPECT_EQ(schema.properties().at("mode").min_length(), 1);
  EXPECT_EQ(schema.properties().at("extra").additional_properties().type(), "string");
  EXPECT_EQ(schema.properties().at("either").one_of_size(), 2);
  EXPECT_TRUE(schema.properties().at("either").deprecated());
  EXPECT_EQ(schema.field_order_size(), 2);
  // Repeats the round trip with a realistic document, whose maps have several entries and whose
  // fields are only partly set, unlike the output of Fill.
  ExpectRoundTrips(schema);
}

TEST(JsonSchema, UnknownKeywordIsRefused) {
  sentr::model::JSONSchema schema;
  // The parser's default options refuse unknown fields, so a schema with a keyword outside the
  // message fails as a whole instead of losing that keyword.
  EXPECT_FALSE(
      pb::util::JsonStringToMessage(R"({"type": "string", "examples": ["x"]})", &schema).ok());
}

}  // namespace
}  // namespace sentrel::proto
