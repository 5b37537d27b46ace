// The public schemas of the agent's own resources (tasks, maintenance
// windows, applications, AI pipelines, automations, knowledge bases) and the
// two storage-location schemas, checked over their registered descriptors
// where a hand-written transcription goes wrong silently: imports and
// services, field numbers that depart from the listing conventions or from
// declaration order, one-ofs, presence, field types, enumerator names and
// numbers, options and JSON names. One table per kind of irregularity.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "kvo-api-storage-location-appl/kvo_api_storage_location_appl.pb.h"
#include "sentr/api/field.pb.h"
#include "sentr/api/http.pb.h"
#include "sentr/public/v1/mnex_pipeline.pb.h"

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentr::api::v1;

// These paths are the keys under which the generated code registers each schema, so they must
// match the import statements letter for letter; File() finds nothing under any other spelling.
// kTask also serves as an expected import, since the application schema imports the task schema.
constexpr char kTask[] = "sentr/public/v1/task.proto";
constexpr char kWindow[] = "sentr/public/v1/maintenance_window.proto";
constexpr char kApp[] = "sentr/public/v1/sentrelapp.proto";
constexpr char kPipeline[] = "sentr/public/v1/mnex_pipeline.proto";
constexpr char kAutomation[] = "sentr/public/v1/automation.proto";
constexpr char kKnowledgeBases[] = "sentr/public/v1/mnex_knowledgebases.proto";
constexpr char kStorage[] = "kvo-api-storage-location/kvo_api_storage_location.proto";
constexpr char kStorageAppl[] = "kvo-api-storage-location-appl/kvo_api_storage_location_appl.proto";

// The files that the sweeps in OneOfs, Options and JsonNames run over. A schema added here is held
// to those "no other" rules at once, but it still needs its own row in FilesImportsAndServices.
// The elements are std::string, so a comparison such as file == kStorage compares text and not
// pointers.
const std::vector<std::string> kFiles = {kTask,       kWindow,         kApp,     kPipeline,
                                         kAutomation, kKnowledgeBases, kStorage, kStorageAppl};

