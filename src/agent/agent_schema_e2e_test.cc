// The schema flow through the real executable: the sidecar provider and the
// on-premises provider (with its DDL extraction) against the fake server and
// a PostgreSQL cluster of the test's own, an Oracle entry whose dictionary
// views a PostgreSQL database stands in for, and the start-up errors of the
// schema providers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "testing/agent_process.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::HeaderValue;

class SchemaAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-schema-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/pod");
    WriteLabels("app=\"db\"\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteLabels(const std::string& text) { std::ofstream(dir_ + "/pod/labels") << text; }

  // A sidecar agent of project p1 whose database is `dsn`, polling every second.
  testing::AgentProcess::Options Sidecar(const std::string& dsn) {
    testing::AgentProcess::Options o;
    auto& c = o.config;
    c.agent.sentrel_server = server_.address();
    c.agent.plaintext = true;
    c.agent.project_id = "p1";
    c.agent.schema_providers = {"sidecar-schema"};
    c.general.logging.level = "debug";
    c.general.metrics.port = 0;
    auto& container = c.provider.sidecar.container;
    container.local_dsn = dsn;
    container.resource_id = "res-1";
    container.schema_collection_selector = "app=db";
    container.schema_poll_interval = 1s;
    container.pod_metadata_projected_volume_path = dir_ + "/pod";
    o.env = {{"HOME", dir_}};
    return o;
  }

  // That agent running the on-premises schema provider over `db` alone.
  testing::AgentProcess::Options Onprem(const config::DBConfig& db) {
    testing::AgentProcess::Options o = Sidecar("host=/nonexistent");
    o.config.agent.schema_providers = {"onprem-schema"};
    o.config.provider.onprem.databases = {db};
    return o;
  }

  // An on-premises database whose schema is collected every second.
  static config::DBConfig SchemaDatabase(const std::string& id, const std::string& dsn) {
    config::DBConfig db;
    db.resource_id = id;
    db.dsn = dsn;
    db.schema.enabled = true;
    db.schema.poll_interval = 1s;
    db.schema.force_update_interval = 1h;
    return db;
  }

  static int CountLines(testing::AgentProcess& p, const std::string& msg) {
    return static_cast<int>(p.CountLog(msg));
  }
  // Waits until the agent has logged `msg` `n` times in all.
  static bool WaitForCount(testing::AgentProcess& p, const std::string& msg, int n) {
    int seen = 0;
    return p.process()
        .WaitForStderr(
            [&](const std::string& l) { return testing::IsLogEntry(l, msg) && ++seen >= n; }, 20s)
        .has_value();
  }

  static void Psql(const std::string& dsn, const std::string& sql) {
    testing::Process psql(testing::Process::Options{
        {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", dsn, "-c", sql}, {}, {}, ""});
    ASSERT_EQ(psql.Wait(20s), 0) << sql;
  }

  std::string dir_;
  FakeServer server_;
};

bool HasExtension(const sentrel_ingest::v1::FullSchema& s, const std::string& ext) {
  for (const auto& [name, db] : s.databases()) {
    for (const auto& e : db.extensions()) {
      if (e.name() == ext) return true;
    }
  }
  return false;
}

TEST_F(SchemaAgentTest, SidecarSendsChangedSchemasAndResendsFailedOnes) {
  testing::PostgresCluster pg;
  int calls = 0;
  server_.send_schema().Handle([&](const auto&, sentrel_ingest::v1::SchemaIngestionResponse* r) {
    ++calls;
    if (calls == 2) r->set_error("boom");
    if (calls == 3) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server restarting");
    return grpc::Status::OK;
  });
  testing::AgentProcess p(Sidecar(pg.dsn()));
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 20s), 1));
  auto first = server_.send_schema().Calls()[0];
  EXPECT_EQ(first.request.version(), "v0.2.0");
  EXPECT_EQ(HeaderValue(first.headers, "x-auth-scope"), "p1");
  ASSERT_EQ(first.request.schemas_size(), 1);
  EXPECT_EQ(first.request.schemas(0).resource_id(), "res-1");
  EXPECT_FALSE(HasExtension(first.request.schemas(0), "citext"));
  EXPECT_TRUE(first.request.schemas(0).databases().contains("sentrel_test"));

  // Unchanged ticks send nothing.
  int unchanged = CountLines(p, "fetched schema has not changed");
  ASSERT_TRUE(WaitForCount(p, "fetched schema has not changed", unchanged + 2));
  EXPECT_EQ(server_.send_schema().Calls().size(), 1u);

  // A change is sent; the answer "boom" and then a failed call are each
  // resent on the next tick; then it is quiet again.
  Psql(pg.dsn(), "CREATE EXTENSION citext");
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 20s), 4));
  auto all = server_.send_schema().Calls();
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(HasExtension(all[i].request.schemas(0), "citext"));
  unchanged = CountLines(p, "fetched schema has not changed");
  ASSERT_TRUE(WaitForCount(p, "fetched schema has not changed", unchanged + 2));
  EXPECT_EQ(server_.send_schema().Calls().size(), 4u);
  EXPECT_EQ(p.Stop(20s), 0);
  std::string err;
  for (const auto& l : p.Log()) err += l + "\n";
  EXPECT_NE(err.find("error submitting schema: boom"), std::string::npos);
  EXPECT_EQ(CountLines(p, "processing error handler for schema provider, resetting cache"), 2);
}

