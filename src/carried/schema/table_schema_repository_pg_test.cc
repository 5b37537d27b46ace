// The table-schema repository over a fixture `sentrel.tableschemas`.
#include <gtest/gtest.h>
#include <unistd.h>

#include "carried/schema/table_schema_repository.h"
#include "db/connect.h"
#include "testing/postgres.h"
#include "testing/schema/table_schema_tables.h"
#include "testing/within.h"

namespace sentrel::schema {
namespace {

using testing::Within;

// Gives each test a database of its own, created and dropped over the admin connection, with the
// repository's pool connected to the new one.
class TableSchemaRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    admin_ = db::Connect(Within(), dsn, "sentrel-test");
    // The process id keeps test processes that run at the same time apart. Tests of one process
    // share the name, so each must drop the database before the next creates it.
    name_ = "tableschemas_" + std::to_string(getpid());
    admin_->Exec(Within(), "CREATE DATABASE " + name_);
    pool_ = db::ConnectConfig(Within(), admin_->Config().WithDatabase(name_));
    pool_->Exec(Within(), kTableSchemasTestTable);
  }
  void TearDown() override {
    // The framework runs this even when the set-up ended early, and then there is no connection
    // and nothing to drop.
    if (!admin_) return;
    // Lets go of the fixture's pool before the drop; FORCE ends sessions that are still connected
    // to the database.
    pool_.reset();
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // Inserts through the row's own conversion, so JSON and hash are the ones the service would
  // write. The id and the timestamps aren't in the column list and are left to the table.
  void Store(const std::string& project, const std::string& resource, const std::string& table,
             bool frov) {
    TableSchemaRow row;
    row.project_id = project;
    row.cluster_id = "c1";
    row.resource_id = resource;
    row.database_name = "app";
    row.schema_name = "public";
    row.schema.set_name(table);
    (*row.schema.mutable_columns())["id"].set_data_type("integer");
    if (frov) row.schema.mutable_frov()->set_sync_status(::sentrel_stream::v1::ENABLED);
    pool_->Exec(Within(),
                "INSERT INTO sentrel.tableschemas (project_id, cluster_id, resource_id, "
                "database_name, schema_name, schema, hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                row.ToRow());
  }

  std::unique_ptr<db::Pgx> admin_;
  std::shared_ptr<db::Pgx> pool_;
  std::string name_;
};

db::SelectOption Limit(uint64_t n) {
  // Counted on purpose: the count drops limit and offset all the same.
  return db::SelectOptionAdaptor([n](db::SelectBuilder b) { return std::move(b.Limit(n)); }, true);
}
db::SelectOption Offset(uint64_t n) {
  return db::SelectOptionAdaptor([n](db::SelectBuilder b) { return std::move(b.Offset(n)); }, true);
}
// Not counted, because PostgreSQL rejects ordering by a plain column beside an ungrouped COUNT(*).
db::SelectOption ByName() {
  return db::SelectOptionAdaptor(
      [](db::SelectBuilder b) { return std::move(b.OrderBy("schema->>'name'")); }, false);
}

// Four tables belong to p1, three of them under r1 and d under r2, and e belongs to p2; only b has
// no analytics metadata.
TEST_F(TableSchemaRepositoryTest, ListFiltersPagesAndCounts) {
  Store("p1", "r1", "a", true);
  Store("p1", "r1", "b", false);
  Store("p1", "r1", "c", true);
  Store("p1", "r2", "d", true);
  Store("p2", "r1", "e", true);
  auto repo = NewRepository(pool_);

  struct Case {
    const char* name;
    std::vector<db::SelectOption> options;
    std::vector<std::string> tables;
    uint32_t count;
  };
  // In the last case p1 matches a, b, c and d: offset 1 skips a, limit 2 keeps b and c, and the
  // count stays 4.
  const Case cases[] = {
      {"everything", {ByName()}, {"a", "b", "c", "d", "e"}, 5},
      {"project and resource",
       {db::WithProjectID("p1"), db::WithResourceID("r1"), ByName()},
       {"a", "b", "c"},
       3},
      {"analytics tables",
       {db::WithProjectID("p1"), WithFROVEnabled(), ByName()},
       {"a", "c", "d"},
       3},
      {"limit and offset leave the count alone",
       {db::WithProjectID("p1"), ByName(), Limit(2), Offset(1)},
       {"b", "c"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSchemaRepository::Listing got = repo->List(Within(), c.options);
    std::vector<std::string> tables;
    for (const auto& r : got.rows) tables.push_back(r.schema.name());
    EXPECT_EQ(tables, c.tables);
    EXPECT_EQ(got.count, c.count);
  }

  // Every column lands in its field, the record and hash as stored.
  auto one = repo->List(Within(), {db::WithProjectID("p2")}).rows;
  // Stops the test here when the row is missing, as the checks below index into the vector.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id.size(), 36u);
  EXPECT_NE(one[0].created_at, db::Timestamp{});
  EXPECT_EQ(one[0].cluster_id, "c1");
  EXPECT_EQ(one[0].database_name, "app");
  EXPECT_EQ(one[0].schema_name, "public");
  EXPECT_EQ(one[0].schema.columns().at("id").data_type(), "integer");
  // The hash takes a pointer to a record it may reorder, so it works on a copy.
  TableSchema copy = one[0].schema;
  EXPECT_EQ(one[0].hash, Hash(&copy));
}

TEST_F(TableSchemaRepositoryTest, AFailingStatementFailsTheListing) {
  // With no options given, the missing table is the one thing that can fail the listing.
  pool_->Exec(Within(), "ALTER TABLE sentrel.tableschemas RENAME TO other");
  EXPECT_ANY_THROW(NewRepository(pool_)->List(Within(), {}));
}

}  // namespace
}  // namespace sentrel::schema
