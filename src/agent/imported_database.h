// A database entry read from an input file of `configure-onprem-dbs` (a CSV
// file or tnsnames.ora), and the DSN it becomes in the configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::agent {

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

// The DSN of an imported database: postgresql:// with the settings as URL
// parts, or oracle://user:password@host:port/service.
std::string ImportedDSN(const ImportedDatabase& db);

// For the readers of the input files, whose errors all name the line:
// throws sentrel::Error "line N: problem". A problem says which field or
// token is wrong and never quotes the input's text: the file named may be
// any file (a wrong --input of /etc/shadow must not print its lines).
[[noreturn]] void ThrowLineError(int line, const std::string& problem);
// Throws "line N: invalid port ..." unless `port` is empty or 1 to 65535.
void CheckImportedPort(int line, const std::string& port);
// The host of an entry as it is kept: a name, an address (an IPv6 one may be
// written in brackets, which are removed) or a socket directory. Throws
// "line N: invalid host ..." for a list of hosts (a comma) and for white
// space or control characters (a NUL byte among them).
std::string ImportedHost(int line, std::string_view host);

}  // namespace sentrel::agent