TEST_F(SchemaAgentTest, SidecarForceIntervalResendsAnUnchangedSchema) {
  testing::PostgresCluster pg;
  auto options = Sidecar(pg.dsn());
  options.config.provider.sidecar.container.force_update_interval = 1500ms;
  testing::AgentProcess p(options);
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 30s), 2));
  EXPECT_GE(CountLines(p, "clearing schema cache to force update after interval"), 1);
  EXPECT_EQ(p.Stop(20s), 0);
}

TEST_F(SchemaAgentTest, PodGatesFetchNothing) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  struct Case {
    std::string selector;
    std::string labels;
    std::string logged;
  };
  for (const Case& c : {
           Case{"app=other", "app=\"db\"\n",
                "labels do not match schema selector, not collecting schema"},
           Case{"app=db", "app=\"db\"\nmvk.kvo.io/workloadType=\"mvk-node-witness\"\n",
                "skipping schema collection on witness node"},
           Case{"app in (", "app=\"db\"\n", "collect schema selector has not been initialized"},
       }) {
    SCOPED_TRACE(c.logged);
    WriteLabels(c.labels);
    auto options = Sidecar(dsn);
    options.config.provider.sidecar.container.schema_collection_selector = c.selector;
    testing::AgentProcess p(options);
    ASSERT_TRUE(WaitForCount(p, c.logged, 2));
    EXPECT_EQ(p.Stop(20s), 0);
    EXPECT_EQ(CountLines(p, "fetching schema"), 0);
  }
  EXPECT_TRUE(server_.send_schema().Calls().empty());
}

