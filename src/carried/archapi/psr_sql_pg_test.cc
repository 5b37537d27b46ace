// The post-initialisation SQL of both operator-cluster architectures
// against a real PostgreSQL 15, as the operator runs it after initdb: a
// typo or a role used before it exists fails here.
#include <gtest/gtest.h>

#include "carried/archapi/psr_api.h"
#include "db/connect.h"
#include "db/pgx.h"
#include "testing/postgres.h"

namespace sentrel::archapi::pgspec {
namespace {

// The statements that need no extension of the database images.
std::vector<std::string> PsrSQLWithoutExtensions(std::vector<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const std::string& sql : list) {
      if (sql.find("EXTENSION") != std::string::npos) continue;
      // The schema the analytics extension creates.
      if (sql.find("SCHEMA frov") != std::string::npos) continue;
      out.push_back(sql);
    }
  }
  return out;
}

TEST(PostInitSQLTest, RoleAndGrantStatementsRunInOrder) {
  sentrel::testing::PostgresCluster cluster;
  std::string dsn = "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()) +
                    " user=postgres dbname=postgres";
  const Context ctx = Context::Background();
  std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "archapi-test");
  // The operator creates the managed role before it runs these.
  pool->Exec(ctx, "CREATE ROLE vtl_admin LOGIN CREATEDB CREATEROLE");

  struct Case {
    const char* name;
    std::vector<std::string> statements;
  } cases[] = {
      {"psr", PsrSQLWithoutExtensions(
                  {PsrPostInitSQL(), PsrPostInitTemplateSQL(), PsrPostInitApplicationSQL()})},
      {"analytics",
       PsrSQLWithoutExtensions({AnalyticsPostInitSQL(), AnalyticsPostInitTemplateSQL()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.statements.size(), 6u);
    for (const std::string& sql : c.statements) {
      EXPECT_NO_THROW(pool->Exec(ctx, sql)) << sql;
    }
    int64_t memberships = 0;
    pool->QueryRow(ctx,
                   "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
                   "WHERE r.rolname = 'vtl_sentrel'")
        .Scan(memberships);
    EXPECT_EQ(memberships, 3);
    // A fresh start for the other architecture's list.
    pool->Exec(ctx, "DROP SCHEMA IF EXISTS vtl_internals");
    pool->Exec(ctx, "DROP ROLE vtl_sentrel, vtl_external, vtl_writer, vtl_reader");
  }
  bool replication = false;
  pool->QueryRow(ctx, "SELECT rolreplication FROM pg_roles WHERE rolname = 'streaming_replica'")
      .Scan(replication);
  EXPECT_TRUE(replication);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
