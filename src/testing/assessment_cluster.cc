/*
 * Builds the database that the assessment tests query, in steps whose order matters. The cluster
 * starts with logical decoding enabled, then a directory for the tablespace is made and handed to
 * the server's user. The main script creates the schemas, and only then can the tablespace, the
 * objects stored in it and finally the replication slot follow. Each step goes through Exec, which
 * opens its own superuser connection, and a failing step throws out of the constructor.
 */
#include "testing/assessment_cluster.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "base/context.h"
#include "db/connect.h"
#include "db/dsn.h"

namespace sentrel::testing {
namespace {

// These settings take effect only at server start, so they are passed as start options and not set
// by SQL later. Without wal_level=logical the server would refuse to create the logical slot at
// the end of the constructor.
PostgresCluster::Options Logical() {
  PostgresCluster::Options o;
  o.settings = {"wal_level=logical", "max_replication_slots=4", "max_wal_senders=4"};
  return o;
}

// Schemas: app (most objects), ext (a second schema of foreign tables),
// lonely (a foreign table of a schema a summary may leave out).
constexpr const char* kSetUp = R"sql(
CREATE EXTENSION postgres_fdw;
CREATE EXTENSION citext;
CREATE EXTENSION cube;
CREATE SCHEMA app AUTHORIZATION sentrel_test;
CREATE SCHEMA ext;
CREATE SERVER remote_one FOREIGN DATA WRAPPER postgres_fdw
  OPTIONS (host '127.0.0.1', dbname 'elsewhere');
CREATE USER MAPPING FOR PUBLIC SERVER remote_one;
CREATE USER MAPPING FOR sentrel_test SERVER remote_one OPTIONS (user 'remote_reader');
CREATE FOREIGN TABLE app.remote_a (id int) SERVER remote_one;
CREATE FOREIGN TABLE app.remote_b (id int) SERVER remote_one;
CREATE FOREIGN TABLE ext.remote_c (id int) SERVER remote_one;
CREATE DOMAIN app.search_doc AS tsvector;
CREATE TABLE app.types (
  id int PRIMARY KEY,
  doubled int GENERATED ALWAYS AS (id * 2) STORED,
  doc app.search_doc,
  boxes box[],
  email citext,
  point cube,
  note text);
CREATE TABLE app.pk_only (id int PRIMARY KEY);
CREATE TABLE app.no_key (v int);
CREATE TABLE app.full_no_key (v int);
ALTER TABLE app.full_no_key REPLICA IDENTITY FULL;
CREATE TABLE app.nothing (id int PRIMARY KEY);
ALTER TABLE app.nothing REPLICA IDENTITY NOTHING;
CREATE TABLE app.two_unique (a int, b int);
CREATE UNIQUE INDEX two_unique_a ON app.two_unique (a);
CREATE UNIQUE INDEX two_unique_b ON app.two_unique (b);
CREATE TABLE app.toasted (id int PRIMARY KEY, body text);
ALTER TABLE app.toasted ALTER COLUMN body SET STORAGE EXTERNAL;
INSERT INTO app.toasted SELECT 1, string_agg(md5(g::text), '') FROM generate_series(1, 400) g;
-- The insert is counted in pg_stat_user_tables before this round trip returns.
SELECT pg_stat_force_next_flush();
CREATE VIEW app.v AS SELECT id FROM app.pk_only;
CREATE SEQUENCE app.seq;
ALTER TABLE app.types OWNER TO sentrel_test;
)sql";

}  // namespace

AssessmentCluster::AssessmentCluster() : cluster_(Logical()) {
  // The server may run as another user than the test (as root, the script
  // drops to an unprivileged one): the tablespace directory must be its own.
  struct stat owner {};
  // The owner of the socket directory stands for the user the server runs as. The cluster is
  // already up here, because it is started in the initializer list.
  if (::stat(cluster_.socket_dir().c_str(), &owner) != 0) {
    throw std::runtime_error("assessment cluster: cannot stat the socket directory");
  }
  tablespace_dir_ = (dir_.path() / "fast").string();
  // PostgreSQL wants an existing, empty directory for a tablespace, so it gets a subdirectory with
  // nothing else in it.
  std::filesystem::create_directory(tablespace_dir_);
  // The parent is handed over as well, so that the server's user can pass through it to the
  // subdirectory. When test and server run as the same user, both calls change nothing.
  if (::chown(tablespace_dir_.c_str(), owner.st_uid, owner.st_gid) != 0 ||
      ::chown(dir_.str().c_str(), owner.st_uid, owner.st_gid) != 0) {
    throw std::runtime_error("assessment cluster: cannot hand the tablespace directory over");
  }
  Exec(kSetUp);
  // CREATE TABLESPACE cannot run inside a transaction block, and several statements sent as one
  // string share an implicit transaction, so it is sent alone.
  Exec(fmt::format("CREATE TABLESPACE fast LOCATION '{}'", tablespace_dir_));
  // Needs the schema `app` from the first script and the tablespace from the step above. ANALYZE
  // comes last so that the statistics cover the tables created here too.
  Exec(R"sql(
CREATE TABLE app.in_fast (id int) TABLESPACE fast;
CREATE INDEX in_fast_id ON app.in_fast (id) TABLESPACE fast;
CREATE MATERIALIZED VIEW app.mv TABLESPACE fast AS SELECT 1 AS one;
ALTER TABLE app.in_fast OWNER TO sentrel_test;
ANALYZE;
)sql");
  // A slot must be created in a transaction of its own.
  Exec("SELECT pg_create_logical_replication_slot('assessment_slot', 'test_decoding')");
}

std::string AssessmentCluster::superuser_dsn(const std::string& database) const {
  return fmt::format("host={} port={} user=postgres dbname={}", cluster_.socket_dir(),
                     cluster_.port(), database);
}

void AssessmentCluster::Exec(const std::string& sql, const std::string& database) const {
  // One deadline of 60 seconds covers both connecting and running the whole script, not each
  // statement.
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  // Every call connects anew, so session state such as SET or temporary tables does not carry over
  // from one call to the next.
  auto pool = db::Connect(ctx, superuser_dsn(database), "sentrel-test-setup");
  pool->Exec(ctx, sql);
  pool->Close();
}

}  // namespace sentrel::testing
