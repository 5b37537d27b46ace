// The cost of one migration-assessment run: PostgresFetcher's DDLExtract
// (metadata stored, the roles, the extensions script, one prerequisites check
// and one schema-only pg_dump per schema, each file uploaded to the fake
// server's migration service, metadata stored again) against an equal-work
// baseline: the same dumps with the same arguments and the same statements
// (recorded from the agent's own metadata collection, prerequisites check,
// extensions and foreign-table reads, the check's statements once per check
// the run makes) run directly, the statements on one kept libpq connection,
// each tool's version read once; on a database of 50 schemas of 10 tables
// each, in one run, printed as the ratio of the medians. One
// `pg_dump --schema-only` of the whole database is printed beside them.
//
// Starts a throwaway server (scripts/test-postgres) of its own and runs as
// its bootstrap superuser over the socket, with the Debian PostgreSQL 15
// client tools.
//
// Measured before the version probes were kept (shared machine at load
// average 24, PostgreSQL 15, debug build): 36x the whole-database dump,
// 10.3 s against 289 ms per run, 53 uploads (the roles, the extensions,
// public and the 50 schemas). The run started three child processes per
// schema (two version probes and the dump, ~200 ms each here, most of it
// pg_dump's own start-up and catalog read); the dumps, one per schema, are
// the work itself.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "db/connect.h"
#include "db/inspect/metadata_fetcher.h"
#include "log/log.h"
#include "recording_pgx.h"
#include "schema/ddl/postgres_extraction.h"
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
    auto r =
        sentrel::RunCommand(ctx, {o.program, "--schema-only", "--file=" + out, "--dbname=" + g_dsn},
                            o, std::chrono::minutes(5));
    if (!r.Succeeded()) state.SkipWithError("pg_dump failed");
  }
  std::filesystem::remove(out);
}

// The names DDLExtract dumps: the summary's.
std::vector<std::string> SchemaNames() {
  sentrel::Context ctx;
  sentrel::schema::PostgresFetcher::Options options;
  options.dsn = g_dsn;
  sentrel::schema::PostgresFetcher fetcher(options);
  fetcher.Init(ctx);
  std::vector<std::string> names;
  for (const auto& s : fetcher.CollectSchemaInfoAndGenerateHash(ctx).summaries) {
    names.push_back(s.name);
  }
  fetcher.Close();
  return names;
}

struct RunStatements {
  std::vector<sentrel::bench::Statement> metadata;  // collected, then completed
  std::vector<sentrel::bench::Statement> check;     // one prerequisites check
  std::vector<sentrel::bench::Statement> catalog;   // extensions, foreign tables
};

// The statements of one run, recorded from the agent's own code.
RunStatements Record(const std::vector<std::string>& schemas) {
  sentrel::Context ctx;
  auto pool = sentrel::db::Connect(ctx, g_dsn, "sentrel-bench-record");
  RunStatements out;
  {
    sentrel::bench::RecordingPgx r(*pool);
    auto metadata = sentrel::schema::CollectDBMetadata(r, ctx);
    for (const auto& name : schemas) metadata.add_schema_info()->set_name(name);
    sentrel::schema::UpdateExistingDBMetadata(r, ctx, std::move(metadata));
    if (r.unrecorded != 0) throw std::runtime_error("metadata statements not all recorded");
    out.metadata = std::move(r.statements);
  }
  {
    sentrel::bench::RecordingPgx r(*pool);
    sentrel::schema::ddl::CheckExtractionPrerequisites(ctx, r, kBin);
    if (r.unrecorded != 0) throw std::runtime_error("check statements not all recorded");
    out.check = std::move(r.statements);
  }
  {
    sentrel::bench::RecordingPgx r(*pool);
    sentrel::schema::ddl::ExtractExtensionsFromDB(ctx, r, "bench");
    sentrel::db::inspect::MetadataFetcher(r).ForeignTableNames(ctx);
    if (r.unrecorded != 0) throw std::runtime_error("catalog statements not all recorded");
    out.catalog = std::move(r.statements);
  }
  pool->Close();
  return out;
}

void Run(const sentrel::Context& ctx, const std::vector<std::string>& args) {
  sentrel::CommandOptions o;
  o.program = args.front();
  o.capture_stderr = true;
  o.capture_limit = 64 * 1024;
  auto r = sentrel::RunCommand(ctx, args, o, std::chrono::minutes(5));
  if (!r.Succeeded()) throw std::runtime_error(args.front() + " failed: " + r.err);
}

// The run's work done directly: the metadata statements, the tools' versions
// once, the roles dump, the extensions and foreign tables, and per schema
// the check's statements and its dump (the run checks once more before the
// roles dump and once before everything).
void BM_SameDumpsAndStatements(benchmark::State& state) {
  const std::vector<std::string> schemas = SchemaNames();
  const RunStatements statements = Record(schemas);
  PGconn* conn = PQconnectdb(g_dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  const std::string out =
      (std::filesystem::temp_directory_path() / "sentrel-bench-same.sql").string();
  const std::string dump = std::string(kBin) + "/pg_dump";
  const std::string dumpall = std::string(kBin) + "/pg_dumpall";
  sentrel::Context ctx;
  try {
    for (auto _ : state) {
      sentrel::bench::Replay(conn, statements.metadata);
      Run(ctx, {dump, "--version"});
      Run(ctx, {dumpall, "--version"});
      sentrel::bench::Replay(conn, statements.check);
      sentrel::bench::Replay(conn, statements.check);
      Run(ctx,
          {dumpall, "--roles-only", "--no-role-passwords", "--file=" + out, "--dbname=" + g_dsn});
      sentrel::bench::Replay(conn, statements.catalog);
      for (const auto& name : schemas) {
        sentrel::bench::Replay(conn, statements.check);
        Run(ctx,
            {dump, "--schema-only", "--schema=" + sentrel::schema::ddl::QuotePgDumpIdentifier(name),
             "--file=" + out, "--no-tablespaces", "--dbname=" + g_dsn});
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.counters["dumps"] = static_cast<double>(schemas.size() + 1);
  PQfinish(conn);
  std::filesystem::remove(out);
}

void BM_DDLExtract(benchmark::State& state) {
  sentrel::Context ctx;
  sentrel::testing::FakeServer server;
  sentrel::schema::ddl::SentrelMigrationPublicClient client(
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

BENCHMARK(BM_WholeDatabaseDump)
    ->MinTime(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameDumpsAndStatements)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DDLExtract)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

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
  const double same = reporter.real["BM_SameDumpsAndStatements"];
  const double full = reporter.real["BM_DDLExtract"];
  if (same > 0 && full > 0) {
    std::cout << "DDLExtract / the same dumps and statements run directly: real time "
              << full / same << "\n";
  }
  if (base > 0 && full > 0) {
    std::cout << "DDLExtract / one pg_dump --schema-only of the whole database (" << kSchemas
              << " schemas x " << kTablesPerSchema << " tables): real time " << full / base << "\n";
  }
  return 0;
}
