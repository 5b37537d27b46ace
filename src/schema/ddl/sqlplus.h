// DDL extraction of an Oracle schema with SQL*Plus and the embedded scripts.
//
// SQL*Plus is started as `sqlplus -S /nolog`, always with exactly these two
// arguments; the login and the script call travel on its standard input:
//
//   WHENEVER SQLERROR EXIT FAILURE
//   WHENEVER OSERROR EXIT FAILURE
//   SET DEFINE OFF
//   CONNECT user/"password"@connect-identifier
//   SET DEFINE ON
//   @"/tmp/script.sql" 'argument' 'argument'
//
// A refused login ends the run with a failure status (WHENEVER is in force
// before CONNECT). The password is quoted and read with substitution off,
// so "@", "/", "&" and blanks in it arrive as they are; the user stays bare
// (Oracle upper-cases it) and must be a plain identifier. A password
// holding a line break, NUL or double quote, or a connect identifier
// holding a line break, is refused before any child starts: SQL*Plus cannot
// take them. Every script argument is single-quoted and refused when it
// holds a single quote, "&" or a control character. The schema is an
// owner's name exactly as the data dictionary holds it: it is passed bare
// when upper-casing leaves it unchanged, else as a quoted identifier (see
// SchemaScriptArgument), so that "app" never reads the schema APP.
//
// Files: the script is written to a new owner-only file in the temporary
// directory (TMPDIR, else /tmp), removed on every way out; the output file
// is a new owner-only file there too, removed when the extraction fails and
// otherwise handed to the caller, who removes it after use. The schema name
// in its name keeps only [A-Za-z0-9_-].
//
// Child processes run under the caller's Context, which kills them when it
// ends; their standard output is kept (at most 1 MiB) for the debug log and
// the error; their standard error is not read.
//
// Thread-safety: calls are independent; each owns its files and child.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::schema::ddl {

// What SQL*Plus logs in with.
struct SqlPlusLogin {
  std::string user;
  std::string password;
  std::string connect_identifier;
};

// The login of a DSN (see db/oracle/dsn.h); throws for a DSN that does not parse.
SqlPlusLogin LoginFromDSN(const std::string& dsn);

// A failed SQL*Plus run, with the standard output it wrote.
class SqlPlusError : public Error {
 public:
  SqlPlusError(const std::string& text, std::string output)
      : Error(text), output_(std::move(output)) {}
  const std::string& output() const { return output_; }

 private:
  std::string output_;
};

// The path of `sqlplus` on the search path; throws when there is none.
std::string CheckSQLPlusAvailable();

// Runs the permission-check script; throws "extractor permissions check
// failed: ..." when the user lacks what the extraction needs.
void CheckExtractorPermissions(const Context& ctx, const SqlPlusLogin& login);

// Runs SQL*Plus, calling `script_path` with `script_args` after the login;
// returns its standard output, or throws SqlPlusError "sqlplus execution
// failed: ...". Bad logins and arguments are refused before the child starts.
std::string RunSQLPlusWithHiddenCredentials(const Context& ctx, const SqlPlusLogin& login,
                                            const std::string& script_path,
                                            const std::vector<std::string>& script_args);

// Extracts the schema of the owner `schema` (exact; empty: every schema)
// into a new file; returns its path.
std::string ExtractSchemaToExternalPath(const Context& ctx, const SqlPlusLogin& login,
                                        const std::string& schema);
std::string ExtractOracleSchemaFromDSN(const Context& ctx, const std::string& dsn,
                                       const std::string& schema);

// Helpers, exposed for tests.

// Throws sentrel::Error (never quoting the password) unless SQL*Plus can
// take the login as it is.
void CheckLogin(const SqlPlusLogin& login);
// The extraction script's schema argument for the owner `owner` (exact, as
// the data dictionary holds it; empty: every schema): `owner` itself when it
// matches [A-Z][A-Z0-9_$#]*, else `owner` in double quotes with every double
// quote doubled. Throws for a name holding a single quote, "&" or a control
// character, which could end the script's literal or start a command.
std::string SchemaScriptArgument(const std::string& owner);
// The standard input of a run.
std::string SqlPlusInput(const SqlPlusLogin& login, const std::string& script_path,
                         const std::vector<std::string>& script_args);

}  // namespace sentrel::schema::ddl
