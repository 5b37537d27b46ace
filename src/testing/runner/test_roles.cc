/*
 * Creates the PostgreSQL roles the runner tests log in with, then writes a password file for the
 * logins and points PGPASSFILE at it for this process. The names and password travel as session
 * settings that the DO block reads. Roles that already exist are left as they are, password
 * included, so the call can be repeated. Each call rewrites the same file, which then lists the
 * custom logins of that call only.
 */
#include "testing/runner/test_roles.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/context.h"
#include "db/connect.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {
namespace {

// Names and the password reach the server as bound settings, read back by
// format(%I, %L) on the server; no text is spliced here.
constexpr const char* kCreateRoles = R"SQL(
DO $$
DECLARE
  r text;
  pw text := current_setting('sentrel_test.login_password');
BEGIN
  FOREACH r IN ARRAY ARRAY['vtl_reader', 'vtl_writer', 'vtl_admin', 'visual_pipeline_user',
                           'vtl_external'] LOOP
    BEGIN
      EXECUTE format('CREATE ROLE %I NOLOGIN', r);
    EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
    END;
  END LOOP;
  BEGIN
    EXECUTE format('CREATE ROLE vtl_sentrel LOGIN PASSWORD %L', pw);
  EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
  END;
  BEGIN
    GRANT vtl_reader, vtl_writer, vtl_admin, visual_pipeline_user TO vtl_sentrel;
  EXCEPTION WHEN unique_violation THEN NULL;
  END;
  FOREACH r IN ARRAY string_to_array(current_setting('sentrel_test.custom_logins'), ',') LOOP
    BEGIN
      EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE vtl_external', r, pw);
    EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
    END;
  END LOOP;
END
$$)SQL";

std::string PassFileField(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Colon separates the fields of a password file and backslash escapes, so `a:b\c` becomes
    // `a\:b\\c`.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void EnsureRunnerTestRoles(const std::string& dsn, const std::vector<std::string>& custom_logins) {
  Context ctx = Context::Background();
  std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "sentrel-runner-test");
  std::string password = pool->Config().password;
  if (password.empty()) throw std::runtime_error("the test DSN carries no password");
  std::string customs;
  // The server splits this list at commas, so a login name must not contain one. No logins gives
  // an empty text, which splits into no names.
  for (const auto& c : custom_logins) customs += (customs.empty() ? "" : ",") + c;
  {
    // The settings last for the session, so all these statements must run on the same connection.
    db::PooledConn conn = pool->Acquire(ctx);
    conn.Exec(ctx, "SELECT set_config('sentrel_test.login_password', $1, false)", {password});
    conn.Exec(ctx, "SELECT set_config('sentrel_test.custom_logins', $1, false)", {customs});
    conn.Exec(ctx, kCreateRoles);
    conn.Exec(ctx, "RESET sentrel_test.login_password");
  }
  pool->Close();

  // Static, so the directory outlives this call and PGPASSFILE keeps naming an existing file.
  static sentrel::testing::TempDir dir("sentrel-runner-roles");
  std::string lines = "*:*:*:vtl_sentrel:" + PassFileField(password) + "\n";
  for (const auto& c : custom_logins) {
    lines += "*:*:*:" + PassFileField(c) + ":" + PassFileField(password) + "\n";
  }
  std::string path = (dir.path() / "pgpass").string();
  {
    // The inner scope flushes and closes the file before its mode is narrowed; libpq ignores a
    // password file that group or others can access.
    std::ofstream out(path, std::ios::trunc);
    out << lines;
  }
  ::chmod(path.c_str(), 0600);
  ::setenv("PGPASSFILE", path.c_str(), 1);
}

}  // namespace sentrel::testing
