// DDL extraction against a fake `sqlplus` first on PATH, which records its
// arguments, standard input and script, writes a DDL fixture to the output
// path and exits as the test tells it.
#include "schema/ddl/sqlplus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "schema/ddl/embedded.h"
#include "testing/temp_dir.h"

namespace sentrel::schema::ddl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Two behaviours of SQL*Plus matter here and are copied: a refused CONNECT
// ("bad_login") ends the run with status 1 only when WHENEVER SQLERROR EXIT
// was given before it, else the script runs unconnected and the run ends
// with status 0; and SPOOL takes the file name up to the first blank unless
// it is in double quotes.
constexpr const char* kFakeSqlPlus = R"SH(#!/bin/sh
dir="$(dirname "$0")/runs"
mkdir -p "$dir"
n=$(ls "$dir" | wc -l)
run="$dir/$n"
mkdir "$run"
for a in "$@"; do printf '%s\n' "$a"; done > "$run/argv"
cat > "$run/stdin"
connected=yes
if [ -f "$dir/../bad_login" ]; then
  echo "ORA-01017: invalid username/password; logon denied"
  if sed '/^CONNECT /,$d' "$run/stdin" | grep -q '^WHENEVER SQLERROR EXIT'; then exit 1; fi
  connected=no
fi
script=$(sed -n 's/^@"\([^"]*\)".*/\1/p' "$run/stdin")
if [ -f "$script" ]; then
  cp "$script" "$run/script"
  stat -c %a "$script" > "$run/script_mode"
fi
out=$(sed -n "s/^@\"[^\"]*\" '\([^']*\)'.*/\1/p" "$run/stdin")
spool=$(sed -n 's/^SPOOL \(.*&p_out_file.*\)$/\1/p' "$script" 2>/dev/null | head -n 1)
spool=$(printf '%s' "$spool" | awk -v f="$out" '{ i = index($0, "&p_out_file"); print substr($0, 1, i - 1) f substr($0, i + 11) }')
case "$spool" in
  \"*) spool=$(printf '%s' "$spool" | sed 's/^"\([^"]*\)".*/\1/') ;;
  *) spool=${spool%% *} ;;
esac
code=0
case "$script" in
  *permissions*) [ -f "$dir/../perm_exit" ] && code=$(cat "$dir/../perm_exit") ;;
  *)
    if [ -n "$spool" ]; then
      : > "$spool"
      [ "$connected" = yes ] && cp "$dir/../fixture.sql" "$spool"
    fi
    [ -f "$dir/../extract_exit" ] && code=$(cat "$dir/../extract_exit") ;;
esac
echo "fake sqlplus ran $script"
[ "$connected" = yes ] || code=0
exit $code
)SH";

// A file that cannot be opened yields an empty string, not an error, so a missing record shows up
// as a failed comparison in the test that reads it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the fake first on PATH and a fresh directory in TMPDIR, so whatever remains in tmp_ was
// left there by the code under test. The fake's control files and its records live apart in bin_.
// PATH and TMPDIR belong to the whole process, so these tests must not run at the same time in one
// process.
class SqlPlusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tool = bin_.Write("sqlplus", kFakeSqlPlus);
    // Without the execute bit the fake could not be started from PATH.
    fs::permissions(tool, fs::perms::owner_all);
    // The fake looks for the fixture beside its own file and copies it to the spooled path when
    // connected.
    bin_.Write("fixture.sql", "--START_OF_DDL\nCREATE TABLE T (A NUMBER);\n--END_OF_DDL\n");
    old_path_ = std::getenv("PATH");
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr) old_tmpdir_ = tmpdir;
    // The old PATH stays behind the new entry because the fake is a shell script that needs sed,
    // awk, stat and other tools from it.
    setenv("PATH", (bin_.str() + ":" + old_path_).c_str(), 1);
    setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // An absent TMPDIR is unset again, not set to an empty string, which would be a different
    // environment for later tests.
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // `which` is the control file the fake reads: "perm_exit" for a script whose path contains
  // "permissions", "extract_exit" for others. The status holds for all later runs of the same
  // test, since the file stays in place.
  void ExitWith(const std::string& which, int code) {
    bin_.Write(which, std::to_string(code) + "\n");
  }
  // The fake creates "runs" when it first starts, so a missing directory means that no child was
  // started.
  int Runs() const {
    const fs::path runs = bin_.path() / "runs";
    if (!fs::exists(runs)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(runs), fs::directory_iterator()));
  }
  // Runs count from 0, because the fake names each directory after the number already there. In a
  // full extraction run 0 is the permission check and run 1 the extraction script.
  fs::path Run(int n) const { return bin_.path() / "runs" / std::to_string(n); }
  // The fake writes one argument per line, so an argument holding a line break would come back as
  // several entries.
  std::vector<std::string> Argv(int n) const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(Run(n) / "argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lists bare names of files and directories directly in tmp_, without descending. The order is
  // unspecified, so exact matches suit only lists of at most one entry.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    return out;
  }

  testing::TempDir bin_{"sentrel-sqlplus-bin"};
  testing::TempDir tmp_{"sentrel-sqlplus-tmp"};
  std::string old_path_;
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> old_tmpdir_;
};

