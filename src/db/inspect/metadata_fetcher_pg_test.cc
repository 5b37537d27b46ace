/*
 * Runs MetadataFetcher against a PostgreSQL cluster and checks ClassifySlotHealth and
 * ClassifyKeyRisk on plain values. The cluster is built once for the suite, while each fixture
 * test opens its own pool and a fetcher borrowing it. The expected lists of different tests
 * describe the same tables of the schemas app and ext, so a change to one of those objects usually
 * touches several tests. Records are mostly compared as protobuf text in row order, which pins the
 * ordering of the statements as well as the values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/connect.h"
#include "db/inspect/metadata_fetcher.h"
#include "testing/assessment_cluster.h"

namespace sentrel::db::inspect {

namespace {

using Risk = ::sentr::model::PostgresDebeziumKeyRisk;
using Slot = ::sentr::model::PostgresReplicationSlot;

// One line of text per record, with enum values by name. Comparing whole texts also catches a
// field that is set unexpectedly, which checks of single fields would miss.
template <typename M>
std::vector<std::string> Texts(const std::vector<M>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.ShortDebugString());
  return out;
}

class MetadataFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new testing::AssessmentCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // MetadataFetcher holds a reference and has no default constructor, so the optional lets it be
  // built once the pool exists. It refers to *pool_, so the pool has to outlive it and be replaced
  // together with it.
  void SetUp() override {
    pool_ = db::Connect(ctx_, cluster_->superuser_dsn(), "sentrel-test");
    fetcher_.emplace(*pool_);
  }
  void TearDown() override { pool_->Close(); }

  Context ctx_;
  // Shared by the tests of the suite and set only between SetUpTestSuite and TearDownTestSuite.
  // What a test changes in the cluster stays visible to the tests after it.
  static testing::AssessmentCluster* cluster_;
  std::unique_ptr<db::Pgx> pool_;
  std::optional<MetadataFetcher> fetcher_;
};

testing::AssessmentCluster* MetadataFetcherTest::cluster_ = nullptr;

TEST_F(MetadataFetcherTest, ServerFacts) {
  EXPECT_EQ(fetcher_->Flavor(ctx_), ::sentr::model::PostgresqlAssessmentDBQueryResults::POSTGRES);
  EXPECT_EQ(fetcher_->Version(ctx_), "15");
  // The number is major * 10000 + minor, so 15.4 gives 150004. The range pins major version 15 and
  // leaves the minor version open.
  int num = FetchServerVersionNum(ctx_, *pool_);
  EXPECT_GE(num, 150000);
  EXPECT_LT(num, 160000);
  EXPECT_EQ(fetcher_->ExecQuery<std::string>(ctx_, "SELECT current_database()"), "sentrel_test");
}

TEST_F(MetadataFetcherTest, ServerVersionOnAClosedConnection) {
  db::PooledConn conn = pool_->Acquire(ctx_);
  int pid = 0;
  conn.QueryRow(ctx_, "SELECT pg_backend_pid()").Scan(pid);
  // conn is still checked out, so the pool runs this on another connection and the backend behind
  // conn is ended from outside. The pid has to be read before that, while conn still answers.
  pool_->Exec(ctx_, "SELECT pg_terminate_backend($1)", {pid});
  try {
    FetchServerVersionNum(ctx_, conn);
    // FAIL returns from the test instead of throwing, so the handler below can't swallow it.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to fetch server version: ")) << e.what();
  }
  // The fetcher is bound to the dead connection itself. Built on the pool it could be given a
  // healthy connection, and the query would succeed.
  MetadataFetcher on_conn(conn);
  try {
    on_conn.TablespaceSchemaUsage(ctx_, {"app"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to query tablespace schema usage: "))
        << e.what();
  }
}

TEST_F(MetadataFetcherTest, ForeignData) {
  EXPECT_EQ(Texts(fetcher_->ForeignServers(ctx_)),
            (std::vector<std::string>{R"(name: "remote_one" owner_name: "postgres" )"
                                      R"(foreign_data_wrapper_name: "postgres_fdw")"}));
  // One record per pair of server and schema: remote_a and remote_b share (remote_one, app) and
  // give a count of 2, while remote_c starts a second group for ext.
  EXPECT_EQ(Texts(fetcher_->ForeignTableCounts(ctx_)),
            (std::vector<std::string>{
                R"(foreign_server_name: "remote_one" schema_name: "app" foreign_tables_count: 2 )"
                R"(foreign_table_names: "remote_a" foreign_table_names: "remote_b")",
                R"(foreign_server_name: "remote_one" schema_name: "ext" foreign_tables_count: 1 )"
                R"(foreign_table_names: "remote_c")"}));
  using Names = std::map<std::string, std::vector<std::string>>;
  // The same three tables, keyed by schema alone; the server plays no part here.
  EXPECT_EQ(fetcher_->ForeignTableNames(ctx_),
            (Names{{"app", {"remote_a", "remote_b"}}, {"ext", {"remote_c"}}}));
  EXPECT_EQ(fetcher_->UserMappings(ctx_),
            (std::vector<UserMapping>{{"PUBLIC", "remote_one"}, {"sentrel_test", "remote_one"}}));
}

TEST_F(MetadataFetcherTest, TablespacesAndTheirUse) {
  std::vector<std::string> spaces = Texts(fetcher_->Tablespaces(ctx_));
  // Sorting keeps the check independent of the row order. The texts all begin with the name field,
  // so they end up in name order: fast, pg_default, pg_global.
  std::sort(spaces.begin(), spaces.end());
  EXPECT_EQ(spaces,
            (std::vector<std::string>{R"(name: "fast" owner: "postgres" location: ")" +
                                          cluster_->tablespace_dir() + R"(")",
                                      R"(name: "pg_default" owner: "postgres" location: "")",
                                      R"(name: "pg_global" owner: "postgres" location: "")"}));
  // Relations in the built-in tablespaces are never counted.
  EXPECT_EQ(
      Texts(fetcher_->TablespaceSchemaUsage(ctx_, {"app", "ext", "pg_catalog"})),
      (std::vector<std::string>{
          R"(tablespace_name: "fast" schema_name: "app" object_type: "Index" objects_count: 1)",
          R"(tablespace_name: "fast" schema_name: "app" object_type: "Materialized View" )"
          R"(objects_count: 1)",
          R"(tablespace_name: "fast" schema_name: "app" object_type: "Table" objects_count: 1)"}));
}

TEST_F(MetadataFetcherTest, LanguagesAndReplicaIdentity) {
  EXPECT_EQ(Texts(fetcher_->PostgresProceduralLanguage(ctx_)),
            (std::vector<std::string>{R"(name: "plpgsql" owner: "postgres" )"
                                      R"(description: "PL/pgSQL procedural language" )"
                                      R"(is_trusted: true)"}));
  // no_key, two_unique (unique indexes are no constraint) and in_fast; not
  // full_no_key (identity full) nor the keyed tables.
  EXPECT_EQ(Texts(fetcher_->SchemasWithoutFullReplicaIdentity(ctx_)),
            (std::vector<std::string>{
                R"(schema_name: "app" schema_owner: "sentrel_test" tables_count: 3)"}));
}

TEST_F(MetadataFetcherTest, UnsupportedTypes) {
  // The column is a plain integer, a type that is not reported for itself; it is listed only
  // because its value is generated.
  const std::string generated =
      R"p(schema_name: "app" table_name: "types" column_name: "doubled" full_type_name: "integer" )p"
      R"p(risk_category: "Generated Column (Value not replicated)")p";
  const std::vector<std::string> others = {
      R"p(schema_name: "app" table_name: "types" column_name: "doc" )p"
      R"p(full_type_name: "app.search_doc" risk_category: "Native Full Text Search (Unsupported)")p",
      R"p(schema_name: "app" table_name: "types" column_name: "boxes" full_type_name: "box[]" )p"
      R"p(risk_category: "Native Geometric Type (Unsupported)" is_array_type: true)p",
      R"p(schema_name: "app" table_name: "types" column_name: "point" full_type_name: "cube" )p"
      R"p(risk_category: "Extension Type: cube (Likely Unsupported)")p",
  };
  // The comparison depends on order: the generated column has to come first, and the remaining
  // rows keep the same sequence with or without it.
  std::vector<std::string> from12 = {generated};
  from12.insert(from12.end(), others.begin(), others.end());
  // This overload asks the server for its version, and a 15 server is past 120000, so the result
  // matches the explicit call below. Adding ext brings no further rows.
  EXPECT_EQ(Texts(fetcher_->DebeziumUnsupportedTypes(ctx_, {"app", "ext"})), from12);
  EXPECT_EQ(Texts(fetcher_->DebeziumUnsupportedTypes(ctx_, {"app"}, 120000)), from12);
  // The statement of an older server knows no generated columns.
  EXPECT_EQ(Texts(fetcher_->DebeziumUnsupportedTypes(ctx_, {"app"}, 110000)), others);
}

// The comparison of complete lists also fails when a table is returned twice, for instance once
// per index of two_unique.
TEST_F(MetadataFetcherTest, KeyRisksOnePerTable) {
  // Sizes depend on how the server lays out its pages, so the expected values are asked from it at
  // run time instead of being written down.
  auto size = [&](const std::string& table) {
    return fetcher_->ExecQuery<uint64_t>(ctx_, "SELECT pg_total_relation_size($1::regclass)",
                                         {"app." + table});
  };
  struct Expected {
    std::string table;
    Risk::KeyAvailability key;
    Risk::ReplicaIdentity identity;
    Risk::MigrationStatus status;
    Risk::ToastStatus toast;
  };
  // Kept in name order, because that order decides between tables of equal size after the sort
  // below.
  std::vector<Expected> expected = {
      {"full_no_key", Risk::NO_KEY, Risk::REPLICA_IDENTITY_FULL, Risk::MIGRATION_STATUS_OK,
       Risk::TOAST_STATUS_OK},
      {"in_fast", Risk::NO_KEY, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {"no_key", Risk::NO_KEY, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {"nothing", Risk::HAS_PK, Risk::REPLICA_IDENTITY_NOTHING,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {"toasted", Risk::HAS_PK, Risk::REPLICA_IDENTITY_DEFAULT, Risk::MIGRATION_STATUS_OK,
       Risk::TOAST_STATUS_ACTIVE},
      {"two_unique", Risk::HAS_UNIQUE_INDEX, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_UNIQUE_INDEX_IGNORED, Risk::TOAST_STATUS_OK},
  };
  std::vector<Risk> want;
  for (const auto& e : expected) {
    // The reference is good only until the next emplace_back, which may move the elements.
    Risk& r = want.emplace_back();
    r.set_schema_name("app");
    r.set_table_name(e.table);
    r.set_total_size_bytes(size(e.table));
    r.set_key_availability(e.key);
    r.set_replica_identity(e.identity);
    r.set_migration_status(e.status);
    r.set_toast_status(e.toast);
  }
  // Largest first, as the fetcher returns them. The sort must be stable: if in_fast and no_key
  // have the same size, in_fast stays ahead.
  std::stable_sort(want.begin(), want.end(), [](const Risk& a, const Risk& b) {
    return a.total_size_bytes() > b.total_size_bytes();
  });
  // Not reported: pk_only and types (primary key, default identity, no TOAST data).
  EXPECT_EQ(Texts(fetcher_->DebeziumKeyRisks(ctx_, {"app"})), Texts(want));
}

TEST_F(MetadataFetcherTest, Counts) {
  // The 8 base tables are those listed at the end of RateMeasurements without mv, which is counted
  // here as the materialized view.
  EXPECT_EQ(Texts(fetcher_->ObjectTypeCounts(ctx_, {"app", "ext"})),
            (std::vector<std::string>{R"(schema: "app" object_type: "BASE TABLE" count: 8)",
                                      R"(schema: "app" object_type: "FOREIGN TABLE" count: 2)",
                                      R"(schema: "app" object_type: "MATERIALIZED VIEW" count: 1)",
                                      R"(schema: "app" object_type: "SEQUENCE" count: 1)",
                                      R"(schema: "app" object_type: "VIEW" count: 1)",
                                      R"(schema: "ext" object_type: "FOREIGN TABLE" count: 1)"}));
  // These are the broad type names: boxes, a box[] column, counts as ARRAY without its element
  // type.
  EXPECT_EQ(Texts(fetcher_->ColumnDataTypeCounts(ctx_, {"app", "ext"})),
            (std::vector<std::string>{R"(schema: "app" data_type: "ARRAY" count: 1)",
                                      R"(schema: "app" data_type: "USER-DEFINED" count: 2)",
                                      R"(schema: "app" data_type: "integer" count: 13)",
                                      R"(schema: "app" data_type: "text" count: 2)",
                                      R"(schema: "app" data_type: "tsvector" count: 1)",
                                      R"(schema: "ext" data_type: "integer" count: 1)"}));
}

// Covers each operation that takes schemas. Other tests get rows for app from the same operations,
// so the empty lists here come from the filter and not from missing data.
TEST_F(MetadataFetcherTest, EmptySchemaListGivesEmptyLists) {
  const std::vector<std::string> none;
  EXPECT_TRUE(fetcher_->TablespaceSchemaUsage(ctx_, none).empty());
  EXPECT_TRUE(fetcher_->DebeziumUnsupportedTypes(ctx_, none).empty());
  EXPECT_TRUE(fetcher_->DebeziumKeyRisks(ctx_, none).empty());
  EXPECT_TRUE(fetcher_->ObjectTypeCounts(ctx_, none).empty());
  EXPECT_TRUE(fetcher_->ColumnDataTypeCounts(ctx_, none).empty());
  EXPECT_TRUE(fetcher_->TableMutationStats(ctx_, none).empty());
}

TEST_F(MetadataFetcherTest, RateMeasurements) {
  auto [lsn, at] = fetcher_->WalPosition(ctx_);
  // An LSN is written as two hexadecimal numbers with a slash between them, such as 0/16B3748.
  EXPECT_NE(lsn.find('/'), std::string::npos) << lsn;
  EXPECT_GT(at.time_since_epoch().count(), 0);

  std::vector<Slot> slots = fetcher_->ReplicationSlots(ctx_);
  // Must be fatal, since slots[0] is read next.
  ASSERT_EQ(slots.size(), 1u);
  Slot& slot = slots[0];
  EXPECT_GE(slot.replay_lag_bytes(), 0);
  EXPECT_GE(slot.disk_retention_bytes(), 0);
  // Both distances grow with the WAL written so far, so only their sign is checked. Clearing them
  // leaves a record whose text is the same on each run.
  slot.clear_replay_lag_bytes();
  slot.clear_disk_retention_bytes();
  EXPECT_EQ(slot.ShortDebugString(),
            R"(slot_name: "assessment_slot" database: "sentrel_test" slot_type: "logical" )"
            R"(active_pid: 0 health_status: CRITICAL_SLOT_INACTIVE)");

  std::vector<::sentr::model::PostgresTableMutationMeasurement> stats =
      fetcher_->TableMutationStats(ctx_, {"app"});
  auto toasted = std::find_if(stats.begin(), stats.end(),
                              [](const auto& m) { return m.table_name() == "toasted"; });
  // Stops the test before the end iterator would be dereferenced.
  ASSERT_NE(toasted, stats.end());
  EXPECT_EQ(toasted->tuples_inserted(), 1);
  EXPECT_EQ(toasted->estimated_live_tuples(), 1);
  // A single integer column is 4 bytes wide, so a larger sum shows that further columns were added
  // in.
  EXPECT_GT(toasted->total_column_avg_width_bytes(), 4);
  std::vector<std::string> tables;
  for (const auto& m : stats) tables.push_back(m.table_name());
  // In name order, with the materialized view mv but without the foreign tables remote_a and
  // remote_b.
  EXPECT_EQ(tables, (std::vector<std::string>{"full_no_key", "in_fast", "mv", "no_key", "nothing",
                                              "pk_only", "toasted", "two_unique", "types"}));
}

// The thresholds and mappings of the classified statuses.
TEST(ClassifyTest, SlotHealth) {
  // The LL suffix makes the products 64-bit; 60 * kGiB is 64424509440, far beyond a 32-bit int.
  constexpr int64_t kGiB = 1024LL * 1024 * 1024;
  struct Case {
    bool active;
    int64_t retention, lag;
    Slot::ReplicationSlotHealthStatus want;
  };
  // The rows fix both precedence and limits. An inactive slot wins over any distance, and
  // retention wins over lag. Limits are exclusive: exactly 50 GiB of retention passes, so a lag of
  // 20 GiB decides, whereas one byte more reports the retention.
  const Case cases[] = {
      {false, 60 * kGiB, 60 * kGiB, Slot::CRITICAL_SLOT_INACTIVE},
      {false, 0, 0, Slot::CRITICAL_SLOT_INACTIVE},
      {true, 60 * kGiB, 20 * kGiB, Slot::WARNING_HIGH_DISK_RETENTION},
      {true, 50 * kGiB, 20 * kGiB, Slot::WARNING_HIGH_REPLAY_LAG},
      {true, 50 * kGiB + 1, 0, Slot::WARNING_HIGH_DISK_RETENTION},
      {true, 0, 10 * kGiB, Slot::OK},
      {true, 0, 10 * kGiB + 1, Slot::WARNING_HIGH_REPLAY_LAG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifySlotHealth(c.active, c.retention, c.lag), c.want)
        << c.active << " " << c.retention << " " << c.lag;
  }
}

TEST(ClassifyTest, KeyRisk) {
  struct Case {
    bool pk, unique;
    char identity;
    uint64_t toast;
    bool reported;
    Risk::KeyAvailability key;
    Risk::ReplicaIdentity id;
    Risk::MigrationStatus status;
    Risk::ToastStatus toast_status;
  };
  // Rows that are not reported leave out the last four values, which are then zero and never
  // compared. One byte of TOAST data is enough to report a table with a primary key. A unique
  // index without a primary key is ignored under identity 'd' but gives status OK under 'i', where
  // the row is reported for its TOAST data.
  const Case cases[] = {
      {true, false, 'd', 0, false},
      {true, true, 'i', 0, false},
      {true, false, 'd', 1, true, Risk::HAS_PK, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_OK, Risk::TOAST_STATUS_ACTIVE},
      {false, false, 'd', 0, true, Risk::NO_KEY, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {false, true, 'd', 0, true, Risk::HAS_UNIQUE_INDEX, Risk::REPLICA_IDENTITY_DEFAULT,
       Risk::MIGRATION_STATUS_UNIQUE_INDEX_IGNORED, Risk::TOAST_STATUS_OK},
      {false, false, 'f', 0, true, Risk::NO_KEY, Risk::REPLICA_IDENTITY_FULL,
       Risk::MIGRATION_STATUS_OK, Risk::TOAST_STATUS_OK},
      {true, false, 'n', 0, true, Risk::HAS_PK, Risk::REPLICA_IDENTITY_NOTHING,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {false, true, 'n', 0, true, Risk::HAS_UNIQUE_INDEX, Risk::REPLICA_IDENTITY_NOTHING,
       Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY, Risk::TOAST_STATUS_OK},
      {false, true, 'i', 5, true, Risk::HAS_UNIQUE_INDEX, Risk::REPLICA_IDENTITY_INDEX,
       Risk::MIGRATION_STATUS_OK, Risk::TOAST_STATUS_ACTIVE},
  };
  for (const auto& c : cases) {
    // Filled by position, so the values must follow the field order of KeyRiskFacts. The size 42
    // has no influence on the decision and is only expected back unchanged.
    KeyRiskFacts f{"s", "t", 42, c.pk, c.unique, c.identity, c.toast};
    auto risk = ClassifyKeyRisk(f);
    SCOPED_TRACE(::testing::Message() << c.pk << c.unique << c.identity << c.toast);
    // Fatal on a mismatch, so past this line an empty result is an expected one and can be
    // skipped.
    ASSERT_EQ(risk.has_value(), c.reported);
    if (!risk) continue;
    EXPECT_EQ(risk->key_availability(), c.key);
    EXPECT_EQ(risk->replica_identity(), c.id);
    EXPECT_EQ(risk->migration_status(), c.status);
    EXPECT_EQ(risk->toast_status(), c.toast_status);
    EXPECT_EQ(risk->total_size_bytes(), 42u);
  }
}

}  // namespace
}  // namespace sentrel::db::inspect
