#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "metrics/sqlexporter/exporter.h"
#include "testing/free_port.h"
#include "testing/metrics/log_recorder.h"
#include "testing/metrics/pg_test_util.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDefinitions = R"(
pg_one:
  query: SELECT pg_catalog.current_database() AS datname, 1 AS one
  metrics:
    - datname: {usage: LABEL}
    - one: {usage: GAUGE, description: one per database}
pgbouncer_list:
  tags: [pgbouncer]
  query: SHOW LISTS;
  metrics:
    - list: {usage: LABEL}
    - items: {usage: GAUGE, description: items of each list}
)";

std::shared_ptr<std::istream> Reader(const std::string& text) {
  return std::make_shared<std::istringstream>(text);
}

TEST(ExporterPgTest, OwnMetricsOfAPostgresPrimary) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  auto r = NewExporter(Context::Background(), dsn,
                       {WithConfigReader(Reader(kDefinitions)), WithConnectTimeout(10000),
                        WithConstLabels("cluster=c1")});
  ASSERT_EQ(r.error, nullptr) << ErrorText(r.error);
  auto e = r.exporter;
  EXPECT_EQ(e->ns(), "pg");
  EXPECT_FALSE(e->server()->Planned());  // the first scrape plans it
  std::string text = Expose(e);
  for (const char* line : {
           "pg_up{cluster=\"c1\"} 1\n",
           "pg_in_recovery{cluster=\"c1\"} 0\n",
           "pg_exporter_up{cluster=\"c1\"} 1\n",
           "pg_exporter_scrape_total_count{cluster=\"c1\"} 1\n",
           "pg_exporter_scrape_error_count{cluster=\"c1\"} 0\n",
           "pg_one_one{cluster=\"c1\",datname=\"sentrel_test\"} 1\n",
           "pg_exporter_query_scrape_total_count{cluster=\"c1\",datname=\"sentrel_test\","
           "query=\"pg_one\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("pgbouncer_list")));  // not installed on PostgreSQL
  EXPECT_THAT(text, HasSubstr("pg_version{cluster=\"c1\"} 1"));
  ExpectPromtoolClean(text);
  EXPECT_EQ(e->Status(), "primary");
  // Describe lists the primary's planned definitions.
  std::vector<std::string> described;
  e->Describe([&](platform::prom::DescPtr d) { described.push_back(d->fq_name()); });
  EXPECT_EQ(described, std::vector<std::string>{"pg_one_one"});
  e->Close();
}

TEST(ExporterPgTest, DefinitionErrors) {
  testing::TempDir dir;
  auto path = dir.Write("q.yaml", kDefinitions).string();
  try {
    NewExporter(Context::Background(), "postgres://127.0.0.1:1/x",
                {WithConfigReader(Reader(kDefinitions)), WithConfigPath(path), WithFailFast(true)});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exporter configPath and configReader options are mutually exclusive");
  }
  try {
    NewExporter(
        Context::Background(), "postgres://127.0.0.1:1/x",
        {WithDefinitions(ParseConfig(kDefinitions)), WithConfigPath(path), WithFailFast(true)});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exporter definitions exclude the configPath and configReader options");
  }
  try {
    NewExporter(Context::Background(), "postgres://127.0.0.1:1/x",
                {WithConfigReader(Reader("q:\n  metrics:\n    - c: {usage: gauge}\n")),
                 WithFailFast(true)});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "fail parsing config file: column c have unsupported usage: gauge");
  }
  try {
    NewExporter(Context::Background(), "postgres://127.0.0.1:1/x",
                {WithConfigPath((dir.path() / "none").string()), WithFailFast(true)});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("fail loading config file "));
  }
  // Neither: an exporter without definitions.
  auto r = NewExporter(Context::Background(), "postgres://127.0.0.1:1/x", {WithFailFast(true)});
  ASSERT_TRUE(r.exporter);
  EXPECT_TRUE(r.exporter->queries().empty());
}

