// The cost of one settings poll: PgSettingsFetcher::Settings (the parameter
// statement, the rule statement, masking) plus ComputeSettingsHash, against
// the parameter statement alone on one kept libpq connection, read into
// strings, in one run; printed as ratios of the medians. The hash alone is
// measured too.
//
// Uses the server named by SENTREL_TEST_PG_DSN, or starts a throwaway one
// (scripts/test-postgres); the tests' role reads no rules, as most logins.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "log/log.h"
#include "settings/fetcher.h"
#include "testing/postgres.h"

namespace {

std::string g_dsn;

void BM_RawLibpqSettings(benchmark::State& state) {
  PGconn* conn = PQconnectdb(g_dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn, "SELECT s.name, s.setting, s.boot_val FROM pg_settings s", 0,
                               nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError("query failed");
    std::string name, current, boot;
    for (int i = 0; i < PQntuples(r); ++i) {
      name = PQgetvalue(r, i, 0);
      current = PQgetvalue(r, i, 1);
      boot = PQgetvalue(r, i, 2);
      bytes += name.size() + current.size() + boot.size();
    }
    PQclear(r);
  }
  benchmark::DoNotOptimize(bytes);
  PQfinish(conn);
}

void BM_FetcherSettingsAndHash(benchmark::State& state) {
  sentrel::settings::PgSettingsFetcher fetcher({"p", "c", "", "n", "SELF_HOSTED_ON_PREM"}, g_dsn);
  sentrel::Context ctx;
  fetcher.Init(ctx);
  size_t payload_bytes = 0;
  int gucs = 0;
  for (auto _ : state) {
    auto payload = fetcher.Settings(ctx);
    benchmark::DoNotOptimize(sentrel::settings::ComputeSettingsHash(&payload));
    payload_bytes = payload.ByteSizeLong();
    gucs = payload.gucs_size();
  }
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  state.counters["gucs"] = gucs;
}

void BM_HashOnly(benchmark::State& state) {
  sentrel::settings::PgSettingsFetcher fetcher({"p", "c", "", "n", "SELF_HOSTED_ON_PREM"}, g_dsn);
  sentrel::Context ctx;
  fetcher.Init(ctx);
  auto payload = fetcher.Settings(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sentrel::settings::ComputeSettingsHash(&payload));
  }
}

BENCHMARK(BM_RawLibpqSettings)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FetcherSettingsAndHash)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HashOnly)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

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
  // The rule statement's warning would be written at every iteration.
  sentrel::log::SetDefault(sentrel::log::Logger());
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
  for (const char* name : {"BM_FetcherSettingsAndHash", "BM_HashOnly"}) {
    if (reporter.real["BM_RawLibpqSettings"] > 0 && reporter.real.contains(name)) {
      std::cout << name << " / BM_RawLibpqSettings: real time "
                << reporter.real[name] / reporter.real["BM_RawLibpqSettings"]
                << ", client CPU time " << reporter.cpu[name] / reporter.cpu["BM_RawLibpqSettings"]
                << "\n";
    }
  }
  return 0;
}
