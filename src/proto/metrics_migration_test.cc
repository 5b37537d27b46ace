// The platform's metric, alert-configuration and performance-diagnostic
// schemas with their public services, and the public data-migration schema,
// checked over their registered descriptors where a hand-written
// transcription goes wrong silently: counts, imports and declaration order,
// field numbers declared out of order or far apart, the zero values that are
// real values, the enumerations that keep their value validation, the named
// bodies and the methods' own error codes, and the few forms that only show
// in bytes or JSON. Also the totals of the whole public service set, by file.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "google/api/annotations.pb.h"
#include "kvo-api-yrle-alerts-configuration/resources.pb.h"
#include "kvo-api-yrle-metric/api.pb.h"
#include "kvo-api-yrle-metric/resources.pb.h"
#include "kvo-api-yrle-pd/api.pb.h"
#include "sentr/api/field.pb.h"
#include "sentr/api/http.pb.h"
#include "sentr/public/v1/ferrow_ui_service.pb.h"

namespace sentrel::proto::metrics_migration_schemas {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentr::api::v1;

// Generated code registers its schema in this pool when it is linked in, so a failed lookup below
// can mean a schema left out of the link as well as a wrong name.
const pb::DescriptorPool& MmPool() { return *pb::DescriptorPool::generated_pool(); }

// This and the four lookups below throw instead of returning null, so callers can use the result
// at once. gtest turns the exception into a failure of the running test and goes on with the next
// one.
const pb::FileDescriptor& MmFile(const std::string& name) {
  const pb::FileDescriptor* f = MmPool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// Names are full names without a leading dot; a nested message is named through its parent, as in
// sentr.api.v1.GetMigrationMetricsInfoResponse.MetricInfoEntry.
const pb::Descriptor& MmMessage(const std::string& full_name) {
  const pb::Descriptor* d = MmPool().FindMessageTypeByName(full_name);
  if (d == nullptr) throw std::runtime_error("no message " + full_name);
  return *d;
}

// `field` is the name in the schema, such as total_items, not the JSON name totalItems. An unknown
// message is reported by MmMessage before the field is looked up.
const pb::FieldDescriptor& MmField(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = MmMessage(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

const pb::EnumDescriptor& MmEnum(const std::string& full_name) {
  const pb::EnumDescriptor* e = MmPool().FindEnumTypeByName(full_name);
  if (e == nullptr) throw std::runtime_error("no enum " + full_name);
  return *e;
}

const pb::MethodDescriptor& MmMethod(const std::string& full_name) {
  const pb::MethodDescriptor* m = MmPool().FindMethodByName(full_name);
  if (m == nullptr) throw std::runtime_error("no method " + full_name);
  return *m;
}

void MmVisit(const pb::Descriptor& m, std::vector<const pb::Descriptor*>* out) {
  // For each map field protoc adds a nested entry message that the schema does not declare.
  // Counting them would spoil the totals: MetricInfo.metadata alone would make the 17 messages of
  // its file 18.
  if (m.options().map_entry()) return;
  out->push_back(&m);
  for (int i = 0; i < m.nested_type_count(); ++i) MmVisit(*m.nested_type(i), out);
}

// Every message of a file, nested ones included, map entries left out.
std::vector<const pb::Descriptor*> MmMessages(const pb::FileDescriptor& f) {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < f.message_type_count(); ++i) MmVisit(*f.message_type(i), &out);
  return out;
}

// Enumerations stand at file level or inside a message. The file's own come first, then those of
// each message in MmMessages order; map entries declare none, so leaving them out loses nothing.
std::vector<const pb::EnumDescriptor*> MmEnums(const pb::FileDescriptor& f) {
  std::vector<const pb::EnumDescriptor*> out;
  for (int i = 0; i < f.enum_type_count(); ++i) out.push_back(f.enum_type(i));
  for (const pb::Descriptor* m : MmMessages(f)) {
    for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  }
  return out;
}

// Numbers in the order of declaration, not sorted: a field 3 declared after field 6 comes after it
// here too. Members of one-ofs stand at their place among the others.
std::vector<int> MmNumbers(const pb::Descriptor& m) {
  std::vector<int> out;
  for (int i = 0; i < m.field_count(); ++i) out.push_back(m.field(i)->number());
  return out;
}

// Default print options: no white space, lower camel case names, and fields without presence left
// out at their zero value, so an empty message gives {}.
std::string MmJson(const pb::Message& m) {
  std::string out;
  if (!pb::util::MessageToJsonString(m, &out).ok()) throw std::runtime_error("no JSON");
  return out;
}

// A method without the option gives an empty rule instead of an error, so the comparison with the
// wanted path is what fails. The reference stays good because the options belong to the pool.
const google::api::HttpRule& MmBinding(const std::string& method) {
  return MmMethod(method).options().GetExtension(google::api::http);
}

// Paths relative to the import root. They serve as lookup keys and, in the first test, as expected
// imports, so they have to match the text of the import statements exactly.
constexpr char kMetricResources[] = "kvo-api-yrle-metric/resources.proto";
constexpr char kMetricApi[] = "kvo-api-yrle-metric/api.proto";
constexpr char kMetricService[] = "kvo-api-yrle-metric/kvo_api_yrle_metric.proto";
constexpr char kPublicMetric[] = "sentr/public/v1/metric.proto";
constexpr char kAlertsResources[] = "kvo-api-yrle-alerts-configuration/resources.proto";
constexpr char kAlertsApi[] = "kvo-api-yrle-alerts-configuration/api.proto";
constexpr char kAlertsService[] =
    "kvo-api-yrle-alerts-configuration/kvo_api_yrle_alerts_configuration.proto";
constexpr char kPublicAlerts[] = "sentr/public/v1/alerts_configuration.proto";
constexpr char kPdResources[] = "kvo-api-yrle-pd/resources.proto";
constexpr char kPdApi[] = "kvo-api-yrle-pd/api.proto";
constexpr char kPublicPd[] = "sentr/public/v1/pd.proto";
constexpr char kFerrow[] = "sentr/public/v1/ferrow_ui_service.proto";

TEST(MetricsMigrationSchemas, CountsImportsAndServices) {
  struct Want {
    // An empty service means that the file declares none; its method count is then not looked at.
    std::string file, package, service;
    // Nested declarations are counted too, map entries are not.
    int messages, enums, methods;
    bool opt_out;
    // In the order of the import statements; a swapped pair fails as well as a lacking one.
    std::vector<std::string> imports;
  };
  const std::vector<Want> wants = {
      {kMetricResources,
       "metric.resources",
       "",
       17,
       6,
       0,
       true,
       {"sentr/api/field.proto", "buf/validate/validate.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto"}},
      {kMetricApi,
       "metric.api.v1",
       "",
       16,
       0,
       0,
       false,
       {"sentr/api/field.proto", "google/protobuf/timestamp.proto", kMetricResources}},
      {kMetricService,
       "metric.v1",
       "metric.v1.Metric",
       0,
       0,
       5,
       false,
       {"google/protobuf/empty.proto", kMetricApi}},
      {kPublicMetric,
       "sentr.api.v1",
       "sentr.api.v1.Metric",
       5,
       2,
       7,
       true,
       {"sentr/api/field.proto", "sentr/api/http.proto", "sentr/model/annotation.proto",
        "buf/validate/validate.proto", "google/api/annotations.proto",
        "google/protobuf/empty.proto", "google/protobuf/timestamp.proto", kMetricApi,
        kMetricResources}},
      {kAlertsResources,
       "alerts.configuration.resources",
       "",
       1,
       3,
       0,
       true,
       {"sentr/api/field.proto", "google/protobuf/duration.proto"}},
      {kAlertsApi,
       "alerts.configuration.api.v1",
       "",
       4,
       0,
       0,
       false,
       {"sentr/api/field.proto", kAlertsResources}},
      {kAlertsService,
       "alerts.configuration.v1",
       "alerts.configuration.v1.AlertsConfiguration",
       0,
       0,
       2,
       false,
       {kAlertsApi}},
      {kPublicAlerts,
       "sentr.api.v1",
       "sentr.api.v1.AlertsConfiguration",
       0,
       0,
       2,
       false,
       {"sentr/api/http.proto", "google/api/annotations.proto", kAlertsApi}},
      {kPdResources,
       "pd.resources",
       "",
       11,
       2,
       0,
       true,
       {"sentr/api/field.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto"}},
      {kPdApi, "pd.api.v1", "", 8, 0, 0, false, {"sentr/api/field.proto", kPdResources}},
      {kPublicPd,
       "sentr.api.v1",
       "sentr.api.v1.PerformanceDiagnostic",
       0,
       0,
       4,
       false,
       {"sentr/api/http.proto", "google/api/annotations.proto", kPdApi}},
      {kFerrow,
       "sentr.api.v1",
       "sentr.api.v1.FerrowUIService",
       92,
       33,
       22,
       true,
       {"sentr/api/field.proto", "sentr/api/http.proto", "google/api/annotations.proto",
        "google/protobuf/empty.proto", "google/protobuf/timestamp.proto", kMetricResources}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = MmFile(w.file);
    EXPECT_EQ(f.package(), w.package);
    // Later tests build on proto3 rules: enumerations keep undeclared numbers, and a plain scalar
    // at zero is not encoded.
    EXPECT_EQ(f.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(static_cast<int>(MmMessages(f).size()), w.messages);
    EXPECT_EQ(static_cast<int>(MmEnums(f).size()), w.enums);
    // An absent option and one set to its default value read the same here.
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    std::vector<std::string> imports;
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
    if (w.service.empty()) {
      EXPECT_EQ(f.service_count(), 0);
      continue;
    }
    // Fatal, because service(0) does not exist otherwise; the rows after this one then go
    // unchecked.
    ASSERT_EQ(f.service_count(), 1);
    const pb::ServiceDescriptor& s = *f.service(0);
    EXPECT_EQ(s.full_name(), w.service);
    EXPECT_EQ(s.method_count(), w.methods);
    for (int i = 0; i < s.method_count(); ++i) {
      EXPECT_FALSE(s.method(i)->client_streaming() || s.method(i)->server_streaming())
          << s.method(i)->name();
    }
    // The platform services are plain gRPC: no binding, no codes.
    if (w.package != "sentr.api.v1") {
      // Options that encode to no bytes hold no option at all, not even one of an extension this
      // test does not know.
      EXPECT_EQ(s.options().ByteSizeLong(), 0u);
      for (int i = 0; i < s.method_count(); ++i) {
        EXPECT_EQ(s.method(i)->options().ByteSizeLong(), 0u) << s.method(i)->name();
      }
    }
  }
}

// The first and last message of each of the data-migration file's four runs,
// with their top-level indexes, and the declaration orders the metric and
// diagnostics files fix.
TEST(MetricsMigrationSchemas, DeclarationOrder) {
  const pb::FileDescriptor& ferrow = MmFile(kFerrow);
  // Fatal, since the indexes below reach 84. The first test counts 92 messages in this file
  // because it adds the 7 nested ones.
  ASSERT_EQ(ferrow.message_type_count(), 85);
  // The four runs are the indexes 0 to 38, 39 to 57, 58 to 69 and 70 to 84, that is 39 + 19 + 12 +
  // 15 = 85 messages. A message added or dropped inside a run shifts every later boundary, so the
  // names at the ends fail from there on.
  const std::vector<std::pair<int, std::string>> runs = {
      {0, "ExternalDatabaseInput"},
      {38, "MigrationSource"},
      {39, "ListMigrationSourcesRequest"},
      {57, "CredentialNameValidation"},
      {58, "ListMigrationsSortParams"},
      {69, "CompleteMigrationErrorDetails"},
      {70, "ListMigrationErrorHistoryRequest"},
      {84, "GetMigrationMetricsInfoResponse"},
  };
  for (const auto& [index, name] : runs) EXPECT_EQ(ferrow.message_type(index)->name(), name);
  std::vector<std::string> enums;
  for (int i = 0; i < ferrow.enum_type_count(); ++i) enums.push_back(ferrow.enum_type(i)->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"MigrationScope", "MigrationErrorSource",
                                             "MigrationMetricID"}));

  // A descriptor keeps enumerations and messages in separate lists, so all enumerations come first
  // here, wherever the file declares them. The prefix keeps the two kinds apart in one list.
  auto top = [](const pb::FileDescriptor& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.enum_type_count(); ++i) out.push_back("enum " + f.enum_type(i)->name());
    for (int i = 0; i < f.message_type_count(); ++i) out.push_back(f.message_type(i)->name());
    return out;
  };
  // These 17 messages are all that the first test counts for the file, so none is nested; 3 of its
  // 6 enumerations are, and do not appear.
  EXPECT_EQ(top(MmFile(kMetricResources)), (std::vector<std::string>{"enum metricType",
                                                                     "enum metricUnit",
                                                                     "enum temporalStatistic",
                                                                     "NullableDouble",
                                                                     "TemporalStatisticValue",
                                                                     "RangeValue",
                                                                     "RangeSerie",
                                                                     "Value",
                                                                     "Serie",
                                                                     "MetricInfo",
                                                                     "Cluster",
                                                                     "Node",
                                                                     "Range",
                                                                     "ParamsByMetrics",
                                                                     "MetricSortParams",
                                                                     "SortedResource",
                                                                     "MetricFilterParams",
                                                                     "FilteredResource",
                                                                     "HistogramDimension",
                                                                     "Histogram"}));
  EXPECT_EQ(top(MmFile(kMetricApi)),
            (std::vector<std::string>{
                "GetTopologyRequestParams", "GetTopologyRequest", "GetTopologyResponse",
                "GetInfoResponse", "ListRangeSeriesRequest", "ListRangeSeriesResponse",
                "ListSeriesRequest", "ListSeriesResponse", "ListSortedResourcesRequest",
                "ListSortedResourcesResponse", "ListFilteredResourcesRequest",
                "ListFilteredResourcesResponse", "ListClustersTopologyRequest",
                "ListClustersTopologyResponse", "GetHistogramRequest", "GetHistogramResponse"}));
  EXPECT_EQ(top(MmFile(kPublicMetric)),
            (std::vector<std::string>{"ListAnnotationsRequestSortParams", "ListAnnotationsRequest",
                                      "ListAnnotationsResponse", "GetEstateTopologyRequest",
                                      "GetEstateTopologyResponse"}));
  EXPECT_EQ(top(MmFile(kPdResources)),
            (std::vector<std::string>{"Node", "ParamsByNode", "QuerySortParams", "QueryTrace",
                                      "Labels", "WaitEventData", "WaitStats", "Histogram",
                                      "RangeValue", "QueryLatency", "QueryExecuted"}));
  // Takes the first service, so it can be called only for files that declare one.
  auto methods = [](const std::string& file) {
    std::vector<std::string> out;
    const pb::ServiceDescriptor& s = *MmFile(file).service(0);
    for (int i = 0; i < s.method_count(); ++i) out.push_back(s.method(i)->name());
    return out;
  };
  EXPECT_EQ(methods(kMetricService),
            (std::vector<std::string>{"GetTopology", "GetInfo", "ListSeries", "ListRangeSeries",
                                      "GetHistogram"}));
  // The same five methods as the platform service and two more, but in another order: GetTopology
  // is first there and last here.
  EXPECT_EQ(methods(kPublicMetric),
            (std::vector<std::string>{"GetInfo", "ListRangeSeries", "ListSeries", "GetHistogram",
                                      "GetEstateTopology", "ListAnnotations", "GetTopology"}));
  const std::vector<std::string> ferrow_methods = methods(kFerrow);
  // Fatal, since index 21 is read below. The four names are the ends of two halves of eleven
  // methods, 0 to 10 and 11 to 21.
  ASSERT_EQ(ferrow_methods.size(), 22u);
  EXPECT_EQ(ferrow_methods[0], "ListMigrationSources");
  EXPECT_EQ(ferrow_methods[10], "FinalizeSchemaConcurrently");
  EXPECT_EQ(ferrow_methods[11], "CompleteMigration");
  EXPECT_EQ(ferrow_methods[21], "GetMigrationDashboardLink");
}

// Field numbers in declaration order where they leave the plain 1, 2, 3.
TEST(MetricsMigrationSchemas, IrregularFieldNumbers) {
  // A field's number is its identity on the wire. A wrong one compiles and passes a round trip
  // within this program, but another program drops the value as unknown or reads it into another
  // field. In DetailedMigration the sequence 102, 108, 109, 103 means that 108 and 109 are
  // declared between 102 and 103.
  const std::vector<std::pair<std::string, std::vector<int>>> wants = {
      {"metric.resources.MetricInfo", {1, 2, 3, 4, 5, 10}},
      {"metric.resources.ParamsByMetrics", {1, 2, 3, 4, 5, 6, 7, 8, 9, 50, 51, 52}},
      {"metric.api.v1.ListSortedResourcesRequest", {1, 1001, 1002}},
      {"metric.api.v1.ListFilteredResourcesRequest", {1, 1002}},
      {"sentr.api.v1.ListAnnotationsRequest", {1, 2, 3, 4, 11, 1001, 1020, 1021}},
      {"sentr.api.v1.ListAnnotationsResponse", {1, 1005}},
      {"pd.api.v1.ListWaitTypeTotalsRequest", {1, 2, 3, 4, 5, 6}},
      {"pd.api.v1.ListWaitTypeQueriesRequest", {1, 2, 3, 10, 11, 12, 13, 14, 1001, 1002, 1020}},
      {"pd.api.v1.ListWaitTypeQueriesResponse", {1, 1003, 1004, 1005}},
      {"pd.resources.QueryTrace",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 1001, 1002}},
      {"alerts.configuration.api.v1.PostAlertConfigurationRequest", {1, 2}},
      {"sentr.api.v1.DetailedMigration",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 102, 108, 109, 103, 105, 110, 104, 106, 107}},
      {"sentr.api.v1.CreateMigrationRequest", {1, 2, 6, 3, 4, 7, 8, 5}},
      {"sentr.api.v1.MigrationRunningProgress", {1, 3, 2, 4}},
      {"sentr.api.v1.ListMigrationsRequest", {1, 2, 3, 1001, 1002}},
      {"sentr.api.v1.ListMigrationDestinationsResponse", {1, 1005}},
      {"sentr.api.v1.ListMigrationErrorHistoryResponse", {1, 1003, 1004, 1005}},
      {"sentr.api.v1.ListMigrationTablesMappingRequest", {1, 2, 3, 4, 1001, 1002, 1020, 1021}},
  };
  for (const auto& [message, numbers] : wants) {
    EXPECT_EQ(MmNumbers(MmMessage(message)), numbers) << message;
  }
  // alerts is field 2 of the write request and field 1 of the other three.
  for (const char* m : {"GetAlertConfigurationResponse", "PostAlertConfigurationResponse"}) {
    EXPECT_EQ(MmField(std::string("alerts.configuration.api.v1.") + m, "alerts").number(), 1) << m;
  }
  EXPECT_EQ(MmField("alerts.configuration.api.v1.PostAlertConfigurationRequest", "alerts").number(),
            2);
  // The one-ofs whose members the numbers above interleave.
  const pb::OneofDescriptor* progress =
      MmMessage("sentr.api.v1.DetailedMigration").FindOneofByName("migration_progress");
  ASSERT_NE(progress, nullptr);
  // As many members as the message has fields numbered from 101 to 110; the other nine are 1 to 9.
  EXPECT_EQ(progress->field_count(), 10);
  const pb::Descriptor& create = MmMessage("sentr.api.v1.CreateMigrationRequest");
  // The plain one-of count would also include the hidden one-of that protoc makes around each
  // `optional` field; this one leaves them out.
  ASSERT_EQ(create.real_oneof_decl_count(), 2);
  EXPECT_EQ(create.FindOneofByName("source")->field_count(), 1);
  EXPECT_EQ(create.FindOneofByName("target")->field_count(), 2);
  // An `optional` field would have a containing one-of as well, but named _reader_id, so the name
  // shows that this is the declared one.
  EXPECT_EQ(MmField("sentr.api.v1.GetMigrationSourceSchemaRequest", "reader_id")
                .containing_oneof()
                ->name(),
            "source");
}

