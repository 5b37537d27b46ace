// The Oracle schema fetcher against a scripted Oracle handle; its DDL
// extraction through the stand-in sqlplus (a real child process on PATH)
// and the fake server's migration service over loopback gRPC.
#include "schema/oracle_fetcher.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "schema/ddl/extracted_upload.h"
#include "testing/fake_oracle_handle.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_sqlplus.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::schema {
namespace {

using platform::sql::Row;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kOracleTestDSN = "oracle://app:s3cret@db.example:1521/ORCLPDB1";

struct OracleFixture {
  std::shared_ptr<testing::FakeOracleHandle> db = std::make_shared<testing::FakeOracleHandle>();

  std::unique_ptr<OracleFetcher> Fetcher(
      SchemaFilter filter = {}, int32_t batch = 300,
      const ddl::SentrelMigrationPublicClient* client = nullptr) {
    OracleFetcher::Options o;
    o.project_id = "proj-1";
    o.resource_id = "ora-1";
    o.dsn = kOracleTestDSN;
    o.migrations_client = client;
    o.schema_monitoring_batch_size = batch;
    o.schema_filter = std::move(filter);
    o.open_handle = [db = db](const std::string&) { return db; };
    auto f = std::make_unique<OracleFetcher>(std::move(o));
    f->Init(Context::Background());
    return f;
  }
};

std::vector<Row> Owners(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({fmt::format("OWNER{:04d}", i), "1", "3"});
  return rows;
}

TEST(OracleFetcherTest, FilterClauses) {
  struct Case {
    SchemaFilter filter;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"include", {"SYS", "APP", "APP"}},
       {"o.owner IN ('APP', 'SYS')"},
       {"NOT IN", "'APP', 'APP'"}},
      {{"exclude", {"APP"}},
       {"o.owner NOT IN ('ANONYMOUS', 'APEX_030200'", "'APP', 'APPQOSSYS'", "'XS$NULL')"},
       {}},
      {{"", {"O'X"}}, {"'O''X'"}, {"'O'X'"}},
      {{"include", {"a' OR '1'='1"}}, {"o.owner IN ('a'' OR ''1''=''1')"}, {}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> clause = OracleSchemaFilterClause(c.filter);
    ASSERT_TRUE(clause);
    for (const auto& s : c.contains) EXPECT_THAT(*clause, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(*clause, Not(HasSubstr(s)));
  }
  // The default mode lists the 60 system names and APP, each once.
  const std::string clause = *OracleSchemaFilterClause({"exclude", {"APP", "SYS"}});
  EXPECT_EQ(std::count(clause.begin(), clause.end(), ','), 60);
}

TEST(OracleFetcherTest, IncludeWithoutNamesRunsNothingAndWarns) {
  testing::LogCapture logs;
  OracleFixture fx;
  auto f = fx.Fetcher({"include", {}});
  const SummaryResult r = f->CollectSchemaInfoAndGenerateHash(Context::Background());
  EXPECT_EQ(r.hash, "");
  EXPECT_THAT(r.summaries, IsEmpty());
  EXPECT_THAT(fx.db->calls(), IsEmpty());
  EXPECT_EQ(logs.Count("Oracle schema filter include mode is enabled, but no schema names were "
                       "provided. Skipping schema collection."),
            1);
}

TEST(OracleFetcherTest, IncludedSystemSchemasAreWarnedAbout) {
  testing::LogCapture logs;
  OracleFixture fx;
  fx.db->On("dba_objects", {{"APP", "2", "5"}});
  auto f = fx.Fetcher({"include", {"SYS", "APP", "APP"}});
  const SummaryResult r = f->CollectSchemaInfoAndGenerateHash(Context::Background());
  ASSERT_EQ(r.summaries.size(), 1u);
  EXPECT_EQ(r.summaries[0], (SchemaInfoSummary{"APP", 2, 5}));
  EXPECT_EQ(r.hash, SummaryHash(r.summaries));
  const auto entries = logs.Entries();
  bool warned = false;
  for (const auto& e : entries) {
    if (e.value("msg", "") ==
        "System schemas were explicitly included in the filter. This may "
        "result in a large and slow schema extraction.") {
      warned = true;
      EXPECT_EQ(e["schemas"], nlohmann::json::array({"SYS"}));
    }
  }
  EXPECT_TRUE(warned);
  ASSERT_EQ(fx.db->calls().size(), 1u);
  EXPECT_THAT(fx.db->calls()[0].statement, HasSubstr("o.owner IN ('APP', 'SYS')"));
}

TEST(OracleFetcherTest, FullBatchReadsOnceMoreAndHashesLikeOneBatch) {
  OracleFixture fx;
  const std::vector<Row> owners = Owners(300);
  fx.db->On("OFFSET 0 ROWS FETCH NEXT 300 ROWS ONLY", owners)
      .On("OFFSET 300 ROWS FETCH NEXT 300 ROWS ONLY", {});
  const SummaryResult batched =
      fx.Fetcher()->CollectSchemaInfoAndGenerateHash(Context::Background());
  ASSERT_EQ(fx.db->calls().size(), 2u);
  EXPECT_EQ(batched.summaries.size(), 300u);

  // Batches of 7 over the same rows: 43 batches, the last one short.
  OracleFixture small;
  for (int b = 0; b * 7 < 300; ++b) {
    std::vector<Row> rows(owners.begin() + b * 7, owners.begin() + std::min(300, b * 7 + 7));
    small.db->On(fmt::format("OFFSET {} ROWS FETCH NEXT 7 ROWS ONLY", b * 7), rows);
  }
  const SummaryResult r =
      small.Fetcher({}, 7)->CollectSchemaInfoAndGenerateHash(Context::Background());
  EXPECT_EQ(small.db->calls().size(), 43u);
  EXPECT_EQ(r.summaries, batched.summaries);
  EXPECT_EQ(r.hash, batched.hash);
  EXPECT_EQ(r.hash, SummaryHash(batched.summaries));
}

TEST(OracleFetcherTest, MissingDbaObjectsFallsBackForGood) {
  testing::LogCapture logs;
  OracleFixture fx;
  fx.db->Fail("FROM dba_objects", "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist")
      .On("OFFSET 0 ROWS", {{"APP", "1", "2"}})
      .On("OFFSET 1 ROWS", {{"HR", "0", "4"}})
      .On("OFFSET 2 ROWS", {});
  const SummaryResult r =
      fx.Fetcher({}, 1)->CollectSchemaInfoAndGenerateHash(Context::Background());
  EXPECT_EQ(r.summaries, (std::vector<SchemaInfoSummary>{{"APP", 1, 2}, {"HR", 0, 4}}));
  EXPECT_EQ(r.hash, SummaryHash(r.summaries));
  const auto calls = fx.db->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[0].statement, HasSubstr("OFFSET 0 ROWS"));
  EXPECT_THAT(calls[1].statement, HasSubstr("OFFSET 0 ROWS"));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_THAT(calls[i].statement, HasSubstr("FROM all_objects o"));
    EXPECT_THAT(calls[i].statement, HasSubstr("FROM all_lobs l"));
    EXPECT_THAT(calls[i].statement, Not(HasSubstr("dba_")));
  }
  EXPECT_EQ(logs.Count("dba_objects not accessible, falling back to all_objects"), 1);
}

