// The cost of one schema-summary poll: PostgresFetcher's
// CollectSchemaInfoAndGenerateHash (the whole assessment-metadata collection,
// then the summary query, then the hash) against an equal-work baseline: the
// same statements with the same arguments (recorded from the fetcher's own
// metadata collection, then the summary query) run directly on one kept
// libpq connection, on a database of 200 schemas of 20 tables each, in one
// run, printed as the ratio of the medians. The summary query alone on
// libpq is printed beside them.
//
// Starts a throwaway server (scripts/test-postgres) of its own: the schemas
// are created as its bootstrap superuser.
//
// Measured before the baseline did the equal work (shared 8-core machine,
// PostgreSQL 15): 13x to 18x the summary query alone, 99-153 ms against
// 7.6-8.4 ms per poll. The metadata collection dominates, chiefly
// pg_database_size (a stat of every relation file, ~48 ms here) and the
// distinct column-type count (~34 ms): server time that the equal-work
// baseline spends too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/connect.h"
#include "log/log.h"
#include "recording_pgx.h"
#include "schema/postgres_fetcher.h"
#include "testing/postgres.h"

namespace {

constexpr int kSchemas = 200;
constexpr int kTablesPerSchema = 20;

std::string g_dsn;

void BM_SummaryQueryOnLibpq(benchmark::State& state) {
  PGconn* conn = PQconnectdb(g_dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  const std::string sql = sentrel::schema::BuildSummaryQuery(
                              sentr::model::PostgresqlAssessmentDBQueryResults::POSTGRES, {})
                              .sql;
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) < kSchemas) {
      state.SkipWithError("summary query failed");
    }
    PQclear(r);
  }
  PQfinish(conn);
}

// What one poll sends, recorded once from the fetcher's own code.
std::vector<sentrel::bench::Statement> PollStatements() {
  sentrel::Context ctx;
  auto pool = sentrel::db::Connect(ctx, g_dsn, "sentrel-bench-record");
  sentrel::bench::RecordingPgx recorder(*pool);
  const auto metadata = sentrel::schema::CollectDBMetadata(recorder, ctx);
  if (recorder.unrecorded != 0) throw std::runtime_error("metadata collection not all recorded");
  auto summary = sentrel::schema::BuildSummaryQuery(metadata.pg_flavor(), {});
  std::vector<sentrel::bench::Statement> out = std::move(recorder.statements);
  out.push_back({summary.sql, summary.args});
  pool->Close();
  return out;
}

void BM_SameStatementsOnLibpq(benchmark::State& state) {
  PGconn* conn = PQconnectdb(g_dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  const auto statements = PollStatements();
  for (auto _ : state) sentrel::bench::Replay(conn, statements);
  state.counters["statements"] = static_cast<double>(statements.size());
  PQfinish(conn);
}

void BM_CollectSchemaInfoAndGenerateHash(benchmark::State& state) {
  sentrel::Context ctx;
  sentrel::schema::PostgresFetcher::Options options;
  options.resource_id = "bench";
  options.project_id = "bench";
  options.dsn = g_dsn;
  sentrel::schema::PostgresFetcher fetcher(options);
  fetcher.Init(ctx);
  for (auto _ : state) {
    auto result = fetcher.CollectSchemaInfoAndGenerateHash(ctx);
    if (result.summaries.size() < kSchemas) state.SkipWithError("summary incomplete");
  }
}

BENCHMARK(BM_SummaryQueryOnLibpq)->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SameStatementsOnLibpq)->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CollectSchemaInfoAndGenerateHash)
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        real[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real;
};

// 200 schemas of 20 tables, each with a key and a few columns, made in one
// multi-statement round trip per schema.
void Populate(const sentrel::testing::PostgresCluster& cluster) {
  sentrel::Context ctx;
  auto pool = sentrel::db::Connect(ctx,
                                   fmt::format("host={} port={} user=postgres dbname=sentrel_test",
                                               cluster.socket_dir(), cluster.port()),
                                   "sentrel-bench-setup");
  for (int s = 0; s < kSchemas; ++s) {
    std::string sql = fmt::format("CREATE SCHEMA s{0} AUTHORIZATION sentrel_test;", s);
    for (int t = 0; t < kTablesPerSchema; ++t) {
      sql += fmt::format(
          "CREATE TABLE s{0}.t{1} (id bigint PRIMARY KEY, name text, created timestamptz, "
          "amount numeric);",
          s, t);
    }
    pool->Exec(ctx, sql);
  }
  pool->Exec(ctx, "ANALYZE");
  pool->Close();
}

}  // namespace

int main(int argc, char** argv) {
  // One info line per poll would be measured with it.
  sentrel::log::SetDefault(sentrel::log::Default().WithLevel(sentrel::log::Level::kWarn));
  sentrel::testing::PostgresCluster cluster;
  g_dsn = cluster.dsn();
  Populate(cluster);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double alone = reporter.real["BM_SummaryQueryOnLibpq"];
  const double same = reporter.real["BM_SameStatementsOnLibpq"];
  const double full = reporter.real["BM_CollectSchemaInfoAndGenerateHash"];
  if (same > 0 && full > 0) {
    std::cout << "CollectSchemaInfoAndGenerateHash / the same statements on libpq (" << kSchemas
              << " schemas x " << kTablesPerSchema << " tables): real time " << full / same << "\n";
  }
  if (alone > 0 && full > 0) {
    std::cout << "CollectSchemaInfoAndGenerateHash / the summary query alone on libpq: real time "
              << full / alone << "\n";
  }
  return 0;
}