// Types and presence where the schema departs from the obvious reading.
TEST(MetricsMigrationSchemas, TypesAndPresence) {
  struct Want {
    std::string message, field;
    pb::FieldDescriptor::Type type;
    // True for `optional` scalars, one-of members and singular messages; false for plain scalars
    // and for repeated fields.
    bool presence;
  };
  using T = pb::FieldDescriptor;
  // A wrong integer type often decodes without an error: the varint 1 is -1 as sint64 but 1 as
  // int64. The presence column tells an `optional` zero from an unset field;
  // ListWaitTypeQueriesRequest.query_id has none because it is a list, and WaitEventData.labels
  // has it because it is a message.
  const std::vector<Want> wants = {
      {"metric.resources.NullableDouble", "value", T::TYPE_DOUBLE, true},
      {"metric.resources.ParamsByMetrics", "over_time", T::TYPE_STRING, true},
      {"metric.resources.ParamsByMetrics", "limit", T::TYPE_UINT32, true},
      {"metric.resources.Serie", "timestamp", T::TYPE_UINT64, false},
      {"metric.resources.MetricFilterParams", "min", T::TYPE_DOUBLE, true},
      {"metric.api.v1.ListSortedResourcesRequest", "limit", T::TYPE_UINT32, true},
      {"sentr.api.v1.ListAnnotationsRequest", "limit", T::TYPE_UINT32, true},
      {"sentr.api.v1.ListAnnotationsRequest", "q", T::TYPE_STRING, true},
      {"sentr.api.v1.ListAnnotationsRequest", "type", T::TYPE_ENUM, false},
      {"pd.api.v1.ListWaitTypeQueriesRequest", "query", T::TYPE_STRING, true},
      {"pd.api.v1.ListWaitTypeQueriesRequest", "query_id", T::TYPE_SINT64, false},
      {"pd.resources.ParamsByNode", "query_id", T::TYPE_STRING, true},
      {"pd.resources.ParamsByNode", "histogram_bins", T::TYPE_INT32, true},
      {"pd.resources.QueryTrace", "query_id", T::TYPE_STRING, false},
      {"pd.resources.QueryTrace", "calls", T::TYPE_INT64, false},
      {"pd.resources.QueryTrace", "cpu_seconds_aas", T::TYPE_FLOAT, false},
      {"pd.resources.QueryTrace", "has_vws_data", T::TYPE_BOOL, false},
      {"pd.resources.WaitEventData", "labels", T::TYPE_MESSAGE, true},
      {"alerts.configuration.resources.AlertConfig", "enabled", T::TYPE_BOOL, false},
      {"sentr.api.v1.MigrationSourceConfigInput", "dbz_batch_size", T::TYPE_INT64, true},
      {"sentr.api.v1.MigrationRunningProgress", "streaming_stage", T::TYPE_ENUM, true},
      {"sentr.api.v1.MigrationRunningProgress", "snapshot_stage", T::TYPE_ENUM, false},
      {"sentr.api.v1.MigrationTableMapping", "current_migration_rate", T::TYPE_FLOAT, true},
      {"sentr.api.v1.MigrationTableMapping", "migrated_rows_count", T::TYPE_UINT64, true},
      {"sentr.api.v1.ListMigrationErrorHistoryRequest", "use_asc", T::TYPE_BOOL, true},
      {"sentr.api.v1.ListMigrationTablesMappingRequest", "snapshot_status", T::TYPE_ENUM, true},
      {"sentr.api.v1.CreateMigrationCredentialResponse", "credential", T::TYPE_BYTES, false},
      {"sentr.api.v1.ListMigrationDestinationsResponse", "total_items", T::TYPE_UINT32, false},
  };
  for (const Want& w : wants) {
    const pb::FieldDescriptor& f = MmField(w.message, w.field);
    EXPECT_EQ(f.type(), w.type) << w.message << "." << w.field;
    EXPECT_EQ(f.has_presence(), w.presence) << w.message << "." << w.field;
  }
  EXPECT_TRUE(MmField("metric.resources.MetricInfo", "metadata").is_map());
  EXPECT_TRUE(MmField("pd.api.v1.GetWaitTypeDistributionResponse", "wait_types").is_map());
  // message_type() is the entry message of the map, and map_value() its value field, which carries
  // the type in question.
  EXPECT_EQ(MmField("pd.api.v1.GetWaitTypeDistributionResponse", "wait_types")
                .message_type()
                ->map_value()
                ->type(),
            pb::FieldDescriptor::TYPE_FLOAT);
  // Namesakes in two packages are two types.
  EXPECT_NE(&MmMessage("metric.resources.Node"), &MmMessage("pd.resources.Node"));
  // One `values` holds bare doubles, the other messages, in which a sample can be absent;
  // WireForms shows the difference in bytes.
  EXPECT_EQ(MmMessage("pd.resources.RangeValue").FindFieldByName("values")->type(),
            pb::FieldDescriptor::TYPE_DOUBLE);
  EXPECT_EQ(MmMessage("metric.resources.RangeValue").FindFieldByName("values")->type(),
            pb::FieldDescriptor::TYPE_MESSAGE);
}