TEST(OracleFetcherTest, OtherErrorsAndLateMissingViewsEndTheSummary) {
  {
    testing::LogCapture logs;
    OracleFixture fx;
    fx.db->Fail("dba_objects", "ORA-01031: insufficient privileges");
    EXPECT_THROW(fx.Fetcher()->CollectSchemaInfoAndGenerateHash(Context::Background()), Error);
    EXPECT_EQ(fx.db->calls().size(), 1u);
    EXPECT_THAT(logs.Text(), HasSubstr("Error executing schema query batch: ORA-01031: "
                                       "insufficient privileges (Query: SELECT o.owner"));
  }
  {
    // After a batch of dba_objects succeeded, a missing view is an error.
    OracleFixture fx;
    fx.db->On("OFFSET 0 ROWS", {{"APP", "1", "2"}})
        .Fail("OFFSET 1 ROWS", "ORA-00942: table or view does not exist");
    EXPECT_THROW(fx.Fetcher({}, 1)->CollectSchemaInfoAndGenerateHash(Context::Background()), Error);
    EXPECT_EQ(fx.db->calls().size(), 2u);
  }
  {
    testing::LogCapture logs;
    OracleFixture fx;
    fx.db->On("dba_objects", {{"APP", "x", "2"}});
    EXPECT_THROW(fx.Fetcher()->CollectSchemaInfoAndGenerateHash(Context::Background()), Error);
    EXPECT_THAT(logs.Text(), HasSubstr("Error scanning row: parsing"));
  }
}