// The pool that the linked-in .pb.cc files register with. A lookup by name reaches any registered
// schema, including those whose generated header is not included here.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Throws instead of returning null so that callers can chain on a reference. GoogleTest reports
// the exception as a failure of the running test and goes on with the next one. The descriptor
// belongs to the pool, so the reference stays valid for the life of the process.
const pb::FileDescriptor& File(const std::string& name) {
  const pb::FileDescriptor* f = Pool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// A message by full name, or by its name in sentr.api.v1.
const pb::Descriptor& Message(const std::string& name) {
  // The name is tried as it stands first, so "sentr.model.ResourceRef" and
  // "storagelocation.v1.PGWorkload" resolve directly. "Pipeline" misses at first and is then found
  // as "sentr.api.v1.Pipeline". The error carries the name the caller gave, not the prefixed one.
  const pb::Descriptor* d = Pool().FindMessageTypeByName(name);
  if (d == nullptr) d = Pool().FindMessageTypeByName("sentr.api.v1." + name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// Takes the message in either form that Message() accepts, and the field by its schema name, such
// as "grace_period", not by its JSON name. A misspelt table entry therefore ends the test with
// both names in the error.
const pb::FieldDescriptor& Field(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Message(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// Looks up in the same two steps as Message(). An enumeration nested in a message is named through
// that message: "AppFilter.FilterKey" becomes "sentr.api.v1.AppFilter.FilterKey" on the second
// try.
const pb::EnumDescriptor& Enum(const std::string& name) {
  const pb::EnumDescriptor* e = Pool().FindEnumTypeByName(name);
  if (e == nullptr) e = Pool().FindEnumTypeByName("sentr.api.v1." + name);
  if (e == nullptr) throw std::runtime_error("no enum " + name);
  return *e;
}

// A fresh instance of the generated message, for the messages whose
// generated header this test does not include.
std::unique_ptr<pb::Message> New(const std::string& message) {
  // GetPrototype() returns a default instance that the factory keeps; New() on it allocates a
  // separate message that the caller owns, hence the unique_ptr. The generated factory knows just
  // the types of the generated pool, which is where Message() looks.
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(&Message(message))->New());
}

// Uses the default print options, and the expected strings in the tests rest on them:
// lowerCamelCase keys, enumeration values by name, and no entry for a field without presence that
// holds its default. Failure is an exception because ASSERT macros need a function that returns
// void.
std::string Json(const pb::Message& m) {
  std::string out;
  if (!pb::util::MessageToJsonString(m, &out).ok()) throw std::runtime_error("no JSON");
  return out;
}

// Visits a message before the ones nested in it, to any depth. The nested types include the entry
// messages that protobuf creates for map fields, so callers see those as well.
void ForEachMessage(const pb::Descriptor& m, const std::function<void(const pb::Descriptor&)>& f) {
  f(m);
  for (int i = 0; i < m.nested_type_count(); ++i) ForEachMessage(*m.nested_type(i), f);
}

// Collects the fields of nested messages too, and through the map entry messages also their key
// and value fields. The pointers refer to descriptors owned by the pool and must not be deleted.
std::vector<const pb::FieldDescriptor*> AllFields(const std::string& file) {
  std::vector<const pb::FieldDescriptor*> out;
  const pb::FileDescriptor& f = File(file);
  for (int i = 0; i < f.message_type_count(); ++i) {
    ForEachMessage(*f.message_type(i), [&](const pb::Descriptor& m) {
      for (int j = 0; j < m.field_count(); ++j) out.push_back(m.field(j));
    });
  }
  return out;
}

// Flattens the methods of all services in the file into one list, service by service. For kStorage
// that puts the 7 methods of API before the 15 of Internal.
std::vector<const pb::MethodDescriptor*> AllMethods(const std::string& file) {
  std::vector<const pb::MethodDescriptor*> out;
  const pb::FileDescriptor& f = File(file);
  for (int s = 0; s < f.service_count(); ++s) {
    for (int i = 0; i < f.service(s)->method_count(); ++i) out.push_back(f.service(s)->method(i));
  }
  return out;
}

// Package, imports in order, services with their method counts, and the
// file options that tell the files apart.
TEST(ResourceSchemas, FilesImportsAndServices) {
  // One row per schema file. Imports and services are compared as ordered lists, so moving an
  // import statement fails the test just as dropping one does, and adding a method means raising
  // the count beside its service.
  struct Want {
    std::string file, package;
    std::vector<std::string> imports;
    std::vector<std::pair<std::string, int>> services;
    bool opt_out;
  };
  const std::string field = "sentr/api/field.proto", http = "sentr/api/http.proto",
                    annotations = "google/api/annotations.proto",
                    duration = "google/protobuf/duration.proto",
                    empty = "google/protobuf/empty.proto", structs = "google/protobuf/struct.proto",
                    timestamp = "google/protobuf/timestamp.proto";
  const std::vector<Want> wants = {
      {kTask,
       "sentr.api.v1",
       {field, http, "sentr/model/resource_ref.proto", annotations, duration, empty, structs,
        timestamp},
       {{"TaskService", 6}},
       true},
      {kWindow,
       "sentr.api.v1",
       {field, http, annotations, duration, empty, timestamp},
       {{"MaintenanceWindowService", 5}},
       true},
      {kApp,
       "sentr.api.v1",
       {field, "sentr/model/json_schema.proto", "sentr/public/v1/provisioning.proto", kTask,
        annotations, empty, structs, timestamp},
       {{"AppProvisioning", 19}},
       false},
      {kPipeline,
       "sentr.api.v1",
       {field, http, "sentr/model/mnex_resource.proto", "buf/validate/validate.proto", annotations,
        empty, timestamp},
       {{"MNEXPipeline", 7}},
       false},
      {kAutomation,
       "sentr.api.v1",
       {field, http, "sentr/model/json_schema.proto", "sentr/model/resource_ref.proto", annotations,
        duration, empty, structs, timestamp},
       {{"AutomationService", 7}},
       true},
      {kKnowledgeBases,
       "sentr.api.v1",
       {field, http, "sentr/model/mnex_knowledgebase.proto", annotations},
       {{"MNEXKnowledgeBase", 5}},
       false},
      {kStorage, "storagelocation.v1", {empty}, {{"API", 7}, {"Internal", 15}}, false},
      {kStorageAppl, "storagelocation.appl", {empty}, {{"API", 7}}, false},
  };
  for (const Want& w : wants) {
    // Several checks below print no file name of their own; the trace adds it to each failure in
    // this round of the loop.
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = File(w.file);
    EXPECT_EQ(f.package(), w.package);
    // The proto3 syntax matters beyond this check: it is why a singular scalar field without the
    // optional keyword has no presence, which the Presence test builds on.
    EXPECT_EQ(f.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Dependencies are indexed in the order of the import statements, so the list can be compared
    // with the row without sorting.
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
    std::vector<std::pair<std::string, int>> services;
    for (int i = 0; i < f.service_count(); ++i) {
      services.emplace_back(f.service(i)->name(), f.service(i)->method_count());
    }
    EXPECT_EQ(services, w.services);
    // GetExtension() returns the extension's default when the option is not set, so this line does
    // not tell an absent option from one that is set to the default.
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    // With CODE_SIZE the generated classes parse and serialize through reflection instead of code
    // generated for each field, which gives smaller binaries and slower messages.
    EXPECT_EQ(f.options().optimize_for(), pb::FileOptions::CODE_SIZE);
    for (int i = 0; i < f.message_type_count(); ++i) {
      ForEachMessage(*f.message_type(i), [](const pb::Descriptor& m) {
        // The gaps in the numbering are not declared as reserved, for example 7 in
        // AutomationDefinition and 4 in TriggerEvaluation. The schema compiler would accept a new
        // field at such a number, so the tables in FieldNumbers are what pins the gaps.
        EXPECT_EQ(m.reserved_range_count(), 0) << m.full_name();
        EXPECT_EQ(m.reserved_name_count(), 0) << m.full_name();
      });
    }
    for (const pb::MethodDescriptor* m : AllMethods(w.file)) {
      // Both flags must be false: each method takes one request and returns one response.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
    }
  }
  // The declaration order of the application file's three sections.
  const pb::FileDescriptor& app = File(kApp);
  EXPECT_EQ(app.message_type(0)->name(), "App");
  // index() is a message's position among the top-level messages of its file, so a difference of 1
  // means that nothing stands between the two. This fixes where one section ends and the next
  // begins without listing the messages in between.
  EXPECT_EQ(Message("Maintainer").index() + 1, Message("PackageVersion").index());
  EXPECT_EQ(Message("IncludedSoftware").index() + 1, Message("AppFilter").index());
  EXPECT_EQ(app.message_type(app.message_type_count() - 1)->name(), "GetPackageVersionResponse");
  // Both counts cover top-level declarations alone. Nested ones, such as the enumeration
  // AppFilter.FilterKey, do not add to them.
  EXPECT_EQ(app.message_type_count(), 50);
  EXPECT_EQ(app.enum_type_count(), 5);
}

// Field numbers in declaration order, where they leave the listing
// conventions, leave gaps or run out of order.
TEST(ResourceSchemas, FieldNumbers) {
  // Each row lists numbers by place of declaration, so it pins both the number and the order. In
  // CreatePipelineRequest the third field declared has number 9 and the fourth has number 3. A
  // changed number breaks the exchange with peers that use the old one, while a changed order
  // leaves the meaning of the encoded bytes alone.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"ListTasksRequest", {1, 2, 3, 4, 5, 6, 7, 8, 1001, 1002, 1020, 1021}},
      {"ListTasksResponse", {1, 1003, 1004, 1005}},
      {"ListMaintenanceWindowsRequest", {1, 2, 1001, 1002, 1020, 1021}},
      {"ListMaintenanceWindowsResponse", {1, 1003, 1004, 1005}},
      {"CreatePipelineRequest", {1, 2, 9, 3, 4, 5, 6, 7, 8}},
      {"Pipeline", {1, 2, 3, 9, 10, 4, 5, 6, 7, 8}},
      {"ListPipelinesRequest", {1, 2, 3, 4, 5, 1021, 1001, 1002}},
      {"ListPipelinesResponse", {1, 1001, 1002, 1003}},
      {"ListMNEXModelsRequest", {1, 2, 3, 4, 1001, 1002, 1020, 1021}},
      {"ListMNEXModelsResponse", {1, 1003, 1004, 1005}},
      {"ListAllKnowledgeBasesRequest", {1, 1001, 1002, 1003, 1004}},
      {"ListKnowledgeBasesRequest", {1, 2, 3, 4, 5, 1001, 1002, 1003, 1004}},
      {"ListKnowledgeBasesResponse", {1, 1001, 1002, 1003}},
      {"TriggerEvaluation", {1, 2, 3, 5}},
      {"AutomationDefinition", {1, 2, 3, 4, 5, 6, 8, 9}},
      {"ListAutomationsRequest", {1, 2, 3, 4, 1001, 1002}},
      {"ListAllAppsRequest", {1, 2, 3, 4, 5, 6, 10, 1001, 1002, 1020, 1021}},
      {"ListAllFlowsRequest", {1, 2, 3, 5, 6, 10, 1001, 1002, 1020, 1021}},
      {"ListAllPackagesResponse", {1, 1003, 1004, 1005}},
      {"PatchAppRequest", {1, 2, 3, 4, 5, 6}},
      {"PatchFlowRequest", {1, 2, 3, 5, 6}},
      {"storagelocation.v1.GetStorageLocationRequest", {1, 2, 5}},
      {"storagelocation.v1.DeleteStorageLocationRequest", {1, 2, 5}},
  };
  for (const auto& [name, numbers] : cases) {
    const pb::Descriptor& m = Message(name);
    std::vector<int> got;
    // field(i) counts by declaration and not by number: for Pipeline, i = 3 gives 9 and i = 5
    // gives 4. Sorting the result would hide just the irregularities this table is for.
    for (int i = 0; i < m.field_count(); ++i) got.push_back(m.field(i)->number());
    EXPECT_EQ(got, numbers) << name;
  }

  // Fields of one name at different numbers in neighbouring messages.
  struct Number {
    std::string message, field;
    int number;
  };
  // Pairs that are easily copied from one message to its neighbour by mistake.
  // GetKnowledgeBaseRequest has knowledge_base_id at 1 and project_id at 2, and
  // QueryKnowledgeBaseRequest has them the other way round. If two fields share a wire type,
  // swapped numbers still decode without an error, with each value in the wrong field.
  const std::vector<Number> numbers = {
      {"CreateAppRequest", "values", 5},
      {"CreateAppRequest", "network_access_type", 6},
      {"CreateFlowRequest", "values", 4},
      {"CreateFlowRequest", "network_access_type", 5},
      {"ListedMNEXKnowledgeBase", "source_records_count", 9},
      {"sentr.model.MNEXKnowledgeBase", "source_records_count", 14},
      {"GetKnowledgeBaseRequest", "knowledge_base_id", 1},
      {"GetKnowledgeBaseRequest", "project_id", 2},
      {"QueryKnowledgeBaseRequest", "project_id", 1},
      {"QueryKnowledgeBaseRequest", "knowledge_base_id", 2},
      {"storagelocation.appl.StorageLocation", "storage_provider", 7},
      {"storagelocation.appl.PGWorkLoad", "storage_provider", 9},
      {"storagelocation.v1.AppliancePGWorkload", "storage_provider", 11},
      {"storagelocation.v1.CreatePGWorkloadRequest", "role_name", 9},
      {"storagelocation.v1.PGWorkload", "role_arn", 9},
  };
  for (const Number& n : numbers) {
    EXPECT_EQ(Field(n.message, n.field).number(), n.number) << n.message << "." << n.field;
  }

  // A number in a gap decodes as a field the schema does not declare and is
  // written back unchanged.
  for (const auto& [message, wire] :
       std::vector<std::pair<std::string, std::string>>{{"AutomationDefinition", "\x3a\x01x"},
                                                        {"TriggerEvaluation", "\x22\x01x"},
                                                        {"PatchFlowRequest", "\x22\x01x"}}) {
    // The first byte of each input is the field number times 8 plus the wire type: 0x3a is 7 * 8 +
    // 2 and 0x22 is 4 * 8 + 2, where 2 means length-delimited. Then follow the length 1 and the
    // byte "x". Were the number declared in the message, the unknown field count would not be 1.
    std::unique_ptr<pb::Message> m = New(message);
    ASSERT_TRUE(m->ParseFromString(wire)) << message;
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1) << message;
    EXPECT_EQ(m->SerializeAsString(), wire) << message;
  }
}

// Compares the listed messages with their one-ofs, sweeps the remaining messages for one-ofs that
// are not listed, and then shows on real messages that setting or reading one member drops the
// other.
TEST(ResourceSchemas, OneOfs) {
  // One-ofs and their members stand in declaration order. A message with two one-ofs, such as
  // CreatePipelineRequest, has both in a single row.
  struct Want {
    std::string message;
    std::vector<std::pair<std::string, std::vector<std::string>>> oneofs;
  };
  const std::vector<Want> wants = {
      {"CreatePipelineRequest",
       {{"target_resource", {"appliance_cluster", "estate_resource"}}, {"source", {"table"}}}},
      {"Pipeline",
       {{"origin", {"appliance_cluster", "default", "on_prem_cluster", "external_cnpg_cluster"}},
        {"wyl_source_data_reference", {"table_id"}}}},
      {"KnowledgeBaseOriginResource",
       {{"resource",
         {"appliance_cluster", "appliance_mvk", "default", "on_prem_cluster",
          "external_cnpg_cluster"}}}},
      {"ListedMNEXKnowledgeBase", {{"source", {"table", "volume"}}}},
      {"QueryKnowledgeBaseRequest", {{"query", {"text_query", "image_query"}}}},
      {"MaintenanceWindowSchedule", {{"schedule", {"cron", "one_time"}}}},
  };
  std::set<std::string> listed;
  for (const Want& w : wants) {
    const pb::Descriptor& m = Message(w.message);
    // Stores the resolved full name and not the short one from the table, because the sweep below
    // looks messages up by full_name().
    listed.insert(m.full_name());
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    // A proto3 field marked optional is held in a synthetic one-of of its own, which
    // oneof_decl_count() would include. CreatePipelineRequest has two real one-ofs plus a
    // synthetic one for batch_size. The real ones come first in oneof_decl(), so stopping at the
    // real count never reaches a synthetic one.
    for (int i = 0; i < m.real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor& o = *m.oneof_decl(i);
      std::vector<std::string> members;
      for (int j = 0; j < o.field_count(); ++j) members.push_back(o.field(j)->name());
      got.emplace_back(o.name(), members);
    }
    EXPECT_EQ(got, w.oneofs) << w.message;
  }
  // No other message of these files has a real one-of.
  for (const std::string& file : kFiles) {
    const pb::FileDescriptor& f = File(file);
    for (int i = 0; i < f.message_type_count(); ++i) {
      ForEachMessage(*f.message_type(i), [&](const pb::Descriptor& m) {
        // Messages from the table were compared in full above; any other message, nested ones
        // included, must have none.
        if (listed.count(m.full_name()) == 0) {
          EXPECT_EQ(m.real_oneof_decl_count(), 0) << m.full_name();
        }
      });
    }
  }
  // The pipeline's status to table_id (4 to 8) stand after the origins and
  // outside them.
  for (const char* f : {"status", "error_message", "wyl_last_synced", "pipeline"}) {
    // containing_oneof() would also return the synthetic one-of of an optional field; the real_
    // variant is null unless the schema itself puts the field in a one-of.
    EXPECT_EQ(Field("Pipeline", f).real_containing_oneof(), nullptr) << f;
  }

  // A one-of keeps one member: set last, or read last from the wire.
  v1::CreatePipelineRequest create;
  // Setting the second member destroys the first together with its contents, so "c1" is gone after
  // the next line and the case moves to kEstateResource.
  create.mutable_appliance_cluster()->set_cluster_id("c1");
  create.mutable_estate_resource()->set_resource_id("r1");
  EXPECT_EQ(create.target_resource_case(), v1::CreatePipelineRequest::kEstateResource);
  EXPECT_FALSE(create.has_appliance_cluster());
  v1::CreatePipelineRequest appliance;
  appliance.mutable_appliance_cluster()->set_cluster_id("c2");
  v1::CreatePipelineRequest read;
  // Parsing two encodings joined end to end acts like merging the messages in that order. The
  // estate resource "r1" is read first, then the appliance cluster "c2" replaces it.
  ASSERT_TRUE(read.ParseFromString(create.SerializeAsString() + appliance.SerializeAsString()));
  EXPECT_EQ(read.target_resource_case(), v1::CreatePipelineRequest::kApplianceCluster);
  EXPECT_EQ(read.appliance_cluster().cluster_id(), "c2");

  // A schedule with no member encodes to nothing; the JSON form holds the
  // one member set.
  std::unique_ptr<pb::Message> schedule = New("MaintenanceWindowSchedule");
  EXPECT_EQ(schedule->SerializeAsString(), "");
  const pb::Reflection& r = *schedule->GetReflection();
  const pb::Descriptor& d = *schedule->GetDescriptor();
  // MutableMessage() marks the submessage as present even if nothing is written to it, and for a
  // one-of member it clears the others. After the second call just one_time is left, empty, which
  // is why the JSON holds "oneTime":{} and no cron.
  r.MutableMessage(schedule.get(), d.FindFieldByName("cron"));
  r.MutableMessage(schedule.get(), d.FindFieldByName("one_time"));
  EXPECT_EQ(Json(*schedule), R"({"oneTime":{}})");
}

// Checks where the schemas write the optional keyword, then what this does to the encoded bytes
// and the JSON when a field is set to its zero value.
TEST(ResourceSchemas, Presence) {
  struct Case {
    std::string message, field;
    // Whether the schema writes the keyword, which is narrower than having presence: a singular
    // message field tracks presence with or without it, so false here does not mean that an unset
    // field goes unnoticed.
    bool optional_keyword;
  };
  const std::vector<Case> cases = {
      {"Automation", "paused", false},
      {"CreateAutomationRequest", "paused", true},
      {"UpdateAutomationRequest", "paused", true},
      {"WindowClosePolicy", "grace_period", true},
      {"UpdateMaintenanceWindowRequest", "schedule", true},
      {"MaintenanceWindow", "schedule", false},
      {"CreatePipelineRequest", "batch_size", true},
      {"UpdatePipelineRequest", "batch_size", true},
      {"Task", "parameters", false},
      {"Task", "priority", true},
      {"TaskRetryPolicy", "backoff_multiplier", true},
      {"App", "values", true},
      {"PatchAppRequest", "values", false},
      {"PatchAppRequest", "network_access_type", true},
      {"CreateAppRequest", "network_access_type", false},
      {"ListAllKnowledgeBasesRequest", "project_id", true},
      {"ListAllKnowledgeBasesRequest", "sort_params", false},
      {"ListKnowledgeBasesRequest", "sort_params", false},
      {"ListPipelinesRequest", "sort_params", true},
      {"ListAutomationsRequest", "phase", true},
      {"PSRCluster", "drenn_server_config", true},
  };
  // Some names differ between neighbouring messages: paused has the keyword in the create and
  // update requests but not in Automation, and values has it in App but not in PatchAppRequest.
  for (const Case& c : cases) {
    EXPECT_EQ(Field(c.message, c.field).has_optional_keyword(), c.optional_keyword)
        << c.message << "." << c.field;
  }

  // Every text with presence in the two storage-location files, and no other.
  const std::set<std::string> kOptionalTexts = {
      "storagelocation.v1.CreateStorageLocationRequest.flavour",
      "storagelocation.v1.CreateStorageLocationRequest.bucket_name",
      "storagelocation.v1.ListStorageLocationsRequest.cloud_provider_id",
      "storagelocation.v1.ListStorageLocationsRequest.region_id",
      "storagelocation.v1.CreatePGWorkloadRequest.role_name",
      "storagelocation.v1.CreatePGWorkloadRequest.tde_key_arn",
      "storagelocation.v1.PGWorkload.role_arn",
      "storagelocation.v1.FerrowWriterWorkload.role_arn",
      "storagelocation.v1.CreateQOLFluentBitWorkloadRequest.role_name",
      "storagelocation.v1.QOLFluentBitWorkload.role_arn",
      "storagelocation.v1.CreateAppliancePGWorkloadRequest.source_pg_id",
      "storagelocation.appl.ListStorageLocationsRequest.location_id",
  };
  std::set<std::string> optional;
  for (const char* file : {kStorage, kStorageAppl}) {
    // Gathers the marked fields from the descriptors themselves, so the comparison below works
    // both ways: a listed field that lost the keyword fails, and so does a marked field that is
    // not listed.
    for (const pb::FieldDescriptor* f : AllFields(file)) {
      if (f->has_optional_keyword()) optional.insert(f->full_name());
    }
  }
  std::set<std::string> expected = kOptionalTexts;
  // The one field marked optional in the two files that the set of texts does not hold; it is
  // added apart so that the comparison can still be for equality.
  expected.insert("storagelocation.v1.CreatePGWorkloadRequest.source_pg");
  EXPECT_EQ(optional, expected);

  // On the wire and in JSON: false with presence is sent, without it not.
  std::unique_ptr<pb::Message> update = New("UpdateAutomationRequest");
  // Setting false through reflection counts as setting the field, because this paused tracks
  // presence. An update can thus say "resume" as distinct from "leave as it is".
  update->GetReflection()->SetBool(update.get(), update->GetDescriptor()->FindFieldByName("paused"),
                                   false);
  // 0x38 is 7 * 8 + 0, field 7 as a varint, followed by the value 0. The length 2 is given
  // explicitly because the std::string constructor that takes a bare literal stops at the zero
  // byte and would keep one byte.
  EXPECT_EQ(update->SerializeAsString(), std::string("\x38\x00", 2));
  EXPECT_EQ(Json(*update), R"({"paused":false})");
  std::unique_ptr<pb::Message> automation = New("Automation");
  // The same call on a field without presence leaves no trace: false equals the default, so
  // nothing is encoded and a reader cannot tell it from a field that was never set.
  automation->GetReflection()->SetBool(
      automation.get(), automation->GetDescriptor()->FindFieldByName("paused"), false);
  EXPECT_EQ(automation->SerializeAsString(), "");
  // A zero grace period differs from none.
  std::unique_ptr<pb::Message> policy = New("WindowClosePolicy");
  EXPECT_EQ(Json(*policy), "{}");
  // Makes the duration present with zero seconds and zero nanoseconds, which JSON prints as "0s";
  // before this call the field was absent and the JSON was "{}".
  policy->GetReflection()->MutableMessage(policy.get(),
                                          policy->GetDescriptor()->FindFieldByName("grace_period"));
  EXPECT_EQ(Json(*policy), R"({"gracePeriod":"0s"})");
  v1::UpdatePipelineRequest pipeline_update;
  pipeline_update.set_batch_size(0);
  // 0x20 is 4 * 8 + 0: field 4 as a varint, then the value 0. Without presence a batch size of 0
  // would encode to nothing.
  EXPECT_EQ(pipeline_update.SerializeAsString(), std::string("\x20\x00", 2));
  EXPECT_EQ(Json(pipeline_update), R"({"batchSize":0})");
  // An empty text that is set survives a decode and re-encode.
  storagelocation::appl::ListStorageLocationsRequest list;
  list.set_location_id("");
  storagelocation::appl::ListStorageLocationsRequest list_read;
  ASSERT_TRUE(list_read.ParseFromString(list.SerializeAsString()));
  EXPECT_TRUE(list_read.has_location_id());
  // 0x12 is 2 * 8 + 2: field 2, length-delimited, followed by the length 0. These two bytes carry
  // the difference between an empty location_id and none.
  EXPECT_EQ(list_read.SerializeAsString(), std::string("\x12\x00", 2));
}

// Checks types that have a near namesake, where a wrong choice still compiles, and then the wire
// and JSON forms that follow from them.
TEST(ResourceSchemas, FieldAndMethodTypes) {
  struct Case {
    std::string message, field, type;
  };
  // Two kinds of near namesakes matter most. Create requests carry a plain ResourceRef, while Task
  // and Automation carry ResourceRefDetails. StorageProvider exists in both storage-location
  // packages with different values: 2 is Azure Blob in storagelocation.appl but GCP in
  // storagelocation.v1.
  const std::vector<Case> cases = {
      {"Task", "source", "sentr.model.ResourceRefDetails"},
      {"Task", "target", "sentr.model.ResourceRefDetails"},
      {"CreateTaskRequest", "target", "sentr.model.ResourceRef"},
      {"Automation", "resource_ref", "sentr.model.ResourceRefDetails"},
      {"CreateAutomationRequest", "resource_ref", "sentr.model.ResourceRef"},
      {"ProjectScopedResourceRef", "resource_ref", "sentr.model.ResourceRef"},
      {"ListTasksRequest", "source_kind", "sentr.model.ResourceRefKind"},
      {"RequestAppRequest", "task_configuration", "sentr.api.v1.TaskConfiguration"},
      {"RequestFlowRequest", "task_configuration", "sentr.api.v1.TaskConfiguration"},
      {"App", "network_access_type", "sentr.api.v1.NetworkAccessType"},
      {"CreateFlowRequest", "network_access_type", "sentr.api.v1.NetworkAccessType"},
      {"PackageVersion", "values_schema", "sentr.model.JSONSchema"},
      {"AutomationDefinition", "parameter_schema", "sentr.model.JSONSchema"},
      {"Pipeline", "default", "sentr.model.MNEXResourceOrigin"},
      {"Pipeline", "pipeline", "sentr.model.MNEXPipelineResponse"},
      {"KnowledgeBaseOriginResource", "default", "sentr.model.KnowledgeBaseOrigin"},
      {"GetKnowledgeBaseResponse", "knowledge_base", "sentr.model.MNEXKnowledgeBase"},
      {"KnowledgeBaseRecord", "score", "string"},
      {"storagelocation.appl.StorageLocation", "storage_provider",
       "storagelocation.appl.StorageProvider"},
      {"storagelocation.appl.PGWorkLoad", "storage_provider",
       "storagelocation.appl.StorageProvider"},
      {"storagelocation.v1.AppliancePGWorkload", "storage_provider",
       "storagelocation.v1.StorageProvider"},
  };
  for (const Case& c : cases) {
    const pb::FieldDescriptor& f = Field(c.message, c.field);
    // message_type() and enum_type() are null for a field of another kind, so this falls through
    // to type_name(), which gives "string" for score. For the other two kinds type_name() would
    // say just "message" or "enum" and could not tell the namesakes apart.
    std::string type = f.message_type() != nullptr ? f.message_type()->full_name()
                       : f.enum_type() != nullptr  ? f.enum_type()->full_name()
                                                   : f.type_name();
    EXPECT_EQ(type, c.type) << c.message << "." << c.field;
  }
  // The two request methods answer with the task schema's response.
  const pb::ServiceDescriptor& apps = *Pool().FindServiceByName("sentr.api.v1.AppProvisioning");
  for (const auto& [method, output] : std::vector<std::pair<std::string, std::string>>{
           {"RequestApp", "sentr.api.v1.CreateTaskResponse"},
           {"RequestFlow", "sentr.api.v1.CreateTaskResponse"},
           {"CreateApp", "sentr.api.v1.CreateAppResponse"},
           {"CreateFlow", "sentr.api.v1.CreateFlowResponse"}}) {
    // An assertion and not an expectation, because the next line dereferences the method.
    ASSERT_NE(apps.FindMethodByName(method), nullptr) << method;
    EXPECT_EQ(apps.FindMethodByName(method)->output_type()->full_name(), output) << method;
  }
  // The workload record with a capital L beside the requests without.
  EXPECT_NE(Pool().FindMessageTypeByName("storagelocation.appl.PGWorkLoad"), nullptr);
  // Lookups are case sensitive, so the checks for the absent spelling show that the package does
  // not hold both. The other package, storagelocation.v1, does spell its record PGWorkload.
  EXPECT_EQ(Pool().FindMessageTypeByName("storagelocation.appl.PGWorkload"), nullptr);
  EXPECT_NE(Pool().FindMessageTypeByName("storagelocation.appl.CreatePGWorkloadRequest"), nullptr);
  EXPECT_EQ(Pool().FindMessageTypeByName("storagelocation.appl.CreatePGWorkLoadRequest"), nullptr);

  // A plain reference read as a reference with details: kind 1 and id 2.
  std::unique_ptr<pb::Message> ref = New("sentr.model.ResourceRef");
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"kind":"RESOURCE_REF_KIND_AUTOMATION","id":"a1"})",
                                            ref.get())
                  .ok());
  std::unique_ptr<pb::Message> details = New("sentr.model.ResourceRefDetails");
  // The wire carries numbers and wire types but no names or message types, so this works as long
  // as kind and id have the same numbers in both messages. A mismatch would leave the value among
  // the unknown fields, and the JSON compared next would lack it.
  ASSERT_TRUE(details->ParseFromString(ref->SerializeAsString()));
  EXPECT_EQ(Json(*details), R"({"kind":"RESOURCE_REF_KIND_AUTOMATION","id":"a1"})");

  // The step results are maps keyed by step name: one entry message per
  // step on the wire, an object keyed by name in JSON.
  for (const auto& [message, value] : std::vector<std::pair<std::string, std::string>>{
           {"TriggerEvaluation", "sentr.api.v1.TriggerStepResult"},
           {"ActionExecution", "sentr.api.v1.ActionStepResult"}}) {
    const pb::FieldDescriptor& steps = Field(message, "steps");
    // Stops here for a field that is not a map, because map_key() and map_value() below are
    // meaningful for map entry messages alone.
    ASSERT_TRUE(steps.is_map()) << message;
    EXPECT_EQ(steps.message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(steps.message_type()->map_value()->message_type()->full_name(), value);
  }
  std::unique_ptr<pb::Message> evaluation = New("TriggerEvaluation");
  // "disk" has an empty result on purpose: its entry must still be sent and counted, or a step
  // without any set field would vanish.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"steps":{"cpu":{"fired":true},"disk":{}}})",
                                            evaluation.get())
                  .ok());
  std::unique_ptr<pb::Message> evaluation_read = New("TriggerEvaluation");
  ASSERT_TRUE(evaluation_read->ParseFromString(evaluation->SerializeAsString()));
  const pb::FieldDescriptor* steps = evaluation_read->GetDescriptor()->FindFieldByName("steps");
  // Reflection treats a map as a repeated field of entry messages, so FieldSize() gives the number
  // of keys, here "cpu" and "disk".
  EXPECT_EQ(evaluation_read->GetReflection()->FieldSize(*evaluation_read, steps), 2);
  const std::string json = Json(*evaluation_read);
  // Each entry is searched for by itself because the order of map entries is not guaranteed;
  // comparing the whole string would rest on that order.
  EXPECT_NE(json.find(R"("cpu":{"fired":true})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("disk":{})"), std::string::npos) << json;
}