// Value 0 of the enumerations whose zero is a real value or easily misread,
// with each enumeration's size.
TEST(MetricsMigrationSchemas, EnumerationZeroValues) {
  struct Want {
    std::string enumeration, zero;
    // `highest` is the number of the last declared value. In each row it is values - 1, as it has
    // to be when the numbers run from 0 without a gap.
    int values, highest;
  };
  // Zero is what a reader gets when nothing was sent, so its name decides the default. An unset
  // SortDir means ASC in four of these enumerations and DESC in
  // ListMigrationSourcesRequestSortParams.
  const std::vector<Want> wants = {
      {"metric.resources.metricType", "SCALAR", 3, 2},
      {"metric.resources.metricUnit", "PERCENT", 5, 4},
      {"metric.resources.temporalStatistic", "AVG", 1, 0},
      {"metric.resources.MetricSortParams.SortKey", "UNKNOWN", 6, 5},
      {"metric.resources.MetricSortParams.SortDir", "ASC", 2, 1},
      {"metric.resources.MetricFilterParams.FilterKey", "UNKNOWN", 6, 5},
      {"sentr.api.v1.ListAnnotationsRequestSortParams.SortKey", "START_TIME", 1, 0},
      {"pd.resources.QuerySortParams.SortKey", "CPU_AAS", 9, 8},
      {"pd.resources.QuerySortParams.SortDir", "ASC", 2, 1},
      {"alerts.configuration.resources.AlertConfig.AlertId", "UNKNOWN_ALERT", 28, 27},
      {"alerts.configuration.resources.AlertConfig.Severity", "HIGH", 3, 2},
      {"alerts.configuration.resources.AlertConfig.AlertType", "DATABASE", 2, 1},
      {"sentr.api.v1.MigrationMetricID", "MIGRATION_METRIC_ID_UNSPECIFIED", 26, 25},
      {"sentr.api.v1.Migration.MigrationStatus", "RUNNING", 13, 12},
      {"sentr.api.v1.MigrationScope", "DATA_ONLY", 3, 2},
      {"sentr.api.v1.SnapshotModeWrapper.SnapshotMode", "INITIAL", 2, 1},
      {"sentr.api.v1.MigrationCredential.CredentialStatus", "AVAILABLE", 3, 2},
      {"sentr.api.v1.ListMigrationSourcesRequestSortParams.SortDir", "DESC", 2, 1},
      {"sentr.api.v1.ListMigrationSourcesRequestSortParams.SortKey", "ID", 1, 0},
      {"sentr.api.v1.ListMigrationsSortParams.SortDir", "ASC", 2, 1},
      {"sentr.api.v1.ListMigrationTablesMappingRequestQuerySortParams.SortDir", "ASC", 2, 1},
      {"sentr.api.v1.CompleteMigrationErrorDetails.CompleteMigrationError",
       "SNAPSHOT_MIGRATION_CANNOT_BE_MARKED_AS_COMPLETED", 2, 1},
      {"sentr.api.v1.FinalizeSchemaConcurrentlyErrorDetails.FinalizeSchemaConcurrentlyError",
       "INVALID_MIGRATION_UNSPECIFIED", 3, 2},
      {"sentr.api.v1.GetMigrationMetricsInfoResponse.MetricInfoEntry.MigrationMetricUnit",
       "MIGRATION_METRIC_UNIT_UNSPECIFIED", 8, 7},
  };
  for (const Want& w : wants) {
    const pb::EnumDescriptor& e = MmEnum(w.enumeration);
    // Never null: proto3 requires the first value of an enumeration to be 0.
    EXPECT_EQ(e.FindValueByNumber(0)->name(), w.zero) << w.enumeration;
    EXPECT_EQ(e.value_count(), w.values) << w.enumeration;
    // Together with the count this finds a skipped number: with 28 values of AlertId, the last
    // would be 28 or more instead of 27.
    EXPECT_EQ(e.value(e.value_count() - 1)->number(), w.highest) << w.enumeration;
  }
  // The metric enumerations are named in lower camel case, as published.
  EXPECT_EQ(MmFile(kMetricResources).enum_type(0)->full_name(), "metric.resources.metricType");
}

