/*
 * Extracts Oracle DDL by running embedded scripts through SQL*Plus and returns the path of the
 * file the script spooled. A DSN is split into login parts, these and the script arguments are
 * checked, and the checked values are assembled into commands for standard input, which keeps the
 * password off the command line. The checks must come before the assembly, because the assembly
 * escapes nothing. A permissions script runs before the extraction itself. Temporary files
 * disappear when their owner goes out of scope, except the finished output, which passes to the
 * caller.
 */
#include "schema/ddl/sqlplus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/child_process.h"
#include "base/text.h"
#include "db/oracle/dsn.h"
#include "log/log.h"
#include "schema/ddl/embedded.h"

namespace sentrel::schema::ddl {
namespace {

// Extractions are bounded by the caller's Context only.
constexpr Duration kSqlPlusNoLimit = std::chrono::hours(24 * 365 * 50);
// Limits the captured standard output to 1048576; the extraction result is handed on as a spooled
// file, not through this capture.
constexpr size_t kSqlPlusOutputLimit = 1 << 20;

// An unset and an empty TMPDIR both mean /tmp. One trailing slash is dropped, but a lone "/" is
// kept.
std::string SqlPlusTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The characters of an unquoted Oracle identifier, compared as ASCII ranges so that the locale has
// no influence.
bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '#';
}

// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20,
// and make every UTF-8 name look like control characters.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Only [A-Za-z0-9_-] of `s`, others as "_", at most 40 bytes.
std::string SqlPlusFileNamePart(std::string_view s) {
  // Works on bytes, so a two-byte UTF-8 letter becomes two underscores.
  std::string out;
  for (char c : s.substr(0, 40)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

std::string LookPathSqlPlus() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    // Only absolute entries: a relative one would run whatever the working
    // directory holds.
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = dir + "/sqlplus";
    struct stat st {};
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

void RemoveSqlPlusFile(const std::string& path) {
  // SqlPlusTempFile::Release leaves an empty path behind, and this line is what makes the
  // destructor spare a released file.
  if (path.empty()) return;
  // A file that is already gone counts as removed. Other failures are logged and not thrown, since
  // this runs inside a destructor.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Error()
        .Str("filepath", path)
        .Err(std::strerror(errno))
        .Msg("failed to remove temporary file");
  }
}

// A new owner-only file "<tmp>/<prefix>XXXXXX<suffix>", closed; removed by
// the destructor unless released.
class SqlPlusTempFile {
 public:
  SqlPlusTempFile(const std::string& prefix, const std::string& suffix,
                  std::string_view content = {}) {
    std::string tmpl = SqlPlusTempDirectory() + "/" + prefix + "XXXXXX" + suffix;
    // mkstemps() replaces the six X in place and creates a file that did not exist before. The
    // suffix length, 4 for ".sql", tells it where the X end, so they must stand directly before
    // the suffix.
    const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
      throw Error(fmt::format("failed to create temporary file: {}", std::strerror(errno)));
    path_ = tmpl;
    while (!content.empty()) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      // A signal that interrupts the call before anything is written is no error; the same bytes
      // are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close() may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw Error(fmt::format("failed to write to temporary file: {}", why));
      }
      // write() may accept fewer bytes than offered; the loop continues with the remainder.
      content.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only on close, so success is not assumed before
    // this.
    if (::close(fd) != 0) {
      throw Error(fmt::format("failed to close temporary file: {}", std::strerror(errno)));
    }
  }
  ~SqlPlusTempFile() { RemoveSqlPlusFile(path_); }
  // A copy would remove the same file a second time, or while the other object still uses it.
  SqlPlusTempFile(const SqlPlusTempFile&) = delete;
  SqlPlusTempFile& operator=(const SqlPlusTempFile&) = delete;

  const std::string& path() const { return path_; }
  // After this the caller owns the file and has to delete it.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The formatted text has 19 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string FailureText(const CommandResult& r) {
  switch (r.outcome) {
    case CommandResult::Outcome::kNotStarted:
      return r.error.empty() ? "could not start sqlplus" : r.error;
    case CommandResult::Outcome::kExited:
      return fmt::format("exit status {}", r.exit_status);
    case CommandResult::Outcome::kSignaled:
      return fmt::format("signal: {}", strsignal(r.signal));
    case CommandResult::Outcome::kTimedOut:
      return "timed out";
    case CommandResult::Outcome::kCanceled:
      return "context canceled";
  }
  return "failed";
}

// A script argument SQL*Plus reads as one word and substitutes nothing in:
// the path goes in double quotes, the arguments in single quotes.
void CheckScriptPath(std::string_view path) {
  if (HasControl(path) || path.find_first_of("'\"&") != std::string_view::npos) {
    throw Error(
        fmt::format("invalid SQL*Plus script path {}: quotes, \"&\" and control "
                    "characters are not allowed",
                    Quote(path)));
  }
}
// Double quotes are allowed, unlike in the path: SchemaScriptArgument returns quoted names, and
// here they stand inside single quotes. "&" is refused because the call line is read with DEFINE
// on.
void CheckScriptArgument(std::string_view arg) {
  if (HasControl(arg) || arg.find_first_of("'&") != std::string_view::npos) {
    throw Error(
        fmt::format("invalid SQL*Plus script argument {}: single quotes, \"&\" and "
                    "control characters are not allowed",
                    Quote(arg)));
  }
}

}  // namespace

