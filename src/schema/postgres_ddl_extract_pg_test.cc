// The migration-assessment run of the Postgres fetcher against an
// assessment cluster of its own, the real client tools and the fake
// server's migration service.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "schema/postgres_fetcher.h"
#include "testing/assessment_cluster.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::schema {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRealBin = "/usr/lib/postgresql/15/bin";

class DDLExtractFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::AssessmentCluster();
    cluster_->Exec(
        "CREATE SCHEMA s1; CREATE SCHEMA s2; CREATE SCHEMA s3; CREATE SCHEMA s4; CREATE SCHEMA s5;"
        "CREATE TABLE s1.t (id int); CREATE TABLE s2.t (id int); CREATE TABLE s4.t (id int);"
        "CREATE ROLE reader LOGIN PASSWORD 'reader-pw'; GRANT pg_read_all_data TO reader;");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    client_.emplace(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()));
  }

  std::unique_ptr<PostgresFetcher> Fetcher(const std::string& dsn,
                                           const std::string& bin = kRealBin) {
    PostgresFetcher::Options o;
    o.resource_id = "res-1";
    o.project_id = "prj-1";
    o.dsn = dsn;
    o.pg_bin_path = bin;
    o.migrations_client = &*client_;
    o.max_schema_size = 300000000;
    auto f = std::make_unique<PostgresFetcher>(o);
    f->Init(ctx_);
    return f;
  }
  static std::string ReaderDSN() {
    std::string dsn = cluster_->dsn();  // postgres://sentrel_test:<pw>@host:port/...
    const size_t at = dsn.find('@');
    return "postgres://reader:reader-pw" + dsn.substr(at);
  }
  static std::vector<SchemaInfoSummary> Named(std::vector<std::string> names) {
    std::vector<SchemaInfoSummary> out;
    for (auto& n : names) out.push_back({n, 1, 1});
    return out;
  }
  // Uploaded files by name, their contents put together again.
  std::vector<std::pair<std::string, std::string>> Uploads() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : server_.migration().store_extracted_schema().Calls()) {
      std::string content, name;
      for (const auto& m : call.request) {
        name = m.schema_name();
        content += m.chunk();
      }
      out.emplace_back(name, content);
    }
    return out;
  }
  std::vector<std::string> UploadNames() {
    std::vector<std::string> names;
    for (const auto& [n, c] : Uploads()) names.push_back(n);
    return names;
  }

  Context ctx_;
  static testing::AssessmentCluster* cluster_;
  testing::FakeServer server_;
  std::optional<ddl::SentrelMigrationPublicClient> client_;
};

testing::AssessmentCluster* DDLExtractFlowTest::cluster_ = nullptr;

TEST_F(DDLExtractFlowTest, SuperuserRunStoresMetadataTwiceAndUploadsEveryFile) {
  sentr::api::v1::StoreGenericAssessmentDBQueryResultsResponse stored;
  stored.set_query_results_id("qr-1");
  server_.migration().store_query_results().Respond(stored);
  auto f = Fetcher(cluster_->superuser_dsn());
  const std::vector<SchemaInfoSummary> summaries = Named({"app", "ext", "s1"});
  f->DDLExtract(ctx_, summaries);

  EXPECT_EQ(UploadNames(),
            (std::vector<std::string>{"__globals__", "__extensions__", "app", "ext", "s1"}));
  std::map<std::string, std::string> files;
  for (auto& [n, c] : Uploads()) files[n] = c;
  EXPECT_NE(files["__globals__"].find("CREATE ROLE reader;"), std::string::npos);
  EXPECT_NE(files["__extensions__"].find("CREATE EXTENSION IF NOT EXISTS \"postgres_fdw\""),
            std::string::npos);
  EXPECT_NE(files["app"].find("CREATE SCHEMA IF NOT EXISTS app;"), std::string::npos);
  EXPECT_EQ(files["app"].find("remote_a"), std::string::npos);  // foreign tables left out
  EXPECT_NE(files["app"].find("OWNER TO"), std::string::npos);  // level full keeps owners

  const auto calls = server_.migration().store_query_results().Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].request;
  EXPECT_EQ(first.project_id(), "prj-1");
  EXPECT_EQ(first.resource_id(), "res-1");
  ASSERT_EQ(first.query_results().postgresql_results().schema_info_size(), 3);
  EXPECT_EQ(first.query_results().postgresql_results().schema_info(0).schema_size(), 0);
  const auto& again = calls[1].request.query_results().postgresql_results();
  for (const auto& info : again.schema_info()) {
    EXPECT_EQ(info.schema_size(), static_cast<int64_t>(files[info.name()].size())) << info.name();
    EXPECT_GT(info.schema_size(), 0);
  }
}