// The enumeration's value names by number, 0 to the largest, "" for a gap.
std::vector<std::string> ValueNames(const std::string& enumeration) {
  const pb::EnumDescriptor& e = Enum(enumeration);
  std::vector<std::string> names;
  for (int i = 0; i < e.value_count(); ++i) {
    // The number serves as the index, so it must not be negative. With values 0, 1 and 3, reaching
    // 3 grows the list from two elements to four and leaves an empty name at 2. If two names share
    // a number, the one declared last remains.
    int n = e.value(i)->number();
    if (n >= static_cast<int>(names.size())) names.resize(n + 1);
    names[n] = e.value(i)->name();
  }
  return names;
}

// Compares complete name lists, then checks parsing by name and what happens to numbers that no
// name is declared for.
TEST(ResourceSchemas, Enumerations) {
  // A name's place in its list is its number, so an added, missing or moved value fails. The same
  // name can have different numbers in sibling enumerations: DISPLAY_NAME is 1 in
  // AppQuerySortParams.SortKey but 4 in PackageQuerySortParams.SortKey, and CREATED_AT is 5 in the
  // first and 3 in the second.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"AppState",
       {"APP_STATE_UNSPECIFIED", "APP_STATE_PENDING", "APP_STATE_PROVISIONING", "APP_STATE_READY",
        "APP_STATE_FAILED", "APP_STATE_UPGRADING", "APP_STATE_DELETING"}},
      {"AppRouteState",
       {"APP_ROUTE_STATE_UNSPECIFIED", "APP_ROUTE_STATE_PENDING", "APP_ROUTE_STATE_PROVISIONING",
        "APP_ROUTE_STATE_READY", "APP_ROUTE_STATE_FAILED", "APP_ROUTE_STATE_DELETING"}},
      {"AppFilter.FilterKey",
       {"FILTER_KEY_UNSPECIFIED", "DISPLAY_NAME", "STATE", "LOCATION", "PACKAGE_REF_NAME",
        "PROJECT_ID", "APP_ID"}},
      {"AppQuerySortParams.SortKey",
       {"SORT_KEY_UNSPECIFIED", "DISPLAY_NAME", "STATE", "LOCATION", "PACKAGE_REF_NAME",
        "CREATED_AT", "APP_ID"}},
      {"PackageQuerySortParams.SortKey",
       {"SORT_KEY_UNSPECIFIED", "PACKAGE_NAME", "LOCATION", "CREATED_AT", "DISPLAY_NAME"}},
      {"KnowledgeBaseQuerySortParams.KBSortDir", {"DIR_UNSPECIFIED", "ASC", "DESC"}},
      {"KnowledgeBaseQuerySortParams.KBSortKey",
       {"KEY_UNSPECIFIED", "PROJECT_ID", "NAME", "DATABASE", "RESOURCE_ID", "MODEL", "SOURCE_TYPE",
        "CLUSTER_ID", "CLUSTER_NAME", "GROUP_ID", "GROUP_NAME"}},
      {"PipelineSortParams.SortDir", {"SORT_ORDER_UNKNOWN", "ASC", "DESC"}},
      {"ListTasksRequest.SortParams.SortKey",
       {"SORT_KEY_UNSPECIFIED", "DISPLAY_NAME", "PRIORITY", "CREATE_TIME", "TERMINATED_TIME"}},
      {"ListMaintenanceWindowsRequest.SortParams.SortKey",
       {"SORT_KEY_UNSPECIFIED", "DISPLAY_NAME", "CREATE_TIME"}},
      {"WindowCloseAction", {"WINDOW_CLOSE_ACTION_UNSPECIFIED", "WINDOW_CLOSE_ACTION_EXTEND"}},
      {"NetworkAccessType",
       {"NetworkAccessTypeUnknown", "NetworkAccessTypePrivate", "NetworkAccessTypePublic",
        "NetworkAccessTypeCustom"}},
      {"storagelocation.appl.StorageProvider",
       {"STORAGE_PROVIDER_UNSPECIFIED", "STORAGE_PROVIDER_S3", "STORAGE_PROVIDER_AZURE_BLOB",
        "STORAGE_PROVIDER_GCS"}},
      {"storagelocation.v1.StorageProvider",
       {"STORAGE_PROVIDER_UNSPECIFIED", "STORAGE_PROVIDER_AWS", "STORAGE_PROVIDER_GCP",
        "STORAGE_PROVIDER_AZURE"}},
      {"storagelocation.v1.Action", {"ACTION_UNSPECIFIED", "ACTION_WRITE", "ACTION_READ"}},
      {"storagelocation.v1.Status",
       {"STATUS_UNSPECIFIED", "STATUS_ACTIVE", "STATUS_ACTIVATING", "STATUS_DELETING",
        "STATUS_ERROR"}},
  };
  for (const auto& [enumeration, names] : cases) {
    EXPECT_EQ(ValueNames(enumeration), names) << enumeration;
  }
  // The check further down uses 13 as a number without a name. Adding a value 13 to this
  // enumeration therefore means changing the count here and the number there.
  EXPECT_EQ(Enum("PipelineStatus").value_count(), 13);
  EXPECT_EQ(Enum("PipelineStatus").FindValueByNumber(12)->name(),
            "PIPELINE_STATUS_BLOCKING_ERRORS");

  // The name table takes the names exactly as declared.
  const pb::EnumDescriptor& access = Enum("NetworkAccessType");
  ASSERT_NE(access.FindValueByName("NetworkAccessTypePublic"), nullptr);
  EXPECT_EQ(access.FindValueByName("NetworkAccessTypePublic")->number(), 2);
  EXPECT_EQ(access.FindValueByName("NETWORK_ACCESS_TYPE_PUBLIC"), nullptr);
  storagelocation::appl::StorageProvider provider{};
  EXPECT_TRUE(
      storagelocation::appl::StorageProvider_Parse("STORAGE_PROVIDER_AZURE_BLOB", &provider));
  EXPECT_EQ(provider, 2);
  // This name does exist in the enumeration of the same name in storagelocation.v1, where its
  // number is 3; the parser here must not accept it.
  EXPECT_FALSE(storagelocation::appl::StorageProvider_Parse("STORAGE_PROVIDER_AZURE", &provider));

  // Numbers outside an enumeration survive and print as numbers.
  v1::Pipeline pipeline;
  // Enumerations in proto3 are open: a number without a declared name is stored in the field
  // itself, not among the unknown fields. That is why status() still returns 13 after the round
  // trip, and JSON, having no name to print, writes the number.
  pipeline.set_status(static_cast<v1::PipelineStatus>(13));
  v1::Pipeline pipeline_read;
  ASSERT_TRUE(pipeline_read.ParseFromString(pipeline.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(pipeline_read.status()), 13);
  EXPECT_EQ(Json(pipeline_read), R"({"status":13})");
  storagelocation::appl::PGWorkLoad workload;
  EXPECT_EQ(workload.storage_provider(), storagelocation::appl::STORAGE_PROVIDER_UNSPECIFIED);
  // 7 lies outside the declared range of 0 to 3. The value must pass through a decode and
  // re-encode unchanged, so that a reader with an older schema does not lose what a newer sender
  // wrote.
  workload.set_storage_provider(static_cast<storagelocation::appl::StorageProvider>(7));
  storagelocation::appl::PGWorkLoad workload_read;
  ASSERT_TRUE(workload_read.ParseFromString(workload.SerializeAsString()));
  EXPECT_EQ(workload_read.SerializeAsString(), workload.SerializeAsString());
  EXPECT_EQ(Json(workload_read), R"({"storageProvider":7})");
}