// A definition text handed over as a stream is read whole up to the size
// limit, however its length falls against the reader's pieces, and refused
// one byte past it.
TEST(ExporterPgTest, DefinitionReaderReadsUpToTheLimit) {
  const std::string definitions =
      "pg_one:\n  query: SELECT 1 AS one\n  metrics:\n"
      "    - one: {usage: GAUGE, description: one}\n";
  // A comment line that pads the text to `size` bytes.
  auto padded = [&](size_t size) {
    std::string text = definitions + "#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  for (size_t size :
       {size_t{64} << 10, (size_t{64} << 10) + 1, size_t{300} << 10, kMaxConfigFileBytes}) {
    SCOPED_TRACE(size);
    auto r = NewExporter(Context::Background(), "postgres://127.0.0.1:1/x",
                         {WithConfigReader(Reader(padded(size))), WithFailFast(true)});
    ASSERT_TRUE(r.exporter);
    ASSERT_EQ(r.exporter->queries().size(), 1u);
    EXPECT_EQ(r.exporter->queries().begin()->second->name, "pg_one");
  }
  try {
    NewExporter(Context::Background(), "postgres://127.0.0.1:1/x",
                {WithConfigReader(Reader(padded(kMaxConfigFileBytes + 1))), WithFailFast(true)});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("fail reading config file: larger than {} bytes", kMaxConfigFileBytes));
  }
}