// The exact match on the arguments of both runs is what shows that neither user nor password
// travels on the command line.
TEST_F(SqlPlusTest, ExtractionRunsCheckThenScriptWithCredentialsOnlyOnStdin) {
  const SqlPlusLogin login{"scott", "s3cret-pw", "db:1521/ORCL"};
  const std::string path = ExtractSchemaToExternalPath(Context::Background(), login, "APP");
  ASSERT_EQ(Runs(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Argv(i), ElementsAre("-S", "/nolog"));
    // The fake records the mode while it runs, since the script file is gone once the call
    // returns. The line break comes from stat.
    EXPECT_EQ(ReadAll(Run(i) / "script_mode"), "600\n");
  }
  EXPECT_EQ(ReadAll(Run(0) / "script"), PermissionCheckScript());
  EXPECT_EQ(ReadAll(Run(1) / "script"), ExtractionScript());
  const std::string stdin_text = ReadAll(Run(1) / "stdin");
  EXPECT_THAT(stdin_text,
              StartsWith("WHENEVER SQLERROR EXIT FAILURE\nWHENEVER OSERROR EXIT FAILURE\n"
                         "SET DEFINE OFF\nCONNECT scott/\"s3cret-pw\"@db:1521/ORCL\n"
                         "SET DEFINE ON\n@\""));
  // The script gets three arguments: the output path, the schema and a flag that is 'NO' for a
  // named owner and 'YES' when every schema is read.
  EXPECT_THAT(stdin_text, HasSubstr("\" '" + path + "' 'APP' 'NO'\n"));

  // The output holds the DDL; the scripts are gone, the output stays for the
  // caller.
  EXPECT_EQ(ReadAll(path), ReadAll(bin_.path() / "fixture.sql"));
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("vtl_dd_extractor_APP_"));
  // One remaining name proves two things: both script files were removed, and the output was kept.
  EXPECT_THAT(TempFiles(), ElementsAre(fs::path(path).filename().string()));
  fs::remove(path);
}

// Owners arrive exactly as the dictionary holds them; the script upper-
// cases a bare name, so only a name that upper-casing leaves alone goes
// bare.
TEST_F(SqlPlusTest, OwnersReachTheScriptSoThatItReadsTheirSchema) {
  const SqlPlusLogin login{"scott", "pw", "db:1521/ORCL"};
  // `argument` is the text before the script's single quotes are put around it. For the owner A"B
  // the inner quote is doubled and the whole is wrapped, giving "A""B".
  struct Case {
    std::string owner, argument, flag;
  } cases[] = {
      {"", "", "YES"},
      {"APP", "APP", "NO"},
      {"APP_2$#", "APP_2$#", "NO"},
      {"app", "\"app\"", "NO"},
      {"MixedCase", "\"MixedCase\"", "NO"},
      {"APP X", "\"APP X\"", "NO"},
      {"2APP", "\"2APP\"", "NO"},
      {"A\"B", "\"A\"\"B\"", "NO"},
      {"\"Q\"", "\"\"\"Q\"\"\"", "NO"},
      {"a,b;c@d", "\"a,b;c@d\"", "NO"},
  };
  // Each extraction adds two runs and the script call of interest is the second, so the cases read
  // runs 1, 3, 5 and so on.
  int run = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(SchemaScriptArgument(c.owner), c.argument);
    fs::remove(ExtractSchemaToExternalPath(Context::Background(), login, c.owner));
    // The leading quote, blank and quote close the output path and open the schema, so the whole
    // argument is matched and not just its tail. For the empty owner the text is ' '' 'YES'.
    EXPECT_THAT(ReadAll(Run(run) / "stdin"),
                HasSubstr("' '" + c.argument + "' '" + c.flag + "'\n"));
    run += 2;
  }
  EXPECT_THAT(TempFiles(), IsEmpty());
}