TEST_F(SchemaAgentTest, OnpremUploadsDDLOnTheFirstRunAndAfterASchemaChange) {
  testing::PostgresCluster pg;
  const std::string super = "host=" + pg.socket_dir() + " port=" + std::to_string(pg.port()) +
                            " user=postgres dbname=sentrel_test";
  Psql(super, "GRANT pg_read_all_data TO sentrel_test");
  std::filesystem::create_directory(dir_ + "/tmp");
  config::DBConfig db1 = SchemaDatabase("db1", pg.dsn());
  db1.pg_bin_path = "/usr/lib/postgresql/15/bin";
  auto options = Onprem(db1);
  options.env["TMPDIR"] = dir_ + "/tmp";
  testing::AgentProcess p(options);
  auto& uploads = server_.migration().store_extracted_schema();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& call : uploads.Calls()) {
      out.push_back(call.request.empty() ? "" : call.request[0].schema_name());
    }
    return out;
  };
  // The first run (the login has pg_read_all_data and pg_monitor: level
  // full): the roles, the extensions and the one schema, metadata stored
  // twice.
  ASSERT_TRUE(uploads.WaitForCalls(WithTimeout(Context::Background(), 30s), 3));
  EXPECT_EQ(names(), (std::vector<std::string>{"__globals__", "__extensions__", "public"}));
  const std::string skipped =
      "no new or changed schema detected, no forced update, skipping ddl extraction";
  ASSERT_TRUE(WaitForCount(p, skipped, 2));
  EXPECT_EQ(uploads.Calls().size(), 3u);
  EXPECT_EQ(server_.migration().store_query_results().Calls().size(), 2u);

  Psql(pg.dsn(), "CREATE SCHEMA sales; CREATE TABLE sales.orders (id int)");
  ASSERT_TRUE(uploads.WaitForCalls(WithTimeout(Context::Background(), 30s), 7));
  const auto all = names();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 7),
            (std::vector<std::string>{"__globals__", "__extensions__", "public", "sales"}));
  std::string sales;
  const auto calls = uploads.Calls();
  for (const auto& m : calls[6].request) sales += m.chunk();
  EXPECT_NE(sales.find("CREATE TABLE sales.orders"), std::string::npos) << sales;
  const int now_skipped = CountLines(p, skipped);
  ASSERT_TRUE(WaitForCount(p, skipped, now_skipped + 1));
  EXPECT_EQ(uploads.Calls().size(), 7u);
  EXPECT_EQ(p.Stop(20s), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
  std::string err;
  for (const auto& l : p.Log()) err += l + "\n";
  const std::string password =
      pg.dsn().substr(pg.dsn().find(':', 11) + 1, pg.dsn().find('@') - pg.dsn().find(':', 11) - 1);
  EXPECT_EQ(err.find(password), std::string::npos);
}

// A header name as an operator may well write it: gRPC takes only lower
// case, and the schema, ingestion and settings calls all carry it.
TEST_F(SchemaAgentTest, AMixedCaseScopeHeaderIsSentInLowerCase) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  auto options = Sidecar(dsn);
  options.config.general.client.scope_grpc_header = "X-Auth-Scope";
  options.config.agent.providers = {"fake"};
  options.config.agent.batch.size = 1;
  testing::AgentProcess p(options);
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 20s), 1));
  ASSERT_TRUE(server_.send().WaitForCalls(WithTimeout(Context::Background(), 20s), 1));
  EXPECT_EQ(HeaderValue(server_.send_schema().Calls()[0].headers, "x-auth-scope"), "p1");
  auto scope = HeaderValue(server_.send().Calls()[0].headers, "x-auth-scope");
  EXPECT_TRUE(scope == "fake_proj_0" || scope == "fake_proj_1") << scope.value_or("(none)");
  EXPECT_EQ(p.Stop(20s), 0);
}

// The work pool hands every item over on one task: a schema call that the
// server takes and never answers ends at its deadline, and ingestion records
// keep arriving meanwhile.
TEST_F(SchemaAgentTest, AHeldSchemaCallCostsOneItemAndIngestionGoesOn) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  server_.send_schema().Stall();
  auto options = Sidecar(dsn);
  options.config.general.client.call_timeout = 300ms;
  options.config.agent.providers = {"fake"};
  options.config.agent.batch.size = 1;
  testing::AgentProcess p(options);
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 20s), 1));
  const size_t sent = server_.send().Calls().size();
  EXPECT_TRUE(server_.send().WaitForCalls(WithTimeout(Context::Background(), 20s), sent + 6));
  // Each held call failed the item; the provider sends it again.
  EXPECT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 20s), 2));
  EXPECT_EQ(p.Stop(20s), 0);
  EXPECT_GE(CountLines(p, "error passthrough exporting schema"), 1);
}