// Collects the names of the fields and methods that carry an option and compares the sets as a
// whole, so an option that is missing and one that is set in a wrong place both show up by name.
TEST(ResourceSchemas, Options) {
  // Where each option is set, over every field and method of the files.
  std::set<std::string> defined_only, hidden, required_in_storage, http_bound_storage;
  for (const std::string& file : kFiles) {
    for (const pb::FieldDescriptor* f : AllFields(file)) {
      const pb::FieldOptions& o = f->options();
      if (o.HasExtension(buf::validate::field)) {
        const buf::validate::FieldRules& rules = o.GetExtension(buf::validate::field);
        // Any validation rule in these files must be the one that admits declared enumeration
        // values alone. It matters because open enumerations would otherwise let any number
        // through decoding. The underscore in enum_ is there because enum is a C++ keyword.
        EXPECT_TRUE(rules.has_enum_() && rules.enum_().defined_only()) << f->full_name();
        defined_only.insert(f->full_name());
      }
      // Restricted to the two storage-location files: elsewhere the annotation is in use, for
      // example on CreateAppRequest.values below.
      if ((file == kStorage || file == kStorageAppl) &&
          o.HasExtension(sentr::api::field_behavior)) {
        required_in_storage.insert(f->full_name());
      }
    }
    for (const pb::MethodDescriptor* m : AllMethods(file)) {
      EXPECT_FALSE(m->options().HasExtension(sentr::api::http)) << m->full_name();
      // A method without the option reads as the default, so this gathers the methods that turn it
      // on.
      if (m->options().GetExtension(sentr::api::x_hidden)) hidden.insert(m->full_name());
    }
  }
  EXPECT_EQ(defined_only, (std::set<std::string>{"sentr.api.v1.PipelineSortParams.sort_key",
                                                 "sentr.api.v1.PipelineSortParams.sort_dir"}));
  EXPECT_EQ(hidden,
            (std::set<std::string>{"sentr.api.v1.MNEXKnowledgeBase.GetKnowledgeBaseByID",
                                   "sentr.api.v1.MNEXKnowledgeBase.ListAllKnowledgeBases"}));
  EXPECT_TRUE(required_in_storage.empty());

  // AppProvisioning declares no response codes; the storage-location
  // services no codes and no HTTP bindings: they are gRPC only.
  for (const char* file : {kApp, kStorage, kStorageAppl}) {
    const pb::FileDescriptor& f = File(file);
    for (int s = 0; s < f.service_count(); ++s) {
      // This option belongs to the service and not to its methods, so the loop over AllMethods()
      // above does not see it.
      EXPECT_FALSE(f.service(s)->options().HasExtension(sentr::api::http_default))
          << f.service(s)->full_name();
    }
  }
  for (const char* file : {kStorage, kStorageAppl}) {
    for (const pb::MethodDescriptor* m : AllMethods(file)) {
      // An encoded size of zero means that no option at all is set, including ones this test has
      // no header for, such as the google.api.http annotation.
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->full_name();
    }
  }

  // The one message field whose required mark carries additional properties
  // too keeps both.
  const sentr::api::FieldBehavior& values =
      Field("CreateAppRequest", "values").options().GetExtension(sentr::api::field_behavior);
  // Both marks are fields of a single FieldBehavior message. If a transcription set just required,
  // the schema would still compile, so each is checked separately.
  EXPECT_TRUE(values.required());
  EXPECT_TRUE(values.additional_properties());
}

