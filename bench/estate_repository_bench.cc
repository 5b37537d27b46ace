// The estate repository against plain SQL on the same server, in one run:
// - SaveAll of 10^4 items (COPY in one transaction) against one INSERT per
//   item in one transaction;
// - a GetV2 page (default size, no filters) over 10^6 history rows of 10^5
//   resources against the bare DISTINCT ON query over the same rows.
// Prints the median wall time of each side and their ratio.
//
// Uses the server named by SENTREL_TEST_PG_DSN, or starts a throwaway one
// (scripts/test-postgres).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "carried/db/estate/repository.h"
#include "db/connect.h"
#include "testing/db/estate_tables.h"
#include "testing/postgres.h"

namespace {

using sentrel::Context;
using Clock = std::chrono::steady_clock;

// Times fn alone; before runs ahead of each start of the clock. The middle of the sorted times is
// returned, so one slow run has little effect: 9, 7, 30, 8 and 7 ms give 8. An even count yields
// the upper of the two middle values, and runs must be at least 1.
double MedianMs(int runs, const std::function<void()>& before, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  namespace db = sentrel::db;
  Context ctx = Context::Background();
  // Declared ahead of the connections so that it is destroyed after them, which keeps a throwaway
  // server running until they are gone.
  std::optional<sentrel::testing::PostgresCluster> own;
  std::string dsn;
  if (const char* env = std::getenv("SENTREL_TEST_PG_DSN")) {
    dsn = env;
  } else {
    own.emplace();
    dsn = own->dsn();
  }
  auto admin = db::Connect(ctx, dsn, "estate-bench");
  // The process id keeps simultaneous runs on a shared server in separate databases.
  std::string name = fmt::format("estate_bench_{}", getpid());
  admin->Exec(ctx, "CREATE DATABASE " + name);
  {
    // This pool lives in an inner scope so that it is gone before the database is dropped. The
    // drop goes through admin, since PostgreSQL can't drop the database a session is connected to.
    auto pool = db::ConnectConfig(ctx, admin->Config().WithDatabase(name));
    pool->Exec(ctx, db::estate::kEstateTestTable);
    db::estate::Repository repo(*pool);

    std::vector<db::estate::Resource> items(10000);
    for (size_t i = 0; i < items.size(); ++i) {
      auto& r = items[i];
      r.ingestion_id = 1;
      r.project_id = "p1";
      r.type = "onprem/postgres-db";
      r.resource_id = fmt::format("r{}", i);
      r.tags = {"env:bench"};
      r.active = true;
      auto* pg = r.metadata.message.mutable_on_prem_postgresql_metadata();
      pg->set_db_host(fmt::format("host-{}.local", i));
      pg->set_db_port(5432);
      pg->set_pg_version("16.4");
    }
    // Runs before every timed write, so each one starts with an empty table and none pays for rows
    // of an earlier run.
    auto truncate = [&] { pool->Exec(ctx, "TRUNCATE sentrel.estate"); };
    double copy_ms = MedianMs(5, truncate, [&] { repo.SaveAll(ctx, items); });
    double insert_ms = MedianMs(5, truncate, [&] {
      // A single transaction means one commit for all 10,000 rows, as on the COPY side, so the
      // ratio doesn't reflect commit costs.
      db::WithTx(ctx, *pool, [&](db::Tx& tx) {
        for (const auto& r : items) {
          // The column list must keep the order in which ToRow returns its values.
          tx.Exec(ctx,
                  "INSERT INTO sentrel.estate (ingestion_id, project_id, type, resource_id, "
                  "tags, active, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  r.ToRow());
        }
      });
    });
    fmt::print("SaveAll of 10^4 items: COPY {:.1f} ms, per-row INSERT {:.1f} ms, ratio {:.2f}\n",
               copy_ms, insert_ms, insert_ms / copy_ms);

    // MedianMs truncates before a run but not after it, so the last INSERT run has left its 10,000
    // rows behind.
    truncate();
    // Each resource gets ten versions one second apart, the lowest g being the newest. For r7
    // these are g = 7, 100007 and so on up to 900007, which is nine seconds older, and all belong
    // to p7 because 100000 is a multiple of 10. ANALYZE gives the planner statistics for the new
    // rows.
    pool->Exec(ctx, R"sql(
      INSERT INTO sentrel.estate (ingestion_id, project_id, created_at, type, resource_id, tags,
        active, metadata)
      SELECT 1, 'p' || (g % 10), now() - make_interval(secs => g / 100000), 'k8s/cluster',
        'r' || (g % 100000), ARRAY['env:bench'], true,
        jsonb_build_object('applianceClusterMetadata', jsonb_build_object(
          'clusterName', 'c' || (g % 100000), 'applianceClusterMetadata',
          jsonb_build_array(jsonb_build_object('status', 'RUNNING', 'pgType', 'postgres',
            'locationId', 'eu', 'pgVersion', '16.4'))))
      FROM generate_series(0, 999999) g;
      ANALYZE sentrel.estate;)sql");
    // Listing all ten generated projects, p0 to p9, means that the project list excludes no row.
    db::estate::ListQuery query;
    for (int p = 0; p < 10; ++p) query.project_ids.push_back(fmt::format("p{}", p));
    double v2_ms = MedianMs(5, nullptr, [&] { repo.GetV2(ctx, query); });
    // DISTINCT ON keeps the first row of each resource in the sort order, hence the newest. The
    // rows are collected into Resource records, so the baseline includes decoding them.
    double bare_ms = MedianMs(5, nullptr, [&] {
      db::CollectRows<db::estate::Resource>(pool->Query(
          ctx,
          "SELECT DISTINCT ON (resource_id) id, ingestion_id, project_id, created_at, type, "
          "resource_id, tags, active, metadata FROM sentrel.estate "
          "ORDER BY resource_id, created_at DESC LIMIT 10"));
    });
    // This ratio has the repository on top, unlike the SaveAll one: 2.00 here means GetV2 takes
    // twice as long as the bare query, while 2.00 there means COPY takes half as long as the
    // inserts.
    fmt::print(
        "GetV2 page over 10^6 rows of 10^5 resources: GetV2 {:.1f} ms, bare DISTINCT ON {:.1f} "
        "ms, ratio {:.2f}\n",
        v2_ms, bare_ms, v2_ms / bare_ms);
  }
  admin->Exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  return 0;
}
