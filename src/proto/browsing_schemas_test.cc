// The public browsing schemas (schema browsing, cluster reports, catalogs,
// SQL execution, recommendations, notifications), checked over their
// registered descriptors where a hand-written transcription goes wrong
// silently: declaration order, enumerations whose zero values differ from
// file to file, numbers that leave the listing conventions or declaration
// order, one-of members named like their parents' fields, presence, the
// validation rules of the catalog identifiers and the secrets marked
// sensitive. One table per kind of irregularity, and a few wire checks where
// the difference only shows in bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "sentr/api/field.pb.h"
#include "sentr/public/v1/catalog.pb.h"
#include "sentr/public/v1/cluster_report.pb.h"
#include "sentr/public/v1/notification.pb.h"
#include "sentr/public/v1/recommendations.pb.h"
#include "sentr/public/v1/schema.pb.h"
#include "sentr/public/v1/sqlquery.pb.h"

namespace sentrel::proto::browsing_schemas {
namespace {

namespace pb = google::protobuf;
namespace v1 = sentr::api::v1;

// These are the import paths under which the generated code registers each file, not paths on
// disk. File looks them up as exact strings, so a schema that moves has to be changed here too, or
// every test that opens it stops at the lookup.
constexpr char kSchema[] = "sentr/public/v1/schema.proto";
constexpr char kClusterReport[] = "sentr/public/v1/cluster_report.proto";
constexpr char kCatalog[] = "sentr/public/v1/catalog.proto";
constexpr char kSql[] = "sentr/public/v1/sqlquery.proto";
constexpr char kRecommendations[] = "sentr/public/v1/recommendations.proto";
constexpr char kNotification[] = "sentr/public/v1/notification.proto";

// The generated pool holds the descriptors of the schema code linked into this binary, so the
// tests read what was really compiled and never parse a .proto file. Descriptors are owned by the
// pool and live as long as the process, which is why the helpers below can hand out references.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// The lookup throws instead of returning null, so callers can chain on the result without a check.
// An exception that leaves a test body is reported by GoogleTest as a failure of that test, and
// the other tests still run.
const pb::FileDescriptor& File(const std::string& name) {
  const pb::FileDescriptor* f = Pool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// A message by its name in sentr.api.v1, or by full name.
const pb::Descriptor& Message(const std::string& name) {
  // The name is first tried with the package in front, so "Table.Metrics" becomes
  // "sentr.api.v1.Table.Metrics"; dots reach nested messages. A name that is already full misses
  // on this try and is found by the second lookup. If both readings existed, the one inside the
  // package would win.
  const pb::Descriptor* d = Pool().FindMessageTypeByName("sentr.api.v1." + name);
  if (d == nullptr) d = Pool().FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// Takes the message name in either form that Message accepts. The field is searched by its
// declared snake_case name, not its JSON name, and members of a one-of are found like other
// fields. Where absence is the expected answer, call FindFieldByName directly, since this helper
// throws.
const pb::FieldDescriptor& Field(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Message(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// Uses the same two-step lookup as Message. An enumeration declared inside a message is named
// through it, as in "HealthScoreFilter.FilterKey", which keeps the several enumerations called
// SortDir apart.
const pb::EnumDescriptor& Enum(const std::string& name) {
  const pb::EnumDescriptor* e = Pool().FindEnumTypeByName("sentr.api.v1." + name);
  if (e == nullptr) e = Pool().FindEnumTypeByName(name);
  if (e == nullptr) throw std::runtime_error("no enum " + name);
  return *e;
}

using Values = std::vector<std::pair<std::string, int>>;

// Walks the values by index, which is declaration order and not numeric order. Comparing the
// result therefore catches a reordered value as well as a renamed or renumbered one.
Values EnumValues(const pb::EnumDescriptor& e) {
  Values out;
  for (int i = 0; i < e.value_count(); ++i)
    out.emplace_back(e.value(i)->name(), e.value(i)->number());
  return out;
}

// Lists top-level messages only, in declaration order. Nested ones have to be asked for through
// NestedNames on their parent.
std::vector<std::string> MessageNames(const pb::FileDescriptor& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.message_type_count(); ++i) out.push_back(f.message_type(i)->name());
  return out;
}

// Goes down one level only, so deeper types need a call on each parent. The entry types that
// protobuf creates for map fields count as nested types too, so adding a map field to a message
// checked with this helper would lengthen its list.
std::vector<std::string> NestedNames(const pb::Descriptor& m) {
  std::vector<std::string> out;
  for (int i = 0; i < m.nested_type_count(); ++i) out.push_back(m.nested_type(i)->name());
  return out;
}

// Pins the outline of each of the six files: package, syntax, imports, services with their method
// counts, and one file option. Imports and services are compared as vectors, so their order
// matters as much as their content.
TEST(BrowsingSchemas, FilesImportsAndServices) {
  struct Want {
    std::string file;
    std::vector<std::string> imports;
    std::vector<std::pair<std::string, int>> services;
    bool opt_out;
  };
  const std::string field = "sentr/api/field.proto", http = "sentr/api/http.proto",
                    validate = "buf/validate/validate.proto",
                    annotations = "google/api/annotations.proto",
                    duration = "google/protobuf/duration.proto",
                    empty = "google/protobuf/empty.proto",
                    timestamp = "google/protobuf/timestamp.proto";
  // Each row holds the path, the imports in the order the file writes them, the services with
  // their method counts, and the expected opt-out flag. The SQL row, for example, expects four
  // imports, one service with a single method, and false. Adding a method to a service means
  // raising its count here.
  const std::vector<Want> wants = {
      {kSchema,
       {field, http, annotations, empty, timestamp,
        "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.proto",
        "kvo-api-sentrel-stream/stream.proto"},
       {{"Schema", 25}},
       false},
      {kClusterReport,
       {field, http, "sentr/model/cluster_report.proto", "sentr/model/pg_instance.proto", validate,
        annotations, empty, timestamp},
       {{"ClusterReport", 4}},
       true},
      {kCatalog,
       {field, http, "sentr/model/catalog.proto", "sentr/model/tag.proto", validate, annotations,
        empty},
       {{"Catalog", 6}},
       true},
      {kSql, {field, http, annotations, duration}, {{"SQLQuery", 1}}, false},
      {kRecommendations,
       {field, http, "sentr/model/recommendations.proto", annotations, duration, empty, timestamp},
       {{"Recommendations", 11}},
       true},
      {kNotification,
       {field, http, "sentr/model/events.proto", annotations, empty, timestamp},
       {{"NotificationPreferencesManager", 2}, {"NotificationCredentials", 16}},
       true},
  };
  // The trace adds the file's path to each failure inside the loop, which the plain comparisons
  // below would not show. They are EXPECT checks, so one wrong file does not hide the results of
  // the next.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = File(w.file);
    EXPECT_EQ(f.package(), "sentr.api.v1");
    // The syntax matters to the Presence test as well: under proto3 a scalar field tracks presence
    // only when it is marked optional or sits in a one-of.
    EXPECT_EQ(f.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
    std::vector<std::pair<std::string, int>> services;
    for (int i = 0; i < f.service_count(); ++i) {
      services.emplace_back(f.service(i)->name(), f.service(i)->method_count());
      for (int j = 0; j < f.service(i)->method_count(); ++j) {
        const pb::MethodDescriptor& m = *f.service(i)->method(j);
        // Every method has to be unary. The check looks at both directions at once and prints the
        // full method name, since the trace only gives the file.
        EXPECT_FALSE(m.client_streaming() || m.server_streaming()) << m.full_name();
      }
    }
    EXPECT_EQ(services, w.services);
    // GetExtension also answers when the option is not written, with the extension's default. The
    // check thus compares the value in effect and does not tell an absent option from one written
    // out with the default.
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
  }
}

// schema.proto is spread over three groups of methods; its declaration order
// interleaves them, and GetTableSchema answers the agent's own record.
TEST(BrowsingSchemas, SchemaFileDeclarationOrder) {
  // The message list is compared whole and in order, so a new message must be inserted at the same
  // place here as in the schema. Appending it to the end of this list fails unless it also stands
  // last in the file.
  const pb::FileDescriptor& f = File(kSchema);
  EXPECT_EQ(MessageNames(f), (std::vector<std::string>{"ListDatabasesRequest",
                                                       "ListDatabasesResponse",
                                                       "Database",
                                                       "ListSchemasRequest",
                                                       "ListSchemasResponse",
                                                       "SchemaRef",
                                                       "ListTablesRequest",
                                                       "TableRef",
                                                       "ListTablesResponse",
                                                       "ListTableRefsRequest",
                                                       "ListTableRefsResponse",
                                                       "Table",
                                                       "Error",
                                                       "ListPartitionsRequest",
                                                       "ListPartitionsResponse",
                                                       "GetPartitionTableRequest",
                                                       "GetPartitionTableResponse",
                                                       "Partition",
                                                       "GetTableSchemaRequest",
                                                       "GetTableRequest",
                                                       "GetTableResponse",
                                                       "GetWriteCatalogRequest",
                                                       "GetWriteCatalogResponse",
                                                       "ListCatalogsRequest",
                                                       "FROVCatalog",
                                                       "ListCatalogsResponse",
                                                       "ListTablesForCatalogRequest",
                                                       "CatalogTable",
                                                       "ListTablesForCatalogResponse",
                                                       "ImportCatalogRequest",
                                                       "DisableCatalogSyncRequest",
                                                       "EnableCatalogSyncRequest",
                                                       "GetCatalogRequest",
                                                       "GetCatalogResponse",
                                                       "StorageLocation",
                                                       "ViewDDLRequest",
                                                       "ViewDDLResponse",
                                                       "OffloadTableRequest",
                                                       "RestoreTableRequest",
                                                       "EnableReplicationRequest",
                                                       "DisableReplicationRequest",
                                                       "EnableTableReplicationRequest",
                                                       "DisableTableReplicationRequest",
                                                       "TriggerCompactionRequest",
                                                       "ConvertToTieredTableRequest",
                                                       "AttachCatalogRequest"}));
  // This is an ASSERT because the two lines after it index the enumerations, and an index past the
  // count is not valid on a descriptor. When it fails, the rest of this test is skipped.
  ASSERT_EQ(f.enum_type_count(), 2);
  EXPECT_EQ(f.enum_type(0)->name(), "SortDir");
  EXPECT_EQ(f.enum_type(1)->name(), "TableType");

  std::vector<std::string> methods;
  // The file's only service is taken by index. The test above holds the count at one, and the
  // method names compared below add the order that the bare count of 25 cannot show.
  const pb::ServiceDescriptor& s = *f.service(0);
  for (int i = 0; i < s.method_count(); ++i) methods.push_back(s.method(i)->name());
  EXPECT_EQ(methods, (std::vector<std::string>{"GetTableSchema",
                                               "GetTable",
                                               "ListDatabases",
                                               "ListSchemas",
                                               "ListTables",
                                               "GetPartitionTable",
                                               "ListTableRefs",
                                               "ListCatalogs",
                                               "GetCatalog",
                                               "AttachCatalog",
                                               "ListTablesForCatalog",
                                               "ImportCatalog",
                                               "DisableCatalogSync",
                                               "EnableCatalogSync",
                                               "ListPartitions",
                                               "ViewDDL",
                                               "OffloadTable",
                                               "RestoreTable",
                                               "GetWriteCatalog",
                                               "EnableReplication",
                                               "DisableReplication",
                                               "EnableTableReplication",
                                               "DisableTableReplication",
                                               "TriggerCompaction",
                                               "ConvertToTieredTable"}));
  EXPECT_EQ(s.FindMethodByName("GetTableSchema")->output_type()->full_name(),
            "sentrel_stream.v1.TableSchema");
  // The field's type and the message around it share the short name FROVCatalog and differ only in
  // their package. Only the full name shows that the field holds the sentrel_stream.v1 record and
  // not the sentr.api.v1 message itself.
  EXPECT_EQ(Field("FROVCatalog", "catalog").message_type()->full_name(),
            "sentrel_stream.v1.FROVCatalog");
  EXPECT_EQ(Field("Table", "frov").message_type()->full_name(), "sentrel_stream.v1.FROVMeta");

  // Nested types in table order.
  EXPECT_EQ(
      NestedNames(Message("Table.Metrics")),
      (std::vector<std::string>{"TableTimeSeriesMetrics", "TimeSeriesMetrics", "TableMetrics"}));
  // Metrics is nested inside Partition here, and its own nested types are listed by a separate
  // call, because NestedNames does not recurse.
  EXPECT_EQ(NestedNames(Message("Partition")),
            (std::vector<std::string>{"PartitionBoundary", "Metrics"}));
  EXPECT_EQ(NestedNames(Message("Partition.Metrics")),
            (std::vector<std::string>{"PartitionTimeSeriesMetrics", "TimeSeriesMetrics",
                                      "PartitionMetrics"}));
  EXPECT_EQ(NestedNames(Message("FROVCatalog.Metrics")),
            (std::vector<std::string>{"CatalogTimeSeriesMetrics", "TimeSeriesMetrics",
                                      "CatalogMetrics"}));

  // The recommendation file's message order.
  EXPECT_EQ(MessageNames(File(kRecommendations)),
            (std::vector<std::string>{"SortParameters",
                                      "HealthScore",
                                      "ClusterHealthScore",
                                      "RecommendationContext",
                                      "StatsRecommendation",
                                      "IndexRecommendation",
                                      "ConfigurationRecommendation",
                                      "SecurityRecommendation",
                                      "ListStatsRecommendationsRequest",
                                      "ListStatsRecommendationsResponse",
                                      "ListIndexRecommendationsRequest",
                                      "ListIndexRecommendationsResponse",
                                      "ListConfigurationRecommendationsRequest",
                                      "ListConfigurationRecommendationsResponse",
                                      "ListSecurityRecommendationsRequest",
                                      "ListSecurityRecommendationsResponse",
                                      "PatchRecommendationsStatusRequest",
                                      "PatchEstateRecommendationsStatusRequest",
                                      "ListHealthScoresResponse",
                                      "HealthScoreFilter",
                                      "ListHealthScoresRequest",
                                      "IndexRecommendationsInterval",
                                      "PatchIndexRecommendationsSettingRequest",
                                      "GetIndexRecommendationsSettingsResponse",
                                      "StatsRecommendationsInterval",
                                      "PatchStatsRecommendationsSettingRequest",
                                      "GetStatsRecommendationsSettingsResponse"}));
}

// The table type the table-schema record maps onto, and the directions and
// zeros that differ from file to file.
TEST(BrowsingSchemas, EnumerationsByNameAndNumber) {
  // The rows are exact lists, so an added value fails until it is entered here. The sort
  // directions show why numbers must not be carried between enumerations: 1 is SORT_ASC in the
  // shared SortDir but DESC in SortParameters.SortDir. Where ASC is 0, a direction that was never
  // set also reads as ascending, while the others have an unspecified value for that case.
  const std::vector<std::pair<std::string, Values>> wants = {
      {"TableType",
       {{"TABLE_TYPE_UNSPECIFIED", 0},
        {"HEAP", 1},
        {"DELTA", 2},
        {"ICEBERG", 3},
        {"HTAP", 4},
        {"TIERED", 5},
        {"PARTITIONED", 6},
        {"VIEW", 7},
        {"FOREIGN_TABLE", 8},
        {"MATERIALIZED_VIEW", 9}}},
      {"SortDir", {{"SORT_UNSPECIFIED", 0}, {"SORT_ASC", 1}, {"SORT_DESC", 2}}},
      {"SortParameters.SortDir", {{"ASC", 0}, {"DESC", 1}}},
      {"ListClusterReportsRequestSortParams.SortDir",
       {{"SORT_DIR_UNSPECIFIED", 0}, {"ASC", 1}, {"DESC", 2}}},
      {"ListCatalogRequestSortParams.SortDir", {{"ASC", 0}, {"DESC", 1}}},
      {"ListCatalogRequestSortParams.SortKey", {{"NAME", 0}}},
      {"BroadcastNotificationSortParams.SortDir", {{"ASC", 0}, {"DESC", 1}}},
      {"Status", {{"STATUS_PENDING", 0}, {"STATUS_IGNORED", 1}, {"STATUS_APPLIED", 2}}},
      {"ClusterType",
       {{"CLUSTER_TYPE_UNSPECIFIED", 0}, {"CLUSTER_TYPE_MVK", 1}, {"CLUSTER_TYPE_PSR", 2}}},
      {"HealthScoreFilter.FilterKey", {{"DATABASES", 0}, {"SCHEMAS", 1}, {"TABLES", 2}}},
      {"ListPartitionsRequest.SortParams.SortKey",
       {{"SORT_KEY_UNSPECIFIED", 0}, {"NAME", 1}, {"BOUNDARY", 2}}},
      {"ListTablesRequest.SortParams.SortKey", {{"SORT_KEY_UNSPECIFIED", 0}, {"NAME", 1}}},
      {"NotificationsCredentialsWebhook.HttpMethod", {{"UNKNOWN", 0}, {"POST", 1}, {"PUT", 2}}},
      {"ClusterReportDocumentFormat",
       {{"CLUSTER_REPORT_DOCUMENT_FORMAT_UNSPECIFIED", 0}, {"PDF", 1}}},
  };
  // Each mismatch is reported under its enumeration's name and the loop goes on, but a name that
  // is not registered throws in Enum and ends the test at that row.
  for (const auto& [name, values] : wants) EXPECT_EQ(EnumValues(Enum(name)), values) << name;

  // Every SortParams of the schema service takes the shared direction.
  for (std::string m :
       {"ListDatabasesRequest", "ListSchemasRequest", "ListTablesRequest", "ListTableRefsRequest",
        "ListPartitionsRequest", "ListCatalogsRequest", "ListTablesForCatalogRequest"}) {
    // Each request declares its own nested SortParams, so the seven messages are distinct types
    // that could drift apart. Comparing the enumeration's full name proves they share one
    // direction, since a SortDir nested in one of the requests would carry that request's name in
    // its path.
    EXPECT_EQ(Field(m + ".SortParams", "sort_dir").enum_type()->full_name(), "sentr.api.v1.SortDir")
        << m;
  }
  // The enumeration the generated code gives the agent's table-schema mapping.
  EXPECT_EQ(v1::TableType_Name(v1::MATERIALIZED_VIEW), "MATERIALIZED_VIEW");
  // This reads the constant from the generated C++ header, while the table above reads the
  // registered descriptor, so the number is held on both sides.
  EXPECT_EQ(v1::FOREIGN_TABLE, 8);
}

// Field numbers and types that leave the listing conventions, leave gaps or
// differ between records of one shape.
TEST(BrowsingSchemas, IrregularNumbersAndTypes) {
  // Each row lists a message's complete fields, so a field added to one of these messages fails
  // the test until it is entered here with its number.
  struct Want {
    std::string message;
    std::vector<std::pair<std::string, int>> fields;  // every field, in declaration order
  };
  // The catalog listings declare previous_page_index as 11004 between 1004 and 1005, so the
  // expected lists are deliberately not sorted by number. The configuration and security rows hold
  // the same eight names but number them differently from 4 on: sql_command is 4 in one and 8 in
  // the other. Making the rows agree would change the wire format of one of them.
  const std::vector<Want> wants = {
      {"Table.Metrics.TableTimeSeriesMetrics", {{"disk_size", 2}, {"object_size", 3}}},
      {"Partition.Metrics.PartitionTimeSeriesMetrics",
       {{"disk_size", 2}, {"object_size", 3}, {"row_count", 4}}},
      {"ListClusterReportsMetadataResponse.Data.Node",
       {{"project_id", 1}, {"resource_id", 2}, {"node_id", 3}, {"role", 4}, {"mvk_role", 21}}},
      {"ListCatalogResponse",
       {{"data", 1},
        {"next_page_index", 1003},
        {"prev_page_index", 1004},
        {"previous_page_index", 11004},
        {"total_items", 1005}}},
      {"ListCatalogEstateResponse",
       {{"data", 1},
        {"next_page_index", 1003},
        {"prev_page_index", 1004},
        {"previous_page_index", 11004},
        {"total_items", 1005}}},
      {"ConfigurationRecommendation",
       {{"ctx", 1},
        {"name", 2},
        {"recommendation", 3},
        {"sql_command", 4},
        {"weight", 5},
        {"value", 6},
        {"recommended_value", 7},
        {"summary", 8}}},
      {"SecurityRecommendation",
       {{"ctx", 1},
        {"name", 2},
        {"recommendation", 3},
        {"weight", 4},
        {"value", 5},
        {"recommended_value", 6},
        {"summary", 7},
        {"sql_command", 8}}},
      // One-ofs that begin at 2, number 1 unused.
      {"PatchCredentialsForNotificationSystemRequest",
       {{"webhook_credentials", 2}, {"email_credentials", 3}, {"pagerduty_credentials", 4}}},
      {"GetCredentialsForNotificationSystemResponse",
       {{"webhook", 2}, {"email", 3}, {"pagerduty", 4}}},
      {"GetProjectCredentialsForNotificationSystemResponse",
       {{"webhook", 2}, {"email", 3}, {"pagerduty", 4}}},
      {"PatchProjectCredentialsForNotificationSystemRequest",
       {{"project_id", 1},
        {"webhook_credentials", 2},
        {"email_credentials", 3},
        {"pagerduty_credentials", 4}}},
      {"ListScheduledBroadcastNotificationsResponse",
       {{"data", 1}, {"next_page_index", 1003}, {"prev_page_index", 1004}, {"total_items", 1005}}},
  };
  for (const Want& w : wants) {
    const pb::Descriptor& m = Message(w.message);
    // field(i) counts in declaration order, not by number, so ListCatalogResponse comes out as 1,
    // 1003, 1004, 11004, 1005. Sorting here would hide a field that moved within its message.
    std::vector<std::pair<std::string, int>> fields;
    for (int i = 0; i < m.field_count(); ++i)
      fields.emplace_back(m.field(i)->name(), m.field(i)->number());
    EXPECT_EQ(fields, w.fields) << w.message;
  }
  // ListTableRefsRequest numbers its path fields against their path order.
  EXPECT_EQ(Field("ListTableRefsRequest", "schema_name").number(), 4);
  EXPECT_EQ(Field("ListTableRefsRequest", "database_name").number(), 5);

  // The one-ofs whose members begin at 2.
  for (std::string m : {"PatchCredentialsForNotificationSystemRequest",
                        "GetCredentialsForNotificationSystemResponse",
                        "GetProjectCredentialsForNotificationSystemResponse",
                        "PatchProjectCredentialsForNotificationSystemRequest"}) {
    // The count includes the synthetic one-of that protobuf creates for each proto3 optional
    // field, so adding an optional field to one of these messages fails here too. It is an ASSERT
    // because the next line takes the one-of at index 0, and a failure ends the whole test, not
    // just this round of the loop.
    ASSERT_EQ(Message(m).oneof_decl_count(), 1) << m;
    EXPECT_EQ(Message(m).oneof_decl(0)->field(0)->number(), 2) << m;
    // Number 1 is declared in just one of the four messages, the project patch request, where
    // project_id holds it outside the one-of. In the other three the lookup has to return null, so
    // the comparison expects true for that one name and false otherwise.
    EXPECT_EQ(Message(m).FindFieldByNumber(1) != nullptr,
              m == "PatchProjectCredentialsForNotificationSystemRequest")
        << m;
  }
  // The two responses have the same members and numbers but name their one-of differently. The
  // name never reaches the wire, yet generated code depends on it: callers switch on
  // credentials_case() in one and data_case() in the other, so renaming either breaks their build.
  EXPECT_EQ(Message("GetCredentialsForNotificationSystemResponse").oneof_decl(0)->name(),
            "credentials");
  EXPECT_EQ(Message("GetProjectCredentialsForNotificationSystemResponse").oneof_decl(0)->name(),
            "data");

  // The status requests take unsigned ids; the context reports a signed one.
  EXPECT_EQ(Field("PatchRecommendationsStatusRequest", "rec_id").type(),
            pb::FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(Field("PatchEstateRecommendationsStatusRequest", "recommendation_id").type(),
            pb::FieldDescriptor::TYPE_UINT64);
  // Both types travel as varints and agree for ids from zero up to the largest signed value. Past
  // that they part: a signed -1 copied into one of the unsigned request fields becomes
  // 18446744073709551615. Code that passes an id from the context to a status request crosses this
  // boundary.
  EXPECT_EQ(Field("RecommendationContext", "recommendation_id").type(),
            pb::FieldDescriptor::TYPE_INT64);
  // The e-mail port is text in the credentials and a number in the channel record.
  EXPECT_EQ(Field("NotificationsCredentialsEmail", "port").type(),
            pb::FieldDescriptor::TYPE_STRING);
  // The two ports differ on the wire as well, length-delimited text against a varint, so a value
  // has to be converted when it moves between the records and the text may not be a number.
  EXPECT_EQ(Field("EmailConfig", "port").type(), pb::FieldDescriptor::TYPE_UINT32);
  // Thirty-two bits cap the count at 4294967295. In JSON the width shows too: a 32-bit integer is
  // written as a number, a 64-bit one as a quoted string.
  EXPECT_EQ(Field("SQLQueryResponse", "total_row_count").type(), pb::FieldDescriptor::TYPE_UINT32);
}

// One-of members that repeat the names of their parents' fields.
TEST(BrowsingSchemas, OneOfMembersNamedLikeTheirParentsFields) {
  struct Want {
    std::string message, member, oneof, type, json;
  };
  // Two of the rows call the member table_metrics and two call it time_series, and the partition
  // row uses table_metrics although its type is PartitionTimeSeriesMetrics. The member's name
  // therefore does not tell which record it holds, so the full type name is checked beside it.
  const std::vector<Want> wants = {
      {"Table.Metrics.TimeSeriesMetrics", "table_metrics", "data",
       "sentr.api.v1.Table.Metrics.TableTimeSeriesMetrics", "tableMetrics"},
      {"Partition.Metrics.TimeSeriesMetrics", "table_metrics", "data",
       "sentr.api.v1.Partition.Metrics.PartitionTimeSeriesMetrics", "tableMetrics"},
      {"FROVCatalog.Metrics.TimeSeriesMetrics", "time_series", "data",
       "sentr.api.v1.FROVCatalog.Metrics.CatalogTimeSeriesMetrics", "timeSeries"},
      {"CatalogTable.Metrics.TimeSeriesMetrics", "time_series", "data",
       "sentr.api.v1.CatalogTable.Metrics.CatalogTableTimeSeriesMetrics", "timeSeries"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.message);
    const pb::FieldDescriptor& f = Field(w.message, w.member);
    // real_containing_oneof is null for the synthetic one-of behind a proto3 optional field, so
    // this passes only for a one-of written in the schema. It has to hold before the next line
    // dereferences the result.
    ASSERT_NE(f.real_containing_oneof(), nullptr);
    EXPECT_EQ(f.real_containing_oneof()->name(), w.oneof);
    EXPECT_EQ(f.message_type()->full_name(), w.type);
    EXPECT_EQ(f.json_name(), w.json);
    const pb::FieldDescriptor& error = Field(w.message, "error");
    // Comparing pointers is enough, because a pool keeps one descriptor object per one-of. Sharing
    // it makes a time-series entry carry either values or an error: setting one clears the other,
    // as the JsonForms test shows.
    EXPECT_EQ(error.real_containing_oneof(), f.real_containing_oneof());
    EXPECT_EQ(error.message_type()->full_name(), "sentr.api.v1.Error");
  }
  // The same names on the parents, outside any one-of.
  EXPECT_EQ(Field("FROVCatalog.Metrics", "time_series").containing_oneof(), nullptr);
  EXPECT_EQ(Field("CatalogTable.Metrics", "table_metrics").message_type()->field_count(), 0);
  // These record types declare no fields, so all they can tell a reader is whether they are
  // present. The WireForms test shows that such an empty record still takes bytes.
  EXPECT_EQ(Field("Partition.Metrics", "partition_metrics").message_type()->field_count(), 0);
}

// Which fields track presence: every list request's paging and search text,
// the write-catalog name, the dispatch scope, the broadcast listing's
// previous page, and, against them, the catalog listings' plain q and the
// broadcast listing's plain paging.
TEST(BrowsingSchemas, Presence) {
  // has_presence is true for singular message fields, one-of members and proto3 optional scalars,
  // and false for repeated fields and plain proto3 scalars. Table.frov passes through its message
  // type alone, while a scalar such as catalog_name needs the optional marker or a one-of. The
  // list is not const because the loops below extend it.
  std::vector<std::pair<std::string, std::string>> with = {
      {"GetWriteCatalogResponse", "catalog_name"},
      {"DispatchScope", "organization"},
      {"DispatchScope", "user"},
      {"DispatchScope", "project_ids"},
      {"ListScheduledBroadcastNotificationsResponse", "prev_page_index"},
      {"ListScheduledBroadcastNotificationsResponse", "next_page_index"},
      {"ListScheduledBroadcastNotificationsRequest", "q"},
      {"ListClusterReportsMetadataResponse.Data.Node", "mvk_role"},
      {"ListCatalogResponse", "prev_page_index"},
      {"ListCatalogResponse", "previous_page_index"},
      {"ConvertToTieredTableRequest", "retention_period"},
      {"ConvertToTieredTableRequest", "minimum_advance_partitions"},
      {"ConvertToTieredTableRequest", "maximum_advance_partitions"},
      {"ConvertToTieredTableRequest", "drop_after_retention_period"},
      {"Table", "frov"},
  };
  // Eleven requests times four fields add 44 pairs to the 15 written above. Presence lets a server
  // tell a page_index of 0 that was sent from one that was left out.
  for (std::string m :
       {"ListDatabasesRequest", "ListSchemasRequest", "ListTablesRequest", "ListTableRefsRequest",
        "ListPartitionsRequest", "ListCatalogsRequest", "ListTablesForCatalogRequest",
        "ListStatsRecommendationsRequest", "ListIndexRecommendationsRequest",
        "ListConfigurationRecommendationsRequest", "ListSecurityRecommendationsRequest"}) {
    for (std::string f : {"page_index", "page_size", "sort_params", "q"}) with.emplace_back(m, f);
  }
  // The seven responses of the schema service add 14 more pairs, 73 in all. With presence, a
  // missing neighbour page can be told from page 0.
  for (std::string m : {"ListDatabasesResponse", "ListSchemasResponse", "ListTablesResponse",
                        "ListTableRefsResponse", "ListPartitionsResponse", "ListCatalogsResponse",
                        "ListTablesForCatalogResponse"}) {
    with.emplace_back(m, "next_page_index");
    with.emplace_back(m, "previous_page_index");
  }
  for (const auto& [m, f] : with) EXPECT_TRUE(Field(m, f).has_presence()) << m << "." << f;

  // For these fields, unset and zero look the same to a reader. An absent read_only arrives as
  // false and an absent total_items as 0, so no code may rely on telling them apart. Marking one
  // of them optional would change the generated accessors and fail here.
  const std::vector<std::pair<std::string, std::string>> without = {
      {"ListCatalogRequest", "q"},
      {"ListCatalogEstateRequest", "q"},
      {"ListScheduledBroadcastNotificationsRequest", "page_index"},
      {"ListScheduledBroadcastNotificationsRequest", "page_size"},
      {"ListScheduledBroadcastNotificationsResponse", "total_items"},
      {"ListDatabasesResponse", "total_items"},
      {"SQLQueryOptions", "read_only"},
      {"Table.Metrics.TableMetrics", "knowledgebase_count"},
  };
  for (const auto& [m, f] : without) EXPECT_FALSE(Field(m, f).has_presence()) << m << "." << f;
}

// When a field carries no validation rule, GetExtension returns an empty rule message whose
// required() is false, so the helper works on every field without a check first. It reads only the
// buf.validate rule; the schemas' own field_behavior option is separate and is tested directly
// further down.
bool Required(const pb::FieldDescriptor& f) {
  return f.options().GetExtension(buf::validate::field).required();
}

// The catalog file's rules: every single-project request checks its project
// and catalog identifiers, the responses require their data and totals, the
// estate listing leaves its project list free.
TEST(BrowsingSchemas, CatalogValidationRules) {
  // The raw string keeps the backslash of \w as written, so this text can be compared with the
  // rule in the schema and compiled as a regular expression below without a second copy.
  const std::string kPattern = R"(^prj_\w{16}$)";
  for (std::string m : {"CreateCatalogRequest", "ListCatalogRequest", "ReadCatalogRequest",
                        "UpdateCatalogRequest", "DeleteCatalogRequest"}) {
    SCOPED_TRACE(m);
    const pb::FieldDescriptor& project = Field(m, "project_id");
    EXPECT_TRUE(Required(project));
    // This compares the text of the pattern, not what it accepts. A field with no string rules
    // would yield an empty pattern and fail as well.
    EXPECT_EQ(project.options().GetExtension(buf::validate::field).string().pattern(), kPattern);
    // The lookup goes through the descriptor and not through Field, because null is the right
    // answer for two of the five requests and Field would throw on it.
    const pb::FieldDescriptor* catalog = Message(m).FindFieldByName("catalog_id");
    // Creating and listing have no existing catalog to name, so the absence of catalog_id is
    // checked for these two and the rest of the round is skipped. Without the continue, the ASSERT
    // below would fail on the null pointer and end the test.
    if (m == "CreateCatalogRequest" || m == "ListCatalogRequest") {
      EXPECT_EQ(catalog, nullptr);
      continue;
    }
    ASSERT_NE(catalog, nullptr);
    EXPECT_TRUE(Required(*catalog));
    EXPECT_TRUE(catalog->options().GetExtension(buf::validate::field).string().uuid());
  }
  for (std::string m : {"CreateCatalogResponse", "ReadCatalogResponse", "UpdateCatalogResponse",
                        "ListCatalogResponse", "ListCatalogEstateResponse"}) {
    EXPECT_TRUE(Required(Field(m, "data"))) << m;
  }
  EXPECT_TRUE(Required(Field("ListCatalogResponse", "total_items")));
  EXPECT_TRUE(Required(Field("ListCatalogEstateResponse", "total_items")));
  // HasExtension is stricter than a negated Required: it fails if the field carries any validation
  // rule at all, for instance a pattern on the items, and not only if it is required.
  EXPECT_FALSE(Field("ListCatalogEstateRequest", "project_ids")
                   .options()
                   .HasExtension(buf::validate::field));
  EXPECT_TRUE(Required(Field("CreateCatalogRequest", "name")));

  // The pattern, as the published rule reads it (RE2; \w is ASCII here).
  const std::regex pattern(kPattern);
  // The rule wants the lower-case prefix and then exactly 16 letters, digits or underscores, 20
  // characters in all. The rejected rows each break one part of it: 15 characters after the
  // prefix, 17 of them, a hyphen among 16, an upper-case prefix, and the empty string.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"prj_abcdefghijklmnop", true},
      {"prj_0123456789_ABCDE", true},
      {"prj_abcdefghijklmno", false},
      {"prj_abcdefghijklmnopq", false},
      {"prj_abcdefghijklmn-p", false},
      {"PRJ_abcdefghijklmnop", false},
      {"", false},
  };
  // regex_match accepts only if the whole string fits, so the anchors make no difference to these
  // results. They do matter to an engine that searches within the string, and for that reason the
  // exact text is compared above as well.
  for (const auto& [id, ok] : ids) EXPECT_EQ(std::regex_match(id, pattern), ok) << id;

  // Where the field behaviour stands and where it does not.
  EXPECT_FALSE(Field("ListCatalogRequestSortParams", "sort_key")
                   .options()
                   .HasExtension(sentr::api::field_behavior));
  EXPECT_FALSE(
      Field("SortParameters", "sort_dir").options().HasExtension(sentr::api::field_behavior));
  // ListCatalogsResponse belongs to the schema service, while ListCatalogResponse, checked above,
  // belongs to the catalog file. The names differ by one letter and the rules differ too: this
  // data field carries no field_behavior, whereas the other's data is required through
  // buf.validate.
  EXPECT_FALSE(
      Field("ListCatalogsResponse", "data").options().HasExtension(sentr::api::field_behavior));
  EXPECT_TRUE(Field("ListTablesResponse", "data")
                  .options()
                  .GetExtension(sentr::api::field_behavior)
                  .required());
  // The cluster report responses state the requirement through buf.validate and not through
  // field_behavior as ListTablesResponse does, so the Required helper applies here.
  EXPECT_TRUE(Required(Field("ListClusterReportsResponse", "data")));
  EXPECT_TRUE(Required(Field("DownloadClusterReportResponse", "document")));
}

// The notification file marks exactly its secrets: the credentials' and
// channel records' passwords, tokens, routing keys and headers, and the
// Slack webhook address, which itself grants posting to the channel.
TEST(BrowsingSchemas, NotificationSensitiveFields) {
  // A set makes the comparison independent of the order in which messages are visited. Since it is
  // compared whole, both a secret that loses its mark and a new mark not listed below make the
  // test fail.
  std::set<std::string> marked;
  const pb::FileDescriptor& f = File(kNotification);
  std::vector<const pb::Descriptor*> stack;
  for (int i = 0; i < f.message_type_count(); ++i) stack.push_back(f.message_type(i));
  // The walk starts from the top-level messages and pushes the nested types of each one it takes
  // off, so marked fields are found at any depth. Each type has one parent and is therefore
  // visited once, and the loop ends when no nested types are left.
  while (!stack.empty()) {
    const pb::Descriptor* m = stack.back();
    stack.pop_back();
    for (int i = 0; i < m->nested_type_count(); ++i) stack.push_back(m->nested_type(i));
    for (int i = 0; i < m->field_count(); ++i) {
      if (m->field(i)->options().GetExtension(sentr::api::sensitive)) {
        // The entry uses the message's short name, so a nested message is listed without its
        // parents. Expected entries below have to be written in that form.
        marked.insert(m->name() + "." + m->field(i)->name());
      }
    }
  }
  // When a secret is added to the notification schema, mark it there and enter it here. This check
  // sees only marked fields, so it cannot point out a new secret that was left unmarked.
  EXPECT_EQ(marked, (std::set<std::string>{
                        "NotificationsCredentialsWebhook.bearer_token",
                        "NotificationsCredentialsWebhook.headers",
                        "NotificationsCredentialsWebhook.additional_headers",
                        "WebhookLogin.password",
                        "NotificationsCredentialsEmail.password",
                        "EmailConfig.password",
                        "ServiceNowConfig.password",
                        "NotificationsCredentialsPagerDuty.routing_key",
                        "PagerDutyConfig.routing_key",
                        "SlackConfig.api_token",
                        "SlackConfig.webhook_url",
                    }));
  // The address keeps its field behaviour beside the mark.
  EXPECT_TRUE(Field("SlackConfig", "webhook_url")
                  .options()
                  .GetExtension(sentr::api::field_behavior)
                  .required());
}

// Differences that only show in bytes.
TEST(BrowsingSchemas, WireForms) {
  // A present mvk_role of the zero value is on the wire; an absent one is not.
  v1::ListClusterReportsMetadataResponse::Data::Node node;
  // The empty baseline shows that the three bytes below come from setting the role and from
  // nothing else.
  EXPECT_EQ(node.ByteSizeLong(), 0u);
  node.set_mvk_role(sentr::model::MVK_INSTANCE_ROLE_UNKNOWN);
  // The tag is 21 * 8 + 0 = 168, which does not fit in seven bits and is written as a8 01; the
  // value 0 follows as one byte. The length is passed explicitly because building a string from
  // the bare literal would stop at the zero byte and compare only two. Without presence, the zero
  // role would not be written at all.
  EXPECT_EQ(node.SerializeAsString(), std::string("\xa8\x01\x00", 3));  // field 21, varint 0

  // A present empty partition_metrics encodes as an empty embedded message.
  v1::Partition::Metrics metrics;
  // Calling the mutable accessor is enough to make the field present, even though nothing is set
  // inside it.
  metrics.mutable_partition_metrics();
  // Here 0a is field 1 with wire type 2, that is 1 * 8 + 2 = 10, and 00 is the length of the empty
  // message.
  EXPECT_EQ(metrics.SerializeAsString(), std::string("\x0a\x00", 2));
  v1::Partition::Metrics decoded;
  ASSERT_TRUE(decoded.ParseFromString(metrics.SerializeAsString()));
  EXPECT_TRUE(decoded.has_partition_metrics());

  // Field 1, which the time-series values do not declare, survives a round trip.
  v1::Table::Metrics::TableTimeSeriesMetrics values;
  // The tags are 10 for field 2 and 08 for field 1, both varints. The undeclared field is put last
  // on purpose: C++ writes the known fields first and appends the unknown ones, so only this order
  // comes back byte for byte. With field 1 in front, the final comparison would fail although
  // nothing was lost.
  const std::string with_one = std::string("\x10\x2a\x08\x07", 4);  // disk_size: 42, 1: 7
  ASSERT_TRUE(values.ParseFromString(with_one));
  EXPECT_EQ(values.disk_size(), 42);
  EXPECT_FALSE(values.has_object_size());
  // Unknown fields are reached through reflection because the generated class has no accessor for
  // them. The count of one shows that field 1 was kept aside and not taken for one of the declared
  // sizes.
  EXPECT_EQ(values.GetReflection()->GetUnknownFields(values).field_count(), 1);
  EXPECT_EQ(values.SerializeAsString(), with_one);

  // Configuration and security records do not read each other's bytes.
  v1::ConfigurationRecommendation configuration;
  // The command is written under number 4, which is weight in the security record; that record
  // looks for its own sql_command under 8.
  configuration.set_sql_command("ALTER SYSTEM SET work_mem = '64MB'");
  v1::SecurityRecommendation security;
  // Parsing succeeds because the wire format carries field numbers but no message type. Mixing up
  // the two records therefore gives no error, only a command that reads as empty, so a successful
  // parse does not prove the right type was used.
  ASSERT_TRUE(security.ParseFromString(configuration.SerializeAsString()));
  EXPECT_EQ(security.sql_command(), "");

  // An empty byte string inside a row keeps its position.
  v1::SQLResponseRow row;
  // Each element of a repeated string or bytes field is written with its own tag and length, so an
  // empty one still takes up a place. A plain singular field set to empty would be left out
  // instead. If empty cells were dropped, "c" would move from index 2 to index 1 and land under
  // the wrong column.
  row.add_row("a");
  row.add_row("");
  row.add_row("c");
  v1::SQLResponseRow row_back;
  ASSERT_TRUE(row_back.ParseFromString(row.SerializeAsString()));
  EXPECT_EQ(row_back.row_size(), 3);
  EXPECT_EQ(row_back.row(1), "");

  // A project catalog kind with no fields is still a set case.
  v1::CreateCatalogRequest create;
  // Nothing is set inside the member; choosing it is the whole message. Code that creates a
  // catalog must therefore look at catalog_case() and not at the member's contents.
  create.mutable_project_catalog();
  v1::CreateCatalogRequest create_back;
  ASSERT_TRUE(create_back.ParseFromString(create.SerializeAsString()));
  EXPECT_EQ(create_back.catalog_case(), v1::CreateCatalogRequest::kProjectCatalog);
  // Both kinds are members of the catalog one-of, so touching the second through its mutable
  // accessor drops the first. Calling such an accessor just to look at a member would change the
  // request.
  create_back.mutable_mvk_dg_catalog();
  EXPECT_FALSE(create_back.has_project_catalog());

  // An unset status reads as pending, an unlisted one travels as its number.
  v1::PatchRecommendationsStatusRequest status;
  // STATUS_PENDING is the zero value, so a patch request whose status was forgotten cannot be told
  // by its value from one that asks for pending.
  EXPECT_EQ(status.status(), v1::STATUS_PENDING);
  // Proto3 enumerations are open: 7 lies outside the declared 0 to 2 but is kept through
  // serialization and parsing. Code that switches on a received status needs a branch for numbers
  // it does not know.
  status.set_status(static_cast<v1::Status>(7));
  v1::PatchRecommendationsStatusRequest status_back;
  ASSERT_TRUE(status_back.ParseFromString(status.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(status_back.status()), 7);
}

// JSON carries the enumeration names and the renamed one-of members.
TEST(BrowsingSchemas, JsonForms) {
  v1::Partition::Metrics::TimeSeriesMetrics series;
  // row_count is a 64-bit integer, which protobuf's JSON writes as a quoted string, hence "3" and
  // not 3. The two unset sizes do not appear, and the keys are the lowerCamelCase names checked
  // earlier through json_name().
  series.mutable_table_metrics()->set_row_count(3);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(series, &json).ok());
  EXPECT_EQ(json, R"({"tableMetrics":{"rowCount":"3"}})");
  series.mutable_error()->set_details("no metrics yet");
  EXPECT_FALSE(series.has_table_metrics());

  v1::DownloadClusterReportRequest download;
  download.set_format(v1::PDF);
  // MessageToJsonString appends to its output string, so the buffer has to be emptied before each
  // reuse. Otherwise this result would follow the series JSON and the comparison would fail.
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(download, &json).ok());
  // JSON gives an enumeration by its declared name and not its number, so renaming PDF would break
  // JSON clients even though the binary form stayed the same.
  EXPECT_EQ(json, R"({"format":"PDF"})");

  v1::ListCatalogResponse both;
  both.set_prev_page_index(2);
  // The zero is set explicitly and appears in the output because the field tracks presence; a
  // plain scalar holding 0 would be left out. The two similar names are separate fields with their
  // own numbers, 1004 and 11004, so setting one leaves the other alone.
  both.set_previous_page_index(0);
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(both, &json).ok());
  // Neither data nor total_items is set, although the rules require both, and the message still
  // converts. Serialization does not run the validation rules; a caller who needs them enforced
  // has to run a validator.
  EXPECT_EQ(json, R"({"prevPageIndex":2,"previousPageIndex":0})");
}

}  // namespace
}  // namespace sentrel::proto::browsing_schemas