// Names in a database whose encoding is SQL_ASCII may be any bytes; what the
// agent sends must still parse at the server, and the schema is sent and its
// DDL extracted once, not at every poll.
TEST_F(SchemaAgentTest, OnpremSendsNamesOfASqlAsciiDatabaseOnce) {
  testing::PostgresCluster pg;
  const std::string super = "host=" + pg.socket_dir() + " port=" + std::to_string(pg.port()) +
                            " user=postgres dbname=sentrel_test";
  Psql(super, "GRANT pg_read_all_data TO sentrel_test");
  Psql(super,
       "CREATE DATABASE latin OWNER sentrel_test ENCODING 'SQL_ASCII' TEMPLATE template0 "
       "LC_COLLATE 'C' LC_CTYPE 'C'");
  std::string dsn = pg.dsn();
  dsn.replace(dsn.find("/sentrel_test?"), 14, "/latin?");
  // Latin-1 bytes, as a client of that database may well have written them.
  Psql(dsn,
       "COMMENT ON DATABASE latin IS 'caf\xE9'; CREATE SCHEMA \"caf\xE9\"; "
       "CREATE TABLE \"caf\xE9\".\"na\xEFve\" (id int)");
  std::filesystem::create_directory(dir_ + "/tmp");
  config::DBConfig db1 = SchemaDatabase("db1", dsn);
  db1.pg_bin_path = "/usr/lib/postgresql/15/bin";
  auto options = Onprem(db1);
  options.env["TMPDIR"] = dir_ + "/tmp";
  testing::AgentProcess p(options);
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 30s), 1));
  const auto schema = server_.send_schema().Calls()[0].request.schemas(0);
  ASSERT_TRUE(schema.databases().contains("latin")) << schema.DebugString();
  EXPECT_EQ(schema.databases().at("latin").description(), "caf\xEF\xBF\xBD");

  const std::string skipped =
      "no new or changed schema detected, no forced update, skipping ddl extraction";
  ASSERT_TRUE(WaitForCount(p, skipped, 2));
  auto& uploads = server_.migration().store_extracted_schema();
  const auto calls = uploads.Calls();
  std::string ddl;
  for (const auto& call : calls) {
    if (call.request.empty() || call.request[0].schema_name() != "caf\xEF\xBF\xBD") continue;
    for (const auto& m : call.request) ddl += m.chunk();
  }
  EXPECT_NE(ddl.find("na\xEFve"), std::string::npos) << ddl;  // the file itself as dumped
  ASSERT_TRUE(WaitForCount(p, skipped, CountLines(p, skipped) + 1));
  EXPECT_EQ(uploads.Calls().size(), calls.size());
  EXPECT_EQ(server_.send_schema().Calls().size(), 1u);
  EXPECT_EQ(p.Stop(20s), 0);
  EXPECT_EQ(CountLines(p, "processing error handler for schema provider, resetting cache"), 0);
  EXPECT_EQ(CountLines(p, "failed to ddl extract"), 0);
  for (const auto& l : p.Log()) {
    EXPECT_EQ(l.find("invalid UTF-8"), std::string::npos) << l;
  }
}