TEST(ResourceSchemas, JsonNames) {
  // The expected names follow the protobuf rule: an underscore is dropped and the letter after it
  // is capitalised. A digit stays as it is and does not start a new word, so icon_svg_base64 gives
  // iconSvgBase64 and k8s_id gives k8sId.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AvailablePackage.icon_svg_base64", "iconSvgBase64"},
      {"Pipeline.wyl_last_synced", "wylLastSynced"},
      {"Pipeline.external_cnpg_cluster", "externalCnpgCluster"},
      {"KnowledgeBaseOriginResource.external_cnpg_cluster", "externalCnpgCluster"},
      {"Pipeline.default", "default"},
      {"KnowledgeBaseOriginResource.default", "default"},
      {"PackageVersion.capacity_requirements_description", "capacityRequirementsDescription"},
      {"storagelocation.appl.PGWorkLoad.namespace", "namespace"},
      {"storagelocation.v1.CreatePGWorkloadRequest.k8s_id", "k8sId"},
  };
  for (const auto& [field, json] : cases) {
    // Splits at the last dot because the message part may contain dots itself:
    // "storagelocation.v1.CreatePGWorkloadRequest.k8s_id" gives the message up to
    // "CreatePGWorkloadRequest" and the field "k8s_id".
    const size_t dot = field.rfind('.');
    EXPECT_EQ(Field(field.substr(0, dot), field.substr(dot + 1)).json_name(), json) << field;
  }
  // No field sets a JSON name of its own.
  for (const std::string& file : kFiles) {
    for (const pb::FieldDescriptor* f : AllFields(file)) {
      // json_name() returns the derived name when none is declared; has_json_name() is true just
      // when the schema writes one. A redundant json_name that equals the derived name would
      // therefore still fail here.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
    }
  }

  // The C++ keywords get renamed accessors; the JSON key stays.
  v1::Pipeline pipeline;
  // The trailing underscore exists in the C++ accessors alone. The case constant is plain
  // kDefault, and the JSON key is taken from the schema name, so it reads "default" in both
  // directions.
  pipeline.mutable_default_()->set_project_id("p1");
  EXPECT_EQ(pipeline.origin_case(), v1::Pipeline::kDefault);
  const std::string json = Json(pipeline);
  EXPECT_EQ(json, R"({"default":{"projectId":"p1"}})");
  v1::Pipeline read;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &read).ok());
  EXPECT_EQ(read.default_().project_id(), "p1");
  storagelocation::appl::PGWorkLoad workload;
  workload.set_namespace_("apps");
  EXPECT_EQ(Json(workload), R"({"namespace":"apps"})");
}

}  // namespace
}  // namespace sentrel::proto
