// The migration schemas are hand-transcribed tables whose irregular numbers,
// one-of pairs and enumerator numbers are the wire contract with the server.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "sentr/api/field.pb.h"
#include "sentr/model/migrations.pb.h"
#include "sentr/public/v1/migrations.grpc.pb.h"

namespace sentrel::schema::ddl {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Looks a message up by its full name, package and enclosing messages included, in the pool of
// generated code linked into the test. An unknown name throws, because a function that returns a
// reference cannot leave through an ASSERT macro; GoogleTest by default reports the exception as a
// failure of the running test. The pool owns the descriptor and keeps it for the life of the
// process, so callers may hold on to the reference.
const Descriptor& Message(const std::string& name) {
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// One row of the number table. `message` is the full protobuf name, with a nested message written
// after its parent, and `number` is the tag on the wire, which is independent of the field's place
// in the declaration.
struct FieldNumberCase {
  std::string message;
  std::string field;
  int number;
};

// Fields are found by name and then compared by number, so a renamed field fails as surely as a
// renumbered one. Both matter to a peer: the binary format matches fields by number, JSON by name.
TEST(MigrationDescriptorTest, IrregularFieldNumbers) {
  const FieldNumberCase cases[] = {
      {"sentr.model.PostgresqlAssessmentDBQueryResults", "tablespace_schema_usage", 12},
      {"sentr.model.PostgresqlAssessmentDBQueryResults", "dbz_unsupported_types_missing", 14},
      {"sentr.model.PostgresqlAssessmentDBQueryResults", "column_data_type_counts", 25},
      {"sentr.model.SchemaFeaturesSummaryItem", "occurrences", 4},
      {"sentr.api.v1.CreateCorvaneProjectRequest", "target_db_version", 8},
      {"sentr.api.v1.CreateCorvaneProjectRequest", "description", 12},
      {"sentr.api.v1.MigrationDatabaseDetails", "type", 8},
      {"sentr.api.v1.DatabaseSchemasSummary", "total_objects", 5},
      {"sentr.api.v1.ListMigrationDatabaseSchemasRequest", "page_index", 1001},
      {"sentr.api.v1.ListMigrationDatabaseSchemasRequest", "page_size", 1002},
      {"sentr.api.v1.ListMigrationDatabaseSchemasRequest", "sort_params", 1020},
      {"sentr.api.v1.ListMigrationDatabaseSchemasRequest", "q", 1021},
      {"sentr.api.v1.ListMigrationDatabaseSchemasResponse", "next_page_index", 1003},
      {"sentr.api.v1.ListMigrationDatabaseSchemasResponse", "prev_page_index", 1004},
      {"sentr.api.v1.ListMigrationDatabaseSchemasResponse", "total_items", 1005},
      {"sentr.api.v1.MigrationDatabaseSchema", "objects_count", 12},
      {"sentr.api.v1.MigrationDatabaseSchema", "no_cv_project", 9},
      {"sentr.api.v1.MigrationDatabaseSchema", "cv_project", 7},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", "total_tables_count", 11},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", "foreign_servers", 8},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", "dbz_unsupported_types_missing", 20},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", "column_data_type_counts", 31},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessmentReport", "column_data_type_counts", 31},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessmentReport.PostgresForeignTablesInSchema",
       "foreign_table_names", 4},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    // A missing field ends the whole test here, since the next line dereferences the pointer; a
    // wrong number is only recorded and the remaining rows still run.
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.message << "." << c.field;
  }
}

// Pins the gaps: the lookup gives null when no field has the number. In
// PostgresqlAssessmentDBQueryResults, for instance, 12 and 14 are taken in the table above while
// 13 must stay empty. A field added later under one of these numbers fails here. A misspelled
// message name cannot pass for a gap, because Message throws.
TEST(MigrationDescriptorTest, UnusedNumbersStayFree) {
  const std::pair<std::string, int> cases[] = {
      {"sentr.model.PostgresqlAssessmentDBQueryResults", 13},
      {"sentr.model.SchemaFeaturesSummaryItem", 3},
      {"sentr.api.v1.CreateCorvaneProjectRequest", 6},
      {"sentr.api.v1.CreateCorvaneProjectRequest", 7},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", 4},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", 18},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment", 19},
  };
  for (const auto& [message, number] : cases) {
    EXPECT_EQ(Message(message).FindFieldByNumber(number), nullptr) << message << " " << number;
  }
}