TEST(ExporterPgTest, FailFastOnAnUnreachablePrimary) {
  LogRecorder log;
  const std::string dsn =
      fmt::format("postgres://mon:secret@127.0.0.1:{}/app?sslmode=disable", testing::FreePort());
  auto r = NewExporter(Context::Background(), dsn, {WithFailFast(true), WithConfigReader(Reader(R"(
versioned:
  min_version: 990000
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
needs_ext:
  tags: ["extension:pg_stat_statements"]
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
)"))});
  ASSERT_TRUE(r.exporter);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(log.Count(LogLevel::kError, "fail connecting to primary server: "), 1);
  EXPECT_TRUE(log.Has(LogLevel::kError, ", exit"));
  // Planned at once from the unchecked state: version 0 applies no bound,
  // the extension is not known.
  auto s = r.exporter->server();
  EXPECT_TRUE(s->Planned());
  ASSERT_EQ(s->Collectors().size(), 1u);
  EXPECT_EQ(s->Collectors()[0]->query().name, "versioned");

  // Scrapes of a down primary: up 0, and one more error per scrape.
  std::string text = Expose(r.exporter);
  EXPECT_THAT(text, HasSubstr("pg_up 0\n"));
  EXPECT_THAT(text, HasSubstr("pg_exporter_scrape_error_count 1\n"));
  text = Expose(r.exporter);
  EXPECT_THAT(text, HasSubstr("pg_exporter_scrape_error_count 2\n"));
  EXPECT_THAT(text, HasSubstr("pg_in_recovery 0\n"));
  EXPECT_EQ(r.exporter->Status(), "down");
  ExpectPromtoolClean(text);
  for (const auto& rec : log.Records()) EXPECT_THAT(rec.message, Not(HasSubstr("secret")));
}

TEST(ExporterPgTest, WaitingStartUpEndsWithItsContext) {
  LogRecorder log;
  const std::string dsn =
      fmt::format("postgres://127.0.0.1:{}/app?sslmode=disable", testing::FreePort());
  CancelableContext ctx = WithCancel(Context::Background());
  NewExporterResult r;
  std::thread starter([&] { r = NewExporter(ctx, dsn, {}); });
  ASSERT_TRUE(log.WaitFor(LogLevel::kError, "retrying in 10s"));
  ctx.Cancel();
  starter.join();
  ASSERT_NE(r.error, nullptr);
  EXPECT_TRUE(IsError<CanceledError>(r.error)) << ErrorText(r.error);
  EXPECT_EQ(log.Count(LogLevel::kError, "retrying in 10s"), 1);
}

// A pgbouncer of its own, in front of the test server, with an admin console.
class PgBouncer {
 public:
  explicit PgBouncer(const std::string& upstream_dsn) {
    db::ConnConfig up = db::ParseConfig(upstream_dsn);
    port_ = testing::FreePort();
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    auto ini = dir_.Write("pgbouncer.ini",
                          fmt::format("[databases]\n{} = host={} port={}\n[pgbouncer]\n"
                                      "listen_addr = 127.0.0.1\nlisten_port = {}\n"
                                      "unix_socket_dir =\nauth_type = trust\nauth_file = {}\n"
                                      "admin_users = {}\n",
                                      up.database, up.hosts.at(0).host, up.hosts.at(0).port, port_,
                                      (dir_.path() / "users.txt").string(), up.user));
    dir_.Write("users.txt", fmt::format("\"{}\" \"\"\n", up.user));
    for (const char* f : {"pgbouncer.ini", "users.txt"}) {
      std::filesystem::permissions(dir_.path() / f, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
    }
    std::vector<std::string> args = {"/usr/sbin/pgbouncer"};
    if (getuid() == 0) {  // it refuses to run as root
      args.push_back("-u");
      args.push_back("sentrel-test");
    }
    args.push_back(ini.string());
    process_ = std::make_unique<testing::Process>(testing::Process::Options{.args = args});
    ready_ = process_
                 ->WaitForStderr(
                     [](const std::string& l) { return l.find("process up") != std::string::npos; },
                     std::chrono::seconds(30))
                 .has_value();
    user_ = up.user;
  }
  bool ready() const { return ready_; }
  std::string ConsoleDSN() const {
    return fmt::format("postgres://{}@127.0.0.1:{}/pgbouncer?sslmode=disable", user_, port_);
  }
  std::string ConsoleKeyValueDSN() const {
    return fmt::format("host=127.0.0.1 port={} user={} dbname=pgbouncer sslmode=disable", port_,
                       user_);
  }

 private:
  testing::TempDir dir_{"sentrel-pgbouncer"};
  int port_ = 0;
  std::string user_;
  std::unique_ptr<testing::Process> process_;
  bool ready_ = false;
};

// The admin console is reached in pgbouncer mode whichever form its DSN
// takes.
TEST(ExporterPgTest, PgbouncerMode) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  if (!std::filesystem::exists("/usr/sbin/pgbouncer")) GTEST_SKIP() << "pgbouncer is missing";
  PgBouncer bouncer(dsn);
  ASSERT_TRUE(bouncer.ready());
  for (const std::string& console : {bouncer.ConsoleDSN(), bouncer.ConsoleKeyValueDSN()}) {
    SCOPED_TRACE(console);
    LogRecorder log;
    // Fail fast: a console read as PostgreSQL answers no check.
    auto r = NewExporter(
        Context::Background(), console,
        {WithConfigReader(Reader(kDefinitions)), WithConnectTimeout(10000), WithFailFast(true)});
    ASSERT_EQ(r.error, nullptr) << ErrorText(r.error);
    auto e = r.exporter;
    EXPECT_TRUE(e->pgbouncer_mode());
    EXPECT_EQ(e->ns(), "pgbouncer");
    EXPECT_TRUE(log.Has(LogLevel::kInfo, "datname pgbouncer detected, enabling pgbouncer mode"));
    // SHOW VERSION; was parsed ("PgBouncer 1.18.0" gives 11800).
    int version = e->server()->Version();
    EXPECT_GE(version, 11600);
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "parse pgbouncer version from PgBouncer "));

    for (int i = 0; i < 2; ++i) {
      std::string text = Expose(e);
      EXPECT_THAT(text, HasSubstr("pgbouncer_up 1\n"));
      EXPECT_THAT(text, HasSubstr(fmt::format("pgbouncer_version {}\n", version)));
      EXPECT_THAT(text,
                  HasSubstr(fmt::format("pgbouncer_exporter_scrape_total_count {}\n", i + 1)));
      EXPECT_THAT(text, HasSubstr("pgbouncer_exporter_scrape_error_count 0\n"));
      EXPECT_THAT(text, HasSubstr("pgbouncer_list_items{list=\"databases\"} "));
      EXPECT_THAT(text, Not(HasSubstr("pg_one")));
      EXPECT_THAT(text, Not(HasSubstr("\npg_up")));
      ExpectPromtoolClean(text);
    }
    std::vector<std::string> installed;
    for (const auto& c : e->server()->Collectors()) installed.push_back(c->query().name);
    EXPECT_EQ(installed, std::vector<std::string>{"pgbouncer_list"});
    for (const auto& rec : log.Records()) {
      EXPECT_THAT(rec.message, Not(HasSubstr("extended query protocol")));
    }
    e->Close();
  }
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