// Value validation stays on exactly for the seven enumerations whose value 0
// is an _UNSPECIFIED placeholder, although the file opts out of it.
TEST(MetricsMigrationSchemas, EnumerationsThatKeepValidation) {
  const std::set<std::string> kept_wanted = {
      "sentr.api.v1.MigrationMetricID",
      "sentr.api.v1.MigrationRunningProgress.ConcurrentSchemaFinalizationStage",
      "sentr.api.v1.FinalizeSchemaConcurrentlyErrorDetails.FinalizeSchemaConcurrentlyError",
      "sentr.api.v1.GetMigrationMetricsRequest.MigrationStage",
      "sentr.api.v1.GetMigrationMetricsRequest.SqlOp",
      "sentr.api.v1.GetMigrationMetricsRequest.MessageType",
      "sentr.api.v1.GetMigrationMetricsInfoResponse.MetricInfoEntry.MigrationMetricUnit",
  };
  std::set<std::string> kept, placeholder;
  for (const pb::EnumDescriptor* e : MmEnums(MmFile(kFerrow))) {
    // The file-wide opt-out covers each enumeration that says nothing, so keeping validation takes
    // the option itself, set to false. HasExtension is needed because GetExtension cannot tell an
    // absent option from its default.
    if (e->options().HasExtension(sentr::api::enum_opt_out_validation)) {
      EXPECT_FALSE(e->options().GetExtension(sentr::api::enum_opt_out_validation));
      kept.insert(e->full_name());
    }
    const std::string& zero = e->value(0)->name();
    const std::string suffix = "_UNSPECIFIED";
    // The length test comes first because the subtraction is unsigned: for RUNNING it would be 7 -
    // 12, wrap round to a huge position and make compare throw. For
    // MIGRATION_METRIC_ID_UNSPECIFIED it is 31 - 12 = 19, where the suffix starts.
    if (zero.size() > suffix.size() &&
        zero.compare(zero.size() - suffix.size(), suffix.size(), suffix) == 0) {
      placeholder.insert(e->full_name());
    }
  }
  EXPECT_EQ(kept, kept_wanted);
  // Equal to the same set, so no placeholder enumeration lacks the option and no other one carries
  // it.
  EXPECT_EQ(placeholder, kept_wanted);
}