TEST_F(DDLExtractFlowTest, ReaderRunHasNoGlobalsAndReportsTheUndercount) {
  testing::LogCapture logs;
  auto f = Fetcher(ReaderDSN());
  f->DDLExtract(ctx_, Named({"app", "s1"}));
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{"__extensions__", "app", "s1"}));
  std::map<std::string, std::string> files;
  for (auto& [n, c] : Uploads()) files[n] = c;
  EXPECT_EQ(files["app"].find("OWNER TO"), std::string::npos);
  bool reported = false;
  for (const auto& e : logs.Entries()) {
    if (!e.value("msg", "").starts_with("FDW objects excluded from DDL extraction")) continue;
    reported = true;
    EXPECT_EQ(e.value("foreign_servers", 0), 1);
    EXPECT_EQ(e.value("foreign_tables", 0), 2);  // ext.remote_c is not extracted
    EXPECT_EQ(e["foreign_tables_qualified"],
              nlohmann::json::array({"app.remote_a", "app.remote_b"}));
    EXPECT_EQ(e.value("user_mapping_count_may_undercount", false), true);
    EXPECT_EQ(e.value("user_mapping_undercount_reason", ""),
              "connected as non-superuser; pg_user_mappings hides rows the current role does not "
              "own");
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(server_.migration().store_query_results().Calls().size(), 2u);
}

TEST_F(DDLExtractFlowTest, ReservedSchemaNameFailsBeforeAnyCall) {
  auto f = Fetcher(cluster_->superuser_dsn());
  try {
    f->DDLExtract(ctx_, Named({"app", "__globals__"}));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "schema \"__globals__\" is reserved by kvo-sentrel; rename the schema before "
                 "migrating");
  }
  EXPECT_TRUE(server_.migration().store_query_results().Calls().empty());
  EXPECT_TRUE(server_.migration().store_extracted_schema().Calls().empty());
}

TEST_F(DDLExtractFlowTest, FailingThirdSchemaStopsTheRun) {
  // pg_dump fails for s3 only.
  testing::TempDir bin("sentrel-fake-bin");
  const std::string script = std::string(
                                 "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '--schema=\"s3\"' ] "
                                 "&& { echo 'no s3 today' >&2; exit 1; }; done\nexec ") +
                             kRealBin + "/pg_dump \"$@\"\n";
  fs::permissions(bin.Write("pg_dump", script), fs::perms::owner_all);
  fs::create_symlink(std::string(kRealBin) + "/pg_dumpall", bin.path() / "pg_dumpall");
  auto f = Fetcher(cluster_->superuser_dsn(), bin.str());
  try {
    f->DDLExtract(ctx_, Named({"s1", "s2", "s3", "s4", "s5"}));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no s3 today"), std::string::npos) << e.what();
  }
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{"__globals__", "__extensions__", "s1", "s2"}));
  EXPECT_EQ(server_.migration().store_query_results().Calls().size(), 1u);
}

TEST_F(DDLExtractFlowTest, FailedCheckFailsAtTheFirstSchema) {
  // The database owner without pg_read_all_data may not extract.
  testing::LogCapture logs;
  auto f = Fetcher(cluster_->dsn());
  try {
    f->DDLExtract(ctx_, Named({"app", "s1"}));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("insufficient permissions for DDL extraction on "
                                         "PostgreSQL 15"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(logs.Count("failed to check extraction prerequisites, falling back to schema-only "
                       "extraction"),
            1);
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{"__extensions__"}));
  EXPECT_TRUE(logs.Has("error extracting PostgreSQL schema", "schema_name", "app"));
}

}  // namespace
}  // namespace sentrel::schema
