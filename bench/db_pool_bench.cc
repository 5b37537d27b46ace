// The cost of the pool on the SQL round trip: acquire + "SELECT 1" + release
// through db::Pool, against PQexecParams on one kept libpq connection, in one
// run, printed as ratios of the medians (wall time per round trip, and the
// client's CPU time per round trip).
//
// Uses the server named by SENTREL_TEST_PG_DSN, or starts a throwaway one
// (scripts/test-postgres).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "db/connect.h"
#include "testing/postgres.h"

namespace {

std::string g_dsn;

void BM_RawLibpq(benchmark::State& state) {
  PGconn* conn = PQconnectdb(g_dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQgetvalue(r, 0, 0)[0] != '1') {
      state.SkipWithError("SELECT 1 failed");
    }
    PQclear(r);
  }
  PQfinish(conn);
}

void PoolSelect1(benchmark::State& state, const sentrel::Context& ctx) {
  std::unique_ptr<sentrel::db::Pgx> pool = sentrel::db::Connect(ctx, g_dsn, "sentrel-bench");
  for (auto _ : state) {
    int one = 0;
    pool->QueryRow(ctx, "SELECT 1").Scan(one);
    if (one != 1) state.SkipWithError("SELECT 1 failed");
  }
}

void BM_PoolBackgroundContext(benchmark::State& state) {
  PoolSelect1(state, sentrel::Context::Background());
}

// Every wait registers with a cancellable Context, as the agent's calls do.
void BM_PoolCancelableContext(benchmark::State& state) {
  sentrel::CancelableContext ctx =
      sentrel::WithTimeout(sentrel::Context::Background(), std::chrono::hours(1));
  PoolSelect1(state, ctx);
}

// Medians of several repetitions: the figures are meant for a shared machine.
BENCHMARK(BM_RawLibpq)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoolBackgroundContext)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoolCancelableContext)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        real[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<sentrel::testing::PostgresCluster> own;
  if (const char* dsn = std::getenv("SENTREL_TEST_PG_DSN"); dsn != nullptr && *dsn != '\0') {
    g_dsn = dsn;
  } else {
    own.emplace();
    g_dsn = own->dsn();
  }
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* name : {"BM_PoolBackgroundContext", "BM_PoolCancelableContext"}) {
    if (reporter.real["BM_RawLibpq"] > 0 && reporter.real.contains(name)) {
      std::cout << name << " / BM_RawLibpq: real time "
                << reporter.real[name] / reporter.real["BM_RawLibpq"] << ", client CPU time "
                << reporter.cpu[name] / reporter.cpu["BM_RawLibpq"] << "\n";
    }
  }
  return 0;
}