TEST(OracleFetcherTest, SchemaIsOneDatabaseWithoutExtensions) {
  OracleFixture fx;
  testing::AnswerOracleAssessmentQueries(*fx.db);
  const auto full = fx.Fetcher()->Schema(Context::Background());
  EXPECT_EQ(full.resource_id(), "ora-1");
  ASSERT_EQ(full.databases_size(), 1);
  const auto& db = full.databases().at("ORCL");
  EXPECT_EQ(db.name(), "ORCL");
  EXPECT_EQ(db.description(), "Oracle Database 19c Enterprise Edition");
  EXPECT_EQ(db.encoding(), "AL32UTF8");
  EXPECT_EQ(db.tablespace(), "");
  EXPECT_EQ(db.schemas_size(), 0);
  EXPECT_EQ(db.extensions_size(), 0);
  EXPECT_EQ(full.available_extensions_size(), 0);

  OracleFixture empty;
  empty.db->On("v$database", {});
  EXPECT_THROW(empty.Fetcher()->Schema(Context::Background()), Error);
}

TEST(OracleFetcherTest, OperationsBeforeInitFail) {
  OracleFetcher::Options o;
  o.open_handle = [](const std::string&) -> std::shared_ptr<platform::sql::SqlHandle> {
    throw Error("failed to open Oracle database");
  };
  OracleFetcher f(o);
  EXPECT_THROW(f.Init(Context::Background()), Error);
  for (auto op : std::vector<std::function<void()>>{
           [&] { f.CollectSchemaInfoAndGenerateHash(Context::Background()); },
           [&] { f.Schema(Context::Background()); },
           [&] { f.DDLExtract(Context::Background(), {}); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "database connection is not initialized, call Init() first");
    }
  }
  o.schema_monitoring_batch_size = 0;
  EXPECT_THROW(OracleFetcher{o}, Error);
}

// DDL extraction through the stand-in sqlplus and the fake migration service.
class OracleDDLExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallFakeSqlPlus(bin_);
    old_path_ = std::getenv("PATH");
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    setenv("PATH", (bin_.str() + ":" + old_path_).c_str(), 1);
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    testing::AnswerOracleAssessmentQueries(*fx_.db);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::unique_ptr<OracleFetcher> Fetcher() { return fx_.Fetcher({}, 300, &client_); }

  std::vector<std::string> Extracted() const {
    std::ifstream in(bin_.path() / "extracted");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testing::TempDir bin_{"sentrel-fake-sqlplus"};
  testing::TempDir tmp_{"sentrel-oracle-tmp"};
  std::string old_path_;
  std::optional<std::string> old_tmpdir_;
  testing::FakeServer server_;
  ddl::SentrelMigrationPublicClient client_{
      grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())};
  OracleFixture fx_;
};