// Two kinds of required appear in these schemas: the rule of buf.validate and the mark
// sentr.api.field_behavior. They are separate options, and having one says nothing about the
// other.
TEST(MetricsMigrationSchemas, FieldOptions) {
  const buf::validate::FieldRules& unique =
      MmField("metric.resources.ParamsByMetrics", "temporal_statistics")
          .options()
          .GetExtension(buf::validate::field);
  EXPECT_TRUE(unique.repeated().unique());
  // has_required() asks whether the rule is set at all, so a required rule written out as false
  // fails too.
  EXPECT_FALSE(unique.has_required());
  // The public annotation listing: validation rules, not marks.
  for (const auto& [message, field] : std::vector<std::pair<std::string, std::string>>{
           {"sentr.api.v1.ListAnnotationsRequest", "start"},
           {"sentr.api.v1.ListAnnotationsRequest", "end"},
           {"sentr.api.v1.ListAnnotationsResponse", "data"}}) {
    const pb::FieldOptions& o = MmField(message, field).options();
    EXPECT_TRUE(o.GetExtension(buf::validate::field).required()) << message << "." << field;
    EXPECT_FALSE(o.HasExtension(sentr::api::field_behavior)) << message << "." << field;
  }
  // An unmarked field gives an empty FieldBehavior and so false; only an unknown field or message
  // name throws.
  auto marked = [](const std::string& message, const std::string& field) {
    return MmField(message, field).options().GetExtension(sentr::api::field_behavior).required();
  };
  // errors, sort_dir, metric_ids and total_items each occur here with both answers. The mark
  // belongs to one field of one message, and copying it from a namesake can give the wrong schema.
  EXPECT_TRUE(marked("sentr.api.v1.ListAnnotationsResponse", "total_items"));
  EXPECT_TRUE(marked("sentr.api.v1.Migration", "errors"));
  EXPECT_FALSE(marked("sentr.api.v1.DetailedMigration", "errors"));
  EXPECT_TRUE(marked("sentr.api.v1.ListMigrationTablesMappingRequestQuerySortParams", "sort_dir"));
  EXPECT_FALSE(marked("sentr.api.v1.ListMigrationsSortParams", "sort_dir"));
  EXPECT_TRUE(marked("sentr.api.v1.GetMigrationMetricsRequest", "metric_ids"));
  EXPECT_FALSE(marked("sentr.api.v1.GetMigrationMetricsInfoRequest", "metric_ids"));
  EXPECT_FALSE(marked("sentr.api.v1.ListMigrationDestinationsResponse", "total_items"));
  EXPECT_TRUE(marked("sentr.api.v1.ListMigrationErrorHistoryResponse", "total_items"));
  EXPECT_FALSE(marked("metric.api.v1.ListSortedResourcesRequest", "sort_params"));
  EXPECT_TRUE(marked("pd.resources.QuerySortParams", "sort_key"));
  // The credential answered on creation is a secret: the logger clears it.
  const pb::FieldOptions& credential =
      MmField("sentr.api.v1.CreateMigrationCredentialResponse", "credential").options();
  // If the mark goes, OptionTotals fails too, where the field stands in kAddedSensitive.
  EXPECT_TRUE(credential.GetExtension(sentr::api::sensitive));
  EXPECT_TRUE(credential.GetExtension(sentr::api::field_behavior).required());
  // The data-migration file declares no validation rule.
  for (const pb::Descriptor* m : MmMessages(MmFile(kFerrow))) {
    EXPECT_FALSE(m->options().HasExtension(buf::validate::message)) << m->full_name();
    for (int i = 0; i < m->field_count(); ++i) {
      EXPECT_FALSE(m->field(i)->options().HasExtension(buf::validate::field))
          << m->field(i)->full_name();
    }
  }
}

// The verb is checked along with the path: the verbs share a one-of, so post() or get() gives an
// empty string when the rule holds another verb.
TEST(MetricsMigrationSchemas, BindingsBodiesAndOwnCodes) {
  struct Want {
    std::string method, path, body;
  };
  // The body names one field of the request. For GetTopology, project_id and cluster_id come from
  // the path and the HTTP body is the value of `parameters` alone, not the whole request message.
  // The diagnostic methods call theirs `parameter`, in the singular.
  const std::vector<Want> named = {
      {"sentr.api.v1.Metric.GetTopology",
       "/api/v1/projects/{project_id}/clusters/{cluster_id}/metrics/topology", "parameters"},
      {"sentr.api.v1.PerformanceDiagnostic.ListWaitTypeTotals",
       "/api/v1/projects/{project_id}/clusters/{cluster_id}/pd/stats", "parameter"},
      {"sentr.api.v1.PerformanceDiagnostic.ListWaitTypeQueries",
       "/api/v1/projects/{project_id}/clusters/{cluster_id}/pd/queries", "parameter"},
      {"sentr.api.v1.PerformanceDiagnostic.ListWaitTypeFilterOptions",
       "/api/v1/projects/{project_id}/clusters/{cluster_id}/pd/queries/filters", "parameter"},
      {"sentr.api.v1.PerformanceDiagnostic.GetWaitTypeDistribution",
       "/api/v1/projects/{project_id}/clusters/{cluster_id}/pd/distribution", "parameter"},
      {"sentr.api.v1.AlertsConfiguration.PostAlertConfiguration",
       "/api/v1/projects/{project_id}/alerts/configuration", "alerts"},
  };
  for (const Want& w : named) {
    const google::api::HttpRule& r = MmBinding(w.method);
    EXPECT_EQ(r.post(), w.path) << w.method;
    EXPECT_EQ(r.body(), w.body) << w.method;
  }
  // The write's body is the list itself, a JSON array.
  EXPECT_TRUE(
      MmField("alerts.configuration.api.v1.PostAlertConfigurationRequest", "alerts").is_repeated());
  EXPECT_EQ(MmBinding("sentr.api.v1.AlertsConfiguration.GetAlertConfiguration").get(),
            "/api/v1/projects/{project_id}/alerts/configuration");
  EXPECT_EQ(MmBinding("sentr.api.v1.FerrowUIService.ListMigrationTablesMapping").get(),
            "/api/v1/projects/{project_id}/migration/{migration_id}/tables-mapping");
  EXPECT_EQ(MmBinding("sentr.api.v1.FerrowUIService.GetDataMigrationServiceMetadata").get(),
            "/api/v1/data-migration-service-metadata");
  EXPECT_EQ(MmBinding("sentr.api.v1.FerrowUIService.RevokeMigrationCredential").post(),
            "/api/v1/projects/{project_id}/migration-credentials/{name}/revoke");
  EXPECT_EQ(MmBinding("sentr.api.v1.Metric.ListAnnotations").get(),
            "/api/v1/projects/{project_id}/estate/{resource_id}/metrics/annotations");

  // Two methods declare their own codes: no 500, and for 400 the error body's
  // full name as a bare type URL with no value.
  const std::map<std::string, std::string> own = {
      {"FinalizeSchemaConcurrently", "sentr.api.v1.FinalizeSchemaConcurrentlyErrorDetails"},
      {"CompleteMigration", "sentr.api.v1.CompleteMigrationErrorDetails"},
  };
  const pb::ServiceDescriptor& ferrow = *MmFile(kFerrow).service(0);
  for (int i = 0; i < ferrow.method_count(); ++i) {
    const pb::MethodDescriptor& m = *ferrow.method(i);
    const auto it = own.find(m.name());
    if (it == own.end()) {
      // No codes of their own here; the service carries http_default, as DefaultCodesAndBindings
      // checks.
      EXPECT_FALSE(m.options().HasExtension(sentr::api::http)) << m.name();
      continue;
    }
    const sentr::api::HttpRule& rule = m.options().GetExtension(sentr::api::http);
    EXPECT_EQ(rule.ok_codes_size(), 0);
    std::vector<uint32_t> codes;
    for (const auto& e : rule.error_codes()) {
      codes.push_back(e.code());
      if (e.code() == 400) {
        ASSERT_TRUE(e.has_response_type()) << m.name();
        // A type URL usually has a prefix and a slash before the name. This one is the bare name,
        // which is why it can be passed to the pool unchanged below.
        EXPECT_EQ(e.response_type().type_url(), it->second);
        EXPECT_TRUE(e.response_type().value().empty());
        EXPECT_NE(MmPool().FindMessageTypeByName(e.response_type().type_url()), nullptr);
      } else {
        EXPECT_FALSE(e.has_response_type()) << m.name() << " " << e.code();
      }
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{400, 401, 403, 404, 503, 504})) << m.name();
  }
}

