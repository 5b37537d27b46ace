#include <gtest/gtest.h>

#include <map>

#include "db/connect.h"
#include "db/type_names.h"
#include "testing/postgres.h"

namespace sentrel::db {
namespace {

// The table must name every built-in type exactly as the catalogue does
// (typname, arrays with their leading underscore), and nothing else.
TEST(BuiltinTypeNamesTest, AgreeWithTheServersCatalogue) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::unique_ptr<Pgx> pool = Connect(ctx, dsn, "sentrel-test");
  int version = 0;
  pool->QueryRow(ctx, "SELECT current_setting('server_version_num')::int4").Scan(version);

  std::map<uint32_t, std::string> catalogue;
  Rows rows = pool->Query(ctx, "SELECT oid, typname::text FROM pg_type WHERE oid < 16384");
  while (rows.Next()) {
    uint32_t oid = 0;
    std::string name;
    rows.Scan(oid, name);
    catalogue[oid] = name;
  }
  rows.Close();
  ASSERT_GT(catalogue.size(), 100u);
  for (const auto& [oid, name] : catalogue) {
    std::optional<std::string_view> ours = BuiltinTypeName(oid, version);
    if (oid < 10000) {
      EXPECT_EQ(ours, std::optional<std::string_view>(name)) << oid;
    } else {
      // Made by initdb, with OIDs that differ between releases.
      EXPECT_EQ(ours, std::nullopt) << oid << " " << name;
    }
  }
  for (const BuiltinType& t : BuiltinTypes()) {
    EXPECT_EQ(catalogue.count(t.oid), 1u) << t.oid << " " << t.name << " is not in the catalogue";
  }

  // A type made later is the catalogue's to name, and so is every type of a
  // server older than the table.
  {
    Tx tx = pool->Begin(ctx);  // rolled back
    tx.Exec(ctx, "CREATE TYPE sentrel_type_names_test AS ENUM ('a')");
    uint32_t made = 0, array = 0;
    tx.QueryRow(ctx, "SELECT oid, typarray FROM pg_type WHERE typname = 'sentrel_type_names_test'")
        .Scan(made, array);
    EXPECT_EQ(BuiltinTypeName(made, version), std::nullopt);
    EXPECT_EQ(BuiltinTypeName(array, version), std::nullopt);
  }
  EXPECT_EQ(BuiltinTypeName(23, kBuiltinTypesSinceVersion), "int4");
  EXPECT_EQ(BuiltinTypeName(23, kBuiltinTypesSinceVersion - 1), std::nullopt);
}

}  // namespace
}  // namespace sentrel::db