// Declaration order differs from numeric order here; it fixes the JSON and
// text key order.
TEST(MigrationDescriptorTest, DeclarationOrderKeepsTheTableOrder) {
  // field(i) counts declarations from 0 and takes no notice of the tag numbers.
  const Descriptor& schema = Message("sentr.api.v1.MigrationDatabaseSchema");
  EXPECT_EQ(schema.field(0)->name(), "schema_id");
  EXPECT_EQ(schema.field(1)->name(), "name");
  const Descriptor& details = Message("sentr.api.v1.MigrationDatabaseDetails");
  // Index 3 is the fourth declared field, although `type` has number 8 in IrregularFieldNumbers;
  // the two tests pin separate properties of the same field.
  EXPECT_EQ(details.field(3)->name(), "type");
}

// Each `<datum>_wrapper` one-of holds exactly `<datum>_missing` (the
// not-collected record) and `<datum>`, under the same names in the agent's
// model and in the public assessment.
TEST(MigrationDescriptorTest, WrapperOneofsPairDataWithNotCollected) {
  // `data` holds the bare datum names, from which the loop builds the other two: `dbz_key_risks`
  // leads to the one-of `dbz_key_risks_wrapper` and its first member `dbz_key_risks_missing`.
  const struct {
    std::string message;
    std::string not_collected;
    std::vector<std::string> data;
  } cases[] = {
      {"sentr.model.PostgresqlAssessmentDBQueryResults",
       "sentr.model.PostgresAssessmentDataNotCollected",
       {"schemas_without_full_replica_identity", "tablespace_schema_usage", "dbz_unsupported_types",
        "dbz_key_risks", "large_objects_count", "distinct_data_types_count", "object_type_counts",
        "column_data_type_counts"}},
      {"sentr.api.v1.PostgresMigrationDatabaseAssessment",
       "sentr.model.PostgresAssessmentDataNotCollected",
       {"schemas_without_full_replica_identity", "tablespace_schema_usage", "dbz_unsupported_types",
        "dbz_key_risks", "large_objects_count", "distinct_data_types_count", "object_type_counts",
        "column_data_type_counts"}},
      {"sentr.model.OracleAssessmentDBQueryResults",
       "sentr.model.OracleAssessmentDataNotCollected",
       {"non_plsql_stored_procedures"}},
      {"sentr.api.v1.OracleMigrationDatabaseAssessment",
       "sentr.model.OracleAssessmentDataNotCollected",
       {"non_plsql_stored_procedures"}},
      {"sentr.api.v1.GetDownloadableMigrationDatabaseMetricsReportResponse",
       "sentr.model.PostgresAssessmentDataNotCollected",
       {"wal_generation_rate", "table_mutation_rates", "replication_slots"}},
  };
  // The agent's PostgreSQL model is the reference for the type comparison at the end of the loop.
  const Descriptor& model = Message("sentr.model.PostgresqlAssessmentDBQueryResults");
  for (const auto& c : cases) {
    const Descriptor& m = Message(c.message);
    // The real count leaves out the synthetic one-ofs that protobuf creates for proto3 `optional`
    // fields, which would otherwise inflate it. Together with the lookups below it makes the list
    // complete: a ninth wrapper in the PostgreSQL messages fails until its datum is added to the
    // row.
    EXPECT_EQ(m.real_oneof_decl_count(), static_cast<int>(c.data.size())) << c.message;
    for (const auto& datum : c.data) {
      // Adds the message and datum to any failure in this iteration, so the checks below need no
      // text of their own.
      SCOPED_TRACE(c.message + "." + datum);
      const auto* oneof = m.FindOneofByName(datum + "_wrapper");
      // Both conditions must hold before the members are read: the one-of exists, and it has a
      // field 0 and a field 1.
      ASSERT_NE(oneof, nullptr);
      ASSERT_EQ(oneof->field_count(), 2);
      EXPECT_EQ(oneof->field(0)->name(), datum + "_missing");
      EXPECT_EQ(oneof->field(0)->message_type()->full_name(), c.not_collected);
      // Worked from the number table: the public `dbz_unsupported_types_missing` is 20, so
      // `dbz_unsupported_types` must be 21; the model's `column_data_type_counts` is 25, so its
      // missing member must be 24.
      EXPECT_EQ(oneof->field(1)->name(), datum);
      // The missing member directly precedes its datum.
      EXPECT_EQ(oneof->field(1)->number(), oneof->field(0)->number() + 1);
      // Where another message has a datum that the model also names, both must use the very same
      // message type, not a lookalike. Comparing pointers is enough, as a pool holds one
      // descriptor per type. The model is not compared with itself, and a datum it does not name
      // has no counterpart and is passed over.
      if (const FieldDescriptor* same = model.FindFieldByName(datum);
          same != nullptr && m.full_name() != model.full_name()) {
        EXPECT_EQ(oneof->field(1)->message_type(), same->message_type());
      }
    }
  }
}

