// The schema as the descriptor pool holds it: the numbers, names and presence
// rules that make up the wire protocol and that other systems rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kvo-api-sentrel-stream/stream.pb.h"
#include "proto/core_proto_files.h"
#include "proto/registration.h"
#include "sentr/api/field.pb.h"
#include "sentr/model/architecture.pb.h"
#include "sentr/model/migration_complexity.pb.h"
#include "sentr/private/schema.pb.h"

namespace sentrel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

const Descriptor& Message(const std::string& name) {
  const Descriptor* d = Pool().FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

TEST(Registration, EveryCoreFileIsInTheGeneratedPool) {
  EXPECT_NO_THROW(CheckRegistered(kCoreProtoFiles));
}

TEST(Registration, MissingFilesAreNamed) {
  std::vector<std::string_view> files = {"sentr/api/field.proto", "no/such/a.proto",
                                         "kvo-api-sentrel-stream/stream.proto", "no/such/b.proto"};
  try {
    CheckRegistered(files);
    FAIL() << "no error";
  } catch (const NotRegisteredError& e) {
    EXPECT_EQ(e.missing(), (std::vector<std::string>{"no/such/a.proto", "no/such/b.proto"}));
    EXPECT_STREQ(e.what(),
                 "protocol schema files not registered: no/such/a.proto, no/such/b.proto");
  }
}

TEST(Options, ExtensionNumbersAndTargets) {
  struct Case {
    std::string name;
    int number;
    std::string extends;
    std::string value_type;  // message full name, or the scalar type name
  };
  const std::vector<Case> cases = {
      {"sentr.api.sensitive", 50001, "google.protobuf.FieldOptions", "bool"},
      {"sentr.api.field_behavior", 51002, "google.protobuf.FieldOptions",
       "sentr.api.FieldBehavior"},
      {"sentr.api.opt_out_enum_validation", 50002, "google.protobuf.FileOptions", "bool"},
      {"sentr.api.enum_opt_out_validation", 50003, "google.protobuf.EnumOptions", "bool"},
      {"sentr.api.http_default", 51004, "google.protobuf.ServiceOptions", "sentr.api.HttpRule"},
      {"sentr.api.http", 51005, "google.protobuf.MethodOptions", "sentr.api.HttpRule"},
      {"sentr.api.x_hidden", 51101, "google.protobuf.MethodOptions", "bool"},
      {"sentr.api.ensure_oas_component", 51102, "google.protobuf.MessageOptions", "bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->containing_type()->full_name(), c.extends);
    EXPECT_EQ(ext->message_type() ? ext->message_type()->full_name() : ext->type_name(),
              c.value_type);
  }
}

TEST(Options, FieldBehaviorMembersHavePresence) {
  const Descriptor& d = Message("sentr.api.FieldBehavior");
  const std::vector<std::pair<std::string, int>> fields = {
      {"required", 1}, {"type", 2}, {"sensitive", 3}, {"additional_properties", 4}};
  ASSERT_EQ(d.field_count(), 4);
  for (const auto& [name, number] : fields) {
    const FieldDescriptor* f = d.FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->number(), number) << name;
    EXPECT_TRUE(f->has_presence()) << name;
  }
}

TEST(Options, ValuesSetInTheSchema) {
  const auto* complexity = sentr::model::MigrationComplexity_descriptor()->file();
  EXPECT_TRUE(complexity->options().GetExtension(sentr::api::opt_out_enum_validation));

  const FieldDescriptor* url = Message("sentrel_stream.v1.ImageRef").FindFieldByName("url");
  const sentr::api::FieldBehavior& behavior =
      url->options().GetExtension(sentr::api::field_behavior);
  EXPECT_TRUE(behavior.has_required() && behavior.required());
  EXPECT_FALSE(behavior.has_sensitive());
  // No message of the agent protocol marks a field sensitive.
  EXPECT_FALSE(url->options().GetExtension(sentr::api::sensitive));

  const auto* arch = sentr::model::PostgresArchitecture_descriptor();
  EXPECT_TRUE(arch->FindValueByName("ANALYTICS")->options().deprecated());
  EXPECT_TRUE(arch->FindValueByName("OXU")->options().deprecated());
  EXPECT_FALSE(arch->FindValueByName("MVK")->options().deprecated());
}

TEST(FieldNumbers, IrregularNumbers) {
  struct Case {
    std::string message, field;
    int number;
  };
  const std::vector<Case> cases = {
      {"sentr.api.private.ListTableHashesRequest", "page_index", 1001},
      {"sentr.api.private.ListTableHashesRequest", "page_size", 1002},
      {"sentr.api.private.ListTableHashesResponse", "data", 1},
      {"sentr.api.private.ListTableHashesResponse", "next_page_index", 1003},
      {"sentr.api.private.ListTableHashesResponse", "previous_page_index", 1004},
      {"sentr.api.private.ListTableHashesResponse", "total_items", 1005},
      {"sentrel_stream.v1.QueryRoleOptions", "managed", 7},
      {"sentrel_stream.v1.QueryRoleOptions", "custom", 8},
      {"sentrel_stream.v1.CatalogMessage", "catalog", 5},
      {"sentrel_ingest.v1.Metadata", "vastowl_cluster_metadata", 2},
      {"sentrel_ingest.v1.Metadata", "storage_location_metadata", 5},
      {"sentrel_ingest.v1.Metadata", "on_prem_mvk_cluster_metadata", 14},
      {"sentrel_ingest.v1.OnPremOracleMetadata", "oracle_version", 9},
      {"sentrel_ingest.v1.OnPremNodeMetadata", "postgres", 3},
      {"sentrel_ingest.v1.ClusterManager", "MGR_OTHER", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    if (const auto* e = Pool().FindEnumTypeByName(c.message)) {
      ASSERT_NE(e->FindValueByName(c.field), nullptr);
      EXPECT_EQ(e->FindValueByName(c.field)->number(), c.number);
      continue;
    }
    const FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
  }
}

TEST(FieldNumbers, GapsAreReserved) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"sentrel_stream.v1.CatalogMessage", {4}},
      {"sentrel_ingest.v1.Metadata", {1, 3, 4}},
      {"sentrel_ingest.v1.OnPremOracleMetadata", {7, 8}},
  };
  for (const auto& [name, numbers] : cases) {
    const Descriptor& d = Message(name);
    for (int n : numbers) {
      EXPECT_EQ(d.FindFieldByNumber(n), nullptr) << name << " " << n;
      EXPECT_TRUE(d.IsReservedNumber(n)) << name << " " << n;
    }
  }
}

