// The SQL an MVK group runs, against a real PostgreSQL 15: the
// post-initialisation statements that need no extension of the database
// images, and the probes of the SQL mutations, which must at least parse
// and plan.
#include <gtest/gtest.h>

#include "carried/archapi/mvk_group_reader.h"
#include "db/connect.h"
#include "db/pgx.h"
#include "testing/postgres.h"

namespace sentrel::archapi::pgspec {
namespace {

TEST(MvkPostInitSQLTest, RoleSchemaAndGrantStatementsRunInOrder) {
  sentrel::testing::PostgresCluster cluster;
  std::string dsn = "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()) +
                    " user=postgres dbname=postgres";
  const Context ctx = Context::Background();
  std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "archapi-mvk-test");
  // The operator creates the managed role before it runs these.
  pool->Exec(ctx, "CREATE ROLE vtl_admin LOGIN CREATEDB CREATEROLE");

  size_t run = 0;
  for (const auto* list : {&MVKPostInitSQL(), &MVKPostInitTemplateSQL()}) {
    for (const std::string& sql : *list) {
      // The template database's schema exists already: the statements say
      // IF NOT EXISTS, so running them again here is what they allow.
      EXPECT_NO_THROW(pool->Exec(ctx, sql)) << sql;
      ++run;
    }
  }
  EXPECT_EQ(run, 13u);
  int64_t memberships = 0;
  pool->QueryRow(ctx,
                 "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
                 "WHERE r.rolname = 'vtl_sentrel'")
      .Scan(memberships);
  EXPECT_EQ(memberships, 3);
  bool usage = false;
  pool->QueryRow(ctx, "SELECT has_schema_privilege('pg_monitor', 'vtl_internals', 'USAGE')")
      .Scan(usage);
  EXPECT_TRUE(usage);
  bool replication = false;
  pool->QueryRow(ctx, "SELECT rolreplication FROM pg_roles WHERE rolname = 'streaming_replica'")
      .Scan(replication);
  EXPECT_TRUE(replication);

  // The probes of the first four mutations need nothing the images add.
  const apis::mvk::SQLMutations& mutations = MVKDataGroupMutations();
  ASSERT_EQ(mutations.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    for (const std::string& probe : *mutations[i].is_applied) {
      const std::string name = "mvk_probe_" + std::to_string(i);
      EXPECT_NO_THROW(pool->Exec(ctx, "PREPARE " + name + " AS " + probe)) << probe;
      bool applied = true;
      // Prepared statements belong to one connection of the pool: the
      // answer comes from the probe itself.
      EXPECT_NO_THROW(pool->QueryRow(ctx, probe).Scan(applied)) << probe;
      EXPECT_FALSE(applied) << probe;
    }
  }
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