// The public enumeration has no UNSPECIFIED, so its names sit one lower than in the model. A
// number copied across without translation changes its meaning: 1 is POSTGRES in the model but
// POSTGRES_KORRIN in the public API, and the model's 3 (QUON) has no public value at all.
// Conversion has to go by name.
TEST(MigrationDescriptorTest, FlavourEnumerationsNumberTheSameNamesDifferently) {
  const auto* model = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "sentr.model.PostgresqlAssessmentDBQueryResults.PostgresFlavor");
  const auto* pub = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "sentr.api.v1.PostgresMigrationDatabaseAssessment.PostgresFlavor");
  ASSERT_NE(model, nullptr);
  ASSERT_NE(pub, nullptr);
  const struct {
    std::string name;
    int model_number;  // -1: not a value of the enumeration
    int public_number;
  } cases[] = {
      {"UNSPECIFIED", 0, -1},
      {"POSTGRES", 1, 0},
      {"POSTGRES_KORRIN", 2, 1},
      {"QUON", 3, 2},
  };
  // A name that is not found is turned into -1, so presence and absence go through the same
  // comparison; the expected numbers of existing values start at 0 and cannot collide with it.
  for (const auto& c : cases) {
    const auto* m = model->FindValueByName(c.name);
    const auto* p = pub->FindValueByName(c.name);
    EXPECT_EQ(m ? m->number() : -1, c.model_number) << c.name;
    EXPECT_EQ(p ? p->number() : -1, c.public_number) << c.name;
  }
  // The totals close the table: four names were found in the model and three in the public
  // enumeration, so any further value shows up here.
  EXPECT_EQ(model->value_count(), 4);
  EXPECT_EQ(pub->value_count(), 3);
}

// Keeps number and position apart. OBJECTS_COUNT has number 7 but is the third declared value,
// hence value(2), while FindValueByNumber(2) must find nothing because no key uses number 2.
TEST(MigrationDescriptorTest, SortKeyKeepsItsNumbers) {
  const auto* key = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "sentr.api.v1.ListMigrationDatabaseSchemasRequestSortParams.SortKey");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValueByName("OBJECTS_COUNT")->number(), 7);
  EXPECT_EQ(key->FindValueByName("ASSESSMENT_STATUS")->number(), 6);
  EXPECT_EQ(key->FindValueByNumber(2), nullptr);
  EXPECT_EQ(key->value(2)->name(), "OBJECTS_COUNT");
}