TEST_F(OracleDDLExtractTest, StoresMetadataUploadsEverySchemaAndStoresTheSizes) {
  const std::string big(300000, 'x');
  bin_.Write("ddl_APP", big);
  auto f = Fetcher();
  f->DDLExtract(Context::Background(), {{"APP", 2, 5}, {"SALES", 1, 1}});

  const auto stores = server_.migration().store_query_results().Calls();
  ASSERT_EQ(stores.size(), 2u);
  for (const auto& call : stores) {
    EXPECT_EQ(call.request.project_id(), "proj-1");
    EXPECT_EQ(call.request.resource_id(), "ora-1");
    ASSERT_TRUE(call.request.query_results().has_oracle_results());
  }
  const auto& first = stores[0].request.query_results().oracle_results();
  EXPECT_EQ(first.common_info().name(), "ORCLPDB1");
  EXPECT_EQ(first.common_info().version(), "19");
  EXPECT_EQ(first.sql_statement_count(), 10u);
  EXPECT_EQ(first.lines_of_plsql(), 120u);
  EXPECT_EQ(first.large_object_count(), 3u);
  EXPECT_TRUE(first.has_non_plsql_stored_procedures());
  ASSERT_EQ(first.schema_info_size(), 2);
  EXPECT_EQ(first.schema_info(0).name(), "APP");
  EXPECT_EQ(first.schema_info(0).object_count(), 5);
  EXPECT_THAT(first.schema_info(0).dependencies(), ElementsAre("COMMON"));
  EXPECT_EQ(first.schema_info(0).schema_size(), 0);
  const auto& second = stores[1].request.query_results().oracle_results();
  EXPECT_EQ(second.schema_info(0).schema_size(), 300000);
  EXPECT_GT(second.schema_info(1).schema_size(), 0);

  const auto uploads = server_.migration().store_extracted_schema().Calls();
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0].request.size(), 3u);  // 128 KiB, 128 KiB, the rest
  ddl::Fnv1a128 h;
  h.Add(big);
  const auto digest = h.Digest();
  std::string received;
  for (const auto& m : uploads[0].request) {
    EXPECT_EQ(m.schema_name(), "APP");
    EXPECT_EQ(m.project_id(), "proj-1");
    EXPECT_EQ(m.resource_id(), "ora-1");
    EXPECT_EQ(m.file_size(), 300000);
    EXPECT_EQ(m.hash(), std::string(reinterpret_cast<const char*>(digest.data()), 16));
    received += m.chunk();
  }
  EXPECT_EQ(uploads[0].request[0].chunk().size(), 131072u);
  EXPECT_EQ(received, big);
  EXPECT_EQ(uploads[1].request.at(0).schema_name(), "SALES");
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"APP", "SALES"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(OracleDDLExtractTest, AFailingSchemaStopsTheRunAfterTheEarlierUploads) {
  testing::LogCapture logs;
  bin_.Write("fail_SALES", "");
  auto f = Fetcher();
  EXPECT_THROW(f->DDLExtract(Context::Background(), {{"APP", 2, 5}, {"SALES", 1, 1}, {"HR", 1, 1}}),
               Error);
  EXPECT_EQ(server_.migration().store_query_results().Calls().size(), 1u);
  const auto uploads = server_.migration().store_extracted_schema().Calls();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].request.at(0).schema_name(), "APP");
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"APP", "SALES"}));
  EXPECT_TRUE(logs.Has("error extracting schema", "schema_name", "SALES"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("s3cret")));
}

TEST_F(OracleDDLExtractTest, AnEmptySummaryStoresTwiceWithoutCompletion) {
  auto f = Fetcher();
  int updates = 0;
  f->update_existing_db_metadata_func = [&](OracleFetcher& of, const Context& ctx, OracleResults r,
                                            const std::vector<std::string>& s) {
    ++updates;
    return UpdateExistingOracleDBMetadata(of, ctx, std::move(r), s);
  };
  f->DDLExtract(Context::Background(), {});
  EXPECT_EQ(updates, 0);
  const auto stores = server_.migration().store_query_results().Calls();
  ASSERT_EQ(stores.size(), 2u);
  for (const auto& call : stores) {
    EXPECT_EQ(call.request.query_results().oracle_results().schema_info_size(), 0);
  }
  EXPECT_TRUE(server_.migration().store_extracted_schema().Calls().empty());
  EXPECT_THAT(Extracted(), IsEmpty());
}

TEST_F(OracleDDLExtractTest, AFailedUploadStatusIsAnError) {
  testing::LogCapture logs;
  sentr::api::v1::StoreExtractedSchemaResponse failed;
  failed.set_status(sentr::api::v1::MIG_PUB_STATUS_FAILURE);
  server_.migration().store_extracted_schema().Respond(failed);
  auto f = Fetcher();
  try {
    f->DDLExtract(Context::Background(), {{"APP", 2, 5}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "error storing extracted ddl");
  }
  EXPECT_EQ(logs.Count("error storing extracted ddl"), 1);
  EXPECT_EQ(server_.migration().store_query_results().Calls().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace sentrel::schema