// The public faces take the platform services' messages unchanged.
TEST(MetricsMigrationSchemas, PublicServicesTakeThePlatformMessages) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"metric.v1.Metric", "sentr.api.v1.Metric"},
      {"alerts.configuration.v1.AlertsConfiguration", "sentr.api.v1.AlertsConfiguration"},
  };
  for (const auto& [platform_name, public_name] : pairs) {
    const pb::ServiceDescriptor* platform = MmPool().FindServiceByName(platform_name);
    const pb::ServiceDescriptor* published = MmPool().FindServiceByName(public_name);
    ASSERT_NE(platform, nullptr);
    ASSERT_NE(published, nullptr);
    // The walk goes from the platform to the public service, so extra public methods are allowed:
    // Metric has 5 methods on the platform and 7 in public.
    for (int i = 0; i < platform->method_count(); ++i) {
      const pb::MethodDescriptor& m = *platform->method(i);
      const pb::MethodDescriptor* p = published->FindMethodByName(m.name());
      ASSERT_NE(p, nullptr) << public_name << " lacks " << m.name();
      // A pool holds one descriptor for each type, so equal pointers mean the same message type
      // and not just one of the same name.
      EXPECT_EQ(p->input_type(), m.input_type()) << m.name();
      EXPECT_EQ(p->output_type(), m.output_type()) << m.name();
    }
  }
}