// Reaches each .proto file through one of its generated messages. The counts cover top-level
// declarations only, so a nested type such as PostgresFlavor or SortKey does not change them,
// whereas a new top-level message does.
TEST(MigrationDescriptorTest, FileShapes) {
  const auto* model = sentr::model::GenericAssessmentDBQueryResults::descriptor()->file();
  EXPECT_EQ(model->name(), "sentr/model/migrations.proto");
  EXPECT_EQ(model->message_type_count(), 41);
  EXPECT_EQ(model->enum_type_count(), 2);
  EXPECT_EQ(model->service_count(), 0);

  const auto* pub = sentr::api::v1::StoreExtractedSchemaRequest::descriptor()->file();
  EXPECT_EQ(pub->name(), "sentr/public/v1/migrations.proto");
  EXPECT_EQ(pub->message_type_count(), 84);
  EXPECT_EQ(pub->enum_type_count(), 5);
  ASSERT_EQ(pub->service_count(), 3);
  EXPECT_TRUE(pub->options().GetExtension(sentr::api::opt_out_enum_validation));
}

// Methods are addressed by declaration index, so reordering them in the service fails as well as
// adding or removing one. The count is asserted first because method(0) and method(10) rely on it.
TEST(MigrationDescriptorTest, ServiceOfTheUploads) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("sentr.api.v1.SentrelMigrationPublic");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 11);
  const auto* upload = service->method(0);
  EXPECT_EQ(upload->name(), "StoreExtractedSchema");
  EXPECT_TRUE(upload->client_streaming());
  EXPECT_FALSE(upload->server_streaming());
  // The ten methods after the upload take a single request, which is the form the unary wrappers
  // of SentrelMigrationPublicClient call.
  for (int i = 1; i < service->method_count(); ++i) {
    EXPECT_FALSE(service->method(i)->client_streaming()) << service->method(i)->name();
  }
  EXPECT_EQ(service->method(10)->name(), "TriggerAutomaticCorvaneProjectsCreation");

  // The service-wide defaults name no success codes and exactly these error codes; ElementsAre
  // also checks their order.
  const auto& codes = service->options().GetExtension(sentr::api::http_default);
  EXPECT_EQ(codes.ok_codes_size(), 0);
  std::vector<uint32_t> errors;
  for (const auto& e : codes.error_codes()) errors.push_back(e.code());
  EXPECT_THAT(errors, testing::ElementsAre(400, 401, 403, 404, 500, 503, 504));
}

// Compares the mark with the name for each field, so it fails in both directions: when `password`
// loses the mark and when another field, including one added later, gains it.
TEST(MigrationDescriptorTest, PasswordIsSensitiveAndNothingElseIs) {
  const Descriptor& conn = Message("sentr.api.v1.DatabaseConnection");
  for (int i = 0; i < conn.field_count(); ++i) {
    const FieldDescriptor* f = conn.field(i);
    EXPECT_EQ(f->options().GetExtension(sentr::api::sensitive), f->name() == "password")
        << f->name();
  }
}

// The mark belongs to a field of one message and not to a name: `active_pid` is required in the
// public PostgresReplicationSlot and optional in the model's message of the same name.
TEST(MigrationDescriptorTest, RequiredMarksFollowTheTables) {
  const struct {
    std::string message;
    std::string field;
    bool required;
  } cases[] = {
      {"sentr.api.v1.StoreExtractedSchemaRequest", "chunk", true},
      {"sentr.api.v1.StoreGenericAssessmentDBQueryResultsRequest", "query_results", false},
      {"sentr.api.v1.TriggerAutomaticCorvaneProjectsCreationRequest", "project_id", false},
      {"sentr.api.v1.PostgresReplicationSlot", "active_pid", true},
      {"sentr.model.PostgresReplicationSlot", "active_pid", false},
      {"sentr.model.AssessmentDBQueryResults", "schema_info", true},
      {"sentr.model.AssessmentDBQueryResults", "database_name", false},
      {"sentr.api.v1.CompatibilitySummary", "partition_types", true},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    // GetExtension returns the option's default instance for a field that does not carry it, so no
    // presence check is needed before reading `required`.
    EXPECT_EQ(f->options().GetExtension(sentr::api::field_behavior).required(), c.required)
        << c.message << "." << c.field;
  }
  // With presence, a reader can tell a process id that was not set from one that is 0.
  EXPECT_TRUE(
      Message("sentr.model.PostgresReplicationSlot").FindFieldByName("active_pid")->has_presence());
}

}  // namespace
}  // namespace sentrel::schema::ddl
