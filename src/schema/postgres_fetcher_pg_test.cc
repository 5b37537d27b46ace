/*
 * Exercises the PostgreSQL schema fetcher and the extracted-DDL uploader against a real database
 * cluster and an in-process fake migration server. Fetcher tests build an initialized fetcher,
 * call it, then check the returned message, the calls the fake server recorded and the captured
 * log lines. Upload tests need no database: they write temporary files and look at the streamed
 * messages. The cluster is shared by the fetcher tests and some of them change it, so their order
 * matters, while the fake server and its client are new for each test.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/connect.h"
#include "schema/ddl/extracted_upload.h"
#include "schema/postgres_fetcher.h"
#include "testing/assessment_cluster.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::schema {
namespace {

namespace v1 = ::sentr::api::v1;

// One cluster serves the whole suite, so what a test alters in it stays for the tests defined
// below. A test must either put its change back or stand after those that rely on the former
// state.
class PostgresFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::AssessmentCluster();
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, and statements sent in one
    // string can share an implicit one, so this stands in its own call.
    cluster_->Exec("CREATE DATABASE locked");
    // Databases grant CONNECT to PUBLIC by default; taking that away leaves "locked" visible in
    // the catalog but closed to an ordinary role. The comment on sentrel_test is read back as its
    // description in the full-schema test.
    cluster_->Exec(
        "REVOKE CONNECT ON DATABASE locked FROM PUBLIC;"
        "COMMENT ON DATABASE sentrel_test IS 'the fixture'");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    // The channel needs the fake server's address, known only once `server_` exists, hence an
    // optional filled here.
    client_.emplace(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()));
  }

  // Returns a fetcher that is already initialized; a failing `Init` throws out of here and fails
  // the calling test.
  std::unique_ptr<PostgresFetcher> Fetcher(const std::string& dsn, SchemaFilter filter = {},
                                           std::shared_ptr<db::SharedReads> shared = nullptr) {
    PostgresFetcher::Options o;
    o.shared = std::move(shared);
    o.resource_id = "res-1";
    o.project_id = "prj-1";
    o.dsn = dsn;
    o.schema_filter = std::move(filter);
    // A plain pointer into the fixture: the fetcher doesn't own the client and must be gone before
    // the fixture is. Local variables in a test body satisfy that.
    o.migrations_client = &*client_;
    o.max_schema_size = 300000000;
    auto f = std::make_unique<PostgresFetcher>(o);
    f->Init(ctx_);
    return f;
  }

  Context ctx_;
  static testing::AssessmentCluster* cluster_;
  // Declared before `client_`, so it is destroyed after it and the client never outlives its
  // server.
  testing::FakeServer server_;
  std::optional<ddl::SentrelMigrationPublicClient> client_;
};

testing::AssessmentCluster* PostgresFetcherTest::cluster_ = nullptr;

TEST_F(PostgresFetcherTest, OperationsBeforeInit) {
  PostgresFetcher f(PostgresFetcher::Options{});
  // Both operations must fail with the exact text, not just the same type.
  for (auto op : std::vector<std::function<void()>>{
           [&] { f.CollectSchemaInfoAndGenerateHash(ctx_); }, [&] { f.Schema(ctx_); }}) {
    try {
      op();
      // Non-fatal, so the loop still reaches the second operation when the first one fails to
      // throw; the macro itself throws no `Error` in its place.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "database connection is not initialized, call Init() first");
    }
  }
  // These options carry no migrations client either, so only the error type is asserted for the
  // upload.
  EXPECT_THROW(f.CollectAndUploadMetrics(ctx_), Error);
}

TEST_F(PostgresFetcherTest, IncludeWithoutNamesRunsNoSummaryQuery) {
  testing::LogCapture logs;
  auto f = Fetcher(cluster_->superuser_dsn(), {"include", {}});
  int collected = 0;
  // Counts the call, then forwards to the default function, so the metadata is still really
  // collected while the schema query is skipped.
  f->collect_db_metadata_func = [&](PostgresFetcher& self, const Context& ctx) {
    ++collected;
    return CollectDBMetadata(self, ctx);
  };
  SummaryResult r = f->CollectSchemaInfoAndGenerateHash(ctx_);
  // Including nothing means no schemas, not all of them: the hash is empty and so is the list.
  EXPECT_EQ(r.hash, "");
  EXPECT_TRUE(r.summaries.empty());
  EXPECT_EQ(collected, 1);
  EXPECT_EQ(logs.Count("executing query to collect schema info"), 0);
  EXPECT_EQ(logs.Count("postgres schema filter include mode is enabled, but no schema names were "
                       "provided. Skipping schema collection."),
            1);
}

TEST_F(PostgresFetcherTest, SummaryUnderFilters) {
  testing::LogCapture logs;
  // The filter is unsorted, names "ext" twice and spells a system schema in capitals. Four entries
  // therefore yield two summaries, in name order.
  auto f = Fetcher(cluster_->superuser_dsn(), {"include", {"ext", "app", "ext", "PG_CATALOG"}});
  SummaryResult r = f->CollectSchemaInfoAndGenerateHash(ctx_);
  // The system schema stays out although named; it is warned about as configured.
  EXPECT_EQ(r.summaries, (std::vector<SchemaInfoSummary>{{"app", 8, 20}, {"ext", 0, 1}}));
  EXPECT_EQ(r.hash, SummaryHash(r.summaries));
  // The cache holds the names that the summary returned, not those of the filter: no duplicate and
  // no PG_CATALOG.
  EXPECT_EQ(f->cached_schema_names(), (std::vector<std::string>{"app", "ext"}));
  EXPECT_TRUE(logs.Has("Schema info collected for PostgreSQL", "hash", r.hash));
  auto warned = logs.Entries();
  bool listed = false;
  for (const auto& e : warned) {
    if (e.value("msg", "").starts_with("system schemas were explicitly included")) {
      // Assigned rather than accumulated, so the last matching entry decides. The name must appear
      // in the configured capitals, not lowered.
      listed = e["schemas"] == nlohmann::json::array({"PG_CATALOG"});
    }
  }
  EXPECT_TRUE(listed);

  // With "ext" excluded, the system schemas stay out too although the filter doesn't name them.
  auto excluding = Fetcher(cluster_->superuser_dsn(), {"exclude", {"ext"}});
  std::vector<std::string> names;
  for (const auto& s : excluding->CollectSchemaInfoAndGenerateHash(ctx_).summaries) {
    names.push_back(s.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app", "public"}));
}

TEST_F(PostgresFetcherTest, SummaryQueryArgumentsAndFlavour) {
  // Four names with "b" twice become the arguments a, b, c, and the placeholders run from $1 to $3
  // to match. A placeholder count taken from the raw list would reach $4 with nothing bound to it.
  SummaryQuery q = BuildSummaryQuery(PostgresResults::POSTGRES, {"include", {"b", "a", "b", "c"}});
  EXPECT_EQ(q.args, (std::vector<db::Value>{db::Value("a"), db::Value("b"), db::Value("c")}));
  EXPECT_NE(q.sql.find("WHERE s.nspname IN ($1, $2, $3)"), std::string::npos) << q.sql;
  // PostgreSQL's own pg_namespace has no nspparent column, so the condition must appear for the
  // QUON flavour only; elsewhere it would make the statement fail.
  EXPECT_EQ(q.sql.find("nspparent"), std::string::npos);
  SummaryQuery quon = BuildSummaryQuery(PostgresResults::QUON, {"exclude", {"x"}});
  EXPECT_NE(quon.sql.find("AND pg_namespace.nspparent = 0"), std::string::npos) << quon.sql;
  EXPECT_NE(quon.sql.find("WHERE s.nspname NOT IN ($1)"), std::string::npos);
  // A default filter adds no name condition, which also avoids an empty IN list, a syntax error in
  // PostgreSQL.
  EXPECT_EQ(BuildSummaryQuery(PostgresResults::POSTGRES, {}).sql.find("WHERE s.nspname"),
            std::string::npos);
}

TEST_F(PostgresFetcherTest, FullSchemaAsANonSuperuser) {
  testing::LogCapture logs;
  auto f = Fetcher(cluster_->dsn());
  sentrel_ingest::v1::FullSchema s = f->Schema(ctx_);
  EXPECT_EQ(s.resource_id(), "res-1");
  std::vector<std::string> dbs;
  for (const auto& [name, db] : s.databases()) dbs.push_back(name);
  // A protobuf map has no defined iteration order, so the names are sorted before the comparison.
  std::sort(dbs.begin(), dbs.end());
  EXPECT_EQ(dbs, (std::vector<std::string>{"locked", "postgres", "sentrel_test"}));
  // Without CONNECT: present, without extensions, never connected to.
  EXPECT_EQ(s.databases().at("locked").ShortDebugString(),
            R"(name: "locked" encoding: "UTF8" tablespace: "pg_default")");
  // The missing CONNECT right is known from the database list, so no connection is tried and no
  // failed one is logged.
  EXPECT_EQ(logs.Count("skipping database - cannot connect"), 0);
  const auto& own = s.databases().at("sentrel_test");
  EXPECT_EQ(own.description(), "the fixture");
  std::vector<std::string> installed;
  for (const auto& e : own.extensions()) installed.push_back(e.name() + "@" + e.schema_name());
  EXPECT_EQ(installed, (std::vector<std::string>{"citext@public", "cube@public",
                                                 "plpgsql@pg_catalog", "postgres_fdw@public"}));
  // Stays false when citext isn't listed at all, so the check below covers both its presence and
  // its flag. The flag exists from PostgreSQL 13 on.
  bool citext_trusted = false;
  for (const auto& e : s.available_extensions()) {
    if (e.name() == "citext") citext_trusted = e.trusted();
  }
  EXPECT_TRUE(citext_trusted);
}

// Two databases' fetchers of one server sharing their reads: the second
// call, begun after the first one's reads, reads again and sees the change
// made in between.
TEST_F(PostgresFetcherTest, SharedReadsAreNeverOlderThanTheCall) {
  auto shared = std::make_shared<db::SharedReads>();
  std::string other = cluster_->dsn();
  // Swaps the database in the DSN; 14 is the length of "/sentrel_test?". The DSN must have
  // parameters after the database name, otherwise the search finds nothing and `replace` throws.
  other.replace(other.find("/sentrel_test?"), 14, "/postgres?");
  auto a = Fetcher(cluster_->dsn(), {}, shared);
  auto b = Fetcher(other, {}, shared);
  auto installed = [](const sentrel_ingest::v1::FullSchema& s) {
    std::vector<std::string> out;
    for (const auto& e : s.databases().at("sentrel_test").extensions()) out.push_back(e.name());
    return out;
  };
  EXPECT_EQ(installed(a->Schema(ctx_)),
            (std::vector<std::string>{"citext", "cube", "plpgsql", "postgres_fdw"}));
  // Not undone: the tests below run without cube and whatever depended on it, and the tests above
  // that list cube must stay above.
  cluster_->Exec("DROP EXTENSION cube CASCADE");
  // `b` logs in to "postgres" but still reports sentrel_test, since a full schema covers the
  // server's databases and not just the fetcher's own.
  EXPECT_EQ(installed(b->Schema(ctx_)),
            (std::vector<std::string>{"citext", "plpgsql", "postgres_fdw"}));
  // Once both calls have ended, no read is held for a later one to pick up.
  EXPECT_EQ(shared->Kept(), 0u);
}

TEST_F(PostgresFetcherTest, TrustedOnlyFrom130000) {
  auto pool = db::Connect(ctx_, cluster_->dsn(), "sentrel-test");
  // The version only selects the statement; both run on the same server. The 120000 form selects a
  // constant false, while the 130000 form reads the real flag and so needs a server that has it.
  for (int version : {120000, 130000}) {
    db::Rows rows = pool->Query(ctx_, AvailableExtensionsQuery(version));
    int trusted = 0;
    while (rows.Next()) {
      std::vector<db::Value> v = rows.Values();
      // Column 3, counted from zero, is the trusted flag. Both forms must deliver it as a bool,
      // because the result of `get_if` is dereferenced directly.
      trusted += *v[3].get_if<bool>() ? 1 : 0;
    }
    if (version < 130000) {
      EXPECT_EQ(trusted, 0);
    } else {
      EXPECT_GT(trusted, 0);
    }
  }
  pool->Close();
}

TEST_F(PostgresFetcherTest, MetricsUpload) {
  auto f = Fetcher(cluster_->superuser_dsn(), {"include", {"app"}});
  // Must come before the upload, which takes its schema names from the cache this call fills.
  f->CollectSchemaInfoAndGenerateHash(ctx_);
  f->CollectAndUploadMetrics(ctx_);
  auto calls = server_.migration().store_metrics().Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  EXPECT_EQ(req.project_id(), "prj-1");
  EXPECT_EQ(req.resource_id(), "res-1");
  const auto& m = req.metrics().postgresql_metrics();
  EXPECT_FALSE(m.wal_measurement().current_lsn().empty());
  EXPECT_GT(m.wal_measurement().measurement_time().seconds(), 0);
  ASSERT_EQ(m.replication_slots_size(), 1);
  EXPECT_EQ(m.replication_slots(0).slot_name(), "assessment_slot");
  EXPECT_EQ(m.table_mutations_size(), 9);

  // A server that does not offer the call: the failure is returned.
  server_.migration().store_metrics().Fail(grpc::Status(grpc::UNIMPLEMENTED, "no"));
  EXPECT_THROW(f->CollectAndUploadMetrics(ctx_), ddl::RpcError);
}

TEST_F(PostgresFetcherTest, MetricsWithSomeOrAllPartsFailing) {
  testing::LogCapture logs;
  // Without the WAL function the position and the slots fail; the mutations go alone.
  cluster_->Exec("REVOKE EXECUTE ON FUNCTION pg_current_wal_lsn() FROM PUBLIC");
  // Uses the ordinary login: a superuser bypasses privilege checks, so the REVOKE would have no
  // effect on it.
  auto f = Fetcher(cluster_->dsn(), {"include", {"app"}});
  f->CollectSchemaInfoAndGenerateHash(ctx_);
  f->CollectAndUploadMetrics(ctx_);
  // Granted back before the assertions, as a failing ASSERT leaves the test at once and would pass
  // the revoked right on to the shared cluster.
  cluster_->Exec("GRANT EXECUTE ON FUNCTION pg_current_wal_lsn() TO PUBLIC");
  auto calls = server_.migration().store_metrics().Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& m = calls[0].request.metrics().postgresql_metrics();
  EXPECT_FALSE(m.has_wal_measurement());
  EXPECT_EQ(m.replication_slots_size(), 0);
  EXPECT_GT(m.table_mutations_size(), 0);
  EXPECT_EQ(logs.Count("failed to collect WAL position, continuing without it"), 1);
  EXPECT_EQ(logs.Count("failed to collect replication slots, continuing without them"), 1);

  // Only the mutation counters failing (they read pg_stats).
  cluster_->Exec("REVOKE SELECT ON pg_catalog.pg_stats FROM PUBLIC");
  f->CollectAndUploadMetrics(ctx_);
  cluster_->Exec("GRANT SELECT ON pg_catalog.pg_stats TO PUBLIC");
  calls = server_.migration().store_metrics().Calls();
  // The fake server's record accumulates: index 0 is the upload without WAL data, index 1 this
  // one.
  ASSERT_EQ(calls.size(), 2u);
  const auto& without_mutations = calls[1].request.metrics().postgresql_metrics();
  EXPECT_TRUE(without_mutations.has_wal_measurement());
  EXPECT_EQ(without_mutations.replication_slots_size(), 1);
  EXPECT_EQ(without_mutations.table_mutations_size(), 0);
  EXPECT_EQ(logs.Count("failed to collect table mutation stats, continuing without them"), 1);

  // All three failing: no call and no error.
  CancelableContext cancelled = WithCancel(ctx_);
  // A cancelled context makes the three collections fail together without touching the cluster's
  // privileges.
  cancelled.Cancel();
  f->CollectAndUploadMetrics(cancelled);
  EXPECT_EQ(server_.migration().store_metrics().Calls().size(), 2u);
  // Two in total: one from the revoked pg_stats above and one from the cancelled run.
  EXPECT_EQ(logs.Count("failed to collect table mutation stats, continuing without them"), 2);
  EXPECT_EQ(logs.Count("no metrics collected, skipping upload"), 1);
}

TEST_F(PostgresFetcherTest, ProjectCreationRequest) {
  auto f = Fetcher(cluster_->superuser_dsn());
  f->TriggerCVProjectCreation(ctx_);
  auto calls = server_.migration().trigger_projects_creation().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.ShortDebugString(), R"(project_id: "prj-1" resource_id: "res-1")");
  server_.migration().trigger_projects_creation().Fail(grpc::Status(grpc::ALREADY_EXISTS, "x"));
  try {
    f->TriggerCVProjectCreation(ctx_);
    FAIL() << "no error";
  } catch (const ddl::RpcError& e) {
    // The gRPC status code survives in the exception, so a caller can tell an existing project
    // from other failures.
    EXPECT_EQ(e.code(), grpc::ALREADY_EXISTS);
  }
}

// Covers the uploader alone, with a temporary directory for its input files and no database
// cluster.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.emplace(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()));
  }
  std::string File(const std::string& name, size_t size) {
    std::string content(size, '\0');
    // Cycles through 'a' to 'w'. As 23 doesn't divide 131072, the byte at that index is 's'
    // (131072 % 23 = 18), not a fresh 'a'.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    return dir_.Write(name, content).string();
  }
  // Validates, hashes and streams like the extraction flow does.
  void Upload(const ddl::ExtractedSchemaUploader& up, const std::string& path) {
    // Throws when the file is over the limit, so neither the hash nor the stream is started;
    // otherwise it yields the size that the messages announce.
    int64_t size = up.ValidateFileSize(path);
    up.StreamDDLToServer(ctx_, path, size, ddl::ExtractedSchemaUploader::CalculateFileHash(path),
                         "public");
  }

  Context ctx_;
  testing::TempDir dir_;
  testing::FakeServer server_;
  std::optional<ddl::SentrelMigrationPublicClient> client_;
};

TEST_F(UploadTest, ChunksAndLimits) {
  testing::LogCapture logs;
  // One byte more than a full chunk of 131072, so the largest case below sits exactly on the limit
  // and shows that the limit itself is still accepted.
  const int64_t limit = 131073;
  ddl::ExtractedSchemaUploader up(*client_, "prj-1", "res-1", limit);
  struct Case {
    size_t size;
    size_t chunks;
  };
  // An empty file opens a call but sends no message, a full chunk sends one, and one byte more
  // needs a second message.
  for (const Case& c : {Case{0, 0}, Case{131072, 1}, Case{131073, 2}}) {
    SCOPED_TRACE(c.size);
    std::string path = File("f" + std::to_string(c.size), c.size);
    size_t before = server_.migration().store_extracted_schema().Calls().size();
    Upload(up, path);
    auto calls = server_.migration().store_extracted_schema().Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& messages = calls.back().request;
    ASSERT_EQ(messages.size(), c.chunks);
    auto hash = ddl::ExtractedSchemaUploader::CalculateFileHash(path);
    std::string joined;
    for (const auto& m : messages) {
      EXPECT_EQ(m.project_id(), "prj-1");
      EXPECT_EQ(m.resource_id(), "res-1");
      EXPECT_EQ(m.schema_name(), "public");
      // The digest travels as 16 raw bytes, not as hex text, and is repeated in each message
      // together with the identifiers.
      EXPECT_EQ(m.hash(), std::string(reinterpret_cast<const char*>(hash.data()), 16));
      // The size of the whole file, not of the chunk: both messages of the last case say 131073.
      EXPECT_EQ(m.file_size(), static_cast<int64_t>(c.size));
      joined += m.chunk();
    }
    EXPECT_EQ(joined.size(), c.size);
    auto entries = logs.Entries();
    // Searches from the end because the capture still holds the entries of the earlier cases.
    auto last = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
      return e.value("msg", "") == "start chunking PostgreSQL schema ddl for storage";
    });
    ASSERT_NE(last, entries.rend());
    EXPECT_EQ((*last)["expected_chunks"], c.chunks);
    if (c.chunks == 2) {
      // Chunks are numbered from zero, so the single leftover byte goes out as chunk 1.
      EXPECT_EQ(logs.Count("send chunk 1 of PostgreSQL schema ddl for storage, size: 1"), 1);
    }
  }
  // Pins the digest of zero bytes, so a change of the hash algorithm or of its byte order shows up
  // here.
  auto empty = ddl::ExtractedSchemaUploader::CalculateFileHash(File("empty", 0));
  EXPECT_EQ(HexBytes(std::string_view(reinterpret_cast<const char*>(empty.data()), 16)),
            "6c62272e07bb014262b821756295c58d");

  // One byte over the limit fails before anything is opened on the server.
  std::string over = File("over", limit + 1);
  size_t before = server_.migration().store_extracted_schema().Calls().size();
  try {
    Upload(up, over);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "requested file is greater than expected: 131074 > 131073");
  }
  EXPECT_EQ(server_.migration().store_extracted_schema().Calls().size(), before);
  // A missing file is an error in both steps; neither treats it as empty.
  EXPECT_THROW(up.ValidateFileSize(dir_.str() + "/missing"), Error);
  EXPECT_THROW(ddl::ExtractedSchemaUploader::CalculateFileHash(dir_.str() + "/missing"), Error);
}

TEST_F(UploadTest, FailureAnswers) {
  testing::LogCapture logs;
  ddl::ExtractedSchemaUploader up(*client_, "prj-1", "res-1", 1000);
  std::string path = File("ddl", 10);
  v1::StoreExtractedSchemaResponse failed;
  // The RPC itself succeeds here and only the status in the answer reports failure, which must
  // still become an error.
  failed.set_status(v1::MIG_PUB_STATUS_FAILURE);
  server_.migration().store_extracted_schema().Respond(failed);
  try {
    Upload(up, path);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "error storing extracted PostgreSQL ddl");
  }
  // Now the RPC fails, which surfaces as `RpcError`; both kinds of failure write the same log
  // line, hence the count of 2.
  server_.migration().store_extracted_schema().Fail(grpc::Status(grpc::RESOURCE_EXHAUSTED, "full"));
  EXPECT_THROW(Upload(up, path), ddl::RpcError);
  EXPECT_EQ(logs.Count("error storing extracted PostgreSQL ddl"), 2);

  v1::StoreExtractedSchemaResponse ok;
  ok.set_status(v1::MIG_PUB_STATUS_SUCCESS);
  ok.set_extraction_id("ex-1");
  // Replaces the failure set above, so the same uploader and file now go through; an exception
  // here would fail the test.
  server_.migration().store_extracted_schema().Respond(ok);
  Upload(up, path);
  EXPECT_TRUE(logs.Has("success storing extracted PostgreSQL ddl via stream", "extraction_status",
                       "MIG_PUB_STATUS_SUCCESS"));
}

}  // namespace
}  // namespace sentrel::schema