// Looks the script up by its exact embedded path and returns an empty view if there is none.
std::string_view ExtractionScript() {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == "embed/vtl_ddl_extractor.sql") return f.data();
  }
  return {};
}

std::string_view PermissionCheckScript() {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == "embed/extractor_permissions_check.sql") return f.data();
  }
  return {};
}

// The members are initialized in order, so user and password have been moved out of parsed before
// ConnectIdentifier reads it; that function must not depend on them.
SqlPlusLogin LoginFromDSN(const std::string& dsn) {
  db::oracle::OracleDSN parsed = db::oracle::ParseOracleDSN(dsn);
  return SqlPlusLogin{.user = std::move(parsed.user),
                      .password = std::move(parsed.password),
                      .connect_identifier = db::oracle::ConnectIdentifier(parsed)};
}

// The rules follow from where each value stands in the CONNECT line: the user name is unquoted,
// the password sits in double quotes, and the connect identifier runs to the end of the line.
void CheckLogin(const SqlPlusLogin& login) {
  const bool plain_user = !login.user.empty() &&
                          ((login.user[0] >= 'A' && login.user[0] <= 'Z') ||
                           (login.user[0] >= 'a' && login.user[0] <= 'z')) &&
                          std::all_of(login.user.begin(), login.user.end(), IsIdentifierChar);
  if (!plain_user) {
    throw Error(
        fmt::format("invalid Oracle user name {} for sqlplus: a plain identifier "
                    "(letters, digits, _, $, #, starting with a letter) is required",
                    Quote(login.user)));
  }
  // The explicit length of 4 is required: taken as a C string, the set would end at the NUL and
  // lose the double quote.
  if (login.password.find_first_of(std::string_view("\n\r\0\"", 4)) != std::string::npos) {
    throw Error(
        "the Oracle password contains a line break, NUL or double quote, which sqlplus "
        "cannot take");
  }
  if (login.connect_identifier.empty() || HasControl(login.connect_identifier)) {
    throw Error(fmt::format("invalid Oracle connect identifier {} for sqlplus",
                            Quote(login.connect_identifier)));
  }
}

