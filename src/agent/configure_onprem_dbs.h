// The `configure-onprem-dbs` command: imports database entries from a CSV
// file or an Oracle tnsnames.ora file into `provider.onprem.databases` of a
// configuration file.
//
// The file named by --output-yaml is created when missing. When it exists it
// is read as a tree (JSON for a ".json" name, YAML otherwise) and only the
// `provider.onprem.databases` list changes: an entry whose `resource_id` is
// imported again gets the new `dsn` (and `tags` and `pg_bin_path` when given)
// with its other keys kept; new entries are appended. Every other key of the
// file stays as it was. The file is replaced atomically, mode 0600, since
// DSNs carry passwords.
//
// Passwords never reach the terminal: --interactive asks for the missing
// ones with echo off, and what the command prints shows DSNs masked.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::agent {

struct OnpremDBsFlags {
  std::string source_type;  // csv, tns or rds
  std::string input;
  std::string output_yaml = "sentrel_agent.yaml";
  bool interactive = false;
  // The rds source's settings.
  std::string profile;
  std::string region;
  std::string rds_engine;
  std::string tag_filter;
  bool include_all_statuses = false;
};

// Reads the prompts' answers from `in` and reports on `out`; throws
// sentrel::Error. Input errors name the file and line.
void RunConfigureOnpremDBs(const OnpremDBsFlags& flags, std::istream& in, std::ostream& out);

// One database read from an input file.
struct ImportedDatabase {
  enum Type { kPostgreSQL, kOracle };
  int line = 0;  // where its record or entry begins
  std::string resource_id;
  Type type = kPostgreSQL;
  std::string host;
  std::string port;
  std::string database;  // PostgreSQL: the database; Oracle: the service name
  std::string sid;       // Oracle entries that name a SID instead of a service
  bool tls = false;      // Oracle: a TCPS address
  std::string user;
  std::optional<std::string> password;
  std::string sslmode;  // PostgreSQL only
  std::vector<std::string> tags;
  std::string pg_bin_path;  // PostgreSQL only
};

// The CSV format (README "Importing databases"): a header naming the columns
// resource_id, type, host, port, database, user, password, sslmode, tags and
// pg_bin_path in any order (resource_id and host required), then one record
// per database. Throws "line N: ...".
std::vector<ImportedDatabase> ParseDatabaseCSV(std::string_view text);

// tnsnames.ora: one entry per net service name, each DESCRIPTION's first TCP
// or TCPS address and its SERVICE_NAME or SID. Throws "line N: ...".
std::vector<ImportedDatabase> ParseTNSNames(std::string_view text);

// The DSN of an imported database: postgresql:// with the settings as URL
// parts, or oracle://user:password@host:port/service.
std::string ImportedDSN(const ImportedDatabase& db);

}  // namespace sentrel::agent