TEST_F(SchemaAgentTest, BadSchemaConfigurationEndsStartUp) {
  config::DBConfig mysql;
  mysql.resource_id = "my1";
  mysql.dsn = "mysql://user:secret@h/db";
  mysql.schema.enabled = true;
  // An Oracle entry with schema collection: its batch size must be at least
  // 1, and its handle is opened at start through the configured ODBC driver.
  config::DBConfig oracle;
  oracle.resource_id = "ora1";
  oracle.dsn = "oracle://app:secret@127.0.0.1:1/ORCLPDB1";
  oracle.schema.enabled = true;
  struct Case {
    std::function<void(config::AgentConfiguration&)> edit;
    std::string expected;  // in the last line of standard error
  };
  const Case cases[] = {
      {[&](auto& c) {
         c.agent.schema_providers = {"onprem-schema"};
         c.provider.onprem.schema_monitoring_batch_size = 0;
         c.provider.onprem.databases = {oracle};
       },
       "schema_monitoring_batch_size of provider.onprem must be at least 1"},
      {[&](auto& c) {
         c.agent.schema_providers = {"onprem-schema"};
         c.provider.onprem.oracle_odbc_driver = "No Such Oracle Driver";
         c.provider.onprem.databases = {oracle};
       },
       "error starting provider: failed to open Oracle database"},
      {[&](auto& c) {
         c.agent.schema_providers = {"onprem-schema"};
         c.provider.onprem.databases = {mysql};
       },
       "failed to parse scheme from dsn: "},
      {[](auto& c) {
         c.agent.schema_providers = {"sidecar-schema", "bogus"};
       },
       "could not find schema provider for id"},
      {[](auto& c) {
         c.provider.sidecar.container.local_dsn =
             "host=127.0.0.1 port=1 user=u password=hunter2 connect_timeout=5";
       },
       "error starting provider: failed to init schema fetcher: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto options = Sidecar("host=/nonexistent");
    c.edit(options.config);
    testing::AgentProcess p(options);
    EXPECT_EQ(p.WaitExit(30s), 1);
    std::string all;
    for (const auto& l : p.Log()) all += l + "\n";
    for (const auto& l : p.process().StdoutLines()) all += l + "\n";
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  }
}

// The dictionary views an Oracle fetcher reads, as tables of a PostgreSQL
// database reached through Debian's PostgreSQL ODBC driver: the ODBC layer
// and the statements' portable SQL (row limiting, NOT EXISTS, CASE counts)
// run for real. The hierarchical dependency query has no PostgreSQL form, so
// the assessment's completion fails and the run is retried.
constexpr const char* kOracleDictionary = R"sql(
CREATE VIEW dual AS SELECT 'X'::text AS dummy;
CREATE TABLE dba_objects (owner text, object_name text, object_type text);
INSERT INTO dba_objects VALUES ('APP', 'ORDERS', 'TABLE'), ('APP', 'ORDERS_PK', 'INDEX'),
  ('APP', 'VTL$TMP_CV_TBL11001101', 'TABLE'), ('APP', 'SYS_LOB0001$$', 'LOB'),
  ('APP', 'SYS_IL0001$$', 'INDEX'), ('HR', 'EMP', 'TABLE'), ('SYS', 'OBJ$', 'TABLE');
CREATE TABLE dba_lobs (owner text, table_name text, segment_name text, index_name text);
INSERT INTO dba_lobs VALUES ('APP', 'VTL$TMP_CV_TBL11001101', 'SYS_LOB0001$$', 'SYS_IL0001$$');
CREATE TABLE "v$database" (name text, dbid int);
INSERT INTO "v$database" VALUES ('ORCL', 1);
CREATE TABLE "v$version" (banner text);
INSERT INTO "v$version" VALUES ('Oracle Database 19c Enterprise Edition'), ('PL/SQL Release 19');
CREATE TABLE "v$nls_parameters" (parameter text, value text);
INSERT INTO "v$nls_parameters" VALUES ('NLS_LANGUAGE', 'AMERICAN'), ('NLS_CHARACTERSET', 'AL32UTF8');
CREATE TABLE "v$instance" (version text);
INSERT INTO "v$instance" VALUES ('19.3.0.0.0');
CREATE FUNCTION sys_context(text, text) RETURNS text LANGUAGE sql AS $$SELECT 'ORCLPDB1'$$;
CREATE FUNCTION to_char(bigint) RETURNS text LANGUAGE sql AS $$SELECT $1::text$$;
CREATE FUNCTION to_char(text) RETURNS text LANGUAGE sql AS $$SELECT $1$$;
CREATE FUNCTION to_char(numeric, text, text) RETURNS text LANGUAGE sql
  AS $$SELECT round($1, 2)::text$$;
CREATE FUNCTION regexp_like(text, text, text) RETURNS boolean LANGUAGE sql AS $$SELECT $1 ~* $2$$;
CREATE TABLE "v$sql" (sql_fulltext text, parsing_schema_name text);
INSERT INTO "v$sql" VALUES ('SELECT COUNT(*) FROM APP.ORDERS', 'APP');
CREATE TABLE dba_data_files (bytes numeric);
INSERT INTO dba_data_files VALUES (1610612736);
CREATE TABLE "v$parameter" (name text, value text);
INSERT INTO "v$parameter" VALUES ('cpu_count', '4');
CREATE TABLE dba_feature_usage_statistics (name text, dbid int, detected_usages int,
  currently_used text);
INSERT INTO dba_feature_usage_statistics VALUES ('Partitioning (user)', 1, 3, 'TRUE');
CREATE TABLE all_part_tables (owner text, table_name text, partitioning_type text);
CREATE TABLE dba_source (owner text, name text, type text, text text);
CREATE TABLE dba_tab_columns (owner text, table_name text, data_type text);
)sql";