// A refused login is a failure, not an empty extraction.
TEST_F(SqlPlusTest, RefusedLoginFailsTheExtraction) {
  // Only the presence of this file counts. The fake then exits with 1 only if WHENEVER SQLERROR
  // EXIT came before CONNECT; otherwise it ends with 0 and the extraction would seem to succeed.
  bin_.Write("bad_login", "");
  try {
    ExtractSchemaToExternalPath(Context::Background(), {"scott", "wrong", "db:1521/ORCL"}, "APP");
    FAIL() << "extracted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "extractor permissions check failed: sqlplus execution failed: exit status 1");
  }
  // The permission check is the first to log in, so its failure keeps the extraction script from
  // starting.
  EXPECT_EQ(Runs(), 1);
  EXPECT_THAT(TempFiles(), IsEmpty());
  // Also when the script itself is run.
  EXPECT_THROW(
      RunSQLPlusWithHiddenCredentials(Context::Background(), {"scott", "wrong", "db:1521/ORCL"},
                                      (tmp_.path() / "any.sql").string(), {}),
      SqlPlusError);
}

// An unquoted SPOOL would stop at the first blank and write to "dir" next to the intended
// directory, leaving the returned file without the DDL.
TEST_F(SqlPlusTest, TemporaryDirectoryWithBlanks) {
  const fs::path spaced = tmp_.path() / "dir with blanks";
  fs::create_directory(spaced);
  // Replaces the value from SetUp; TearDown still restores the one saved before the test.
  setenv("TMPDIR", spaced.c_str(), 1);
  const std::string path =
      ExtractSchemaToExternalPath(Context::Background(), {"scott", "pw", "db:1521/ORCL"}, "APP");
  EXPECT_EQ(fs::path(path).parent_path(), spaced);
  EXPECT_EQ(ReadAll(path), ReadAll(bin_.path() / "fixture.sql"));
  fs::remove(path);
  // Nothing was spooled beside it.
  EXPECT_THAT(TempFiles(), ElementsAre("dir with blanks"));
  // With the output removed by the test, an empty directory shows that the scripts written there
  // are gone too.
  EXPECT_TRUE(fs::is_empty(spaced));
}

TEST_F(SqlPlusTest, PasswordsWithSpecialCharactersArriveAsGiven) {
  // A lower-case user stays bare; the password is quoted and read with
  // substitution off.
  const std::string password = "p@ss/w&rd with blank";
  // The DSN carries the password percent-encoded: %40 is "@", %2F is "/", %26 is "&" and %20 a
  // blank. It must be decoded before it goes into CONNECT.
  const std::string dsn = "oracle://scott:p%40ss%2Fw%26rd%20with%20blank@db:1521/ORCL";
  fs::remove(ExtractOracleSchemaFromDSN(Context::Background(), dsn, "APP"));
  const std::string stdin_text = ReadAll(Run(0) / "stdin");
  EXPECT_THAT(stdin_text, HasSubstr("\nSET DEFINE OFF\nCONNECT scott/\"" + password +
                                    "\"@db:1521/ORCL\nSET DEFINE ON\n"));
  // The fragment before the slash is enough to detect the password in the arguments of either run.
  for (int i = 0; i < Runs(); ++i) {
    EXPECT_THAT(ReadAll(Run(i) / "argv"), Not(HasSubstr("p@ss")));
  }
}

