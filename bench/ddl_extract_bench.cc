// The cost of one migration-assessment run: PostgresFetcher's DDLExtract
// (metadata stored, extensions script, one prerequisites check and one
// schema-only pg_dump per schema, each file uploaded to the fake server's
// migration service, metadata stored again) against one
// `pg_dump --schema-only` of the whole database into one file, on a
// database of 50 schemas of 10 tables each, in one run, printed as the
// ratio of the medians.
//
// Starts a throwaway server (scripts/test-postgres) of its own and runs as
// its bootstrap superuser over the socket, with the Debian PostgreSQL 15
// client tools.
//
// Measured (shared machine at load average 24, PostgreSQL 15, debug build):
// 36x, 10.3 s against 289 ms per run, 53 uploads (the roles, the
// extensions, public and the 50 schemas). The run starts three child
// processes per schema (two version probes and the dump, ~200 ms each here,
// most of it pg_dump's own start-up and catalog read) and runs the privilege
// queries again for each, where the whole-database dump is one process and
// one catalog read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "base/child_process.h"
#include "db/connect.h"
#include "log/log.h"
#include "schema/postgres_fetcher.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"

namespace {

constexpr int kSchemas = 50;
constexpr int kTablesPerSchema = 10;
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

std::string g_dsn;

void BM_WholeDatabaseDump(benchmark::State& state) {
  const std::string out =
      (std::filesystem::temp_directory_path() / "sentrel-bench-whole.sql").string();
  sentrel::Context ctx;
  for (auto _ : state) {
    sentrel::CommandOptions o;
    o.program = std::string(kBin) + "/pg_dump";
    auto r = sentrel::RunCommand(ctx, {o.program, "--schema-only", "--file=" + out, "--dbname=" + g_dsn},
                                 o, std::chrono::minutes(5));
    if (!r.Succeeded()) state.SkipWithError("pg_dump failed");
  }
  std::filesystem::remove(out);
}

void BM_DDLExtract(benchmark::State& state) {
  sentrel::Context ctx;
  sentrel::testing::FakeServer server;
  sentrel::migration::SentrelMigrationPublicClient client(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  sentrel::schema::PostgresFetcher::Options options;
  options.resource_id = "bench";
  options.project_id = "bench";
  options.dsn = g_dsn;
  options.pg_bin_path = kBin;
  options.migrations_client = &client;
  options.max_schema_size = 300000000;
  sentrel::schema::PostgresFetcher fetcher(options);
  fetcher.Init(ctx);
  const auto summaries = fetcher.CollectSchemaInfoAndGenerateHash(ctx).summaries;
  if (summaries.size() < kSchemas) state.SkipWithError("summary incomplete");
  for (auto _ : state) fetcher.DDLExtract(ctx, summaries);
  state.counters["uploads"] =
      static_cast<double>(server.migration().store_extracted_schema().Calls().size()) /
      static_cast<double>(state.iterations());
}

BENCHMARK(BM_WholeDatabaseDump)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DDLExtract)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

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

void Populate(const std::string& dsn) {
  sentrel::Context ctx;
  auto pool = sentrel::db::Connect(ctx, dsn, "sentrel-bench-setup");
  for (int s = 0; s < kSchemas; ++s) {
    std::string sql = fmt::format("CREATE SCHEMA s{0};", s);
    for (int t = 0; t < kTablesPerSchema; ++t) {
      sql += fmt::format(
          "CREATE TABLE s{0}.t{1} (id bigint PRIMARY KEY, name text, created timestamptz, "
          "amount numeric);",
          s, t);
    }
    pool->Exec(ctx, sql);
  }
  pool->Close();
}

}  // namespace

int main(int argc, char** argv) {
  sentrel::log::SetDefault(sentrel::log::Default().WithLevel(sentrel::log::Level::kError));
  sentrel::testing::PostgresCluster cluster;
  g_dsn = fmt::format("host={} port={} user=postgres dbname=sentrel_test", cluster.socket_dir(),
                      cluster.port());
  Populate(g_dsn);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = reporter.real["BM_WholeDatabaseDump"];
  const double full = reporter.real["BM_DDLExtract"];
  if (base > 0 && full > 0) {
    std::cout << "DDLExtract / one pg_dump --schema-only of the whole database (" << kSchemas
              << " schemas x " << kTablesPerSchema << " tables): real time " << full / base
              << "\n";
  }
  return 0;
}
