// DDL extraction against a PostgreSQL 15 cluster of its own: the
// prerequisites of each kind of login and of fake client tools, the real
// dumps of a fixture with awkward schema names, and the credential files.
//
// Fake tools are shell scripts in a directory given as pg_bin_path: they
// print a chosen version line, record their arguments, the credential
// variables and the password file's mode and contents, and then run the
// real tool (or fail, or hang).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "schema/ddl/postgres_extraction.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace sentrel::schema::ddl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRealBin = "/usr/lib/postgresql/15/bin";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pg_bin_path of fake tools.
class FakeTools {
 public:
  struct Tool {
    std::string version_line;       // printed for --version
    std::string run = "exec_real";  // "exec_real", "fail", "hang"
    bool hang_on_version = false;
  };
  FakeTools(const Tool& dump, const Tool& dumpall) {
    Write("pg_dump", dump);
    Write("pg_dumpall", dumpall);
  }
  static Tool Version(const std::string& tool, const std::string& v) {
    return Tool{tool + " (PostgreSQL) " + v};
  }
  std::string path() const { return dir_.str(); }
  // Everything the tools recorded.
  std::string Record() const { return ReadAll(dir_.path() / "record"); }

 private:
  void Write(const std::string& tool, const Tool& t) {
    const std::string rec = (dir_.path() / "record").string();
    std::string script = "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then\n";
    if (t.hang_on_version) script += "  sleep 60\n";
    script += "  echo '" + t.version_line + "'\n  exit 0\nfi\n";
    script += "{ printf 'ARGV'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n";
    script += "  echo \"PGPASSFILE=$PGPASSFILE\"; echo \"PGSERVICEFILE=$PGSERVICEFILE\"\n";
    script +=
        "  if [ -n \"$PGPASSFILE\" ]; then echo \"MODE=$(stat -c %a \"$PGPASSFILE\")\";"
        " sed 's/^/LINE=/' \"$PGPASSFILE\"; fi\n";
    script += "} >> '" + rec + "'\n";
    if (t.run == "fail") script += "echo 'boom on stderr' >&2\nexit 3\n";
    if (t.run == "hang") script += "sleep 60\n";
    script += std::string("exec ") + kRealBin + "/" + tool + " \"$@\"\n";
    const fs::path p = dir_.Write(tool, script);
    fs::permissions(p, fs::perms::owner_all);
  }
  testing::TempDir dir_{"sentrel-fake-tools"};
};

class DdlExtractionPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::PostgresCluster();
    const db::ConnConfig c = db::ParseConfig(cluster_->dsn());
    host_ = c.hosts.at(0).host;
    port_ = c.hosts.at(0).port;
    Exec(R"sql(
CREATE ROLE r_none LOGIN PASSWORD 'pw-none';
CREATE ROLE r_data LOGIN PASSWORD 'pw data';
GRANT pg_read_all_data TO r_data;
CREATE ROLE r_full LOGIN PASSWORD 'pw-full';
GRANT pg_read_all_data, pg_read_all_settings, pg_monitor TO r_full;
CREATE ROLE r_monitor LOGIN PASSWORD 'pw-monitor';
GRANT pg_read_all_data, pg_monitor TO r_monitor;
CREATE ROLE tuned LOGIN PASSWORD 'tuned-secret';
ALTER ROLE tuned SET work_mem = '7MB';
CREATE EXTENSION postgres_fdw;
CREATE SERVER remote_one FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '127.0.0.1', dbname 'x');
CREATE SCHEMA plain;
CREATE TABLE plain.t (id int PRIMARY KEY, note text);
CREATE FOREIGN TABLE plain.remote_t (id int) SERVER remote_one;
CREATE SCHEMA "MixedCase";
CREATE TABLE "MixedCase"."Tab" (id int);
CREATE SCHEMA "we""ird";
CREATE TABLE "we""ird".t (id int);
CREATE SCHEMA "a/b";
CREATE TABLE "a/b".t (id int);
CREATE SCHEMA "../../x";
CREATE SCHEMA extras;
CREATE EXTENSION citext SCHEMA extras;
CREATE EXTENSION cube SCHEMA extras;
CREATE EXTENSION pg_trgm SCHEMA public;
UPDATE pg_catalog.pg_extension SET extversion = 'it''s' WHERE extname = 'cube';
)sql");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_tmpdir_ = old;
    tmpdir_.emplace("sentrel-ddl-tmp");
    ::setenv("TMPDIR", tmpdir_->str().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    tmpdir_.reset();
  }

  static std::string SuperuserDSN() {
    return "host=" + cluster_->socket_dir() + " port=" + port_ +
           " user=postgres dbname=sentrel_test";
  }
  static std::string LoginDSN(const std::string& user, const std::string& password) {
    return "host=" + host_ + " port=" + port_ + " user=" + user + " password='" + password +
           "' dbname=sentrel_test sslmode=disable";
  }
  static void Exec(const std::string& sql) {
    auto ctx = WithTimeout(Context::Background(), 60s);
    auto pool = db::Connect(ctx, SuperuserDSN(), "sentrel-test-setup");
    pool->Exec(ctx, sql);
    pool->Close();
  }
  std::unique_ptr<db::Pgx> Pool(const std::string& dsn) {
    return db::Connect(ctx_, dsn, "sentrel-test");
  }
  std::vector<fs::path> TmpFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmpdir_->path())) {
      // The fake tools' own directories.
      if (!e.path().filename().string().starts_with("sentrel-fake-tools")) out.push_back(e.path());
    }
    return out;
  }

  static testing::PostgresCluster* cluster_;
  static std::string host_, port_;
  Context ctx_;
  std::optional<std::string> saved_tmpdir_;
  std::optional<testing::TempDir> tmpdir_;
};

