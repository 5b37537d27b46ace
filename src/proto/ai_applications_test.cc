// The public AI-model, flow-proxy, conversation and migration-applications
// schemas, checked over their registered descriptors where a hand-written
// transcription goes wrong silently: counts, imports and declaration order,
// field numbers out of order or with gaps, one-ofs whose members differ in
// type from message to message, enumerations with holes or without an
// unspecified value, the wrapper enumerations, the options (secrets marked,
// validation rules, schema components) and the few forms that only show in
// bytes or JSON.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "google/api/annotations.pb.h"
#include "proto/descriptor_file.h"
#include "sentr/api/field.pb.h"
#include "sentr/public/v1/ai_model.pb.h"
#include "sentr/public/v1/conversation.pb.h"
#include "sentr/public/v1/flow_proxy.pb.h"
#include "sentr/public/v1/migration_applications.pb.h"

namespace sentrel::proto::ai_applications_schemas {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentr::api::v1;

// These are the names the schemas are registered under in the descriptor pool, so they must match
// the import paths exactly; File() throws on a name that differs.
constexpr char kAiModel[] = "sentr/public/v1/ai_model.proto";
constexpr char kFlowProxy[] = "sentr/public/v1/flow_proxy.proto";
constexpr char kConversation[] = "sentr/public/v1/conversation.proto";
constexpr char kMigrationApps[] = "sentr/public/v1/migration_applications.proto";
// The order matters: the check on streaming methods gathers names file by file in this order, so a
// swap here changes the list it compares.
const std::vector<std::string> kAllFiles = {kAiModel, kFlowProxy, kConversation, kMigrationApps};

// The generated pool holds the schemas linked into the test binary and lives for the whole
// process, so the references handed out by the helpers below don't dangle. It holds one descriptor
// per type, which lets tests compare descriptors by address.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Throws instead of using a gtest assertion, because the ASSERT macros can only return from void
// functions and this one must return a reference. By default gtest turns the exception into a
// failure of the running test, and the text gives the name that was not found. The three lookups
// below work the same way.
const pb::FileDescriptor& File(const std::string& name) {
  const pb::FileDescriptor* f = Pool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// Takes the name without its package and with dots for nesting:
// "LoadConversationRequest.SortParams" is looked up as
// "sentr.api.v1.LoadConversationRequest.SortParams".
const pb::Descriptor& Message(const std::string& name) {
  const pb::Descriptor* d = Pool().FindMessageTypeByName("sentr.api.v1." + name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// The field is given by its schema name, in snake case, not by its JSON name. A missing message
// throws from Message() before the field is looked for.
const pb::FieldDescriptor& Field(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Message(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// An enumeration nested in a message needs that message in its name, as in
// "FlowsSortParams.SortKey"; a bare "SortKey" would not be found.
const pb::EnumDescriptor& Enum(const std::string& name) {
  const pb::EnumDescriptor* e = Pool().FindEnumTypeByName("sentr.api.v1." + name);
  if (e == nullptr) throw std::runtime_error("no enum " + name);
  return *e;
}

// Walks depth first, a parent before its nested messages. Protobuf represents a map field's entry
// type as a nested message, which is why entries turn up here and a caller that counts declared
// messages must skip them.
void VisitMessages(const pb::Descriptor& m, std::vector<const pb::Descriptor*>* out) {
  out->push_back(&m);
  for (int i = 0; i < m.nested_type_count(); ++i) VisitMessages(*m.nested_type(i), out);
}

// Every message of a file, nested ones included, map entries included.
std::vector<const pb::Descriptor*> AllMessages(const pb::FileDescriptor& f) {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < f.message_type_count(); ++i) VisitMessages(*f.message_type(i), &out);
  return out;
}

// Known fields come out in field-number order and unknown ones after them, whatever order they
// were set in, so the tests can compare against fixed bytes.
std::string Bytes(const pb::Message& m) { return m.SerializeAsString(); }

// Uses the default print options: lowerCamelCase names, no whitespace, and fields without presence
// dropped at their zero value. Fields with presence are printed whenever they are set, and the
// expected strings below lean on that difference.
std::string Json(const pb::Message& m) {
  std::string out;
  if (!pb::util::MessageToJsonString(m, &out).ok()) throw std::runtime_error("no JSON");
  return out;
}

TEST(AiApplicationsSchemas, CountsImportsAndServices) {
  // messages leaves map entries out, enums covers top-level and nested ones, and imports is
  // ordered, so a reordered import fails as well as a missing one. streaming counts
  // server-streaming methods; client streaming is refused for every method.
  struct Want {
    std::string file, service;
    int messages, enums, methods, streaming;
    bool opt_out;
    std::vector<std::string> imports;
  };
  const std::vector<Want> wants = {
      {kAiModel,
       "sentr.api.v1.AIModel",
       38,
       7,
       16,
       0,
       true,
       {"sentr/api/field.proto", "sentr/api/http.proto", "sentr/model/tag.proto",
        "buf/validate/validate.proto", "google/api/annotations.proto",
        "google/protobuf/empty.proto", "google/protobuf/timestamp.proto"}},
      {kConversation,
       "sentr.api.v1.AgenticConversation",
       32,
       10,
       6,
       1,
       false,
       {"sentr/api/field.proto", "sentr/api/http.proto", "buf/validate/validate.proto",
        "google/api/annotations.proto", "google/api/httpbody.proto", "google/protobuf/empty.proto",
        "google/protobuf/timestamp.proto"}},
      {kFlowProxy,
       "sentr.api.v1.FlowProxy",
       24,
       5,
       9,
       0,
       true,
       {"sentr/api/field.proto", "sentr/api/http.proto", "sentr/model/json_schema.proto",
        "buf/validate/validate.proto", "google/api/annotations.proto",
        "google/protobuf/empty.proto", "google/protobuf/struct.proto",
        "google/protobuf/timestamp.proto"}},
      {kMigrationApps,
       "sentr.api.v1.MigrationApplicationsService",
       57,
       17,
       19,
       3,
       false,
       {"sentr/api/field.proto", "sentr/model/migration_complexity.proto",
        "sentr/public/v1/estate.proto", "google/api/annotations.proto", "google/api/httpbody.proto",
        "google/protobuf/empty.proto", "google/protobuf/timestamp.proto"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = File(w.file);
    EXPECT_EQ(f.package(), "sentr.api.v1");
    int messages = 0, enums = f.enum_type_count();
    for (const pb::Descriptor* m : AllMessages(f)) {
      // Map entries stand for map fields and are not declared as messages in the schema, so they
      // don't count. For the migration file this gives 57: the 38 top-level messages listed in the
      // next test and 19 nested ones.
      if (!m->options().map_entry()) ++messages;
      enums += m->enum_type_count();
    }
    EXPECT_EQ(messages, w.messages);
    EXPECT_EQ(enums, w.enums);
    EXPECT_EQ(f.extension_count(), 0);
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    // An ASSERT, because the lines after it read service(0). A mismatch ends the whole test, the
    // remaining files included.
    ASSERT_EQ(f.service_count(), 1);
    EXPECT_EQ(f.service(0)->full_name(), w.service);
    EXPECT_EQ(f.service(0)->method_count(), w.methods);
    int streaming = 0;
    for (int i = 0; i < f.service(0)->method_count(); ++i) {
      const pb::MethodDescriptor& m = *f.service(0)->method(i);
      EXPECT_FALSE(m.client_streaming()) << m.name();
      if (m.server_streaming()) {
        ++streaming;
        // Only server-streaming methods are held to HttpBody; a unary method that returns it would
        // not be reported here.
        EXPECT_EQ(m.output_type()->full_name(), "google.api.HttpBody") << m.name();
      }
    }
    EXPECT_EQ(streaming, w.streaming);
    std::vector<std::string> imports;
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
  }
  // The counts above would still match if the stream mark moved from one method to another in the
  // same file, but the names would not. The four expected names are the 1 of the conversation file
  // followed by the 3 of the migration file.
  std::vector<std::string> streaming;
  for (const std::string& name : kAllFiles) {
    const pb::ServiceDescriptor& s = *File(name).service(0);
    for (int i = 0; i < s.method_count(); ++i) {
      if (s.method(i)->server_streaming()) streaming.push_back(s.method(i)->name());
    }
  }
  EXPECT_EQ(streaming,
            (std::vector<std::string>{"SendMessage", "GetMigrationApplicationTransformedSQLFile",
                                      "GetMigrationApplicationTransformedSQLFiles",
                                      "GetVTLQueryExtractorScript"}));
  // The migration-applications service carries no option but its bindings.
  const pb::ServiceDescriptor& apps = *File(kMigrationApps).service(0);
  // A size of 0 means no option at all, known or not: an option whose extension isn't registered
  // would sit among the unknown fields and still add bytes.
  EXPECT_EQ(apps.options().ByteSizeLong(), 0u);
  for (int i = 0; i < apps.method_count(); ++i) {
    // The descriptor's options are const, so the HTTP binding is removed from a copy, and what
    // remains must be empty.
    pb::MethodOptions rest = apps.method(i)->options();
    rest.ClearExtension(google::api::http);
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << apps.method(i)->name();
  }
  const google::api::HttpRule& upload = apps.FindMethodByName("UploadMigrationApplicationSQLFile")
                                            ->options()
                                            .GetExtension(google::api::http);
  // The HTTP body maps to the data field alone, so any other field of the request is bound from
  // the path or the query string.
  EXPECT_EQ(upload.body(), "data");
}

// The top-level declaration order fixes the indexes of the descriptor.
TEST(AiApplicationsSchemas, DeclarationOrderAndIndexPaths) {
  // Lists enumerations first, marked by a prefix, then messages, each in declaration order. The
  // two kinds have separate indexes in a descriptor, so how they are interleaved in the schema
  // text does not show here.
  auto names = [](const pb::FileDescriptor& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.enum_type_count(); ++i) out.push_back("enum " + f.enum_type(i)->name());
    for (int i = 0; i < f.message_type_count(); ++i) out.push_back(f.message_type(i)->name());
    return out;
  };
  // Message indexes don't count the enumeration at the front: MigrationApplicationSQLFile is the
  // 18th message of this list, so its index is 17, which the paths further down repeat.
  EXPECT_EQ(names(File(kMigrationApps)),
            (std::vector<std::string>{"enum MigrationApplicationSQLFileType",
                                      "MigrationApplicationTargetDatabaseVersionWrapper",
                                      "MigrationApplicationProgrammingLanguageWrapper",
                                      "MigrationApplication",
                                      "MigrationApplicationSQLAssessmentStatusWrapper",
                                      "MigrationApplicationStatusWrapper",
                                      "ListMigrationApplicationsRequest",
                                      "ListMigrationApplicationsResponse",
                                      "GetMigrationDatabaseApplicationsSummaryRequest",
                                      "GetMigrationDatabaseApplicationsSummaryResponse",
                                      "ListMigrationDatabaseApplicationsRequest",
                                      "ListMigrationDatabaseApplicationsResponse",
                                      "GetMigrationApplicationRequest",
                                      "GetMigrationApplicationResponse",
                                      "GetMigrationApplicationOverviewSummaryRequest",
                                      "GetMigrationApplicationOverviewSummaryResponse",
                                      "ListMigrationApplicationSQLFilesRequest",
                                      "ListMigrationApplicationSQLFilesResponse",
                                      "MigrationApplicationSQLFile",
                                      "MigrationApplicationSQLFileAssessmentStatusWrapper",
                                      "ListMigrationApplicationDatabasesRequest",
                                      "ListMigrationApplicationDatabasesResponse",
                                      "GetMigrationApplicationTransformedSQLFileRequest",
                                      "GetMigrationApplicationTransformedSQLFilesRequest",
                                      "DeleteMigrationApplicationRequest",
                                      "DeleteMigrationApplicationSQLFileRequest",
                                      "UploadMigrationApplicationSQLFileRequest",
                                      "UploadMigrationApplicationSQLFileResponse",
                                      "PatchMigrationApplicationRequest",
                                      "PatchMigrationApplicationSQLFileRequest",
                                      "CreateMigrationApplicationRequest",
                                      "CreateMigrationApplicationResponse",
                                      "GetMigrationApplicationSQLAssessmentRequest",
                                      "GetMigrationApplicationSQLAssessmentResponse",
                                      "ListMigrationApplicationIncompatibleQueriesRequest",
                                      "ListMigrationApplicationIncompatibleQueriesResponse",
                                      "GetMigrationApplicationSQLAssessmentJsonReportRequest",
                                      "GetMigrationApplicationSQLAssessmentJsonReportResponse",
                                      "GetVTLQueryExtractorScriptRequest"}));
  const std::vector<std::string> ai = names(File(kAiModel));
  // The size must hold before the slice and the fixed positions below are read. 41 is 3
  // enumerations plus 38 messages, the same 38 as in the count table, where nested messages are
  // included.
  ASSERT_EQ(ai.size(), 41u);
  EXPECT_EQ(
      std::vector<std::string>(ai.begin(), ai.begin() + 4),
      (std::vector<std::string>{"enum ModelServerClusterStatus", "enum InferenceServiceStatus",
                                "enum APIProtocolVersion", "ModelServerClusterSortParams"}));
  // The first 3 entries are enumerations, so ai[3 + n] is the message with index n.
  EXPECT_EQ(ai[3 + 23], "DeleteModelRequest");  // the last of the model-server part
  EXPECT_EQ(ai[3 + 24], "InferenceService");    // the first of the inference services
  EXPECT_EQ(ai.back(), "PatchInferenceServiceRequest");
  EXPECT_EQ(File(kConversation).enum_type(2)->name(), "AgentMode");
  EXPECT_EQ(File(kConversation).message_type(0)->name(), "ServiceStatus");
  EXPECT_EQ(File(kFlowProxy).message_type(23)->name(), "DeletePublishedFlowRequest");

  // Exactly one of the two pointers is set in each row, and the loop below uses it to choose which
  // descriptor goes to IndexPath.
  struct Path {
    const pb::EnumDescriptor* enumeration;
    const pb::Descriptor* message;
    std::vector<int> path;
  };
  // Each path runs from the outside in: the top-level message, then nested messages, and for an
  // enumeration its own index last, counted among enumerations only. So {17, 0, 1} is message 17,
  // LoadConversationRequest, then its nested message 0, SortParams, then enumeration 1 in that,
  // Key. A lone number such as {2} is a top-level enumeration.
  const std::vector<Path> paths = {
      {&Enum("LoadConversationRequest.SortParams.Key"), nullptr, {17, 0, 1}},
      {&Enum("LoadConversationRequest.SortParams.Dir"), nullptr, {17, 0, 0}},
      {nullptr, &Message("LoadConversationRequest.SortParams"), {17, 0}},
      {&Enum("APIProtocolVersion"), nullptr, {2}},
      {&Enum("InferenceServicesSortParams.SortKey"), nullptr, {31, 1}},
      {&Enum("MigrationApplicationSQLFileType"), nullptr, {0}},
      {&Enum("GetMigrationApplicationSQLAssessmentResponse."
             "MigrationApplicationAssessmentWorkaroundStatusWrapper.WorkaroundStatus"),
       nullptr,
       {32, 1, 0}},
      {nullptr,
       &Message("MigrationApplicationSQLFile.FileAssessmentResult.AssociatedCVProject"),
       {17, 0, 0}},
      {nullptr, &Message("ListMigrationApplicationDatabasesResponse.AssociatedSQLFile"), {20, 1}},
  };
  for (const Path& p : paths) {
    if (p.enumeration != nullptr) {
      EXPECT_EQ(IndexPath(*p.enumeration), p.path) << p.enumeration->full_name();
    } else {
      EXPECT_EQ(IndexPath(*p.message), p.path) << p.message->full_name();
    }
  }
}

// Field numbers in declaration order, with the published gaps; no gap is
// reserved.
TEST(AiApplicationsSchemas, FieldNumbersInDeclarationOrder) {
  // The order is that of declaration, as field(i) gives it, not numeric:
  // PatchModelServerClusterRequest declares 8 before 6 and 7. Comparing whole lists catches a
  // wrong number, a missing field and a tidied-up order alike; encoded bytes would not reveal the
  // order.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"ListModelServerClustersRequest", {2, 3, 1011, 1012, 1021}},
      {"PatchModelServerClusterRequest", {1, 3, 4, 5, 8, 6, 7, 9}},
      {"ModelServerCluster", {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"KnativeConfig", {2, 3, 4}},
      {"ListModelsRequest", {1, 2, 1011, 1012, 1020, 1021}},
      {"CreateModelServerClusterRequest", {1, 2, 4, 5, 6, 7, 8, 9, 11}},
      {"ListInferenceServicesRequest", {1, 2, 1011, 1012, 1021}},
      {"ListModelServerClustersResponse", {1, 1003, 1004, 1005}},
      {"ListLangflowFlowsRequest", {1001, 1002, 1020, 1021}},
      {"ListLangflowFlowsResponse", {1}},
      {"ListPublishedFlowsRequest", {1, 1001, 1002, 1020, 1021}},
      {"ConversationModel", {1, 4, 2, 3, 5, 6}},
      {"DisambiguationAnswer", {1, 22}},
      {"SendMessageRequest", {1, 2, 3, 4, 5, 8, 6, 7}},
      {"ListConversationsRequest", {1001, 1002, 1021}},
      {"Conversation", {1, 2, 4, 5, 7, 1013, 1003, 1004, 11004, 1005, 6}},
      {"ListConversationsResponse", {1, 1003, 1004, 11004, 1005}},
      {"LoadConversationRequest", {1, 2, 1020, 1001, 1011, 1012}},
      {"ListMigrationApplicationsRequest", {1, 1001, 1002, 1020, 1021}},
      {"ListMigrationApplicationDatabasesRequest", {1, 2, 1001, 1002, 1020, 1021}},
      {"GetMigrationApplicationSQLAssessmentResponse.AssessmentSummary",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}},
  };
  for (const auto& [name, numbers] : cases) {
    const pb::Descriptor& m = Message(name);
    std::vector<int> got;
    for (int i = 0; i < m.field_count(); ++i) got.push_back(m.field(i)->number());
    EXPECT_EQ(got, numbers) << name;
    // The skipped numbers, such as 3 and 4 in ModelServerCluster, must not be declared reserved,
    // so protoc itself would not stop a new field from taking one of them.
    EXPECT_EQ(m.reserved_range_count(), 0) << name;
    EXPECT_EQ(m.reserved_name_count(), 0) << name;
  }
  // The published misspelling, and a sort field of the request's own type.
  EXPECT_EQ(Field("KnativeConfig", "scaling_thresold_rule").json_name(), "scalingThresoldRule");
  // Equal addresses mean the same type. Comparing short names would prove less, since
  // ListMigrationApplicationsRequest has a nested SortParams too.
  EXPECT_EQ(Field("LoadConversationRequest", "sort_params").message_type(),
            &Message("LoadConversationRequest.SortParams"));
  // A message field has presence with or without the keyword, so this pins how the schema is
  // written and not how the field behaves. The keyword would also add a synthetic one-of to the
  // descriptor.
  EXPECT_FALSE(Field("LoadConversationRequest", "sort_params").has_optional_keyword());
  EXPECT_EQ(Field("ListModelsRequest", "sort_params").message_type(),
            &Message("ModelServerClusterSortParams"));
}

// The deployment one-ofs: which members, of which types, in each message.
TEST(AiApplicationsSchemas, OneOfMembersAndTheirTypes) {
  // members pairs each field name with the short name of its message type, in declaration order.
  // The name deploy_config recurs with different contents, so each message needs its own row:
  // PatchInferenceServiceRequest takes a LocalPatchConfig where CreateInferenceServiceRequest
  // takes a LocalInferenceConfig.
  struct Case {
    std::string message, oneof;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const std::vector<Case> cases = {
      {"ModelServerCluster",
       "deploy_config",
       {{"raw_deploy", "RawDeploymentConfig"},
        {"knative", "KnativeConfig"},
        {"remote", "RemoteInferenceConfig"}}},
      {"PatchModelServerClusterRequest",
       "deploy_config",
       {{"raw_deploy", "RawDeploymentConfig"},
        {"knative", "KnativeConfig"},
        {"remote", "RemoteInferenceConfig"}}},
      {"CreateModelServerClusterRequest",
       "deploy_config",
       {{"raw_deploy", "RawDeploymentConfig"}, {"knative", "KnativeConfig"}}},
      {"Model", "deploy_config_defaults", {{"raw_deploy", "RawDeploymentConfig"}}},
      {"PatchModelRequest", "deploy_config_defaults", {{"raw_deploy", "RawDeploymentConfig"}}},
      {"CreateModelRequest", "deploy_config_defaults", {{"raw_deploy", "RawDeploymentConfig"}}},
      {"InferenceService",
       "deploy_config",
       {{"local", "LocalInferenceConfig"}, {"remote", "RemoteInferenceConfig"}}},
      {"CreateInferenceServiceRequest",
       "deploy_config",
       {{"local", "LocalInferenceConfig"}, {"remote", "RemoteInferenceConfig"}}},
      {"PatchInferenceServiceRequest",
       "deploy_config",
       {{"local", "LocalPatchConfig"}, {"remote", "RemotePatchConfig"}}},
      {"LocalInferenceConfig", "deploy_config", {{"raw_deploy", "RawDeploymentConfig"}}},
      {"LocalPatchConfig", "deploy_config", {{"raw_deploy", "RawDeploymentConfig"}}},
      {"DisambiguationUserReply",
       "reply",
       {{"answers", "DisambiguationAnswers"}, {"cancel", "DisambiguationCancel"}}},
      {"ConversationEvent",
       "payload",
       {{"message", "ConversationMessage"}, {"disambiguation", "DisambiguationEvent"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.oneof);
    const pb::Descriptor& m = Message(c.message);
    // The real count leaves out the synthetic one-ofs that proto3 makes for optional fields. Those
    // are stored after the real ones, so with a count of 1, oneof_decl(0) is the declared one.
    ASSERT_EQ(m.real_oneof_decl_count(), 1);
    const pb::OneofDescriptor& o = *m.oneof_decl(0);
    EXPECT_EQ(o.name(), c.oneof);
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < o.field_count(); ++i) {
      // message_type() is null for a scalar field, so this loop suits one-ofs whose members are
      // all messages, as in the table.
      got.emplace_back(o.field(i)->name(), o.field(i)->message_type()->name());
    }
    EXPECT_EQ(got, c.members);
  }
  // The migration-applications file has no one-of but the synthetic ones of
  // its 42 optional fields.
  int optional_fields = 0;
  for (const pb::Descriptor* m : AllMessages(File(kMigrationApps))) {
    EXPECT_EQ(m->real_oneof_decl_count(), 0) << m->full_name();
    // With real one-ofs ruled out, each one left stands for one optional field: it holds that
    // field alone and is named after it with an underscore in front, such as _name for name.
    // Counting them therefore counts the optional fields.
    for (int i = 0; i < m->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor& o = *m->oneof_decl(i);
      ASSERT_EQ(o.field_count(), 1);
      EXPECT_EQ(o.name(), "_" + o.field(0)->name());
      ++optional_fields;
    }
  }
  EXPECT_EQ(optional_fields, 42);

  // One member of a one-member one-of still tells set-but-empty from unset;
  // setting another member clears the first; the last member decoded wins.
  v1::Model model;
  EXPECT_EQ(model.deploy_config_defaults_case(), v1::Model::DEPLOY_CONFIG_DEFAULTS_NOT_SET);
  model.mutable_raw_deploy();
  EXPECT_EQ(model.deploy_config_defaults_case(), v1::Model::kRawDeploy);
  // 0x52 is field 10 with wire type 2 (10 * 8 + 2 = 82), followed by length 0. The explicit length
  // 2 is needed because a plain C string would stop at the zero byte.
  EXPECT_EQ(Bytes(model), std::string("\x52\x00", 2));
  v1::PatchInferenceServiceRequest patch;
  // Setting context_length, even to 0, creates local and so selects it; mutable_remote() on the
  // next line then drops it with its content.
  patch.mutable_local()->set_context_length(0);
  patch.mutable_remote()->set_api_key("k");
  EXPECT_FALSE(patch.has_local());
  v1::InferenceService both;
  // 0x62 is field 12, local, whose 3 bytes hold its field 1 as "a"; 0x6a is field 13, remote, with
  // length 0. The decoder drops local on reaching remote, although remote is empty. The literal is
  // split before the letter because \x01a would be read as a single hex escape.
  ASSERT_TRUE(
      both.ParseFromString(std::string("\x62\x03\x0a\x01"
                                       "a"
                                       "\x6a\x00",
                                       7)));
  EXPECT_EQ(both.deploy_config_case(), v1::InferenceService::kRemote);
}

TEST(AiApplicationsSchemas, EnumerationsByNameAndNumber) {
  using Values = std::vector<std::pair<std::string, int>>;
  // Rows list the values in declaration order with their numbers, so a hole stays visible:
  // APIProtocolVersion goes from 2 to 4. The zero value differs between look-alikes: ASC is 0 in
  // FlowsSortParams but 1 in ModelServerClusterSortParams, so one numeric conversion can't serve
  // all sort directions.
  const std::vector<std::pair<std::string, Values>> cases = {
      {"APIProtocolVersion",
       {{"API_PROTOCOL_VERSION_UNSPECIFIED", 0},
        {"OPENAI_V1", 1},
        {"GEMINI_V1_BETA", 2},
        {"ANTHROPIC_V1", 4}}},
      {"FlowsSortParams.SortDir", {{"ASC", 0}, {"DESC", 1}}},
      {"FlowsSortParams.SortKey", {{"NAME", 0}, {"UPDATE_TIME", 1}}},
      {"PublishedFlowsSortParams.SortKey", {{"NAME", 0}, {"CREATE_TIME", 1}, {"ACCESS_LEVEL", 2}}},
      {"ModelServerClusterSortParams.SortDir",
       {{"SORT_ORDER_UNSPECIFIED", 0}, {"ASC", 1}, {"DESC", 2}}},
      {"LoadConversationRequest.SortParams.Dir", {{"ASC", 0}, {"DESC", 1}}},
      {"LoadConversationRequest.SortParams.Key", {{"CREATED_AT", 0}}},
      {"ConversationEvent.Type", {{"UNSPECIFIED", 0}, {"MESSAGE", 1}, {"DISAMBIGUATION", 2}}},
      {"ListMigrationApplicationsRequest.SortParams.SortDir",
       {{"SORT_DIR_UNSPECIFIED", 0}, {"ASC", 1}, {"DESC", 2}}},
      {"MigrationApplicationSQLFileType",
       {{"MIGRATION_APPLICATION_SQL_FILE_TYPE_UNSPECIFIED", 0},
        {"TRACE", 1},
        {"EXTRACTED_SQL", 2},
        {"PLAIN_SQL", 3}}},
      {"MigrationApplicationStatusWrapper.MigrationApplicationStatus",
       {{"MIGRATION_APPLICATION_STATUS_UNSPECIFIED", 0},
        {"ASSESSING", 1},
        {"PLANNING", 2},
        {"IN_PROGRESS", 3},
        {"DONE", 4},
        {"DECIDED_NOT_TO_MIGRATE", 5}}},
      {"MigrationApplicationSQLFileAssessmentStatusWrapper."
       "MigrationApplicationSQLFileAssessmentStatus",
       {{"MIGRATION_APPLICATION_SQL_FILE_ASSESSMENT_STATUS_UNSPECIFIED", 0},
        {"NOT_STARTED", 1},
        {"IN_PROGRESS", 2},
        {"COMPLETED", 3},
        {"ERROR", 4}}},
  };
  for (const auto& [name, values] : cases) {
    const pb::EnumDescriptor& e = Enum(name);
    Values got;
    for (int i = 0; i < e.value_count(); ++i)
      got.emplace_back(e.value(i)->name(), e.value(i)->number());
    EXPECT_EQ(got, values) << name;
  }
  // This test pins just this one value of the language enumeration, by its number and not its
  // position.
  EXPECT_EQ(Enum("MigrationApplicationProgrammingLanguageWrapper."
                 "MigrationApplicationProgrammingLanguage")
                .FindValueByNumber(15)
                ->name(),
            "OTHER");

  // The wrappers hold their enumeration alone, and fields name the
  // enumeration inside, never the wrapper.
  const std::set<std::string> wrappers = {
      "MigrationApplicationTargetDatabaseVersionWrapper",
      "MigrationApplicationProgrammingLanguageWrapper",
      "MigrationApplicationSQLAssessmentStatusWrapper",
      "MigrationApplicationStatusWrapper",
      "MigrationApplicationSQLFileAssessmentStatusWrapper",
      "GetMigrationApplicationSQLAssessmentResponse."
      "MigrationApplicationAssessmentWorkaroundStatusWrapper",
  };
  int wrapped_fields = 0;
  for (const pb::Descriptor* m : AllMessages(File(kMigrationApps))) {
    // Cuts the package and its dot, 13 characters, so that the rest can be looked up in wrappers;
    // the literal 13 below makes the same cut.
    const std::string name = m->full_name().substr(std::string("sentr.api.v1.").size());
    if (wrappers.count(name) != 0) {
      // Protobuf puts enumeration values in the scope around their enumeration, so two top-level
      // enumerations of one package can't both have IN_PROGRESS. Inside separate wrappers they
      // can, as the application status and the file assessment status do.
      EXPECT_EQ(m->field_count(), 0) << name;
      EXPECT_EQ(m->nested_type_count(), 0) << name;
      EXPECT_EQ(m->enum_type_count(), 1) << name;
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << name;
    }
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor& f = *m->field(i);
      if (f.message_type() != nullptr) {
        // A type from another package is cut in mid-name, google.protobuf.Timestamp to
        // uf.Timestamp for example, which matches no wrapper.
        EXPECT_EQ(wrappers.count(f.message_type()->full_name().substr(13)), 0u) << f.full_name();
      }
      // containing_type() is null for a top-level enumeration such as
      // MigrationApplicationSQLFileType, so it is tested before its name is read.
      if (f.enum_type() != nullptr && f.enum_type()->containing_type() != nullptr &&
          wrappers.count(f.enum_type()->containing_type()->full_name().substr(13)) != 0) {
        ++wrapped_fields;
      }
    }
  }
  // Counts fields, with a repeated one adding 1 like any other. The total moves when a field
  // switches between a wrapped and an unwrapped enumeration, which the checks inside the loop
  // would let pass.
  EXPECT_EQ(wrapped_fields, 14);
  EXPECT_EQ(Field("MigrationApplication", "status").enum_type()->full_name(),
            "sentr.api.v1.MigrationApplicationStatusWrapper.MigrationApplicationStatus");
}

// Every option of the four files, by kind: the marks, the rules, the
// deprecations and the schema components.
TEST(AiApplicationsSchemas, OptionsOfFieldsAndMessages) {
  // Each set is compared whole, so a missing option fails and so does one on a field that should
  // not have it. deprecated mixes two kinds of name: QuestionAnswer is a message,
  // SendMessageRequest.secrets a field.
  std::set<std::string> sensitive, components, uuid, min_items, defined_only, deprecated;
  int marked_required = 0, apps_fields = 0, apps_marked = 0;
  for (const std::string& file : kAllFiles) {
    for (const pb::Descriptor* m : AllMessages(File(file))) {
      const std::string name = m->full_name().substr(13);
      if (m->options().GetExtension(sentr::api::ensure_oas_component)) components.insert(name);
      if (m->options().deprecated()) deprecated.insert(name);
      for (int i = 0; i < m->field_count(); ++i) {
        const pb::FieldDescriptor& f = *m->field(i);
        const std::string field = name + "." + f.name();
        const pb::FieldOptions& o = f.options();
        // An unset extension reads as its default message, and so does a rule kind other than the
        // one chosen. rules.string().uuid() is therefore plain false on a field with no rules or
        // with rules for another type, and no presence checks are needed.
        const buf::validate::FieldRules& rules = o.GetExtension(buf::validate::field);
        if (o.GetExtension(sentr::api::sensitive)) sensitive.insert(field);
        if (rules.string().uuid()) uuid.insert(field);
        if (rules.repeated().min_items() > 0) min_items.insert(field);
        if (rules.enum_().defined_only()) defined_only.insert(field);
        if (o.deprecated()) deprecated.insert(field);
        if (o.GetExtension(sentr::api::field_behavior).required()) ++marked_required;
        // True only where the schema sets json_name itself. json_name() would return a name in
        // both cases and could not tell a declared one from a derived one.
        EXPECT_FALSE(f.has_json_name()) << field << " declares a JSON name";
        if (file == kMigrationApps) {
          ++apps_fields;
          pb::FieldOptions rest = o;
          // Read before the extension is cleared, since afterwards the mark would look unset. Once
          // field_behavior is gone the copy must be empty, so a validation rule or a deprecation
          // on a field of the migration file fails here.
          if (rest.GetExtension(sentr::api::field_behavior).required()) ++apps_marked;
          rest.ClearExtension(sentr::api::field_behavior);
          EXPECT_EQ(rest.ByteSizeLong(), 0u) << field;
        }
      }
    }
  }
  EXPECT_EQ(sensitive,
            (std::set<std::string>{"RemoteInferenceConfig.api_key", "RemotePatchConfig.api_key",
                                   "SendMessageRequest.secrets", "DisambiguationAnswer.values"}));
  EXPECT_EQ(components, (std::set<std::string>{"SSENewConversation", "SSETextStart", "SSETextDelta",
                                               "SSETextComplete", "SSETextEnd", "SSEAgentTransfer",
                                               "SSEDisambiguation", "SSEError", "SSEDone"}));
  EXPECT_EQ(uuid, (std::set<std::string>{"GetPublishedFlowRequest.published_flow_id",
                                         "ListPublishedFlowVersionsRequest.published_flow_id",
                                         "CreatePublishedFlowRequest.published_flow_id",
                                         "UpdatePublishedFlowRequest.published_flow_id",
                                         "DeletePublishedFlowRequest.published_flow_id"}));
  EXPECT_EQ(min_items, (std::set<std::string>{"GetCombinedSchemaRequest.langflow_ids",
                                              "CreatePublishedFlowRequest.langflow_ids"}));
  EXPECT_EQ(defined_only,
            (std::set<std::string>{
                "ModelServerClusterSortParams.sort_key", "ModelServerClusterSortParams.sort_dir",
                "InferenceServicesSortParams.sort_key", "InferenceServicesSortParams.sort_dir",
                "ConversationModel.tier"}));
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "ModelServerCluster.ingress_uri", "ConversationModel.id",
                            "SendMessageRequest.secrets", "SendMessageRequest.question_answers",
                            "Conversation.next_page_index", "Conversation.prev_page_index",
                            "Conversation.previous_page_index", "Conversation.total_items",
                            "Conversation.messages", "LoadConversationRequest.page_index",
                            "QuestionAnswer", "ConversationRound"}));
  // Fields of nested messages are part of both totals. A new field in the migration file moves the
  // first number and, if it is marked required, the second as well.
  EXPECT_EQ(apps_fields, 188);
  EXPECT_EQ(apps_marked, 137);
  // The conversation file marks nothing required: its rules are protovalidate's.
  for (const pb::Descriptor* m : AllMessages(File(kConversation))) {
    for (int i = 0; i < m->field_count(); ++i) {
      EXPECT_FALSE(m->field(i)->options().GetExtension(sentr::api::field_behavior).required())
          << m->field(i)->full_name();
    }
  }
  // total_items is also in the deprecated set above: the field carries both options, so being
  // deprecated does not lift the rule.
  EXPECT_TRUE(
      Field("Conversation", "total_items").options().GetExtension(buf::validate::field).required());
  // Presence separates an id that was left out from an empty one: protovalidate skips the uuid
  // rule for a field that tracks presence and is unset.
  EXPECT_TRUE(Field("CreatePublishedFlowRequest", "published_flow_id").has_presence());
  EXPECT_TRUE(Field("GetPublishedFlowResponse", "variable_defaults")
                  .options()
                  .GetExtension(sentr::api::field_behavior)
                  .additional_properties());
  // The total spans all four files and the conversation file adds nothing to it, so the surplus
  // over the migration file's share comes from the model and flow files.
  EXPECT_GT(marked_required, apps_marked);
}

// A field is written as a key and a value, where the key is field number * 8 + wire type: 0 for a
// varint, 2 for anything with a length. A key of 128 or more is split into groups of 7 bits,
// lowest first, with the high bit set on all but the last byte.
TEST(AiApplicationsSchemas, WireForms) {
  // Paging at 1011/1012 without presence: 20 takes a two-byte key, zero is
  // not encoded at all.
  v1::ListModelServerClustersRequest list;
  list.set_page_size(20);
  // For field 1011 the key is 8088 = 63 * 128 + 24, written as 24 + 128 = 0x98 and then 63 = 0x3f.
  // The value 20 is 0x14.
  EXPECT_EQ(Bytes(list), "\x98\x3f\x14");
  list.set_page_size(0);
  list.set_page_index(0);
  EXPECT_EQ(Bytes(list), "");
  EXPECT_EQ(Json(list), "{}");
  v1::ListInferenceServicesRequest inference;
  inference.set_page_index(1);
  // page_index is field 1012: 8096 = 63 * 128 + 32, so the first key byte becomes 0xa0 and the
  // second stays 0x3f.
  EXPECT_EQ(Bytes(inference), "\xa0\x3f\x01");

  // A list of enumeration values is packed, and the unpacked form decodes.
  v1::GetMigrationApplicationSQLAssessmentResponse::AssessmentSummary summary;
  summary.add_target_database_versions(
      v1::MigrationApplicationTargetDatabaseVersionWrapper::QUON_16);
  summary.add_target_database_versions(
      v1::MigrationApplicationTargetDatabaseVersionWrapper::QUON_18);
  // 0x32 is field 6 with a length, then 2 bytes holding 1 and 3, the numbers of QUON_16 and
  // QUON_18. The unpacked input below repeats the key 0x30, field 6 as a varint, before each
  // value.
  EXPECT_EQ(Bytes(summary), "\x32\x02\x01\x03");
  v1::GetMigrationApplicationSQLAssessmentResponse::AssessmentSummary unpacked;
  ASSERT_TRUE(unpacked.ParseFromString("\x30\x01\x30\x03"));
  ASSERT_EQ(unpacked.target_database_versions_size(), 2);
  EXPECT_EQ(unpacked.target_database_versions(1),
            v1::MigrationApplicationTargetDatabaseVersionWrapper::QUON_18);
  // Field 10 is no field of the summary: kept and written back.
  v1::GetMigrationApplicationSQLAssessmentResponse::AssessmentSummary gap;
  // 0x50 is field 10 as a varint and 7 its value. Parsing succeeds all the same, so data written
  // with a schema that has such a field passes through this one without loss.
  ASSERT_TRUE(gap.ParseFromString("\x50\x07"));
  EXPECT_EQ(gap.GetReflection()->GetUnknownFields(gap).field_count(), 1);
  EXPECT_EQ(Bytes(gap), "\x50\x07");

  // A chosen cancel is field 3 of length 0; answers clear it.
  v1::DisambiguationUserReply reply;
  reply.mutable_cancel();
  EXPECT_EQ(Bytes(reply), std::string("\x1a\x00", 2));
  EXPECT_EQ(Json(reply), R"({"cancel":{}})");
  v1::DisambiguationUserReply decoded;
  // A decoded member acts like one set in code: the empty cancel counts as chosen until
  // mutable_answers() replaces it.
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x1a\x00", 2)));
  EXPECT_TRUE(decoded.has_cancel());
  decoded.mutable_answers();
  EXPECT_FALSE(decoded.has_cancel());

  // The wrappers and the script request encode to nothing.
  EXPECT_EQ(Bytes(v1::MigrationApplicationStatusWrapper()), "");
  EXPECT_EQ(Bytes(v1::GetMigrationApplicationSQLAssessmentResponse::
                      MigrationApplicationAssessmentWorkaroundStatusWrapper()),
            "");
  EXPECT_EQ(Json(v1::MigrationApplicationSQLFileAssessmentStatusWrapper()), "{}");
  EXPECT_EQ(Bytes(v1::GetVTLQueryExtractorScriptRequest()), "");

  // Presence of the patch fields: an empty name and a zero version are sent.
  v1::PatchMigrationApplicationRequest patch;
  patch.set_name("");
  // 0x1a is field 3 with length 0, so a decoder sees a name that was set to empty, not an absent
  // one.
  EXPECT_EQ(Bytes(patch), std::string("\x1a\x00", 2));
  patch.clear_name();
  patch.set_target_database_version(v1::MigrationApplicationTargetDatabaseVersionWrapper::
                                        MIGRATION_APPLICATION_TARGET_DATABASE_VERSION_UNSPECIFIED);
  // 0x38 is field 7 as a varint, here 0. Clearing the name first keeps its two bytes out of this
  // result.
  EXPECT_EQ(Bytes(patch), std::string("\x38\x00", 2));
  v1::ListMigrationApplicationsRequest apps;
  apps.mutable_sort_params()->set_sort_key(v1::ListMigrationApplicationsRequest::SortParams::NAME);
  apps.mutable_sort_params()->set_sort_dir(v1::ListMigrationApplicationsRequest::SortParams::DESC);
  // The key of field 1020 is 1020 * 8 + 2 = 8162 = 63 * 128 + 98, written as 98 + 128 = 0xe2 and
  // 0x3f. The 4 bytes inside are field 1 with 1, NAME, and field 2 with 2, DESC.
  EXPECT_EQ(Bytes(apps), "\xe2\x3f\x04\x08\x01\x10\x02");

  // Presence of the inference settings: unset differs from false and "".
  v1::RemoteInferenceConfig remote;
  EXPECT_EQ(Json(remote), "{}");
  remote.set_allow_insecure_connection(false);
  remote.set_api_key("");
  // api_key was set last but is field 3, so its 0x1a 0x00 comes before the 0x30 0x00 of the bool,
  // field 6. The explicit length 4 keeps both zero bytes in the expected string.
  EXPECT_EQ(Bytes(remote), std::string("\x1a\x00\x30\x00", 4));
  EXPECT_EQ(Json(remote), R"({"apiKey":"","allowInsecureConnection":false})");

  // An undeclared protocol version survives and is written as its number.
  v1::Model model;
  // 0x60 is field 12 as a varint, and 3 is the hole between GEMINI_V1_BETA and ANTHROPIC_V1.
  // proto3 enumerations are open, so the number stays in the field itself and does not move to the
  // unknown fields. Code that switches on this value has to expect numbers without a name.
  ASSERT_TRUE(model.ParseFromString("\x60\x03"));
  EXPECT_EQ(model.api_protocol_version(), 3);
  EXPECT_EQ(Bytes(model), "\x60\x03");
  EXPECT_EQ(Json(model), R"({"apiProtocolVersion":3})");
  // ParseFromString clears the message first, so nothing of the earlier 3 remains.
  ASSERT_TRUE(model.ParseFromString("\x60\x04"));
  EXPECT_EQ(model.api_protocol_version(), v1::ANTHROPIC_V1);

  // A sort message at both zeros reads as a real key and direction.
  v1::LoadConversationRequest load;
  load.mutable_sort_params();
  // Touching the submessage is enough to make it present, as field 1020 with length 0. An empty
  // sort message can't be told from one that asks for CREATED_AT ascending, since both are 0; only
  // has_sort_params() shows whether a sort was sent.
  EXPECT_EQ(Bytes(load), std::string("\xe2\x3f\x00", 3));
  EXPECT_EQ(load.sort_params().key(), v1::LoadConversationRequest::SortParams::CREATED_AT);
  EXPECT_EQ(load.sort_params().dir(), v1::LoadConversationRequest::SortParams::ASC);
  v1::FlowsSortParams flows;
  flows.set_sort_key(v1::FlowsSortParams::NAME);
  // This sort_key has no presence and NAME is 0, so choosing it writes nothing. In the
  // ListMigrationApplicationsRequest sort above NAME is 1 and does show in the bytes.
  EXPECT_EQ(Bytes(flows), "");
}

// The field is found by its number, 1004, because the messages disagree on its name: prevPageIndex
// in three of them, previousPageIndex in two. Code that reads this JSON has to know which list it
// holds.
TEST(AiApplicationsSchemas, JsonNamesOfIrregularFields) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ListMigrationApplicationsResponse", "prevPageIndex"},
      {"ListMigrationDatabaseApplicationsResponse", "prevPageIndex"},
      {"ListMigrationApplicationSQLFilesResponse", "prevPageIndex"},
      {"ListMigrationApplicationDatabasesResponse", "previousPageIndex"},
      {"ListMigrationApplicationIncompatibleQueriesResponse", "previousPageIndex"},
  };
  for (const auto& [message, json] : cases) {
    const pb::FieldDescriptor* f = Message(message).FindFieldByNumber(1004);
    ASSERT_NE(f, nullptr) << message;
    EXPECT_EQ(f->json_name(), json) << message;
    // Presence keeps an index of 0 apart from no index at all.
    EXPECT_TRUE(f->has_presence()) << message;
  }
  v1::ListConversationsResponse conversations;
  conversations.set_previous_page_index(2);
  conversations.set_total_items(0);
  // previous_page_index is field 11004 here, so its key takes three bytes: 88032 = 5 * 16384 + 47
  // * 128 + 96, giving 0xe0, 0xaf and 0x05. total_items was set to 0 and is absent from both
  // forms, as it has no presence.
  EXPECT_EQ(Bytes(conversations), "\xe0\xaf\x05\x02");
  EXPECT_EQ(Json(conversations), R"({"previousPageIndex":2})");
  v1::Conversation conversation;
  conversation.set_next_page_token("t");
  EXPECT_EQ(Json(conversation), R"({"nextPageToken":"t"})");
  // uint64 counters are JSON strings, uint32 ones numbers, bytes base64.
  v1::ListMigrationApplicationIncompatibleQueriesResponse::IncompatibleQuery query;
  query.set_occurrences(7);
  query.set_incompatible_features_count(2);
  // The string form keeps counts above 2^53 exact in readers that hold JSON numbers as doubles.
  EXPECT_EQ(Json(query), R"({"incompatibleFeaturesCount":2,"occurrences":"7"})");
  v1::UploadMigrationApplicationSQLFileRequest upload;
  upload.set_data("ab");
  // Two bytes fill three base64 characters, YWI, and one pad sign completes the group of four.
  EXPECT_EQ(Json(upload), R"({"data":"YWI="})");
}

}  // namespace
}  // namespace sentrel::proto::ai_applications_schemas
