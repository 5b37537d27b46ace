/*
 * Runs the schema repository against a real Postgres server, with a new database for each test.
 * MakeSchema builds the documents; tests write them through the repository, then check them by
 * reading back, by counting rows or by looking at the stored JSON text. The unique constraint of
 * the test table matters throughout: it makes a repeated save fail and an upsert replace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "carried/db/schemas/repository.h"
#include "db/connect.h"
#include "db/errors.h"
#include "testing/db/schema_tables.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::db::schemas {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using testing::Within;

// Keeps two connections: `admin_` creates and drops the test's database, and `pool_` works inside
// it. Postgres cannot drop the database a session is connected to, so one connection could not do
// both.
class SchemaRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    // The process id separates test processes running at once, and the counter separates tests
    // within one process.
    static std::atomic<int> counter{0};
    admin_ = Connect(Within(30s), dsn, "sentrel-test");
    name_ = "schemas_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_->Exec(Within(30s), "CREATE DATABASE " + name_);
    pool_ = ConnectConfig(Within(30s), admin_->Config().WithDatabase(name_));
    pool_->Exec(Within(30s), kSchemasTestTable);
    repo_ = std::make_unique<Repository>(*pool_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped before connecting, and then there is nothing to drop.
    if (!admin_) return;
    // The repository holds a reference to the pool, so it goes first; the pool goes before the
    // drop so that its connections are closed. FORCE ends any session that is still left.
    repo_.reset();
    pool_.reset();
    admin_->Exec(Within(30s), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  int64_t Count() {
    int64_t n = 0;
    pool_->QueryRow(Within(30s), "SELECT count(*) FROM sentrel.schemas").Scan(n);
    return n;
  }
  std::string StoredText(const std::string& resource_id) {
    std::string text;
    pool_
        ->QueryRow(Within(30s), "SELECT schema::text FROM sentrel.schemas WHERE resource_id = $1",
                   {resource_id})
        .Scan(text);
    return text;
  }

  std::unique_ptr<Pgx> admin_;
  std::unique_ptr<Pgx> pool_;
  std::unique_ptr<Repository> repo_;
  std::string name_;
};

// Fills every nesting level of the document. Each map gets a single entry, so the serialized bytes
// cannot differ through map order and tests may compare them directly.
Schema MakeSchema(const std::string& resource_id, const std::string& table) {
  Schema s;
  s.project_id = "p1";
  s.resource_id = resource_id;
  s.schema.message = std::make_shared<FullSchemaMessage>();
  s.schema.message->set_resource_id(resource_id);
  auto& db = (*s.schema.message->mutable_databases())["app"];
  db.set_name("app");
  auto* ext = db.add_extensions();
  ext->set_name("plpgsql");
  ext->set_schema_name("pg_catalog");
  auto& public_schema = (*db.mutable_schemas())["public"];
  public_schema.set_name("public");
  auto& t = (*public_schema.mutable_tables())[table];
  t.set_name(table);
  auto& col = (*t.mutable_columns())["id"];
  col.set_name("id");
  col.set_nullable(false);
  auto* avail = s.schema.message->add_available_extensions();
  avail->set_name("hstore");
  avail->set_requires_superuser(false);
  avail->set_trusted(true);
  return s;
}

TEST_F(SchemaRepositoryTest, SaveAllRoundTripsInThePlainForm) {
  repo_->SaveAll(Within(30s), {MakeSchema("r1", "users")});
  Schema got = repo_->FindByClusterID(Within(30s), "p1", "r1");
  ASSERT_NE(got.schema.Ingest(), nullptr);
  EXPECT_EQ(got.schema.Ingest()->SerializeAsString(),
            MakeSchema("r1", "users").schema.message->SerializeAsString());
  EXPECT_GT(got.id, 0);

  std::string text = StoredText("r1");
  EXPECT_THAT(text, HasSubstr("\"available_extensions\""));
  EXPECT_THAT(text, HasSubstr("\"schema_name\": \"pg_catalog\""));
  EXPECT_THAT(text, HasSubstr("\"trusted\": true"));
  // False is the default value of these fields, so the printer leaves them out although MakeSchema
  // sets them; `trusted` is true and stays.
  EXPECT_THAT(text, Not(HasSubstr("requires_superuser")));
  EXPECT_THAT(text, Not(HasSubstr("nullable")));
  // Guards against the lowerCamelCase spelling, which would still parse on reading and so pass the
  // round trip unnoticed.
  EXPECT_THAT(text, Not(HasSubstr("availableExtensions")));
}

TEST_F(SchemaRepositoryTest, FindOfAnUnknownResourceIsNoRows) {
  repo_->SaveAll(Within(30s), {MakeSchema("r1", "users")});
  EXPECT_THROW(repo_->FindByClusterID(Within(30s), "p1", "unknown"), NoRowsError);
  // The resource exists, but under another project; both must match.
  EXPECT_THROW(repo_->FindByClusterID(Within(30s), "p2", "r1"), NoRowsError);
}

TEST_F(SchemaRepositoryTest, UpsertReplacesTheDocument) {
  Schema first = MakeSchema("r1", "users");
  repo_->Upsert(Within(30s), &first);
  int64_t id = repo_->FindByClusterID(Within(30s), "p1", "r1").id;
  Schema second = MakeSchema("r1", "orders");
  repo_->Upsert(Within(30s), &second);
  repo_->Upsert(Within(30s), nullptr);
  Schema got = repo_->FindByClusterID(Within(30s), "p1", "r1");
  // The same id shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(Count(), 1);
  const auto& tables = got.schema.Ingest()->databases().at("app").schemas().at("public").tables();
  EXPECT_TRUE(tables.contains("orders"));
  EXPECT_FALSE(tables.contains("users"));
}

// In both failing batches the acceptable row comes first, so a count of 1 shows that it was rolled
// back with the refused one.
TEST_F(SchemaRepositoryTest, OneFailingRowStoresNoneOfItsBatch) {
  repo_->SaveAll(Within(30s), {MakeSchema("taken", "users")});
  // COPY of a row whose resource has one already breaks the constraint.
  EXPECT_THROW(repo_->SaveAll(Within(30s), {MakeSchema("new", "t"), MakeSchema("taken", "t")}),
               PgError);
  EXPECT_EQ(Count(), 1);

  // An upsert batch with a row the table refuses.
  pool_->Exec(Within(30s),
              "ALTER TABLE sentrel.schemas ADD CONSTRAINT no_bad CHECK (resource_id <> 'bad')");
  EXPECT_THROW(repo_->UpsertAll(Within(30s), {MakeSchema("new", "t"), MakeSchema("bad", "t")}),
               PgError);
  EXPECT_EQ(Count(), 1);
  // One insert and one replacement in the same batch: the count rises by one, from 1 to 2.
  repo_->UpsertAll(Within(30s), {MakeSchema("new", "t"), MakeSchema("taken", "orders")});
  EXPECT_EQ(Count(), 2);
  EXPECT_THAT(StoredText("taken"), HasSubstr("orders"));
  repo_->UpsertAll(Within(30s), {});
  repo_->SaveAll(Within(30s), {});
}

// A missing document must be stored as SQL NULL and read back as a null pointer. The raw query is
// needed because the read alone does not show what the column holds.
TEST_F(SchemaRepositoryTest, AbsentSchemaIsNull) {
  Schema s;
  s.project_id = "p1";
  s.resource_id = "r1";
  repo_->Save(Within(30s), &s);
  EXPECT_EQ(repo_->FindByClusterID(Within(30s), "p1", "r1").schema.Ingest(), nullptr);
  bool is_null = false;
  pool_->QueryRow(Within(30s), "SELECT schema IS NULL FROM sentrel.schemas").Scan(is_null);
  EXPECT_TRUE(is_null);
}

}  // namespace
}  // namespace sentrel::db::schemas