// Each case spoils one value and leaves the others valid, so the expected error can come only from
// that value.
TEST_F(SqlPlusTest, RefusedLoginsAndNamesStartNoChild) {
  struct Case {
    SqlPlusLogin login;
    std::string schema;
    std::string error;
  };
  // The NUL case passes the length 4 explicitly, for p, w, NUL and x. Built from the literal
  // alone, the string would end at "pw" and be a valid password.
  const Case cases[] = {
      {{"scott", "pw\nHOST rm -rf /", "db/ORCL"}, "APP", "line break, NUL or double quote"},
      {{"scott", "pw\"x", "db/ORCL"}, "APP", "line break, NUL or double quote"},
      {{"scott", std::string("pw\0x", 4), "db/ORCL"}, "APP", "line break, NUL or double quote"},
      {{"scott", "pw", "db/ORCL\nHOST id"}, "APP", "invalid Oracle connect identifier"},
      {{"scott/x", "pw", "db/ORCL"}, "APP", "invalid Oracle user name"},
      {{"\"Scott\"", "pw", "db/ORCL"}, "APP", "invalid Oracle user name"},
      {{"scott", "pw", "db/ORCL"}, "A&B", "invalid schema name"},
      {{"scott", "pw", "db/ORCL"}, "it's", "invalid schema name"},
      {{"scott", "pw", "db/ORCL"}, "APP'\nHOST id", "invalid schema name"},
      {{"scott", "pw", "db/ORCL"}, "app\nHOST id", "invalid schema name"},
      {{"scott", "pw", "db/ORCL"}, "app\rx", "invalid schema name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.schema);
    try {
      ExtractSchemaToExternalPath(Context::Background(), c.login, c.schema);
      FAIL() << "extracted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // Every string contains the empty string, so the check below could not hold for an empty
      // password.
      if (!c.login.password.empty()) {
        EXPECT_THAT(e.what(), Not(HasSubstr(c.login.password)));
      }
    }
  }
  // Counted after the loop, so a single child started by any case fails the test.
  EXPECT_EQ(Runs(), 0);
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SqlPlusTest, FailedPermissionCheckNamesItAndLeavesNothing) {
  ExitWith("perm_exit", 1);
  try {
    ExtractSchemaToExternalPath(Context::Background(), {"scott", "pw", "db:1521/ORCL"}, "APP");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "extractor permissions check failed: sqlplus execution failed: exit status 1");
  }
  // The extraction script must not run once the check has failed.
  EXPECT_EQ(Runs(), 1);
  EXPECT_THAT(TempFiles(), IsEmpty());
}

// The permission check passes here and the second run fails after the fake has filled the spooled
// file, so the output must be removed although it already holds DDL.
TEST_F(SqlPlusTest, FailingExtractionLeavesNoOutputFile) {
  ExitWith("extract_exit", 1);
  try {
    ExtractSchemaToExternalPath(Context::Background(), {"scott", "pw", "db:1521/ORCL"}, "APP");
    FAIL();
  } catch (const Error& e) {
    // The prefix differs from that of a failed permission check, which tells the caller which of
    // the two runs went wrong.
    EXPECT_STREQ(e.what(), "failed to execute SQL script: sqlplus execution failed: exit status 1");
  }
  EXPECT_EQ(Runs(), 2);
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SqlPlusTest, RunReturnsOutputAndFailureCarriesIt) {
  const SqlPlusLogin login{"scott", "pw", "db:1521/ORCL"};
  // The script need not exist: the fake skips copying it and still echoes its path, which is the
  // output expected back.
  EXPECT_THAT(RunSQLPlusWithHiddenCredentials(Context::Background(), login, "/none.sql", {}),
              HasSubstr("fake sqlplus ran /none.sql"));
  // A status other than 1 shows that the child's own status reaches the message.
  ExitWith("extract_exit", 3);
  try {
    RunSQLPlusWithHiddenCredentials(Context::Background(), login, "/none.sql",
                                    {(tmp_.path() / "out.sql").string()});
    FAIL();
  } catch (const SqlPlusError& e) {
    EXPECT_STREQ(e.what(), "sqlplus execution failed: exit status 3");
    EXPECT_THAT(e.output(), HasSubstr("fake sqlplus ran"));
  }
}

TEST_F(SqlPlusTest, NoSqlPlusOnPath) {
  // Replaces PATH instead of extending it, so neither the fake nor an installed sqlplus can be
  // found.
  setenv("PATH", tmp_.str().c_str(), 1);
  try {
    ExtractSchemaToExternalPath(Context::Background(), {"scott", "pw", "db:1521/ORCL"}, "APP");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "sqlplus is not installed or not found in PATH. Please install Oracle Instant "
                 "Client and ensure sqlplus is available in your PATH");
  }
  // The failed lookup must leave no script or output file behind.
  EXPECT_THAT(TempFiles(), IsEmpty());
}

}  // namespace
}  // namespace sentrel::schema::ddl
