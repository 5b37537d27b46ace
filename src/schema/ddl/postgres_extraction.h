// DDL extraction of a PostgreSQL database with the client tools, for the
// migration assessment: the prerequisites check (which tools, which
// versions, what the login may extract), one schema-only `pg_dump` per
// schema, the roles of the cluster with `pg_dumpall`, and a script of the
// installed extensions written from the catalog.
//
// Files: every dump, script and credential file is a new owner-only (0600)
// file in the temporary directory (TMPDIR, else /tmp) under a fresh name;
// the schema name and resource id in a file name keep only [A-Za-z0-9_-]
// (anything else becomes "_", cut at 40 characters), so no name from the
// database can point a file elsewhere. An extraction hands back an
// `ExtractedFile`, which removes the file and its credential files when it
// is cleaned up or destroyed; a failed extraction leaves nothing on disk.
//
// Credentials: the DSN is parsed with db::ParseConfig; the password goes
// into a password file (PGPASSFILE, one line per host), an `sslpassword`
// into a service file (PGSERVICEFILE). The tool gets the rest as a
// key=value connection string in `--dbname=`, so no secret is on a command
// line and the DSN is never read as an option.
//
// Child processes: the version probes run under the caller's Context with a
// 10 s limit, once per tool file (a version read is kept for the file's path
// while its inode, size and change times stay the same, so the check before
// every schema's dump does not start each tool again); the dumps run under
// the Context without a limit, their output straight into the file, only
// the error output kept in memory (capped).
//
// Thread-safety: calls are independent; each owns its files and children.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/pgx.h"

namespace sentrel::schema::ddl {

enum class ExtractionLevel : int { kNone = 0, kMinimum = 1, kFull = 2 };

// "none", "minimum", "full"; "unknown" for any other value.
std::string_view ExtractionLevelName(ExtractionLevel level);

struct UserPermissions {
  bool is_superuser = false;
  bool has_pg_read_all_data = false;
  bool has_pg_read_all_settings = false;
  bool has_pg_monitor = false;
};

struct ExtractionPrerequisites {
  std::string pg_dump_path;
  int pg_dump_version = 0;
  std::string pg_dumpall_path;  // empty: missing or unusable
  int pg_dumpall_version = 0;   // 0: unusable
  int database_version = 0;     // the server's major version
  UserPermissions permissions;
  ExtractionLevel extraction_level = ExtractionLevel::kNone;
};

// Time limit of one `--version` probe.
inline constexpr Duration kVersionProbeLimit = std::chrono::seconds(10);

// Finds the tools (in `pg_bin_path`, else on PATH), checks their versions
// against the server's and the login's privileges, and decides the level.
// Never returns the level none: that case is thrown, as is every failure.
// `probe_limit` bounds each `--version` probe.
ExtractionPrerequisites CheckExtractionPrerequisites(const Context& ctx, db::Pgx& pool,
                                                     const std::string& pg_bin_path,
                                                     Duration probe_limit = kVersionProbeLimit);

// An extracted file and the credential files of the tool that wrote it;
// Cleanup (or the destructor) removes them, logging a failed removal.
class ExtractedFile {
 public:
  ExtractedFile() = default;
  ExtractedFile(std::string path, std::vector<std::string> credential_files,
                std::string remove_failure_msg);
  ~ExtractedFile() { Cleanup(); }
  ExtractedFile(ExtractedFile&& other) noexcept;
  ExtractedFile& operator=(ExtractedFile&& other) noexcept;
  ExtractedFile(const ExtractedFile&) = delete;
  ExtractedFile& operator=(const ExtractedFile&) = delete;

  const std::string& path() const { return path_; }
  void Cleanup();

 private:
  std::string path_;
  std::vector<std::string> credential_files_;
  std::string remove_failure_msg_;
};

// One schema-only dump of `schema`; `level_override`, when given, replaces
// the level of the check (anything but full leaves ownership and
// privileges out). `exclude_foreign_tables` are tables of that schema left
// out of the dump. Lines "CREATE SCHEMA x" become "CREATE SCHEMA IF NOT
// EXISTS x".
ExtractedFile ExtractSchemaFromDSN(const Context& ctx, db::Pgx& pool, const std::string& dsn,
                                   const std::string& schema,
                                   std::optional<ExtractionLevel> level_override,
                                   const std::string& pg_bin_path,
                                   const std::vector<std::string>& exclude_foreign_tables);

// The roles of the cluster, without passwords and without per-role
// settings; needs the level full and a usable pg_dumpall.
ExtractedFile ExtractGlobalObjectsFromDSN(const Context& ctx, db::Pgx& pool, const std::string& dsn,
                                          const std::string& resource_id,
                                          const std::string& pg_bin_path);

// A script that creates the installed extensions (and their schemas other
// than pg_catalog, pg_toast and public), in creation order.
ExtractedFile ExtractExtensionsFromDB(const Context& ctx, db::Pgx& pool,
                                      const std::string& resource_id);

// Helpers, exposed for tests.

// `name` in double quotes, every double quote inside doubled.
std::string QuotePgDumpIdentifier(std::string_view name);
// Only [A-Za-z0-9_-] of `s`, other bytes replaced by "_", at most 40 bytes.
std::string SafeFileNamePart(std::string_view s);
// A password-file field: backslashes doubled, then ":" as "\:".
std::string EscapePgpassField(std::string_view s);
// The password-file lines of `dsn` (one per host; empty when it has no
// password).
std::string PgpassLines(const std::string& dsn);
// Rewrites "CREATE SCHEMA " lines without "IF NOT EXISTS" (indentation
// kept); returns whether anything changed.
bool AddIfNotExistsToCreateSchema(std::string& dump);
// Drops the per-role configuration sections of a roles dump.
std::string StripUserConfigurations(std::string_view dump);

}  // namespace sentrel::schema::ddl