testing::PostgresCluster* DdlExtractionPgTest::cluster_ = nullptr;
std::string DdlExtractionPgTest::host_;
std::string DdlExtractionPgTest::port_;

TEST_F(DdlExtractionPgTest, PrerequisitesOfLoginsAndTools) {
  using FT = FakeTools;
  const FT::Tool dump15 = FT::Version("pg_dump", "15.4"),
                 dumpall15 = FT::Version("pg_dumpall", "15.4");
  struct Case {
    std::string name;
    std::string dsn;                                     // empty: the superuser
    std::optional<std::pair<FT::Tool, FT::Tool>> tools;  // none: the real ones
    std::optional<ExtractionLevel> level;                // none: the check fails
    std::string error;                                   // part of the failure
  };
  const std::string none_text =
      "insufficient permissions for DDL extraction on PostgreSQL 15. Minimum requirement: "
      "pg_read_all_data role.";
  const Case cases[] = {
      {"superuser, real tools", "", {}, ExtractionLevel::kFull, ""},
      {"superuser, pg_dumpall 14", "", std::pair{dump15, FT::Version("pg_dumpall", "14.1")},
       ExtractionLevel::kMinimum, ""},
      {"pg_read_all_data", LoginDSN("r_data", "pw data"), {}, ExtractionLevel::kMinimum, ""},
      {"data+settings+monitor", LoginDSN("r_full", "pw-full"), {}, ExtractionLevel::kFull, ""},
      {"pg_monitor implies settings",
       LoginDSN("r_monitor", "pw-monitor"),
       {},
       ExtractionLevel::kFull,
       ""},
      {"no pg_read_all_data", LoginDSN("r_none", "pw-none"), {}, {}, none_text},
      {"pg_dump 9",
       "",
       std::pair{FT::Version("pg_dump", "9.6.24"), dumpall15},
       {},
       "pg_dump prerequisite check failed: pg_dump version 9 is below minimum required version "
       "10. Please upgrade to PostgreSQL client tools version 10 or higher"},
      {"pg_dump 14",
       "",
       std::pair{FT::Version("pg_dump", "14.9"), dumpall15},
       {},
       "pg_dump version (14) is older than database version (15). Please upgrade pg_dump to "
       "version 15 or higher"},
      {"unparsable",
       "",
       std::pair{FT::Tool{"pg_dump from nowhere"}, dumpall15},
       {},
       "could not parse pg_dump version from output \"pg_dump from nowhere\\n\": version pattern "
       "not found"},
      {"pg_dumpall 9",
       "",
       std::pair{dump15, FT::Version("pg_dumpall", "9.2")},
       {},
       "pg_dumpall prerequisite check failed: pg_dumpall version 9 is below minimum required "
       "version 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::optional<FakeTools> fake;
    if (c.tools) fake.emplace(c.tools->first, c.tools->second);
    auto pool = Pool(c.dsn.empty() ? SuperuserDSN() : c.dsn);
    const std::string bin = fake ? fake->path() : kRealBin;
    try {
      ExtractionPrerequisites p = CheckExtractionPrerequisites(ctx_, *pool, bin);
      ASSERT_TRUE(c.level) << "no error";
      EXPECT_EQ(p.extraction_level, *c.level);
      EXPECT_EQ(p.database_version, 15);
      EXPECT_EQ(p.pg_dump_path, bin + "/pg_dump");
      if (c.name == "pg_monitor implies settings") {
        EXPECT_TRUE(p.permissions.has_pg_read_all_settings);
        EXPECT_FALSE(p.permissions.is_superuser);
      }
    } catch (const Error& e) {
      ASSERT_FALSE(c.level) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    if (c.name == "superuser, pg_dumpall 14") {
      EXPECT_EQ(logs.Count("pg_dumpall version incompatible, global objects extraction will be "
                           "skipped"),
                1);
      try {
        ExtractGlobalObjectsFromDSN(ctx_, *pool, SuperuserDSN(), "res-1", bin);
        ADD_FAILURE() << "roles dump ran";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "pg_dumpall is not available or version incompatible with database (v15)"),
                  std::string::npos)
            << e.what();
      }
    }
    if (c.name == "pg_read_all_data") {
      FakeTools recorder(dump15, dumpall15);
      ExtractedFile f =
          ExtractSchemaFromDSN(ctx_, *pool, c.dsn, "plain", std::nullopt, recorder.path(), {});
      EXPECT_NE(recorder.Record().find("[--no-owner] [--no-privileges]"), std::string::npos)
          << recorder.Record();
      EXPECT_NE(ReadAll(f.path()).find("CREATE TABLE plain.t"), std::string::npos);
    }
    pool->Close();
  }
}

