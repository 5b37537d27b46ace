// The cost of an idle table-schema pass (nothing changed, nothing sent): the
// streamer's pass over a database of 2,000 tables (5 columns, 2 indexes
// each) against the same catalog statements alone on one kept libpq
// connection, in one run: median time and statements per pass (counted by
// pg_stat_statements), and their ratio.
//
// Starts a throwaway server (scripts/test-postgres) of its own with
// pg_stat_statements preloaded.
//
// Measured (shared 8-core machine under load, PostgreSQL 15, one run): an
// idle pass 516 ms and 19 statements against 324 ms and 8 statements for the
// catalog statements alone, ratio 1.59 in time and 2.38 in statements. Per
// database the pass sends the same 8 statements as the baseline; the rest is
// the database listing (3) and the second, empty database `postgres` (8),
// which a pass visits too, plus three connection set-ups and hashing 2,000
// records.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "log/log.h"
#include "schema/tables/collect.h"
#include "schema/tables/postgres_schema_streamer.h"
#include "testing/postgres.h"
#include "unit/workers.h"

namespace {

using namespace sentrel;

constexpr int kTables = 2000;
constexpr int kRuns = 15;

// Passes run when the bench says so: each sleep of the scheduler waits for
// the next step.
class StepClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return TimePoint() + std::chrono::hours(1) + steps_ * std::chrono::seconds(60);
  }
  SystemClock::time_point SystemNow() const override { return SystemClock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint) override {
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.notify_all();
    const int64_t want = taken_ + 1;
    bool go = WaitUntil(ctx, cv_, lock, [&] { return steps_ >= want; });
    if (go) taken_ = want;
    --sleeping_;
    return go;
  }
  void WaitAsleep() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ > 0; });
  }
  // Lets one pass run and waits until it has ended.
  void Step() {
    std::unique_lock lock(mu_);
    ++steps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ == steps_; });
    cv_.wait(lock, [&] { return sleeping_ > 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t steps_ = 0, taken_ = 0;
  int sleeping_ = 0;
};

class NoHashes : public schema::tables::TableHashClient {
 public:
  sentr::api::private_::ListTableHashesResponse ListTableHashes(
      const Context&, const sentr::api::private_::ListTableHashesRequest&) const override {
    return {};
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int64_t Statements(PGconn* admin) {
  PGresult* r = PQexec(admin,
                       "SELECT coalesce(sum(calls), 0)::bigint FROM pg_stat_statements s "
                       "JOIN pg_roles u ON u.oid = s.userid WHERE u.rolname = 'sentrel_test'");
  int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  return n;
}

void Reset(PGconn* admin) { PQclear(PQexec(admin, "SELECT pg_stat_statements_reset()")); }

}  // namespace

int main() {
  log::SetDefault(log::Default().WithLevel(log::Level::kWarn));
  testing::PostgresCluster::Options options;
  options.shared_preload_libraries = {"pg_stat_statements"};
  testing::PostgresCluster cluster(options);
  const std::string admin_dsn = fmt::format("host={} port={} user=postgres dbname=sentrel_test",
                                            cluster.socket_dir(), cluster.port());
  PGconn* admin = PQconnectdb(admin_dsn.c_str());
  PQclear(PQexec(admin, "CREATE EXTENSION pg_stat_statements"));
  for (int t = 0; t < kTables; t += 100) {
    std::string sql;
    for (int i = t; i < t + 100; ++i) {
      sql += fmt::format(
          "CREATE TABLE t{0} (id bigint PRIMARY KEY, name text NOT NULL, created timestamptz "
          "DEFAULT now(), amount numeric, note text); CREATE INDEX t{0}_name ON t{0} (name);",
          i);
    }
    PQclear(PQexec(admin, sql.c_str()));
  }

  // The streamer: a first pass sends every table (taken here), then idle passes.
  StepClock clock;
  unit::Workers workers({}, clock);
  schema::tables::PostgresSchemaStreamer streamer(
      {{"p", "c", "r"}, cluster.dsn()}, std::make_shared<NoHashes>(), workers.scheduler());
  CancelableContext ctx = WithCancel(Context::Background());
  streamer.Start(ctx, [](const Context&, schema::tables::RunnerMessage) { return true; });
  clock.WaitAsleep();
  std::vector<double> pass_ms;
  Reset(admin);
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    clock.Step();
    pass_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double pass_statements = static_cast<double>(Statements(admin)) / kRuns;

  // The catalog statements alone, on one kept connection to the table database.
  PGconn* conn = PQconnectdb(cluster.dsn().c_str());
  const schema::tables::CatalogQueries q = schema::tables::QueriesFor(PQserverVersion(conn));
  const std::vector<std::string> statements = {
      "BEGIN READ ONLY",
      "SET LOCAL datestyle = 'ISO'",
      q.columns,
      q.partitions,
      q.constraints,
      q.indexes,
      "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'frov')",
      "COMMIT"};
  std::vector<double> base_ms;
  Reset(admin);
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& s : statements) {
      PGresult* r = PQexecParams(conn, s.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::cerr << "baseline statement failed: " << PQerrorMessage(conn);
        return 1;
      }
      PQclear(r);
    }
    base_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double base_statements = static_cast<double>(Statements(admin)) / kRuns;
  PQfinish(conn);
  PQfinish(admin);
  ctx.Cancel();

  const double pass = Median(pass_ms), base = Median(base_ms);
  std::cout << fmt::format(
      "idle pass over {} tables: {:.1f} ms, {:.1f} statements; catalog statements alone on "
      "libpq: {:.1f} ms, {:.1f} statements; ratio {:.2f} (time), {:.2f} (statements)\n",
      kTables, pass, pass_statements, base, base_statements, pass / base,
      pass_statements / base_statements);
  return 0;
}