// HR stays HR, hr becomes "hr" in double quotes to keep its case, and an empty name stays empty,
// which the extraction pairs with a "YES" argument.
std::string SchemaScriptArgument(const std::string& owner) {
  if (owner.empty()) return owner;
  // The script upper-cases a bare name, which leaves only these unchanged.
  const bool bare = owner[0] >= 'A' && owner[0] <= 'Z' &&
                    std::all_of(owner.begin(), owner.end(),
                                [](char c) { return (c < 'a' || c > 'z') && IsIdentifierChar(c); });
  if (bare) return owner;
  // A quote would end the script's literal, "&" would be substituted, and a
  // line break would start a command of its own.
  if (HasControl(owner) || owner.find_first_of("'&") != std::string::npos) {
    throw Error(
        fmt::format("invalid schema name {}: single quotes, \"&\" and control characters "
                    "are not allowed",
                    Quote(owner)));
  }
  std::string quoted = "\"";
  for (char c : owner) {
    quoted += c;
    // An embedded double quote is doubled, so a"b becomes "a""b".
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Values are inserted as they are, so they must have passed the checks. DEFINE is off during
// CONNECT so that "&" in a password is taken literally, then on again because the script reads its
// parameters as &1, &2 and &3. The last line looks like @"/tmp/x.sql" '/tmp/out.sql' 'HR' 'NO'.
std::string SqlPlusInput(const SqlPlusLogin& login, const std::string& script_path,
                         const std::vector<std::string>& script_args) {
  std::string call = "@\"" + script_path + "\"";
  for (const std::string& arg : script_args) call += " '" + arg + "'";
  // Without WHENEVER in force before it, a refused CONNECT leaves SQL*Plus
  // running the script unconnected: every statement fails with an error
  // that the script's own WHENEVER SQLERROR does not catch, and the run
  // ends with status 0.
  return fmt::format(
      "WHENEVER SQLERROR EXIT FAILURE\nWHENEVER OSERROR EXIT FAILURE\nSET DEFINE OFF\n"
      "CONNECT {}/\"{}\"@{}\nSET DEFINE ON\n{}\n",
      login.user, login.password, login.connect_identifier, call);
}

std::string CheckSQLPlusAvailable() {
  std::string path = LookPathSqlPlus();
  if (path.empty()) {
    throw Error(
        "sqlplus is not installed or not found in PATH. Please install Oracle Instant Client and "
        "ensure sqlplus is available in your PATH");
  }
  log::Debug().Str("path", path).Msg("sqlplus found");
  return path;
}

// Started with /nolog, SQL*Plus does not ask for a login; it gets the CONNECT command from
// standard input. -S suppresses banner and prompts, so the returned text is mostly what the script
// prints.
std::string RunSQLPlusWithHiddenCredentials(const Context& ctx, const SqlPlusLogin& login,
                                            const std::string& script_path,
                                            const std::vector<std::string>& script_args) {
  CheckLogin(login);
  CheckScriptPath(script_path);
  for (const std::string& arg : script_args) CheckScriptArgument(arg);
  CommandOptions options;
  options.stdin_data = SqlPlusInput(login, script_path, script_args);
  options.capture_stdout = true;
  options.capture_limit = kSqlPlusOutputLimit;
  CommandResult r = RunCommand(ctx, {"sqlplus", "-S", "/nolog"}, options, kSqlPlusNoLimit);
  // The assembled input contains the password in clear text, so it is overwritten once the run is
  // over.
  std::fill(options.stdin_data->begin(), options.stdin_data->end(), '\0');
  if (!r.Succeeded()) {
    // SQL*Plus prints its error messages to standard output, so the captured text travels with the
    // exception.
    throw SqlPlusError(fmt::format("sqlplus execution failed: {}", FailureText(r)),
                       std::move(r.out));
  }
  // r.out is a member, which a plain return would copy.
  return std::move(r.out);
}

void CheckExtractorPermissions(const Context& ctx, const SqlPlusLogin& login) {
  SqlPlusTempFile script("extractor_permissions_check_", ".sql", PermissionCheckScript());
  log::Debug().Msg("checking extractor permissions");
  try {
    const std::string out = RunSQLPlusWithHiddenCredentials(ctx, login, script.path(), {});
    log::Debug().Msgf("output of the execution of sqlplus: {}", out);
  } catch (const SqlPlusError& e) {
    log::Debug().Msgf("output of the execution of sqlplus: {}", e.output());
    // Rethrown as the same type, so the script's output still reaches the caller.
    throw SqlPlusError(fmt::format("extractor permissions check failed: {}", e.what()), e.output());
  } catch (const Error& e) {
    throw Error(fmt::format("extractor permissions check failed: {}", e.what()));
  }
  log::Debug().Msg("checking extractor permissions succeeded");
}

// Cheap checks come first: tool, login and schema name are verified before any process starts, and
// the permissions script runs before the long extraction. If a later step throws, both temporary
// files are removed.
std::string ExtractSchemaToExternalPath(const Context& ctx, const SqlPlusLogin& login,
                                        const std::string& schema) {
  CheckSQLPlusAvailable();
  CheckLogin(login);
  const std::string schema_arg = SchemaScriptArgument(schema);
  CheckExtractorPermissions(ctx, login);
  SqlPlusTempFile output(
      fmt::format("vtl_dd_extractor_{}_{}_", SqlPlusFileNamePart(schema), LocalTimeText()), ".sql");
  // The script spools to it in double quotes.
  CheckScriptPath(output.path());
  // The script text goes to a file of its own because SQL*Plus is told to run it by path; unlike
  // the output, this file is never released.
  SqlPlusTempFile script("vtl_ddl_extractor_", ".sql", ExtractionScript());
  try {
    // The three arguments become &1, &2 and &3 in the script. The last is "YES" exactly when no
    // schema was named.
    const std::string out = RunSQLPlusWithHiddenCredentials(
        ctx, login, script.path(), {output.path(), schema_arg, schema.empty() ? "YES" : "NO"});
    log::Debug().Msg(out);
  } catch (const SqlPlusError& e) {
    // The output is logged here because the plain Error thrown next does not carry it.
    log::Debug().Msg(e.output());
    throw Error(fmt::format("failed to execute SQL script: {}", e.what()));
  } catch (const Error& e) {
    throw Error(fmt::format("failed to execute SQL script: {}", e.what()));
  }
  // Reached only after a successful run, so a partly written file is never handed out.
  return output.Release();
}

std::string ExtractOracleSchemaFromDSN(const Context& ctx, const std::string& dsn,
                                       const std::string& schema) {
  return ExtractSchemaToExternalPath(ctx, LoginFromDSN(dsn), schema);
}

}  // namespace sentrel::schema::ddl