TEST_F(DdlExtractionPgTest, HungVersionProbeEndsAtItsLimit) {
  FakeTools::Tool hung = FakeTools::Version("pg_dump", "15.4");
  hung.hang_on_version = true;
  FakeTools fake(hung, FakeTools::Version("pg_dumpall", "15.4"));
  auto pool = Pool(SuperuserDSN());
  const auto start = std::chrono::steady_clock::now();
  try {
    CheckExtractionPrerequisites(ctx_, *pool, fake.path(), 500ms);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("failed to get pg_dump version: timed out"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DdlExtractionPgTest, EachToolFileIsProbedOnceUntilItChanges) {
  // Tools that count their version probes.
  testing::TempDir dir("sentrel-fake-tools-probes");
  auto write = [&](const std::string& tool, const std::string& version) {
    const std::string count = (dir.path() / (tool + ".probes")).string();
    const fs::path p = dir.Write(tool, "#!/bin/sh\necho probe >> '" + count + "'\necho '" + tool +
                                           " (PostgreSQL) " + version + "'\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  auto probes = [&](const std::string& tool) {
    const std::string text = ReadAll(dir.path() / (tool + ".probes"));
    return std::count(text.begin(), text.end(), '\n');
  };
  write("pg_dump", "15.4");
  write("pg_dumpall", "15.4");
  auto pool = Pool(SuperuserDSN());
  for (int i = 0; i < 3; ++i) {
    testing::LogCapture logs;
    ExtractionPrerequisites p = CheckExtractionPrerequisites(ctx_, *pool, dir.str());
    EXPECT_EQ(p.pg_dump_version, 15);
    EXPECT_EQ(p.extraction_level, ExtractionLevel::kFull);
    // Every check still reports what it found.
    EXPECT_EQ(logs.Count("pg_dump found"), 1);
    EXPECT_EQ(logs.Count("pg_dumpall found"), 1);
  }
  EXPECT_EQ(probes("pg_dump"), 1);
  EXPECT_EQ(probes("pg_dumpall"), 1);

  // A tool replaced in place is probed again, and its new version counts.
  write("pg_dump", "14.10");
  try {
    CheckExtractionPrerequisites(ctx_, *pool, dir.str());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("pg_dump version (14) is older than database version"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(probes("pg_dump"), 2);
  EXPECT_EQ(probes("pg_dumpall"), 1);
  pool->Close();
}

TEST_F(DdlExtractionPgTest, ToolsOnTheSearchPath) {
  FakeTools fake(FakeTools::Version("pg_dump", "15.4"), FakeTools::Version("pg_dumpall", "15.4"));
  auto pool = Pool(SuperuserDSN());
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative/bin::" + fake.path()).c_str(), 1);
  ExtractionPrerequisites p = CheckExtractionPrerequisites(ctx_, *pool, "");
  EXPECT_EQ(p.pg_dump_path, fake.path() + "/pg_dump");
  EXPECT_EQ(p.pg_dumpall_path, fake.path() + "/pg_dumpall");
  ::setenv("PATH", tmpdir_->str().c_str(), 1);
  try {
    CheckExtractionPrerequisites(ctx_, *pool, "");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("pg_dump prerequisite check failed: pg_dump is not "
                                         "installed or not found in PATH."),
              std::string::npos)
        << e.what();
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(DdlExtractionPgTest, RealDumpsOfAwkwardSchemas) {
  auto pool = Pool(SuperuserDSN());
  struct Case {
    std::string schema;
    std::string create;  // expected line
  };
  for (const Case& c : {Case{"plain", "CREATE SCHEMA IF NOT EXISTS plain;"},
                        Case{"MixedCase", "CREATE SCHEMA IF NOT EXISTS \"MixedCase\";"},
                        Case{"we\"ird", "CREATE SCHEMA IF NOT EXISTS \"we\"\"ird\";"},
                        Case{"a/b", "CREATE SCHEMA IF NOT EXISTS \"a/b\";"}}) {
    SCOPED_TRACE(c.schema);
    std::vector<std::string> exclude;
    if (c.schema == "plain") exclude = {"remote_t"};
    ExtractedFile f = ExtractSchemaFromDSN(ctx_, *pool, SuperuserDSN(), c.schema, std::nullopt,
                                           kRealBin, exclude);
    EXPECT_EQ(fs::path(f.path()).parent_path(), tmpdir_->path());
    EXPECT_EQ(fs::status(f.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string dump = ReadAll(f.path());
    EXPECT_NE(dump.find("\n" + c.create + "\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("remote_t"), std::string::npos);
    EXPECT_EQ(TmpFiles().size(), 1u);  // the superuser's socket DSN has no password
    f.Cleanup();
    EXPECT_TRUE(TmpFiles().empty());
  }
  // A name whose file name would leave the directory stays inside.
  ExtractedFile up =
      ExtractSchemaFromDSN(ctx_, *pool, SuperuserDSN(), "../../x", std::nullopt, kRealBin, {});
  EXPECT_EQ(fs::path(up.path()).parent_path(), tmpdir_->path());
}

TEST_F(DdlExtractionPgTest, RolesDumpLosesRoleSettingsAndPasswords) {
  auto pool = Pool(SuperuserDSN());
  ExtractedFile f = ExtractGlobalObjectsFromDSN(ctx_, *pool, SuperuserDSN(), "res/1", kRealBin);
  EXPECT_EQ(fs::path(f.path()).parent_path(), tmpdir_->path());
  EXPECT_NE(fs::path(f.path()).filename().string().find("__globals_objects__res_1_"),
            std::string::npos);
  const std::string dump = ReadAll(f.path());
  EXPECT_NE(dump.find("CREATE ROLE tuned;"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("work_mem"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("User Config \""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("SCRAM-SHA-256"), std::string::npos) << dump;
  EXPECT_NE(dump.find("-- Role memberships"), std::string::npos) << dump;
}

TEST_F(DdlExtractionPgTest, ExtensionsScript) {
  auto pool = Pool(SuperuserDSN());
  ExtractedFile f = ExtractExtensionsFromDB(ctx_, *pool, "res-1");
  EXPECT_EQ(fs::status(f.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string script = ReadAll(f.path());
  EXPECT_TRUE(script.starts_with("-- PostgreSQL extensions\n-- Generated by kvo-sentrel\n\n"));
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = script.find(s); at != std::string::npos; at = script.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("CREATE SCHEMA IF NOT EXISTS \"extras\";"), 1u);
  EXPECT_EQ(count("CREATE SCHEMA"), 1u) << script;
  EXPECT_NE(script.find("CREATE EXTENSION IF NOT EXISTS \"cube\" WITH SCHEMA \"extras\" VERSION "
                        "'it''s' CASCADE;\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("CREATE EXTENSION IF NOT EXISTS \"pg_trgm\" WITH SCHEMA \"public\""),
            std::string::npos);
  // Creation order: the schema comes before its first extension.
  EXPECT_LT(script.find("CREATE SCHEMA"), script.find("\"citext\""));
  f.Cleanup();
  EXPECT_TRUE(TmpFiles().empty());
}

TEST_F(DdlExtractionPgTest, CredentialsReachTheToolOnlyThroughOwnerOnlyFiles) {
  const FakeTools::Tool dump15 = FakeTools::Version("pg_dump", "15.4");
  const FakeTools::Tool dumpall15 = FakeTools::Version("pg_dumpall", "15.4");
  struct Case {
    std::string dsn;
    std::string line;  // of the password file
  };
  const Case cases[] = {
      {LoginDSN("r_data", "pw data"), host_ + ":" + port_ + ":*:r_data:pw data"},
      {"postgres://r_full:pw-full@" + host_ + ":" + port_ +
           "/sentrel_test?sslmode=disable&sslpassword=ssl-secret-1",
       host_ + ":" + port_ + ":*:r_full:pw-full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    FakeTools fake(dump15, dumpall15);
    auto pool = Pool(c.dsn);
    ExtractedFile f = ExtractSchemaFromDSN(ctx_, *pool, c.dsn, "plain", ExtractionLevel::kMinimum,
                                           fake.path(), {});
    const std::string rec = fake.Record();
    EXPECT_NE(rec.find("MODE=600\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("LINE=" + c.line + "\n"), std::string::npos) << rec;
    std::string argv;
    std::istringstream lines(rec);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("ARGV")) argv += l;
    }
    EXPECT_NE(argv.find("[--dbname="), std::string::npos);
    for (const char* secret : {"pw data", "pw-full", "ssl-secret-1"}) {
      EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
    }
    EXPECT_NE(ReadAll(f.path()).find("CREATE TABLE plain.t"), std::string::npos);
    f.Cleanup();
    EXPECT_TRUE(TmpFiles().empty());
    pool->Close();
  }
}

TEST_F(DdlExtractionPgTest, NothingLeftAfterToolFailureOrCancellation) {
  const FakeTools::Tool dumpall15 = FakeTools::Version("pg_dumpall", "15.4");
  FakeTools::Tool failing = FakeTools::Version("pg_dump", "15.4");
  failing.run = "fail";
  FakeTools::Tool hanging = failing;
  hanging.run = "hang";
  auto pool = Pool(LoginDSN("r_data", "pw data"));
  {
    FakeTools fake(failing, dumpall15);
    try {
      ExtractSchemaFromDSN(ctx_, *pool, LoginDSN("r_data", "pw data"), "plain", std::nullopt,
                           fake.path(), {});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "failed to execute pg_dump: exit status 3, stderr: boom on stderr"),
                std::string::npos)
          << e.what();
    }
    EXPECT_NE(fake.Record().find("MODE=600"), std::string::npos);
    EXPECT_TRUE(TmpFiles().empty());
  }
  {
    FakeTools fake(hanging, dumpall15);
    CancelableContext ctx = WithCancel(ctx_);
    std::jthread cancel([&] {
      // Cancel once the dump has started (it records first).
      for (int i = 0; i < 1000 && fake.Record().empty(); ++i) std::this_thread::sleep_for(10ms);
      ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ExtractSchemaFromDSN(ctx, *pool, LoginDSN("r_data", "pw data"), "plain",
                                      std::nullopt, fake.path(), {}),
                 Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(TmpFiles().empty());
  }
  pool->Close();
}

}  // namespace
}  // namespace sentrel::schema::ddl