TEST(Presence, OptionalFieldsAndPlainFields) {
  struct Case {
    std::string message, field;
    bool presence;
  };
  const std::vector<Case> cases = {
      {"sentrel_stream.v1.ServerLocationMessage", "correlation_id", true},
      {"sentrel_stream.v1.ServerRunnerMessage", "correlation_id", true},
      {"sentrel_stream.v1.DispatcherLocationMessage", "correlation_id", true},
      {"sentrel_stream.v1.DispatcherRunnerMessage", "correlation_id", true},
      {"sentrel_stream.v1.RunnerMessage", "correlation_id", true},
      {"sentrel_stream.v1.SQLMessageRequestMessage", "max_rows", true},
      {"sentrel_stream.v1.AsyncSQLMessageRequestMessage", "max_rows", true},
      {"sentrel_stream.v1.DeleteKubernetesResourceMessage", "namespace", true},
      {"sentrel_stream.v1.PgClusterTopologySpreadConstraint", "pod_selector", true},
      {"sentrel_stream.v1.PgClusterTopologySpreadConstraint", "min_domains", true},
      {"sentrel_stream.v1.TableSchema", "description", true},
      {"sentrel_stream.v1.Column", "default_value", true},
      {"sentrel_stream.v1.FROVCatalog", "url", true},
      {"sentr.api.private.ListTableHashesRequest", "page_size", true},
      {"sentr.api.private.ListTableHashesResponse", "next_page_index", true},
      {"sentr.api.private.ListTableHashesResponse", "previous_page_index", true},
      {"sentr.model.PGInstance", "group_id", true},
      {"sentr.model.Condition", "message", true},
      {"sentr.model.JSONSchema", "minimum", true},
      {"sentr.model.MNEXPipelineStep", "save_step_result", true},
      {"sentr.model.MNEXPipelineConfiguration", "processing_type", true},
      {"sentr.model.MNEXKnowledgeBaseStep", "distance_operator", true},
      {"sentrel_ingest.v1.OnPremPostgresqlMetadata", "cluster_id", true},
      {"sentrel_ingest.v1.OnPremOracleMetadata", "database_size_mb", true},
      {"sentrel_ingest.v1.IngestionResult", "error", true},
      {"sentrel_ingest.v1.SettingsIngestionResponse", "error", true},
      {"sentrel_ingest.v1.SchemaIngestionResponse", "error", true},
      {"sentrel_stream.v1.ServerLocationMessage", "message_id", false},
      {"sentrel_stream.v1.AckMessage", "status", false},
      {"sentr.api.private.ListTableHashesResponse", "total_items", false},
      {"sentr.model.MNEXPipelineResponse", "processing_type", false},
      {"sentr.model.MNEXHnswConfig", "m", false},
      {"sentrel_ingest.v1.OnPremPostgresqlMetadata", "database_size_mb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->has_presence(), c.presence);
    // Explicit presence of a scalar comes from `optional`, not from a one-of.
    EXPECT_EQ(f->real_containing_oneof(), nullptr);
  }
}

TEST(Enums, EnumeratorTables) {
  using Table = std::vector<std::pair<std::string, int>>;
  const std::vector<std::pair<std::string, Table>> cases = {
      {"sentrel_stream.v1.Status",
       {{"STATUS_UNSPECIFIED", 0},
        {"STATUS_CREATED", 1},
        {"STATUS_DISPATCHER_STARTED", 2},
        {"STATUS_DISPATCHED", 3},
        {"STATUS_RUNNER_STARTED", 4},
        {"STATUS_COMPLETE", 5},
        {"STATUS_ERROR", 6},
        {"STATUS_SERVER_ENQUEUED", 7},
        {"STATUS_DISPATCHER_ENQUEUED", 8},
        {"STATUS_RUNNER_ENQUEUED", 9}}},
      {"sentr.model.ClusterType",
       {{"CLUSTER_TYPE_UNKNOWN", 0},
        {"WYL_PSR", 1},
        {"WYL_OXU", 2},
        {"WYL_MVK", 3},
        {"SELF_HOSTED_TQS", 10},
        {"SELF_HOSTED_ON_PREM", 11},
        {"SELF_HOSTED_K8S_MVK", 12},
        {"SELF_HOSTED_ON_PREM_MVK", 13}}},
      {"sentrel_ingest.v1.ClusterManager",
       {{"MGR_UNDEFINED", 0},
        {"MGR_ZVH", 1},
        {"MGR_RELVIK", 2},
        {"MGR_PATRONI", 3},
        {"MGR_MVK", 4},
        {"MGR_OTHER", 100}}},
      {"sentrel_stream.v1.SQLQueryRole",
       {{"SQLQueryRoleUnknown", 0},
        {"SQLQueryRoleReader", 1},
        {"SQLQueryRoleWriter", 2},
        {"SQLQueryRoleAdministrator", 3},
        {"SQLQueryRoleSuperuser", 4},
        {"SQLQueryRoleMNEXPipelineUser", 5}}},
      {"sentrel_stream.v1.TableSyncStatus",
       {{"TABLE_SYNC_UNSPECIFIED", 0}, {"DISABLED", 1}, {"INITIAL_OFFLOAD", 2}, {"ENABLED", 3}}},
      {"sentr.model.MNEXPipelineProcessingType",
       {{"MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN", 0},
        {"MNEX_PIPELINE_PROCESSING_TYPE_DISABLED", 1},
        {"MNEX_PIPELINE_PROCESSING_TYPE_LIVE", 2},
        {"MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND", 3}}},
      {"sentr.model.MNEXHTMLParseMethod",
       {{"MNEX_HTML_PARSE_METHOD_UNKNOWN", 0},
        {"MNEX_HTML_PARSE_METHOD_STRUCTURED_PLAINTEXT", 1},
        {"MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN", 2}}},
      {"sentr.model.MNEXPDFParseMethod",
       {{"MNEX_PDF_PARSE_METHOD_UNKNOWN", 0}, {"MNEX_PDF_PARSE_METHOD_STRUCTURED", 1}}},
      {"sentr.model.MNEXPDFToImageFormat",
       {{"MNEX_PDF_TO_IMAGE_FORMAT_UNKNOWN", 0},
        {"MNEX_PDF_TO_IMAGE_FORMAT_PNG", 1},
        {"MNEX_PDF_TO_IMAGE_FORMAT_JPEG", 2}}},
      {"sentr.model.MNEXPipelineDataFormat",
       {{"MNEX_PIPELINE_DATA_FORMAT_UNKNOWN", 0},
        {"MNEX_PIPELINE_DATA_FORMAT_TEXT", 1},
        {"MNEX_PIPELINE_DATA_FORMAT_IMAGE", 2}}},
      {"sentr.model.MNEXDistanceOperator",
       {{"MNEX_DISTANCE_OPERATOR_UNKNOWN", 0},
        {"MNEX_DISTANCE_OPERATOR_L2", 1},
        {"MNEX_DISTANCE_OPERATOR_INNERPRODUCT", 2},
        {"MNEX_DISTANCE_OPERATOR_COSINE", 3},
        {"MNEX_DISTANCE_OPERATOR_L1", 4}}},
      {"sentr.model.MNEXVectorIndexType",
       {{"MNEX_VECTOR_INDEX_TYPE_UNKNOWN", 0},
        {"MNEX_VECTOR_INDEX_TYPE_VECTOR", 1},
        {"MNEX_VECTOR_INDEX_TYPE_IVFFLAT", 2},
        {"MNEX_VECTOR_INDEX_TYPE_DISABLED", 3}}},
      {"sentr.model.MNEXV7VectorIndexType",
       {{"MNEX_V7_VECTOR_INDEX_TYPE_UNKNOWN", 0},
        {"MNEX_V7_VECTOR_INDEX_TYPE_HNSW", 1},
        {"MNEX_V7_VECTOR_INDEX_TYPE_IVFFLAT", 2},
        {"MNEX_V7_VECTOR_INDEX_TYPE_CHORD_HNSW", 3},
        {"MNEX_V7_VECTOR_INDEX_TYPE_CHORD_VCHORDQ", 4},
        {"MNEX_V7_VECTOR_INDEX_TYPE_DISABLED", 5}}},
      {"sentr.model.MNEXVectorDataType",
       {{"MNEX_VECTOR_DATA_TYPE_UNKNOWN", 0},
        {"MNEX_VECTOR_DATA_TYPE_VECTOR", 1},
        {"MNEX_VECTOR_DATA_TYPE_HALFVEC", 2}}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const auto* e = Pool().FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr);
    Table actual;
    for (int i = 0; i < e->value_count(); ++i) {
      actual.emplace_back(e->value(i)->name(), e->value(i)->number());
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(Services, MethodsAndStreaming) {
  struct Case {
    std::string method;
    std::string input, output;
    bool client_streaming, server_streaming;
  };
  const std::vector<Case> cases = {
      {"sentrel_stream.v1.Dispatcher.Dispatch", "sentrel_stream.v1.DispatcherMessage",
       "sentrel_stream.v1.ServerMessage", true, true},
      {"sentrel_stream.v1.Runner.Run", "sentrel_stream.v1.RunnerMessage",
       "sentrel_stream.v1.ServerRunnerMessage", true, true},
      {"sentrel_ingest.v1.SentrelIngest.Send", "sentrel_ingest.v1.IngestionPayload",
       "sentrel_ingest.v1.IngestionResponse", false, false},
      {"sentrel_ingest.v1.SentrelIngest.SendSchema", "sentrel_ingest.v1.SchemaIngestionPayload",
       "sentrel_ingest.v1.SchemaIngestionResponse", false, false},
      {"sentrel_ingest.v1.SentrelIngest.SendSettings", "sentrel_ingest.v1.SettingsIngestionPayload",
       "sentrel_ingest.v1.SettingsIngestionResponse", false, false},
      {"sentrel_ingest.v1.SentrelIngestInternal.Send", "sentrel_ingest.v1.BatchIngestionPayload",
       "sentrel_ingest.v1.IngestionResponse", false, false},
      {"sentr.api.private.Schema.ListTableHashes", "sentr.api.private.ListTableHashesRequest",
       "sentr.api.private.ListTableHashesResponse", false, false},
      {"credentials.v1.Credentials.ListAccounts", "credentials.v1.ListAccountsRequest",
       "credentials.v1.ListAccountsResponse", false, false},
      {"credentials.v1.Credentials.GetAccount", "credentials.v1.GetAccountRequest",
       "credentials.v1.GetAccountResponse", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto* m = Pool().FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), c.input);
    EXPECT_EQ(m->output_type()->full_name(), c.output);
    EXPECT_EQ(m->client_streaming(), c.client_streaming);
    EXPECT_EQ(m->server_streaming(), c.server_streaming);
  }
}

TEST(Names, PrivatePackageKeepsItsWireName) {
  // The C++ namespace is private_ (private is a keyword); the protocol name is not.
  EXPECT_EQ(sentr::api::private_::ListTableHashesRequest::descriptor()->full_name(),
            "sentr.api.private.ListTableHashesRequest");
  EXPECT_EQ(sentrel_stream::v1::StatsCollectorMessage::descriptor()
                ->FindFieldByName("data")
                ->message_type()
                ->full_name(),
            "sentr.api.private.PushDataRequest");
}

TEST(Names, KeywordFieldsKeepTheirJsonNames) {
  struct Case {
    std::string message, field, json;
  };
  const std::vector<Case> cases = {
      {"sentrel_ingest.v1.Column", "default", "default"},
      {"sentrel_stream.v1.MNEXKnowledgeBasesPatchMessage", "new", "new"},
      {"sentr.model.JSONSchema", "enum", "enum"},
      {"sentr.model.JSONSchema", "exclusive_minimum", "exclusiveMinimum"},
      {"sentrel_stream.v1.PgClusterToleration", "TolerationSeconds", "TolerationSeconds"},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.field;
  }
}

}  // namespace
}  // namespace sentrel::proto