TEST_F(SchemaAgentTest, OnpremOracleWorkerSummarisesAndSendsThroughODBC) {
  testing::PostgresCluster pg;
  Psql(pg.dsn(), kOracleDictionary);
  const std::string dsn = pg.dsn();
  const size_t at = dsn.find('@');
  const std::string password = dsn.substr(dsn.find(':', 11) + 1, at - dsn.find(':', 11) - 1);
  auto options = Onprem(
      SchemaDatabase("ora1", "oracle://sentrel_test:" + password + "@db.example:1521/ORCLPDB1"));
  options.config.provider.onprem.oracle_odbc_driver = "PostgreSQL Unicode";
  // The driver takes the server of the stand-in from libpq's variables.
  options.env["PGHOST"] = "127.0.0.1";
  options.env["PGPORT"] = std::to_string(pg.port());
  options.env["PGDATABASE"] = "sentrel_test";
  options.env["PGSSLMODE"] = "disable";
  testing::AgentProcess p(options);
  // Every run sends the schema again: its DDL extraction fails, so the hash
  // is not kept.
  ASSERT_TRUE(server_.send_schema().WaitForCalls(WithTimeout(Context::Background(), 30s), 2));
  const auto first = server_.send_schema().Calls()[0].request;
  ASSERT_EQ(first.schemas_size(), 1);
  const auto& full = first.schemas(0);
  EXPECT_EQ(full.resource_id(), "ora1");
  ASSERT_EQ(full.databases_size(), 1);
  EXPECT_EQ(full.databases().at("ORCL").description(), "Oracle Database 19c Enterprise Edition");
  EXPECT_EQ(full.databases().at("ORCL").encoding(), "AL32UTF8");
  EXPECT_EQ(full.available_extensions_size(), 0);
  ASSERT_TRUE(WaitForCount(p, "failed to ddl extract", 2));
  EXPECT_EQ(p.Stop(20s), 0);
  // APP without the work table and its LOB objects, HR; SYS left out.
  EXPECT_GE(CountLines(p, "Schema info collected. Hash: 3158c33f, Number of Schemas: 2"), 2);
  // A failed extraction ends the run before the project request.
  EXPECT_TRUE(server_.migration().trigger_projects_creation().Calls().empty());
  EXPECT_TRUE(server_.migration().store_metrics().Calls().empty());
  EXPECT_GE(CountLines(p, "error updating oracle metadata"), 2);
  std::string err;
  for (const auto& l : p.Log()) err += l + "\n";
  EXPECT_EQ(err.find(password), std::string::npos);
}

TEST_F(SchemaAgentTest, BatchSizeIsIgnoredWithoutAnOracleEntry) {
  config::DBConfig pg1;
  pg1.resource_id = "pg1";
  pg1.dsn = "postgres://u@127.0.0.1:1/db";
  auto options = Onprem(pg1);
  options.config.provider.onprem.schema_monitoring_batch_size = 0;
  testing::AgentProcess p(options);
  ASSERT_TRUE(p.WaitReady(20s));
  EXPECT_EQ(p.Stop(20s), 0);
}

}  // namespace
}  // namespace sentrel::agent