TEST(MetricsMigrationSchemas, WireForms) {
  // A missing sample keeps its place and differs from a 0 sample.
  metric::resources::RangeValue dimension;
  dimension.add_values();
  dimension.add_values()->set_value(0);
  // 12 00 is field 2 with no content, the absent sample. 12 09 opens nine bytes: the tag 09 (field
  // 1, 64 bits) and the eight zero bytes of 0.0. The length 13 is given because a literal would
  // otherwise end at its first zero byte.
  EXPECT_EQ(dimension.SerializeAsString(),
            std::string("\x12\x00\x12\x09\x09\x00\x00\x00\x00\x00\x00\x00\x00", 13));
  metric::resources::RangeValue decoded_dimension;
  ASSERT_TRUE(decoded_dimension.ParseFromString(dimension.SerializeAsString()));
  ASSERT_EQ(decoded_dimension.values_size(), 2);
  EXPECT_FALSE(decoded_dimension.values(0).has_value());
  // An absent value reads as 0 too, so only has_value() tells the two samples apart.
  EXPECT_EQ(decoded_dimension.values(0).value(), 0);
  EXPECT_TRUE(decoded_dimension.values(1).has_value());

  // Query ids are zig-zag: -1 packs as 1.
  pd::api::v1::ListWaitTypeQueriesRequest queries;
  queries.add_query_id(-1);
  // 72 is the tag of field 14 as a packed list (14 * 8 + 2 = 114), then one byte of content. As a
  // plain int64, -1 would take ten bytes.
  EXPECT_EQ(queries.SerializeAsString(), std::string("\x72\x01\x01", 3));
  // The extreme value maps to 2^64 - 1 in zig-zag, the longest varint, and has to come back
  // unchanged.
  queries.add_query_id(std::numeric_limits<int64_t>::min());
  pd::api::v1::ListWaitTypeQueriesRequest decoded_queries;
  ASSERT_TRUE(decoded_queries.ParseFromString(queries.SerializeAsString()));
  EXPECT_EQ(decoded_queries.query_id(0), -1);
  EXPECT_EQ(decoded_queries.query_id(1), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(decoded_queries.has_query());
  // sort_params was never set: reading it gives the default instance, whose key is the zero value.
  EXPECT_EQ(decoded_queries.sort_params().sort_key(), pd::resources::QuerySortParams::CPU_AAS);

  // Unset zero values read as real values and stay off the wire.
  alerts::configuration::resources::AlertConfig alert;
  EXPECT_EQ(alert.severity(), alerts::configuration::resources::AlertConfig::HIGH);
  EXPECT_EQ(alert.alert_type(), alerts::configuration::resources::AlertConfig::DATABASE);
  alert.set_enabled(false);
  EXPECT_EQ(alert.ByteSizeLong(), 0u);
  v1::Migration migration;
  EXPECT_EQ(migration.status(), v1::Migration::RUNNING);
  EXPECT_EQ(migration.scope(), v1::DATA_ONLY);
  EXPECT_EQ(migration.dbz_snapshot_mode(), v1::SnapshotModeWrapper::INITIAL);
  EXPECT_EQ(migration.ByteSizeLong(), 0u);
  // An undeclared number survives and prints as the number.
  ASSERT_TRUE(migration.ParseFromString(std::string("\x28\x0d", 2)));
  // 28 is field 5 as a varint and 0d is 13, one past the last declared status, 12. Proto3
  // enumerations are open, so the number is kept and not moved to the unknown fields.
  EXPECT_EQ(static_cast<int>(migration.status()), 13);
  EXPECT_EQ(migration.SerializeAsString(), std::string("\x28\x0d", 2));
  EXPECT_EQ(MmJson(migration), R"({"status":13})");

  // The progress one-of: a later member replaces the earlier, also on decode.
  v1::DetailedMigration detailed;
  detailed.mutable_creating_progress();
  detailed.mutable_running_progress();
  EXPECT_EQ(detailed.migration_progress_case(), v1::DetailedMigration::kRunningProgress);
  EXPECT_FALSE(detailed.has_creating_progress());
  // 101 (creating) then 105 (completed), each empty.
  const std::string two_members("\xaa\x06\x00\xca\x06\x00", 6);
  ASSERT_TRUE(detailed.ParseFromString(two_members));
  EXPECT_EQ(detailed.migration_progress_case(), v1::DetailedMigration::kCompletedProgress);

  // One-member one-ofs keep presence of an empty member.
  v1::CreateMigrationRequest create;
  create.mutable_source_external_database();
  EXPECT_EQ(create.SerializeAsString(), std::string("\x1a\x00", 2));
  v1::GetMigrationSourceSchemaRequest schema;
  // A plain proto3 string set to empty would not be encoded; as a one-of member it is.
  schema.set_reader_id("");
  EXPECT_EQ(schema.SerializeAsString(), std::string("\x1a\x00", 2));
  v1::SelfManagedDatabase self_managed;
  self_managed.set_reader_id("r");
  self_managed.set_writer_id("w");
  EXPECT_EQ(self_managed.ferrow_component_id_case(), v1::SelfManagedDatabase::kWriterId);
  EXPECT_EQ(self_managed.reader_id(), "");

  // Presence of optional zero values; a zero inside a list is encoded.
  v1::MigrationSourceConfigInput config;
  // Declared `optional`, so an explicit 0 is sent as 08 00 and differs from an unset size.
  config.set_dbz_batch_size(0);
  EXPECT_EQ(config.SerializeAsString(), std::string("\x08\x00", 2));
  v1::ListMigrationErrorHistoryRequest history;
  history.set_use_asc(false);
  history.add_error_source(v1::READER);
  // 18 00 is use_asc, field 3, sent though false because it is `optional`. 2a 01 00 is the packed
  // list in field 5 with one element, READER, whose number is 0.
  EXPECT_EQ(history.SerializeAsString(), std::string("\x18\x00\x2a\x01\x00", 5));
  v1::MigrationRunningProgress running;
  running.set_streaming_stage(v1::MigrationRunningProgress::NOT_STARTED);
  // NOT_STARTED is 0, so only presence tells it from a stage that was never set; snapshot_stage
  // has no presence and could not do this.
  EXPECT_TRUE(running.has_streaming_stage());
  EXPECT_EQ(running.SerializeAsString(), std::string("\x18\x00", 2));

  // The wrappers and the empty finalize answer carry nothing.
  for (const pb::Message* m : std::vector<const pb::Message*>{
           &v1::SnapshotModeWrapper::default_instance(),
           &v1::ConnectorStatusWrapper::default_instance(),
           &v1::FinalizeSchemaConcurrentlyResponse::default_instance()}) {
    // A message without fields can still hold declarations: SnapshotModeWrapper is the scope of
    // the enumeration SnapshotMode.
    EXPECT_EQ(m->GetDescriptor()->field_count(), 0) << m->GetTypeName();
    EXPECT_EQ(MmJson(*m), "{}") << m->GetTypeName();
  }

  // The destinations answer has total_items without page indexes.
  v1::ListMigrationDestinationsResponse destinations;
  destinations.set_total_items(1);
  // Field 1005 gives the tag 1005 * 8 = 8040, which is e8 3e as a varint.
  EXPECT_EQ(destinations.SerializeAsString(), std::string("\xe8\x3e\x01", 3));

  // The credential is bytes: base64 text in JSON.
  v1::CreateMigrationCredentialResponse credential;
  // The length keeps the leading zero byte in the string. The 24 bits of 00 01 ff split into 0, 0,
  // 7 and 63, which are A, A, H and / in the standard alphabet; the URL alphabet would end in _.
  credential.set_credential(std::string("\x00\x01\xff", 3));
  EXPECT_EQ(MmJson(credential), R"({"credential":"AAH/"})");
}

// The totals of the twelve public service files: per file, and then every
// option word over all of them. A mismatch prints the count of each file.
const std::vector<std::string> kServiceFiles = {
    "sentr/public/v1/account.proto",       "sentr/public/v1/activity.proto",
    "sentr/public/v1/ai_model.proto",      "sentr/public/v1/conversation.proto",
    "sentr/public/v1/flow_proxy.proto",    "sentr/public/v1/idp.proto",
    "sentr/public/v1/tag.proto",           "sentr/public/v1/usages.proto",
    "sentr/public/v1/image_library.proto", "sentr/public/v1/migration_applications.proto",
    "sentr/public/v1/provisioning.proto",  "sentr/public/v1/ferrow_ui_service.proto",
};

// kServiceFiles drives the loop and `wants` supplies the numbers, so a new service file goes into
// both, and its counts into the four sums at the end.
TEST(PublicServiceSet, FileTotals) {
  struct Want {
    std::string service;
    int messages, enums, methods, streaming;
    bool opt_out;
  };
  const std::map<std::string, Want> wants = {
      {"sentr/public/v1/account.proto", {"Account", 87, 7, 39, 0, true}},
      {"sentr/public/v1/activity.proto", {"Activity", 17, 2, 8, 2, true}},
      {"sentr/public/v1/ai_model.proto", {"AIModel", 38, 7, 16, 0, true}},
      {"sentr/public/v1/conversation.proto", {"AgenticConversation", 32, 10, 6, 1, false}},
      {"sentr/public/v1/flow_proxy.proto", {"FlowProxy", 24, 5, 9, 0, true}},
      {"sentr/public/v1/idp.proto", {"IdpManagement", 28, 3, 7, 0, false}},
      {"sentr/public/v1/tag.proto", {"Tag", 11, 0, 6, 0, false}},
      {"sentr/public/v1/usages.proto", {"Usage", 15, 2, 6, 2, false}},
      {"sentr/public/v1/image_library.proto", {"ImageLibrary", 36, 11, 13, 0, false}},
      {"sentr/public/v1/migration_applications.proto",
       {"MigrationApplicationsService", 57, 17, 19, 3, false}},
      {"sentr/public/v1/provisioning.proto", {"SentrelProvisioning", 141, 12, 28, 0, true}},
      {"sentr/public/v1/ferrow_ui_service.proto", {"FerrowUIService", 92, 33, 22, 0, true}},
  };
  int messages = 0, enums = 0, methods = 0, streaming = 0;
  for (const std::string& name : kServiceFiles) {
    SCOPED_TRACE(name);
    // at() throws for a file of kServiceFiles that has no row, which ends the test.
    const Want& w = wants.at(name);
    const pb::FileDescriptor& f = MmFile(name);
    ASSERT_EQ(f.service_count(), 1);
    EXPECT_EQ(f.service(0)->full_name(), "sentr.api.v1." + w.service);
    const int file_messages = static_cast<int>(MmMessages(f).size());
    const int file_enums = static_cast<int>(MmEnums(f).size());
    int file_streaming = 0;
    for (int i = 0; i < f.service(0)->method_count(); ++i) {
      if (f.service(0)->method(i)->server_streaming()) ++file_streaming;
    }
    EXPECT_EQ(file_messages, w.messages);
    EXPECT_EQ(file_enums, w.enums);
    EXPECT_EQ(f.service(0)->method_count(), w.methods);
    EXPECT_EQ(file_streaming, w.streaming);
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    messages += file_messages;
    enums += file_enums;
    methods += f.service(0)->method_count();
    streaming += file_streaming;
  }
  // The sums of the rows above. They also catch a file dropped from kServiceFiles: without
  // tag.proto there would be 578 - 11 = 567 messages.
  EXPECT_EQ(messages, 578);
  EXPECT_EQ(enums, 109);
  EXPECT_EQ(methods, 179);
  EXPECT_EQ(streaming, 8);
}

// One count per option word, kept per file for the failure message.
class OptionTally {
 public:
  void Add(const std::string& word, const std::string& file) { ++counts_[word][file]; }
  int Total(const std::string& word) const {
    int total = 0;
    const auto it = counts_.find(word);
    // A word never counted gives 0 and no error, so a spelling in `wants` that differs from the
    // one passed to Add shows up as a total of 0.
    if (it == counts_.end()) return 0;
    for (const auto& [file, n] : it->second) total += n;
    return total;
  }
  // Lists just the files in which the word occurred, in the order of their names; nothing follows
  // the colon when there are none.
  std::string ByFile(const std::string& word) const {
    std::ostringstream out;
    out << word << " by file:";
    const auto it = counts_.find(word);
    if (it != counts_.end()) {
      for (const auto& [file, n] : it->second) out << " " << file << "=" << n;
    }
    return out.str();
  }

 private:
  std::map<std::string, std::map<std::string, int>> counts_;
};

// The sensitive marks the published schemas carry, and those this agent adds
// for fields that plainly hold a secret.
const std::set<std::string> kPublishedSensitive = {
    "sentr.api.v1.OidcSettings.client_secret",
    "sentr.api.v1.LdapSettings.bind_password",
    "sentr.api.v1.CreateAnalyticalClusterRequest.password",
    "sentr.api.v1.CreatePSRClusterRequest.password",
    "sentr.api.v1.CreateOXUClusterRequest.password",
    "sentr.api.v1.CreateMVKClusterRequest.password",
    "sentr.api.v1.PatchClusterRequest.password",
};
// OptionTotals compares the marked fields with the union of both sets, so a new `sensitive` mark
// needs an entry in one of them, and an entry needs the mark.
const std::set<std::string> kAddedSensitive = {
    "sentr.api.v1.AccessKey.access_key",
    "sentr.api.v1.RemoteInferenceConfig.api_key",
    "sentr.api.v1.RemotePatchConfig.api_key",
    "sentr.api.v1.DisambiguationAnswer.values",
    "sentr.api.v1.SendMessageRequest.secrets",
    "sentr.api.v1.LDAPBindSearchAuth.bind_password",
    "sentr.api.v1.TransparentDataEncryption.passphrase",
    "sentr.api.v1.CreateMigrationCredentialResponse.credential",
};

// One pass over all messages, fields and enumerations of the twelve files fills the tally, and the
// totals are compared at the end. A message or field is counted at most once for a word, however
// many rules it carries.
TEST(PublicServiceSet, OptionTotals) {
  OptionTally tally;
  std::set<std::string> sensitive;
  for (const std::string& name : kServiceFiles) {
    const pb::FileDescriptor& f = MmFile(name);
    for (const pb::Descriptor* m : MmMessages(f)) {
      if (m->options().deprecated()) tally.Add("deprecated messages", name);
      if (m->options().GetExtension(sentr::api::ensure_oas_component)) {
        tally.Add("always a schema component", name);
      }
      // Counts messages that have CEL rules, not the rules: three on one message add 1.
      if (m->options().GetExtension(buf::validate::message).cel_size() > 0) {
        tally.Add("CEL messages", name);
      }
      for (int i = 0; i < m->field_count(); ++i) {
        const pb::FieldDescriptor& field = *m->field(i);
        const pb::FieldOptions& o = field.options();
        if (o.deprecated()) tally.Add("deprecated fields", name);
        // Collected by name, not counted, so that a mark moved from one field to another is
        // noticed.
        if (o.GetExtension(sentr::api::sensitive)) sensitive.insert(field.full_name());
        const sentr::api::FieldBehavior& behavior = o.GetExtension(sentr::api::field_behavior);
        if (behavior.required()) tally.Add("marked required", name);
        if (behavior.additional_properties()) tally.Add("additional properties", name);
        // All that follows reads the validation rules. Checks of other options belong above this
        // line, or they would skip fields that have no rules.
        if (!o.HasExtension(buf::validate::field)) continue;
        // A copy, because clear_required() below changes it; the options in the pool are shared by
        // the whole program.
        buf::validate::FieldRules rules = o.GetExtension(buf::validate::field);
        if (rules.cel_size() > 0) tally.Add("CEL fields", name);
        // The rules for the value types share a one-of. Reading one that is not set gives an empty
        // default, so no test of the field's type is needed.
        if (rules.enum_().defined_only()) tally.Add("defined values only", name);
        if (rules.string().uuid()) tally.Add("UUID", name);
        if (rules.required()) {
          // With `required` taken out, anything left is another rule. A field with only `required`
          // shrinks to 0 bytes; one with `required` and a UUID rule does not. The two words add up
          // to 286 + 7 = 293 required fields.
          rules.clear_required();
          tally.Add(rules.ByteSizeLong() == 0 ? "required alone" : "required with others", name);
        }
      }
    }
    for (const pb::EnumDescriptor* e : MmEnums(f)) {
      // Set and false, as in EnumerationsThatKeepValidation. The total of 7 equals the number
      // found there in the data-migration file, so no other of these files has one.
      if (e->options().HasExtension(sentr::api::enum_opt_out_validation) &&
          !e->options().GetExtension(sentr::api::enum_opt_out_validation)) {
        tally.Add("enum validation kept", name);
      }
    }
  }
  const std::vector<std::pair<std::string, int>> wants = {
      {"required alone", 286},
      {"required with others", 7},
      {"marked required", 755},
      {"additional properties", 3},
      {"deprecated fields", 22},
      {"deprecated messages", 12},
      {"defined values only", 15},
      {"UUID", 5},
      {"CEL fields", 4},
      {"CEL messages", 4},
      {"always a schema component", 9},
      {"enum validation kept", 7},
  };
  for (const auto& [word, n] : wants) EXPECT_EQ(tally.Total(word), n) << tally.ByFile(word);
  std::set<std::string> wanted = kAddedSensitive;
  wanted.insert(kPublishedSensitive.begin(), kPublishedSensitive.end());
  // Moving a field from one set to the other leaves the union unchanged; this count notices it.
  EXPECT_EQ(kPublishedSensitive.size(), 7u);
  EXPECT_EQ(sensitive, wanted);
}

// Ten services declare the default codes; every method is bound, and the
// verbs that send a body name one.
TEST(PublicServiceSet, DefaultCodesAndBindings) {
  std::set<std::string> without_defaults;
  int bound = 0;
  for (const std::string& name : kServiceFiles) {
    const pb::ServiceDescriptor& s = *MmFile(name).service(0);
    // Collected by name, so a failure names the service; twelve files less the two expected leave
    // ten with defaults.
    if (!s.options().HasExtension(sentr::api::http_default)) without_defaults.insert(s.name());
    for (int i = 0; i < s.method_count(); ++i) {
      const pb::MethodDescriptor& m = *s.method(i);
      ASSERT_TRUE(m.options().HasExtension(google::api::http)) << m.full_name();
      const google::api::HttpRule& r = m.options().GetExtension(google::api::http);
      // The verbs left over, such as GET and DELETE, must not name a body, since the next check
      // demands equality both ways.
      const bool sends = r.has_post() || r.has_put() || r.has_patch();
      EXPECT_EQ(!r.body().empty(), sends) << m.full_name();
      // An empty response_body means that the whole response message is the HTTP body.
      EXPECT_TRUE(r.response_body().empty()) << m.full_name();
      EXPECT_EQ(r.additional_bindings_size(), 0) << m.full_name();
      ++bound;
    }
  }
  EXPECT_EQ(without_defaults,
            (std::set<std::string>{"IdpManagement", "MigrationApplicationsService"}));
  // Equal to the method total in FileTotals, so a method added to a service changes both numbers.
  EXPECT_EQ(bound, 179);
}

}  // namespace
}  // namespace sentrel::proto::metrics_migration_schemas
